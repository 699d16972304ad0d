#include "usbfs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "camera.h"
#include "stream.h"

namespace camsim {

using nlohmann::json;

namespace {

// usbfs capabilities of a current kernel, without USBFS_CAP_MMAP (URB buffers are copied
// over umockdev's socket, so mapping the kernel's buffers cannot work) and without
// scatter-gather (bulk only).
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                   USBDEVFS_CAP_DROP_PRIVILEGES;

constexpr const char* kDevNode = "/dev/bus/usb/001/002";
constexpr const char* kSysPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr size_t kUrbSize = sizeof(struct usbdevfs_urb);  // 56 on 64-bit, without iso_frame_desc[]
constexpr size_t kIsoDescSize = sizeof(struct usbdevfs_iso_packet_desc);
constexpr uint8_t USB_TYPE_MASK = 0x60;
constexpr uint8_t USB_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_TYPE_CLASS = 0x20;
constexpr uint8_t USB_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_RECIP_MASK = 0x1f;
constexpr uint8_t USB_RECIP_INTERFACE = 0x01;
constexpr uint8_t USB_RECIP_ENDPOINT = 0x02;

enum class UrbType { iso, interrupt, control, bulk };

const char* type_name(UrbType t) {
    switch (t) {
    case UrbType::iso: return "iso";
    case UrbType::interrupt: return "int";
    case UrbType::control: return "ctrl";
    case UrbType::bulk: return "bulk";
    }
    return "?";
}

struct Client {
    UMockdevIoctlClient* obj = nullptr;
    int id = 0;
};

// umockdev_ioctl_data_resolve() returns a reference of its own (transfer full), besides the
// one the parent block keeps for syncing back at completion: every resolved block is held
// through a DataRef, which drops that reference. Resolved blocks live only as long as the
// request they were resolved in; a URB keeps no client memory between its submission and
// its reap.
struct DataUnref {
    void operator()(UMockdevIoctlData* d) const { g_object_unref(d); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

struct Urb {
    uint64_t id = 0;
    gulong addr = 0;  // the client's struct usbdevfs_urb address
    Client* client = nullptr;
    UrbType type = UrbType::control;
    uint8_t ep = 0;
    int ifnum = -1;
    uint32_t buffer_length = 0;
    std::vector<uint32_t> pkt_len;
    bool completed = false;
    bool hang = false;
    int64_t due_ns = -1;  // when the camera completes it; -1 while it waits for an event
    int64_t completed_ns = 0;
    uint64_t start_mf = 0;
    uint32_t period = 1;
    uint64_t iso_n = 0;
    int status = 0;
    uint32_t actual = 0;
    std::vector<std::pair<uint32_t, int>> pkt;  // actual length, status
    Bytes payload;  // IN data as laid out in the client's buffer (control: after the setup)
    std::vector<SentFrame> frames;
};

struct IfState {
    uint8_t number = 0;
    std::string driver;      // bound kernel driver, "" when none
    Client* owner = nullptr; // claimed through usbfs by this client
    bool other = false;      // claimed through usbfs by another process
    uint8_t alt = 0;
};

}  // namespace

struct Emulator {
    Scenario sc;
    DeviceModel model;
    Trace* trace = nullptr;
    Camera cam;

    UMockdevTestbed* tb = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    int master = -1, slave = -1;
    pid_t guard = -1;
    int lifeline = -1;
    bool writable = true;

    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable clients_cv;  // a client went (see on_client_gone)
    std::thread clock;
    int64_t clock_deadline = -1;  // what the clock thread sleeps until; -1: until notified
    // While a request is handled, the events it causes wait here, so that the trace shows
    // the request first and then what it caused.
    bool defer = false;
    std::vector<std::tuple<const char*, json, int64_t>> deferred;
    bool stopping = false;
    bool finished = false;

    std::vector<IfState> ifs;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
    int next_client = 1;
    std::map<std::pair<Client*, gulong>, std::unique_ptr<Urb>> urbs;
    std::deque<Urb*> completed;
    uint64_t next_urb = 1;
    uint64_t iso_submits = 0;
    bool gone = false;

