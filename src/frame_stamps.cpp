/*
 * Numbers video frames as they begin, gives them a capture time when they end, and keeps a running
 * count of those lost in between. Beginning a frame reads the payload's arrival and bus position
 * from FrameStamps, so these must be set first. Clock samples go into the fit as payloads come in;
 * finishing a frame reads that fit and hands out the pending losses. The two newest frames begun
 * are kept so that a button press can be matched to one of them afterwards.
 */
#include "frame_stamps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Frames missed are counted only up to this: a longer silence is a stream
// that stopped, not frames gone by.
constexpr std::int64_t longest_counted_ns = 10'000'000'000;

void begin_frame(FrameStamps& s, int fid, std::optional<std::uint32_t> pts) {
    std::uint32_t missed = 0;
    if (s.have_last_begun) {
        std::int64_t elapsed = s.payload_arrival_ns - s.last_begun_arrival_ns;
        // The unsigned subtraction carries the 32-bit PTS over its wrap: from 0xFFFFFF00 to 0x100
        // is 0x200, or 512 ticks.
        if (pts && s.last_pts && s.clock.hz != 0)
            elapsed = std::llround(double(std::uint32_t(*pts - *s.last_pts)) * 1e9 / double(s.clock.hz));
        missed = frames_missed(elapsed, s.period_ns > 0 ? s.period_ns : s.frame_interval_ns, s.bytes_lost);
        // Only a gap without loss sets the period: one with frames missing would be too long, and
        // later losses would be undercounted.
        if (!s.bytes_lost && elapsed > 0) s.period_ns = elapsed;
    }
    // The same count goes into the losses and the numbers: with next_sequence at 10 and 2 missed,
    // this frame gets 12 and the next one starts from 13.
    s.numbering.lost_pending += missed;
    const std::uint64_t sequence = s.numbering.next_sequence + missed;
    s.numbering.next_sequence = sequence + 1;

    // Timed at its end (finish_stamp), when its own payloads' SCRs are in
    // the fit: for the first frame after a start that is all there is.
    FrameInfo& info = s.current;
    info = FrameInfo{};
    info.sequence = sequence;
    info.capture_ns = s.payload_arrival_ns;
    info.first_arrival_ns = s.payload_arrival_ns;
    info.last_arrival_ns = s.payload_arrival_ns;
    if (pts) {
        info.flags |= frame_info_has_pts;
        info.pts = *pts;
    }
    info.width = s.width;
    info.height = s.height;

    s.before_newest = s.newest;
    s.newest = FrameBegun{sequence, info.capture_ns, payload_bus_ns(s), pts, false};
    s.last_pts = pts;
    s.last_begun_arrival_ns = s.payload_arrival_ns;
    s.have_last_begun = true;
    // The loss has been judged for this gap; left set, it would count against the next one too.
    s.bytes_lost = false;
    s.gathering = true;
    s.frame_fid = fid;
}

}  // namespace

FrameStamps make_frame_stamps(bool enabled, std::uint32_t clock_hz, std::uint32_t interval_100ns, int width, int height,
                              const FrameNumbering& carried) {
    FrameStamps stamps;
    stamps.enabled = enabled;
    stamps.clock = make_frame_clock(clock_hz);
    if (interval_100ns != 0) stamps.frame_interval_ns = std::int64_t(interval_100ns) * 100;
    stamps.width = static_cast<std::uint16_t>(std::clamp(width, 0, 65535));
    stamps.height = static_cast<std::uint16_t>(std::clamp(height, 0, 65535));
    stamps.numbering = carried;
    return stamps;
}

void stamps_new_mode(FrameStamps& stamps, std::uint32_t interval_100ns, int width, int height) {
    if (interval_100ns != 0) stamps.frame_interval_ns = std::int64_t(interval_100ns) * 100;
    stamps.width = static_cast<std::uint16_t>(std::clamp(width, 0, 65535));
    stamps.height = static_cast<std::uint16_t>(std::clamp(height, 0, 65535));
    // The first frame of the new mode is then not measured against the last of the old, and a
    // period of 0 makes begin_frame use frame_interval_ns.
    stamps.have_last_begun = false;
    stamps.last_pts.reset();
    stamps.period_ns = 0;
}

