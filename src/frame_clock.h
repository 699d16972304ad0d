// The capture time of each frame on the host's CLOCK_MONOTONIC, recovered
// from the camera's own clock.
//
// A UVC camera stamps its payload headers with its source clock: PTS, the
// clock at the moment the frame was captured (the same in every payload of
// the frame), and SCR, the clock at the moment the payload went on the bus
// together with the 11-bit number of that bus frame (the SOF counter). Both
// clocks are 32 bits at dwClockFrequency and wrap. The camera's clock is not
// the host's: it runs off its own crystal, so it drifts (tens to hundreds of
// ppm) and starts wherever the camera started.
//
// The kernel's driver maps device clock to SOF and SOF to host time, reading
// the host controller's frame counter beside each SCR. libusb gives a user
// space host no such counter. What it gives is the completion time of every
// transfer and, in an isochronous transfer, the order of its packets: packet
// i of n went on the bus (n - i) service intervals before the last one ended,
// and the transfer completes just after that end. So every SCR comes with a
// host time of its own bus slot, late by the completion's delay (a few tens
// of microseconds on an idle machine, milliseconds when the host is busy) and
// never early. The fit below maps device clock straight to host time over a
// window of those samples:
//   - the slope is measured, not taken from dwClockFrequency: the lowest
//     sample (least delay) of each half of a longer history (the least
//     delayed sample of every quarter second over 16 s) gives two points of
//     the line, so the drift of the camera's crystal is followed, and a
//     second or two of a loaded host (every completion late) cannot tilt it;
//   - the offset is the lower envelope, the least (host - line) over the
//     window: the delays only ever add, so the minimum is the best estimate
//     of when the bus slot really was, while a mean would carry every
//     scheduling hiccup into the result;
//   - a frame's PTS, unwrapped against the newest sample, goes through the
//     line.
// The SOF counter is used as a check of the camera's clock: between two
// samples it advances with the bus (one per millisecond, modulo 2048), and a
// device clock that disagrees with it has jumped (a re-plugged or reset
// camera), so the fit starts again.
//
// Plain numbers in, plain numbers out; tavrik's payload handler feeds it and
// tests feed it made-up buses.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

// The host time of the bus slot an isochronous packet went out in: the
// transfer completed at `completion_ns`, packet `index` of `count`, one
// packet per `interval_ns` (125 us at high speed with bInterval 1). A bulk
// payload's SCR names the moment its first packet went out: pass index 0 of
// 1 and, as interval_ns, the time the payload took on the bus (its length at
// the bus's rate), as far as it is known.
std::int64_t payload_bus_time(std::int64_t completion_ns, int index, int count, std::int64_t interval_ns);

struct ClockSample {
    std::int64_t device = 0;  // the SCR clock, unwrapped: ticks since the fit began
    std::int64_t host = 0;    // CLOCK_MONOTONIC ns of the payload's bus slot
};

// A straight line device ticks -> host ns over the window.
struct ClockFit {
    std::int64_t device0 = 0;  // a device time on the line
    std::int64_t host0 = 0;    // the host time there
    double ns_per_tick = 0;
};

// What makes the fit start again, for the caller's log and for tests.
enum class ClockReset : std::uint8_t {
    none,
    first,  // the first sample after creation or reset_clock()
    gap,    // no sample for longer than the window can bridge safely
    jump,   // the camera's clock disagrees with the bus's frame counter
    early,  // a payload would have arrived before it was sent: the clock jumped
    drift,  // every sample for a while lies far off the line: the clock was re-based
};

struct FrameClock {
    std::uint32_t hz = 0;  // dwClockFrequency; 0 for a camera that sends no clock
    // The window: samples over at most this much device time, at most one
    // per bus frame (as the kernel's driver takes them), and of those only
    // the least delayed of every 16 ms of device time: the lower envelope
    // is made of the least delayed ones anyway, and a fit per frame over
    // two thousand samples would cost more than the rest of a frame's work.
    std::int64_t window_ns = 2'000'000'000;
    std::deque<ClockSample> samples;  // oldest first
    // For the slope: the least-delayed sample of each quarter second of
    // device time, over 16 s, oldest first.
    std::deque<ClockSample> history;
    std::optional<double> history_slope;  // measured as each quarter second of history begins
    std::uint32_t last_scr = 0;
    std::int64_t last_device = 0;  // last_scr unwrapped: the newest sample's device time
    std::uint16_t last_sof = 0;
    std::int64_t last_host = 0;
    // Samples far above the line since this device time (or none).
    std::optional<std::int64_t> off_line_since;
    // The fit new samples are checked against, renewed every few samples.
    std::optional<ClockFit> check_fit;
    int samples_since_fit = 0;
    // Set by a reset, taken by the next frame's capture_time().
    bool reset_pending = false;
    ClockReset last_reset = ClockReset::none;
};

FrameClock make_frame_clock(std::uint32_t clock_hz);

// Forgets the window, e.g. when the stream starts again or the camera was
// re-plugged; the next frame is marked re-timed.
void reset_clock(FrameClock& clock);

// One payload's SCR: the 32-bit source clock, the 11-bit SOF counter and the
// host time of its bus slot (payload_bus_time). Returns why the fit started
// again, or none.
ClockReset add_scr(FrameClock& clock, std::uint32_t scr, std::uint16_t sof, std::int64_t host_ns);

// The fit of the window, or nothing while it holds no sample.
std::optional<ClockFit> fit_clock(const FrameClock& clock);

enum FrameTimeFlags : std::uint16_t {
    frame_time_retimed = 1u << 0,  // the fit started again since the previous frame
    frame_time_arrival = 1u << 1,  // no clock from the camera: the first payload's arrival
};

struct FrameTime {
    std::int64_t capture_ns = 0;
    std::uint16_t flags = 0;
};

// The capture time of a frame whose payloads carried `pts` (nothing when the
// camera sends none) and whose first payload arrived at `first_arrival_ns`.
// Without a PTS or a fit the arrival time stands, flagged.
FrameTime capture_time(FrameClock& clock, std::optional<std::uint32_t> pts, std::int64_t first_arrival_ns);

// The same time from the fit as it stands, touching nothing: nothing when
// there is no fit or the PTS does not fit the clock.
std::optional<std::int64_t> capture_on_fit(const FrameClock& clock, std::uint32_t pts, std::int64_t first_arrival_ns);
