// reap_floor: the least a libusb program can do to get the camera's MJPEG
// frames to standard output, as the floor that tavrik's cost per frame is
// held against.
//
// The set-up is tavrik's own (the same descriptor scan, frame choice, claim
// and probe/commit, from tavrik_core), so the camera streams exactly what it
// streams for tavrik. From then on it keeps the same eight isochronous
// transfers of 32 packets queued (same buffer, same 1000 ms timeout), and
// per completed transfer does only what any program must: copy each
// payload's data once into one frame buffer and, at the payload that carries
// EOF, write the frame as one "VSCP" record with one writev. No FID
// tracking, no JPEG cut, no lock, no zoom poll, no status endpoint, no
// status lines per frame. Standard output is widened to 1 MiB when it is a
// pipe, as tavrik does, and written blocking.
//
//   reap_floor [--width N] [--height N] [--fps N] [--vid N --pid N] [--serial S] [--port P]
//              [--transfers N] [--packets N] [--timeout-ms N] [--zoom-poll-ms N]
//
// The first line are tavrik's own options. The others change what tavrik's
// design fixes (8 transfers, 32 packets each, 1000 ms, the zoom read), so
// that the cost of each choice can be measured on the floor: a timeout of 0
// spares libusb's timer update on every submission, fewer packets per
// transfer shorten the wait for the end of a frame's last transfer at the
// price of more completions, and --zoom-poll-ms N adds tavrik's zoom read:
// on a thread of its own, a synchronous GET_CUR of the zoom control every N
// ms (tavrik: 40), nothing done with the answer.
//
// SIGINT or SIGTERM stops it: the transfers are cancelled, events are
// handled until every one has come back, the camera is handed back, exit 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <libusb.h>

#include "device_select.h"
#include "options.h"
#include "shared_state.h"
#include "usb_setup.h"
#include "uvc.h"

namespace {

constexpr uint8_t uvc_header_eof = 0x02;

std::atomic<bool> running{true};

extern "C" void on_stop(int) { running.store(false); }

struct Floor {
    // malloc'ed, not value-initialised: like a growing buffer, only the
    // pages frames reach become resident.
    uint8_t* frame = nullptr;
    size_t capacity = 0;
    size_t fill = 0;
    int in_flight = 0;
    bool failed = false;
    uint64_t frames = 0;
};

bool write_record(const uint8_t* image, size_t length) {
    const auto n = static_cast<uint32_t>(length);
    uint8_t header[8] = {'V',
                         'S',
                         'C',
                         'P',
                         static_cast<uint8_t>(n),
                         static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
    iovec iov[2] = {{header, sizeof(header)}, {const_cast<uint8_t*>(image), length}};
    iovec* next = iov;
    int left = 2;
    while (left > 0) {
        const ssize_t w = ::writev(STDOUT_FILENO, next, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto done = static_cast<size_t>(w);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    Floor& f = *static_cast<Floor*>(transfer->user_data);
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED && !f.failed) {
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
            const libusb_iso_packet_descriptor& p = transfer->iso_packet_desc[i];
            if (p.status != 0 || p.actual_length <= 2) continue;
            const uint8_t* data = libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned int>(i));
            const uint32_t header = data[0];
            if (header < 2 || header >= p.actual_length) continue;
            const uint32_t n = p.actual_length - header;
            if (f.fill + n > f.capacity) f.fill = 0;  // lost an EOF: start again rather than overrun
            std::memcpy(f.frame + f.fill, data + header, n);
            f.fill += n;
            if (data[1] & uvc_header_eof) {
                if (!write_record(f.frame, f.fill)) {
                    f.failed = true;
                    running.store(false);
                }
                ++f.frames;
                f.fill = 0;
            }
        }
    }
    if (running.load() && libusb_submit_transfer(transfer) == 0) return;
    --f.in_flight;
}

// tavrik's zoom read: GET_CUR of the zoom control (selector 2 of entity 5,
// through interface 0), 2 bytes, an 80 ms timeout, then a sleep.
void zoom_poll(libusb_device_handle* handle, int period_ms) {
    while (running.load()) {
        uint8_t value[2] = {0, 0};
        libusb_control_transfer(handle, UVC_REQ_CLASS_INTERFACE_IN, UVC_GET_CUR, 2 << 8, 5 << 8, value, sizeof(value),
                                80);
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
}

}  // namespace

int option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

int main(int argc, char** argv) {
    // The defaults are tavrik's.
    const int transfer_count = option(argc, argv, "--transfers", 8);
    const int packets_per_transfer = option(argc, argv, "--packets", 32);
    const auto transfer_timeout_ms = static_cast<unsigned int>(option(argc, argv, "--timeout-ms", 1000));
    const int zoom_poll_ms = option(argc, argv, "--zoom-poll-ms", 0);
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parse_args(argc, argv).options;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device_handle* handle = open_camera(ctx, options);
    if (handle == nullptr) {
        std::fprintf(stderr, "reap_floor: cannot open the camera\n");
        libusb_exit(ctx);
        return 2;
    }
    SharedState state;
    Floor f;
    std::vector<libusb_transfer*> transfers;
    std::thread zoom;
    int status = 0;
    try {
        const DescriptorScan scan = scan_descriptors(handle, state);
        select_frame(scan.frames, options, state);
        claim_detached(handle, state.vc_if);
        claim_detached(handle, state.vs_if);
        negotiate_stream(ctx, handle, state, scan);
        f.capacity = std::max<size_t>(state.max_frame_size, 1 << 20);
        f.frame = static_cast<uint8_t*>(std::malloc(f.capacity));
        if (f.frame == nullptr) throw std::runtime_error("allocation failed");
        const int packets = packets_per_transfer;
        for (int i = 0; i < transfer_count; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(packets);
            auto* buffer = static_cast<unsigned char*>(
                std::calloc(static_cast<size_t>(packets), static_cast<size_t>(state.payload_size)));
            libusb_fill_iso_transfer(t, handle, state.video_ep, buffer, packets * state.payload_size, packets,
                                     on_transfer, &f, transfer_timeout_ms);
            libusb_set_iso_packet_lengths(t, static_cast<unsigned int>(state.payload_size));
            transfers.push_back(t);
            if (libusb_submit_transfer(t) != 0) throw std::runtime_error("submit failed");
            ++f.in_flight;
        }
        if (zoom_poll_ms > 0) zoom = std::thread(zoom_poll, handle, zoom_poll_ms);
        std::fprintf(stderr, "reap_floor: streaming %dx%d\n", state.width, state.height);
        while (running.load()) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reap_floor: %s\n", e.what());
        status = 3;
        running.store(false);
    }
    if (zoom.joinable()) zoom.join();
    // Cancel, and handle events until every transfer has come back.
    for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
    for (int i = 0; i < 200 && f.in_flight > 0; ++i) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    for (libusb_transfer* t : transfers) {
        std::free(t->buffer);
        libusb_free_transfer(t);
    }
    libusb_set_interface_alt_setting(handle, state.vs_if, 0);
    release_attach(handle, state.vs_if);
    release_attach(handle, state.vc_if);
    libusb_close(handle);
    libusb_exit(ctx);
    std::free(f.frame);
    std::fprintf(stderr, "reap_floor: stopped after %llu frames\n", static_cast<unsigned long long>(f.frames));
    return f.failed ? 3 : status;
}
