// A small libusb host used to test the emulated camera: it streams the way a UVC host does
// (detach, claim, probe/commit, then an isochronous alt setting with 8 transfers of 32
// packets, or for a bulk streaming interface 8 bulk transfers of a payload each),
// reassembles the payloads and checks every frame; or it waits on the status endpoint (to
// measure how much a waiting client costs); or it reports button events.
//
//   usb_client [OPTIONS] stream WIDTH HEIGHT SECONDS [OUT.vscp]   exit 0 if frames arrived intact
//   usb_client [OPTIONS] idle SECONDS                 waits; prints CPU use and wakeups
//   usb_client [OPTIONS] events SECONDS               prints status packets and zoom values
//   usb_client [OPTIONS] status SECONDS               reads the status endpoint synchronously;
//                                                     after each failure clears the halt
//   usb_client [OPTIONS] list                         prints each camera's serial and port path
//   usb_client [OPTIONS] hotplug W H SECONDS [OUT.vscp]  streams until the camera goes, waits for
//                                                     it to come back (hotplug), streams again
//   usb_client [OPTIONS] watch SECONDS                waits for a camera to leave and arrive
//   usb_client [OPTIONS] control OP...                control requests to the VideoControl
//                                                     interface, one line each (see run_op)
// OPTIONS: --restream AT:WxH[:INTERVAL] (stream: AT seconds in, stop the stream, commit
//          another frame size and interval, start again; repeatable), --hot-commit
//          AT:WxH[:INTERVAL] (the same commit without stopping first: prints what the camera
//          answered), --still AT:WxH (stream: AT seconds in, take a still of that size by
//          the method the descriptors offer, 2 or 3; each must arrive whole, of that size, and
//          numbered as a still; repeatable), --headers FILE (stream: a line per intact frame, "frame SEQ" and the PTS,
//          SCR clock and SOF of each of its payloads, for camsim_trace_check --headers),
//          --device VID:PID (default: any device with a video interface),
//          --serial S (the camera with serial number S),
//          --if N (the streaming interface; default: the first that offers the format),
//          --format mjpeg|yuy2|h264|h265 (default mjpeg),
//          --at SECONDS --ops "OP ..." (stream: runs the control ops that far into the stream),
//          --luma 1 (stream: prints the frames' mean luminance and chroma distance from grey
//          before the ops and from 0.3 s after them: "luma before B after A chroma before ...")
//
// The client reads everything from the descriptors libusb gives it: which VideoControl
// lists the streaming interface (its bcdUVC gives the probe length: 26, 34 or 48 bytes),
// the formats (from the interface's extra bytes, or its endpoint's when a camera put them
// after the endpoint), the endpoint and its bytes per service interval at the device's
// speed (SuperSpeed: the companion's wBytesPerInterval).
#include <libusb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include "images.h"
#include "record_stream.h"

namespace {

// The payloads of one frame being put together, from the video endpoint or (still method 3)
// the still endpoint.
struct Assembly {
    std::vector<uint8_t> buf;
    std::vector<uint32_t> clock;  // PTS, STC, SOF of each payload of the frame so far
    int last_fid = -1;
    bool still = false;  // its payloads carry STI: a still image
    // A transfer of ours came back cancelled (the host stopping the stream): its payload is
    // gone, so the frame it was part of, or the one it began, cannot be whole. Payloads are
    // dropped up to the end of the next frame (EOF), or until a second FID toggle starts a
    // frame seen from its start.
    bool lost = false;
    int lost_toggles = 0;
};

struct Host {
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
    int vc_if = 0, vs_if = -1, alt = -1, force_if = -1;
    uint8_t ep = 0, status_ep = 0;
    bool bulk = false;
    int payload = 0;  // iso: bytes per service interval of the alt; bulk: the committed payload
    uint16_t bcd_uvc = 0x0100;
    uint8_t format = 0, frame = 0;
    std::string want = "mjpeg";  // the format asked for
    uint16_t width = 0, height = 0;
    Assembly video, pipe;
    FILE* out = nullptr;
    long frames = 0, bad = 0, out_of_order = 0, errors = 0;
    bool skipped_first = false;  // the first frame was cut (begun before the host listened)
    int64_t last_seq = -1;
    std::atomic<bool> running{true};
    bool gone = false;
    int pending = 0;
    // The still endpoint's transfers (method 3): kept submitted from the first still on, across
    // mode changes (stopping the video stream leaves a still on its way alone), until the end.
    std::vector<libusb_transfer*> still_ts;
    std::atomic<bool> still_running{true};
    int still_pending = 0;
    // Control ops during a stream, and the frames' mean luminance before them and after.
    double ops_at = -1;
    std::string ops;
    bool luma = false;
    double ops_done = -1;
    double luma_before = 0, luma_after = 0, chroma_before = 0, chroma_after = 0;
    long n_before = 0, n_after = 0;
    // --headers: each frame's payload headers (PTS, SCR's clock and SOF), one line a frame.
    FILE* headers = nullptr;
    long wrong_size = 0;  // JPEGs whose size is not the committed frame's
    // --restream / --hot-commit: a change of frame size and interval while streaming.
    struct ModeChange {
        double at = -1;
        int width = 0, height = 0;
        uint32_t interval = 333333;
        bool hot = false;  // commit without stopping the stream first
    };
    std::vector<ModeChange> changes;
    // --still: stills to take while streaming, of the sizes given; what arrived.
    struct Still {
        double at = -1;
        int width = 0, height = 0;
    };
    std::vector<Still> stills;
    int still_w = 0, still_h = 0;  // of the still asked for last
    long stills_ok = 0, stills_bad = 0;
    int64_t last_still = -1;
};

// The size in a JPEG's start-of-frame marker (baseline or progressive); false if none.
bool jpeg_size(const std::vector<uint8_t>& j, int* w, int* h) {
    for (size_t p = 2; p + 9 < j.size() && j[p] == 0xFF;) {
        const uint8_t m = j[p + 1];
        const size_t len = size_t(j[p + 2]) << 8 | j[p + 3];
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            *h = j[p + 5] << 8 | j[p + 6];
            *w = j[p + 7] << 8 | j[p + 8];
            return true;
        }
        if (m == 0xDA) break;
        p += 2 + len;
    }
    return false;
}