    int64_t t0 = 0;  // microframe 0 of the bus
    int64_t anchors[5] = {-1, -1, -1, -1, -1};
    std::vector<bool> fired;
    std::deque<Bytes> status_queue;
    bool status_halted = false;
    std::map<uint8_t, VideoStream> streams;
    std::map<uint8_t, uint64_t> ep_next_mf;
    std::map<std::tuple<uint16_t, uint16_t, bool>, std::shared_ptr<ImageRing>> rings;
    std::string failure;
};

namespace {

uint64_t mf_of(const Emulator& e, int64_t t) { return t <= e.t0 ? 0 : uint64_t((t - e.t0) / kMicroframeNs); }
int64_t time_of_mf(const Emulator& e, uint64_t mf) { return e.t0 + int64_t(mf) * kMicroframeNs; }

void emit(Emulator& e, const char* ev, json j, int64_t at = 0) {
    if (!e.trace) return;
    if (e.defer) e.deferred.emplace_back(ev, std::move(j), at ? at : now_ns());
    else trace_emit(e.trace, ev, std::move(j), at);
}

void flush_deferred(Emulator& e) {
    e.defer = false;
    for (auto& [ev, j, at] : e.deferred) trace_emit(e.trace, ev, std::move(j), at);
    e.deferred.clear();
}

IfState* find_if(Emulator& e, int n) {
    for (IfState& s : e.ifs)
        if (s.number == n) return &s;
    return nullptr;
}

// Whether the node polls writable: exactly while a completed URB waits to be reaped. libusb
// polls usbfs descriptors for POLLOUT and reaps until EAGAIN, so a node that is always ready
// would make it spin.
void update_writable(Emulator& e) {
    const bool want = !e.completed.empty();
    if (want == e.writable || e.slave < 0) return;
    if (tcflow(e.slave, want ? TCOON : TCOOFF) == 0 || e.gone) e.writable = want;
}

json if_summary(Emulator& e) {
    json claimed = json::array(), bound = json::object(), alts = json::object(), drivers = json::object();
    for (const IfState& s : e.ifs) {
        if (s.owner) claimed.push_back(s.number);
        const std::string k = std::to_string(s.number);
        bound[k] = !s.driver.empty();
        drivers[k] = s.owner || s.other ? json("usbfs") : s.driver.empty() ? json(nullptr) : json(s.driver);
        alts[k] = s.alt;
    }
    return json{{"claimed", claimed}, {"bound", bound}, {"driver", drivers}, {"alt", alts}};
}

json urb_brief(const Urb& u) {
    return json{{"urb", u.id}, {"ep", u.ep}, {"type", type_name(u.type)}, {"completed", u.completed}};
}

std::shared_ptr<ImageRing> ring_for(Emulator& e, uint16_t w, uint16_t h, bool mjpeg) {
    auto key = std::make_tuple(w, h, mjpeg);
    auto it = e.rings.find(key);
    if (it != e.rings.end()) return it->second;
    std::shared_ptr<ImageRing> r = start_ring(w, h, mjpeg, e.sc.ring, e.sc.quality);
    e.rings[key] = r;
    return r;
}

// The frame descriptor a probe or commit names, for the image size and format.
bool frame_of(const Emulator& e, uint8_t vs_if, const StreamParams& p, uint16_t* w, uint16_t* h, bool* mjpeg) {
    const StreamingInterface* s = e.model.find_streaming(vs_if);
    const FormatDescr* f = s ? s->find_format(p.format_index) : nullptr;
    if (!f) return false;
    for (const FrameDescr& fr : f->frames)
        if (fr.index == p.frame_index) {
            *w = fr.width;
            *h = fr.height;
            *mjpeg = f->kind == FormatKind::mjpeg;
            return true;
        }
    return false;
}

const EndpointDescr* current_endpoint(Emulator& e, uint8_t ep, int* ifnum) {
    for (const InterfaceDescr& i : e.model.interfaces) {
        IfState* st = find_if(e, i.number);
        const AltSetting* a = i.find_alt(st ? st->alt : 0);
        if (!a) continue;
        for (const EndpointDescr& d : a->endpoints)
            if (d.address == ep) {
                *ifnum = i.number;
                return &d;
            }
    }
    return nullptr;
}

// Starts or stops the video engine of a streaming interface after a commit or an alt change:
// the camera streams only once committed and with a non-zero alt setting.
void update_stream(Emulator& e, uint8_t vs_if, int64_t now) {
    IfState* st = find_if(e, vs_if);
    VideoStream& v = e.streams[vs_if];
    auto vsit = e.cam.vs.find(vs_if);
    const bool can = st && st->alt != 0 && vsit != e.cam.vs.end() && vsit->second.commit && !e.gone;
    if (!can) {
        if (v.active) {
            stream_stop(v);
            emit(e, "stream", {{"if", vs_if}, {"state", "off"}});
        }
        return;
    }
    const StreamParams& c = *vsit->second.commit;
    uint16_t w = 0, h = 0;
    bool mjpeg = true;
    if (!frame_of(e, vs_if, c, &w, &h, &mjpeg)) return;
    stream_stop(v);
    v.width = w;
    v.height = h;
    v.mjpeg = mjpeg;
    v.interval = c.frame_interval ? c.frame_interval : 333333;
    v.payload_max = c.max_payload_transfer_size;
    v.clock_frequency = c.clock_frequency ? c.clock_frequency : (e.model.clock_frequency ? e.model.clock_frequency : 48000000);
    v.ring = ring_for(e, w, h, mjpeg);
    stream_start(v, e.sc, mf_of(e, now) + 1);
    emit(e, "stream", {{"if", vs_if}, {"state", "on"}, {"alt", st->alt}, {"format", c.format_index}, {"frame", c.frame_index},
                       {"width", w}, {"height", h}, {"interval", v.interval}, {"payload", v.payload_max},
                       {"mjpeg", mjpeg}});
}

int64_t next_due(const Emulator& e);

// Wakes the clock thread only when something is due earlier than it planned to wake.
void wake_clock(Emulator& e) {
    const int64_t next = next_due(e);
    if (next >= 0 && (e.clock_deadline < 0 || next < e.clock_deadline)) {
        e.clock_deadline = next;
        e.cv.notify_all();
    }
}

void set_anchor(Emulator& e, Anchor a, int64_t now) {
    int64_t& t = e.anchors[int(a)];
    if (t < 0) {
        t = now;
        emit(e, "anchor", {{"name", anchor_name(a)}}, now);
    }
}

void finish_urb(Emulator& e, Urb& u, int64_t now) {
    u.completed = true;
    u.completed_ns = now;
    e.completed.push_back(&u);
}

// Kills a pending URB as usb_kill_urb does (status -ENOENT) or as usb_unlink_urb does
// (-ECONNRESET); isochronous packets that never ran keep the -EXDEV usb_submit_urb gave them.
void kill_urb(Emulator& e, Urb& u, int status, int64_t now) {
    u.status = status;
    u.actual = 0;
    u.payload.clear();
    u.pkt.assign(u.pkt_len.size(), {0u, -EXDEV});
    finish_urb(e, u, now);
}

void kill_interface_urbs(Emulator& e, int ifnum, Client* only, int64_t now) {
    for (auto& [k, u] : e.urbs)
        if (!u->completed && u->ifnum == ifnum && (!only || u->client == only) && u->type != UrbType::control)
            kill_urb(e, *u, -ENOENT, now);
    for (auto it = e.ep_next_mf.begin(); it != e.ep_next_mf.end();) {
        if (e.model.interface_of_endpoint(it->first) == ifnum) it = e.ep_next_mf.erase(it);
        else ++it;
    }
}

void fill_iso(Emulator& e, Urb& u) {
    VideoStream* v = nullptr;
    auto it = e.streams.find(uint8_t(u.ifnum));
    if (it != e.streams.end() && it->second.active) v = &it->second;
    int ifnum = -1;
    const EndpointDescr* ep = current_endpoint(e, u.ep, &ifnum);
    uint32_t cap = ep ? ep->bytes_per_interval() : 0;
    if (v && v->payload_max) cap = std::min(cap, v->payload_max);
    if (v) {
        std::vector<SentFrame> lost;
        stream_catch_up(*v, e.sc, u.start_mf, e.t0, cap, lost);
        for (const SentFrame& f : lost)
            emit(e, "frame_lost", {{"seq", f.seq}, {"bytes", f.bytes}, {"crc32", f.crc}, {"payloads", f.payloads},
                                   {"faults", f.faults}, {"before_urb", u.id}});
    }
    static thread_local Bytes tmp;
    tmp.resize(std::max<uint32_t>(cap, 16));
    u.pkt.assign(u.pkt_len.size(), {0u, 0});
    size_t off = 0, used = 0;
    u.actual = 0;
    u.status = 0;
    for (size_t i = 0; i < u.pkt_len.size(); ++i) {
        const uint64_t mf = u.start_mf + i * u.period;
        size_t got = v ? stream_packet(*v, e.sc, mf, e.t0, cap, tmp.data(), u.frames) : 0;
        int st = 0;
        if (got > u.pkt_len[i]) {
            st = -EOVERFLOW;  // babble: the device sent more than the host asked for
            got = u.pkt_len[i];
        }
        for (const UrbFault& f : e.sc.urb_faults)
            if (f.n == u.iso_n && f.packet == int(i) && f.status) {
                st = f.status;
                if (st != -EOVERFLOW) got = 0;
            }
        if (got) {
            if (u.payload.size() < off + got) u.payload.resize(off + u.pkt_len[i]);
            std::memcpy(u.payload.data() + off, tmp.data(), got);
            used = off + got;
        }
        u.pkt[i] = {uint32_t(got), st};
        u.actual += uint32_t(got);
        off += u.pkt_len[i];
    }
    u.payload.resize(used);
    for (const UrbFault& f : e.sc.urb_faults)
        if (f.n == u.iso_n && f.packet < 0 && f.status) u.status = f.status;
}

void deliver_status(Emulator& e, int64_t now) {
    while (!e.status_queue.empty()) {
        Urb* target = nullptr;
        for (auto& [k, u] : e.urbs)
            if (!u->completed && u->type == UrbType::interrupt && u->ep == e.model.status_ep && !u->hang &&
                (!target || u->id < target->id))
                target = u.get();
        if (!target) return;
        Bytes pkt = e.status_queue.front();
        e.status_queue.pop_front();
        target->status = 0;
        if (pkt.size() > target->buffer_length) {
            pkt.resize(target->buffer_length);  // babble: more than the host asked for
            target->status = -EOVERFLOW;
        }
        target->payload = pkt;
        target->actual = uint32_t(pkt.size());
        finish_urb(e, *target, now);
    }
}

// No udev "remove" event is sent: umockdev_testbed_uevent() resolves the device with libudev
// in the calling process, which (running without the preload) cannot see the testbed. libusb
// 1.0.26 does not need it: on POLLERR it runs its disconnect path, including hotplug "left".
void unplug(Emulator& e, int64_t now) {
    if (e.gone) return;
    e.gone = true;
    // Everything still pending ends as the host controller ends URBs of a vanished device.
    for (auto& [k, u] : e.urbs)
        if (!u->completed) kill_urb(e, *u, -ESHUTDOWN, now);
    for (auto& [n, v] : e.streams) stream_stop(v);
    e.writable = true;
    // Closing the master hangs the pty up: the client's descriptor polls POLLERR|POLLHUP,
    // which libusb takes for the device's removal.
    if (e.master >= 0) close(e.master);
    e.master = -1;
}

void fire_event(Emulator& e, const TimelineEvent& ev, int64_t now) {
    json j{{"at", ev.at}, {"from", anchor_name(ev.from)}};
    const uint8_t originator = e.model.streaming.empty() ? 1 : e.model.streaming.front().number;
    switch (ev.kind) {
    case EventKind::press:
    case EventKind::release: {
        // UVC status packet from a VideoStreaming interface: bStatusType 2, bOriginator,
        // bEvent 0 (button press), bValue 1 pressed / 0 released.
        Bytes p{0x02, originator, 0x00, uint8_t(ev.kind == EventKind::press ? 1 : 0)};
        j["kind"] = ev.kind == EventKind::press ? "press" : "release";
        j["data"] = to_hex(p, true);
        if (e.model.status_ep) e.status_queue.push_back(p);
        else j["dropped"] = "no status endpoint";
        break;
    }
    case EventKind::status:
        j["kind"] = "status";
        j["data"] = to_hex(ev.data, true);
        if (e.model.status_ep) e.status_queue.push_back(ev.data);
        else j["dropped"] = "no status endpoint";
        break;
    case EventKind::zoom:
        j["kind"] = "zoom";
        j["value"] = to_hex(ev.data, true);
        e.cam.zoom = ev.data;
        break;
    case EventKind::zoom_fault:
        j["kind"] = "zoom_fault";
        j["fault"] = ev.fault;
        e.cam.zoom_fault = ev.fault;
        break;
    case EventKind::unplug: j["kind"] = "unplug"; break;
    }
    emit(e, "event", j, now);
    if (ev.kind == EventKind::unplug) unplug(e, now);
}

int64_t event_time(const Emulator& e, const TimelineEvent& ev) {
    const int64_t a = e.anchors[int(ev.from)];
    return a < 0 ? -1 : a + int64_t(ev.at * 1e9);
}

// One pass of the camera's clock: timeline events, URBs whose time has come, status packets.
void tick(Emulator& e, int64_t now) {
    for (size_t i = 0; i < e.sc.events.size(); ++i) {
        if (e.fired[i]) continue;
        const int64_t t = event_time(e, e.sc.events[i]);
        if (t >= 0 && t <= now) {
            e.fired[i] = true;
            fire_event(e, e.sc.events[i], now);
        }
    }
    std::vector<Urb*> due;
    for (auto& [k, u] : e.urbs)
        if (!u->completed && !u->hang && u->due_ns >= 0 && u->due_ns <= now) due.push_back(u.get());
    std::sort(due.begin(), due.end(), [](Urb* a, Urb* b) { return a->due_ns < b->due_ns || (a->due_ns == b->due_ns && a->id < b->id); });
    for (Urb* u : due) {
        if (u->type == UrbType::iso) fill_iso(e, *u);
        finish_urb(e, *u, now);
    }
    if (!e.gone) deliver_status(e, now);
    update_writable(e);
}

int64_t next_due(const Emulator& e) {
    int64_t next = -1;
    auto consider = [&](int64_t t) {
        if (t >= 0 && (next < 0 || t < next)) next = t;
    };
    for (size_t i = 0; i < e.sc.events.size(); ++i)
        if (!e.fired[i]) consider(event_time(e, e.sc.events[i]));
    for (const auto& [k, u] : e.urbs)
        if (!u->completed && !u->hang) consider(u->due_ns);
    return next;
}

void clock_main(Emulator* e) {
    std::unique_lock<std::mutex> lk(e->mu);
    while (!e->stopping) {
        tick(*e, now_ns());
        const int64_t next = next_due(*e);
        e->clock_deadline = next;
        if (next < 0) e->cv.wait(lk);
        else e->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
}

// ---- ioctl answers -----------------------------------------------------------------------

struct Reply {
    long result = 0;
    int err = 0;
};

Reply ok(long r = 0) { return Reply{r, 0}; }
Reply fail(int err) { return Reply{-1, err}; }

DataRef resolve(UMockdevIoctlData* d, size_t off, size_t len) {
    GError* err = nullptr;
    DataRef r(umockdev_ioctl_data_resolve(d, off, len, &err));
    if (err) g_error_free(err);
    return r;
}

json reply_json(const Reply& r) {
    json j{{"result", r.result}};
    if (r.result < 0) j["errno"] = errno_name(r.err);
    return j;
}

// The kernel's checkintf(): an interface used without being claimed is claimed on the fly,
// which fails while a driver (or another process) holds it.
int check_interface(Emulator& e, Client* c, int ifnum, int64_t now) {
    IfState* st = find_if(e, ifnum);
    if (!st) return ENOENT;
    if (st->owner == c) return 0;
    if (st->owner || st->other || !st->driver.empty()) return EBUSY;
    st->owner = c;
    emit(e, "ioctl", {{"req", "implicit_claim"}, {"if", ifnum}, {"result", 0}}, now);
    set_anchor(e, Anchor::claim, now);
    return 0;
}

Reply do_getdriver(Emulator& e, UMockdevIoctlData* arg, json& j) {
    DataRef d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!d) return fail(EFAULT);
    auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    j["if"] = gd->interface;
    if (e.gone) return fail(ENODEV);
    if (e.sc.getdriver_errno) return fail(e.sc.getdriver_errno);
    IfState* st = find_if(e, int(gd->interface));
    std::string name;
    if (st && (st->owner || st->other)) name = "usbfs";
    else if (st) name = st->driver;
    if (name.empty()) return fail(ENODATA);
    std::memset(gd->driver, 0, sizeof gd->driver);
    std::strncpy(gd->driver, name.c_str(), sizeof gd->driver - 1);
    j["driver"] = name;
    return ok();
}

void bind_driver(Emulator& e, IfState& st) {
    st.driver = e.sc.driver;
    if (e.sc.binding == Binding::vc_claims_streaming && int(st.number) == e.model.vc_interface) {
        // uvcvideo claims the streaming interfaces of the VideoControl interface it binds,
        // unless someone holds them already.
        for (const StreamingInterface& s : e.model.streaming) {
            IfState* vs = find_if(e, s.number);
            if (vs && vs->driver.empty() && !vs->owner && !vs->other) vs->driver = e.sc.driver;
        }
    }
}

void unbind_driver(Emulator& e, IfState& st, int64_t now) {
    const bool was_vc = int(st.number) == e.model.vc_interface;
    if (st.owner || st.other) {
        // Disconnecting the usbfs "driver" releases the claim (and its URBs).
        kill_interface_urbs(e, st.number, nullptr, now);
        st.owner = nullptr;
        st.other = false;
        st.alt = 0;
        return;
    }
    st.driver.clear();
    st.alt = 0;
    if (e.sc.binding == Binding::vc_claims_streaming && was_vc) {
        for (const StreamingInterface& s : e.model.streaming) {
            IfState* vs = find_if(e, s.number);
            if (vs && !vs->owner && !vs->other) vs->driver.clear();
        }
    }
}

Reply do_usbfs_ioctl(Emulator& e, UMockdevIoctlData* arg, json& j, int64_t now) {
    DataRef d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (!d) return fail(EFAULT);
    auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
    j["if"] = io->ifno;
    const unsigned code = unsigned(io->ioctl_code);
    j["code"] = code == USBDEVFS_DISCONNECT ? "DISCONNECT" : code == USBDEVFS_CONNECT ? "CONNECT" : "other";
    if (e.gone) return fail(ENODEV);
    IfState* st = find_if(e, io->ifno);
    if (!st) return fail(EINVAL);
    if (code == USBDEVFS_DISCONNECT) {
        if (st->driver.empty() && !st->owner && !st->other) return fail(ENODATA);
        if (e.sc.detach_errno && !st->driver.empty()) return fail(e.sc.detach_errno);
        unbind_driver(e, *st, now);
        update_stream(e, st->number, now);
        return ok();
    }
    if (code == USBDEVFS_CONNECT) {
        if (!st->driver.empty() || st->owner || st->other) return fail(EBUSY);
        // device_attach(): 1 when a driver bound, 0 when none matched.
        const bool matches = e.sc.driver_loaded && (e.sc.binding == Binding::per_interface ||
                                                    int(st->number) == e.model.vc_interface);
        if (!matches) return ok(0);
        bind_driver(e, *st);
        return ok(1);
    }
    return fail(ENOTTY);
}

Reply do_claim(Emulator& e, Client* c, UMockdevIoctlData* arg, bool claim, json& j, int64_t now) {
    DataRef d = resolve(arg, 0, sizeof(unsigned int));
    if (!d) return fail(EFAULT);
    const unsigned n = *reinterpret_cast<unsigned*>(d->data);
    j["if"] = n;
    if (e.gone) return fail(ENODEV);
    if (n >= 64) return fail(EINVAL);
    IfState* st = find_if(e, int(n));
    if (claim) {
        if (st && st->owner == c) return ok();
        if (!st) return fail(ENOENT);
        if (std::find(e.sc.claim_busy.begin(), e.sc.claim_busy.end(), int(n)) != e.sc.claim_busy.end()) st->other = true;
        if (st->owner || st->other || !st->driver.empty()) return fail(EBUSY);
        st->owner = c;
        set_anchor(e, Anchor::claim, now);
        return ok();
    }
    if (!st) return fail(ENOENT);
    if (st->owner != c) return fail(EINVAL);
    // Releasing unbinds usbfs from the interface: its URBs are killed and, as
    // usb_unbind_interface() does, the interface goes back to alt setting 0.
    kill_interface_urbs(e, st->number, c, now);
    st->owner = nullptr;
    if (st->alt != 0) {
        st->alt = 0;
        j["alt_reset"] = true;
    }
    update_stream(e, st->number, now);
    return ok();
}

Reply do_setinterface(Emulator& e, Client* c, UMockdevIoctlData* arg, json& j, int64_t now) {
    DataRef d = resolve(arg, 0, sizeof(usbdevfs_setinterface));
    if (!d) return fail(EFAULT);
    auto* si = reinterpret_cast<usbdevfs_setinterface*>(d->data);
    j["if"] = si->interface;
    j["alt"] = si->altsetting;
    if (e.gone) return fail(ENODEV);
    if (si->interface >= 64) return fail(EINVAL);
    if (int r = check_interface(e, c, int(si->interface), now)) return fail(r);
    IfState* st = find_if(e, int(si->interface));
    kill_interface_urbs(e, st->number, c, now);
    const InterfaceDescr* intf = e.model.find_interface(st->number);
    if (!intf || !intf->find_alt(uint8_t(si->altsetting))) return fail(EINVAL);
    if (e.sc.set_interface_errno && (si->altsetting != 0 || e.sc.set_interface_fault_alt0))
        return fail(e.sc.set_interface_errno);
    st->alt = uint8_t(si->altsetting);
    update_stream(e, st->number, now);
    return ok();
}

Bytes string_descriptor(const Emulator& e, uint8_t index, bool* found) {
    *found = true;
    if (index == 0) return Bytes{4, 3, 0x09, 0x04};
    std::string s;
    if (index == e.model.i_manufacturer) s = e.sc.manufacturer;
    else if (index == e.model.i_product) s = e.sc.product;
    else if (index == e.model.i_serial) s = e.sc.serial;
    else {
        *found = false;
        return {};
    }
    Bytes d{uint8_t(2 + 2 * s.size()), 3};
    for (char ch : s) {
        d.push_back(uint8_t(ch));
        d.push_back(0);
    }
    return d;
}

// Standard requests (USB 2.0, 9.4) that reach the device through usbfs.
ControlAnswer standard_request(Emulator& e, const SetupPacket& s) {
    ControlAnswer a;
    auto give = [&](Bytes d, const char* what) {
        if (d.size() > s.length) d.resize(s.length);
        a.data = std::move(d);
        a.what = what;
        return a;
    };
    auto stall = [&](const char* what) {
        a.stall = true;
        a.what = what;
        return a;
    };
    switch (s.request) {
    case 0x06: {  // GET_DESCRIPTOR
        const uint8_t type = uint8_t(s.value >> 8), index = uint8_t(s.value);
        if (type == 1) return give(e.model.device_descriptor, "GET_DESCRIPTOR device");
        if (type == 2 && index == 0) return give(e.model.config_descriptor, "GET_DESCRIPTOR config");
        if (type == 3) {
            bool found = false;
            Bytes d = string_descriptor(e, index, &found);
            return found ? give(d, "GET_DESCRIPTOR string") : stall("GET_DESCRIPTOR string");
        }
        if (type == 6 && e.model.bcd_usb >= 0x0200) {
            const Bytes& dd = e.model.device_descriptor;
            Bytes q{10, 6, dd[2], dd[3], dd[4], dd[5], dd[6], dd[7], 1, 0};
            return give(q, "GET_DESCRIPTOR qualifier");
        }
        return stall("GET_DESCRIPTOR");
    }
    case 0x00: return give(Bytes{0, 0}, "GET_STATUS");
    case 0x08: return give(Bytes{e.model.configuration_value}, "GET_CONFIGURATION");
    case 0x0A: {
        IfState* st = find_if(e, s.index & 0xff);
        if (!st) return stall("GET_INTERFACE");
        return give(Bytes{st->alt}, "GET_INTERFACE");
    }
    case 0x01: return give({}, "CLEAR_FEATURE");
    case 0x03: return give({}, "SET_FEATURE");
    case 0x09: return s.value == e.model.configuration_value ? give({}, "SET_CONFIGURATION") : stall("SET_CONFIGURATION");
    case 0x0B: return give({}, "SET_INTERFACE");
    default: return stall("standard request");
    }
}

Reply submit_control(Emulator& e, Client* c, Urb& u, UMockdevIoctlData* urb, json& j, int64_t now) {
    if (u.buffer_length < 8) return fail(EINVAL);
    DataRef b = resolve(urb, offsetof(usbdevfs_urb, buffer), u.buffer_length);
    if (!b) return fail(EFAULT);
    uint8_t* p = b->data;
    SetupPacket s{p[0], p[1], get16(p + 2), get16(p + 4), get16(p + 6)};
    if (s.length > u.buffer_length - 8) return fail(EINVAL);
    const uint8_t type = s.request_type & USB_TYPE_MASK;
    const uint8_t recip = s.request_type & USB_RECIP_MASK;
    if (type != USB_TYPE_VENDOR) {
        if (recip == USB_RECIP_INTERFACE) {
            if (int r = check_interface(e, c, s.index & 0xff, now)) return fail(r);
            u.ifnum = s.index & 0xff;
        } else if (recip == USB_RECIP_ENDPOINT) {
            const int ifnum = e.model.interface_of_endpoint(uint8_t(s.index));
            if (ifnum < 0) return fail(ENOENT);
            if (int r = check_interface(e, c, ifnum, now)) return fail(r);
        }
    }
    Bytes out;
    if (!s.in()) out.assign(p + 8, p + 8 + s.length);
    ControlAnswer a;
    if (type == USB_TYPE_STANDARD) a = standard_request(e, s);
    else if (type == USB_TYPE_CLASS && recip == USB_RECIP_INTERFACE) a = class_request(e.cam, s, out);
    else {
        a.stall = true;
        a.what = "unsupported request";
    }
    json cj{{"urb", u.id}, {"bmRequestType", s.request_type}, {"bRequest", s.request}, {"wValue", s.value},
            {"wIndex", s.index}, {"wLength", s.length}, {"name", a.what}};
    if (!s.in()) cj["out"] = to_hex(out);
    if (a.hang) {
        u.hang = true;
        cj["status"] = "hang";
    } else if (a.stall) {
        u.status = -EPIPE;
        cj["status"] = "stall";
    } else {
        cj["status"] = "ok";
        if (s.in()) {
            cj["in"] = to_hex(a.data);
            u.payload = a.data;
            u.actual = uint32_t(a.data.size());
            // umockdev syncs a block back only when it differs from what the client had, so
            // an answer equal to the (often uninitialised) bytes of the client's buffer would
            // never be written, and a memory checker in the client would rightly see them
            // unwritten. The data stage is filled with the answer's complement until the reap
            // writes the answer, as every byte then differs.
            for (size_t i = 0; i < a.data.size() && 8 + i < u.buffer_length; ++i) p[8 + i] = uint8_t(~a.data[i]);
        } else {
            u.actual = s.length;
        }
    }
    j["setup"] = to_hex(p, 8);
    emit(e, "control", cj, now);
    if (a.probed_vs >= 0 || a.committed_vs >= 0) {
        const uint8_t vs_if = uint8_t(a.committed_vs >= 0 ? a.committed_vs : a.probed_vs);
        const VsState& st = e.cam.vs[vs_if];
        const StreamParams& prm = a.committed_vs >= 0 ? *st.commit : st.probe;
        uint16_t w = 0, h = 0;
        bool mjpeg = true;
        // Encoding starts when the format is first probed, so the images are ready by the
        // time the host selects an alt setting.
        if (frame_of(e, vs_if, prm, &w, &h, &mjpeg)) ring_for(e, w, h, mjpeg);
        if (a.committed_vs >= 0) {
            set_anchor(e, Anchor::commit, now);
            update_stream(e, vs_if, now);
        }
    }
    // The camera answers within the same microframe, or (fault) takes its time over
    // probe and commit.
    const bool to_streaming = type == USB_TYPE_CLASS && recip == USB_RECIP_INTERFACE &&
                              e.model.role_of(uint8_t(s.index & 0xff)) == UvcRole::video_streaming;
    if (!u.hang) u.due_ns = now + (to_streaming ? int64_t(e.sc.vs_control_delay * 1e9) : 0);
    return ok();
}

Reply do_submit(Emulator& e, Client* c, UMockdevIoctlData* arg, json& j, int64_t now) {
    const gulong raw = *reinterpret_cast<gulong*>(arg->data);
    DataRef d = resolve(arg, 0, kUrbSize);
    if (!d) return fail(EFAULT);
    auto* k = reinterpret_cast<usbdevfs_urb*>(d->data);
    auto u = std::make_unique<Urb>();
    u->addr = raw;
    u->client = c;
    u->ep = k->endpoint;
    u->buffer_length = uint32_t(std::max(k->buffer_length, 0));
    switch (k->type) {
    case USBDEVFS_URB_TYPE_ISO: u->type = UrbType::iso; break;
    case USBDEVFS_URB_TYPE_INTERRUPT: u->type = UrbType::interrupt; break;
    case USBDEVFS_URB_TYPE_CONTROL: u->type = UrbType::control; break;
    default: u->type = UrbType::bulk; break;
    }
    j["ep"] = u->ep;
    j["type"] = type_name(u->type);
    j["len"] = u->buffer_length;
    if (u->type == UrbType::iso) {
        const int n = k->number_of_packets;
        j["packets"] = n;
        if (n < 1 || n > 128) return fail(EINVAL);
        // The fixed part came without iso_frame_desc[]: resolve again, exactly as long as
        // the client allocated (56 + 12 n), from the original pointer.
        *reinterpret_cast<gulong*>(arg->data) = raw;
        GError* err = nullptr;
        const gint refs = g_atomic_int_get(&G_OBJECT(d.get())->ref_count);
        umockdev_ioctl_data_reload(arg, &err);
        if (err) g_error_free(err);
        // umockdev 0.17 empties its list of resolved blocks at a reload without dropping its
        // references to them: that orphaned reference on the fixed part is ours to drop.
        if (g_atomic_int_get(&G_OBJECT(d.get())->ref_count) == refs && refs > 1) g_object_unref(d.get());
        d = resolve(arg, 0, kUrbSize + kIsoDescSize * size_t(n));
        if (!d) return fail(EFAULT);
        k = reinterpret_cast<usbdevfs_urb*>(d->data);
        for (int i = 0; i < n; ++i) u->pkt_len.push_back(k->iso_frame_desc[i].length);
    }
    if (e.gone) return fail(ENODEV);
    if (u->buffer_length > 0 && !k->buffer) return fail(EINVAL);

    if (u->type == UrbType::control) {
        if ((u->ep & 0x7f) != 0) return fail(EINVAL);
        u->id = e.next_urb++;
        j["urb"] = u->id;
        Urb& ref = *u;
        e.urbs[{c, raw}] = std::move(u);
        Reply r = submit_control(e, c, ref, d.get(), j, now);
        if (r.result < 0) {
            e.urbs.erase({c, raw});
            j.erase("urb");
        }
        return r;
    }

    // Endpoint checks of proc_do_submiturb(): the endpoint must exist in some alt setting
    // (else ENOENT), its interface is claimed on the fly, and it must be part of the current
    // alt setting (ENOENT), of the matching type (EINVAL).
    const int owner_if = e.model.interface_of_endpoint(u->ep);
    if (owner_if < 0) return fail(ENOENT);
    if (int r = check_interface(e, c, owner_if, now)) return fail(r);
    int ifnum = -1;
    const EndpointDescr* ep = current_endpoint(e, u->ep, &ifnum);
    if (!ep) return fail(ENOENT);
    u->ifnum = ifnum;
    const uint8_t want = u->type == UrbType::iso ? 1 : u->type == UrbType::interrupt ? 3 : 2;
    if (ep->type() != want && !(u->type == UrbType::bulk && ep->type() == 3)) return fail(EINVAL);
    for (uint32_t len : u->pkt_len)
        if (len > 3 * 1024) return fail(EINVAL);

    if (u->type == UrbType::iso) {
        u->iso_n = ++e.iso_submits;
        j["n"] = u->iso_n;
        for (const UrbFault& f : e.sc.urb_faults)
            if (f.n == u->iso_n && f.submit_errno) return fail(f.submit_errno);
        for (const UrbFault& f : e.sc.urb_faults)
            if (f.n == u->iso_n && f.hang) u->hang = true;
        // Isochronous scheduling: the URB takes the microframes right after the previous
        // one on this endpoint, or the next microframe if the endpoint was idle.
        u->period = ep->interval >= 1 && ep->interval <= 16 ? 1u << (ep->interval - 1) : 1;
        const uint64_t now_mf = mf_of(e, now) + 1;
        uint64_t& next = e.ep_next_mf[u->ep];
        u->start_mf = std::max(next, now_mf);
        if (!u->hang) next = u->start_mf + u->pkt_len.size() * u->period;
        u->due_ns = time_of_mf(e, u->start_mf + u->pkt_len.size() * u->period);
        j["start_mf"] = u->start_mf;
        auto it = e.streams.find(uint8_t(ifnum));
        if (it != e.streams.end() && it->second.active) set_anchor(e, Anchor::stream, now);
    } else if (u->type == UrbType::interrupt) {
        if (u->ep == e.model.status_ep && e.sc.status_submit_errno) return fail(e.sc.status_submit_errno);
        if (u->ep == e.model.status_ep && (e.sc.status_stall || e.status_halted)) {
            e.status_halted = true;
            u->status = -EPIPE;
            u->due_ns = now;
        }
    } else {
        u->status = -EPIPE;  // the camera has no bulk endpoints to speak of
        u->due_ns = now;
    }
    if (u->hang) j["hang"] = true;
    u->id = e.next_urb++;
    j["urb"] = u->id;
    e.urbs[{c, raw}] = std::move(u);
    return ok();
}

Reply do_reap(Emulator& e, Client* c, UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool* completed_here,
              int64_t now) {
    auto it = std::find_if(e.completed.begin(), e.completed.end(), [&](Urb* u) { return u->client == c; });
    if (it == e.completed.end()) return fail(e.gone ? ENODEV : EAGAIN);
    Urb* u = *it;
    // As the kernel does: the URB's address goes to the client's pointer, then its status
    // and lengths and its data to the client's URB and buffer, read afresh from the client.
    DataRef p = resolve(arg, 0, sizeof(void*));
    if (!p) return fail(EFAULT);
    std::memcpy(p->data, &u->addr, sizeof u->addr);
    const size_t urb_len = kUrbSize + (u->type == UrbType::iso ? kIsoDescSize * u->pkt_len.size() : 0);
    DataRef d = resolve(p.get(), 0, urb_len);
    if (!d) return fail(EFAULT);
    auto* k = reinterpret_cast<usbdevfs_urb*>(d->data);
    k->status = u->status;
    k->actual_length = int(u->actual);
    int errors = 0;
    if (u->type == UrbType::iso) {
        for (size_t i = 0; i < u->pkt.size(); ++i) {
            k->iso_frame_desc[i].actual_length = u->pkt[i].first;
            k->iso_frame_desc[i].status = unsigned(u->pkt[i].second);
            errors += u->pkt[i].second != 0;
        }
    }
    k->error_count = errors;
    DataRef b;  // the data buffer, held until the completion below has synced it back
    if (!u->payload.empty()) {
        // Control transfers: the data stage follows the 8 setup bytes.
        const size_t at = u->type == UrbType::control ? 8 : 0;
        const size_t n = std::min<size_t>(u->payload.size(), u->buffer_length - at);
        b = resolve(d.get(), offsetof(usbdevfs_urb, buffer), at + n);
        if (!b) return fail(EFAULT);
        std::memcpy(b->data + at, u->payload.data(), n);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    *completed_here = true;

    json j{{"urb", u->id}, {"ep", u->ep}, {"type", type_name(u->type)}, {"status", u->status},
           {"actual", u->actual}, {"t_complete", u->completed_ns}};
    if (u->status) j["errno"] = errno_name(u->status);
    if (u->type == UrbType::iso) j["packet_errors"] = errors;
    if (u->type == UrbType::interrupt && !u->payload.empty()) j["data"] = to_hex(u->payload, true);
    emit(e, "reap", j, now);
    for (const SentFrame& f : u->frames) {
        json fj{{"seq", f.seq}, {"bytes", f.bytes}, {"crc32", f.crc}, {"slot", f.slot}, {"fid", f.fid},
                {"payloads", f.payloads}, {"width", f.width}, {"height", f.height}, {"urb", u->id},
                {"t_complete", u->completed_ns}, {"urb_status", u->status}};
        if (!f.faults.empty()) fj["faults"] = f.faults;
        emit(e, "frame", fj, now);
    }
    e.completed.erase(it);
    e.urbs.erase({c, u->addr});
    update_writable(e);
    return ok();
}

Reply do_discard(Emulator& e, Client* c, UMockdevIoctlData* arg, json& j, int64_t now) {
    const gulong addr = *reinterpret_cast<gulong*>(arg->data);
    auto it = e.urbs.find({c, addr});
    if (it == e.urbs.end() || it->second->completed) return fail(EINVAL);
    Urb& u = *it->second;
    j["urb"] = u.id;
    j["type"] = type_name(u.type);
    j["ep"] = u.ep;
    kill_urb(e, u, -ECONNRESET, now);
    update_writable(e);
    return ok();
}

const char* request_name(gulong r) {
    switch (r) {
    case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
    case USBDEVFS_GETDRIVER: return "GETDRIVER";
    case USBDEVFS_IOCTL: return "IOCTL";
    case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
    case USBDEVFS_SETINTERFACE: return "SETINTERFACE";
    case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
    case USBDEVFS_SUBMITURB: return "SUBMITURB";
    case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
    case USBDEVFS_REAPURB: return "REAPURB";
    case USBDEVFS_DISCARDURB: return "DISCARDURB";
    case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
    case USBDEVFS_GET_SPEED: return "GET_SPEED";
    case USBDEVFS_CLEAR_HALT: return "CLEAR_HALT";
    case USBDEVFS_RESETEP: return "RESETEP";
    case USBDEVFS_RESET: return "RESET";
    case USBDEVFS_DISCSIGNAL: return "DISCSIGNAL";
    case USBDEVFS_DROP_PRIVILEGES: return "DROP_PRIVILEGES";
    case USBDEVFS_CONTROL: return "CONTROL";
    }
    return nullptr;
}

Client* client_of(Emulator& e, UMockdevIoctlClient* obj);

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Emulator& e = *static_cast<Emulator*>(user);
    std::lock_guard<std::mutex> g(e.mu);
    const int64_t now = now_ns();
    const gulong req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Client* c = client_of(e, client);
    e.defer = true;
    json j = json::object();
    Reply r;
    bool completed_here = false;
    bool quiet = false;
    const char* name = request_name(req);
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
        DataRef d = resolve(arg, 0, sizeof(uint32_t));
        if (!d) r = fail(EFAULT);
        else if (e.gone) r = fail(ENODEV);
        else {
            *reinterpret_cast<uint32_t*>(d->data) = kCapabilities;
            j["caps"] = kCapabilities;
        }
        break;
    }
    case USBDEVFS_GETDRIVER: r = do_getdriver(e, arg, j); break;
    case USBDEVFS_IOCTL: r = do_usbfs_ioctl(e, arg, j, now); break;
    case USBDEVFS_CLAIMINTERFACE: r = do_claim(e, c, arg, true, j, now); break;
    case USBDEVFS_RELEASEINTERFACE: r = do_claim(e, c, arg, false, j, now); break;
    case USBDEVFS_SETINTERFACE: r = do_setinterface(e, c, arg, j, now); break;
    case USBDEVFS_SETCONFIGURATION: {
        DataRef d = resolve(arg, 0, sizeof(unsigned int));
        const int v = d ? *reinterpret_cast<int*>(d->data) : 0;
        j["config"] = v;
        if (e.gone) r = fail(ENODEV);
        else if (v != e.model.configuration_value) r = fail(EINVAL);
        else {
            for (const IfState& s : e.ifs)
                if ((s.owner && s.owner != c) || s.other || !s.driver.empty()) r = fail(EBUSY);
        }
        break;
    }
    case USBDEVFS_SUBMITURB: r = do_submit(e, c, arg, j, now); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        r = do_reap(e, c, client, arg, &completed_here, now);
        quiet = true;  // the reap event (or nothing, for EAGAIN) says it all
        break;
    case USBDEVFS_DISCARDURB: r = do_discard(e, c, arg, j, now); break;
    case USBDEVFS_CONNECTINFO: {
        DataRef d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!d) r = fail(EFAULT);
        else if (e.gone) r = fail(ENODEV);
        else {
            auto* ci = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
            ci->devnum = 2;
            ci->slow = e.sc.speed <= 2;
        }
        break;
    }
    case USBDEVFS_GET_SPEED:
        // enum usb_device_speed: 1 low, 2 full, 3 high, 5 super.
        r = e.gone ? fail(ENODEV) : ok(e.sc.speed >= 5000 ? 5 : e.sc.speed >= 480 ? 3 : e.sc.speed >= 12 ? 2 : 1);
        break;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        DataRef d = resolve(arg, 0, sizeof(unsigned int));
        const unsigned ep = d ? *reinterpret_cast<unsigned*>(d->data) : 0;
        j["ep"] = ep;
        if (e.gone) r = fail(ENODEV);
        else if (e.model.interface_of_endpoint(uint8_t(ep)) < 0) r = fail(ENOENT);
        else if (req == USBDEVFS_CLEAR_HALT && ep == e.model.status_ep) e.status_halted = false;
        break;
    }
    case USBDEVFS_RESET:
        if (e.gone) r = fail(ENODEV);
        else {
            for (IfState& s : e.ifs) {
                kill_interface_urbs(e, s.number, nullptr, now);
                s.alt = 0;
            }
            init_camera(e.cam, e.model, e.sc);
            for (auto& [n, v] : e.streams) update_stream(e, n, now);
        }
        break;
    case USBDEVFS_DISCSIGNAL:
    case USBDEVFS_DROP_PRIVILEGES: r = e.gone ? fail(ENODEV) : ok(); break;
    default:
        r = fail(ENOTTY);
        j["code"] = req;
        break;
    }
    if (!completed_here) umockdev_ioctl_client_complete(client, r.result, r.err);
    if (!quiet || (r.result < 0 && r.err != EAGAIN)) {
        j["req"] = name ? name : "unknown";
        json out = reply_json(r);
        out.update(j);
        e.defer = false;
        emit(e, req == USBDEVFS_SUBMITURB ? "submit" : req == USBDEVFS_DISCARDURB ? "discard" : "ioctl", out, now);
    }
    flush_deferred(e);
    // Whatever became due (a control answer, a status packet for a new interrupt URB) is
    // completed at once; the clock thread learns of new deadlines.
    tick(e, now);
    wake_clock(e);
    return TRUE;
}

