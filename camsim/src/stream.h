// The camera's video engine: cuts images into UVC payloads (12-byte header with PTS/SCR from
// the device clock, or the 2-byte minimum of a camera without one) one per isochronous service
// interval, toggles FID per frame, sets EOF on the last payload, paces frames on the
// committed frame interval, and puts triggered still images (STI) between video frames. It knows nothing of URBs:
// the usbfs layer asks it for the packet of each microframe that a host transfer covers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images.h"
#include "scenario.h"

namespace camsim {

constexpr int64_t microframe_ns = 125000;

struct SentFrame {
    uint64_t seq = 0;
    uint32_t bytes = 0;  // image bytes sent (the whole JPEG unless truncated)
    uint32_t crc = 0;    // CRC-32 of exactly those bytes
    int slot = 0;
    uint8_t fid = 0;
    int payloads = 0;
    uint64_t first_mf = 0;
    uint64_t last_mf = 0;
    std::string faults;  // comma-separated fault kinds applied to this frame
    uint16_t width = 0, height = 0;
    // The device clock: the PTS every payload of the frame carries, the host time (ns) the
    // camera captured the image at, and when its last payload had gone over the bus.
    uint32_t pts = 0;
    int64_t capture_ns = 0;
    int64_t last_payload_ns = 0;
    // A still image (sent between video frames with STI set, or over the still endpoint),
    // its still number and the still method that carried it (2 or 3).
    bool still = false;
    int still_method = 0;
};

// The camera's own clock, which runs at dwClockFrequency but off the host's clock by
// `drift_ppm` (a crystal's tolerance), counting from `origin_ns` (host time) on: the value
// (modulo 2^32, as the payload header carries it) at host time `host_ns`.
struct DeviceClock {
    uint32_t hz = 48000000;
    double drift_ppm = 0;
    int64_t origin_ns = 0;
};
uint32_t device_clock_at(const DeviceClock& c, int64_t host_ns);

// A still image the camera has taken: its test image comes from a ring being encoded at
// its size (started at the still probe), and is ready once the ring's first image is.
struct PendingStill {
    Bytes image;
    SentFrame meta;  // seq: the still's number
    std::shared_ptr<ImageRing> ring;
    // The microframe after the trigger: transfers are filled when they complete, and a
    // still must not go out in microframes that had passed before it was asked for.
    uint64_t not_before_mf = 0;
};
// Takes the still's image from its ring (marked as a still) once it is there.
bool still_image_ready(PendingStill& st);

struct VideoStream {
    // What the commit and the alt setting decided.
    bool active = false;
    bool mjpeg = true;
    uint16_t width = 0, height = 0;
    uint32_t interval = 333333;  // 100 ns units
    uint32_t payload_max = 0;    // dwMaxPayloadTransferSize committed
    uint32_t period = 1;         // microframes per service interval (8 per 1 ms frame at full speed)
    DeviceClock clock;
    int64_t capture_latency_ns = 0;  // from capture to the image's first payload
    uint32_t packet_mfs = 1;         // microframes one packet takes on the bus (8 at full speed)
    std::shared_ptr<ImageRing> ring;
    std::vector<PendingStill> stills;  // triggered stills (method 2), sent after the current frame

    // Progress.
    bool in_frame = false;
    Bytes frame;
    size_t offset = 0;
    SentFrame cur;
    int payload_index = 0;
    int fault_payload = -1;  // payload that carries ERR or a bogus header
    bool endless = false;
    bool pending_eof_header = false;
    uint8_t fid = 0;
    uint64_t next_seq = 0;
    double next_due_mf = 0;
    uint32_t pts = 0;      // the device clock at the capture of the current (or last) frame
    bool polled = false;   // the host has asked for data since streaming started
    uint64_t last_mf = 0;  // the last microframe the camera produced a payload for
};

// Brings the camera up to microframe mf, the first one of a host transfer. The first transfer
// after streaming starts sets the sensor going; after that, microframes that no transfer
// covered (the host fell behind, or cancelled transfers) still pass in the camera: what it
// sent in them is lost. Frames that ended in the gap are appended to lost; a frame that lost
// payloads and goes on gets the fault "gap".
void stream_catch_up(VideoStream& v, const Scenario& s, uint64_t mf, int64_t t0_ns, uint32_t cap,
                     std::vector<SentFrame>& lost);

// Starts streaming at microframe mf (commit done and a non-zero alt selected).
void stream_start(VideoStream& v, const Scenario& s, uint64_t mf);
// Stops streaming (alt 0, interface released, unplug); a frame in progress is abandoned.
void stream_stop(VideoStream& v);

// Produces the payload of microframe mf into out (at most cap bytes); returns its length.
// Frames whose last payload this is are appended to done.
size_t stream_packet(VideoStream& v, const Scenario& s, uint64_t mf, int64_t t0_ns, uint32_t cap, uint8_t* out,
                     std::vector<SentFrame>& done);

}  // namespace camsim
