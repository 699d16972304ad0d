// Whatever the viewer does with its two channels, the camera is not kept
// waiting: a viewer that stops reading standard output still gets every
// button press at once, one that never reads standard error still gets its
// frames, a slow one gets fresh frames and a count of the ones it missed,
// and no record is ever a frame pieced together across a gap in the stream
// (a reader slower than the stream, tavrik itself stopped and continued).
// Each case runs with pipes and with UNIX socketpairs, as a Node or
// Electron parent gives them. The post-run checks hold every record to
// being a frame the camera sent, with no tolerance.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;
using e2e::Nanos;
using e2e::RunResult;
using namespace std::chrono_literals;

constexpr Nanos ms_ns = 1'000'000;

const std::string streaming_line =
    "STATUS Streaming started through libusb. Preview should be active; physical Zoom+/Zoom-/Photo are handled by "
    "helper.";
const std::string clean_exit_line = "STATUS libusb helper exited cleanly.";
const std::string slow_reader_prefix = "STATUS Dropped MJPEG frames for a slow reader: ";
const std::string lost_lines_prefix = "STATUS Lines lost while standard error was not read: ";

Nanos t_of(const json& e) { return e.value("t", Nanos{0}); }

struct Channels {
    const char* name;
    bool sockets;
};

void PrintTo(const Channels& c, std::ostream* os) { *os << c.name; }

e2e::RunPlan plan_for(const Channels& c, json scenario, int width = 1920, int height = 1080) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.args = {"--width", std::to_string(width), "--height", std::to_string(height)};
    plan.stdout_socket = c.sockets;
    plan.stderr_socket = c.sockets;
    return plan;
}

int count_lines(const RunResult& r, const std::string& text) {
    return static_cast<int>(
        std::count_if(r.lines.begin(), r.lines.end(), [&](const e2e::Line& l) { return l.text == text; }));
}

// The last running total a line with `prefix` gave, 0 when none came.
std::uint64_t last_total(const RunResult& r, const std::string& prefix) {
    std::uint64_t total = 0;
    for (const e2e::Line& line : r.lines)
        if (line.text.rfind(prefix, 0) == 0) total = std::stoull(line.text.substr(prefix.size()));
    return total;
}

Nanos percentile(std::vector<Nanos> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

class ViewerStalls : public ::testing::TestWithParam<Channels> {};

// The viewer stops reading standard output for five seconds while the
// photo button is pressed once a second and the zoom buttons twice. Every
// press is reported once, as soon as the camera sent it (the goal is a few
// milliseconds; the bound here only has to tell that from the seconds a
// held-up completion handler costs).
TEST_P(ViewerStalls, PausedStandardOutputCostsNoPress) {
    json events = json::array();
    for (int s = 1; s <= 5; ++s) events.push_back({{"at", s}, {"kind", "press"}});
    events.push_back({{"at", 1.5}, {"kind", "zoom"}, {"value", "33 00"}});
    events.push_back({{"at", 2.0}, {"kind", "zoom"}, {"value", "00 00"}});
    events.push_back({{"at", 3.5}, {"kind", "zoom"}, {"value", "32 00"}});
    events.push_back({{"at", 4.0}, {"kind", "zoom"}, {"value", "00 00"}});
    e2e::Run run = e2e::start(plan_for(GetParam(), {{"events", events}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 1)) << e2e::describe(run);
    e2e::pause_reading(run);
    int photos = 0;
    ASSERT_TRUE(e2e::wait_for_line(run, [&](const e2e::Line& l) { return l.text == "EVENT PHOTO" && ++photos == 5; }))
        << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_line(run, "EVENT ZOOM_OUT")) << e2e::describe(run);
    e2e::resume_reading(run);
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(count_lines(r, "EVENT PHOTO"), 5);
    EXPECT_EQ(count_lines(r, "EVENT ZOOM_IN"), 1);
    EXPECT_EQ(count_lines(r, "EVENT ZOOM_OUT"), 1);
    // Each press against the line that reported it, in order.
    const auto presses =
        e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", std::string()) == "press"; });
    std::vector<Nanos> reported;
    for (const e2e::Line& l : r.lines)
        if (l.text == "EVENT PHOTO") reported.push_back(l.t);
    ASSERT_EQ(presses.size(), 5u);
    ASSERT_EQ(reported.size(), 5u);
    Nanos worst = 0;
    for (size_t i = 0; i < 5; ++i) {
        const Nanos latency = reported[i] - t_of(presses[i]);
        EXPECT_GE(latency, 0) << "press " << i;
        EXPECT_LT(latency, 1000 * ms_ns) << "press " << i << " reported " << latency / ms_ns << " ms after it was sent";
        worst = std::max(worst, latency);
    }
    // The reader really was away for all of them.
    EXPECT_TRUE(std::none_of(r.records.begin(), r.records.end(), [&](const e2e::Record& rec) {
        return rec.t > t_of(presses.front()) && rec.t < reported.back();
    })) << "the reader took records during the pause";
    RecordProperty("worst_press_latency_us", static_cast<int>(worst / 1000));
}

// Standard error is never read, on a 4 KiB pipe (or socket), while the zoom
// control changes every 20 ms and is read every 10 ms: some fifty lines a
// second. Records go on flowing for the whole run; once the viewer reads
// again, every button event is there, and one line says how many status
// lines were given up. (Twenty seconds: the line writer of old blocked after
// about twelve.)
TEST_P(ViewerStalls, UnreadStandardErrorNeverStopsTheVideo) {
    json events = json::array();
    for (int k = 0; k < 1100; ++k)
        events.push_back({{"at", 0.5 + 0.02 * k}, {"kind", "zoom"}, {"value", k % 2 ? "00 00" : "33 00"}});
    e2e::RunPlan plan = plan_for(GetParam(), {{"events", events}}, 640, 480);
    plan.args.insert(plan.args.end(), {"--zoom-poll-ms", "10"});
    plan.stderr_pipe_size = 4096;
    e2e::Run run = e2e::start(plan);
    e2e::pause_stderr_reading(run);
    ASSERT_TRUE(e2e::wait_for_records(run, 1)) << e2e::describe(run);
    // Every two seconds for twenty, new records.
    std::vector<size_t> counts = {e2e::records_so_far(run)};
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(2s);
        counts.push_back(e2e::records_so_far(run));
    }
    e2e::resume_stderr_reading(run);
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    for (size_t i = 1; i < counts.size(); ++i)
        EXPECT_GE(counts[i] - counts[i - 1], 10u)
            << "records stalled between " << 2 * (i - 1) << " and " << 2 * i << " s";
    const std::uint64_t lost = last_total(r, lost_lines_prefix);
    EXPECT_GT(lost, 0u) << "the queue never filled: was standard error really left unread?";
    // The debounce gives a zoom event at most every 300 ms: some 60 in the
    // run; none of them was given up for the status lines.
    const int zoom_events = count_lines(r, "EVENT ZOOM_IN");
    EXPECT_GE(zoom_events, 30);
    EXPECT_EQ(r.lines.back().text, clean_exit_line);
    RecordProperty("lines_lost", static_cast<int>(lost));
    RecordProperty("zoom_events", zoom_events);
}

