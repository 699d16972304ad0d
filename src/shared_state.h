// The records shared by the whole process: the one stream state that main,
// the libusb completion handlers (on the main thread's event loop, and on
// the zoom thread only when its read finds nobody else handling events) and the zoom thread all see, one MJPEG frame
// size offered by the camera, and the run flag. What each extension keeps
// beside it (the status endpoint's health, the picture watch, the output,
// the retries, the gap timeline, the connection's life) is its own record,
// gathered with this one in a Connection (connection.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

struct libusb_device_handle;

// One VS_FRAME_MJPEG descriptor, with the bFormatIndex of the MJPEG format
// descriptor that precedes it.
struct FrameDesc {
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t max_frame_size = 0;
    uint32_t clock_hz = 0;  // of the payload headers' PTS and SCR; 0: unknown
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct SharedState {
    // Filled on the main thread during start-up, read-only afterwards.
    libusb_device_handle* handle = nullptr;
    int32_t vc_if = -1;
    int32_t vs_if = -1;
    // The alternate setting streamed from and its video endpoint: for an
    // isochronous camera the setting the negotiation chose, for a bulk
    // camera setting 0 with its bulk endpoint.
    int32_t alt_setting = -1;
    uint8_t video_ep = 0;
    // The room for one UVC payload: each isochronous packet's length (the
    // chosen setting's bytes per service interval), or each bulk transfer's
    // (the camera's dwMaxPayloadTransferSize). Set by negotiate_stream.
    int32_t payload_size = 0;
    int32_t packets_per_transfer = 32;
    uint8_t status_ep = 0;
    int32_t status_ep_size = 16;
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t interval = 333333;
    uint32_t max_frame_size = 0;
    uint32_t clock_hz = 0;  // of the payload headers' PTS and SCR; 0: unknown

    // Reassembly state, touched only by the video completion handler.
    std::mutex frame_mutex;
    std::vector<uint8_t> frame_buffer;  // guarded by frame_mutex
    int32_t last_fid = -1;              // guarded by frame_mutex
    bool frame_still = false;           // guarded by frame_mutex: the frame's payloads carry the STI bit

    // Button debounce stamps. Both start one second in the past so that a
    // press right after start-up is reported.
    SteadyTime last_zoom_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    SteadyTime last_photo_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    int32_t zoom_poll_ms = 40;
    uint64_t frames_delivered = 0;  // guarded by frame_mutex

    SharedState() = default;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
};

// True from start until a stop is requested (SIGINT, SIGTERM, a lost reader)
// or the run fails; never set back to true.
extern std::atomic<bool> g_running;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into g_running");
