#include "device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace camsim {

using nlohmann::json;

namespace {

constexpr uint8_t USB_TYPE_MASK = 0x60;
constexpr uint8_t USB_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_TYPE_CLASS = 0x20;
constexpr uint8_t USB_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_RECIP_MASK = 0x1f;
constexpr uint8_t USB_RECIP_INTERFACE = 0x01;
constexpr uint8_t USB_RECIP_ENDPOINT = 0x02;

IfState* find_if(Device& d, int n) {
    for (IfState& s : d.ifs)
        if (s.number == n) return &s;
    return nullptr;
}

json urb_brief(const Urb& u) {
    return json{{"urb", u.id}, {"ep", u.ep}, {"type", type_name(u.type)}, {"completed", u.completed}};
}

// How the picture controls of the video function of a streaming interface make its images
// look. Coded frames are noise: nothing to see there.
Look stream_look(const Device& d, uint8_t vs_if, ImageKind kind) {
    const StreamingInterface* s = d.model.find_streaming(vs_if);
    if (kind == ImageKind::coded || !s || s->vc_interface < 0) return Look{};
    return look_of(d.cam.controls, uint8_t(s->vc_interface));
}

std::shared_ptr<ImageRing> ring_for(Device& d, uint16_t w, uint16_t h, ImageKind kind, Look look) {
    auto key = std::make_tuple(w, h, int(kind), look.brightness, look.saturation);
    auto it = d.rings.find(key);
    if (it != d.rings.end()) return it->second;
    std::shared_ptr<ImageRing> r = start_ring(w, h, kind, d.sc.ring, d.sc.quality, look);
    d.rings[key] = r;
    return r;
}

// Rings of an earlier look that nothing sends any more go, once encoded (dropping one still
// encoding would wait for its thread here). Neutral rings stay, as they always have.
void forget_unused_rings(Device& d) {
    for (auto it = d.rings.begin(); it != d.rings.end();) {
        const ImageRing& r = *it->second;
        const bool done = r.ready.load(std::memory_order_acquire) == int(r.images.size());
        if (!r.look.neutral() && it->second.use_count() == 1 && done)
            it = d.rings.erase(it);
        else
            ++it;
    }
}

// What the camera sends for a format: JPEGs only for MJPEG, raw pictures for uncompressed
// formats, coded-looking frames for H.264/H.265 (it encodes neither).
ImageKind image_kind(FormatKind k) {
    if (k == FormatKind::mjpeg) return ImageKind::mjpeg;
    if (k == FormatKind::uncompressed) return ImageKind::yuy2;
    return ImageKind::coded;
}

// The frame descriptor a probe or commit names, for the image size and format.
bool frame_of(const Device& d, uint8_t vs_if, const StreamParams& p, uint16_t* w, uint16_t* h, ImageKind* kind,
              const FormatDescr** format = nullptr) {
    const StreamingInterface* s = d.model.find_streaming(vs_if);
    const FormatDescr* f = s ? s->find_format(p.format_index) : nullptr;
    if (!f) return false;
    const auto fr = std::find_if(f->frames.begin(), f->frames.end(),
                                 [&p](const FrameDescr& x) { return x.index == p.frame_index; });
    if (fr == f->frames.end()) return false;
    *w = fr->width;
    *h = fr->height;
    *kind = image_kind(f->kind);
    if (format) *format = f;
    return true;
}

const StreamingInterface* bulk_streaming(const Device& d, uint8_t ep) {
    for (const StreamingInterface& s : d.model.streaming)
        if (s.bulk && s.endpoint == ep) return &s;
    return nullptr;
}

const EndpointDescr* current_endpoint(Device& d, uint8_t ep, int* ifnum) {
    for (const InterfaceDescr& i : d.model.interfaces) {
        IfState* st = find_if(d, i.number);
        const AltSetting* a = i.find_alt(st ? st->alt : 0);
        if (!a) continue;
        for (const EndpointDescr& e : a->endpoints)
            if (e.address == ep) {
                *ifnum = i.number;
                return &e;
            }
    }
    return nullptr;
}

// How the bus paces the stream, for the trace: an isochronous service interval, or the
// time one bulk packet takes and the packet size.
json bus_pacing(const Device& d, const StreamingInterface& s, uint8_t alt) {
    if (s.bulk)
        return json{{"bus_packet_ns", bus_bulk_packet_ns(d.model.speed)}, {"bus_max_packet", s.bulk_max_packet}};
    const EndpointDescr* e = d.model.find_endpoint(s.number, alt, s.endpoint);
    return json{{"bus_service_ns", e ? d.model.service_interval_ns(*e) : microframe_ns}};
}

// Periodic bytes per microframe an alt setting of an interface asks of the bus: what each
// isochronous and interrupt endpoint may move in one service interval, counted as if all
// fell in the same microframe (the host controller must be able to serve the worst one).
// Only high-speed devices are counted: the budget is a high-speed microframe's.
uint32_t periodic_bytes(const Device& d, int ifnum, uint8_t alt) {
    if (d.sc.speed != 480) return 0;
    const InterfaceDescr* i = d.model.find_interface(uint8_t(ifnum));
    const AltSetting* a = i ? i->find_alt(alt) : nullptr;
    if (!a) return 0;
    uint32_t total = 0;
    for (const EndpointDescr& e : a->endpoints)
        if (e.type() == 1 || e.type() == 3) total += e.bytes_per_interval();
    return total;
}

// The device clock runs at the VideoControl header's dwClockFrequency (a UVC 1.5 header may
// leave it 0: then the committed one), off the host's by the scenario's drift, from the
// camera's power-up on.
DeviceClock device_clock(const Device& d, uint8_t vs_if) {
    const VideoFunction* fn = d.model.function_of(vs_if);
    const uint32_t header = fn ? fn->clock_frequency : d.model.clock_frequency;
    uint32_t committed = 0;
    if (auto it = d.cam.vs.find(vs_if); it != d.cam.vs.end() && it->second.commit)
        committed = it->second.commit->clock_frequency;
    return DeviceClock{header ? header : committed ? committed : 48000000, d.sc.clock_drift_ppm, d.bus->t0};
}

// A frame's times for the trace: when the camera captured it (host clock) and the PTS that
// says so in device clock ticks; when its first and last payloads went out (the moments
// their SCR names) and when the last had gone over the bus; for a still, which method.
json frame_clock_fields(const Device& d, const SentFrame& f) {
    json j{{"t_capture", f.capture_ns},
           {"t_last_payload", f.last_payload_ns},
           {"t_first_sent", bus_time_of_mf(*d.bus, f.first_mf)},
           {"t_last_sent", bus_time_of_mf(*d.bus, f.last_mf)}};
    if (d.sc.header_length == 12) j["pts"] = f.pts;
    if (f.still) j.update(json{{"still", true}, {"method", f.still_method}});
    return j;
}

// Starts or stops the video engine of a streaming interface after a commit or an alt change:
// the camera streams only once committed and with a non-zero alt setting, or, streaming
// through a bulk endpoint, from the commit until the host stops it.
void update_stream(Device& d, uint8_t vs_if, int64_t now) {
    IfState* st = find_if(d, vs_if);
    VideoStream& v = d.streams[vs_if];
    auto vsit = d.cam.vs.find(vs_if);
    const StreamingInterface* si = d.model.find_streaming(vs_if);
    const bool bulk = si && si->bulk;
    const bool selected = bulk ? d.bulk[vs_if].running : st && st->alt != 0;
    const bool can = st && selected && vsit != d.cam.vs.end() && vsit->second.commit && !d.gone;
    if (bulk) {
        BulkPipe& p = d.bulk[vs_if];
        p.payload.clear();
        p.sent = 0;
        p.zlp = false;
        p.frames.clear();
        p.wake_ns = -1;
        p.wire_ns = now;
        p.short_open = false;
    }
    if (vsit != d.cam.vs.end()) {
        vsit->second.iso_streaming = can && !bulk;
        vsit->second.streaming = can;
        // The stream stops or starts anew: a still waiting to go out on the video endpoint
        // is abandoned with it, and the trigger reads "normal operation" again.
        if (vsit->second.still.trigger == 1 && (!v.stills.empty() || (v.in_frame && v.cur.still)))
            vsit->second.still.trigger = 0;
    }
    if (!can) {
        if (v.active) {
            stream_stop(v);
            device_emit(d, "stream", {{"if", vs_if}, {"state", "off"}});
        }
        return;
    }
    const StreamParams& c = *vsit->second.commit;
    uint16_t w = 0, h = 0;
    ImageKind kind = ImageKind::mjpeg;
    const FormatDescr* f = nullptr;
    if (!frame_of(d, vs_if, c, &w, &h, &kind, &f)) return;
    stream_stop(v);
    v.width = w;
    v.height = h;
    v.mjpeg = kind == ImageKind::mjpeg;
    v.interval = c.frame_interval ? c.frame_interval : 333333;
    v.payload_max = c.max_payload_transfer_size;
    if (bulk && v.payload_max <= uint32_t(d.sc.header_length))
        v.payload_max = bulk_payload(d.model, vs_if, c.max_video_frame_size);
    v.clock = device_clock(d, vs_if);
    v.capture_latency_ns = int64_t(d.sc.capture_latency * 1e9);
    v.packet_mfs = d.model.speed <= full_speed ? 8 : 1;
    const Look look = stream_look(d, vs_if, kind);
    v.ring = ring_for(d, w, h, kind, look);
    d.looks[vs_if] = look;
    d.next_ring.erase(vs_if);
    v.period = 1;
    if (!bulk)
        if (const EndpointDescr* e = d.model.find_endpoint(vs_if, st->alt, si->endpoint))
            v.period = uint32_t(std::max<int64_t>(1, d.model.service_interval_ns(*e) / microframe_ns));
    stream_start(v, d.sc, bus_mf_of(*d.bus, now) + 1);
    json on{{"if", vs_if},
            {"state", "on"},
            {"alt", st->alt},
            {"format", c.format_index},
            {"frame", c.frame_index},
            {"width", w},
            {"height", h},
            {"interval", v.interval},
            {"payload", v.payload_max},
            {"mjpeg", v.mjpeg},
            {"format_kind", format_kind_name(f->kind)},
            {"fourcc", f->fourcc},
            {"transfer", bulk ? "bulk" : "iso"},
            {"bus_speed", d.model.speed},
            {"header", d.sc.header_length}};
    if (d.sc.header_length == 12)
        on.update(
            json{{"clock_hz", v.clock.hz}, {"drift_ppm", v.clock.drift_ppm}, {"clock_origin", v.clock.origin_ns}});
    on.update(bus_pacing(d, *si, st->alt));
    device_emit(d, "stream", on);
}

// The host stopped a bulk stream (SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT) on its
// endpoint, a release), as uvcvideo does at stream off; the next commit starts it again.
void stop_bulk(Device& d, uint8_t vs_if, int64_t now) {
    auto it = d.bulk.find(vs_if);
    if (it == d.bulk.end() || !it->second.running) return;
    it->second.running = false;
    update_stream(d, vs_if, now);
}

void set_anchor(Device& d, Anchor a, int64_t now) {
    int64_t& t = d.anchors[int(a)];
    if (t < 0) {
        t = now;
        device_emit(d, "anchor", {{"name", anchor_name(a)}}, now);
    }
}

// Kills a pending URB as usb_kill_urb does (status -ENOENT) or as usb_unlink_urb does
// (-ECONNRESET); isochronous packets that never ran keep the -EXDEV usb_submit_urb gave them.
void kill_urb(Device& d, Urb& u, int status, int64_t now) {
    u.status = status;
    u.actual = 0;
    u.payload.clear();
    u.pkt.assign(u.pkt_len.size(), {0u, -EXDEV});
    bus_complete(*d.bus, u, now);
}

void kill_interface_urbs(Device& d, int ifnum, Client* only, int64_t now) {
    for (auto& [k, u] : d.urbs)
        if (!u->completed && u->ifnum == ifnum && (!only || u->client == only) && u->type != UrbType::control)
            kill_urb(d, *u, -ENOENT, now);
    for (const InterfaceDescr& i : d.model.interfaces)
        for (const AltSetting& a : i.alts)
            for (const EndpointDescr& e : a.endpoints)
                if (d.model.interface_of_endpoint(e.address) == ifnum) bus_forget_endpoint(*d.bus, d.index, e.address);
}

void fill_iso(Device& d, Urb& u) {
    VideoStream* v = nullptr;
    auto it = d.streams.find(uint8_t(u.ifnum));
    if (it != d.streams.end() && it->second.active) v = &it->second;
    int ifnum = -1;
    const EndpointDescr* ep = current_endpoint(d, u.ep, &ifnum);
    uint32_t cap = ep ? d.model.service_bytes(*ep) : 0;
    if (v && v->payload_max) cap = std::min(cap, v->payload_max);
    const int64_t t0 = d.bus->t0;
    if (v) {
        std::vector<SentFrame> lost;
        stream_catch_up(*v, d.sc, u.start_mf, t0, cap, lost);
        for (const SentFrame& f : lost) {
            json lj{{"seq", f.seq},           {"bytes", f.bytes},   {"crc32", f.crc},
                    {"payloads", f.payloads}, {"faults", f.faults}, {"before_urb", u.id}};
            lj.update(frame_clock_fields(d, f));
            device_emit(d, "frame_lost", lj);
        }
    }
    static thread_local Bytes tmp;
    tmp.resize(std::max<uint32_t>(cap, 16));
    u.pkt.assign(u.pkt_len.size(), {0u, 0});
    size_t off = 0, used = 0;
    u.actual = 0;
    u.status = 0;
    for (size_t i = 0; i < u.pkt_len.size(); ++i) {
        const uint64_t mf = u.start_mf + i * u.period;
        size_t got = v ? stream_packet(*v, d.sc, mf, t0, cap, tmp.data(), u.frames) : 0;
        int st = 0;
        if (got > u.pkt_len[i]) {
            st = -EOVERFLOW;  // babble: the device sent more than the host asked for
            got = u.pkt_len[i];
        }
        for (const UrbFault& f : d.sc.urb_faults)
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
    for (const UrbFault& f : d.sc.urb_faults)
        if (f.n == u.iso_n && f.packet < 0 && f.status) u.status = f.status;
}

// Unlinks the continuation URBs of the transfer whose URB u ended short, as usbfs's
// cancel_bulk_urbs does when u completes: they end with -ECONNRESET, and the transfer's
// URBs submitted after that are refused (submit_bulk).
void cancel_continuations(Device& d, const Urb& u) {
    std::vector<Urb*> later;
    for (auto& [k, o] : d.urbs)
        if (o.get() != &u && !o->completed && o->type == UrbType::bulk && o->ep == u.ep && o->client == u.client &&
            o->id > u.id && o->due_ns < 0)
            later.push_back(o.get());
    std::sort(later.begin(), later.end(), [](Urb* a, Urb* b) { return a->id < b->id; });
    BulkPipe& p = d.bulk[uint8_t(u.ifnum)];
    p.short_open = true;
    p.short_due = u.due_ns;
    for (Urb* o : later) {
        if (!(o->flags & USBDEVFS_URB_BULK_CONTINUATION)) {
            p.short_open = false;  // a new transfer already waits: the endpoint stays enabled
            break;
        }
        o->status = -ECONNRESET;
        o->actual = 0;
        o->due_ns = u.due_ns;
    }
}

// The oldest bulk URB on `ep` that waits for the camera's bytes.
Urb* next_bulk_urb(Device& d, uint8_t ep) {
    Urb* u = nullptr;
    for (auto& [k, o] : d.urbs)
        if (!o->completed && !o->hang && o->type == UrbType::bulk && o->ep == ep && o->due_ns < 0 &&
            (!u || o->id < u->id))
            u = o.get();
    return u;
}

// Moves the payloads of a bulk streaming interface into the bulk URBs the host has queued
// on its endpoint, in order: a URB takes bytes until it is full or the payload ends; the
// payload's last packet is short, or a zero-length packet follows a whole number of packets
// (it ends the URB, or is the next URB's only packet). A URB that ends short while the host
// asked for more completes with -EREMOTEIO when it carries SHORT_NOT_OK. Each URB
// completes when the bus has carried its packets (bus_bulk_packet_ns), after the previous.
void service_bulk(Device& d, uint8_t vs_if, int64_t now) {
    BulkPipe& p = d.bulk[vs_if];
    auto vit = d.streams.find(vs_if);
    const StreamingInterface* si = d.model.find_streaming(vs_if);
    if (!p.running || vit == d.streams.end() || !vit->second.active || !si || d.gone) return;
    VideoStream& v = vit->second;
    const uint32_t mps = std::max<uint32_t>(si->bulk_max_packet, 1);
    const int64_t packet_ns = bus_bulk_packet_ns(d.model.speed);
    if (p.wake_ns >= 0 && p.wake_ns > now) return;
    p.wake_ns = -1;
    static thread_local Bytes tmp;
    for (;;) {
        Urb* u = next_bulk_urb(d, si->endpoint);
        if (!u) return;
        const int64_t start = std::max(p.wire_ns, u->submitted_ns);
        // The camera keeps to the bus's time: what it sends later is decided later.
        if (start > now) {
            p.wake_ns = start;
            return;
        }
        if (p.sent >= p.payload.size() && !p.zlp) {
            // The camera's next payload, when the bus gets to it.
            tmp.resize(std::max<uint32_t>(v.payload_max, 16));
            p.frames.clear();
            const size_t n =
                stream_packet(v, d.sc, bus_mf_of(*d.bus, start), d.bus->t0, v.payload_max, tmp.data(), p.frames);
            if (n == 0) {
                if (!v.ring || v.ring->ready.load(std::memory_order_acquire) == 0) {
                    p.wake_ns = now + 1000000;  // the images are still being encoded
                    p.wire_ns = std::max(p.wire_ns, p.wake_ns);
                    return;
                }
                // Nothing until the next image is due: the endpoint NAKs until then.
                const int64_t due = bus_time_of_mf(*d.bus, uint64_t(std::ceil(v.next_due_mf)));
                p.wire_ns = std::max(start + microframe_ns, due);
                continue;
            }
            p.payload.assign(tmp.begin(), tmp.begin() + long(n));
            p.sent = 0;
            p.zlp = n % mps == 0;
        }
        const size_t left = p.payload.size() - p.sent;
        const size_t room = u->buffer_length;
        size_t chunk = std::min(left, room);
        uint64_t packets = (chunk + mps - 1) / mps;
        bool ended = false;
        u->status = 0;
        if (left == 0) {
            // Only the zero-length packet of the last payload is left.
            packets = 1;
            p.zlp = false;
            ended = true;
        } else if (chunk == left) {
            if (left % mps != 0) {
                ended = true;  // the short packet
            } else if (chunk < room) {
                ++packets;  // the zero-length packet ends this URB
                p.zlp = false;
                ended = true;
            }
        } else if (room % mps != 0) {
            // The camera sends a whole packet the URB has no room for: babble.
            u->status = -EOVERFLOW;
            ended = true;
        }
        u->payload.assign(p.payload.begin() + long(p.sent), p.payload.begin() + long(p.sent + chunk));
        u->actual = uint32_t(chunk);
        p.sent += chunk;
        if (u->status == -EOVERFLOW) p.sent = std::min(p.payload.size(), p.sent + mps - room % mps);
        u->due_ns = start + int64_t(packets) * packet_ns;
        if (p.sent >= p.payload.size() && !p.frames.empty()) {
            for (SentFrame& f : p.frames) f.last_payload_ns = u->due_ns;  // its last packet has gone
            u->frames.insert(u->frames.end(), p.frames.begin(), p.frames.end());
            p.frames.clear();
        }
        p.wire_ns = u->due_ns;
        if (ended && u->status == 0 && chunk < room && (u->flags & USBDEVFS_URB_SHORT_NOT_OK)) {
            u->status = -EREMOTEIO;
            cancel_continuations(d, *u);
        }
    }
}

void deliver_status(Device& d, int64_t now) {
    if (d.status_halted || d.status_fail) return;
    while (!d.status_queue.empty()) {
        Urb* target = nullptr;
        for (auto& [k, u] : d.urbs)
            if (!u->completed && u->type == UrbType::interrupt && u->ep == d.model.status_ep && !u->hang &&
                (!target || u->id < target->id))
                target = u.get();
        if (!target) return;
        Bytes pkt = d.status_queue.front();
        d.status_queue.pop_front();
        target->status = 0;
        if (pkt.size() > target->buffer_length) {
            pkt.resize(target->buffer_length);  // babble: more than the host asked for
            target->status = -EOVERFLOW;
        }
        target->payload = pkt;
        target->actual = uint32_t(pkt.size());
        bus_complete(*d.bus, *target, now);
    }
}

// The status endpoint halts or fails: the URBs waiting on it end with that status now.
void fail_pending_status(Device& d, int status, int64_t now) {
    for (auto& [k, u] : d.urbs)
        if (!u->completed && !u->hang && u->type == UrbType::interrupt && u->ep == d.model.status_ep) {
            u->status = status;
            u->actual = 0;
            u->payload.clear();
            bus_complete(*d.bus, *u, now);
        }
}

// The device leaves the bus. The plumbing hangs its node up (testbed.cpp).
void unplug(Device& d, int64_t now) {
    if (d.gone) return;
    d.gone = true;
    // Everything still pending ends as the host controller ends URBs of a vanished device.
    for (auto& [k, u] : d.urbs)
        if (!u->completed) kill_urb(d, *u, -ESHUTDOWN, now);
    for (auto& [n, v] : d.streams) stream_stop(v);
}

void fire_event(Device& d, const TimelineEvent& ev, int64_t now) {
    json j{{"at", ev.at}, {"from", anchor_name(ev.from)}};
    const uint8_t originator = d.model.streaming.empty() ? 1 : d.model.streaming.front().number;
    switch (ev.kind) {
    case EventKind::press:
    case EventKind::release: {
        // UVC status packet from a VideoStreaming interface: bStatusType 2, bOriginator,
        // bEvent 0 (button press), bValue 1 pressed / 0 released.
        Bytes p{0x02, originator, 0x00, uint8_t(ev.kind == EventKind::press ? 1 : 0)};
        j["kind"] = ev.kind == EventKind::press ? "press" : "release";
        j["data"] = to_hex(p, true);
        if (d.model.status_ep)
            d.status_queue.push_back(p);
        else
            j["dropped"] = "no status endpoint";
        break;
    }
    case EventKind::status:
        j["kind"] = "status";
        j["data"] = to_hex(ev.data, true);
        if (d.model.status_ep)
            d.status_queue.push_back(ev.data);
        else
            j["dropped"] = "no status endpoint";
        break;
    case EventKind::zoom:
        j["kind"] = "zoom";
        j["value"] = to_hex(ev.data, true);
        d.cam.zoom = ev.data;
        break;
    case EventKind::zoom_fault:
        j["kind"] = "zoom_fault";
        j["fault"] = ev.fault;
        d.cam.zoom_fault = ev.fault;
        break;
    case EventKind::unplug:
        j["kind"] = "unplug";
        break;
    case EventKind::replug:
        j["kind"] = "replug";
        if (d.gone)
            d.replug_wanted = true;
        else
            j["ignored"] = "not unplugged";
        break;
    case EventKind::status_halt:
        j["kind"] = "status_halt";
        d.status_halted = true;
        if (!d.status_fail) fail_pending_status(d, -EPIPE, now);
        break;
    case EventKind::status_fail:
        j["kind"] = "status_fail";
        j["errno"] = errno_name(ev.err);
        d.status_fail = ev.err;
        fail_pending_status(d, -ev.err, now);
        break;
    case EventKind::status_ok:
        j["kind"] = "status_ok";
        d.status_halted = false;
        d.status_fail = 0;
        break;
    }
    device_emit(d, "event", j, now);
    if (ev.kind == EventKind::unplug) unplug(d, now);
}

int64_t event_time(const Device& d, const TimelineEvent& ev) {
    const int64_t a = d.anchors[int(ev.from)];
    return a < 0 ? -1 : a + int64_t(ev.at * 1e9);
}

// The kernel's checkintf(): an interface used without being claimed is claimed on the fly,
// which fails while a driver (or another process) holds it.
int check_interface(Device& d, Client* c, int ifnum, int64_t now) {
    IfState* st = find_if(d, ifnum);
    if (!st) return ENOENT;
    if (st->owner == c) return 0;
    if (st->owner || st->other || !st->driver.empty()) return EBUSY;
    st->owner = c;
    device_emit(d, "ioctl", {{"req", "implicit_claim"}, {"if", ifnum}, {"result", 0}}, now);
    set_anchor(d, Anchor::claim, now);
    return 0;
}

// The streaming interfaces of the video function whose VideoControl interface is n.
std::vector<uint8_t> streaming_of_vc(const Device& d, uint8_t n) {
    std::vector<uint8_t> out;
    for (const StreamingInterface& s : d.model.streaming)
        if (s.vc_interface == int(n)) out.push_back(s.number);
    return out;
}

void bind_driver(Device& d, IfState& st) {
    st.driver = d.sc.driver;
    if (d.sc.binding == Binding::vc_claims_streaming && d.model.role_of(st.number) == UvcRole::video_control) {
        // uvcvideo claims the streaming interfaces of the VideoControl interface it binds,
        // unless someone holds them already.
        for (uint8_t n : streaming_of_vc(d, st.number)) {
            IfState* vs = find_if(d, n);
            if (vs && vs->driver.empty() && !vs->owner && !vs->other) vs->driver = d.sc.driver;
        }
    }
}

void unbind_driver(Device& d, IfState& st, int64_t now) {
    const bool was_vc = d.model.role_of(st.number) == UvcRole::video_control;
    if (st.owner || st.other) {
        // Disconnecting the usbfs "driver" releases the claim (and its URBs).
        kill_interface_urbs(d, st.number, nullptr, now);
        st.owner = nullptr;
        st.other = false;
        st.alt = 0;
        return;
    }
    st.driver.clear();
    st.alt = 0;
    if (d.sc.binding == Binding::vc_claims_streaming && was_vc) {
        for (uint8_t n : streaming_of_vc(d, st.number)) {
            IfState* vs = find_if(d, n);
            if (vs && !vs->owner && !vs->other) vs->driver.clear();
        }
    }
}

Bytes string_descriptor(const Device& d, uint8_t index, bool* found) {
    *found = true;
    if (index == 0) return Bytes{4, 3, 0x09, 0x04};
    std::string s;
    if (index == d.model.i_manufacturer)
        s = d.sc.manufacturer;
    else if (index == d.model.i_product)
        s = d.sc.product;
    else if (index == d.model.i_serial)
        s = d.sc.serial;
    else {
        *found = false;
        return {};
    }
    Bytes b{uint8_t(2 + 2 * s.size()), 3};
    for (char ch : s) {
        b.push_back(uint8_t(ch));
        b.push_back(0);
    }
    return b;
}

// Standard requests (USB 2.0, 9.4) that reach the device through usbfs.
ControlAnswer standard_request(Device& d, const SetupPacket& s) {
    ControlAnswer a;
    auto give = [&](Bytes b, const char* what) {
        if (b.size() > s.length) b.resize(s.length);
        a.data = std::move(b);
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
        if (type == 1) return give(d.model.device_descriptor, "GET_DESCRIPTOR device");
        // The device's own bytes (the kernel's cut copy is what sysfs serves).
        if (type == 2 && index == 0) return give(d.model.raw_config, "GET_DESCRIPTOR config");
        if (type == 15 && !d.model.bos.empty()) return give(d.model.bos, "GET_DESCRIPTOR BOS");
        if (type == 3) {
            bool found = false;
            Bytes b = string_descriptor(d, index, &found);
            return found ? give(b, "GET_DESCRIPTOR string") : stall("GET_DESCRIPTOR string");
        }
        if (type == 6 && d.model.bcd_usb >= 0x0200) {
            const Bytes& dd = d.model.device_descriptor;
            Bytes q{10, 6, dd[2], dd[3], dd[4], dd[5], dd[6], dd[7], 1, 0};
            return give(q, "GET_DESCRIPTOR qualifier");
        }
        return stall("GET_DESCRIPTOR");
    }
    case 0x00:
        return give(Bytes{0, 0}, "GET_STATUS");
    case 0x08:
        return give(Bytes{d.model.configuration_value}, "GET_CONFIGURATION");
    case 0x0A: {
        IfState* st = find_if(d, s.index & 0xff);
        if (!st) return stall("GET_INTERFACE");
        return give(Bytes{st->alt}, "GET_INTERFACE");
    }
    case 0x01:
        // CLEAR_FEATURE(ENDPOINT_HALT) on the status endpoint ends its halt (what usbfs's
        // CLEAR_HALT sends); a failing endpoint stays failed.
        if ((s.request_type & USB_RECIP_MASK) == USB_RECIP_ENDPOINT && s.value == 0 && s.index == d.model.status_ep)
            d.status_halted = false;
        return give({}, "CLEAR_FEATURE");
    case 0x03:
        return give({}, "SET_FEATURE");
    case 0x09:
        return s.value == d.model.configuration_value ? give({}, "SET_CONFIGURATION") : stall("SET_CONFIGURATION");
    case 0x0B:
        return give({}, "SET_INTERFACE");
    default:
        return stall("standard request");
    }
}

// Ownership and routing checks of a control request (proc_do_submiturb): a non-vendor
// request to an interface or an endpoint claims its interface on the fly.
int check_control_target(Device& d, Client* c, Urb& u, const SetupPacket& s, int64_t now) {
    const uint8_t type = s.request_type & USB_TYPE_MASK;
    const uint8_t recip = s.request_type & USB_RECIP_MASK;
    if (type == USB_TYPE_VENDOR) return 0;
    if (recip == USB_RECIP_INTERFACE) {
        if (int r = check_interface(d, c, s.index & 0xff, now)) return r;
        u.ifnum = s.index & 0xff;
    } else if (recip == USB_RECIP_ENDPOINT) {
        const int ifnum = d.model.interface_of_endpoint(uint8_t(s.index));
        if (ifnum < 0) return ENOENT;
        if (int r = check_interface(d, c, ifnum, now)) return r;
    }
    return 0;
}

// A picture control changed: each stream whose look it changes starts encoding a ring of the
// new look, and sends it from the first frame after the ring's first image is ready (see
// take_new_looks), so that the stream never waits for the encoder.
void picture_changed(Device& d) {
    for (auto& [n, v] : d.streams) {
        if (!v.active || !v.ring) continue;
        const Look look = stream_look(d, n, v.ring->kind);
        if (look == d.looks[n]) {
            d.next_ring.erase(n);
            continue;
        }
        d.next_ring[n] = ring_for(d, v.width, v.height, v.ring->kind, look);
    }
}

void take_new_looks(Device& d, int64_t now) {
    bool swapped = false;
    for (auto it = d.next_ring.begin(); it != d.next_ring.end();) {
        VideoStream& v = d.streams[it->first];
        if (!v.active) {
            it = d.next_ring.erase(it);
            continue;
        }
        if (it->second->ready.load(std::memory_order_acquire) == 0) {
            ++it;
            continue;
        }
        v.ring = it->second;
        const Look look = v.ring->look;
        d.looks[it->first] = look;
        device_emit(d, "picture",
                    {{"if", it->first},
                     {"brightness", look.brightness},
                     {"saturation", look.saturation},
                     {"from_seq", v.next_seq}},
                    now);
        it = d.next_ring.erase(it);
        swapped = true;
    }
    if (swapped) forget_unused_rings(d);
}

constexpr size_t max_queued_changes = 64;

// The automatic modes' own changes: each control an automatic mode drives moves, and where
// GET_INFO says it updates itself (controls.auto_update_ms set) a status packet tells the host.
void auto_update(Device& d, int64_t now) {
    const auto changed = auto_adjust(d.cam.controls, d.auto_steps++);
    for (const ControlState* c : changed) {
        const Bytes p = control_change_packet(*c);
        json j{{"unit", c->unit},
               {"selector", c->selector},
               {"name", c->row->name},
               {"value", to_hex(Bytes(p.begin() + 5, p.end()), true)},
               {"data", to_hex(p, true)}};
        // A host that never reads the status endpoint must not make the camera hoard packets.
        if (!d.model.status_ep)
            j["dropped"] = "no status endpoint";
        else if (d.status_queue.size() >= max_queued_changes)
            j["dropped"] = "status queue full";
        else
            d.status_queue.push_back(p);
        device_emit(d, "control_auto", j, now);
    }
}

ControlAnswer answer_control(Device& d, const SetupPacket& s, const Bytes& out) {
    const uint8_t type = s.request_type & USB_TYPE_MASK;
    const uint8_t recip = s.request_type & USB_RECIP_MASK;
    if (type == USB_TYPE_STANDARD) return standard_request(d, s);
    if (type == USB_TYPE_CLASS && recip == USB_RECIP_INTERFACE) return class_request(d.cam, s, out);
    ControlAnswer a;
    a.stall = true;
    a.what = "unsupported request";
    return a;
}

// The one test image stills of a size are made from (a still's number tells them apart),
// encoded in a thread of its own as the video rings are.
std::shared_ptr<ImageRing> still_ring(Device& d, FrameSize sz, ImageKind kind) {
    auto key = std::make_tuple(sz.width, sz.height, int(kind));
    std::shared_ptr<ImageRing>& r = d.still_rings[key];
    if (!r) r = start_ring(sz.width, sz.height, kind, 1, d.sc.quality);
    return r;
}

// What a still control did: a still probe or commit starts encoding test images of its size;
// a trigger takes the still and hands it to the video engine (method 2: after the current
// video frame) or to the still endpoint (method 3); an abort drops a still not yet sent.
void after_still_request(Device& d, const ControlAnswer& a, int64_t now) {
    const uint8_t vs_if = uint8_t(a.still_vs);
    const StillState& st = d.cam.vs[vs_if].still;
    const StillParams& p = st.commit && a.still_trigger ? *st.commit : st.probe;
    const FormatDescr* f = nullptr;
    FrameSize sz;
    if (a.still_trigger == 3) {
        d.streams[vs_if].stills.clear();
        d.still_pipes[vs_if].active = false;
        return;
    }
    if (!still_size(d.model, vs_if, p, &f, &sz)) return;
    if (a.still_trigger == 0) {
        still_ring(d, sz, image_kind(f->kind));
        return;
    }
    // A camera that loses the picture it was told to take: the trigger reads
    // "on its way" until the host aborts it.
    if (d.sc.still_fault == "lost") return;
    // The still's image is a test image of its size (its ring was started at the still
    // probe); it goes out once encoded.
    PendingStill still;
    still.ring = still_ring(d, sz, image_kind(f->kind));
    SentFrame& meta = still.meta;
    meta.seq = d.next_still++;
    meta.width = sz.width;
    meta.height = sz.height;
    meta.still = true;
    meta.still_method = a.still_trigger == 1 ? 2 : 3;
    if (a.still_trigger == 1) {
        still.not_before_mf = bus_mf_of(*d.bus, now) + 1;
        d.streams[vs_if].stills.push_back(std::move(still));
        return;
    }
    StillPipe& pipe = d.still_pipes[vs_if];
    // Captured in the microframe of the trigger (the clock of a payload is that of its
    // microframe's start).
    meta.capture_ns = bus_time_of_mf(*d.bus, bus_mf_of(*d.bus, now)) - int64_t(d.sc.capture_latency * 1e9);
    meta.pts = device_clock_at(device_clock(d, vs_if), meta.capture_ns);
    const uint8_t fid = pipe.fid;
    pipe = StillPipe{std::move(still), 0, fid, p.max_payload_transfer_size, true};
    d.still_wire_ns[vs_if] = std::max(d.still_wire_ns[vs_if], now);
}

// The still endpoint (method 3) of a streaming interface: the committed still format's.
uint8_t still_endpoint_of(const Device& d, uint8_t vs_if) {
    auto it = d.cam.vs.find(vs_if);
    const FormatDescr* f = nullptr;
    FrameSize sz;
    if (it == d.cam.vs.end() || !it->second.still.commit ||
        !still_size(d.model, vs_if, *it->second.still.commit, &f, &sz))
        return 0;
    return f->still_endpoint;
}

// Moves a still on its way into the bulk URBs queued on the still endpoint: one payload
// per URB, each completing when the bus has carried its packets.
void service_still(Device& d, uint8_t vs_if, int64_t now) {
    StillPipe& p = d.still_pipes[vs_if];
    const uint8_t ep = still_endpoint_of(d, vs_if);
    if (!p.active || !ep || d.gone) return;
    const int64_t packet_ns = bus_bulk_packet_ns(d.model.speed);
    int ifnum = -1;
    const EndpointDescr* e = current_endpoint(d, ep, &ifnum);
    const uint32_t mps = e ? std::max<uint32_t>(e->packet_size(), 1) : 512;
    int64_t& wire = d.still_wire_ns[vs_if];
    static thread_local Bytes tmp;
    while (p.active) {
        Urb* u = nullptr;
        for (auto& [k, o] : d.urbs)
            if (!o->completed && !o->hang && o->type == UrbType::bulk && o->ep == ep && o->due_ns < 0 &&
                (!u || o->id < u->id))
                u = o.get();
        if (!u) return;
        const int64_t start = std::max(wire, u->submitted_ns);
        if (start > now) return;  // what the camera sends later is decided later
        const uint32_t cap = std::min(u->buffer_length, p.payload_max ? p.payload_max : u->buffer_length);
        tmp.resize(std::max<uint32_t>(cap, 16));
        std::vector<SentFrame> done;
        const size_t n =
            still_pipe_payload(p, device_clock(d, vs_if), bus_mf_of(*d.bus, start), d.bus->t0, cap, tmp.data(), done);
        if (n == 0) {
            wire = now + 1000000;  // the still's image is still being encoded
            return;
        }
        u->payload.assign(tmp.begin(), tmp.begin() + long(n));
        u->actual = uint32_t(n);
        u->status = 0;
        u->due_ns = start + int64_t((n + mps - 1) / mps + (n % mps == 0)) * packet_ns;
        wire = u->due_ns;
        for (SentFrame& f : done) f.last_payload_ns = u->due_ns;
        u->frames.insert(u->frames.end(), done.begin(), done.end());
    }
}

// After a successful probe or commit: encoding starts when the format is first probed, so
// the images are ready by the time the host selects an alt setting; a commit may start
// the stream.
void after_negotiation(Device& d, const ControlAnswer& a, int64_t now) {
    if (a.probed_vs < 0 && a.committed_vs < 0) return;
    const uint8_t vs_if = uint8_t(a.committed_vs >= 0 ? a.committed_vs : a.probed_vs);
    const VsState& st = d.cam.vs[vs_if];
    const StreamParams& prm = a.committed_vs >= 0 ? *st.commit : st.probe;
    uint16_t w = 0, h = 0;
    ImageKind kind = ImageKind::mjpeg;
    if (frame_of(d, vs_if, prm, &w, &h, &kind)) ring_for(d, w, h, kind, stream_look(d, vs_if, kind));
    if (a.committed_vs >= 0) {
        set_anchor(d, Anchor::commit, now);
        // A bulk streaming interface has no alt setting to select: the commit starts it.
        if (const StreamingInterface* si = d.model.find_streaming(vs_if); si && si->bulk) d.bulk[vs_if].running = true;
        update_stream(d, vs_if, now);
    }
}

// Endpoint checks of proc_do_submiturb() for a non-control URB: the endpoint must exist in
// some alt setting (else ENOENT), its interface is claimed on the fly, and it must be part of
// the current alt setting (ENOENT), of the matching type (EINVAL).
int check_endpoint(Device& d, Client* c, Urb& u, const EndpointDescr** out, int64_t now) {
    const int owner_if = d.model.interface_of_endpoint(u.ep);
    if (owner_if < 0) return ENOENT;
    if (int r = check_interface(d, c, owner_if, now)) return r;
    int ifnum = -1;
    const EndpointDescr* ep = current_endpoint(d, u.ep, &ifnum);
    if (!ep) return ENOENT;
    u.ifnum = ifnum;
    const uint8_t want = u.type == UrbType::iso ? 1 : u.type == UrbType::interrupt ? 3 : 2;
    if (ep->type() != want && !(u.type == UrbType::bulk && ep->type() == 3)) return EINVAL;
    // proc_do_submiturb's own limit on an isochronous packet (98304: 96 packets of 1024 at
    // SuperSpeedPlus) and usb_submit_urb's: no packet longer than what the endpoint carries
    // per service interval at the device's speed (EMSGSIZE).
    for (uint32_t len : u.pkt_len)
        if (len > usbfs_iso_packet_limit) return EINVAL;
    const uint32_t most = d.model.service_bytes(*ep);
    for (uint32_t len : u.pkt_len)
        if (len > most) return EMSGSIZE;
    *out = ep;
    return 0;
}

int submit_iso(Device& d, Urb& u, const EndpointDescr& ep, json& j, int64_t now) {
    u.iso_n = ++d.iso_submits;
    j["n"] = u.iso_n;
    for (const UrbFault& f : d.sc.urb_faults)
        if (f.n == u.iso_n && f.submit_errno) return f.submit_errno;
    for (const UrbFault& f : d.sc.urb_faults)
        if (f.n == u.iso_n && f.hang) u.hang = true;
    // One packet per service interval: 2^(bInterval-1) microframes, or frames of 1 ms at
    // full speed.
    u.period = uint32_t(std::max<int64_t>(1, d.model.service_interval_ns(ep) / microframe_ns));
    const IsoSlot slot = bus_schedule_iso(*d.bus, d.index, u.ep, u.pkt_len.size(), u.period, u.hang, now);
    u.start_mf = slot.start_mf;
    u.due_ns = slot.due_ns;
    j["start_mf"] = u.start_mf;
    auto it = d.streams.find(uint8_t(u.ifnum));
    if (it != d.streams.end() && it->second.active) set_anchor(d, Anchor::stream, now);
    return 0;
}

// What a faulty status endpoint does to an interrupt URB: it ends at once with the failure,
// or with -EPIPE (the device answered STALL) while the endpoint is halted. 0: no fault.
int status_fault(const Device& d) { return d.status_fail ? -d.status_fail : d.status_halted ? -EPIPE : 0; }

// A bulk URB. On a bulk streaming endpoint it waits for the camera's payloads
// (service_bulk); a continuation URB of a transfer that already ended short is unlinked
// with it, or refused once that URB completed. Other bulk endpoints (a serial function's,
// say) have nothing to send: IN URBs wait until discarded, OUT URBs are taken at once.
int submit_bulk(Device& d, Urb& u, int64_t now) {
    const StreamingInterface* si = bulk_streaming(d, u.ep);
    if (!si) {
        if (!(u.ep & 0x80)) {
            u.actual = u.buffer_length;
            u.due_ns = now;
        }
        return 0;
    }
    BulkPipe& p = d.bulk[si->number];
    if (!(u.flags & USBDEVFS_URB_BULK_CONTINUATION)) {
        p.short_open = false;
    } else if (p.short_open) {
        if (now >= p.short_due) return EREMOTEIO;
        u.status = -ECONNRESET;
        u.due_ns = p.short_due;
    }
    auto it = d.streams.find(si->number);
    if (it != d.streams.end() && it->second.active) set_anchor(d, Anchor::stream, now);
    return 0;
}

int submit_interrupt(Device& d, Urb& u, int64_t now) {
    if (u.ep != d.model.status_ep) return 0;
    if (d.sc.status_submit_errno) return d.sc.status_submit_errno;
    if (const int st = status_fault(d)) {
        u.status = st;
        u.due_ns = now;
    }
    return 0;
}

}  // namespace

