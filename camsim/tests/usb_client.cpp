// A small libusb host used to test the emulated camera: it streams MJPEG the way a UVC host
// does (detach, claim, probe/commit, alt setting, 8 isochronous transfers of 32 packets),
// reassembles the payloads and checks every image; or it waits on the status endpoint (to
// measure how much a waiting client costs); or it reports button events.
//
//   usb_client stream WIDTH HEIGHT SECONDS [OUT.vscp]   exit 0 if images arrived intact
//   usb_client idle SECONDS                              waits; prints CPU use and wakeups
//   usb_client events SECONDS                            prints status packets and zoom values
//   usb_client status SECONDS                            reads the status endpoint synchronously;
//                                                        after each failure clears the halt
//   usb_client list                                      prints each camera's serial and port path
//   usb_client hotplug W H SECONDS [OUT.vscp]           streams until the camera goes, waits for
//                                                        it to come back (hotplug), streams again
//   usb_client watch SECONDS                             waits for a camera to leave and arrive
//   usb_client --serial S MODE ...                       uses the camera with serial number S
#include <libusb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "images.h"

namespace {

struct Host {
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
    int vs_if = 1, alt = -1;
    uint8_t ep = 0, status_ep = 0;
    int payload = 0;
    uint8_t format = 0, frame = 0;
    std::vector<uint8_t> buf;
    int last_fid = -1;
    FILE* out = nullptr;
    long frames = 0, bad = 0, out_of_order = 0, errors = 0;
    int64_t last_seq = -1;
    std::atomic<bool> running{true};
    bool gone = false;
    int pending = 0;
};

double secs() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void finish_frame(Host& s) {
    if (s.buf.size() < 4) {
        s.buf.clear();
        return;
    }
    const bool ok = s.buf[0] == 0xFF && s.buf[1] == 0xD8 && s.buf[s.buf.size() - 2] == 0xFF && s.buf.back() == 0xD9;
    if (!ok) {
        ++s.bad;
    } else {
        ++s.frames;
        const int64_t seq = camsim::read_sequence(s.buf.data(), s.buf.size());
        if (seq <= s.last_seq) ++s.out_of_order;
        s.last_seq = seq;
        if (s.out) {
            const uint32_t n = uint32_t(s.buf.size());
            const uint8_t hdr[8] = {'V', 'S', 'C', 'P', uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            fwrite(hdr, 1, 8, s.out);
            fwrite(s.buf.data(), 1, n, s.out);
            fflush(s.out);
        }
    }
    s.buf.clear();
}

void LIBUSB_CALL video_cb(libusb_transfer* t) {
    Host& s = *static_cast<Host*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        for (int i = 0; i < t->num_iso_packets; ++i) {
            const libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
            if (d.status != LIBUSB_TRANSFER_COMPLETED) {
                ++s.errors;
                continue;
            }
            const uint8_t* p = libusb_get_iso_packet_buffer_simple(t, unsigned(i));
            if (d.actual_length < 2) continue;
            const unsigned h = p[0];
            if (h < 2 || h > d.actual_length) continue;
            const int fid = p[1] & 1;
            if (p[1] & 0x40) {
                s.buf.clear();
                s.last_fid = fid;
                continue;
            }
            if (s.last_fid >= 0 && fid != s.last_fid && !s.buf.empty()) finish_frame(s);
            s.last_fid = fid;
            s.buf.insert(s.buf.end(), p + h, p + d.actual_length);
            if (p[1] & 0x02) finish_frame(s);
        }
    } else if (t->status == LIBUSB_TRANSFER_NO_DEVICE) {
        if (!s.gone) std::printf("device gone\n");
        s.gone = true;
    } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
        ++s.errors;
    }
    if (s.running && !s.gone && libusb_submit_transfer(t) == 0) return;
    --s.pending;
}

void LIBUSB_CALL status_cb(libusb_transfer* t) {
    Host& s = *static_cast<Host*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        std::printf("status");
        for (int i = 0; i < t->actual_length; ++i) std::printf(" %02x", t->buffer[i]);
        std::printf("\n");
        std::fflush(stdout);
    }
    if (s.running && libusb_submit_transfer(t) == 0) return;
    --s.pending;
}