double secs() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The sequence number the camera put in a frame: in an MJPEG frame's COM marker, after the
// start code and NAL header of a coded one, in the first 8 bytes of a raw frame.
int64_t frame_sequence(const Host& s, const std::vector<uint8_t>& f) {
    if (s.want != "yuy2") return camsim::read_sequence(f.data(), f.size());
    if (f.size() < 8) return -1;
    int64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | f[size_t(i)];
    return v;
}

// Mean luminance of a JPEG and the mean distance of its chroma from grey, decoded at an
// eighth of its size; false if it does not decode.
struct JpegFail {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
void jpeg_fail_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1); }

bool picture_means(const std::vector<uint8_t>& f, double* luma, double* chroma) {
    jpeg_decompress_struct d;
    JpegFail fail;
    d.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = jpeg_fail_exit;
    jpeg_create_decompress(&d);
    std::vector<uint8_t> row(f.size() * 3);  // no allocation between setjmp and longjmp
    if (setjmp(fail.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_mem_src(&d, f.data(), static_cast<unsigned long>(f.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_YCbCr;
    d.scale_num = 1;
    d.scale_denom = 8;
    jpeg_start_decompress(&d);
    double y = 0, c = 0;
    while (d.output_scanline < d.output_height && size_t(d.output_width) * 3 <= row.size()) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        for (size_t x = 0; x < d.output_width; ++x) {
            y += row[3 * x];
            c += std::abs(row[3 * x + 1] - 128) + std::abs(row[3 * x + 2] - 128);
        }
    }
    const double n = double(d.output_width) * d.output_height;
    *luma = y / n;
    *chroma = c / n;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// A still must be a whole image of the size asked for, marked as a still (its number in
// the COM marker, or the top bit of a raw frame's number), numbered in order.
void finish_still(Host& s, Assembly& a) {
    int w = 0, h = 0;
    int64_t number = -1;
    bool ok = false;
    if (s.want == "mjpeg") {
        number = camsim::read_still_number(a.buf.data(), a.buf.size());
        ok = a.buf.size() > 4 && a.buf[a.buf.size() - 2] == 0xFF && a.buf.back() == 0xD9 && jpeg_size(a.buf, &w, &h) &&
             w == s.still_w && h == s.still_h;
    } else if (s.want == "yuy2" && a.buf.size() >= 8) {
        number = frame_sequence(s, a.buf) & ~(int64_t(1) << 63);
        ok = (a.buf[7] & 0x80) && a.buf.size() == size_t(s.still_w) * s.still_h * 2;
        w = s.still_w;
        h = s.still_h;
    }
    ok = ok && number > s.last_still;
    std::printf("still %lld %dx%d %s\n", (long long)number, w, h, ok ? "ok" : "bad");
    std::fflush(stdout);
    if (!ok) {
        ++s.stills_bad;
        return;
    }
    ++s.stills_ok;
    s.last_still = number;
    if (s.headers) {
        std::fprintf(s.headers, "still %lld", (long long)number);
        for (size_t i = 0; i + 2 < a.clock.size(); i += 3)
            std::fprintf(s.headers, " %u %u %u", a.clock[i], a.clock[i + 1], a.clock[i + 2]);
        std::fprintf(s.headers, "\n");
    }
    if (s.out) {
        const std::vector<uint8_t> record = tavrik_records::encode(a.buf);
        fwrite(record.data(), 1, record.size(), s.out);
        fflush(s.out);
    }
}

void finish_frame(Host& s, Assembly& a) {
    const bool still = a.still;
    a.still = false;
    if (a.buf.size() < 4) {
        a.buf.clear();
        a.clock.clear();
        return;
    }
    if (still) {
        finish_still(s, a);
        a.buf.clear();
        a.clock.clear();
        return;
    }
    const std::vector<uint8_t>& b = a.buf;
    const bool jpeg = b[0] == 0xFF && b[1] == 0xD8;
    bool ok = false;
    if (s.want == "mjpeg")
        ok = jpeg && b[b.size() - 2] == 0xFF && b.back() == 0xD9;
    else if (s.want == "yuy2")
        ok = !jpeg && b.size() == size_t(s.width) * s.height * 2;
    else
        ok = !jpeg && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 &&
             b.size() == std::max<size_t>(size_t(s.width) * s.height / 8, 64);  // make_test_coded's size
    if (!ok) {
        // The first frame may have begun before the host's first transfer was there to take
        // it (a camera slow to start, under valgrind say, or one that streams from the
        // commit): a host drops that one, as uvcvideo does, rather than count it bad.
        if (s.frames > 0 || s.bad > 0 || s.skipped_first)
            ++s.bad;
        else
            s.skipped_first = true;
    } else {
        ++s.frames;
        int jw = 0, jh = 0;
        if (s.want == "mjpeg" && (!jpeg_size(b, &jw, &jh) || jw != s.width || jh != s.height)) ++s.wrong_size;
        const int64_t seq = frame_sequence(s, b);
        if (seq <= s.last_seq) ++s.out_of_order;
        s.last_seq = seq;
        double y = 0, c = 0;
        if (s.luma && s.want == "mjpeg" && picture_means(b, &y, &c)) {
            if (s.ops_done < 0) {
                s.luma_before += y;
                s.chroma_before += c;
                ++s.n_before;
            } else if (secs() > s.ops_done + 0.3) {
                s.luma_after += y;
                s.chroma_after += c;
                ++s.n_after;
            }
        }
        if (s.headers) {
            std::fprintf(s.headers, "frame %lld", (long long)seq);
            for (size_t i = 0; i + 2 < a.clock.size(); i += 3)
                std::fprintf(s.headers, " %u %u %u", a.clock[i], a.clock[i + 1], a.clock[i + 2]);
            std::fprintf(s.headers, "\n");
        }
        if (s.out) {
            const std::vector<uint8_t> record = tavrik_records::encode(b);
            fwrite(record.data(), 1, record.size(), s.out);
            fflush(s.out);
        }
    }
    a.buf.clear();
    a.clock.clear();
}

// A payload lost on the host's side (a cancelled transfer): the frame being put together is
// dropped, neither counted nor written, as uvcvideo drops its buffer at stream off.
void lose_payload(Assembly& a) {
    a.buf.clear();
    a.clock.clear();
    a.still = false;
    a.lost = true;
    a.lost_toggles = 0;
}

// One UVC payload: header, then data; FID toggles and EOF end frames; STI marks a still.
void take_payload(Host& s, Assembly& a, const uint8_t* p, unsigned len) {
    if (len < 2) return;
    const unsigned h = p[0];
    if (h < 2 || h > len) return;
    const int fid = p[1] & 1;
    if (a.lost) {
        if (a.last_fid >= 0 && fid != a.last_fid) ++a.lost_toggles;
        a.last_fid = fid;
        if (a.lost_toggles < 2) {
            if (p[1] & 0x02) a.lost = false;  // the damaged frame ends here
            return;
        }
        a.lost = false;  // this payload begins a frame after the damaged one
    }
    if (p[1] & 0x40) {
        a.buf.clear();
        a.clock.clear();
        a.still = false;
        a.last_fid = fid;
        return;
    }
    if (a.last_fid >= 0 && fid != a.last_fid && !a.buf.empty()) finish_frame(s, a);
    a.last_fid = fid;
    if (h >= 12 && (p[1] & 0x0C) == 0x0C) {
        uint32_t pts = 0, stc = 0;
        std::memcpy(&pts, p + 2, 4);
        std::memcpy(&stc, p + 6, 4);
        a.clock.insert(a.clock.end(), {pts, stc, uint32_t(p[10] | p[11] << 8)});
    }
    if (len > h && (p[1] & 0x20)) a.still = true;
    a.buf.insert(a.buf.end(), p + h, p + len);
    if (p[1] & 0x02) finish_frame(s, a);
}

void LIBUSB_CALL video_cb(libusb_transfer* t) {
    Host& s = *static_cast<Host*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        if (t->type == LIBUSB_TRANSFER_TYPE_BULK) {
            take_payload(s, s.video, t->buffer, unsigned(t->actual_length));  // one payload per bulk transfer
        } else {
            for (int i = 0; i < t->num_iso_packets; ++i) {
                const libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
                if (d.status != LIBUSB_TRANSFER_COMPLETED) {
                    ++s.errors;
                    continue;
                }
                take_payload(s, s.video, libusb_get_iso_packet_buffer_simple(t, unsigned(i)), d.actual_length);
            }
        }
    } else if (t->status == LIBUSB_TRANSFER_NO_DEVICE) {
        if (!s.gone) std::printf("device gone\n");
        s.gone = true;
    } else if (t->status == LIBUSB_TRANSFER_CANCELLED) {
        // Cancelling several transfers is not atomic: the camera may have filled later ones
        // before this one was taken back, so what follows may lack this one's payload.
        lose_payload(s.video);
    } else {
        ++s.errors;
    }
    if (s.running && !s.gone && libusb_submit_transfer(t) == 0) return;
    --s.pending;
}

// The still endpoint's transfers (method 3): one payload each.
void LIBUSB_CALL still_cb(libusb_transfer* t) {
    Host& s = *static_cast<Host*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED)
        take_payload(s, s.pipe, t->buffer, unsigned(t->actual_length));
    else if (t->status == LIBUSB_TRANSFER_CANCELLED)
        lose_payload(s.pipe);
    else if (t->status != LIBUSB_TRANSFER_NO_DEVICE)
        ++s.errors;
    if (s.still_running && !s.gone && libusb_submit_transfer(t) == 0) return;
    --s.still_pending;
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

bool has_input_header(const unsigned char* x, int n) {
    for (int p = 0; p + 2 < n && x[p] >= 3; p += x[p])
        if (x[p + 1] == 0x24 && x[p + 2] == 0x01) return true;
    return false;
}

// The class-specific descriptors of a streaming interface: alt 0's extra bytes, or those of
// its endpoint when the camera put them after it.
void vs_extra(const libusb_interface_descriptor& d, const unsigned char** x, int* n) {
    *x = d.extra;
    *n = d.extra_length;
    if (has_input_header(d.extra, d.extra_length)) return;
    for (int e = 0; e < d.bNumEndpoints; ++e)
        if (has_input_header(d.endpoint[e].extra, d.endpoint[e].extra_length)) {
            *x = d.endpoint[e].extra;
            *n = d.endpoint[e].extra_length;
        }
}

// Whether a format descriptor (subtype and GUID) is the format asked for; its frame subtype.
uint8_t frame_subtype_if(const Host& s, const unsigned char* x) {
    const uint8_t sub = x[2];
    auto guid_is = [&](const char* cc) { return x[0] >= 9 && std::memcmp(x + 5, cc, 4) == 0; };
    if (s.want == "mjpeg" && sub == 0x06) return 0x07;
    if (s.want == "yuy2" && sub == 0x04 && guid_is("YUY2")) return 0x05;
    if (s.want == "h264" && sub == 0x10 && guid_is("H264")) return 0x11;
    if (s.want == "h264" && sub == 0x13) return 0x14;
    if (s.want == "h265" && sub == 0x10 && (guid_is("H265") || guid_is("HEVC"))) return 0x11;
    return 0;
}

// Finds the format asked for on a streaming interface, and the frame of size w x h (or the
// first frame when w is 0). Returns false if the interface does not offer the format.
bool find_format(Host& s, const libusb_interface_descriptor& d, int w, int h) {
    const unsigned char* x = nullptr;
    int n = 0;
    vs_extra(d, &x, &n);
    uint8_t frame_sub = 0, fmt = 0;
    bool found = false;
    s.frame = 0;
    for (int p = 0; p + 2 < n && x[p] >= 3; p += x[p]) {
        const unsigned char* y = x + p;
        if (y[1] != 0x24) continue;
        const uint8_t sub = y[2];
        if (sub == 0x04 || sub == 0x06 || sub == 0x10 || sub == 0x13 || sub == 0x0C || sub == 0x12) {
            frame_sub = frame_subtype_if(s, y);
            if (frame_sub && !found) {
                fmt = y[3];
                found = true;
            } else {
                frame_sub = 0;
            }
            continue;
        }
        if (!frame_sub || sub != frame_sub) continue;
        const int at = sub == 0x14 ? 4 : 5;  // the UVC 1.5 H.264 frame has no bmCapabilities
        const int fw = y[at] | y[at + 1] << 8, fh = y[at + 2] | y[at + 3] << 8;
        if ((w == 0 && s.frame == 0) || (fw == w && fh == h)) {
            if (s.frame == 0 || fw == w) s.frame = y[3];
            s.width = uint16_t(fw);
            s.height = uint16_t(fh);
            if (w) break;
        }
    }
    if (found) s.format = fmt;
    return found;
}

// Bytes per service interval of an isochronous endpoint at the device's speed.
int iso_bytes(Host& s, const libusb_endpoint_descriptor& ep) {
    const int speed = libusb_get_device_speed(libusb_get_device(s.h));
    if (speed >= LIBUSB_SPEED_SUPER) {
        libusb_ss_endpoint_companion_descriptor* c = nullptr;
        if (libusb_get_ss_endpoint_companion_descriptor(s.ctx, &ep, &c) == 0) {
            const int n = c->wBytesPerInterval;
            libusb_free_ss_endpoint_companion_descriptor(c);
            return n;
        }
    }
    if (speed == LIBUSB_SPEED_FULL) return ep.wMaxPacketSize & 0x7ff;
    return (((ep.wMaxPacketSize >> 11) & 3) + 1) * (ep.wMaxPacketSize & 0x7ff);
}

// Chooses the streaming interface (--if, or the first offering the format), its owner
// VideoControl (the one whose header lists it) with its status endpoint and bcdUVC, and how
// it streams: the widest isochronous alt setting, or alt 0's bulk endpoint.
// Above the complexity ceiling on purpose: one walk over the configuration choosing the interface, its owner and its
// endpoints together. NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool scan(Host& s, int w, int h) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(s.h), &cfg) != 0) return false;
    for (int i = 0; i < cfg->bNumInterfaces && s.vs_if < 0; ++i) {
        const libusb_interface& in = cfg->interface[i];
        if (in.num_altsetting < 1) continue;
        const libusb_interface_descriptor& d = in.altsetting[0];
        if (d.bInterfaceClass != 0x0E || d.bInterfaceSubClass != 2) continue;
        if (s.force_if >= 0 && d.bInterfaceNumber != s.force_if) continue;
        if (!find_format(s, d, w, h) || s.frame == 0) continue;
        if (w && (s.width != w || s.height != h) && s.force_if < 0) continue;  // another interface may have the size
        s.vs_if = d.bInterfaceNumber;
    }
    int best = -1;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& in = cfg->interface[i];
        for (int a = 0; a < in.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = in.altsetting[a];
            if (d.bInterfaceClass != 0x0E) continue;
            if (d.bInterfaceSubClass == 1 && a == 0) {
                for (int p = 0; p + 2 < d.extra_length && d.extra[p] >= 3; p += d.extra[p]) {
                    const unsigned char* x = d.extra + p;
                    if (x[1] != 0x24 || x[2] != 0x01 || x[0] < 12) continue;
                    for (int k = 0; k < x[11] && 12 + k < x[0]; ++k)
                        if (x[12 + k] == s.vs_if) {
                            s.vc_if = d.bInterfaceNumber;
                            s.bcd_uvc = uint16_t(x[3] | x[4] << 8);
                            s.status_ep = 0;
                            for (int e = 0; e < d.bNumEndpoints; ++e)
                                if ((d.endpoint[e].bmAttributes & 3) == 3 && (d.endpoint[e].bEndpointAddress & 0x80))
                                    s.status_ep = d.endpoint[e].bEndpointAddress;
                        }
                }
            }
            if (d.bInterfaceNumber != s.vs_if) continue;
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = d.endpoint[e];
                if (!(ep.bEndpointAddress & 0x80)) continue;
                // The first bulk IN endpoint of alt 0 (a bulk still endpoint may follow it).
                if ((ep.bmAttributes & 3) == 2 && a == 0 && best < 0 && !s.bulk) {
                    s.bulk = true;
                    s.ep = ep.bEndpointAddress;
                    s.alt = 0;
                }
                if ((ep.bmAttributes & 3) == 1) {
                    const int n = iso_bytes(s, ep);
                    if (n > best) {
                        best = n;
                        s.bulk = false;
                        s.alt = d.bAlternateSetting;
                        s.ep = ep.bEndpointAddress;
                        s.payload = n;
                    }
                }
            }
        }
    }
    // Without a listing VideoControl (a broken header), the status endpoint of any.
    if (s.status_ep == 0)
        for (int i = 0; i < cfg->bNumInterfaces; ++i) {
            const libusb_interface_descriptor& d = cfg->interface[i].altsetting[0];
            if (d.bInterfaceClass != 0x0E || d.bInterfaceSubClass != 1) continue;
            for (int e = 0; e < d.bNumEndpoints; ++e)
                if ((d.endpoint[e].bmAttributes & 3) == 3 && (d.endpoint[e].bEndpointAddress & 0x80) && !s.status_ep)
                    s.status_ep = d.endpoint[e].bEndpointAddress;
        }
    libusb_free_config_descriptor(cfg);
    return s.vs_if >= 0 && (s.bulk || best >= 0);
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

// Probe, read back, commit: with the block length of the VideoControl's UVC version (48,
// 34 or 26 bytes), falling back to 26 as hosts do for cameras that stall the longer block.
bool negotiate(Host& s, uint32_t interval) {
    uint8_t probe[48] = {};
    const uint16_t len = s.bcd_uvc >= 0x0150 ? 48 : s.bcd_uvc >= 0x0110 ? 34 : 26;
    probe[0] = 1;
    probe[2] = s.format;
    probe[3] = s.frame;
    std::memcpy(probe + 4, &interval, 4);
    if (!s.bulk) std::memcpy(probe + 22, &s.payload, 4);
    int r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0100, uint16_t(s.vs_if), probe, len, 1000);
    if (r < 0 && len != 26) r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0100, uint16_t(s.vs_if), probe, 26, 1000);
    if (r < 0) return false;
    uint8_t cur[48] = {};
    r = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0100, uint16_t(s.vs_if), cur, len, 1000);
    if (r < 0 && len != 26) r = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0100, uint16_t(s.vs_if), cur, 26, 1000);
    if (r < 0) return false;
    const uint16_t got = r ? uint16_t(r) : 26;
    if (s.bulk) std::memcpy(&s.payload, cur + 22, 4);  // a bulk transfer per payload of this size
    return libusb_control_transfer(s.h, 0x21, 0x01, 0x0200, uint16_t(s.vs_if), cur, got, 1000) >= 0;
}

