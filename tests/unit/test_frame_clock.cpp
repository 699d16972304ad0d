// The capture time recovered from the payloads' PTS and SCR, on a made-up
// bus whose truth is known: drift both ways, the 32-bit clock and the
// 11-bit SOF counter wrapping, a camera without a clock, a re-plug, a host
// that stopped reaping, a clock that jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock_model.h"
#include "frame_clock.h"

namespace {

using clock_model::Bus;
using clock_model::Event;
using clock_model::EventKind;

struct Situation {
    std::string name;
    Bus bus;
    int retimed;  // frames that must carry the re-timed flag
};

Bus with(auto change) {
    Bus bus;
    change(bus);
    return bus;
}

std::int64_t percentile_abs(std::vector<std::int64_t> values, double p) {
    for (auto& v : values) v = std::abs(v);
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

TEST(FrameClock, CaptureTimesFollowTheCameraClock) {
    const std::vector<Situation> situations = {
        {"48 MHz, 100 ppm fast", Bus{}, 0},
        {"48 MHz, 100 ppm slow", with([](Bus& b) { b.drift_ppm = -100; }), 0},
        {"the 32-bit clock and the SOF counter wrap early on", with([](Bus& b) {
             b.clock_start = 0xFFFFFFFFu - 96'000'000u;
             b.first_bus_frame = 2040;
         }),
         0},
        {"a 1 GHz clock, wrapping every 4.3 s", with([](Bus& b) { b.clock_hz = 1'000'000'000; }), 0},
        {"a 6 MHz clock, a 10 ms capture latency", with([](Bus& b) {
             b.clock_hz = 6'000'000;
             b.capture_latency_ns = 10'000'000;
         }),
         0},
        {"a busy host: delays of 1 ms mean, spikes to 20 ms", with([](Bus& b) {
             b.delay_mean_ns = 1'000'000;
             b.spike_rate = 0.05;
             b.spike_max_ns = 20'000'000;
         }),
         0},
        {"a loaded host: every completion 1.5 ms later for 1.2 s", with([](Bus& b) {
             b.events = {{EventKind::slow, 8'000'000'000, 1'200'000'000}};
         }),
         0},
        {"a host that stops reaping for 0.3 s", with([](Bus& b) {
             b.events = {{EventKind::gap, 8'000'000'000, 300'000'000}};
         }),
         0},
        {"a host that stops reaping for 1.5 s", with([](Bus& b) {
             b.events = {{EventKind::gap, 8'000'000'000, 1'500'000'000}};
         }),
         1},
        {"re-plugged after 1.5 s, the clock going on where it was", with([](Bus& b) {
             b.events = {{EventKind::replug, 8'000'000'000, 1'500'000'000}};
         }),
         1},
        {"re-plugged after 0.4 s", with([](Bus& b) {
             b.events = {{EventKind::replug, 8'000'000'000, 400'000'000}};
         }),
         1},
        {"the clock jumps 100 ms ahead", with([](Bus& b) {
             b.events = {{EventKind::jump, 8'000'000'000, 100'000'000}};
         }),
         1},
        {"the clock jumps 3 ms ahead", with([](Bus& b) {
             b.events = {{EventKind::jump, 8'000'000'000, 3'000'000}};
         }),
         1},
    };
    for (const Situation& s : situations) {
        SCOPED_TRACE(s.name);
        const auto frames = clock_model::simulate(s.bus);
        ASSERT_GT(frames.size(), 500u);
        std::vector<std::int64_t> errors;
        int retimed = 0;
        for (const auto& f : frames) {
            errors.push_back(f.error_ns);
            retimed += (f.flags & frame_time_retimed) != 0;
            EXPECT_EQ(f.flags & frame_time_arrival, 0) << "frame at " << f.at_ns;
        }
        EXPECT_EQ(retimed, s.retimed);
        // The goal is a p99 error below 1 ms; the bound leaves room for a
        // slower recovery than today's, not for a wrong one.
        EXPECT_LT(percentile_abs(errors, 0.99), 1'000'000);
        EXPECT_LT(percentile_abs(errors, 0.5), 300'000);
    }
}

TEST(FrameClock, WithoutAClockTheFirstArrivalStandsFlagged) {
    const Bus bus = with([](Bus& b) {
        b.clock_hz = 0;
        b.seconds = 2;
    });
    const auto frames = clock_model::simulate(bus);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        EXPECT_EQ(f.flags, frame_time_arrival);
        // A payload arrives after the frame was captured and sent.
        EXPECT_GT(f.error_ns, bus.capture_latency_ns);
    }
}

TEST(FrameClock, AResetRetimesTheNextFrameOnceAndABadPtsFallsBackToArrival) {
    FrameClock clock = make_frame_clock(48'000'000);
    // Two transfers' worth of samples, one per bus frame, with no delay.
    for (std::int64_t ms = 0; ms < 8; ++ms)
        add_scr(clock, 1000u + std::uint32_t(ms) * 48'000u, std::uint16_t(ms), 5'000'000'000 + ms * 1'000'000);
    const std::int64_t arrival = 5'009'000'000;
    const FrameTime good = capture_time(clock, 1000u + 48'000u, arrival);
    EXPECT_EQ(good.flags, 0);
    EXPECT_NEAR(double(good.capture_ns), 5'001'000'000.0, 1000.0);
    // A PTS after the frame's own arrival is not on this clock.
    EXPECT_EQ(capture_time(clock, 1000u + 48'000u * 200, arrival).flags, frame_time_arrival);
    reset_clock(clock);
    EXPECT_EQ(capture_time(clock, 1000u, arrival).flags, frame_time_retimed | frame_time_arrival);
    add_scr(clock, 5000u, 3, 6'000'000'000);
    EXPECT_EQ(capture_time(clock, 5000u, 6'001'000'000).flags, 0);
}

TEST(FrameClock, PacketsOfATransferGoOutOneServiceIntervalApart) {
    // 32 packets of 125 us completing at 10 ms: the first went out at 6 ms.
    EXPECT_EQ(payload_bus_time(10'000'000, 0, 32, 125'000), 6'000'000);
    EXPECT_EQ(payload_bus_time(10'000'000, 31, 32, 125'000), 9'875'000);
}

}  // namespace
