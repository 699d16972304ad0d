// `mode WIDTHxHEIGHT FPS` on standard input while tavrik streams: the
// stream stops, the camera is negotiated again as at start-up and the
// records go on in the new size into the same standard output, every one
// whole and none of the old size after the first of the new. A mode the
// camera refuses leaves the old one streaming; a stop in the middle still
// hands the camera back; a re-plugged camera streams the mode chosen last.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string clean_exit = "STATUS libusb helper exited cleanly.";
const std::string reconnected = "STATUS Camera reconnected.";
const std::string commit_1080p = "STATUS UVC commit: format=1 frame=3 1920x1080 interval=333333";
const std::string agreed_1080p = "STATUS Camera agreed: 1920x1080 interval=333333";
const std::string agreed_vga_15 = "STATUS Camera agreed: 640x480 interval=666666";

// Standard input a pipe that the test writes commands to, as the viewer does.
e2e::RunPlan camera(json scenario = json::object()) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.stdin_pipe = true;
    return plan;
}

void send(e2e::Run& run, const std::string& line) { ASSERT_TRUE(e2e::write_stdin(run, line + "\n")) << line; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); }));
}

// The size of each record's picture, decoded whole.
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
void PrintTo(const Size& size, std::ostream* os) { *os << size.width << "x" << size.height; }

std::vector<Size> record_sizes(const e2e::RunResult& r) {
    std::vector<Size> sizes;
    for (const e2e::Record& record : r.records) {
        const e2e::JpegInfo info = e2e::decode_jpeg(record.image);
        EXPECT_TRUE(info.ok) << "record at offset " << record.offset << ": " << info.error;
        sizes.push_back(Size{info.width, info.height});
    }
    return sizes;
}

// The records switch from `from` to `to` once: every record before the
// first of the new size has the old one, every record from it on the new
// one, and at least `after` of them came.
void expect_one_switch(const std::vector<Size>& sizes, Size from, Size to, size_t after) {
    const auto first_new = std::find(sizes.begin(), sizes.end(), to);
    ASSERT_NE(first_new, sizes.end()) << "no record of the new size";
    ASSERT_NE(first_new, sizes.begin()) << "no record of the old size before it";
    EXPECT_TRUE(std::all_of(sizes.begin(), first_new, [&](const Size& s) { return s == from; }));
    const auto old_after = std::find_if(first_new, sizes.end(), [&](const Size& s) { return !(s == to); });
    EXPECT_EQ(old_after, sizes.end()) << "record " << (old_after - sizes.begin()) << " is of another size, after "
                                      << (first_new - sizes.begin()) << " was of the new one";
    EXPECT_GE(static_cast<size_t>(sizes.end() - first_new), after);
}

// The camera's side of the run, one word per request that matters to a mode
// change, in order, from the first successful commit (the start-up's) until
// `until` (CLOCK_MONOTONIC, as the trace's "t"): "discard", "alt N",
// "clear_halt", "probe_set", "probe_get", "commit", "commit_stall",
// "submit". A run of submits or of discards is one word: how many there
// are depends on timing.
// One trace event as one of those words, or empty.
std::string request_word(const json& e) {
    const std::string ev = e.value("ev", "");
    const std::string req = e.value("req", "");
    const std::string type = e.value("type", "");
    if (ev == "ioctl" && req == "SETINTERFACE") return "alt " + std::to_string(e.value("alt", -1));
    if (ev == "ioctl" && req == "CLEAR_HALT") return "clear_halt";
    if (ev == "discard") return type == "int" ? "discard_status" : "discard";
    if (ev == "submit" && (type == "iso" || type == "bulk") && e.value("result", -1) == 0) return "submit";
    if (ev != "control") return {};
    const std::string name = e.value("name", "");
    if (name == "VS_PROBE SET_CUR") return "probe_set";
    if (name == "VS_PROBE GET_CUR") return "probe_get";
    if (name == "VS_COMMIT SET_CUR") return e.value("status", "") == "stall" ? "commit_stall" : "commit";
    return {};
}

