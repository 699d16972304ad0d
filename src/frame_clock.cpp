#include "frame_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;
// The longest silence the 32-bit clock is unwrapped across: beyond it (or a
// quarter of the clock's wrap, for a fast clock) the window is stale.
constexpr std::int64_t max_gap_ns = ns_per_s;
// Below this span of device time the slope is dwClockFrequency's: two
// points closer together measure host jitter rather than drift. From the
// longer span on, the slope comes from the history instead of the window.
constexpr std::int64_t min_slope_span_ns = 1'000'000'000;
constexpr std::int64_t history_slope_span_ns = 4'000'000'000;
constexpr std::int64_t history_bucket_ns = 250'000'000;
constexpr std::int64_t history_ns = 16'000'000'000;
// The SOF counter and the device clock may disagree by a bus frame or two
// (the SOF is the frame the slot lies in) and by a clock that is off its
// stated frequency by up to 0.2 %.
constexpr double sof_tolerance_ms = 2.0;
constexpr double sof_tolerance_rate = 0.002;
constexpr double window_slope_limit = 0.0005;
// A sample this far below the line arrived before it was sent.
constexpr double early_limit_ns = 5e6;
// A sample this far above the line is late or the clock was re-based; a
// host is never late for this long on end.
constexpr double off_line_limit_ns = 50e6;
constexpr std::int64_t off_line_reset_ns = 250'000'000;
constexpr std::size_t max_samples = 4096;
constexpr std::int64_t window_bucket_ns = 16'000'000;
// The check of new samples against the line needs it to a few
// microseconds only (its limits are milliseconds): a line 64 samples old
// is off by 6 us at 100 ppm.
constexpr int refit_every = 64;

double nominal_ns_per_tick(const FrameClock& clock) { return double(ns_per_s) / double(clock.hz); }

std::int64_t ticks_for(const FrameClock& clock, std::int64_t ns) {
    return static_cast<std::int64_t>(double(ns) / nominal_ns_per_tick(clock));
}

std::int64_t gap_limit_ns(const FrameClock& clock) {
    const auto quarter_wrap = static_cast<std::int64_t>(double(1ull << 30) * nominal_ns_per_tick(clock));
    return std::min(max_gap_ns, quarter_wrap);
}

void begin_fit(FrameClock& clock, std::uint32_t scr, std::uint16_t sof, std::int64_t host_ns) {
    clock.samples.clear();
    clock.samples.push_back({0, host_ns});
    clock.history.assign(1, ClockSample{0, host_ns});
    clock.history_slope.reset();
    clock.last_scr = scr;
    clock.last_device = 0;
    clock.last_sof = sof;
    clock.last_host = host_ns;
    clock.off_line_since.reset();
    clock.check_fit.reset();
}

ClockReset restart(FrameClock& clock, ClockReset why, std::uint32_t scr, std::uint16_t sof, std::int64_t host_ns) {
    begin_fit(clock, scr, sof, host_ns);
    clock.reset_pending = true;
    clock.last_reset = why;
    return why;
}

// Whether `ticks` of device clock fit the SOF counter's advance.
bool agrees_with_sof(const FrameClock& clock, std::int64_t ticks, std::uint16_t sof) {
    const double device_ms = double(ticks) * nominal_ns_per_tick(clock) / 1e6;
    const int bus_ms = (sof - clock.last_sof) & 2047;
    double off = std::fmod(double(bus_ms) - device_ms, 2048.0);
    if (off < -1024) off += 2048;
    if (off > 1024) off -= 2048;
    return std::abs(off) <= sof_tolerance_ms + device_ms * sof_tolerance_rate;
}

// Host time above the nominal line through `origin`.
double above_nominal(const FrameClock& clock, const ClockSample& s, const ClockSample& origin) {
    return double(s.host - origin.host) - double(s.device - origin.device) * nominal_ns_per_tick(clock);
}

// The least delayed sample of each window bucket stands for it.
void add_to_window(FrameClock& clock, const ClockSample& sample) {
    const std::int64_t bucket = ticks_for(clock, window_bucket_ns);
    auto& w = clock.samples;
    if (w.empty() || sample.device / bucket != w.back().device / bucket) {
        w.push_back(sample);
    } else if (above_nominal(clock, sample, w.back()) < 0) {
        w.back() = sample;
    }
}

