// --frame-info under the emulated camera: every frame record comes right
// after its info record, whose sequence number, loss count and capture time
// are held to what camsim's trace says the camera did: which frames it sent
// (each JPEG names its own frame), when it captured each one, and which the
// host lost or the reader was too slow for. The photo line names the frame
// the camera was sending at the press.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t ms = 1'000'000;
// The recovered capture time against the trace's: generous on a shared
// machine (the benchmark gives the real figures, well under 1 ms).
constexpr std::int64_t capture_bound_ns = 5 * ms;
// The first frames of a connection are timed from a fit of a few transfers,
// all as late as the start makes them (under a sanitizer, several ms).
constexpr std::int64_t settling_bound_ns = 50 * ms;
constexpr int settling_frames = 5;
constexpr std::uint64_t info_record_bytes = 8 + 48;
constexpr std::uint16_t flag_retimed = 0x0002;
constexpr std::uint16_t flag_arrival = 0x0004;
constexpr std::uint16_t flag_has_pts = 0x0008;

e2e::RunPlan camera(const json& scenario, double seconds) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--width", "640", "--height", "480", "--frame-info"};
    plan.scenario = scenario;
    plan.camsim_args = {"--seconds", std::to_string(seconds)};
    return plan;
}

// The trace's video frames by their number.
std::map<std::uint64_t, json> trace_frames(const e2e::RunResult& r) {
    std::map<std::uint64_t, json> frames;
    for (const json& f : e2e::events(r.trace, "frame", [](const json& e) { return !e.value("still", false); }))
        frames[f["seq"].get<std::uint64_t>()] = f;
    return frames;
}

struct Expect {
    bool camera_clock = true;     // capture times from the camera's clock, else arrival times
    std::int64_t gap_after = -1;  // host time of a re-plug: numbers may skip frames the camera began while unplugged
};

// Holds every record's info to the trace. Returns the losses the records
// report in all.
std::uint64_t expect_infos_match_trace(const e2e::RunResult& r, const Expect& expect) {
    const std::map<std::uint64_t, json> frames = trace_frames(r);
    std::uint64_t lost = 0;
    const e2e::Record* previous = nullptr;
    std::uint64_t previous_number = 0;
    int in_connection = 0;  // frames since the start or the re-plug
    for (const e2e::Record& record : r.records) {
        SCOPED_TRACE("record at offset " + std::to_string(record.offset));
        EXPECT_TRUE(record.info.has_value());
        if (!record.info) return lost;
        const tavrik_frame_info& info = *record.info;
        EXPECT_EQ(record.info_offset + info_record_bytes, record.offset) << "the info record is right before its frame";
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.width, 640);
        EXPECT_EQ(info.height, 480);
        EXPECT_LE(info.first_arrival_ns, info.last_arrival_ns);
        const std::optional<std::uint64_t> number = e2e::camsim_frame_number(record.image);
        EXPECT_TRUE(number.has_value());
        if (!number || !frames.contains(*number)) continue;
        const json& truth = frames.at(*number);
        if ((info.flags & flag_retimed) != 0) in_connection = 0;
        const double bound = double(++in_connection > settling_frames ? capture_bound_ns : settling_bound_ns);
        if (expect.camera_clock) {
            EXPECT_EQ(info.flags & flag_arrival, 0);
            EXPECT_NE(info.flags & flag_has_pts, 0);
            EXPECT_EQ(info.pts, truth["pts"].get<std::uint32_t>());
            EXPECT_NEAR(double(info.capture_ns), double(truth["t_capture"].get<std::int64_t>()), bound)
                << "frame " << *number;
        } else {
            EXPECT_NE(info.flags & flag_arrival, 0);
            EXPECT_EQ(info.capture_ns, info.first_arrival_ns);
            EXPECT_GE(info.first_arrival_ns, truth["t_first_sent"].get<std::int64_t>());
        }
        if (previous != nullptr && previous->info) {
            const tavrik_frame_info& before = *previous->info;
            EXPECT_GT(info.capture_ns, before.capture_ns) << "capture times increase";
            EXPECT_EQ(info.lost_before + 1, info.sequence - before.sequence) << "the loss count fills the gap";
            const bool across_replug = expect.gap_after >= 0 &&
                                       frames.at(previous_number)["t_capture"].get<std::int64_t>() < expect.gap_after &&
                                       truth["t_capture"].get<std::int64_t>() > expect.gap_after;
            if (!across_replug) {
                EXPECT_EQ(info.sequence - before.sequence, *number - previous_number)
                    << "numbers step as the camera's frames do, frame " << *number;
            } else {
                EXPECT_LE(info.sequence - before.sequence, *number - previous_number);
            }
        }
        lost += info.lost_before;
        previous = &record;
        previous_number = *number;
    }
    return lost;
}