long loop_for(Host& s, double seconds) {
    const double end = secs() + seconds;
    long passes = 0;
    while (secs() < end && !(s.gone && s.pending == 0 && s.still_pending == 0)) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
        ++passes;
    }
    return passes;
}

// Cancels transfers and waits for them all to come back (their callbacks no longer submit
// them: `running` is false, `pending` counts those still out). A transfer still out is never
// freed: if some do not come back in time, they are left, and said so.
void drain(Host& s, std::vector<libusb_transfer*>& ts, std::atomic<bool>& running, int& pending) {
    running = false;
    for (libusb_transfer* t : ts) libusb_cancel_transfer(t);
    const double end = secs() + 20;
    while (pending > 0 && secs() < end) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
    }
    if (pending > 0) {
        std::fprintf(stderr, "usb_client: %d transfers did not come back after their cancel\n", pending);
        ++s.errors;
        ts.clear();
        return;
    }
    for (libusb_transfer* t : ts) {
        free(t->buffer);
        libusb_free_transfer(t);
    }
    ts.clear();
}

void drain(Host& s, std::vector<libusb_transfer*>& ts) { drain(s, ts, s.running, s.pending); }

// The end of a stream: the video transfers (and status ones in ts), then the still endpoint's.
void drain_all(Host& s, std::vector<libusb_transfer*>& ts) {
    drain(s, ts);
    drain(s, s.still_ts, s.still_running, s.still_pending);
}