// True when the sample began a new quarter second.
bool add_to_history(FrameClock& clock, const ClockSample& sample) {
    const std::int64_t bucket = ticks_for(clock, history_bucket_ns);
    auto& h = clock.history;
    bool began = false;
    if (h.empty() || sample.device / bucket != h.back().device / bucket) {
        h.push_back(sample);
        began = true;
    } else if (above_nominal(clock, sample, h.back()) < 0) {
        h.back() = sample;
    }
    while (sample.device - h.front().device > ticks_for(clock, history_ns)) h.pop_front();
    return began;
}

// The slope through the least-delayed sample of each half of `points`, or
// nothing when they span less than `least_ns`.
template <typename Points>
std::optional<double> slope_of_halves(const FrameClock& clock, const Points& points, std::int64_t least_ns) {
    if (points.size() < 2) return std::nullopt;
    const ClockSample& first = points.front();
    const std::int64_t span = points.back().device - first.device;
    if (double(span) * nominal_ns_per_tick(clock) < double(least_ns)) return std::nullopt;
    const std::int64_t middle = first.device + span / 2;
    const ClockSample* low[2] = {nullptr, nullptr};
    for (const ClockSample& s : points) {
        const ClockSample*& best = low[s.device < middle ? 0 : 1];
        if (best == nullptr || above_nominal(clock, s, first) < above_nominal(clock, *best, first)) best = &s;
    }
    if (!low[0] || !low[1] || low[1]->device == low[0]->device) return std::nullopt;
    return nominal_ns_per_tick(clock) + (above_nominal(clock, *low[1], first) - above_nominal(clock, *low[0], first)) /
                                            double(low[1]->device - low[0]->device);
}

double line_at(const ClockFit& fit, std::int64_t device) {
    return double(fit.host0) + double(device - fit.device0) * fit.ns_per_tick;
}

}  // namespace

std::int64_t payload_bus_time(std::int64_t completion_ns, int index, int count, std::int64_t interval_ns) {
    return completion_ns - std::int64_t(count - index) * interval_ns;
}

FrameClock make_frame_clock(std::uint32_t clock_hz) {
    FrameClock clock;
    clock.hz = clock_hz;
    return clock;
}

void reset_clock(FrameClock& clock) {
    clock.samples.clear();
    clock.history.clear();
    clock.history_slope.reset();
    clock.off_line_since.reset();
    clock.check_fit.reset();
    clock.reset_pending = true;
    clock.last_reset = ClockReset::none;
}

ClockReset add_scr(FrameClock& clock, std::uint32_t scr, std::uint16_t sof, std::int64_t host_ns) {
    if (clock.hz == 0) return ClockReset::none;
    sof &= 2047;
    if (clock.samples.empty()) {
        begin_fit(clock, scr, sof, host_ns);
        clock.last_reset = ClockReset::first;
        return ClockReset::first;
    }
    // Samples arrive out of host order when one transfer completes late and
    // the next on time, so only a long silence counts here.
    if (host_ns - clock.last_host > gap_limit_ns(clock)) return restart(clock, ClockReset::gap, scr, sof, host_ns);
    // One sample per bus frame, as the kernel's driver keeps them: the
    // payloads of one transfer share their completion's delay, so more
    // would only weigh that transfer more.
    if (sof == clock.last_sof) return ClockReset::none;

    const std::int64_t ticks = std::int64_t(std::uint32_t(scr - clock.last_scr));
    const std::int64_t host_step = std::max<std::int64_t>(host_ns - clock.last_host, 0);
    if (double(ticks) * nominal_ns_per_tick(clock) > double(host_step) + double(gap_limit_ns(clock)) / 4 ||
        !agrees_with_sof(clock, ticks, sof))
        return restart(clock, ClockReset::jump, scr, sof, host_ns);

    const ClockSample sample{clock.last_device + ticks, host_ns};
    if (!clock.check_fit || clock.samples_since_fit >= refit_every) {
        clock.check_fit = fit_clock(clock);
        clock.samples_since_fit = 0;
    }
    ++clock.samples_since_fit;
    const double residual = double(host_ns) - line_at(*clock.check_fit, sample.device);
    if (residual < -early_limit_ns) return restart(clock, ClockReset::early, scr, sof, host_ns);
    if (residual <= off_line_limit_ns) {
        clock.off_line_since.reset();
    } else if (!clock.off_line_since) {
        clock.off_line_since = sample.device;
    } else if (sample.device - *clock.off_line_since >= ticks_for(clock, off_line_reset_ns)) {
        return restart(clock, ClockReset::drift, scr, sof, host_ns);
    }

    add_to_window(clock, sample);
    // The history's slope moves with its quarter seconds: it is measured
    // again as each begins, not for every frame.
    if (add_to_history(clock, sample))
        clock.history_slope = slope_of_halves(clock, clock.history, history_slope_span_ns);
    clock.last_scr = scr;
    clock.last_device = sample.device;
    clock.last_sof = sof;
    clock.last_host = std::max(clock.last_host, host_ns);
    const std::int64_t window_ticks = ticks_for(clock, clock.window_ns);
    while (clock.samples.size() > max_samples || sample.device - clock.samples.front().device > window_ticks)
        clock.samples.pop_front();
    return ClockReset::none;
}

