// `mode WIDTHxHEIGHT FPS` on standard input while tavrik streams: the
// stream stops, the camera is negotiated again as at start-up and the
// records go on in the new size into the same standard output, every one
// whole and none of the old size after the first of the new. A mode the
// camera refuses leaves the old one streaming; a stop in the middle still
// hands the camera back; a re-plugged camera streams the mode chosen last.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <cstddef>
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

// The viewer's end of tavrik's standard input: a named pipe that we hold
// open for writing (and reading, so that neither open waits for the other)
// from before the start, so that tavrik reads commands as we write them and
// never sees the end of its input meanwhile.
struct CommandPipe {
    e2e::ScratchDir dir{"mode_change"};
    std::string path = dir.path + "/stdin";
    int fd = -1;
    CommandPipe() {
        if (mkfifo(path.c_str(), 0600) == 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~CommandPipe() {
        if (fd >= 0) close(fd);
    }
    CommandPipe(const CommandPipe&) = delete;
    CommandPipe& operator=(const CommandPipe&) = delete;
    void send(const std::string& line) const {
        const std::string bytes = line + "\n";
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << line;
    }
};

e2e::RunPlan camera(const CommandPipe& commands, json scenario = json::object()) {
    EXPECT_GE(commands.fd, 0) << "no named pipe for standard input";
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.stdin_file = commands.path;
    return plan;
}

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
std::vector<std::string> requests(const std::vector<json>& trace, e2e::Nanos until) {
    std::vector<std::string> out;
    bool committed = false;
    for (const json& e : trace) {
        if (e.value("t", e2e::Nanos{0}) >= until) break;
        const std::string ev = e.value("ev", "");
        const std::string req = e.value("req", "");
        const std::string type = e.value("type", "");
        std::string word;
        if (ev == "ioctl" && req == "SETINTERFACE") word = "alt " + std::to_string(e.value("alt", -1));
        if (ev == "ioctl" && req == "CLEAR_HALT") word = "clear_halt";
        if (ev == "discard") word = type == "int" ? "discard_status" : "discard";
        if (ev == "submit" && (type == "iso" || type == "bulk") && e.value("result", -1) == 0) word = "submit";
        if (ev == "control") {
            const std::string name = e.value("name", "");
            if (name == "VS_PROBE SET_CUR") word = "probe_set";
            if (name == "VS_PROBE GET_CUR") word = "probe_get";
            if (name == "VS_COMMIT SET_CUR") word = e.value("status", "") == "stall" ? "commit_stall" : "commit";
        }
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
    // The camera's side from the first commit to the stop: the start-up,
    // the change, the new stream.
    std::vector<std::string> requests;
};
void PrintTo(const SwitchRow& row, std::ostream* os) { *os << row.name; }

class ModeSwitch : public testing::TestWithParam<SwitchRow> {};

TEST_P(ModeSwitch, RecordsTakeTheNewSizeFromTheFirstNewOneOn) {
    const SwitchRow& row = GetParam();
    CommandPipe commands;
    e2e::Run run = e2e::start(camera(commands, row.scenario));
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    commands.send("mode 640x480 15");
    ASSERT_TRUE(e2e::wait_for_line(run, std::regex("^" + agreed_vga_15))) << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 12)) << e2e::describe(run);
    const e2e::Nanos stopped = stop(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    expect_one_switch(record_sizes(r), Size{1920, 1080}, Size{640, 480}, 12);

    // The start-up's two lines, then the same two for the new mode, right
    // after each other.
    const std::vector<std::string> lines = e2e::texts(r.lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), clean_exit);
    EXPECT_EQ(count_starting(lines, "STATUS UVC commit: "), 2u);
    EXPECT_EQ(count_starting(lines, "STATUS Camera agreed: "), 2u);
    const auto commit_new = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return starts_with(l, "STATUS UVC commit: format=1 frame=1 640x480 interval=666666 ");
    });
    ASSERT_NE(commit_new, lines.end());
    ASSERT_NE(commit_new + 1, lines.end());
    EXPECT_TRUE(starts_with(*(commit_new + 1), agreed_vga_15 + " max_frame=614400 ")) << *(commit_new + 1);
    EXPECT_EQ(count_starting(lines, "ERROR"), 0u);
    EXPECT_EQ(count_starting(lines, "STATUS First MJPEG frame delivered"), 1u);

    EXPECT_EQ(requests(r.trace, stopped), row.requests);
}

INSTANTIATE_TEST_SUITE_P(Cameras, ModeSwitch,
                         testing::Values(
                             // The camera answers the payload the frame needs: 640x480 at 15 fps
                             // takes a narrower setting than 1920x1080 at 30.
                             SwitchRow{"isochronous",
                                       {{"probe", {{"payload", "fit"}}}},
                                       {"commit", "alt 5", "submit", "discard", "alt 0", "probe_set", "probe_get",
                                        "commit", "alt 2", "submit"}},
                             // No setting to stop a bulk stream: its endpoint's halt is cleared,
                             // and the commit starts it again.
                             SwitchRow{"bulk",
                                       {{"camera", {{"kind", "bulk"}}}},
                                       {"commit", "submit", "discard", "clear_halt", "probe_set", "probe_get", "commit",
                                        "submit"}}));

// A camera that refuses the new commit: one ERROR line, and the old mode
// streams on, committed and selected again, with no record of the new size.
TEST(ModeChange, RefusedCommitFallsBackToTheOldMode) {
    CommandPipe commands;
    e2e::Run run = e2e::start(camera(commands, {{"faults", {{"commit_stall_from", 2}}}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    commands.send("mode 640x480 15");
    const std::string refused =
        "ERROR mode 640x480 15 failed: VS_COMMIT SET_CUR failed: LIBUSB_ERROR_PIPE; streaming on at 1920x1080 30";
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
    CommandPipe commands;
    e2e::Run run = e2e::start(camera(commands));
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    const std::vector<e2e::Line> start_up = e2e::lines_so_far(run);
    const auto first = std::find_if(start_up.begin(), start_up.end(),
                                    [](const e2e::Line& l) { return starts_with(l.text, agreed_1080p); });
    ASSERT_NE(first, start_up.end());
    const e2e::Nanos first_at = first->t;
    commands.send("mode 1900x1000 30");  // the nearest size is the one streaming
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
    CommandPipe commands;
    e2e::Run run = e2e::start(camera(commands, {{"faults", {{"vs_control_delay_ms", 600}}}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    commands.send("mode 640x480 15");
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

// After a re-plug the camera streams the mode the viewer chose last, not
// the command line's.
TEST(ModeChange, ReplugStreamsTheModeChosenLast) {
    CommandPipe commands;
    e2e::Run run =
        e2e::start(camera(commands, {{"events", json::array({{{"at", 2.0}, {"from", "open"}, {"kind", "unplug"}},
                                                             {{"at", 3.0}, {"from", "open"}, {"kind", "replug"}}})}}));
    ASSERT_TRUE(e2e::wait_for_records(run, 3)) << e2e::describe(run);
    commands.send("mode 640x480 15");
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