libusb_transfer* status_transfer(Host& s) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_interrupt_transfer(t, s.h, s.status_ep, static_cast<unsigned char*>(calloc(1, 16)), 16, status_cb, &s,
                                   0);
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

std::string hex(const unsigned char* b, int n) {
    std::string t;
    char x[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(x, sizeof x, "%s%02x", i ? " " : "", b[i]);
        t += x;
    }
    return t;
}

// One control op on the VideoControl interface, printed as one line:
//   get:REQ:UNIT:SELECTOR:LENGTH   REQ cur, min, max, res, def, info or len: "GET_CUR 2 2 = 0a 00"
//   set:UNIT:SELECTOR:HEX          SET_CUR with those bytes: "SET_CUR 2 2 ok"
//   status:SECONDS                 the status packets of that long: "status 01 02 00 02 00 0a 00"
//   sleep:SECONDS
// A request that fails prints the libusb error and, after a stall, what the camera's
// VC_REQUEST_ERROR_CODE_CONTROL says: "GET_CUR 2 9 LIBUSB_ERROR_PIPE error 6".
void run_op(Host& s, const std::string& op) {
    static const std::pair<const char*, uint8_t> gets[] = {{"cur", 0x81}, {"min", 0x82},  {"max", 0x83}, {"res", 0x84},
                                                           {"len", 0x85}, {"info", 0x86}, {"def", 0x87}};
    char what[16] = {};
    unsigned unit = 0, sel = 0, len = 0;
    double t = 0;
    unsigned char b[64] = {};
    int r = 0;
    std::string name;
    if (std::sscanf(op.c_str(), "get:%15[a-z]:%u:%u:%u", what, &unit, &sel, &len) == 4) {
        uint8_t rq = 0;
        for (const auto& [n, c] : gets)
            if (std::strcmp(n, what) == 0) rq = c;
        std::string upper = what;
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        name = "GET_" + upper + " " + std::to_string(unit) + " " + std::to_string(sel);
        r = libusb_control_transfer(s.h, 0xA1, rq, uint16_t(sel << 8), uint16_t(unit << 8 | unsigned(s.vc_if)), b,
                                    uint16_t(std::min<unsigned>(len, sizeof b)), 1000);
        if (r >= 0) {
            std::printf("%s = %s\n", name.c_str(), hex(b, r).c_str());
            std::fflush(stdout);
            return;
        }
    } else if (std::sscanf(op.c_str(), "set:%u:%u:", &unit, &sel) == 2) {
        const std::string data = op.substr(op.rfind(':') + 1);
        int n = 0;
        for (size_t i = 0; i + 1 < data.size() && n < int(sizeof b); i += 2)
            b[n++] = uint8_t(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16));
        name = "SET_CUR " + std::to_string(unit) + " " + std::to_string(sel);
        r = libusb_control_transfer(s.h, 0x21, 0x01, uint16_t(sel << 8), uint16_t(unit << 8 | unsigned(s.vc_if)), b,
                                    uint16_t(n), 1000);
        if (r >= 0) {
            std::printf("%s ok\n", name.c_str());
            std::fflush(stdout);
            return;
        }
    } else if (std::sscanf(op.c_str(), "status:%lf", &t) == 1) {
        const double end = secs() + t;
        while (secs() < end) {
            int n = 0;
            if (libusb_interrupt_transfer(s.h, s.status_ep, b, sizeof b, &n, 50) == 0)
                std::printf("status %s\n", hex(b, n).c_str());
        }
        std::fflush(stdout);
        return;
    } else if (std::sscanf(op.c_str(), "sleep:%lf", &t) == 1) {
        usleep(useconds_t(t * 1e6));
        return;
    } else {
        std::printf("bad op %s\n", op.c_str());
        return;
    }
    std::printf("%s %s", name.c_str(), libusb_error_name(r));
    if (r == LIBUSB_ERROR_PIPE) {
        unsigned char code = 0xff;
        const int e = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0200, uint16_t(s.vc_if), &code, 1, 1000);
        if (e == 1)
            std::printf(" error %d", code);
        else
            std::printf(" error_code %s", libusb_error_name(e));
    }
    std::printf("\n");
    std::fflush(stdout);
}

