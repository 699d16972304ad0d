// Still images: what one connection keeps to take them. A still is asked
// for by the command worker, which may block (it makes the camera's still
// requests and waits for the picture); the picture itself arrives in a
// completion handler, either as a frame of the video stream (the next whole video
// frame, or a frame whose payload headers carry the STI bit) or over the
// camera's bulk still endpoint. Handler and asking thread meet here, under
// the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "descriptors.h"
#include "frame_info.h"

struct CommandChannel;
struct libusb_transfer;

// How this camera takes stills, as its descriptors and the streamed format
// say.
struct StillPlan {
    // 1: the next whole video frame is the still (a camera of still method 1,
    // and one without any); 2: the camera sends the still between two video
    // frames on the video endpoint; 3: over its bulk still endpoint.
    uint8_t method = 1;
    uint8_t format_index = 0;      // the still probe's bFormatIndex: the format streamed
    uint8_t endpoint = 0;          // method 3's still endpoint
    uint8_t compressions = 0;      // compression indexes the still frame descriptor offers
    std::vector<StillSize> sizes;  // methods 2 and 3: bFrameIndex 1, 2, ...; method 1: the video size
};

// A still arriving over the still endpoint, payload by payload.
struct StillGather {
    std::vector<uint8_t> bytes;  // the payloads' data, headers taken off
    bool damaged = false;        // a payload failed, or the camera flagged one as erroneous
};

// Where the picture is expected while a still is under way.
enum class StillSource : uint8_t {
    nothing,         // no still is asked for: frames with the STI bit are passed over
    video_frame,     // method 1: the next whole video frame
    sti_frame,       // method 2: the next frame whose payloads carry the STI bit
    still_endpoint,  // method 3: the payloads of the still endpoint
};

struct StillCapture {
    // What the descriptors say, set before streaming; and the plan of the
    // still being taken, made from them for the mode streamed at the time
    // (a mode change may have changed the format or the video size). The
    // plan is the command worker's.
    StillImages images;
    StillPlan plan;

    std::mutex mutex;
    std::condition_variable changed;              // a still arrived, a transfer came back, a request came
    StillSource awaiting = StillSource::nothing;  // guarded by mutex
    // Set with awaiting == video_frame, so that the video handler needs no
    // lock for the frames of a stream no still waits for.
    std::atomic<bool> wants_video_frame{false};
    StillGather gather;          // guarded by mutex: method 3's payloads so far
    bool arrived = false;        // guarded by mutex: the still is complete (or failed on the bus)
    bool damaged = false;        // guarded by mutex: ... and lost bytes
    bool device_gone = false;    // guarded by mutex: ... because the camera went (nothing to say)
    std::vector<uint8_t> image;  // guarded by mutex: the still's JPEG image once arrived
    // With --frame-info: the info record of the frame that was the still,
    // written just before its still record (with the still flag).
    std::optional<FrameInfo> info;  // guarded by mutex

    // Method 3's bulk transfers on the still endpoint, allocated by the
    // asking thread at the first still and handed to the stop's cancel and
    // drain with the connection's other transfers. They are on the endpoint
    // only while a still is under way.
    std::vector<libusb_transfer*> transfers;
    size_t transfer_length = 0;
    int in_flight = 0;  // guarded by mutex: still transfers on the endpoint

    // The worker is taking a still on this connection (it holds the
    // connection until it is done); `closed` once the teardown has begun:
    // no still starts, and one under way ends at once. Guarded by mutex.
    bool busy = false;
    bool closed = false;

    // --still-on-photo: where a reported photo press asks for its still.
    // Set before any transfer exists.
    CommandChannel* photo_stills = nullptr;

    StillCapture() = default;
    StillCapture(const StillCapture&) = delete;
    StillCapture& operator=(const StillCapture&) = delete;
};