struct ClockCase {
    const char* name;
    json scenario;
    bool camera_clock;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class FrameInfoClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(FrameInfoClock, EveryFrameComesAfterItsInfoWithTheTraceNumbersAndTimes) {
    const ClockCase& c = GetParam();
    const e2e::RunResult r = e2e::run_to_completion(camera(c.scenario, 4));
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_GE(r.records.size(), 60u);
    EXPECT_EQ(expect_infos_match_trace(r, {c.camera_clock, -1}), 0u) << "nothing was lost";
    EXPECT_EQ(r.records.front().info->flags & flag_retimed, 0) << "the first fit is no re-timing";
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, FrameInfoClock,
    ::testing::Values(ClockCase{"ClockOnTime", json::object(), true},
                      ClockCase{"ClockDrifting100ppm", {{"stream", {{"drift_ppm", 100}}}}, true},
                      ClockCase{"ClockDriftingMinus100ppm", {{"stream", {{"drift_ppm", -100}}}}, true},
                      ClockCase{"NoClockInTheHeaders", {{"stream", {{"header", 2}}}}, false},
                      ClockCase{
                          "BulkCamera", {{"camera", {{"kind", "bulk"}}}, {"stream", {{"drift_ppm", 100}}}}, true}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// Frames the camera damaged, frames lost with a failed transfer on the bus
// and frames dropped while the reader took nothing: each keeps its number,
// and the next frame that comes out counts them.
TEST(FrameInfo, LostDamagedAndDroppedFramesShowAsGapsTheLossCountFills) {
    const json scenario = {
        {"faults",
         {{"frames", {{{"from", 20}, {"count", 2}, {"kind", "err"}}, {{"from", 35}, {"kind", "truncate"}}}},
          {"urbs", {{{"n", 150}, {"status", "EPROTO"}}, {{"n", 151}, {"status", "EPROTO"}}}}}},
        {"stream", {{"drift_ppm", 100}}}};
    e2e::RunPlan plan = camera(scenario, 6);
    plan.waive.damaged_records = -1;
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 90)) << e2e::describe(run);
    // A reader that takes five frames a second for a while: tavrik keeps
    // the newest frame and drops the ones it replaces.
    e2e::read_records_paced(run, 200ms);
    const std::size_t paced = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, paced + 6)) << e2e::describe(run);
    e2e::resume_reading(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_GE(r.records.size(), 100u);
    const std::uint64_t lost = expect_infos_match_trace(r, {true, -1});

    // Every frame of the trace between the first and the last record that
    // did not come out is counted once.
    const std::map<std::uint64_t, json> frames = trace_frames(r);
    const std::uint64_t first = *e2e::camsim_frame_number(r.records.front().image);
    const std::uint64_t last = *e2e::camsim_frame_number(r.records.back().image);
    EXPECT_EQ(lost, last - first + 1 - r.records.size());
    EXPECT_GE(lost, 4u) << "the damaged frames at least";
    EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(), [](const e2e::Line& l) {
        return l.text.starts_with("STATUS Dropped MJPEG frames for a slow reader: ");
    })) << "the paused reader lost frames";
}

// After a re-plug the numbers go on, higher than before; the first frame of
// the new connection is re-timed and its time is right again at once.
TEST(FrameInfo, NumbersGoOnAcrossAReplugAndTheNewFitIsMarked) {
    const json scenario = {
        {"stream", {{"drift_ppm", 100}}},
        {"events", json::array({{{"at", 1.5}, {"kind", "unplug"}}, {{"at", 2.5}, {"kind", "replug"}}})}};
    e2e::Run run = e2e::start(camera(scenario, 60));
    ASSERT_TRUE(e2e::wait_for_line(run, "STATUS Camera reconnected.", 30s)) << e2e::describe(run);
    const std::size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 45)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    const json* replug = e2e::first_event(r.trace, "event", [](const json& e) { return e["kind"] == "replug"; });
    ASSERT_NE(replug, nullptr);
    const std::int64_t back = (*replug)["t"].get<std::int64_t>();
    expect_infos_match_trace(r, {true, back});

    const auto first_after = std::find_if(r.records.begin(), r.records.end(),
                                          [&](const e2e::Record& rec) { return rec.info->first_arrival_ns > back; });
    ASSERT_NE(first_after, r.records.end());
    ASSERT_NE(first_after, r.records.begin());
    EXPECT_NE(first_after->info->flags & flag_retimed, 0);
    EXPECT_GT(first_after->info->sequence, std::prev(first_after)->info->sequence);
    for (auto it = std::next(first_after); it != r.records.end(); ++it) EXPECT_EQ(it->info->flags & flag_retimed, 0);
}