void run_ops(Host& s, const std::string& ops) {
    size_t p = 0;
    while (p < ops.size()) {
        const size_t e = ops.find(' ', p);
        const std::string op = ops.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!op.empty()) run_op(s, op);
        if (e == std::string::npos) break;
        p = e + 1;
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

bool has_video(libusb_device* d) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(d, &cfg) != 0) return false;
    bool video = false;
    for (int k = 0; k < cfg->bNumInterfaces; ++k)
        video =
            video || (cfg->interface[k].num_altsetting > 0 && cfg->interface[k].altsetting[0].bInterfaceClass == 0x0E);
    libusb_free_config_descriptor(cfg);
    return video;
}

// Opens the camera: VID:PID if given (else any device with a video interface), with this
// serial number (any when empty); or, with list set, prints every camera and opens none for
// long.
libusb_device_handle* open_camera(libusb_context* ctx, int vid, int pid, const std::string& serial, bool list) {
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(devs[i], &dd) != 0) continue;
        if (vid >= 0 ? dd.idVendor != vid || dd.idProduct != pid : !has_video(devs[i])) continue;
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

// The transfers of a stream: 8 isochronous transfers of 32 packets on the alt setting, or
// 8 bulk transfers of one payload each. False if one could not be submitted.
bool start_transfers(Host& s, std::vector<libusb_transfer*>& ts) {
    s.running = true;
    s.video.last_fid = -1;
    for (int i = 0; i < 8; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(s.bulk ? 0 : 32);
        if (s.bulk) {
            auto* b = static_cast<unsigned char*>(calloc(1, size_t(s.payload)));
            libusb_fill_bulk_transfer(t, s.h, s.ep, b, s.payload, video_cb, &s, 0);
        } else {
            auto* b = static_cast<unsigned char*>(calloc(32, size_t(s.payload)));
            libusb_fill_iso_transfer(t, s.h, s.ep, b, 32 * s.payload, 32, video_cb, &s, 1000);
            libusb_set_iso_packet_lengths(t, unsigned(s.payload));
        }
        ts.push_back(t);
        if (int e = libusb_submit_transfer(t)) {
            std::fprintf(stderr, "usb_client: submit: %s\n", libusb_error_name(e));
            return false;
        }
        ++s.pending;
    }
    return true;
}