void device_init(Device& d, const Scenario& sc, const DeviceModel& model, Trace* trace, Bus* bus, int index) {
    d.sc = sc;
    d.model = model;
    d.trace = trace;
    d.bus = bus;
    d.index = index;
    init_camera(d.cam, d.model, d.sc);
    d.fired.assign(d.sc.events.size(), false);
    for (const InterfaceDescr& i : d.model.interfaces) d.ifs.push_back(IfState{i.number, "", nullptr, false, 0});
    std::vector<int> bound = d.sc.bound;
    if (!d.sc.bound_given) {
        bound.clear();
        for (const InterfaceDescr& i : d.model.interfaces)
            if (d.model.role_of(i.number) != UvcRole::none) bound.push_back(i.number);
    }
    for (int n : bound)
        if (IfState* st = find_if(d, n)) bind_driver(d, *st);
    for (int n : d.sc.claim_busy)
        if (IfState* st = find_if(d, n)) {
            st->other = true;
            st->driver.clear();
        }
    d.anchors[int(Anchor::start)] = bus->t0;
    d.status_halted = d.sc.status_stall;
    d.status_fail = d.sc.status_fail_errno;
    if (d.sc.controls.auto_update > 0) d.next_auto_ns = bus->t0 + int64_t(d.sc.controls.auto_update * 1e9);
}

