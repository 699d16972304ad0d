// One connection of the camera: the shared stream record and, beside it,
// what each extension keeps for the same connection, each in its own
// record. Its address is the user data of every transfer and the argument
// of the zoom thread; functions take the part they need.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "frame_damage.h"
#include "frame_stamps.h"
#include "picture_watch.h"
#include "record_output.h"
#include "shared_state.h"
#include "status_endpoint.h"
#include "still_capture.h"
#include "stream_gaps.h"
#include "stream_mode.h"
#include "transfer_drain.h"
#include "uvc_controls.h"
#include "video_retries.h"

struct libusb_context;
struct libusb_transfer;

// The connection's life. When the camera is unplugged the connection ends
// while the process goes on waiting for it: `running` then stops the
// handlers and the zoom thread as g_running does at the stop.
// video_transfers_gone counts the video transfers that libusb could not
// submit again because the device is gone, video_transfers_given_up those
// that still could not go back after their retries; once the two make
// video_transfers_live, none is left on the endpoint.
struct ConnectionLife {
    std::atomic<bool> running{true};
    std::atomic<int> video_transfers_gone{0};
    std::atomic<int> video_transfers_given_up{0};
    int video_transfers_live = 0;  // main thread: video transfers submitted
};

// What set-up chose beyond the stream record: how the picture travels (over
// the isochronous endpoint of alt_setting, or over the bulk endpoint of
// setting 0) and whether the VideoControl interface lists the zoom
// buttons' control (only then is it read). Written before any transfer or
// thread exists, read-only afterwards.
struct StreamPlan {
    bool bulk = false;
    bool zoom_control = false;
    bool split_at_start_of_image = true;  // camera_behaviours.h says for which cameras
};

// The zoom thread's pause and read (zoom_read.h). It pauses between two
// reads on `ended` (futex_word.h), which the end of the connection
// (wake_zoom_thread) sets, and waits for its read on `answered`, which the
// read's handler sets once it has left the answer here. Guarded by mutex:
// the submission and cancellation of the read's transfer (the connection's,
// set before the zoom thread starts; the teardown frees it with the
// session's transfers) and the handler's writes; the answer's fields are
// read after `answered` was seen set.
struct ZoomWake {
    std::mutex mutex;
    std::atomic<uint32_t> ended{0};
    std::atomic<uint32_t> answered{0};
    libusb_transfer* transfer = nullptr;
    int status = 0;  // libusb_transfer_status once answered
    int length = 0;
    uint8_t value[2] = {0, 0};
    bool in_flight = false;  // submitted, its handler not yet run
};

// What the photo handler needs to report a control value the camera
// changed by itself (a VideoControl status packet): the controls its
// descriptors offer, and whether the viewer has used the command channel at
// all (a viewer that never writes gets no such line). Written at set-up
// before any transfer exists, read-only afterwards.
struct ControlReports {
    std::vector<OfferedControl> offered;
    const std::atomic<bool>* viewer_wrote = nullptr;
};

struct Connection {
    libusb_context* ctx = nullptr;
    SharedState state;
    StreamPlan plan;
    ConnectionLife life;
    StatusEndpoint status;
    ZoomWake zoom;
    FrameDamage damage;  // under state.frame_mutex
    FrameStamps stamps;  // under state.frame_mutex: --frame-info
    PictureWatch picture;
    RecordOutput output;
    VideoRetries retries;
    GapWatch gaps;
    StreamModes modes;
    TransferReturns returns;
    ControlReports reports;
    StillCapture still;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// Whether this connection's handlers and zoom thread go on: neither the
// stop nor the end of the connection has come.
inline bool session_running(const Connection& connection) { return g_running.load() && connection.life.running.load(); }

// Whether the video handler takes what its transfer brought and puts it back
// on the endpoint: the connection runs and no mode change has the video
// stream stopped.
inline bool video_streaming(const Connection& connection) {
    return session_running(connection) && !connection.modes.video_stopped.load();
}