bool scan(Host& s) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(s.h), &cfg) != 0) return false;
    int best = -1;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& in = cfg->interface[i];
        for (int a = 0; a < in.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = in.altsetting[a];
            if (d.bInterfaceClass != 0x0E) continue;
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = d.endpoint[e];
                if ((ep.bmAttributes & 3) == 3 && (ep.bEndpointAddress & 0x80)) s.status_ep = ep.bEndpointAddress;
                if ((ep.bmAttributes & 3) == 1 && (ep.bEndpointAddress & 0x80)) {
                    const int n = (((ep.wMaxPacketSize >> 11) & 3) + 1) * (ep.wMaxPacketSize & 0x7ff);
                    if (n > best) {
                        best = n;
                        s.vs_if = d.bInterfaceNumber;
                        s.alt = d.bAlternateSetting;
                        s.ep = ep.bEndpointAddress;
                        s.payload = n;
                    }
                }
            }
            if (a == 0 && d.bInterfaceSubClass == 2) {
                uint8_t fmt = 0;
                for (int p = 0; p + 2 < d.extra_length && d.extra[p] >= 3; p += d.extra[p]) {
                    const unsigned char* x = d.extra + p;
                    if (x[1] == 0x24 && x[2] == 0x06) fmt = x[3];
                    if (x[1] == 0x24 && x[2] == 0x07 && fmt && s.frame == 0xff) {
                    }
                }
                s.format = fmt;
            }
        }
    }
    libusb_free_config_descriptor(cfg);
    return best >= 0;
}

int frame_index_for(Host& s, int w, int h) {
    libusb_config_descriptor* cfg = nullptr;
    libusb_get_active_config_descriptor(libusb_get_device(s.h), &cfg);
    int idx = 1;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface_descriptor& d = cfg->interface[i].altsetting[0];
        if (d.bInterfaceClass != 0x0E || d.bInterfaceSubClass != 2) continue;
        uint8_t fmt = 0;
        for (int p = 0; p + 2 < d.extra_length && d.extra[p] >= 3; p += d.extra[p]) {
            const unsigned char* x = d.extra + p;
            if (x[1] == 0x24 && x[2] == 0x06) fmt = x[3];
            if (x[1] == 0x24 && x[2] == 0x04) fmt = 0;
            if (x[1] == 0x24 && x[2] == 0x07 && fmt && (x[5] | x[6] << 8) == w && (x[7] | x[8] << 8) == h) {
                idx = x[3];
                s.format = fmt;
            }
        }
    }
    libusb_free_config_descriptor(cfg);
    return idx;
}

void claim(Host& s, int n) {
    if (libusb_kernel_driver_active(s.h, n) == 1) libusb_detach_kernel_driver(s.h, n);
    const int r = libusb_claim_interface(s.h, n);
    if (r) std::fprintf(stderr, "usb_client: claim %d: %s\n", n, libusb_error_name(r));
}

void release(Host& s, int n) {
    libusb_release_interface(s.h, n);
    libusb_attach_kernel_driver(s.h, n);
}

bool negotiate(Host& s, int w, int h, uint32_t interval) {
    uint8_t probe[34] = {};
    probe[0] = 1;
    probe[2] = s.format;
    probe[3] = uint8_t(frame_index_for(s, w, h));
    probe[2] = s.format;
    std::memcpy(probe + 4, &interval, 4);
    std::memcpy(probe + 22, &s.payload, 4);
    int r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0100, uint16_t(s.vs_if), probe, 34, 1000);
    if (r < 0) r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0100, uint16_t(s.vs_if), probe, 26, 1000);
    if (r < 0) return false;
    uint8_t cur[34] = {};
    r = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0100, uint16_t(s.vs_if), cur, 34, 1000);
    if (r < 0) r = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0100, uint16_t(s.vs_if), cur, 26, 1000);
    if (r < 0) return false;
    const uint16_t len = r ? uint16_t(r) : 26;
    return libusb_control_transfer(s.h, 0x21, 0x01, 0x0200, uint16_t(s.vs_if), cur, len, 1000) >= 0;
}