void device_take_over(Device& to, Device& from) {
    to.fired = from.fired;
    std::copy(std::begin(from.anchors), std::end(from.anchors), std::begin(to.anchors));
    to.next_urb = from.next_urb;
    to.next_client = from.next_client;
    to.iso_submits = from.iso_submits;
    to.next_still = from.next_still;
    for (const auto& [n, v] : from.streams) to.streams[n].next_seq = v.next_seq;
    from.timeline_moved = true;
}

uint32_t device_periodic_bytes(const Device& d) {
    if (d.gone) return 0;
    uint32_t total = 0;
    for (const IfState& s : d.ifs) total += periodic_bytes(d, s.number, s.alt);
    return total;
}

json device_start_fields(Device& d) {
    json interfaces = json::array();
    for (const InterfaceDescr& i : d.model.interfaces) interfaces.push_back(i.number);
    json start = device_if_summary(d);
    start["vid"] = d.model.vid;
    start["pid"] = d.model.pid;
    start["interfaces"] = interfaces;
    start["vc_if"] = d.model.vc_interface;
    start["status_ep"] = d.model.status_ep;
    start["bcd_uvc"] = d.model.bcd_uvc;
    start["binding"] = d.sc.binding == Binding::per_interface ? "per-interface" : "vc-claims-streaming";
    return start;
}