// The client's close is not signalled by umockdev 0.17; the client object going away is.
void on_client_gone(gpointer user, GObject* where) {
    Emulator& e = *static_cast<Emulator*>(user);
    std::lock_guard<std::mutex> g(e.mu);
    auto it = e.clients.find(reinterpret_cast<UMockdevIoctlClient*>(where));
    if (it == e.clients.end()) return;
    Client* c = it->second.get();
    json in_flight = json::array();
    for (auto& [k, u] : e.urbs)
        if (u->client == c) in_flight.push_back(urb_brief(*u));
    json j = if_summary(e);
    j["client"] = c->id;
    j["in_flight"] = in_flight;
    emit(e, "close", j);
    // What usbdev_release() does: URBs are killed and dropped, claims released (and so the
    // interfaces go back to alt 0); kernel drivers are not bound again.
    for (auto u = e.urbs.begin(); u != e.urbs.end();) {
        if (u->second->client == c) {
            e.completed.erase(std::remove(e.completed.begin(), e.completed.end(), u->second.get()), e.completed.end());
            u = e.urbs.erase(u);
        } else {
            ++u;
        }
    }
    for (IfState& s : e.ifs)
        if (s.owner == c) {
            s.owner = nullptr;
            s.alt = 0;
            update_stream(e, s.number, now_ns());
        }
    e.clients.erase(it);
    update_writable(e);
    e.clients_cv.notify_all();
}

