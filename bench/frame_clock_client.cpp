// frame_clock_client: the clock recovery on a real stream. A small libusb
// host with tavrik's set-up (descriptor scan, frame choice, claim,
// probe/commit from tavrik_core) and tavrik's eight isochronous transfers of
// 32 packets; per completed transfer it takes CLOCK_MONOTONIC once, feeds
// every payload's SCR with the host time of its bus slot to frame_clock and,
// at each frame's end, prints the frame's PTS and its recovered capture time:
//
//     frame PTS CAPTURE_NS FIRST_ARRIVAL_NS FLAGS
//
// bench/frame_clock_camsim.py matches the lines by PTS with the capture
// times of camsim's trace. When the camera goes (an unplug), it waits for it
// to come back and streams again with the same clock state, so that the
// recovery has to notice the re-plug from the headers alone.
//
//   frame_clock_client [tavrik's options] [--clock-hz N] [--interval-ns N]
//
// SIGINT or SIGTERM stops it; the camera is handed back.
#include <time.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <libusb.h>

#include "alt_setting.h"
#include "device_select.h"
#include "frame_clock.h"
#include "options.h"
#include "shared_state.h"
#include "usb_setup.h"

namespace {

constexpr std::uint8_t header_fid = 0x01;
constexpr std::uint8_t header_eof = 0x02;
constexpr std::uint8_t header_pts = 0x04;
constexpr std::uint8_t header_scr = 0x08;

std::atomic<bool> running{true};

extern "C" void on_stop(int) { running.store(false); }

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct Stream {
    FrameClock clock;
    std::int64_t interval_ns = 125'000;
    int in_flight = 0;
    bool gone = false;
    // The frame being gathered.
    int fid = -1;
    std::optional<std::uint32_t> pts;
    std::int64_t first_arrival = -1;
    std::uint64_t frames = 0;
};

void end_frame(Stream& s) {
    if (s.first_arrival >= 0 && s.pts) {
        const FrameTime t = capture_time(s.clock, s.pts, s.first_arrival);
        std::printf("frame %u %lld %lld %u\n", *s.pts, static_cast<long long>(t.capture_ns),
                    static_cast<long long>(s.first_arrival), unsigned(t.flags));
        ++s.frames;
    }
    s.pts.reset();
    s.first_arrival = -1;
}

void payload(Stream& s, const std::uint8_t* data, std::uint32_t length, int index, int count, std::int64_t done) {
    const std::uint32_t header = data[0];
    if (header < 2 || header > length) return;
    const std::uint8_t info = data[1];
    const int fid = info & header_fid;
    if (s.fid >= 0 && fid != s.fid) end_frame(s);
    s.fid = fid;
    if ((info & header_scr) && header >= 12)
        add_scr(s.clock, le32(data + 6), std::uint16_t(data[10] | data[11] << 8),
                payload_bus_time(done, index, count, s.interval_ns));
    if (length > header) {
        if (s.first_arrival < 0) s.first_arrival = done;
        if ((info & header_pts) && header >= 6) s.pts = le32(data + 2);
    }
    if (info & header_eof) end_frame(s);
}

void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    Stream& s = *static_cast<Stream*>(transfer->user_data);
    const std::int64_t done = now_ns();
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
            const libusb_iso_packet_descriptor& p = transfer->iso_packet_desc[i];
            if (p.status != 0 || p.actual_length < 2) continue;
            payload(s, libusb_get_iso_packet_buffer_simple(transfer, unsigned(i)), p.actual_length, i,
                    transfer->num_iso_packets, done);
        }
    } else if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE || transfer->status == LIBUSB_TRANSFER_ERROR) {
        s.gone = true;
    }
    if (running.load() && !s.gone && libusb_submit_transfer(transfer) == 0) return;
    --s.in_flight;
}

int option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

// One connection: set up, stream until the camera goes or a stop, hand back.
void stream_once(libusb_context* ctx, libusb_device_handle* handle, const Options& options, Stream& s) {
    SharedState state;
    std::vector<libusb_transfer*> transfers;
    s.gone = false;
    s.fid = -1;
    try {
        const DescriptorScan scan = scan_descriptors(handle, state);
        select_frame(scan.frames, options, state);
        claim_detached(handle, state.vc_if);
        claim_detached(handle, state.vs_if);
        negotiate_stream(ctx, handle, state, scan);
        constexpr int packets = 32;
        for (int i = 0; i < 8; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(packets);
            auto* buffer = static_cast<unsigned char*>(std::calloc(packets, std::size_t(state.payload_size)));
            libusb_fill_iso_transfer(t, handle, state.video_ep, buffer, packets * state.payload_size, packets,
                                     on_transfer, &s, 1000);
            libusb_set_iso_packet_lengths(t, unsigned(state.payload_size));
            transfers.push_back(t);
            if (libusb_submit_transfer(t) != 0) throw std::runtime_error("submit failed");
            ++s.in_flight;
        }
        std::fprintf(stderr, "frame_clock_client: streaming %dx%d\n", state.width, state.height);
        while (running.load() && s.in_flight > 0) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frame_clock_client: %s\n", e.what());
        s.gone = true;
    }
    for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
    for (int i = 0; i < 200 && s.in_flight > 0; ++i) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    for (libusb_transfer* t : transfers) {
        std::free(t->buffer);
        libusb_free_transfer(t);
    }
    // Not on a camera that has gone: libusb 1.0.26 mishandles its lock then.
    if (!s.gone) set_interface_alt_setting(ctx, handle, state.vs_if, 0);
    release_attach(handle, state.vs_if);
    release_attach(handle, state.vc_if);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    Stream s;
    s.clock = make_frame_clock(std::uint32_t(option(argc, argv, "--clock-hz", 48'000'000)));
    s.interval_ns = option(argc, argv, "--interval-ns", 125'000);
    const Options options = parse_args(argc, argv).options;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    while (running.load()) {
        libusb_device_handle* handle = open_camera(ctx, options);
        if (handle == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        stream_once(ctx, handle, options, s);
        libusb_close(handle);
        std::fflush(stdout);
    }
    libusb_exit(ctx);
    std::fprintf(stderr, "frame_clock_client: stopped after %llu frames\n", static_cast<unsigned long long>(s.frames));
    return 0;
}