std::vector<std::string> requests(const std::vector<json>& trace, e2e::Nanos until) {
    std::vector<std::string> out;
    bool committed = false;
    for (const json& e : trace) {
        if (e.value("t", e2e::Nanos{0}) >= until) break;
        const std::string word = request_word(e);
        committed = committed || word == "commit";
        if (!committed || word.empty()) continue;
        if (!out.empty() && out.back() == word && (word == "submit" || word == "discard")) continue;
        out.push_back(word);
    }
    return out;
}

// Sends the stop, and says when.
e2e::Nanos stop(e2e::Run& run) {
    const e2e::Nanos at = e2e::monotonic_now();
    EXPECT_TRUE(e2e::send_signal(run, SIGTERM));
    return at;
}

struct SwitchRow {
    const char* name;
    json scenario;
    std::vector<std::string> args;         // tavrik's
    std::vector<std::string> camera_file;  // a real camera's descriptors, from tests/cameras: config, device
    Size from;
    std::string command;
    Size to;
    // The new mode's commit and agreed lines, as far as they do not depend
    // on the camera's payload.
    std::string commit;
    std::string agreed;
    // The camera's side from the first commit to the stop: the start-up,
    // the change, the new stream.
    std::vector<std::string> requests;
};
void PrintTo(const SwitchRow& row, std::ostream* os) { *os << row.name; }

class ModeSwitch : public testing::TestWithParam<SwitchRow> {};

TEST_P(ModeSwitch, RecordsTakeTheNewSizeFromTheFirstNewOneOn) {
    const SwitchRow& row = GetParam();
    e2e::RunPlan plan = camera(row.scenario);
    plan.args = row.args;
    if (!row.camera_file.empty()) {
        const std::string dir = TAVRIK_CAMERAS_DIR;
        plan.camsim_args = {"--config-descriptor", dir + "/" + row.camera_file[0], "--device-descriptor",
                            dir + "/" + row.camera_file[1]};
    }
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    send(run, row.command);
    ASSERT_TRUE(e2e::wait_for_line(run, [&](const e2e::Line& l) { return starts_with(l.text, row.agreed); }))
        << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 12)) << e2e::describe(run);
    const e2e::Nanos stopped = stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<Size> sizes = record_sizes(r);
    expect_one_switch(sizes, row.from, row.to, 12);
    // Only the frame being gathered at the stop is lost: the camera's first
    // whole frame of the new mode is the first record of the new size.
    const json* first_sent = e2e::first_event(r.trace, "frame", [&](const json& e) {
        return e.value("width", 0) == row.to.width && e.value("height", 0) == row.to.height && !e.contains("faults");
    });
    const auto first_new = std::find(sizes.begin(), sizes.end(), row.to);
    ASSERT_NE(first_sent, nullptr);
    ASSERT_NE(first_new, sizes.end());
    EXPECT_EQ(e2e::camsim_frame_number(r.records[static_cast<size_t>(first_new - sizes.begin())].image),
              first_sent->value("seq", std::uint64_t{0}));

    // The start-up's two lines, then the same two for the new mode, right
    // after each other.
    const std::vector<std::string> lines = e2e::texts(r.lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), clean_exit);
    EXPECT_EQ(count_starting(lines, "STATUS UVC commit: "), 2u);
    EXPECT_EQ(count_starting(lines, "STATUS Camera agreed: "), 2u);
    const auto commit_new =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, row.commit); });
    ASSERT_NE(commit_new, lines.end());
    ASSERT_NE(commit_new + 1, lines.end());
    EXPECT_TRUE(starts_with(*(commit_new + 1), row.agreed)) << *(commit_new + 1);
    EXPECT_EQ(count_starting(lines, "ERROR"), 0u);
    EXPECT_EQ(count_starting(lines, "STATUS First MJPEG frame delivered"), 1u);

    EXPECT_EQ(requests(r.trace, stopped), row.requests);
}