std::optional<ClockFit> fit_clock(const FrameClock& clock) {
    if (clock.samples.empty() || clock.hz == 0) return std::nullopt;
    const ClockSample& newest = clock.samples.back();
    const double nominal = nominal_ns_per_tick(clock);
    // Host time above the line of `slope` through the newest sample.
    const auto above = [&](const ClockSample& s, double slope) {
        return double(s.host - newest.host) - double(s.device - newest.device) * slope;
    };

    // No crystal is off by more than the SOF check lets through: a slope
    // beyond that is the host's delays, not the camera's clock. From the
    // short window of the first seconds, where one loaded second at one end
    // tilts it, it is held closer still: a crystal's tens of ppm pass, and a
    // slope held there is off by at most 0.8 ms over the window.
    double limit = sof_tolerance_rate;
    std::optional<double> slope = clock.history_slope;
    if (!slope) {
        slope = slope_of_halves(clock, clock.samples, min_slope_span_ns);
        limit = window_slope_limit;
    }
    if (!slope) slope = nominal;
    *slope = std::clamp(*slope, nominal * (1 - limit), nominal * (1 + limit));
    // The lower envelope: no payload arrives before it was sent.
    double least = std::numeric_limits<double>::infinity();
    for (const ClockSample& s : clock.samples) least = std::min(least, above(s, *slope));
    return ClockFit{newest.device, newest.host + static_cast<std::int64_t>(std::llround(least)), *slope};
}

std::optional<std::int64_t> capture_on_fit(const FrameClock& clock, std::uint32_t pts, std::int64_t first_arrival_ns) {
    const std::optional<ClockFit> fit = fit_clock(clock);
    if (!fit) return std::nullopt;
    // The PTS lies shortly before the newest SCR (or just after it, for a
    // frame whose first payload comes before the sample): the signed
    // difference unwraps it.
    const auto ahead = std::int64_t(std::int32_t(pts - clock.last_scr));
    const double capture = line_at(*fit, clock.last_device + ahead);
    // A camera cannot capture a frame after it sent it, nor long before: a
    // PTS that says so is not on the clock of its SCR.
    if (capture > double(first_arrival_ns) + 1e6 || capture < double(first_arrival_ns) - 1e9) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(capture));
}

FrameTime capture_time(FrameClock& clock, std::optional<std::uint32_t> pts, std::int64_t first_arrival_ns) {
    FrameTime time;
    if (clock.reset_pending) time.flags |= frame_time_retimed;
    clock.reset_pending = false;
    const std::optional<std::int64_t> capture = pts ? capture_on_fit(clock, *pts, first_arrival_ns) : std::nullopt;
    if (!capture) {
        time.capture_ns = first_arrival_ns;
        time.flags |= frame_time_arrival;
        return time;
    }
    time.capture_ns = *capture;
    return time;
}