Client* client_of(Emulator& e, UMockdevIoctlClient* obj) {
    auto it = e.clients.find(obj);
    if (it != e.clients.end()) return it->second.get();
    auto c = std::make_unique<Client>();
    c->obj = obj;
    c->id = e.next_client++;
    Client* raw = c.get();
    e.clients[obj] = std::move(c);
    g_object_weak_ref(G_OBJECT(obj), on_client_gone, &e);
    const int64_t now = now_ns();
    emit(e, "open", {{"client", raw->id}}, now);
    set_anchor(e, Anchor::open, now);
    return raw;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Emulator& e = *static_cast<Emulator*>(user);
    std::lock_guard<std::mutex> g(e.mu);
    client_of(e, client);
}

std::string sysfs_record(const Emulator& e) {
    const DeviceModel& m = e.model;
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x/%04x/%x", m.vid, m.pid, get16(&m.device_descriptor[12]));
    auto hex4 = [](uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", v);
        return std::string(b);
    };
    std::string r;
    r += std::string("P: ") + kSysPath + "\n";
    r += "N: bus/usb/001/002\n";
    r += std::string("E: DEVNAME=") + kDevNode + "\n";
    r += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=002\n";
    r += std::string("E: PRODUCT=") + ids + "\n";
    r += "A: busnum=1\nA: devnum=2\nA: devpath=1\n";
    r += "A: bConfigurationValue=" + std::to_string(m.configuration_value) + "\n";
    r += "A: bNumConfigurations=1\n";
    r += "A: bNumInterfaces=" + std::to_string(m.interfaces.size()) + "\n";
    r += "A: speed=" + std::to_string(e.sc.speed) + "\n";
    r += "A: idVendor=" + hex4(m.vid) + "\nA: idProduct=" + hex4(m.pid) + "\n";
    r += "A: bcdDevice=" + hex4(get16(&m.device_descriptor[12])) + "\n";
    r += "A: manufacturer=" + e.sc.manufacturer + "\nA: product=" + e.sc.product + "\nA: serial=" + e.sc.serial + "\n";
    r += "H: descriptors=" + to_hex(m.device_descriptor) + to_hex(m.config_descriptor) + "\n";
    return r;
}