const std::string commit_vga_15 = "STATUS UVC commit: format=1 frame=1 640x480 interval=666666 ";

INSTANTIATE_TEST_SUITE_P(
    Cameras, ModeSwitch,
    testing::Values(
        // The camera answers the payload the frame needs: 640x480 at 15 fps
        // takes a narrower setting than 1920x1080 at 30.
        SwitchRow{
            "isochronous",
            {{"probe", {{"payload", "fit"}}}},
            {},
            {},
            {1920, 1080},
            "mode 640x480 15",
            {640, 480},
            commit_vga_15 + "payload=3072 alt=2 ep=0x81",
            agreed_vga_15 + " max_frame=614400 payload=512",
            {"commit", "alt 5", "submit", "discard", "alt 0", "probe_set", "probe_get", "commit", "alt 2", "submit"}},
        // No setting to stop a bulk stream: its endpoint's halt is cleared,
        // and the commit starts it again.
        SwitchRow{"bulk",
                  {{"camera", {{"kind", "bulk"}}}},
                  {},
                  {},
                  {1920, 1080},
                  "mode 640x480 15",
                  {640, 480},
                  commit_vga_15 + "payload=0 alt=0 ep=0x81 bulk",
                  agreed_vga_15 + " max_frame=614400 payload=16000",
                  {"commit", "submit", "discard", "clear_halt", "probe_set", "probe_get", "commit", "submit"}},
        // A real bulk camera without a status endpoint, down to its smaller
        // size (the nearest to the size asked for). It stalls the 34-byte
        // probe and takes the 26-byte one, as at start-up.
        SwitchRow{
            "real_bulk_zoom_q2n",
            json::object(),
            {"--vid", "0x1686", "--pid", "0x036c", "--width", "1280", "--height", "720"},
            {"zoom_q2n.config.bin", "zoom_q2n.device.bin"},
            {1280, 720},
            "mode 800x450 15",
            {864, 480},
            "STATUS UVC commit: format=1 frame=1 864x480 interval=666666 payload=0 alt=0 ep=0x81 bulk",
            "STATUS Camera agreed: 864x480 interval=666666 max_frame=614400 payload=16000",
            {"commit", "submit", "discard", "clear_halt", "probe_set", "probe_set", "probe_get", "commit", "submit"}}));

// A camera that refuses the new commit: one ERROR line, and the old mode
// streams on, committed and selected again, with no record of the new size.
TEST(ModeChange, RefusedCommitFallsBackToTheOldMode) {
    e2e::RunPlan plan = camera({{"faults", {{"commit_stall_from", 2}}}});
    // The zoom buttons are read once at the start only: a read of theirs
    // between the stall and tavrik's question would clear the camera's
    // request error code.
    plan.args = {"--zoom-poll-ms", "100000"};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    send(run, "mode 640x480 15");
    const std::string refused =
        "ERROR mode 640x480 15 failed: camera refused SET_CUR of VS_COMMIT: wrong state (code 2); streaming on "
        "at 1920x1080 30";
    ASSERT_TRUE(e2e::wait_for_line(run, refused)) << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 12)) << e2e::describe(run);
    const e2e::Nanos stopped = stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    for (const Size& size : record_sizes(r)) EXPECT_EQ(size, (Size{1920, 1080}));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(count_starting(lines, "ERROR"), 1u);
    EXPECT_EQ(count_starting(lines, "STATUS UVC commit: "), 1u);
    EXPECT_EQ(count_starting(lines, "STATUS Camera agreed: "), 1u);

    // The new mode's commit stalls, the old one's too (this camera refuses
    // every later commit, and still streams the first): its setting is
    // selected all the same.
    EXPECT_EQ(requests(r.trace, stopped),
              (std::vector<std::string>{"commit", "alt 5", "submit", "discard", "alt 0", "probe_set", "probe_get",
                                        "commit_stall", "probe_set", "probe_get", "commit_stall", "alt 5", "submit"}));
}