// uvcvideo's stream off: alt 0, or for a bulk endpoint CLEAR_FEATURE(ENDPOINT_HALT).
void stream_off(Host& s) {
    if (s.bulk)
        libusb_clear_halt(s.h, s.ep);
    else
        libusb_set_interface_alt_setting(s.h, s.vs_if, 0);
}

// VC_REQUEST_ERROR_CODE_CONTROL: why the camera stalled the last request; -1 if unreadable.
int request_error_code(Host& s) {
    uint8_t code = 0;
    const int r = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0200, uint16_t(s.vc_if), &code, 1, 1000);
    return r == 1 ? code : -1;
}

// The still image capture the descriptors offer for the streamed format: the input
// header's bStillCaptureMethod, and the index of the still size w x h in the still frame
// descriptor that follows the format's frames, its endpoint (method 3) and whether it lists
// compressions. False when there is no such still size.
struct StillInfo {
    int method = 0;
    uint8_t frame_index = 0;
    uint8_t endpoint = 0;
    bool compression = false;
};
bool still_info(Host& s, int w, int h, StillInfo* out) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(s.h), &cfg) != 0) return false;
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& in = cfg->interface[i];
        if (in.num_altsetting < 1 || in.altsetting[0].bInterfaceNumber != s.vs_if) continue;
        const unsigned char* x = nullptr;
        int n = 0;
        vs_extra(in.altsetting[0], &x, &n);
        bool in_format = false;
        for (int p = 0; p + 2 < n && x[p] >= 3; p += x[p]) {
            const unsigned char* y = x + p;
            if (y[1] != 0x24) continue;
            if (y[2] == 0x01 && y[0] >= 10) out->method = y[9];
            if (y[2] == 0x04 || y[2] == 0x06 || y[2] == 0x10 || y[2] == 0x13) in_format = y[3] == s.format;
            if (y[2] != 0x03 || !in_format || y[0] < 6) continue;
            out->endpoint = y[3];
            for (int k = 0; k < y[4] && 5 + 4 * k + 4 <= y[0]; ++k)
                if ((y[5 + 4 * k] | y[6 + 4 * k] << 8) == w && (y[7 + 4 * k] | y[8 + 4 * k] << 8) == h) {
                    out->frame_index = uint8_t(k + 1);
                    found = true;
                }
            const int at = 5 + 4 * y[4];
            out->compression = at < y[0] && y[at] > 0;
        }
    }
    libusb_free_config_descriptor(cfg);
    return found;
}

// Takes a still as a UVC host does: still probe, read back, still commit, then the trigger
// (1: on the video endpoint, method 2; 2: over the still endpoint, method 3, whose bulk
// transfers it then keeps submitted). Prints what went wrong.
bool take_still(Host& s, const Host::Still& st) {
    StillInfo info;
    if (!still_info(s, st.width, st.height, &info) || info.method < 2) {
        std::fprintf(stderr, "usb_client: no still of %dx%d (method %d)\n", st.width, st.height, info.method);
        return false;
    }
    uint8_t probe[11] = {s.format, info.frame_index, uint8_t(info.compression ? 1 : 0)};
    const uint16_t vs = uint16_t(s.vs_if);
    int r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0300, vs, probe, 11, 1000);
    uint8_t cur[11] = {};
    if (r >= 0) r = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0300, vs, cur, 11, 1000);
    if (r >= 0) r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0400, vs, cur, 11, 1000);
    const bool pipe = info.method == 3 && info.endpoint;
    uint8_t trigger = pipe ? 2 : 1;
    // The still may arrive while the trigger's transfer is being completed.
    s.still_w = st.width;
    s.still_h = st.height;
    if (r >= 0) r = libusb_control_transfer(s.h, 0x21, 0x01, 0x0500, vs, &trigger, 1, 1000);
    if (r < 0) {
        std::fprintf(stderr, "usb_client: still: %s (error code %d)\n", libusb_error_name(r), request_error_code(s));
        return false;
    }
    int payload = int(cur[7] | cur[8] << 8 | cur[9] << 16 | uint32_t(cur[10]) << 24);
    payload = std::clamp(payload, 64, 16384);
    while (pipe && s.still_ts.size() < 2) {
        // The still endpoint's transfers, kept submitted from the first still on.
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, s.h, info.endpoint, static_cast<unsigned char*>(calloc(1, size_t(payload))),
                                  payload, still_cb, &s, 0);
        s.still_ts.push_back(t);
        if (libusb_submit_transfer(t) != 0) return false;
        ++s.still_pending;
    }
    return true;
}

