#include "stream_gaps.h"

#include <algorithm>

namespace {

constexpr int64_t microframe_ns = 125'000;
constexpr int64_t bus_frame_ns = 1'000'000;
// The SOF counter has 11 bits: it wraps every 2048 bus frames.
constexpr int sof_modulus = 2048;
// Two payloads' SOF counters are read in whole bus frames: one apart for
// the rounding, and one more for a camera that latches the counter late.
constexpr int64_t sof_slack_ns = 2 * bus_frame_ns;

// bmHeaderInfo bits of a UVC payload header.
constexpr uint8_t header_pts = 0x04;
constexpr uint8_t header_scr = 0x08;

}  // namespace

int64_t iso_window_ns(int packets, uint8_t interval, libusb_speed speed) {
    // bInterval is an exponent for isochronous endpoints: a packet every
    // 2^(bInterval-1) service periods, microframes from high speed up,
    // 1 ms frames at full speed.
    const int exponent = std::clamp<int>(interval, 1, 16) - 1;
    int64_t period = 0;
    switch (speed) {
    case LIBUSB_SPEED_HIGH:
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
        period = microframe_ns;
        break;
    case LIBUSB_SPEED_FULL:
        period = bus_frame_ns;
        break;
    default:
        return 0;
    }
    return static_cast<int64_t>(packets) * (period << exponent);
}

uint64_t timeline_submitted(IsoTimeline& timeline, int64_t now_ns, bool& after_gap) {
    const uint64_t number = timeline.next++;
    after_gap = false;
    if (timeline.window_ns <= 0) return number;
    if (number > timeline.chain_from) {
        const int64_t previous_end =
            timeline.anchor_ns + static_cast<int64_t>(number - 1 - timeline.chain_from) * timeline.window_ns;
        after_gap = now_ns > previous_end - gap_margin_ns;
    }
    if (number == 0 || after_gap) {
        // A new chain: this window starts no earlier than now. Until one of
        // its completions is seen, that earliest end stands for it.
        timeline.chain_from = number;
        timeline.anchor_ns = now_ns + timeline.window_ns;
        timeline.from_completion = false;
    }
    return number;
}

void timeline_completed(IsoTimeline& timeline, uint64_t number, int64_t now_ns) {
    if (timeline.window_ns <= 0 || number < timeline.chain_from) return;  // of a chain already broken
    // The window ended at the latest when its completion was seen.
    const int64_t anchor = now_ns - static_cast<int64_t>(number - timeline.chain_from) * timeline.window_ns;
    if (!timeline.from_completion) {
        timeline.anchor_ns = anchor;
        timeline.from_completion = true;
        return;
    }
    timeline.anchor_ns = std::min(timeline.anchor_ns + timeline.window_ns / drift_parts_per_window, anchor);
}

int scr_sof_of(const uint8_t* header, uint32_t header_length) {
    if (header_length < 2) return -1;
    const uint8_t info = header[1];
    if (!(info & header_scr)) return -1;
    const uint32_t at = 2 + ((info & header_pts) ? 4 : 0) + 4;  // after the PTS and the source time clock
    if (header_length < at + 2) return -1;
    return (header[at] | (header[at + 1] << 8)) & (sof_modulus - 1);
}

bool scr_shows_gap(ScrTrack& track, int sof, int64_t slot_ns) {
    ++track.slots_since;
    if (sof < 0) return false;
    const int64_t expected = track.slots_since * slot_ns;
    const bool had = track.have;
    const int64_t moved = static_cast<int64_t>((sof - track.sof + sof_modulus) % sof_modulus) * bus_frame_ns;
    track.have = true;
    track.sof = static_cast<uint16_t>(sof);
    track.slots_since = 0;
    if (!had || expected + sof_slack_ns >= sof_modulus * bus_frame_ns) {
        // Nothing to compare with, or so far back that the counter may have
        // wrapped round: start afresh.
        track.consistent = 0;
        return false;
    }
    if (moved + sof_slack_ns < expected) {
        // Behind what the slots say: this camera's counter is not the bus's.
        track.consistent = 0;
        return false;
    }
    if (moved <= expected + sof_slack_ns) {
        track.consistent = std::min(track.consistent + 1, scr_trusted_after);
        return false;
    }
    // Further on than the slots allow. A counter that has agreed so far is
    // believed (and stays believed); one that has not is not yet trusted.
    if (track.consistent >= scr_trusted_after) return true;
    track.consistent = 0;
    return false;
}
