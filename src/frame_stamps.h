// Frame information for a viewer that asks for it (--frame-info): each
// frame's sequence number, capture time, arrival times and the frames lost
// before it, gathered beside reassembly and sent ahead of the frame's record
// as its info record (frame_info.h).
//
// Numbering. The sequence number counts every frame the camera began, so
// that a viewer sees from the gaps what it did not get. A frame that
// reassembly saw begin takes the next number whatever becomes of it: a
// damaged frame, one without a picture, or one dropped for a slow reader
// keeps its number and comes out as a gap. A frame the camera sent while no
// transfer was on the bus leaves no trace in reassembly: it shows in the
// camera's clock instead. Each frame's PTS says when it was captured, so
// when bytes of the stream were lost since the frame before, the time
// between the two, in frame periods, says how many frames went by unseen.
// Without that evidence of a loss a longer time is a camera that slowed
// down (auto exposure in a dark room halves many cameras' rate), not lost
// frames. A camera without a clock is judged by its payloads' arrival.
//
// The numbers go on across a re-plug: the camera is the same, and a viewer
// that records wants them to keep increasing. Frames the camera never began
// while it was unplugged are no losses; the frame it was sending when it
// went is one.
//
// Everything here is the video handler's, under the frame mutex; the photo
// handler reads the frame being gathered under the same mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame_clock.h"
#include "frame_info.h"

// What carries over from one connection of the camera to the next.
struct FrameNumbering {
    std::uint64_t next_sequence = 0;
    std::uint32_t lost_pending = 0;  // frames lost since the last one that came out
};

// A frame the video handler saw begin, as far as it is known.
struct FrameBegun {
    std::uint64_t sequence = 0;
    std::int64_t capture_ns = 0;
    std::int64_t begun_ns = 0;  // the host time of its first payload's bus slot
};

struct FrameStamps {
    bool enabled = false;  // --frame-info
    FrameClock clock;
    FrameNumbering numbering;
    std::int64_t frame_interval_ns = 33'333'300;  // what the camera agreed to
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // The payload being handed to reassembly: when it arrived (its
    // transfer's completion) and the host time of its bus slot.
    std::int64_t payload_arrival_ns = 0;
    std::int64_t payload_bus_ns = 0;

    // The frame being gathered.
    bool gathering = false;
    int frame_fid = -1;
    FrameInfo current;
    // The newest frame begun and the one before it, for a press.
    std::optional<FrameBegun> newest;
    std::optional<FrameBegun> before_newest;

    // For frames that went by unseen: when the last frame began (device
    // ticks when its PTS is known, else host ns), and whether bytes were
    // lost since then.
    std::optional<std::uint32_t> last_pts;
    std::int64_t last_begun_arrival_ns = 0;
    bool have_last_begun = false;
    std::int64_t period_ns = 0;  // between the last two frames without a loss between them
    bool bytes_lost = false;

    // A photo press waiting for the frames begun before it to be seen.
    std::optional<std::int64_t> press_ns;
};

// A connection's stamps: the camera's clock (0 Hz for none), the agreed
// frame interval (100 ns units) and size, the numbers carried over.
FrameStamps make_frame_stamps(bool enabled, std::uint32_t clock_hz, std::uint32_t interval_100ns, int width, int height,
                              const FrameNumbering& carried);

// Bytes of the stream were lost: a later frame's time may show frames that
// went by unseen.
inline void note_stamp_loss(FrameStamps& stamps) { stamps.bytes_lost = true; }

// A payload header's clock fields, bHeaderLength `header_length` bytes at
// `header`: the PTS (bit 2 of bmHeaderInfo, bytes 2-5) and the SCR (bit 3,
// bytes 6-9 the source clock, 10-11 the SOF counter) when the header holds
// them.
std::optional<std::uint32_t> header_pts(const std::uint8_t* header, std::uint32_t header_length);

// Feeds the header's SCR, if any, to the clock fit, with the bus slot time
// of the payload being handed in (payload_bus_ns).
void stamp_header(FrameStamps& stamps, const std::uint8_t* header, std::uint32_t header_length);

// How many frames went by unseen between two frames begun `elapsed_ns`
// apart, frames usually coming `period_ns` apart: none unless `loss` says
// bytes were lost between them.
std::uint32_t frames_missed(std::int64_t elapsed_ns, std::int64_t period_ns, bool loss);

// A payload with data, of a frame whose header says `fid` and `pts` (none
// without the PTS bit), goes into reassembly's buffer: a frame whose first
// payload this is takes its number and its capture time.
void stamp_payload(FrameStamps& stamps, int fid, std::optional<std::uint32_t> pts);

// The frame being gathered is finished: `delivered` when its picture goes
// out. Returns its info record's fields for a delivered frame (with the
// losses before it), nothing otherwise (it counts as lost).
std::optional<FrameInfo> finish_stamp(FrameStamps& stamps, bool delivered);

// A frame waiting for a slow reader was replaced by `next` before it went
// out: `next` says the dropped one and the losses before it.
FrameInfo after_dropped(FrameInfo next, const FrameInfo& dropped);

// The connection ends: a frame half gathered is lost. Returns what the next
// connection carries on with.
FrameNumbering end_stamps(FrameStamps& stamps);

// The EVENT PHOTO line for a press at `press_ns`: the newest frame begun at
// or before it, "EVENT PHOTO frame=SEQ capture=NS", or "EVENT PHOTO" when no
// frame had begun.
std::string photo_line_for(const FrameStamps& stamps, std::int64_t press_ns);