// A pty slave stands in for the usbfs node, so that poll() on it means something (see
// update_writable and unplug). A guard process makes the pty the controlling terminal of a
// session of its own: a client that is a session leader would otherwise acquire it on open
// and be killed by SIGHUP when the camera is unplugged.
bool make_pty(Emulator& e, std::string* slave_path, std::string* error) {
    e.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.master < 0 || grantpt(e.master) != 0 || unlockpt(e.master) != 0) {
        *error = std::string("cannot create a pty: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(e.master);
    if (!name) {
        *error = "ptsname failed";
        return false;
    }
    *slave_path = name;
    e.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.slave < 0) {
        *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }
    termios t;
    if (tcgetattr(e.slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(e.slave, TCSANOW, &t);
    }
    int sync[2], life[2];
    if (pipe2(sync, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(e.master);
        close(sync[0]);
        close(life[1]);
        setsid();
        const int fd = open(name, O_RDWR);  // no O_NOCTTY: this session takes the tty
        const char ok = fd >= 0 ? 1 : 0;
        (void)!write(sync[1], &ok, 1);
        char b;
        while (read(life[0], &b, 1) > 0) {
        }
        _exit(0);
    }
    close(sync[1]);
    close(life[0]);
    char okb = 0;
    (void)!read(sync[0], &okb, 1);
    close(sync[0]);
    e.guard = pid;
    e.lifeline = life[1];
    if (!okb) {
        *error = "the pty guard could not open the slave";
        return false;
    }
    tcflow(e.slave, TCOOFF);
    e.writable = false;
    return true;
}

void destroy(Emulator* e) {
    if (!e) return;
    {
        std::lock_guard<std::mutex> g(e->mu);
        e->stopping = true;
        e->cv.notify_all();
    }
    if (e->clock.joinable()) e->clock.join();
    if (e->tb) {
        umockdev_testbed_detach_ioctl(e->tb, kDevNode, nullptr);
        g_object_unref(e->tb);
    }
    {
        std::lock_guard<std::mutex> g(e->mu);
        e->urbs.clear();
        e->completed.clear();
    }
    if (e->handler) g_object_unref(e->handler);
    if (e->master >= 0) close(e->master);
    if (e->slave >= 0) close(e->slave);
    if (e->lifeline >= 0) close(e->lifeline);
    if (e->guard > 0) {
        kill(e->guard, SIGKILL);
        waitpid(e->guard, nullptr, 0);
    }
    delete e;
}

}  // namespace

std::unique_ptr<Emulator, void (*)(Emulator*)> emulator_create(const Scenario& scenario, const DeviceModel& model,
                                                               Trace* trace, std::string* error) {
    std::unique_ptr<Emulator, void (*)(Emulator*)> e(new Emulator, destroy);
    e->sc = scenario;
    e->model = model;
    e->trace = trace;
    init_camera(e->cam, e->model, e->sc);
    e->fired.assign(e->sc.events.size(), false);
    for (const InterfaceDescr& i : e->model.interfaces) e->ifs.push_back(IfState{i.number, "", nullptr, false, 0});
    std::vector<int> bound = e->sc.bound;
    if (!e->sc.bound_given) {
        bound.clear();
        for (const InterfaceDescr& i : e->model.interfaces)
            if (e->model.role_of(i.number) != UvcRole::none) bound.push_back(i.number);
    }
    for (int n : bound)
        if (IfState* st = find_if(*e, n)) bind_driver(*e, *st);
    for (int n : e->sc.claim_busy)
        if (IfState* st = find_if(*e, n)) {
            st->other = true;
            st->driver.clear();
        }

    std::string slave_path;
    if (!make_pty(*e, &slave_path, error)) return e;
    e->tb = umockdev_testbed_new();
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(e->tb, sysfs_record(*e).c_str(), &err)) {
        *error = std::string("umockdev_testbed_add_from_string: ") + (err ? err->message : "failed");
        if (err) g_error_free(err);
        return e;
    }
    gchar* root = umockdev_testbed_get_root_dir(e->tb);
    const std::string node = std::string(root) + kDevNode;
    g_free(root);
    if (unlink(node.c_str()) != 0 || symlink(slave_path.c_str(), node.c_str()) != 0) {
        *error = "cannot replace the device node " + node + ": " + std::strerror(errno);
        return e;
    }
    e->handler = umockdev_ioctl_base_new();
    g_signal_connect(e->handler, "handle-ioctl", G_CALLBACK(on_ioctl), e.get());
    g_signal_connect(e->handler, "client-connected", G_CALLBACK(on_connected), e.get());
    if (!umockdev_testbed_attach_ioctl(e->tb, kDevNode, e->handler, &err)) {
        *error = std::string("umockdev_testbed_attach_ioctl: ") + (err ? err->message : "failed");
        if (err) g_error_free(err);
        return e;
    }
    e->t0 = now_ns();
    e->anchors[int(Anchor::start)] = e->t0;
    json interfaces = json::array();
    for (const InterfaceDescr& i : e->model.interfaces) interfaces.push_back(i.number);
    json start = if_summary(*e);
    start["vid"] = e->model.vid;
    start["pid"] = e->model.pid;
    start["node"] = kDevNode;
    start["pty"] = slave_path;
    start["umockdev_dir"] = getenv("UMOCKDEV_DIR") ? getenv("UMOCKDEV_DIR") : "";
    start["interfaces"] = interfaces;
    start["vc_if"] = e->model.vc_interface;
    start["status_ep"] = e->model.status_ep;
    start["bcd_uvc"] = e->model.bcd_uvc;
    start["binding"] = e->sc.binding == Binding::per_interface ? "per-interface" : "vc-claims-streaming";
    emit(*e, "start", start, e->t0);
    e->clock = std::thread(clock_main, e.get());
    error->clear();
    return e;
}

