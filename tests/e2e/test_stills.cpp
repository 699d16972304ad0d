// Still images end to end: the emulated camera takes stills by the method its
// descriptors name (2: between the video frames on the video endpoint, 3:
// over a bulk still endpoint, none: the host takes a video frame), a photo
// press asks for one with --still-on-photo, and each still must come out as
// its own record at the still size, decode, and leave the video flowing
// before and after it. The post-run checks hold every still record to an
// image the camera sent (camera_checks.cpp).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace {

using e2e::RunResult;
using nlohmann::json;
using tavrik_records::RecordKind;

json press_at(double at) { return {{"at", at}, {"kind", "click"}}; }

// Streams until `outcomes` still lines (the success or the ERROR) are out
// and ten more frames have come, then stops tavrik as a viewer would.
// Without `commands` the stills come from photo presses (--still-on-photo);
// with them, from standard input.
RunResult run_until_stills(json scenario, std::size_t outcomes, std::vector<std::string> args = {},
                           const std::string& commands = {}) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.args = std::move(args);
    const e2e::ScratchDir dir("stills");
    if (commands.empty()) {
        plan.args.emplace_back("--still-on-photo");
    } else {
        plan.stdin_file = dir.path + "/commands";
        std::ofstream(plan.stdin_file) << commands;
    }
    e2e::Run run = e2e::start(plan);
    const std::regex outcome("^(STATUS|ERROR) Still image ");
    std::size_t seen = 0;
    const bool all = e2e::wait_for_line(run, [&](const e2e::Line& line) {
        if (std::regex_search(line.text, outcome)) ++seen;
        return seen >= outcomes;
    });
    EXPECT_TRUE(all) << e2e::describe(run);
    if (all) {
        EXPECT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 10)) << e2e::describe(run);
    }
    e2e::send_signal(run, SIGTERM);
    return e2e::finish(run);
}

std::vector<std::string> lines_matching(const RunResult& r, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (const std::string& text : e2e::texts(r.lines))
        if (std::regex_search(text, re)) out.push_back(text);
    return out;
}

// Positions of the still records among all records.
std::vector<std::size_t> still_positions(const RunResult& r) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < r.records.size(); ++i)
        if (r.records[i].kind == RecordKind::still) at.push_back(i);
    return at;
}

std::vector<json> still_requests(const RunResult& r, const std::string& name) {
    return e2e::events(r.trace, "control",
                       [&](const json& e) { return e.value("name", std::string()).starts_with(name); });
}

void expect_video_around(const RunResult& r, std::size_t still) {
    std::size_t before = 0;
    std::size_t after = 0;
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        if (r.records[i].kind != RecordKind::frame) continue;
        (i < still ? before : after) += 1;
    }
    EXPECT_GE(before, 10u) << "video frames before the still";
    EXPECT_GE(after, 5u) << "video frames after the still";
}

struct StillCamera {
    const char* name;
    json camera;  // camsim's camera keys
    int method;   // the method the line must name
    int width, height;
    std::string trigger_out;  // the trigger's SET_CUR byte, empty for none
};

class StillByMethod : public ::testing::TestWithParam<StillCamera> {};

