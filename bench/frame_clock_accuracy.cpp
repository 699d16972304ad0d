// The capture times recovered from PTS and SCR against the truth, on the
// made-up bus of the unit tests (tests/unit/clock_model.h): ten simulated
// minutes per case, the error of every frame's capture time as p50, p99 and
// the largest, in microseconds, and the CPU time the recovery takes per
// frame. A re-plug's frames are given twice: all of them, and only those of
// the two seconds after the camera came back.
//
//     build/bench/frame_clock_accuracy [SECONDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock_model.h"

namespace {

using clock_model::Bus;
using clock_model::EventKind;
using clock_model::FrameResult;

double percentile_us(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]) / 1000.0;
}

void report(const std::string& name, const std::vector<FrameResult>& frames, std::int64_t from_ns, std::int64_t to_ns,
            double cpu_ns_per_frame) {
    std::vector<std::int64_t> errors;
    int retimed = 0;
    for (const FrameResult& f : frames) {
        if (f.at_ns < from_ns || f.at_ns >= to_ns) continue;
        errors.push_back(std::abs(f.error_ns));
        retimed += (f.flags & frame_time_retimed) != 0;
    }
    std::printf("%-44s %7zu frames  p50 %7.1f us  p99 %7.1f us  max %8.1f us  re-timed %d  cpu %.0f ns/frame\n",
                name.c_str(), errors.size(), percentile_us(errors, 0.5), percentile_us(errors, 0.99),
                percentile_us(errors, 1.0), retimed, cpu_ns_per_frame);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t seconds = argc > 1 ? std::atoll(argv[1]) : 600;
    const std::int64_t s = 1'000'000'000;
    struct Case {
        std::string name;
        Bus bus;
    };
    std::vector<Case> cases(6);
    cases[0].name = "48 MHz, +100 ppm";
    cases[1].name = "48 MHz, -100 ppm";
    cases[1].bus.drift_ppm = -100;
    cases[2].name = "+100 ppm, busy host (1 ms mean, 5% to 20 ms)";
    cases[2].bus.delay_mean_ns = 1'000'000;
    cases[2].bus.spike_rate = 0.05;
    cases[2].bus.spike_max_ns = 20'000'000;
    cases[3].name = "+100 ppm, re-plugged at half time for 1.5 s";
    cases[3].bus.events = {{EventKind::replug, seconds * s / 2, 3 * s / 2}};
    cases[4].name = "+100 ppm, 1 GHz clock";
    cases[4].bus.clock_hz = 1'000'000'000;
    cases[5].name = "+100 ppm, loaded host: +1.5 ms for 1.2 s of every 30 s";
    for (std::int64_t at = 10 * s; at < seconds * s; at += 30 * s)
        cases[5].bus.events.push_back({EventKind::slow, at, 1'200'000'000});
    for (Case& c : cases) {
        c.bus.seconds = seconds;
        const auto started = std::chrono::steady_clock::now();
        const auto frames = clock_model::simulate(c.bus);
        const double wall = double(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
        // The simulation's own work is small beside the recovery's; the
        // figure is an upper bound of the recovery's cost per frame.
        const double per_frame = frames.empty() ? 0 : wall / double(frames.size());
        report(c.name, frames, 0, seconds * s, per_frame);
        if (!c.bus.events.empty() && c.bus.events[0].kind == EventKind::replug) {
            const std::int64_t back = c.bus.events[0].at_ns + c.bus.events[0].length_ns;
            report("  the 2 s after the re-plug", frames, c.bus.events[0].at_ns, back + 2 * s, per_frame);
        }
    }
    // The recovery's own cost: the calls a 1080p stream at 30 fps makes (a
    // payload per microframe for 15 ms of each frame), made up beforehand
    // and replayed alone.
    struct Call {
        std::uint32_t scr;
        std::uint16_t sof;
        std::int64_t host;
    };
    std::vector<Call> calls;
    std::vector<std::uint32_t> pts;
    const std::int64_t frames = seconds * 30;
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t start = f * 33'333'333;
        pts.push_back(std::uint32_t(double(start) * 0.048 * 1.0001));
        for (std::int64_t p = 0; p < 120; ++p) {
            const std::int64_t t = start + 500'000 + p * 125'000;
            calls.push_back(
                {std::uint32_t(double(t) * 0.048 * 1.0001), std::uint16_t((t / 1'000'000) & 2047), t + 200'000});
        }
    }
    FrameClock clock = make_frame_clock(48'000'000);
    std::int64_t sink = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t p = 0; p < 120; ++p) {
            const Call& c = calls[std::size_t(f * 120 + p)];
            add_scr(clock, c.scr, c.sof, c.host);
        }
        sink += capture_time(clock, pts[std::size_t(f)], calls[std::size_t(f * 120)].host).capture_ns;
    }
    const double ns = double(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    std::printf("the recovery alone: %.0f ns per frame of 120 payloads (%lld frames; %lld)\n", ns / double(frames),
                static_cast<long long>(frames), static_cast<long long>(sink % 10));
    return 0;
}