void device_emit(Device& d, const char* ev, json j, int64_t at) {
    if (!d.trace) return;
    j["port"] = d.port;
    if (d.defer)
        d.deferred.emplace_back(ev, std::move(j), at ? at : now_ns());
    else
        trace_emit(d.trace, ev, std::move(j), at);
}

void device_flush_deferred(Device& d) {
    d.defer = false;
    for (auto& [ev, j, at] : d.deferred) trace_emit(d.trace, ev, std::move(j), at);
    d.deferred.clear();
}

json device_if_summary(const Device& d) {
    json claimed = json::array(), bound = json::object(), alts = json::object(), drivers = json::object();
    for (const IfState& s : d.ifs) {
        if (s.owner) claimed.push_back(s.number);
        const std::string k = std::to_string(s.number);
        bound[k] = !s.driver.empty();
        drivers[k] = s.owner || s.other ? json("usbfs") : s.driver.empty() ? json(nullptr) : json(s.driver);
        alts[k] = s.alt;
    }
    return json{{"claimed", claimed}, {"bound", bound}, {"driver", drivers}, {"alt", alts}};
}

void device_client_opened(Device& d, Client* c, int64_t now) {
    c->id = d.next_client++;
    device_emit(d, "open", {{"client", c->id}}, now);
    set_anchor(d, Anchor::open, now);
}