void emulator_finish(Emulator& e, int exit_status) {
    std::unique_lock<std::mutex> g(e.mu);
    if (e.finished) return;
    // The command has been reaped, so the kernel has closed every descriptor it held; but
    // umockdev's worker thread learns of the closed socket only when it next polls it, and
    // the client object goes (on_client_gone) after that. On a loaded machine this can lag
    // the exit by a good many milliseconds: give it time, so that "clients_open" says
    // what the command left open and not how busy the machine was. A client still open
    // after that is one a surviving grandchild holds.
    e.clients_cv.wait_for(g, std::chrono::seconds(3), [&] { return e.clients.empty(); });
    e.finished = true;
    json in_flight = json::array();
    for (auto& [k, u] : e.urbs) in_flight.push_back(urb_brief(*u));
    json j = if_summary(e);
    j["exit_status"] = exit_status;
    j["in_flight"] = in_flight;
    j["clients_open"] = e.clients.size();
    j["gone"] = e.gone;
    j["iso_submits"] = e.iso_submits;
    uint64_t frames = 0;
    for (auto& [n, v] : e.streams) frames += v.next_seq;
    j["frames_started"] = frames;
    emit(e, "end", j);
}

std::string emulator_failure(Emulator& e) {
    std::lock_guard<std::mutex> g(e.mu);
    return e.failure;
}

}  // namespace camsim
