// Gaps in the isochronous stream: a transfer that went on the endpoint after
// the queue had run dry, told by the timing of the transfers, and payloads
// further apart on the bus than the slots between them, told by the
// camera's SCR.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "stream_gaps.h"

namespace {

constexpr int64_t ms = 1'000'000;
constexpr int64_t us = 1'000;

TEST(IsoWindow, PacketsTimesTheServiceInterval) {
    EXPECT_EQ(iso_window_ns(32, 1, LIBUSB_SPEED_HIGH), 4 * ms);
    EXPECT_EQ(iso_window_ns(32, 4, LIBUSB_SPEED_HIGH), 32 * ms);  // every 8th microframe
    EXPECT_EQ(iso_window_ns(32, 1, LIBUSB_SPEED_SUPER), 4 * ms);
    EXPECT_EQ(iso_window_ns(32, 1, LIBUSB_SPEED_FULL), 32 * ms);
    EXPECT_EQ(iso_window_ns(32, 1, LIBUSB_SPEED_UNKNOWN), 0);
}

// A bus as the camera sees it: each transfer occupies the window right
// after the previous one, or starts at once when the endpoint was idle, and
// its completion is seen `latency` after its end, or once the handler runs
// again when the process was held up (`stalls`, as [from, to) times).
// Eight transfers circulate, each resubmitted as soon as it is handled.
// Returns, per submission, whether the endpoint really had run dry before
// it and whether the timeline said so.
struct Submission {
    bool gap = false;       // the endpoint had run dry before it
    bool detected = false;  // timeline_submitted said so
    int64_t idle_ns = 0;    // how long the endpoint had been idle (negative: time to spare)
};

std::vector<Submission> simulate(int64_t window_true, int64_t latency,
                                 const std::vector<std::pair<int64_t, int64_t>>& stalls, int rounds) {
    IsoTimeline timeline;
    timeline.window_ns = 4 * ms;  // what the descriptors say
    std::vector<Submission> out;
    std::deque<std::pair<uint64_t, int64_t>> in_flight;  // number, end on the bus
    int64_t last_end = 0;
    const auto submit = [&](int64_t at) {
        Submission s;
        s.idle_ns = at - last_end;
        s.gap = !out.empty() && at > last_end;
        const uint64_t number = timeline_submitted(timeline, at, s.detected);
        last_end = std::max(at, last_end) + window_true;
        in_flight.emplace_back(number, last_end);
        out.push_back(s);
    };
    for (int i = 0; i < 8; ++i) submit(i * us);
    int64_t handler_free = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto [number, end] = in_flight.front();
        in_flight.pop_front();
        int64_t seen = std::max(end + latency, handler_free);
        for (const auto& [from, to] : stalls)
            if (seen >= from && seen < to) seen = to;
        timeline_completed(timeline, number, seen);
        handler_free = seen + 20 * us;  // the handler's own work
        submit(handler_free);
    }
    return out;
}

// Every real gap is seen, and none where the queue had time to spare, over
// minutes of a bus whose clock runs a little fast or slow against ours and
// completions seen late by anything up to a millisecond.
TEST(IsoTimeline, SeesEveryGapAndNoneWhereTheQueueHadTimeToSpare) {
    struct Row {
        const char* what;
        int64_t window_true;
        int64_t latency;
        std::vector<std::pair<int64_t, int64_t>> stalls;
        int gaps;  // real gaps expected
    };
    const int64_t w = 4 * ms;
    const Row rows[] = {
        {"steady", w, 100 * us, {}, 0},
        {"bus 300 ppm slow", w + w * 3 / 10000, 100 * us, {}, 0},
        {"bus 300 ppm fast", w - w * 3 / 10000, 100 * us, {}, 0},
        {"completions seen 1 ms late", w, 1 * ms, {}, 0},
        {"held up 20 ms: the queue covers it", w, 100 * us, {{1000 * ms, 1020 * ms}}, 0},
        {"held up 50 ms", w, 100 * us, {{1000 * ms, 1050 * ms}}, 1},
        {"held up three times, 40 to 400 ms",
         w,
         100 * us,
         {{1000 * ms, 1040 * ms}, {3000 * ms, 3400 * ms}, {5000 * ms, 5100 * ms}},
         3},
        {"held up just past the queue", w + w * 3 / 10000, 300 * us, {{2000 * ms, 2034 * ms}}, 1},
    };
    for (const Row& row : rows) {
        const std::vector<Submission> subs = simulate(row.window_true, row.latency, row.stalls, 60000);  // 4 minutes
        int gaps = 0;
        for (size_t j = 0; j < subs.size(); ++j) {
            const Submission& s = subs[j];
            gaps += s.gap;
            if (s.gap) {
                EXPECT_TRUE(s.detected) << row.what << ": submission " << j << " after " << s.idle_ns / us
                                        << " us idle not seen";
            } else if (s.idle_ns < -gap_margin_ns - 1 * ms) {
                EXPECT_FALSE(s.detected) << row.what << ": submission " << j << " had " << -s.idle_ns / us
                                         << " us to spare but counted as after a gap";
            }
        }
        EXPECT_EQ(gaps, row.gaps) << row.what;
    }
}