void feed_scr(FrameStamps& stamps, std::uint32_t scr, std::uint16_t sof) {
    // Kept for stamp_header, which passes over further payloads with this SOF value in the same
    // transfer.
    stamps.scr_sof = sof;
    stamps.scr_transfer_ns = stamps.payload_arrival_ns;
    add_scr(stamps.clock, scr, sof, payload_bus_ns(stamps));
}

std::uint32_t frames_missed(std::int64_t elapsed_ns, std::int64_t period_ns, bool loss) {
    if (!loss || period_ns <= 0 || elapsed_ns <= period_ns || elapsed_ns > longest_counted_ns) return 0;
    // Rounding absorbs jitter: with a period of 33 ms, 100 ms is 3 periods and gives 2 missed,
    // while 45 ms rounds to 1 and gives 0.
    const std::int64_t periods = std::llround(double(elapsed_ns) / double(period_ns));
    return periods > 1 ? static_cast<std::uint32_t>(periods - 1) : 0;
}

void begin_stamp(FrameStamps& stamps, int fid, std::optional<std::uint32_t> pts) {
    // A frame that began and never finished (its end lost, say) is lost.
    if (stamps.gathering) ++stamps.numbering.lost_pending;
    begin_frame(stamps, fid, pts);
}

std::optional<FrameInfo> finish_stamp(FrameStamps& stamps, bool delivered) {
    if (!stamps.gathering) return std::nullopt;
    stamps.gathering = false;
    // A frame that does not come out is not timed: its re-timed flag, if
    // any, goes to the next one that does.
    if (!delivered) {
        ++stamps.numbering.lost_pending;
        return std::nullopt;
    }
    FrameInfo& current = stamps.current;
    const std::optional<std::uint32_t> pts =
        (current.flags & frame_info_has_pts) != 0 ? std::optional(current.pts) : std::nullopt;
    const FrameTime time = capture_time(stamps.clock, pts, current.first_arrival_ns);
    current.capture_ns = time.capture_ns;
    if (time.flags & frame_time_retimed) current.flags |= frame_info_retimed;
    if (time.flags & frame_time_arrival) current.flags |= frame_info_arrival;
    // photo_line_for reads the time from `newest`, not from `current`, so the final one is copied
    // there.
    if (stamps.newest && stamps.newest->sequence == current.sequence) {
        stamps.newest->capture_ns = current.capture_ns;
        stamps.newest->timed = true;
    }
    FrameInfo info = stamps.current;
    info.lost_before = stamps.numbering.lost_pending;
    // Each loss is told once, with the first frame delivered after it.
    stamps.numbering.lost_pending = 0;
    return info;
}

FrameNumbering end_stamps(FrameStamps& stamps) {
    if (stamps.gathering) ++stamps.numbering.lost_pending;
    // A second call then does not count the same frame again.
    stamps.gathering = false;
    return stamps.numbering;
}

FrameInfo after_dropped(FrameInfo next, const FrameInfo& dropped) {
    // Summed in 64 bits and then capped: 1 lost before `next` and 2 before `dropped` give 1 + 2 +
    // 1 = 4, the last 1 being the dropped frame itself.
    const std::uint64_t lost = std::uint64_t(next.lost_before) + dropped.lost_before + 1;
    next.lost_before = static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, UINT32_MAX));
    return next;
}

std::string photo_line_for(const FrameStamps& stamps, std::int64_t press_ns) {
    // A later frame may have begun by the time the press is handled; the one before it is then
    // named.
    const std::optional<FrameBegun>& named = stamps.newest && stamps.newest->begun_ns > press_ns && stamps.before_newest
                                                 ? stamps.before_newest
                                                 : stamps.newest;
    if (!named) return "EVENT PHOTO";
    // A frame that never finished has the time its PTS gives on the fit now.
    std::int64_t capture = named->capture_ns;
    if (!named->timed && named->pts) capture = capture_on_fit(stamps.clock, *named->pts, capture).value_or(capture);
    char line[96];
    // At most 67 characters, with both numbers at their longest of 20, so the line is not cut and
    // `n` is its true length.
    const int n = std::snprintf(line, sizeof(line), "EVENT PHOTO frame=%llu capture=%lld",
                                static_cast<unsigned long long>(named->sequence), static_cast<long long>(capture));
    return {line, static_cast<std::size_t>(n)};
}