// A mode equal to the one streaming is answered at once with the same two
// lines; the camera gets no request and the stream goes on untouched.
TEST(ModeChange, SameModeIsAnsweredWithoutTouchingTheStream) {
    e2e::Run run = e2e::start(camera());
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    const std::vector<e2e::Line> start_up = e2e::lines_so_far(run);
    const auto first = std::find_if(start_up.begin(), start_up.end(),
                                    [](const e2e::Line& l) { return starts_with(l.text, agreed_1080p); });
    ASSERT_NE(first, start_up.end());
    const e2e::Nanos first_at = first->t;
    send(run, "mode 1900x1000 30");  // the nearest size is the one streaming
    ASSERT_TRUE(e2e::wait_for_line(run, [first_at](const e2e::Line& l) {
        return starts_with(l.text, agreed_1080p) && l.t > first_at;
    })) << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 5)) << e2e::describe(run);
    const e2e::Nanos stopped = stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    std::vector<std::string> commits;
    std::vector<std::string> agreed;
    for (const std::string& l : lines) {
        if (starts_with(l, "STATUS UVC commit: ")) commits.push_back(l);
        if (starts_with(l, "STATUS Camera agreed: ")) agreed.push_back(l);
    }
    ASSERT_EQ(commits.size(), 2u);
    ASSERT_EQ(agreed.size(), 2u);
    EXPECT_EQ(commits[1], commits[0]);
    EXPECT_EQ(agreed[1], agreed[0]);
    EXPECT_TRUE(starts_with(commits[0], commit_1080p));

    EXPECT_EQ(requests(r.trace, stopped), (std::vector<std::string>{"commit", "alt 5", "submit"}));
}

// SIGTERM while the camera is still answering the new mode's probe (each
// request to the streaming interface takes the camera 600 ms here): the
// change goes no further than the request under way, and the stop hands the
// camera back as always.
TEST(ModeChange, StopInTheMiddleEndsCleanly) {
    e2e::Run run = e2e::start(camera({{"faults", {{"vs_control_delay_ms", 600}}}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    send(run, "mode 640x480 15");
    std::this_thread::sleep_for(300ms);
    const e2e::Nanos stopped = stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), clean_exit);
    EXPECT_EQ(count_starting(lines, "ERROR"), 0u);
    for (const Size& size : record_sizes(r)) EXPECT_EQ(size, (Size{1920, 1080}));
    // The stop came while the change was under way: after its first probe
    // and before any video transfer went on the camera again. The change
    // goes no further than its commit; the normal teardown then takes the
    // status transfer back and sets alternate setting 0 (and the post-run
    // checks see the camera released and bound again).
    const std::vector<std::string> before_stop = requests(r.trace, stopped);
    ASSERT_GE(before_stop.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(before_stop.end() - 2, before_stop.end()),
              (std::vector<std::string>{"alt 0", "probe_set"}))
        << "the stop did not come while the camera answered the new mode's probe";
    const std::vector<std::string> all = requests(r.trace, INT64_MAX);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before_stop.size()), all.end()),
              (std::vector<std::string>{"probe_get", "commit", "discard_status", "alt 0"}));
}