TEST_P(StillByMethod, OnePressGivesOneStillRecordAtTheLargestStillSizeWhileVideoFlows) {
    const StillCamera& c = GetParam();
    json scenario = {{"camera", c.camera}, {"events", json::array({press_at(1.0)})}};
    const RunResult r = run_until_stills(scenario, 1, {"--width", "640", "--height", "480"});
    SCOPED_TRACE(e2e::describe(r));
    ASSERT_EQ(e2e::exited(0), r.exit);

    const std::string line = "STATUS Still image " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                             " by method " + std::to_string(c.method) + ".";
    EXPECT_EQ(lines_matching(r, "Still image"), std::vector<std::string>{line});
    const std::vector<std::size_t> stills = still_positions(r);
    ASSERT_EQ(stills.size(), 1u);
    const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[stills[0]].image);
    EXPECT_TRUE(jpeg.ok) << jpeg.error;
    EXPECT_EQ(jpeg.width, c.width);
    EXPECT_EQ(jpeg.height, c.height);
    expect_video_around(r, stills[0]);
    for (const auto& record : r.records) {
        if (record.kind != RecordKind::frame) continue;
        const e2e::JpegInfo video = e2e::decode_jpeg(record.image);
        ASSERT_EQ(video.width, 640) << "a record of the video is the still";
    }

    const std::uint32_t crc = test_support::crc32(r.records[stills[0]].image);
    const json* sent = e2e::first_event(r.trace, "frame", [&](const json& e) { return e2e::crc_field(e) == crc; });
    ASSERT_TRUE(sent);
    const auto triggers = still_requests(r, "VS_STILL_TRIGGER SET_CUR");
    if (c.trigger_out.empty()) {
        EXPECT_FALSE(sent->value("still", false)) << "without a still method the still is a video frame";
        EXPECT_TRUE(still_requests(r, "VS_STILL").empty()) << "a camera without stills is asked for none";
        return;
    }
    EXPECT_TRUE(sent->value("still", false));
    EXPECT_EQ(sent->value("method", 0), c.method);
    ASSERT_EQ(triggers.size(), 1u);
    EXPECT_EQ(triggers[0].value("out", std::string()), c.trigger_out);
    EXPECT_EQ(triggers[0].value("status", std::string()), "ok");
    // The still committed is what the camera answered to the still probe.
    const auto probe_reads = still_requests(r, "VS_STILL_PROBE GET_CUR");
    const auto commits = still_requests(r, "VS_STILL_COMMIT SET_CUR");
    ASSERT_EQ(probe_reads.size(), 1u);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].value("out", std::string()), probe_reads[0].value("in", std::string()));
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StillByMethod,
    ::testing::Values(
        StillCamera{"method2_default", json::object(), 2, 1920, 1080, "01"},
        StillCamera{"method2_own_sizes", {{"still_sizes", {"640x480", "2592x1944", "1280x720"}}}, 2, 2592, 1944, "01"},
        StillCamera{"method3_iso", {{"still_method", 3}}, 3, 1920, 1080, "02"},
        StillCamera{"method3_bulk", {{"still_method", 3}, {"kind", "bulk"}}, 3, 1920, 1080, "02"},
        StillCamera{"method1", {{"still_method", 1}}, 1, 640, 480, ""},
        StillCamera{"no_method", {{"still_method", 0}}, 1, 640, 480, ""}),
    [](const ::testing::TestParamInfo<StillCamera>& info) { return std::string(info.param.name); });

TEST(StillOnPhoto, EveryReportedPressGivesOneStill) {
    // Presses 0.6 s apart: each is reported (past the debounce) and each
    // still is taken in turn, by both methods that make requests.
    for (const int method : {2, 3}) {
        SCOPED_TRACE("still method " + std::to_string(method));
        const json scenario = {{"camera", {{"still_method", method}}},
                               {"events", json::array({press_at(1.0), press_at(1.6), press_at(2.2)})}};
        const RunResult r = run_until_stills(scenario, 3, {"--width", "1280", "--height", "720"});
        SCOPED_TRACE(e2e::describe(r));
        ASSERT_EQ(e2e::exited(0), r.exit);
        EXPECT_EQ(lines_matching(r, "^EVENT PHOTO$").size(), 3u);
        EXPECT_EQ(lines_matching(r, "^STATUS Still image 1920x1080 by method").size(), 3u);
        const std::vector<std::size_t> stills = still_positions(r);
        ASSERT_EQ(stills.size(), 3u);
        EXPECT_EQ(still_requests(r, "VS_STILL_TRIGGER SET_CUR").size(), 3u);
        for (std::size_t at : stills) EXPECT_TRUE(e2e::decode_jpeg(r.records[at].image).ok);
    }
}

// A reader that stops reading loses waiting frames to newer ones, never the
// still: it goes out whole once the reader reads again.
// With --frame-info a still taken from the video stream has an info record
// of its own, flagged as a still and giving the still's size; and a still the
// camera sends between two video frames is no video frame lost: the losses
// the video's records report are the camera's frames that none of them
// carries, no more.
TEST(StillWithFrameInfo, TheStillHasItsFlaggedInfoAndCostsTheVideoNoLostFrame) {
    constexpr std::uint16_t flag_still = 0x0001;
    struct Case {
        int method;
        int width, height;  // the still's
    };
    for (const Case c : {Case{1, 640, 480}, Case{2, 1920, 1080}}) {
        SCOPED_TRACE("still method " + std::to_string(c.method));
        const json scenario = {{"camera", {{"still_method", c.method}}}, {"events", json::array({press_at(1.0)})}};
        const RunResult r = run_until_stills(scenario, 1, {"--width", "640", "--height", "480", "--frame-info"});
        SCOPED_TRACE(e2e::describe(r));
        ASSERT_EQ(e2e::exited(0), r.exit);
        const std::vector<std::size_t> stills = still_positions(r);
        ASSERT_EQ(stills.size(), 1u);
        const e2e::Record& still = r.records[stills[0]];
        ASSERT_TRUE(still.info.has_value()) << "the still's info record";
        EXPECT_EQ(still.info->flags & flag_still, flag_still);
        EXPECT_EQ(still.info->width, c.width);
        EXPECT_EQ(still.info->height, c.height);

        std::set<std::uint32_t> delivered;
        std::uint64_t reported_lost = 0;
        bool first = true;
        for (const e2e::Record& record : r.records) {
            if (record.kind != RecordKind::frame) continue;
            ASSERT_TRUE(record.info.has_value());
            EXPECT_EQ(record.info->flags & flag_still, 0u);
            delivered.insert(test_support::crc32(record.image));
            if (!first) reported_lost += record.info->lost_before;
            first = false;
        }
        std::uint64_t missing = 0;
        bool inside = false;
        std::size_t seen = 0;
        for (const json& f : e2e::events(r.trace, "frame", [](const json& e) { return !e.value("still", false); })) {
            const std::optional<std::uint32_t> crc = e2e::crc_field(f);
            const bool carried = crc && delivered.contains(*crc);
            if (carried) ++seen;
            if (inside && !carried && seen < delivered.size()) ++missing;
            inside = inside || carried;
        }
        EXPECT_EQ(reported_lost, missing) << "losses the video's info records report";
    }
}