// A viewer that takes five frames a second of a 30 frames a second stream:
// each frame it gets is fresh (the goal: within two of its own periods of the
// camera's end of the frame; the bound here is generous), and the frames it
// missed are counted in the drop line.
TEST_P(ViewerStalls, SlowReaderGetsFreshFramesAndTheCountOfTheRest) {
    e2e::Run run = e2e::start(plan_for(GetParam(), {}, 640, 480));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming_line)) << e2e::describe(run);
    e2e::read_records_paced(run, 200ms);
    ASSERT_TRUE(e2e::wait_for_records(run, 30)) << e2e::describe(run);
    const Nanos stop = e2e::monotonic_now();
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    std::map<std::uint32_t, Nanos> frame_end;  // by CRC-32: when the camera's last payload of it was reaped
    for (const json& f : e2e::events(r.trace, "frame")) frame_end[*e2e::crc_field(f)] = f.value("t_complete", t_of(f));
    std::vector<Nanos> ages;
    for (const e2e::Record& rec : r.records) {
        if (rec.t > stop) break;  // after the stop the reader drains at full speed
        const auto it = frame_end.find(test_support::crc32(rec.image));
        ASSERT_NE(it, frame_end.end());
        ages.push_back(rec.t - it->second);
    }
    ASSERT_GE(ages.size(), 20u);
    EXPECT_LT(percentile(ages, 0.5), 600 * ms_ns);
    EXPECT_LT(percentile(ages, 0.9), 1000 * ms_ns);
    // Every frame the camera finished went out or was counted as dropped,
    // but for those around the stop.
    const std::uint64_t dropped = last_total(r, slow_reader_prefix);
    size_t sent_before_stop = 0;
    for (const json& f : e2e::events(r.trace, "frame"))
        if (!f.contains("faults") && f.value("t_complete", t_of(f)) < stop) ++sent_before_stop;
    EXPECT_GE(dropped, 50u);
    EXPECT_LE(r.records.size() + dropped, frame_end.size());
    // (A frame a loaded machine lost payloads of is dropped as damaged.)
    const std::uint64_t damaged = last_total(r, "STATUS Dropped damaged MJPEG frames: ");
    EXPECT_GE(r.records.size() + dropped + damaged + 3, sent_before_stop);
    RecordProperty("age_p50_ms", static_cast<int>(percentile(ages, 0.5) / ms_ns));
    RecordProperty("age_p99_ms", static_cast<int>(percentile(ages, 0.99) / ms_ns));
    RecordProperty("dropped_for_reader", static_cast<int>(dropped));
}

// A reader at 6 MB/s of a 7 MB/s stream (1080p at 30 frames a second):
// frames are dropped for it, never joined across a gap, never cut.
TEST_P(ViewerStalls, ReaderSlowerThanTheStreamGetsOnlyCameraFrames) {
    e2e::Run run = e2e::start(plan_for(GetParam(), {}));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming_line)) << e2e::describe(run);
    e2e::read_slowly(run, 60000, 10ms);
    ASSERT_TRUE(e2e::wait_for_records(run, 150)) << e2e::describe(run);
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_GT(last_total(r, slow_reader_prefix), 0u) << "the reader kept up: was it slower than the stream?";
    for (const e2e::Record& rec : r.records) EXPECT_TRUE(e2e::decode_jpeg(rec.image).ok);
}

