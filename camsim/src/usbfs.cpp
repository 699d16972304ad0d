#include "usbfs.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace camsim {

using nlohmann::json;

namespace {

// usbfs capabilities of a current kernel, without USBFS_CAP_MMAP (URB buffers are copied
// over umockdev's socket, so mapping the kernel's buffers cannot work) and without
// scatter-gather (bulk only).
constexpr uint32_t usbfs_capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                        USBDEVFS_CAP_DROP_PRIVILEGES;

constexpr size_t urb_size = sizeof(struct usbdevfs_urb);  // 56 on 64-bit, without iso_frame_desc[]
constexpr size_t iso_desc_size = sizeof(struct usbdevfs_iso_packet_desc);

// umockdev_ioctl_data_resolve() returns a reference of its own (transfer full), besides the
// one the parent block keeps for syncing back at completion: every resolved block is held
// through a DataRef, which drops that reference. Resolved blocks live only as long as the
// request they were resolved in; a URB keeps no client memory between its submission and
// its reap.
struct DataUnref {
    void operator()(UMockdevIoctlData* d) const { g_object_unref(d); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

DataRef resolve(UMockdevIoctlData* d, size_t off, size_t len) {
    GError* err = nullptr;
    DataRef r(umockdev_ioctl_data_resolve(d, off, len, &err));
    if (err) g_error_free(err);
    return r;
}

// The unsigned int most requests take (an interface or endpoint number, a configuration).
bool read_uint(UMockdevIoctlData* arg, unsigned* v) {
    DataRef d = resolve(arg, 0, sizeof(unsigned int));
    if (!d) return false;
    std::memcpy(v, d->data, sizeof *v);
    return true;
}

json reply_json(const Reply& r) {
    json j{{"result", r.result}};
    if (r.result < 0) j["errno"] = errno_name(r.err);
    return j;
}

// What one request left for the dispatcher: the reply, its trace fields, and whether the
// ioctl was already completed (a reap completes it itself, after writing the URB back).
struct Request {
    Device& d;
    Client* c;
    UMockdevIoctlClient* client;
    UMockdevIoctlData* arg;
    int64_t now;
    json j = json::object();
    bool completed_here = false;
    bool quiet = false;  // only failures other than EAGAIN get a trace line
};

Reply do_capabilities(Request& q) {
    DataRef d = resolve(q.arg, 0, sizeof(uint32_t));
    if (!d) return fail(EFAULT);
    if (q.d.gone) return fail(ENODEV);
    std::memcpy(d->data, &usbfs_capabilities, sizeof usbfs_capabilities);
    q.j["caps"] = usbfs_capabilities;
    return ok();
}

Reply do_getdriver(Request& q) {
    DataRef d = resolve(q.arg, 0, sizeof(usbdevfs_getdriver));
    if (!d) return fail(EFAULT);
    auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    q.j["if"] = gd->interface;
    std::string name;
    const Reply r = device_getdriver(q.d, gd->interface, &name);
    if (r.result < 0) return r;
    std::memset(gd->driver, 0, sizeof gd->driver);
    std::strncpy(gd->driver, name.c_str(), sizeof gd->driver - 1);
    q.j["driver"] = name;
    return r;
}

Reply do_usbfs_ioctl(Request& q) {
    DataRef d = resolve(q.arg, 0, sizeof(usbdevfs_ioctl));
    if (!d) return fail(EFAULT);
    auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
    q.j["if"] = io->ifno;
    const unsigned code = unsigned(io->ioctl_code);
    q.j["code"] = code == USBDEVFS_DISCONNECT ? "DISCONNECT" : code == USBDEVFS_CONNECT ? "CONNECT" : "other";
    return device_usbfs_ioctl(q.d, unsigned(io->ifno), code, q.now);
}

Reply do_claim(Request& q, bool claim) {
    unsigned n = 0;
    if (!read_uint(q.arg, &n)) return fail(EFAULT);
    q.j["if"] = n;
    return device_claim(q.d, q.c, n, claim, q.j, q.now);
}

Reply do_setinterface(Request& q) {
    DataRef d = resolve(q.arg, 0, sizeof(usbdevfs_setinterface));
    if (!d) return fail(EFAULT);
    auto* si = reinterpret_cast<usbdevfs_setinterface*>(d->data);
    q.j["if"] = si->interface;
    q.j["alt"] = si->altsetting;
    return device_setinterface(q.d, q.c, si->interface, si->altsetting, q.now);
}

Reply do_setconfiguration(Request& q) {
    unsigned v = 0;
    read_uint(q.arg, &v);
    q.j["config"] = int(v);
    return device_setconfiguration(q.d, q.c, int(v));
}

Reply do_connectinfo(Request& q) {
    DataRef d = resolve(q.arg, 0, sizeof(usbdevfs_connectinfo));
    if (!d) return fail(EFAULT);
    if (q.d.gone) return fail(ENODEV);
    auto* ci = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
    ci->devnum = unsigned(q.d.devnum);
    ci->slow = q.d.sc.speed <= 2;
    return ok();
}

Reply do_get_speed(Request& q) {
    // enum usb_device_speed: 1 low, 2 full, 3 high, 5 super.
    const int s = q.d.sc.speed;
    return q.d.gone ? fail(ENODEV) : ok(s >= 5000 ? 5 : s >= 480 ? 3 : s >= 12 ? 2 : 1);
}

Reply do_clear_halt(Request& q, bool clear_halt) {
    unsigned ep = 0;
    read_uint(q.arg, &ep);
    q.j["ep"] = ep;
    return device_clear_halt(q.d, ep, clear_halt);
}

// Reads the client's URB: the fixed part, and for isochronous URBs the packet descriptors
// behind it. Returns the block the URB is in (its buffer is resolved from it).
DataRef read_urb(Request& q, Urb& u, Reply* r) {
    const unsigned long raw = *reinterpret_cast<unsigned long*>(q.arg->data);
    DataRef d = resolve(q.arg, 0, urb_size);
    if (!d) {
        *r = fail(EFAULT);
        return d;
    }
    auto* k = reinterpret_cast<usbdevfs_urb*>(d->data);
    u.addr = raw;
    u.ep = k->endpoint;
    u.buffer_length = uint32_t(std::max(k->buffer_length, 0));
    u.flags = k->flags;
    u.submitted_ns = q.now;
    if (u.flags) q.j["flags"] = u.flags;
    switch (k->type) {
    case USBDEVFS_URB_TYPE_ISO:
        u.type = UrbType::iso;
        break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        u.type = UrbType::interrupt;
        break;
    case USBDEVFS_URB_TYPE_CONTROL:
        u.type = UrbType::control;
        break;
    default:
        u.type = UrbType::bulk;
        break;
    }
    q.j["ep"] = u.ep;
    q.j["type"] = type_name(u.type);
    q.j["len"] = u.buffer_length;
    if (u.type != UrbType::iso) return d;
    const int n = k->number_of_packets;
    q.j["packets"] = n;
    if (n < 1 || n > 128) {
        *r = fail(EINVAL);
        return nullptr;
    }
    // The fixed part came without iso_frame_desc[]: resolve again, exactly as long as the
    // client allocated (56 + 12 n), from the original pointer.
    *reinterpret_cast<unsigned long*>(q.arg->data) = raw;
    GError* err = nullptr;
    const gint refs = g_atomic_int_get(&G_OBJECT(d.get())->ref_count);
    umockdev_ioctl_data_reload(q.arg, &err);
    if (err) g_error_free(err);
    // umockdev 0.17 empties its list of resolved blocks at a reload without dropping its
    // references to them: that orphaned reference on the fixed part is ours to drop.
    if (g_atomic_int_get(&G_OBJECT(d.get())->ref_count) == refs && refs > 1) g_object_unref(d.get());
    d = resolve(q.arg, 0, urb_size + iso_desc_size * size_t(n));
    if (!d) {
        *r = fail(EFAULT);
        return d;
    }
    k = reinterpret_cast<usbdevfs_urb*>(d->data);
    for (int i = 0; i < n; ++i) u.pkt_len.push_back(k->iso_frame_desc[i].length);
    return d;
}

Reply submit_control(Request& q, std::unique_ptr<Urb> u, UMockdevIoctlData* urb, bool has_buffer) {
    DataRef b;
    if (u->buffer_length >= 8 && has_buffer) b = resolve(urb, offsetof(usbdevfs_urb, buffer), u->buffer_length);
    uint8_t* p = b ? b->data : nullptr;
    const uint32_t len = u->buffer_length;
    Bytes answer;
    const Reply r = device_submit_control(q.d, q.c, std::move(u), has_buffer, p, q.j, q.now, &answer);
    // umockdev syncs a block back only when it differs from what the client had, so an
    // answer equal to the (often uninitialised) bytes of the client's buffer would never be
    // written, and a memory checker in the client would rightly see them unwritten. The
    // data stage is filled with the answer's complement until the reap writes the answer,
    // as every byte then differs.
    if (p)
        for (size_t i = 0; i < answer.size() && 8 + i < len; ++i) p[8 + i] = uint8_t(~answer[i]);
    return r;
}

Reply do_submit(Request& q) {
    auto u = std::make_unique<Urb>();
    u->client = q.c;
    u->device = q.d.index;
    Reply r;
    DataRef d = read_urb(q, *u, &r);
    if (!d) return r;
    const bool has_buffer = reinterpret_cast<usbdevfs_urb*>(d->data)->buffer != nullptr;
    if (u->type == UrbType::control) return submit_control(q, std::move(u), d.get(), has_buffer);
    return device_submit(q.d, q.c, std::move(u), has_buffer, q.j, q.now);
}

// As the kernel does: the URB's address goes to the client's pointer, then its status and
// lengths and its data to the client's URB and buffer, read afresh from the client.
Reply do_reap(Request& q) {
    q.quiet = true;  // the reap event (or nothing, for EAGAIN) says it all
    Urb* u = bus_oldest_completed(*q.d.bus, q.c);
    if (!u) return fail(q.d.gone ? ENODEV : EAGAIN);
    DataRef p = resolve(q.arg, 0, sizeof(void*));
    if (!p) return fail(EFAULT);
    std::memcpy(p->data, &u->addr, sizeof u->addr);
    const size_t urb_len = urb_size + (u->type == UrbType::iso ? iso_desc_size * u->pkt_len.size() : 0);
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
    umockdev_ioctl_client_complete(q.client, 0, 0);
    q.completed_here = true;
    device_reaped(q.d, u, q.now);
    return ok();
}

Reply do_discard(Request& q) {
    const unsigned long addr = *reinterpret_cast<unsigned long*>(q.arg->data);
    return device_discard(q.d, q.c, addr, q.j, q.now);
}

const char* request_name(unsigned long r) {
    switch (r) {
    case USBDEVFS_GET_CAPABILITIES:
        return "GET_CAPABILITIES";
    case USBDEVFS_GETDRIVER:
        return "GETDRIVER";
    case USBDEVFS_IOCTL:
        return "IOCTL";
    case USBDEVFS_CLAIMINTERFACE:
        return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE:
        return "RELEASEINTERFACE";
    case USBDEVFS_SETINTERFACE:
        return "SETINTERFACE";
    case USBDEVFS_SETCONFIGURATION:
        return "SETCONFIGURATION";
    case USBDEVFS_SUBMITURB:
        return "SUBMITURB";
    case USBDEVFS_REAPURBNDELAY:
        return "REAPURBNDELAY";
    case USBDEVFS_REAPURB:
        return "REAPURB";
    case USBDEVFS_DISCARDURB:
        return "DISCARDURB";
    case USBDEVFS_CONNECTINFO:
        return "CONNECTINFO";
    case USBDEVFS_GET_SPEED:
        return "GET_SPEED";
    case USBDEVFS_CLEAR_HALT:
        return "CLEAR_HALT";
    case USBDEVFS_RESETEP:
        return "RESETEP";
    case USBDEVFS_RESET:
        return "RESET";
    case USBDEVFS_DISCSIGNAL:
        return "DISCSIGNAL";
    case USBDEVFS_DROP_PRIVILEGES:
        return "DROP_PRIVILEGES";
    case USBDEVFS_CONTROL:
        return "CONTROL";
    }
    return nullptr;
}

Reply dispatch(Request& q, unsigned long req) {
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES:
        return do_capabilities(q);
    case USBDEVFS_GETDRIVER:
        return do_getdriver(q);
    case USBDEVFS_IOCTL:
        return do_usbfs_ioctl(q);
    case USBDEVFS_CLAIMINTERFACE:
        return do_claim(q, true);
    case USBDEVFS_RELEASEINTERFACE:
        return do_claim(q, false);
    case USBDEVFS_SETINTERFACE:
        return do_setinterface(q);
    case USBDEVFS_SETCONFIGURATION:
        return do_setconfiguration(q);
    case USBDEVFS_SUBMITURB:
        return do_submit(q);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return do_reap(q);
    case USBDEVFS_DISCARDURB:
        return do_discard(q);
    case USBDEVFS_CONNECTINFO:
        return do_connectinfo(q);
    case USBDEVFS_GET_SPEED:
        return do_get_speed(q);
    case USBDEVFS_CLEAR_HALT:
        return do_clear_halt(q, true);
    case USBDEVFS_RESETEP:
        return do_clear_halt(q, false);
    case USBDEVFS_RESET:
        return device_reset(q.d, q.now);
    case USBDEVFS_DISCSIGNAL:
    case USBDEVFS_DROP_PRIVILEGES:
        return q.d.gone ? fail(ENODEV) : ok();
    default:
        q.j["code"] = req;
        return fail(ENOTTY);
    }
}

}  // namespace

void on_ioctl(Device& d, Client* c, UMockdevIoctlClient* client, int64_t now) {
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    Request q{d, c, client, umockdev_ioctl_client_get_arg(client), now};
    d.defer = true;
    const Reply r = dispatch(q, req);
    if (!q.completed_here) umockdev_ioctl_client_complete(client, r.result, r.err);
    if (!q.quiet || (r.result < 0 && r.err != EAGAIN)) {
        const char* name = request_name(req);
        q.j["req"] = name ? name : "unknown";
        json out = reply_json(r);
        out.update(q.j);
        d.defer = false;
        device_emit(d,
                    req == USBDEVFS_SUBMITURB    ? "submit"
                    : req == USBDEVFS_DISCARDURB ? "discard"
                                                 : "ioctl",
                    out, now);
    }
    device_flush_deferred(d);
}

}  // namespace camsim