long loop_for(Host& s, double seconds) {
    const double end = secs() + seconds;
    long passes = 0;
    while (secs() < end && !(s.gone && s.pending == 0)) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
        ++passes;
    }
    return passes;
}

void drain(Host& s, std::vector<libusb_transfer*>& ts) {
    s.running = false;
    for (libusb_transfer* t : ts) libusb_cancel_transfer(t);
    const double end = secs() + 2;
    while (s.pending > 0 && secs() < end) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
    }
    for (libusb_transfer* t : ts) {
        free(t->buffer);
        libusb_free_transfer(t);
    }
    ts.clear();
}

libusb_transfer* status_transfer(Host& s) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_interrupt_transfer(t, s.h, s.status_ep, static_cast<unsigned char*>(calloc(1, 16)), 16, status_cb, &s, 0);
    if (libusb_submit_transfer(t) != 0) {
        free(t->buffer);
        libusb_free_transfer(t);
        return nullptr;
    }
    ++s.pending;
    return t;
}

// Reads the status endpoint with synchronous transfers, as a host that mends a stalled
// endpoint does: after each failed transfer it clears the halt and tries again 50 ms later.
// Prints each packet, each failure and each CLEAR_HALT result; repeats of the same line are
// printed once.
void read_status(Host& s, double seconds) {
    const double end = secs() + seconds;
    std::string last;
    auto say = [&](const std::string& line) {
        if (line == last) return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        last = line;
    };
    while (secs() < end) {
        unsigned char b[16];
        int n = 0;
        const int r = libusb_interrupt_transfer(s.h, s.status_ep, b, sizeof b, &n, 100);
        if (r == LIBUSB_ERROR_TIMEOUT) continue;
        if (r == 0) {
            std::string line = "status";
            char x[4];
            for (int i = 0; i < n; ++i) {
                std::snprintf(x, sizeof x, " %02x", b[i]);
                line += x;
            }
            last.clear();
            say(line);
            continue;
        }
        say(std::string("status_error ") + libusb_error_name(r));
        if (r == LIBUSB_ERROR_NO_DEVICE) return;
        const int c = libusb_clear_halt(s.h, s.status_ep);
        say(std::string("clear_halt ") + (c == 0 ? "ok" : libusb_error_name(c)));
        usleep(50000);
    }
}

std::string serial_of(libusb_device_handle* h) {
    libusb_device_descriptor dd;
    unsigned char b[128] = {};
    if (libusb_get_device_descriptor(libusb_get_device(h), &dd) != 0 || !dd.iSerialNumber) return "";
    const int n = libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, b, sizeof b - 1);
    return n > 0 ? std::string(reinterpret_cast<char*>(b), size_t(n)) : "";
}

// The port path as the kernel names it: bus, then the ports from the root hub ("1-1.3").
std::string port_path(libusb_device* d) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(d, ports, sizeof ports);
    std::string p = std::to_string(libusb_get_bus_number(d)) + "-";
    for (int i = 0; i < n; ++i) p += (i ? "." : "") + std::to_string(ports[i]);
    return p;
}

// Opens the camera with this serial number (any camera when serial is empty); or, with
// list set, prints every camera and opens none for long.
libusb_device_handle* open_camera(libusb_context* ctx, const std::string& serial, bool list) {
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(devs[i], &dd) != 0 || dd.idVendor != 0x1b3f || dd.idProduct != 0x2002) continue;
        libusb_device_handle* h = nullptr;
        if (libusb_open(devs[i], &h) != 0) continue;
        const std::string s = serial_of(h);
        if (list) {
            std::printf("camera %s port %s address %d\n", s.c_str(), port_path(devs[i]).c_str(),
                        libusb_get_device_address(devs[i]));
        } else if (serial.empty() || s == serial) {
            found = h;
            continue;
        }
        libusb_close(h);
    }
    libusb_free_device_list(devs, 1);
    return found;
}

