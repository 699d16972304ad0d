// The records shared by the whole process: the parsed command line, the one
// stream state that main, the libusb completion handlers and the zoom thread
// all see, one MJPEG frame size offered by the camera, and the run flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

struct libusb_device_handle;

struct Options {
    int32_t vid = 0x1b3f;
    int32_t pid = 0x2002;
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 30;
    int32_t zoom_poll_ms = 40;
};

// One VS_FRAME_MJPEG descriptor, with the bFormatIndex of the MJPEG format
// descriptor that precedes it.
struct FrameDesc {
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t max_frame_size = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct SharedState {
    // Filled on the main thread during start-up, read-only afterwards.
    libusb_device_handle* handle = nullptr;
    int32_t vc_if = -1;
    int32_t vs_if = -1;
    int32_t alt_setting = -1;
    uint8_t video_ep = 0;
    int32_t payload_size = 0;
    int32_t packets_per_transfer = 32;
    // How the picture travels: over the isochronous endpoint of alternate
    // setting alt_setting, or (video_bulk) over the bulk endpoint video_ep of
    // alternate setting 0. payload_buffer_size is the room for one UVC
    // payload: each isochronous packet's length (the chosen setting's bytes
    // per service interval), or each bulk transfer's (the camera's
    // dwMaxPayloadTransferSize). Set by negotiate_stream.
    bool video_bulk = false;
    int32_t payload_buffer_size = 0;
    uint8_t status_ep = 0;
    int32_t status_ep_size = 16;
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t interval = 333333;
    uint32_t max_frame_size = 0;

    // Reassembly state, touched only by the video completion handler.
    std::mutex frame_mutex;
    std::vector<uint8_t> frame_buffer;  // guarded by frame_mutex
    int32_t last_fid = -1;              // guarded by frame_mutex

    // Button debounce stamps. Both start one second in the past so that a
    // press right after start-up is reported.
    SteadyTime last_zoom_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    SteadyTime last_photo_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    int32_t zoom_poll_ms = 40;
    uint64_t frames_delivered = 0;  // guarded by frame_mutex

    // Set by the video handler when standard output can no longer take a
    // whole record (the reader went away, or a write failed). The run then
    // shuts down normally but ends with status 3.
    std::atomic<bool> output_failed{false};
    // Set when, after the stop was asked for, the reader took nothing of a
    // record for the whole grace period: later frames are dropped, and since
    // every record written was whole the run may still end normally.
    std::atomic<bool> output_stopped{false};

    SharedState() = default;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
};

// True from start until a stop is requested (SIGINT, SIGTERM, a lost reader)
// or the run fails; never set back to true.
extern std::atomic<bool> g_running;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into g_running");