void device_client_closed(Device& d, Client* c, int64_t now) {
    json in_flight = json::array();
    for (auto& [k, u] : d.urbs)
        if (u->client == c) in_flight.push_back(urb_brief(*u));
    json j = device_if_summary(d);
    j["client"] = c->id;
    j["in_flight"] = in_flight;
    device_emit(d, "close", j);
    // What usbdev_release() does: URBs are killed and dropped, claims released (and so the
    // interfaces go back to alt 0); kernel drivers are not bound again.
    for (auto u = d.urbs.begin(); u != d.urbs.end();) {
        if (u->second->client == c) {
            bus_forget_urb(*d.bus, u->second.get());
            u = d.urbs.erase(u);
        } else {
            ++u;
        }
    }
    for (IfState& s : d.ifs)
        if (s.owner == c) {
            s.owner = nullptr;
            s.alt = 0;
            update_stream(d, s.number, now);
        }
}

Reply device_getdriver(Device& d, unsigned ifno, std::string* driver) {
    if (d.gone) return fail(ENODEV);
    if (d.sc.getdriver_errno) return fail(d.sc.getdriver_errno);
    IfState* st = find_if(d, int(ifno));
    std::string name;
    if (st && (st->owner || st->other))
        name = "usbfs";
    else if (st)
        name = st->driver;
    if (name.empty()) return fail(ENODATA);
    *driver = name;
    return ok();
}