// With --frame-info each press names the frame the camera had begun last
// when the press came, as the trace shows it; a frame that began within a
// bus transfer's time of the press may be either.
TEST(FrameInfo, PhotoPressNamesTheFrameBeingSent) {
    const json scenario = {{"events", json::array({{{"at", 1.0}, {"kind", "click"}},
                                                   {{"at", 1.7}, {"kind", "click"}},
                                                   {{"at", 2.41}, {"kind", "click"}},
                                                   {{"at", 3.02}, {"kind", "click"}}})}};
    const e2e::RunResult r = e2e::run_to_completion(camera(scenario, 4));
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));

    const std::vector<json> presses = e2e::events(r.trace, "event", [](const json& e) { return e["kind"] == "press"; });
    ASSERT_EQ(presses.size(), 4u);
    const std::regex photo(R"(^EVENT PHOTO frame=(\d+) capture=(\d+)$)");
    std::vector<std::smatch> named;
    for (const e2e::Line& line : r.lines) {
        std::smatch m;
        if (line.text.starts_with("EVENT PHOTO")) {
            ASSERT_TRUE(std::regex_match(line.text, m, photo)) << line.text;
            named.push_back(m);
        }
    }
    ASSERT_EQ(named.size(), presses.size());

    // Our numbers against camsim's: the offset between them, from the records.
    const auto& first = r.records.front();
    const std::int64_t offset =
        std::int64_t(first.info->sequence) - std::int64_t(*e2e::camsim_frame_number(first.image));
    const std::map<std::uint64_t, json> frames = trace_frames(r);
    for (std::size_t i = 0; i < presses.size(); ++i) {
        const std::int64_t at = presses[i]["t"].get<std::int64_t>();
        const std::uint64_t ours = std::stoull(named[i][1].str());
        const std::uint64_t theirs = std::uint64_t(std::int64_t(ours) - offset);
        ASSERT_TRUE(frames.contains(theirs)) << "press " << i;
        // The newest frame begun at the press, within the bus transfer that
        // carried it (4 ms) either way.
        const std::int64_t began = frames.at(theirs)["t_first_sent"].get<std::int64_t>();
        EXPECT_LE(began, at + 4 * ms) << "press " << i << " names a frame begun after it";
        if (frames.contains(theirs + 1)) {
            EXPECT_GT(frames.at(theirs + 1)["t_first_sent"].get<std::int64_t>(), at - 4 * ms)
                << "press " << i << " names a frame older than the one being sent";
        }
        // The same capture time as the frame's own info record.
        const auto record = std::find_if(r.records.begin(), r.records.end(),
                                         [&](const e2e::Record& rec) { return rec.info->sequence == ours; });
        if (record != r.records.end()) {
            EXPECT_EQ(std::stoll(named[i][2].str()), record->info->capture_ns);
        }
    }
}

// tavrik-frames --info reads tavrik's real stream: one line per frame, with
// the numbers of its info record.
TEST(FrameInfo, TavrikFramesListsEveryFrameOfARealStream) {
    const e2e::RunResult r = e2e::run_to_completion(camera(json::object(), 2));
    SCOPED_TRACE(e2e::describe(r));
    ASSERT_EQ(r.exit, e2e::exited(0));
    ASSERT_FALSE(r.records.empty());
    const e2e::ScratchDir dir("frame-info-tool");
    const std::string input = dir.path + "/stream.bin";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(r.stdout_bytes.data()),
               static_cast<std::streamsize>(r.stdout_bytes.size()));
    e2e::RunPlan plan;
    plan.program = e2e::frames_tool_binary();
    plan.args = {"--info"};
    plan.stdin_file = input;
    const e2e::RunResult tool = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(tool));
    EXPECT_EQ(tool.exit, e2e::exited(0));

    std::string expected;
    for (const e2e::Record& record : r.records) {
        const tavrik_frame_info& i = *record.info;
        expected += "frame seq=" + std::to_string(i.sequence) + " capture=" + std::to_string(i.capture_ns) +
                    " first=" + std::to_string(i.first_arrival_ns) + " last=" + std::to_string(i.last_arrival_ns) +
                    " size=640x480 lost=" + std::to_string(i.lost_before) +
                    " bytes=" + std::to_string(record.image.size()) + " flags=-\n";
    }
    EXPECT_EQ(std::string(tool.stdout_bytes.begin(), tool.stdout_bytes.end()), expected);
}

}  // namespace