// Streams like a UVC host: detach, claim, probe/commit, alt setting, 8 isochronous transfers
// of 32 packets, for `seconds` or until the camera goes. 0 when images arrived intact and in
// order, 1 when not, 4 when streaming could not start.
int run_stream(Host& s, int w, int h, double seconds, double t0) {
    claim(s, 0);
    claim(s, s.vs_if);
    if (!negotiate(s, w, h, 333333)) {
        std::fprintf(stderr, "usb_client: negotiation failed\n");
        return 4;
    }
    if (int e = libusb_set_interface_alt_setting(s.h, s.vs_if, s.alt)) {
        std::fprintf(stderr, "usb_client: set alt: %s\n", libusb_error_name(e));
        return 4;
    }
    std::vector<libusb_transfer*> ts;
    for (int i = 0; i < 8; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(32);
        auto* b = static_cast<unsigned char*>(calloc(32, size_t(s.payload)));
        libusb_fill_iso_transfer(t, s.h, s.ep, b, 32 * s.payload, 32, video_cb, &s, 1000);
        libusb_set_iso_packet_lengths(t, unsigned(s.payload));
        ts.push_back(t);
        if (int e = libusb_submit_transfer(t)) {
            std::fprintf(stderr, "usb_client: submit: %s\n", libusb_error_name(e));
            drain(s, ts);
            return 4;
        }
        ++s.pending;
    }
    loop_for(s, seconds);
    drain(s, ts);
    // libusb 1.0.26 aborts in libusb_close after an alt setting request on a device it
    // saw disappear; a host that noticed the unplug leaves the interfaces alone.
    if (!s.gone) {
        libusb_set_interface_alt_setting(s.h, s.vs_if, 0);
        release(s, s.vs_if);
        release(s, 0);
    }
    const double el = secs() - t0;
    std::printf("frames %ld bad %ld out_of_order %ld errors %ld fps %.1f\n", s.frames, s.bad, s.out_of_order, s.errors,
                double(s.frames) / el);
    std::fflush(stdout);
    return s.frames > 0 && s.out_of_order == 0 && (s.bad == 0 || std::getenv("USB_CLIENT_ALLOW_BAD")) ? 0 : 1;
}

struct Hotplug {
    int left = 0;
    libusb_device* arrived = nullptr;
};

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* d, libusb_hotplug_event ev, void* user) {
    Hotplug& hp = *static_cast<Hotplug*>(user);
    if (ev == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
        ++hp.left;
        std::printf("left port %s address %d\n", port_path(d).c_str(), libusb_get_device_address(d));
    } else if (!hp.arrived) {
        hp.arrived = libusb_ref_device(d);
        std::printf("arrived port %s address %d\n", port_path(d).c_str(), libusb_get_device_address(d));
    }
    std::fflush(stdout);
    return 0;
}

