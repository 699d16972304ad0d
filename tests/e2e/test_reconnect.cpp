// The camera unplugged while tavrik streams, and plugged in again: tavrik
// says it lost the camera, waits for it without using the processor, sets
// it up again when it is back and streams on into the same standard output,
// every record whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string disconnected = "STATUS Camera disconnected.";
const std::string reconnected = "STATUS Camera reconnected.";
const std::string streaming =
    "STATUS Streaming started through libusb. Preview should be active; physical "
    "Zoom+/Zoom-/Photo are handled by helper.";
const std::string video_gone = "ERROR resubmit video: LIBUSB_ERROR_NO_DEVICE";
const std::string clean_exit = "STATUS libusb helper exited cleanly.";

size_t index_of(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
    const auto it = std::find(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(), text);
    return static_cast<size_t>(it - lines.begin());
}

e2e::RunPlan camera(const json& events) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--width", "640", "--height", "480"};
    plan.scenario = json{{"events", events}};
    return plan;
}

TEST(Reconnect, UnplugThenReplugResumesTheStreamWithWholeCameraFrames) {
    e2e::Run run =
        e2e::start(camera(json::array({{{"at", 1.0}, {"kind", "unplug"}}, {{"at", 3.0}, {"kind", "replug"}}})));
    ASSERT_TRUE(e2e::wait_for_line(run, reconnected, 30s)) << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 20)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), clean_exit);
    // The lines of the loss, then the set-up lines of a start, then the
    // reconnection.
    const size_t first_stream = index_of(lines, streaming);
    const size_t lost = index_of(lines, disconnected);
    const size_t again = index_of(lines, streaming, lost);
    const size_t back = index_of(lines, reconnected);
    ASSERT_LT(first_stream, lost);
    ASSERT_LT(lost, again);
    ASSERT_EQ(back, again + 1);
    EXPECT_EQ(std::count(lines.begin(), lines.begin() + static_cast<long>(lost), video_gone), 8);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), disconnected), 1);
    EXPECT_EQ(lines[lost + 1].rfind("STATUS libusb exclusive mode;", 0), 0u) << "set-up starts again at the scan";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "STATUS Detached kernel driver from interface 0"), 2);

    // The post-run checks hold every record to a frame the camera sent, in
    // order, before and after the gap; enough of them came after it.
    size_t after_gap = 0;
    const e2e::Nanos back_at = r.lines[back].t;
    for (const e2e::Record& record : r.records) after_gap += record.t > back_at;
    EXPECT_GE(after_gap, 20u);
    // Two connections of the camera, each opened once.
    EXPECT_EQ(e2e::events(r.trace, "open").size(), 2u);
}

TEST(Reconnect, WaitsIdleForTheCameraAndStopsCleanlyOnSigterm) {
    e2e::Run run = e2e::start(camera(json::array({{{"at", 0.5}, {"kind", "unplug"}}})));
    ASSERT_TRUE(e2e::wait_for_line(run, disconnected, 30s)) << e2e::describe(run);
    const auto pid = e2e::program_pid(run);
    ASSERT_TRUE(pid.has_value());
    // Let the teardown of the lost connection finish, then measure the wait.
    std::this_thread::sleep_for(200ms);
    const double share = e2e::cpu_share_over(*pid, 3s);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_GE(share, 0);
    std::printf("CPU while waiting for the camera: %.2f %% of a core over 3 s\n", 100 * share);
    // Processor time, not wall time: a loaded machine does not raise it.
    EXPECT_LT(share, 0.01) << "tavrik spins while the camera is away";
    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), clean_exit);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), disconnected), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reconnected), 0);
    // Nothing after the loss but the clean exit: the zoom thread and the
    // photo transfer went with the connection.
    EXPECT_EQ(lines[lines.size() - 2], disconnected);
}

// With a second camera on the bus, plugged in after it, the camera streamed
// from is still seen to go.
TEST(Reconnect, UnplugOfOneOfTwoCamerasIsSeen) {
    e2e::RunPlan plan = camera(json::array({{{"at", 0.5}, {"kind", "unplug"}, {"device", 0}}}));
    plan.scenario["devices"] = json::array({json::object(), {{"serial", "CS0002"}}});
    plan.args.insert(plan.args.end(), {"--serial", "CS0001"});
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run, disconnected, 30s)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), video_gone), 8);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), clean_exit);
}

// The camera comes back but its first opens fail (the new node is not yet
// the user's): each failure has its line and a pause that doubles, and the
// camera is opened once it lets itself be; one that still cannot be opened
// after six tries (3.1 s) is left until it is plugged in anew, and the stop
// still ends tavrik cleanly.
TEST(Reconnect, ACameraThatCannotBeOpenedYetIsTriedAgain) {
    const std::string refused = "STATUS Cannot open the camera that came back: LIBUSB_ERROR_ACCESS; ";
    struct Row {
        int refusals;
        std::vector<std::string> lines;  // the open's, in order
        bool reconnects;
    } rows[] = {
        {2, {refused + "trying again in 100 ms.", refused + "trying again in 200 ms."}, true},
        {100,
         {refused + "trying again in 100 ms.", refused + "trying again in 200 ms.", refused + "trying again in 400 ms.",
          refused + "trying again in 800 ms.", refused + "trying again in 1600 ms.",
          refused + "waiting for it to be plugged in again."},
         false},
    };
    for (const Row& row : rows) {
        e2e::RunPlan plan = camera(json::array({{{"at", 0.5}, {"kind", "unplug"}}, {{"at", 1.0}, {"kind", "replug"}}}));
        // Device 2 is the camera as it started; plugged in again it is 3.
        plan.env = {std::string("LD_PRELOAD=") + REFUSE_OPEN_LIBRARY, "REFUSE_OPEN_ADDRESS=3",
                    "REFUSE_OPEN_COUNT=" + std::to_string(row.refusals)};
        e2e::Run run = e2e::start(plan);
        ASSERT_TRUE(e2e::wait_for_line(run, row.reconnects ? reconnected : row.lines.back(), 30s))
            << e2e::describe(run);
        if (row.reconnects) {
            ASSERT_TRUE(e2e::wait_for_records(run, e2e::records_so_far(run) + 5)) << e2e::describe(run);
        }
        ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
        const e2e::RunResult r = e2e::finish(run);
        SCOPED_TRACE(e2e::describe(r));

        EXPECT_EQ(r.exit, e2e::exited(0));
        const std::vector<std::string> lines = e2e::texts(r.lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), clean_exit);
        const size_t lost = index_of(lines, disconnected);
        ASSERT_LT(lost + row.lines.size(), lines.size());
        EXPECT_EQ(
            std::vector<std::string>(lines.begin() + long(lost) + 1, lines.begin() + long(lost + 1 + row.lines.size())),
            row.lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), reconnected), row.reconnects ? 1 : 0);
        // Opened at the start and, if at all, once after the refusals.
        EXPECT_EQ(e2e::events(r.trace, "open").size(), row.reconnects ? 2u : 1u);
    }
}

}  // namespace