// tavrik itself is stopped and continued thirty times (SIGSTOP, SIGCONT),
// for longer than its queued transfers cover: the camera's payloads in the
// pauses are lost, and the frames they belonged to never become records.
// Once with camsim's payload headers carrying an SCR (its SOF counter shows
// the gap too), once with bare two-byte headers (only the timing of the
// transfers does).
TEST_P(ViewerStalls, ProcessStoppedAndContinuedNeverJoinsFramesAcrossTheGap) {
    for (const int header : {12, 2}) {
        SCOPED_TRACE("payload headers of " + std::to_string(header) + " bytes");
        e2e::Run run = e2e::start(plan_for(GetParam(), {{"stream", {{"header", header}}}}));
        ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
        // Pauses just over what the queue covers leave gaps of a few
        // milliseconds, which may fall inside a frame (a 1080p frame takes
        // some 10 ms of the bus); longer ones take whole frames.
        const int pause_ms[] = {34, 37, 40, 77, 151};
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(e2e::send_signal(run, SIGSTOP));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms[i % 5]));
            ASSERT_TRUE(e2e::send_signal(run, SIGCONT));
            std::this_thread::sleep_for(100ms);
        }
        e2e::send_signal(run, SIGTERM);
        const RunResult r = e2e::finish(run);
        SCOPED_TRACE(e2e::describe(r));

        EXPECT_EQ(r.exit, e2e::exited(0));
        size_t hit = 0;  // frames the pauses took payloads of
        for (const json& f : r.trace)
            hit += f.value("ev", std::string()) == "frame_lost" ||
                   (f.value("ev", std::string()) == "frame" &&
                    f.value("faults", std::string()).find("gap") != std::string::npos);
        EXPECT_GT(hit, 0u) << "no frame lost payloads: did the pauses stop tavrik?";
        for (const e2e::Record& rec : r.records) EXPECT_TRUE(e2e::decode_jpeg(rec.image).ok);
        RecordProperty("frames_hit_by_pauses_header_" + std::to_string(header), static_cast<int>(hit));
    }
}

// A viewer that stops reading both channels and then asks for the stop:
// the camera is handed back at once, and tavrik ends within the README's
// bound (a second for a reader that takes nothing, ten at most) however
// full the channels are.
TEST_P(ViewerStalls, StopWithNobodyReadingEndsInTimeWithTheCameraBack) {
    e2e::RunPlan plan = plan_for(GetParam(), {});
    plan.waive.record_stream = "the stop may cut the record under way short (status 3)";
    plan.waive.lines_whole = "standard error, never read again, is given up after the stop";
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    e2e::pause_reading(run);
    e2e::pause_stderr_reading(run);
    std::this_thread::sleep_for(500ms);
    const Nanos stop = e2e::monotonic_now();
    e2e::send_signal(run, SIGTERM);
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 20s);
    const Nanos exited = e2e::monotonic_now();
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value()) << "still running 20 s after the stop";
    EXPECT_TRUE(*exit == e2e::exited(0) || *exit == e2e::exited(3)) << *exit;
    EXPECT_LT(exited - stop, 13'000 * ms_ns);
    const json* release = e2e::first_event(r.trace, "ioctl", [](const json& e) {
        return e.value("req", std::string()) == "RELEASEINTERFACE" && e.value("if", -1) == 0;
    });
    ASSERT_NE(release, nullptr);
    EXPECT_LT(t_of(*release) - stop, 2'000 * ms_ns) << "the camera waited for the reader";
    RecordProperty("stop_to_exit_ms", static_cast<int>((exited - stop) / ms_ns));
    RecordProperty("stop_to_release_ms", static_cast<int>((t_of(*release) - stop) / ms_ns));
}

// The viewer goes away in the middle of a record, leaving the rest of it
// unread in the channel for ever: tavrik must not take those bytes for a
// reader that is merely slow. Its next record fails, and the run ends by
// itself with status 3, the camera handed back.
TEST_P(ViewerStalls, ReaderGoneInsideARecordEndsTheRun) {
    e2e::RunPlan plan = plan_for(GetParam(), {}, 640, 480);
    plan.waive.record_stream = "the reader leaves inside a record";
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    ASSERT_TRUE(e2e::pause_reading_at_record_start(run)) << e2e::describe(run);
    e2e::close_stdout_reader(run);
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 20s);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value()) << "still running 20 s after the reader went";
    EXPECT_EQ(*exit, e2e::exited(3));
    EXPECT_EQ(count_lines(r, "ERROR cannot write frame record: Broken pipe"), 1);
}

INSTANTIATE_TEST_SUITE_P(Channels, ViewerStalls, ::testing::Values(Channels{"Pipes", false}, Channels{"Sockets", true}),
                         [](const ::testing::TestParamInfo<Channels>& info) { return info.param.name; });

}  // namespace