// A new frame size and interval while streaming. As a UVC host does it: stop the stream
// (cancel the transfers, alt 0 or the halt clear), probe and commit, start again. `hot`:
// commit while the stream runs, and report what the camera answered ("hot commit ...").
bool change_mode(Host& s, const Host::ModeChange& c, std::vector<libusb_transfer*>& ts) {
    const uint8_t old_format = s.format, old_frame = s.frame;
    const uint16_t old_w = s.width, old_h = s.height;
    if (!c.hot) {
        drain(s, ts);
        stream_off(s);
        s.video = Assembly{};
    }
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(s.h), &cfg) != 0) return false;
    for (int i = 0; i < cfg->bNumInterfaces; ++i)
        if (cfg->interface[i].num_altsetting > 0 && cfg->interface[i].altsetting[0].bInterfaceNumber == s.vs_if)
            find_format(s, cfg->interface[i].altsetting[0], c.width, c.height);
    libusb_free_config_descriptor(cfg);
    if (s.width != c.width || s.height != c.height) {
        std::fprintf(stderr, "usb_client: no frame of %dx%d\n", c.width, c.height);
        return false;
    }
    if (c.hot) {
        // Frames finish during the control transfers (libusb handles events meanwhile): they
        // are of the running commit's size until the camera takes the new one.
        s.width = old_w;
        s.height = old_h;
        const bool ok = negotiate(s, c.interval);
        std::printf("hot commit %s code %d\n", ok ? "ok" : "refused", ok ? 0 : request_error_code(s));
        std::fflush(stdout);
        if (ok) {
            s.width = uint16_t(c.width);
            s.height = uint16_t(c.height);
        } else {
            s.format = old_format;
            s.frame = old_frame;
        }
        return true;
    }
    if (!negotiate(s, c.interval)) {
        std::fprintf(stderr, "usb_client: negotiation of %dx%d failed\n", c.width, c.height);
        return false;
    }
    if (!s.bulk && libusb_set_interface_alt_setting(s.h, s.vs_if, s.alt) != 0) return false;
    std::printf("mode %dx%d interval %u\n", c.width, c.height, c.interval);
    std::fflush(stdout);
    return start_transfers(s, ts);
}