TEST(StillOnPhoto, ASlowReaderStillGetsTheStill) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = {{"events", json::array({press_at(1.0)})}};
    plan.args = {"--width", "640", "--height", "480", "--still-on-photo"};
    e2e::Run run = e2e::start(plan);
    e2e::pause_reading(run);
    ASSERT_TRUE(e2e::wait_for_line(run, "STATUS Still image 1920x1080 by method 2.")) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_line(run, std::regex("^STATUS Dropped MJPEG frames for a slow reader: ")))
        << e2e::describe(run);
    e2e::resume_reading(run);
    ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 40)) << e2e::describe(run);
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    const std::vector<std::size_t> stills = still_positions(r);
    ASSERT_EQ(stills.size(), 1u);
    EXPECT_TRUE(e2e::decode_jpeg(r.records[stills[0]].image).ok);
}

// Stills for a reader that reads nothing wait up to a bound; those beyond it
// are refused with their line, and every still is either a record or an
// ERROR, never lost without a word.
TEST(StillCommand, StillsBeyondTheBoundForAStalledReaderAreRefusedAloud) {
    const e2e::ScratchDir dir("still-bound");
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--width", "640", "--height", "480"};
    plan.stdin_file = dir.path + "/commands";
    constexpr std::size_t asked = 12;
    {
        std::ofstream commands(plan.stdin_file);
        for (std::size_t i = 0; i < asked; ++i) commands << "still\n";
    }
    e2e::Run run = e2e::start(plan);
    e2e::pause_reading(run);
    std::size_t outcomes = 0;
    ASSERT_TRUE(e2e::wait_for_line(run, [&](const e2e::Line& line) {
        if (std::regex_search(line.text, std::regex("^(STATUS|ERROR) Still image "))) ++outcomes;
        return outcomes == asked;
    })) << e2e::describe(run);
    e2e::resume_reading(run);
    ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 10)) << e2e::describe(run);
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    const auto taken = lines_matching(r, "^STATUS Still image 1920x1080 by method 2[.]$");
    const auto refused =
        lines_matching(r, "^ERROR Still image 1920x1080 failed: 4 still images already wait for standard output$");
    EXPECT_FALSE(refused.empty()) << "the reader read nothing while twelve stills were taken";
    EXPECT_EQ(taken.size() + refused.size(), asked);
    EXPECT_EQ(still_positions(r).size(), taken.size());
}

TEST(StillOnPhoto, WithoutTheOptionAPressAsksForNoStill) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = {{"events", json::array({press_at(0.5)})}};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run, "EVENT PHOTO")) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 10)) << e2e::describe(run);
    e2e::send_signal(run, SIGTERM);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_TRUE(still_requests(r, "VS_STILL").empty());
    EXPECT_TRUE(still_positions(r).empty());
    EXPECT_TRUE(lines_matching(r, "Still image").empty());
}

TEST(StillCommand, TheLargestOrTheSizeAskedForAndAnErrorForOneNotOffered) {
    const json scenario = {{"camera", {{"still_sizes", {"2592x1944", "640x480"}}}}};
    const RunResult r =
        run_until_stills(scenario, 2, {"--width", "1280", "--height", "720"}, "still 640x480\nstill 800x600\nstill\n");
    SCOPED_TRACE(e2e::describe(r));
    ASSERT_EQ(e2e::exited(0), r.exit);
    EXPECT_EQ(lines_matching(r, "[Ss]till"),
              (std::vector<std::string>{
                  "STATUS Still image 640x480 by method 2.",
                  "ERROR still size 800x600 is not offered by this camera (still sizes: 2592x1944, 640x480)",
                  "STATUS Still image 2592x1944 by method 2."}));
    const std::vector<std::size_t> stills = still_positions(r);
    ASSERT_EQ(stills.size(), 2u);
    const e2e::JpegInfo small = e2e::decode_jpeg(r.records[stills[0]].image);
    const e2e::JpegInfo large = e2e::decode_jpeg(r.records[stills[1]].image);
    EXPECT_TRUE(small.ok && large.ok);
    EXPECT_EQ(small.width * 10000 + small.height, 640 * 10000 + 480);
    EXPECT_EQ(large.width * 10000 + large.height, 2592 * 10000 + 1944);
    EXPECT_EQ(still_requests(r, "VS_STILL_TRIGGER SET_CUR").size(), 2u) << "a size not offered asks for nothing";
}