Reply device_usbfs_ioctl(Device& d, unsigned ifno, unsigned code, int64_t now) {
    if (d.gone) return fail(ENODEV);
    IfState* st = find_if(d, int(ifno));
    if (!st) return fail(EINVAL);
    if (code == USBDEVFS_DISCONNECT) {
        if (st->driver.empty() && !st->owner && !st->other) return fail(ENODATA);
        if (d.sc.detach_errno && !st->driver.empty()) return fail(d.sc.detach_errno);
        unbind_driver(d, *st, now);
        update_stream(d, st->number, now);
        return ok();
    }
    if (code == USBDEVFS_CONNECT) {
        if (!st->driver.empty() || st->owner || st->other) return fail(EBUSY);
        // device_attach(): 1 when a driver bound, 0 when none matched.
        const bool matches = d.sc.driver_loaded && (d.sc.binding == Binding::per_interface ||
                                                    d.model.role_of(st->number) == UvcRole::video_control);
        if (!matches) return ok(0);
        bind_driver(d, *st);
        return ok(1);
    }
    return fail(ENOTTY);
}

Reply device_claim(Device& d, Client* c, unsigned ifno, bool claim, json& j, int64_t now) {
    if (d.gone) return fail(ENODEV);
    if (ifno >= 64) return fail(EINVAL);
    IfState* st = find_if(d, int(ifno));
    if (claim) {
        if (st && st->owner == c) return ok();
        if (!st) return fail(ENOENT);
        if (std::find(d.sc.claim_busy.begin(), d.sc.claim_busy.end(), int(ifno)) != d.sc.claim_busy.end())
            st->other = true;
        if (st->owner || st->other || !st->driver.empty()) return fail(EBUSY);
        st->owner = c;
        set_anchor(d, Anchor::claim, now);
        return ok();
    }
    if (!st) return fail(ENOENT);
    if (st->owner != c) return fail(EINVAL);
    // Releasing unbinds usbfs from the interface: its URBs are killed and, as
    // usb_unbind_interface() does, the interface goes back to alt setting 0.
    kill_interface_urbs(d, st->number, c, now);
    st->owner = nullptr;
    if (auto b = d.bulk.find(st->number); b != d.bulk.end()) b->second.running = false;
    d.still_pipes.erase(st->number);  // and a still on its way over the still endpoint
    if (auto c = d.cam.vs.find(st->number); c != d.cam.vs.end()) c->second.still.trigger = 0;
    if (st->alt != 0) {
        st->alt = 0;
        j["alt_reset"] = true;
    }
    update_stream(d, st->number, now);
    return ok();
}

