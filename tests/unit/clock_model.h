// A made-up camera on a made-up bus, for the clock recovery's tests and its
// benchmark: the camera's clock drifts against the host's, every payload
// header carries PTS and SCR as a UVC camera writes them, the host gets the
// payloads in isochronous transfers of 32 packets that complete late by a
// scheduling delay, and the true capture time of every frame is known.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "frame_clock.h"

namespace clock_model {

enum class EventKind {
    replug,  // the camera is gone for `length` ns; its clock goes on where it was
    gap,     // the host reaps nothing for `length` ns: what the camera sent then is lost
    jump,    // the camera's clock jumps ahead by `length` ns of its own time
    slow,    // for `length` ns every completion comes Bus::slow_delay_ns later (a loaded host)
};

struct Event {
    EventKind kind;
    std::int64_t at_ns;  // since the stream began
    std::int64_t length_ns;
};

struct Bus {
    std::uint32_t clock_hz = 48'000'000;  // 0: the headers carry no clock
    double drift_ppm = 100;               // the camera's clock runs this much fast (negative: slow)
    std::uint32_t clock_start = 0;        // the camera's clock when the stream begins
    std::uint32_t first_bus_frame = 0;    // the SOF number when the stream begins (11 bits)
    std::int64_t microframe_ns = 125'000;
    int packets = 32;  // per isochronous transfer
    std::int64_t frame_ns = 33'333'333;
    int payloads_per_frame = 120;
    std::int64_t capture_latency_ns = 500'000;  // capture to the first payload's slot
    // The completion's delay: base + exponential(mean) and, now and then, a
    // spike of up to spike_max (the host was busy).
    std::int64_t delay_base_ns = 40'000;
    double delay_mean_ns = 150'000;
    double spike_rate = 0.01;
    std::int64_t spike_max_ns = 8'000'000;
    std::int64_t slow_delay_ns = 1'500'000;
    std::int64_t seconds = 20;
    std::uint64_t seed = 1;
    std::vector<Event> events;
};

struct FrameResult {
    std::int64_t at_ns = 0;     // the true capture time, since the stream began
    std::int64_t error_ns = 0;  // recovered minus true capture time
    std::uint16_t flags = 0;    // FrameTime flags
};

// How late the host sees the completion of the transfer that began at
// `start`: the least delay, an exponential jitter, now and then a spike, and
// the slow stretches of the bus's events.
inline double completion_delay(const Bus& bus, std::int64_t start, std::mt19937_64& random) {
    std::exponential_distribution<double> jitter(1.0 / bus.delay_mean_ns);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double delay = double(bus.delay_base_ns) + jitter(random);
    if (unit(random) < bus.spike_rate) delay += unit(random) * double(bus.spike_max_ns);
    for (const Event& e : bus.events)
        if (e.kind == EventKind::slow && start >= e.at_ns && start < e.at_ns + e.length_ns)
            delay += double(bus.slow_delay_ns);
    return delay;
}

inline std::vector<FrameResult> simulate(const Bus& bus) {
    constexpr std::int64_t host_origin = 1'000'000'000'000;  // CLOCK_MONOTONIC at the stream's start
    std::mt19937_64 random(bus.seed);

    // The camera's clock at host time t (since the start): its own time runs
    // at 1 + drift and stands still while it is unplugged.
    const double rate = double(bus.clock_hz) * (1 + bus.drift_ppm * 1e-6) / 1e9;
    const auto device_ns = [&](std::int64_t t) {
        double lag = 0;
        for (const Event& e : bus.events) {
            if (e.kind == EventKind::replug && t >= e.at_ns) lag -= double(std::min(t - e.at_ns, e.length_ns));
            if (e.kind == EventKind::jump && t >= e.at_ns) lag += double(e.length_ns);
        }
        return double(t) + lag;
    };
    const auto device_clock = [&](std::int64_t t) {
        return std::uint32_t(bus.clock_start + std::uint64_t(std::floor(device_ns(t) * rate)));
    };
    const auto silent = [&](std::int64_t t) {
        return std::any_of(bus.events.begin(), bus.events.end(), [t](const Event& e) {
            return (e.kind == EventKind::replug || e.kind == EventKind::gap) && t >= e.at_ns &&
                   t < e.at_ns + e.length_ns;
        });
    };

    FrameClock clock = make_frame_clock(bus.clock_hz);
    std::vector<FrameResult> results;
    const std::int64_t end = bus.seconds * 1'000'000'000;
    const std::int64_t transfer_ns = bus.microframe_ns * bus.packets;
    std::int64_t last_completion = 0;
    // The frame being sent: its capture time, and its first payload's arrival.
    std::int64_t frame = 0;
    std::int64_t first_arrival = -1;  // none yet

    for (std::int64_t start = 0; start < end; start += transfer_ns) {
        // Completions are reaped in order.
        const std::int64_t completion = std::max(
            last_completion, start + transfer_ns + static_cast<std::int64_t>(completion_delay(bus, start, random)));
        last_completion = completion;
        for (int i = 0; i < bus.packets; ++i) {
            const std::int64_t slot = start + i * bus.microframe_ns;
            const std::int64_t capture = frame * bus.frame_ns;
            const std::int64_t first_slot = capture + bus.capture_latency_ns;
            const std::int64_t first_mf = (first_slot + bus.microframe_ns - 1) / bus.microframe_ns;
            const std::int64_t mf = slot / bus.microframe_ns;
            if (mf < first_mf) continue;  // between frames: no payload
            const bool lost = silent(slot);
            if (!lost && bus.clock_hz != 0) {
                const auto sof = std::uint16_t((bus.first_bus_frame + mf / 8) & 2047);
                add_scr(clock, device_clock(slot), sof,
                        host_origin + payload_bus_time(completion, i, bus.packets, bus.microframe_ns));
            }
            if (!lost && first_arrival < 0) first_arrival = completion;
            if (mf == first_mf + bus.payloads_per_frame - 1) {
                if (first_arrival >= 0 && !silent(first_mf * bus.microframe_ns) && !lost) {
                    std::optional<std::uint32_t> pts;
                    if (bus.clock_hz != 0) pts = device_clock(capture);
                    const FrameTime got = capture_time(clock, pts, host_origin + first_arrival);
                    results.push_back({capture, got.capture_ns - (host_origin + capture), got.flags});
                }
                ++frame;
                first_arrival = -1;
            }
        }
    }
    return results;
}

}  // namespace clock_model