// Without a window (a speed libusb does not know) nothing is ever a gap.
TEST(IsoTimeline, UnknownWindowSeesNothing) {
    IsoTimeline timeline;
    bool after_gap = true;
    timeline_submitted(timeline, 0, after_gap);
    timeline_completed(timeline, 0, 10 * ms);
    timeline_submitted(timeline, 10'000 * ms, after_gap);
    EXPECT_FALSE(after_gap);
}

// Payload headers made by hand: the SOF counter sits after the PTS (when
// there is one) and the four bytes of source time clock.
TEST(ScrHeader, SofCounterIsReadWhereTheHeaderPutsIt) {
    struct Row {
        const char* what;
        std::vector<uint8_t> header;
        int sof;
    };
    const Row rows[] = {
        {"PTS and SCR", {12, 0x8C, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x02}, 0x234},
        {"SCR only", {8, 0x88, 5, 6, 7, 8, 0xFF, 0xFF}, 0x7FF},
        {"PTS only", {6, 0x84, 1, 2, 3, 4}, -1},
        {"none", {2, 0x80}, -1},
        {"SCR flagged, header too short for it", {10, 0x8C, 1, 2, 3, 4, 5, 6, 7, 8}, -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(scr_sof_of(row.header.data(), static_cast<uint32_t>(row.header.size())), row.sof) << row.what;
}

// A stream of packet slots (one per microframe), each with the SOF counter
// its payload carried, or -1 for an empty packet. Returns the slots that
// showed a gap.
std::vector<int> gaps_in(const std::vector<int>& sofs) {
    ScrTrack track;
    std::vector<int> at;
    for (size_t i = 0; i < sofs.size(); ++i)
        if (scr_shows_gap(track, sofs[i], 125 * us)) at.push_back(static_cast<int>(i));
    return at;
}

// The bus's SOF counter for microframes [from, to), every `every`-th with a
// payload.
void bus(std::vector<int>& sofs, int from, int to, int every = 1, int offset = 0) {
    for (int mf = from; mf < to; ++mf) sofs.push_back((mf - from) % every == 0 ? ((mf + offset) / 8) % 2048 : -1);
}

TEST(ScrGap, PayloadsFurtherApartThanTheirSlotsShowAGap) {
    struct Row {
        const char* what;
        std::vector<int> sofs;
        std::vector<int> gaps;
    };
    std::vector<Row> rows;
    {
        Row r{"steady, across the counter's wrap", {}, {}};
        bus(r.sofs, 16000, 17000);
        rows.push_back(r);
    }
    {
        Row r{"payloads in every fourth slot", {}, {}};
        bus(r.sofs, 0, 2000, 4);
        rows.push_back(r);
    }
    {
        // 400 microframes, then 80 that went by without a transfer: the
        // next slot's payload is 10 ms further on.
        Row r{"10 ms unseen", {}, {400}};
        bus(r.sofs, 0, 400);
        bus(r.sofs, 480, 800);
        rows.push_back(r);
    }
    {
        Row r{"a gap before the counter is trusted is not believed", {}, {}};
        bus(r.sofs, 0, 3);  // three SCRs that agree, fewer than scr_trusted_after
        bus(r.sofs, 400, 420);
        rows.push_back(r);
    }
    {
        Row r{"a counter that stands still is no bus", std::vector<int>(2000, 5), {}};
        rows.push_back(r);
    }
    {
        Row r{"a counter that runs backwards is distrusted", {}, {}};
        for (int i = 0; i < 2000; ++i) r.sofs.push_back((2047 - i / 8 + 2048) % 2048);
        rows.push_back(r);
    }
    for (const Row& row : rows) EXPECT_EQ(gaps_in(row.sofs), row.gaps) << row.what;
}

}  // namespace