// A host that waits for its camera to come back: streams until the camera goes, waits (at
// most `seconds`) for its hotplug callback to report it back, checks that the old handle
// answers LIBUSB_ERROR_NO_DEVICE, opens the new device and streams from it for a second.
int replugged(Host& s, int w, int h, double seconds) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        std::fprintf(stderr, "usb_client: no hotplug support\n");
        return 4;
    }
    Hotplug hp;
    libusb_hotplug_callback_handle cb;
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (libusb_hotplug_register_callback(s.ctx, events, 0, 0x1b3f, 0x2002, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &hp,
                                         &cb) != 0)
        return 4;
    FILE* out = s.out;
    s.out = nullptr;  // only the second stream's images are recorded
    run_stream(s, w, h, seconds, secs());
    const double end = secs() + seconds;
    while ((!hp.arrived || !hp.left) && secs() < end) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
    }
    if (!s.gone || !hp.left || !hp.arrived) {
        std::fprintf(stderr, "usb_client: gone %d, left %d, arrived %d\n", s.gone, hp.left, hp.arrived != nullptr);
        return 1;
    }
    std::printf("old handle %s\n", libusb_error_name(libusb_claim_interface(s.h, 0)));
    Host again;
    again.ctx = s.ctx;
    again.out = out;
    const int r = libusb_open(hp.arrived, &again.h);
    libusb_unref_device(hp.arrived);
    if (r != 0 || !scan(again)) {
        std::fprintf(stderr, "usb_client: cannot open the camera that came back: %s\n", libusb_error_name(r));
        return 1;
    }
    std::printf("reopened serial %s\n", serial_of(again.h).c_str());
    const int rc = run_stream(again, w, h, 1, secs());
    libusb_close(again.h);
    libusb_hotplug_deregister_callback(s.ctx, cb);
    s.out = out;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string serial;
    if (argc >= 3 && std::string(argv[1]) == "--serial") {
        serial = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 2 || (argc < 3 && std::string(argv[1]) != "list")) {
        std::fprintf(stderr, "usage: usb_client [--serial S] stream W H SECONDS [OUT] | idle SECONDS | events SECONDS"
                             " | status SECONDS | list"
                             " | hotplug W H SECONDS [OUT] | watch SECONDS\n");
        return 2;
    }
    const std::string mode = argv[1];
    Host s;
    if (libusb_init(&s.ctx) != 0) return 3;
    if (mode == "list") {
        open_camera(s.ctx, "", true);
        libusb_exit(s.ctx);
        return 0;
    }
    if (mode == "watch") {
        // Only the hotplug callback: a host that has not opened the camera learns of its
        // departure and arrival from udev's events alone.
        Hotplug hp;
        libusb_hotplug_callback_handle cb;
        const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        if (libusb_hotplug_register_callback(s.ctx, events, 0, 0x1b3f, 0x2002, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &hp,
                                             &cb) != 0)
            return 4;
        std::printf("watching\n");
        std::fflush(stdout);
        const double end = secs() + std::atof(argv[2]);
        while (secs() < end && !(hp.left && hp.arrived)) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
        }
        const bool both = hp.left && hp.arrived;
        if (hp.arrived) libusb_unref_device(hp.arrived);
        libusb_hotplug_deregister_callback(s.ctx, cb);
        libusb_exit(s.ctx);
        return both ? 0 : 1;
    }
    s.h = open_camera(s.ctx, serial, false);
    if (!s.h || !scan(s)) {
        std::fprintf(stderr, "usb_client: no camera\n");
        return 3;
    }
    std::vector<libusb_transfer*> ts;
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const double t0 = secs();
    int rc = 0;
    if (mode == "stream" && argc >= 5) {
        if (argc >= 6) s.out = std::fopen(argv[5], "wb");
        rc = run_stream(s, std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), t0);
    } else if (mode == "hotplug" && argc >= 5) {
        if (argc >= 6) s.out = std::fopen(argv[5], "wb");
        rc = replugged(s, std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
    } else if (mode == "status") {
        claim(s, 0);
        read_status(s, std::atof(argv[2]));
        release(s, 0);
    } else if (mode == "idle" || mode == "events") {
        const double seconds = std::atof(argv[2]);
        claim(s, 0);
        if (s.status_ep) ts.push_back(status_transfer(s));
        if (mode == "events") {
            const double end = secs() + seconds;
            std::string last;
            while (secs() < end) {
                uint8_t v[2] = {};
                const int n = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0200, 0x0500, v, 2, 80);
                char text[32];
                if (n == 2) std::snprintf(text, sizeof text, "%02X %02X", v[0], v[1]);
                else std::snprintf(text, sizeof text, "%s", n < 0 ? libusb_error_name(n) : "short");
                if (last != text) {
                    std::printf("zoom %s\n", text);
                    std::fflush(stdout);
                    last = text;
                }
                timeval tv{0, 20000};
                libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
            }
        } else {
            // A node that always polls ready makes every pass return at once (thousands a
            // second); a quiet one lets each pass sleep its 50 ms.
            const long passes = loop_for(s, seconds);
            std::printf("event loop passes %.0f/s\n", double(passes) / seconds);
            if (double(passes) / seconds > 2000) rc = 1;
        }
        if (!ts.empty() && ts[0]) drain(s, ts);
        release(s, 0);
    } else {
        return 2;
    }
    getrusage(RUSAGE_SELF, &r1);
    const double cpu = double(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                       double(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
    std::printf("cpu %.1f%% over %.2f s\n", 100.0 * cpu / (secs() - t0), secs() - t0);
    libusb_close(s.h);
    libusb_exit(s.ctx);
    if (s.out) std::fclose(s.out);
    return rc;
}