Reply device_setinterface(Device& d, Client* c, unsigned ifno, unsigned alt, int64_t now) {
    if (d.gone) return fail(ENODEV);
    if (ifno >= 64) return fail(EINVAL);
    if (int r = check_interface(d, c, int(ifno), now)) return fail(r);
    IfState* st = find_if(d, int(ifno));
    kill_interface_urbs(d, st->number, c, now);
    const InterfaceDescr* intf = d.model.find_interface(st->number);
    if (!intf || !intf->find_alt(uint8_t(alt))) return fail(EINVAL);
    if (d.sc.set_interface_errno && (alt != 0 || d.sc.set_interface_fault_alt0)) return fail(d.sc.set_interface_errno);
    // usb_set_interface() asks the host controller for the new alt setting's bandwidth
    // before it tells the device; without room it fails with ENOSPC and nothing changes.
    const uint32_t others = device_periodic_bytes(d) - periodic_bytes(d, st->number, st->alt);
    if (!bus_fits(*d.bus, d.index, others + periodic_bytes(d, st->number, uint8_t(alt)))) return fail(ENOSPC);
    st->alt = uint8_t(alt);
    if (auto b = d.bulk.find(st->number); b != d.bulk.end()) b->second.running = false;  // uvcvideo's stream off
    update_stream(d, st->number, now);
    return ok();
}

Reply device_setconfiguration(Device& d, const Client* c, int value) {
    if (d.gone) return fail(ENODEV);
    if (value != d.model.configuration_value) return fail(EINVAL);
    Reply r;
    for (const IfState& s : d.ifs)
        if ((s.owner && s.owner != c) || s.other || !s.driver.empty()) r = fail(EBUSY);
    return r;
}

Reply device_clear_halt(Device& d, unsigned ep, bool clear_halt) {
    if (d.gone) return fail(ENODEV);
    if (d.model.interface_of_endpoint(uint8_t(ep)) < 0) return fail(ENOENT);
    if (clear_halt && ep == d.model.status_ep) d.status_halted = false;
    // CLEAR_HALT sends CLEAR_FEATURE(ENDPOINT_HALT): on a bulk video endpoint that is how
    // uvcvideo stops the stream.
    if (clear_halt)
        if (const StreamingInterface* si = bulk_streaming(d, uint8_t(ep))) stop_bulk(d, si->number, now_ns());
    return ok();
}

Reply device_reset(Device& d, int64_t now) {
    if (d.gone) return fail(ENODEV);
    for (IfState& s : d.ifs) {
        kill_interface_urbs(d, s.number, nullptr, now);
        s.alt = 0;
    }
    init_camera(d.cam, d.model, d.sc);
    d.still_pipes.clear();    // a still on its way is gone with the reset
    d.status_halted = false;  // a reset device starts with no endpoint halted
    for (auto& [n, v] : d.streams) update_stream(d, n, now);
    return ok();
}