// A still under way when the connection ends (the stop, an unplug): it ends
// without a line of its own (after an unplug with the answer every command
// cut short by one gets), and the bulk transfers it had on the still endpoint are
// cancelled and given back before the interfaces are, like every transfer.
TEST(StillTeardown, AStillUnderWayEndsWithItsConnection) {
    for (const bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "stopped");
        json events = json::array({press_at(0.5)});
        if (unplug) events.push_back({{"at", 1.0}, {"kind", "unplug"}});
        e2e::RunPlan plan;
        plan.under_camsim = true;
        plan.scenario = {{"camera", {{"still_method", 3}}}, {"faults", {{"still", "lost"}}}, {"events", events}};
        plan.args = {"--width", "640", "--height", "480", "--still-on-photo"};
        e2e::Run run = e2e::start(plan);
        ASSERT_TRUE(e2e::wait_for_line(run, "EVENT PHOTO")) << e2e::describe(run);
        if (unplug) {
            ASSERT_TRUE(e2e::wait_for_line(run, "STATUS Camera disconnected.")) << e2e::describe(run);
        } else {
            // The trigger has gone out and the still is awaited: the trace
            // is read after the run, so give the worker a moment.
            ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 10)) << e2e::describe(run);
        }
        e2e::send_signal(run, SIGTERM);
        const RunResult r = e2e::finish(run);
        SCOPED_TRACE(e2e::describe(r));
        EXPECT_EQ(e2e::exited(0), r.exit);
        EXPECT_TRUE(lines_matching(r, "Still image").empty()) << "a still cut short by its connection says nothing";
        EXPECT_EQ(lines_matching(r, "ERROR camera is not connected").size(), unplug ? 1u : 0u)
            << "a still cut short by an unplug is answered as any command, one cut short by the stop is not";
        const auto on_still_endpoint = [](const json& e) { return e.value("ep", 0) == 0x82; };
        const auto submits = e2e::events(r.trace, "submit", on_still_endpoint);
        ASSERT_FALSE(submits.empty()) << "the still's transfers were on the still endpoint";
        const json* release = e2e::first_event(r.trace, "ioctl", [](const json& e) {
            return e.value("req", std::string()) == "RELEASEINTERFACE" && e.value("if", -1) == 1;
        });
        ASSERT_TRUE(release);
        for (const json& submit : submits) {
            if (!submit.contains("urb")) continue;
            const json* reap = e2e::first_event(
                r.trace, "reap", [&](const json& e) { return e.value("urb", -1L) == submit.value("urb", -2L); });
            EXPECT_TRUE(reap && reap->value("t", 0L) < release->value("t", 0L))
                << "still endpoint URB not given back before the release: " << submit.dump();
        }
    }
}

struct StillFault {
    const char* name;
    const char* fault;
    std::string error;
    std::string last_trigger_out;  // after the failure: the trigger, or its abort
};

class FailingStill : public ::testing::TestWithParam<StillFault> {};

TEST_P(FailingStill, GivesItsErrorAndTheVideoGoesOn) {
    const StillFault& f = GetParam();
    const json scenario = {{"faults", {{"still", f.fault}}}, {"events", json::array({press_at(1.0)})}};
    const RunResult r = run_until_stills(scenario, 1, {"--width", "640", "--height", "480"});
    SCOPED_TRACE(e2e::describe(r));
    ASSERT_EQ(e2e::exited(0), r.exit);
    EXPECT_EQ(lines_matching(r, "Still image"), std::vector<std::string>{f.error});
    EXPECT_TRUE(still_positions(r).empty());
    // Frames keep coming after the ERROR line (run_until_stills waited for ten).
    const auto triggers = still_requests(r, "VS_STILL_TRIGGER SET_CUR");
    ASSERT_FALSE(triggers.empty());
    EXPECT_EQ(triggers.back().value("out", std::string()), f.last_trigger_out);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingStill,
    ::testing::Values(
        StillFault{"trigger_refused", "stall",
                   "ERROR Still image 1920x1080 failed: camera refused SET_CUR of still trigger: not ready (code 1)",
                   "01"},
        StillFault{"never_sent", "lost", "ERROR Still image 1920x1080 failed: no still image came within 5000 ms",
                   "03"}),
    [](const ::testing::TestParamInfo<StillFault>& info) { return std::string(info.param.name); });

}  // namespace