// The photo button is read on while a change has the video stopped: a press
// while the camera takes its time over the new mode's requests (600 ms
// each here) is reported at once, before the change is through.
TEST(ModeChange, PhotoPressDuringTheChangeIsReported) {
    e2e::Run run = e2e::start(camera(
        {{"faults", {{"vs_control_delay_ms", 600}}}, {"events", json::array({{{"at", 0.7}, {"kind", "press"}}})}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 3)) << e2e::describe(run);
    send(run, "mode 640x480 15");
    ASSERT_TRUE(e2e::wait_for_line(run, [](const e2e::Line& l) { return starts_with(l.text, agreed_vga_15); }))
        << e2e::describe(run);
    stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "EVENT PHOTO"), 1);
    const auto photo = std::find(lines.begin(), lines.end(), "EVENT PHOTO");
    const auto agreed =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return starts_with(l, agreed_vga_15); });
    EXPECT_LT(photo, agreed) << "the press waited for the change";
    // The press came while the change was under way: after the stream went
    // to alternate setting 0, before the new commit.
    const json* press =
        e2e::first_event(r.trace, "event", [](const json& e) { return e.value("kind", "") == "press"; });
    const json* alt0 = e2e::first_event(r.trace, "ioctl", [](const json& e) {
        return e.value("req", "") == "SETINTERFACE" && e.value("alt", -1) == 0;
    });
    const std::vector<json> commits = e2e::events(r.trace, "control", [](const json& e) {
        return e.value("name", "") == "VS_COMMIT SET_CUR" && e.value("status", "") == "ok";
    });
    ASSERT_NE(press, nullptr);
    ASSERT_NE(alt0, nullptr);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_GT(press->value("t", e2e::Nanos{0}), alt0->value("t", e2e::Nanos{0}));
    EXPECT_LT(press->value("t", e2e::Nanos{0}), commits[1].value("t", e2e::Nanos{0}));
}

// With --frame-info the info records follow the change: each carries the
// size of the picture after it, the numbers go on, and the pause of the
// change is no run of frames lost (only the frame cut short by the stop
// may be).
TEST(ModeChange, FrameInfoFollowsTheNewMode) {
    e2e::RunPlan plan = camera();
    plan.args = {"--frame-info"};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    send(run, "mode 640x480 15");
    ASSERT_TRUE(e2e::wait_for_line(run, [](const e2e::Line& l) { return starts_with(l.text, agreed_vga_15); }))
        << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 10)) << e2e::describe(run);
    stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<Size> sizes = record_sizes(r);
    expect_one_switch(sizes, Size{1920, 1080}, Size{640, 480}, 10);
    for (size_t i = 0; i < r.records.size(); ++i) {
        const std::optional<tavrik_frame_info>& info = r.records[i].info;
        ASSERT_TRUE(info.has_value()) << "record " << i << " has no info record";
        EXPECT_EQ((Size{info->width, info->height}), sizes[i]) << "record " << i;
        if (i == 0) continue;
        const tavrik_frame_info& earlier = *r.records[i - 1].info;
        ASSERT_GT(info->sequence, earlier.sequence) << "record " << i;
        EXPECT_EQ(info->sequence - earlier.sequence - 1, info->lost_before) << "record " << i;
        EXPECT_LE(info->lost_before, 2u) << "record " << i;
        EXPECT_GE(info->capture_ns, earlier.capture_ns) << "record " << i;
    }
}

// After a re-plug the camera streams the mode the viewer chose last, not
// the command line's.
TEST(ModeChange, ReplugStreamsTheModeChosenLast) {
    e2e::Run run = e2e::start(camera({{"events", json::array({{{"at", 2.0}, {"from", "open"}, {"kind", "unplug"}},
                                                              {{"at", 3.0}, {"from", "open"}, {"kind", "replug"}}})}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 3)) << e2e::describe(run);
    send(run, "mode 640x480 15");
    ASSERT_TRUE(e2e::wait_for_line(run, reconnected, 30s)) << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 8)) << e2e::describe(run);
    stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    const auto back = std::find(lines.begin(), lines.end(), reconnected);
    ASSERT_NE(back, lines.end());
    // The set-up lines of the new connection, just before it says so.
    const auto last_commit = std::find_if(std::make_reverse_iterator(back), lines.rend(),
                                          [](const std::string& l) { return starts_with(l, "STATUS UVC commit: "); });
    ASSERT_NE(last_commit, lines.rend());
    EXPECT_TRUE(starts_with(*last_commit, "STATUS UVC commit: format=1 frame=1 640x480 interval=666666 "))
        << *last_commit;
    expect_one_switch(record_sizes(r), Size{1920, 1080}, Size{640, 480}, 8);
}

}  // namespace