Reply device_submit_control(Device& d, Client* c, std::unique_ptr<Urb> owned, bool has_buffer, const uint8_t* buf,
                            json& j, int64_t now, Bytes* answer) {
    if (d.gone) return fail(ENODEV);
    if (owned->buffer_length > 0 && !has_buffer) return fail(EINVAL);
    if ((owned->ep & 0x7f) != 0) return fail(EINVAL);
    // The URB gets its number before the checks below, as it always has: a refused control
    // URB uses one up.
    owned->id = d.next_urb++;
    Urb& u = *owned;
    if (u.buffer_length < 8) return fail(EINVAL);
    if (!buf) return fail(EFAULT);
    SetupPacket s{buf[0], buf[1], get16(buf + 2), get16(buf + 4), get16(buf + 6)};
    if (s.length > u.buffer_length - 8) return fail(EINVAL);
    if (int r = check_control_target(d, c, u, s, now)) return fail(r);
    Bytes out;
    if (!s.in()) out.assign(buf + 8, buf + 8 + s.length);
    const ControlAnswer a = answer_control(d, s, out);
    json cj{{"urb", u.id},           {"bmRequestType", s.request_type},
            {"bRequest", s.request}, {"wValue", s.value},
            {"wIndex", s.index},     {"wLength", s.length},
            {"name", a.what}};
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
            *answer = a.data;
        } else {
            u.actual = s.length;
        }
    }
    j["urb"] = u.id;
    j["setup"] = to_hex(buf, 8);
    device_emit(d, "control", cj, now);
    after_negotiation(d, a, now);
    if (a.control_set) picture_changed(d);
    if (a.still_vs >= 0) after_still_request(d, a, now);
    if ((s.request_type & USB_TYPE_MASK) == USB_TYPE_STANDARD &&
        (s.request_type & USB_RECIP_MASK) == USB_RECIP_ENDPOINT && s.request == 0x01 && s.value == 0 && !a.stall)
        if (const StreamingInterface* si = bulk_streaming(d, uint8_t(s.index))) stop_bulk(d, si->number, now);
    // The camera answers within the same microframe, or (fault) takes its time over
    // probe and commit.
    const bool to_streaming = (s.request_type & USB_TYPE_MASK) == USB_TYPE_CLASS &&
                              (s.request_type & USB_RECIP_MASK) == USB_RECIP_INTERFACE &&
                              d.model.role_of(uint8_t(s.index & 0xff)) == UvcRole::video_streaming;
    if (!u.hang) u.due_ns = now + (to_streaming ? int64_t(d.sc.vs_control_delay * 1e9) : 0) + int64_t(a.delay * 1e9);
    d.urbs[{c, u.addr}] = std::move(owned);
    return ok();
}

Reply device_submit(Device& d, Client* c, std::unique_ptr<Urb> owned, bool has_buffer, json& j, int64_t now) {
    if (d.gone) return fail(ENODEV);
    Urb& u = *owned;
    if (u.buffer_length > 0 && !has_buffer) return fail(EINVAL);
    const EndpointDescr* ep = nullptr;
    if (int r = check_endpoint(d, c, u, &ep, now)) return fail(r);
    int r = 0;
    if (u.type == UrbType::iso)
        r = submit_iso(d, u, *ep, j, now);
    else if (u.type == UrbType::interrupt)
        r = submit_interrupt(d, u, now);
    else
        r = submit_bulk(d, u, now);
    if (r) return fail(r);
    if (u.hang) j["hang"] = true;
    u.id = d.next_urb++;
    j["urb"] = u.id;
    d.urbs[{c, u.addr}] = std::move(owned);
    return ok();
}

Reply device_discard(Device& d, Client* c, unsigned long addr, json& j, int64_t now) {
    auto it = d.urbs.find({c, addr});
    if (it == d.urbs.end() || it->second->completed) return fail(EINVAL);
    Urb& u = *it->second;
    j["urb"] = u.id;
    j["type"] = type_name(u.type);
    j["ep"] = u.ep;
    kill_urb(d, u, -ECONNRESET, now);
    return ok();
}

void device_reaped(Device& d, Urb* u, int64_t now) {
    int errors = 0;
    for (const auto& pk : u->pkt) errors += pk.second != 0;
    json j{{"urb", u->id},        {"ep", u->ep},         {"type", type_name(u->type)},
           {"status", u->status}, {"actual", u->actual}, {"t_complete", u->completed_ns}};
    if (u->status) j["errno"] = errno_name(u->status);
    if (u->type == UrbType::iso) j["packet_errors"] = errors;
    if (u->type == UrbType::interrupt && !u->payload.empty()) j["data"] = to_hex(u->payload, true);
    device_emit(d, "reap", j, now);
    for (const SentFrame& f : u->frames) {
        json fj{{"seq", f.seq},           {"bytes", f.bytes},
                {"crc32", f.crc},         {"slot", f.slot},
                {"fid", f.fid},           {"payloads", f.payloads},
                {"width", f.width},       {"height", f.height},
                {"urb", u->id},           {"t_complete", u->completed_ns},
                {"urb_status", u->status}};
        if (!f.faults.empty()) fj["faults"] = f.faults;
        fj.update(frame_clock_fields(d, f));
        device_emit(d, "frame", fj, now);
        // The still has gone out: the trigger reads "normal operation" again.
        if (f.still) d.cam.vs[uint8_t(u->ifnum)].still.trigger = 0;
    }
    bus_forget_urb(*d.bus, u);
    d.urbs.erase({u->client, u->addr});
}

void device_tick(Device& d, int64_t now) {
    for (size_t i = 0; i < d.sc.events.size() && !d.timeline_moved; ++i) {
        if (d.fired[i]) continue;
        const int64_t t = event_time(d, d.sc.events[i]);
        if (t >= 0 && t <= now) {
            d.fired[i] = true;
            fire_event(d, d.sc.events[i], now);
        }
    }
    if (d.next_auto_ns >= 0 && now >= d.next_auto_ns && !d.gone) {
        d.next_auto_ns = now + int64_t(d.sc.controls.auto_update * 1e9);
        auto_update(d, now);
    }
    take_new_looks(d, now);
    for (auto& [n, p] : d.bulk) service_bulk(d, n, now);
    for (auto& [n, p] : d.still_pipes) service_still(d, n, now);
    std::vector<Urb*> due;
    for (auto& [k, u] : d.urbs)
        if (!u->completed && !u->hang && u->due_ns >= 0 && u->due_ns <= now) due.push_back(u.get());
    std::sort(due.begin(), due.end(),
              [](Urb* a, Urb* b) { return a->due_ns < b->due_ns || (a->due_ns == b->due_ns && a->id < b->id); });
    for (Urb* u : due) {
        if (u->type == UrbType::iso) fill_iso(d, *u);
        bus_complete(*d.bus, *u, now);
    }
    if (!d.gone) deliver_status(d, now);
}

int64_t device_next_due(const Device& d) {
    int64_t next = -1;
    auto consider = [&](int64_t t) {
        if (t >= 0 && (next < 0 || t < next)) next = t;
    };
    for (size_t i = 0; i < d.sc.events.size() && !d.timeline_moved; ++i)
        if (!d.fired[i] && !d.replug_wanted) consider(event_time(d, d.sc.events[i]));
    for (const auto& [k, u] : d.urbs)
        if (!u->completed && !u->hang) consider(u->due_ns);
    for (const auto& [n, p] : d.bulk)
        if (p.running) consider(p.wake_ns);
    if (!d.gone) consider(d.next_auto_ns);
    for (const auto& [n, p] : d.still_pipes)
        if (p.active) {
            const uint8_t ep = still_endpoint_of(d, n);
            const bool waiting = std::any_of(d.urbs.begin(), d.urbs.end(), [&](const auto& kv) {
                return !kv.second->completed && kv.second->ep == ep && kv.second->due_ns < 0;
            });
            auto w = d.still_wire_ns.find(n);
            if (waiting) consider(w == d.still_wire_ns.end() ? 0 : w->second);
        }
    return next;
}

json device_end_fields(const Device& d) {
    json in_flight = json::array();
    for (const auto& [k, u] : d.urbs) in_flight.push_back(urb_brief(*u));
    json j = device_if_summary(d);
    j["in_flight"] = in_flight;
    j["gone"] = d.gone;
    j["iso_submits"] = d.iso_submits;
    uint64_t frames = 0;
    for (const auto& [n, v] : d.streams) frames += v.next_seq;
    j["frames_started"] = frames;
    return j;
}

}  // namespace camsim
