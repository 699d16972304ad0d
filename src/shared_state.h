// The records shared by the whole process: the one stream state that main,
// the libusb completion handlers and the zoom thread all see, one MJPEG frame
// size offered by the camera, and the run flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream_gaps.h"

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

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

// The status (photo button) endpoint, as its completions show it. A run of
// failed completions means a halted or broken endpoint: resubmitting at once
// would spin, so the transfer is parked and the event loop puts it back on
// the endpoint after a pause, clearing the halt once first.
struct StatusEndpointHealth {
    int failures = 0;           // failed completions in a row
    bool down = false;          // the "stopped working" line is out
    bool halt_cleared = false;  // the halt was cleared in this run of failures
    bool parked = false;        // the transfer waits for its retry
    SteadyTime retry_at{};      // ... until then
    bool on_trial = false;      // a retry is on the endpoint and has not failed
    SteadyTime trial_since{};
};

// A video transfer whose resubmission failed (the camera still there): it
// waits for the event loop's next try.
struct VideoRetry {
    libusb_transfer* transfer = nullptr;
    int failed_retries = 0;  // tries by the event loop that failed so far
    SteadyTime retry_at{};
};

struct SharedState {
    // Filled on the main thread during start-up, read-only afterwards.
    libusb_context* ctx = nullptr;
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
    // The VideoControl interface lists the zoom buttons' control: only then
    // is it read.
    bool zoom_control = false;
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

    // How the status endpoint fares: photo_callback and the event loop share
    // it under photo_mutex (see buttons.h). photo_parked is the status
    // transfer while it waits for its retry.
    std::mutex photo_mutex;
    StatusEndpointHealth photo_health;        // guarded by photo_mutex
    libusb_transfer* photo_parked = nullptr;  // guarded by photo_mutex

    // Button debounce stamps. Both start one second in the past so that a
    // press right after start-up is reported.
    SteadyTime last_zoom_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    SteadyTime last_photo_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    int32_t zoom_poll_ms = 40;
    // The zoom thread pauses between two reads on zoom_wake, so that the end
    // of the connection (wake_zoom_thread) ends its pause at once.
    std::mutex zoom_wake_mutex;
    std::condition_variable zoom_wake;
    uint64_t frames_delivered = 0;  // guarded by frame_mutex

    // When the camera last finished a usable frame or its record went out
    // (or streaming started), in steady-clock nanoseconds: written by the
    // video handler, watched by the event loop, which says so once when the
    // picture has stopped for 5 s.
    std::atomic<int64_t> last_record_ns{0};
    int64_t no_picture_reported_for = -1;  // main thread: last_record_ns when it last said so
    // Set while the video handler writes a record: a reader that stalls
    // holds the handler (and so every later frame) up, which is the
    // viewer's doing, not a camera without pictures.
    std::atomic<bool> record_write_under_way{false};

    // A packet or a whole transfer failed while a frame was being gathered:
    // its bytes are missing from the frame, which is dropped at its end.
    bool frame_damaged = false;            // guarded by frame_mutex
    uint64_t damaged_frames_dropped = 0;   // guarded by frame_mutex
    uint64_t damaged_frames_reported = 0;  // guarded by frame_mutex
    SteadyTime last_damaged_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);  // guarded

    // Where frame records go: standard output (descriptor 1). Tests point it
    // at a pipe of their own. Once the writer threads run (output_queues.h),
    // frames are handed to the record writer instead, tagged with this
    // connection's number.
    int record_fd = 1;
    uint64_t output_session = 0;

    // Gaps in the isochronous stream (stream_gaps.h), seen by the video
    // handler and by the submissions: the chain of transfer windows, each
    // transfer's number in it and whether the endpoint ran dry before it
    // (under iso_timeline_mutex, since the event loop's retries submit
    // outside event handling), and the camera's SCR (the handler's alone).
    struct IsoSubmission {
        const libusb_transfer* transfer = nullptr;
        uint64_t number = 0;
        bool after_gap = false;
    };
    std::mutex iso_timeline_mutex;
    IsoTimeline iso_timeline;
    std::vector<IsoSubmission> iso_submissions;
    ScrTrack scr_track;
    int64_t iso_slot_ns = 0;  // one packet slot on the bus
    // Set by the video handler when standard output can no longer take a
    // whole record (the reader went away, or a write failed). The run then
    // shuts down normally but ends with status 3.
    std::atomic<bool> output_failed{false};
    // Set when, after the stop was asked for, the reader took nothing of a
    // record for the whole grace period: later frames are dropped, and since
    // every record written was whole the run may still end normally.
    std::atomic<bool> output_stopped{false};

    // Transfers that libusb has given back for good: their handler saw the
    // stop (or a failed resubmission) and let them go, so neither libusb nor
    // a handler touches them any more. Only these may be freed.
    std::mutex transfers_back_mutex;
    std::vector<const libusb_transfer*> transfers_back;  // guarded by transfers_back_mutex

    // One SharedState serves one connection of the camera. When the camera
    // is unplugged the connection ends while the process goes on waiting
    // for it: session_running then stops the handlers and the zoom thread
    // as g_running does at the stop. video_transfers_gone counts the video
    // transfers that libusb could not submit again because the device is
    // gone; once it reaches video_transfers_live, the camera is lost.
    std::atomic<bool> session_running{true};
    std::atomic<int> video_transfers_gone{0};
    int video_transfers_live = 0;  // main thread: video transfers submitted
    // A resubmission that failed for another reason (the kernel short of
    // memory, say) is tried again a few times by the event loop; a transfer
    // that still cannot go back is given up and counted here. Once the gone
    // and the given-up transfers are all there were, none is left on the
    // endpoint and the connection is over.
    std::mutex video_retry_mutex;
    std::vector<VideoRetry> video_retries;  // guarded by video_retry_mutex
    std::atomic<int> video_transfers_given_up{0};

    SharedState() = default;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
};

// Called by a completion handler as its last act on a transfer it does not
// submit again, and by whoever submits such a transfer again.
void transfer_let_go(SharedState& state, const libusb_transfer* transfer);
void transfer_taken_back(SharedState& state, const libusb_transfer* transfer);
// How many of `transfers` have been let go.
size_t transfers_let_go(SharedState& state, const std::vector<libusb_transfer*>& transfers);
bool transfer_is_let_go(SharedState& state, const libusb_transfer* transfer);

// True from start until a stop is requested (SIGINT, SIGTERM, a lost reader)
// or the run fails; never set back to true.
extern std::atomic<bool> g_running;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into g_running");

// Whether this connection's handlers and zoom thread go on: neither the
// stop nor the end of the connection has come.
inline bool session_running(const SharedState& state) { return g_running.load() && state.session_running.load(); }
