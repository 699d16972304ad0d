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

#include <atomic>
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
    std::int64_t capture_ns = 0;  // once timed; until then its first payload's arrival
    std::int64_t begun_ns = 0;    // the host time of its first payload's bus slot
    std::optional<std::uint32_t> pts;
    bool timed = false;  // finished, and capture_ns is the frame's
};

// An atomic flag that copies with the record it is in (a connection's
// stamps are made afresh and assigned before any handler runs).
struct PressFlag {
    std::atomic<bool> set{false};
    PressFlag() = default;
    PressFlag(const PressFlag& other) : set(other.set.load()) {}
    PressFlag& operator=(const PressFlag& other) {
        set.store(other.set.load());
        return *this;
    }
    ~PressFlag() = default;
};

struct FrameStamps {
    bool enabled = false;  // --frame-info
    FrameClock clock;
    FrameNumbering numbering;
    std::int64_t frame_interval_ns = 33'333'300;  // what the camera agreed to
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // The payload being handed to reassembly: when it arrived (its
    // transfer's completion), and where in the transfer it was, for the
    // host time of its bus slot (payload_bus_ns).
    std::int64_t payload_arrival_ns = 0;
    int transfer_packets = 1;
    std::int64_t slot_ns = 0;
    const std::uint8_t* transfer_buffer = nullptr;
    unsigned int packet_length = 0;            // 0: one payload per transfer
    const std::uint8_t* payload_at = nullptr;  // the payload's header, set by stamp_taken_payload
    // The bus frame whose SCR the clock last had, and its transfer: the
    // other payloads of that bus frame add nothing.
    std::int64_t scr_transfer_ns = -1;
    std::uint16_t scr_sof = 0;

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

    // A photo press waiting for the frames begun before it to be seen, and
    // the same as a flag the event loop and the video handler look at
    // without taking the frame mutex.
    std::optional<std::int64_t> press_ns;
    PressFlag press_waiting;
};

// The host time of the bus slot of the payload being handed in.
inline std::int64_t payload_bus_ns(const FrameStamps& stamps) {
    int index = 0;
    if (stamps.packet_length != 0 && stamps.transfer_buffer != nullptr && stamps.payload_at != nullptr)
        index = static_cast<int>(std::uint64_t(stamps.payload_at - stamps.transfer_buffer) / stamps.packet_length);
    return payload_bus_time(stamps.payload_arrival_ns, index, stamps.transfer_packets, stamps.slot_ns);
}

// A connection's stamps: the camera's clock (0 Hz for none), the agreed
// frame interval (100 ns units) and size, the numbers carried over.
FrameStamps make_frame_stamps(bool enabled, std::uint32_t clock_hz, std::uint32_t interval_100ns, int width, int height,
                              const FrameNumbering& carried);

// The stream goes on in another mode (a mode command): its frames have the
// new size and period. The pause of the change is no run of frames that went
// by unseen; the camera's clock and the numbers go on.
void stamps_new_mode(FrameStamps& stamps, std::uint32_t interval_100ns, int width, int height);

// Bytes of the stream were lost: a later frame's time may show frames that
// went by unseen.
inline void note_stamp_loss(FrameStamps& stamps) { stamps.bytes_lost = true; }

// A payload header's clock fields, bHeaderLength `header_length` bytes at
// `header`: the PTS (bit 2 of bmHeaderInfo, bytes 2-5) and the SCR (bit 3,
// bytes 6-9 the source clock, 10-11 the SOF counter) when the header holds
// them.
inline std::optional<std::uint32_t> header_pts(const std::uint8_t* header, std::uint32_t header_length) {
    if (header_length < 6 || (header[1] & 0x04) == 0) return std::nullopt;
    return std::uint32_t(header[2]) | std::uint32_t(header[3]) << 8 | std::uint32_t(header[4]) << 16 |
           std::uint32_t(header[5]) << 24;
}

// Feeds the header's SCR, if any, to the clock fit, with the bus slot time
// of the payload being handed in (payload_bus_ns), once per bus frame.
// Inline up to the one call per bus frame: every payload passes here.
void feed_scr(FrameStamps& stamps, std::uint32_t scr, std::uint16_t sof);
inline void stamp_header(FrameStamps& stamps, const std::uint8_t* header, std::uint32_t header_length) {
    // The SCR follows the PTS when both are there, else stands in its place.
    const std::uint8_t info = header[1];
    const std::uint32_t at = (info & 0x04) != 0 ? 6 : 2;
    if ((info & 0x08) == 0 || header_length < at + 6) return;
    const auto sof = static_cast<std::uint16_t>(header[at + 4] | header[at + 5] << 8);
    // The payloads of one bus frame in one transfer share its SCR's place
    // on the bus: the clock takes one sample per bus frame.
    if (sof == stamps.scr_sof && stamps.payload_arrival_ns == stamps.scr_transfer_ns) return;
    feed_scr(stamps,
             std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 | std::uint32_t(header[at + 2]) << 16 |
                 std::uint32_t(header[at + 3]) << 24,
             sof);
}

// How many frames went by unseen between two frames begun `elapsed_ns`
// apart, frames usually coming `period_ns` apart: none unless `loss` says
// bytes were lost between them.
std::uint32_t frames_missed(std::int64_t elapsed_ns, std::int64_t period_ns, bool loss);

// A payload with data, of a frame whose header says `fid` and `pts` (none
// without the PTS bit), goes into reassembly's buffer: a frame whose first
// payload this is takes its number and its capture time.
// Inline for the payloads that go on the frame being gathered: the same
// FID and, where the camera sends one, the frame's PTS.
void begin_stamp(FrameStamps& stamps, int fid, std::optional<std::uint32_t> pts);
inline void stamp_payload(FrameStamps& stamps, int fid, std::optional<std::uint32_t> pts) {
    if (stamps.gathering && fid == stamps.frame_fid &&
        (!pts || (stamps.current.flags & frame_info_has_pts) == 0 || *pts == stamps.current.pts)) {
        stamps.current.last_arrival_ns = stamps.payload_arrival_ns;
        return;
    }
    begin_stamp(stamps, fid, pts);
}

// A payload reassembly took (`payload_length` bytes after a header of
// `header_length` at `header`, FID `fid`): its SCR, and the frame it is of.
inline void stamp_taken_payload(FrameStamps& stamps, const std::uint8_t* header, std::uint32_t header_length,
                                std::uint32_t payload_length, int fid) {
    stamps.payload_at = header;
    stamp_header(stamps, header, header_length);
    if (payload_length > 0) stamp_payload(stamps, fid, header_pts(header, header_length));
}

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