// Streams like a UVC host: detach, claim, probe/commit, then the alt setting and 8
// isochronous transfers of 32 packets, or (bulk) 8 bulk transfers of one payload each, for
// `seconds` or until the camera goes; the mode changes asked for happen on the way. 0 when
// frames arrived intact, in order and of the committed size, 1 when not, 4 when streaming
// could not start.
int run_stream(Host& s, int w, int h, double seconds, double t0) {
    claim(s, s.vc_if);
    claim(s, s.vs_if);
    if (s.width != w || s.height != h) {
        std::fprintf(stderr, "usb_client: no %s frame of %dx%d\n", s.want.c_str(), w, h);
        return 4;
    }
    if (!negotiate(s, 333333)) {
        std::fprintf(stderr, "usb_client: negotiation failed\n");
        return 4;
    }
    // A bulk streaming interface streams from the commit on: there is no alt setting.
    if (!s.bulk)
        if (int e = libusb_set_interface_alt_setting(s.h, s.vs_if, s.alt)) {
            std::fprintf(stderr, "usb_client: set alt: %s\n", libusb_error_name(e));
            return 4;
        }
    std::vector<libusb_transfer*> ts;
    if (!start_transfers(s, ts)) {
        drain(s, ts);
        return 4;
    }
    // The scheduled actions in time order: the control ops (--at), mode changes, stills.
    const double begin = secs();
    constexpr double never = 1e300;
    size_t next_change = 0, next_still = 0;
    bool ops_pending = s.ops_at >= 0 && s.ops_at < seconds;
    for (;;) {
        const double change_at = next_change < s.changes.size() ? s.changes[next_change].at : never;
        const double still_at = next_still < s.stills.size() ? s.stills[next_still].at : never;
        const double ops_at = ops_pending ? s.ops_at : never;
        const double at = std::min({ops_at, change_at, still_at});
        if (at == never) break;
        const double left = begin + at - secs();
        if (left > 0) loop_for(s, left);
        if (at == ops_at) {
            run_ops(s, s.ops);
            s.ops_done = secs();
            ops_pending = false;
            continue;
        }
        const bool change = at == change_at;
        const bool ok =
            !s.gone && (change ? change_mode(s, s.changes[next_change++], ts) : take_still(s, s.stills[next_still++]));
        if (!ok) {
            drain_all(s, ts);
            return s.gone ? 1 : 4;
        }
    }
    loop_for(s, begin + seconds - secs());
    drain_all(s, ts);
    // libusb 1.0.26 aborts in libusb_close after an alt setting request on a device it
    // saw disappear; a host that noticed the unplug leaves the interfaces alone. With no
    // transfer in flight at the unplug (a slow host, under valgrind say) no completion tells
    // of it: kernel_driver_active answers NO_DEVICE for a vanished device without the lock.
    if (!s.gone && libusb_kernel_driver_active(s.h, s.vs_if) == LIBUSB_ERROR_NO_DEVICE) {
        std::printf("device gone\n");
        s.gone = true;
    }
    if (!s.gone) {
        stream_off(s);
        release(s, s.vs_if);
        release(s, s.vc_if);
    }
    const double el = secs() - t0;
    std::printf("frames %ld bad %ld out_of_order %ld errors %ld fps %.1f", s.frames, s.bad, s.out_of_order, s.errors,
                double(s.frames) / el);
    if (s.wrong_size) std::printf(" wrong_size %ld", s.wrong_size);
    if (!s.stills.empty()) std::printf(" stills %ld bad_stills %ld", s.stills_ok, s.stills_bad);
    std::printf("\n");
    if (s.luma) {
        const double nb = double(std::max(s.n_before, 1L)), na = double(std::max(s.n_after, 1L));
        std::printf("luma before %.1f after %.1f chroma before %.1f after %.1f frames before %ld after %ld\n",
                    s.luma_before / nb, s.luma_after / na, s.chroma_before / nb, s.chroma_after / na, s.n_before,
                    s.n_after);
    }
    std::fflush(stdout);
    const bool stills_ok =
        (s.stills_ok == long(s.stills.size()) && s.stills_bad == 0) || std::getenv("USB_CLIENT_ALLOW_BAD");
    return s.frames > 0 && s.out_of_order == 0 && s.wrong_size == 0 && stills_ok &&
                   (s.bad == 0 || std::getenv("USB_CLIENT_ALLOW_BAD"))
               ? 0
               : 1;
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

// Registers on_hotplug for the arrivals and departures of 1b3f:2002 cameras.
bool watch_hotplug(libusb_context* ctx, Hotplug& hp, libusb_hotplug_callback_handle* cb) {
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    return libusb_hotplug_register_callback(ctx, events, 0, 0x1b3f, 0x2002, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &hp,
                                            cb) == 0;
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
    if (!watch_hotplug(s.ctx, hp, &cb)) return 4;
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
    again.want = s.want;
    again.force_if = s.force_if;
    const int r = libusb_open(hp.arrived, &again.h);
    libusb_unref_device(hp.arrived);
    if (r != 0 || !scan(again, w, h)) {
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

// Above the complexity ceiling on purpose: the command line, one branch per option, then the client's steps in order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    Host s;
    int vid = -1, pid = -1;
    std::string serial;
    int arg = 1;
    for (; arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        const std::string o = argv[arg];
        if (o == "--device")
            std::sscanf(argv[arg + 1], "%x:%x", &vid, &pid);
        else if (o == "--serial")
            serial = argv[arg + 1];
        else if (o == "--if")
            s.force_if = std::atoi(argv[arg + 1]);
        else if (o == "--format")
            s.want = argv[arg + 1];
        else if (o == "--at")
            s.ops_at = std::atof(argv[arg + 1]);
        else if (o == "--ops")
            s.ops = argv[arg + 1];
        else if (o == "--luma")
            s.luma = std::atoi(argv[arg + 1]) != 0;
        else if (o == "--headers")
            s.headers = std::fopen(argv[arg + 1], "w");
        else if (o == "--restream" || o == "--hot-commit") {
            Host::ModeChange c;
            c.hot = o == "--hot-commit";
            if (std::sscanf(argv[arg + 1], "%lf:%dx%d:%u", &c.at, &c.width, &c.height, &c.interval) < 3) return 2;
            s.changes.push_back(c);
        } else if (o == "--still") {
            Host::Still st;
            if (std::sscanf(argv[arg + 1], "%lf:%dx%d", &st.at, &st.width, &st.height) != 3) return 2;
            s.stills.push_back(st);
        } else
            return 2;
    }
    argc -= arg - 1;
    argv += arg - 1;
    if (argc < 2 || (argc < 3 && std::string(argv[1]) != "list")) {
        std::fprintf(stderr,
                     "usage: usb_client [--device VID:PID] [--serial S] [--if N] [--format F] stream W H SECONDS [OUT]"
                     " | idle SECONDS | events SECONDS | status SECONDS | list | hotplug W H SECONDS [OUT]"
                     " | watch SECONDS | control OP...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (libusb_init(&s.ctx) != 0) return 3;
    if (mode == "list") {
        open_camera(s.ctx, vid, pid, "", true);
        libusb_exit(s.ctx);
        return 0;
    }
    if (mode == "watch") {
        // Only the hotplug callback: a host that has not opened the camera learns of its
        // departure and arrival from udev's events alone.
        Hotplug hp;
        libusb_hotplug_callback_handle cb;
        if (!watch_hotplug(s.ctx, hp, &cb)) return 4;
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
    s.h = open_camera(s.ctx, vid, pid, serial, false);
    const bool streams = (mode == "stream" || mode == "hotplug") && argc >= 5;
    const int want_w = streams ? std::atoi(argv[2]) : 0;
    const int want_h = streams ? std::atoi(argv[3]) : 0;
    if (!s.h || (!scan(s, want_w, want_h) && streams)) {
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
    } else if (mode == "control") {
        claim(s, s.vc_if);
        for (int i = 2; i < argc; ++i) run_op(s, argv[i]);
        release(s, s.vc_if);
    } else if (mode == "status") {
        claim(s, s.vc_if);
        read_status(s, std::atof(argv[2]));
        release(s, s.vc_if);
    } else if (mode == "idle" || mode == "events") {
        const double seconds = std::atof(argv[2]);
        claim(s, s.vc_if);
        if (s.status_ep) ts.push_back(status_transfer(s));
        if (mode == "events") {
            const double end = secs() + seconds;
            std::string last;
            while (secs() < end) {
                uint8_t v[2] = {};
                const int n = libusb_control_transfer(s.h, 0xA1, 0x81, 0x0200, 0x0500, v, 2, 80);
                char text[32];
                if (n == 2)
                    std::snprintf(text, sizeof text, "%02X %02X", v[0], v[1]);
                else
                    std::snprintf(text, sizeof text, "%s", n < 0 ? libusb_error_name(n) : "short");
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
        release(s, s.vc_if);
    } else {
        return 2;
    }
    getrusage(RUSAGE_SELF, &r1);
    const double cpu =
        double(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
        double(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
    std::printf("cpu %.1f%% over %.2f s\n", 100.0 * cpu / (secs() - t0), secs() - t0);
    libusb_close(s.h);
    libusb_exit(s.ctx);
    if (s.out) std::fclose(s.out);
    if (s.headers) std::fclose(s.headers);
    return rc;
}
