// tavrik --wait started before the camera is plugged in: one line says that
// it waits, then it sets the camera up when it arrives and streams as usual;
// a stop while it waits is a clean exit.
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

// The reason, as without --wait, and the wait. camsim keeps an unplugged
// camera's sysfs record (see docs/camsim.md), so libusb still lists it and the
// reason here is that its node is gone; a kernel drops the record and the
// reason is "STATUS No USB device 1b3f:2002 is attached.".
const std::string waiting = "STATUS /dev/bus/usb/001/002: No such device. Waiting for the camera to be plugged in.";
const std::string streaming =
    "STATUS Streaming started through libusb. Preview should be active; physical "
    "Zoom+/Zoom-/Photo are handled by helper.";
const std::string clean_exit = "STATUS libusb helper exited cleanly.";

// The camera is unplugged as soon as camsim has made it, before tavrik looks,
// and (when replug_at >= 0) plugged in that many seconds later.
e2e::RunPlan unplugged_camera(double replug_at) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--wait", "--width", "640", "--height", "480"};
    json events = json::array({{{"at", 0.0}, {"from", "start"}, {"kind", "unplug"}}});
    if (replug_at >= 0) events.push_back({{"at", replug_at}, {"from", "start"}, {"kind", "replug"}});
    plan.scenario = json{{"events", events}};
    return plan;
}

TEST(WaitForCamera, StreamsOnceTheCameraIsPluggedIn) {
    e2e::Run run = e2e::start(unplugged_camera(1.5));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming, 30s)) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_records(run, 20)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    const std::vector<std::string> lines = e2e::texts(r.lines);
    ASSERT_GE(lines.size(), 3u);
    // The wait line first and once, then the usual start-up from the scan on,
    // as for a camera that was there: no reconnection line.
    EXPECT_EQ(lines[0], waiting);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), waiting), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "STATUS Camera reconnected."), 0);
    EXPECT_EQ(lines.back(), clean_exit);
    // The post-run checks hold every record to a frame the camera sent;
    // they decode at the size asked for.
    EXPECT_GE(r.records.size(), 20u);
    for (const e2e::Record& record : r.records) {
        const e2e::JpegInfo jpeg = e2e::decode_jpeg(record.image);
        ASSERT_TRUE(jpeg.ok) << jpeg.error;
        ASSERT_EQ(jpeg.width, 640);
        ASSERT_EQ(jpeg.height, 480);
    }
    // Set up once, on the connection that arrived.
    EXPECT_EQ(
        e2e::events(r.trace, "ioctl", [](const json& e) { return e.value("req", "") == "CLAIMINTERFACE"; }).size(), 2u);
}

// The wait uses no processor time to speak of, and a stop ends it cleanly.
TEST(WaitForCamera, WaitsIdleAndSigtermIsACleanExit) {
    e2e::Run run = e2e::start(unplugged_camera(-1));
    ASSERT_TRUE(e2e::wait_for_line(run, waiting, 30s)) << e2e::describe(run);
    const auto pid = e2e::program_pid(run);
    ASSERT_TRUE(pid.has_value());
    const double share = e2e::cpu_share_over(*pid, 2s);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    ASSERT_GE(share, 0);
    // Processor time, not wall time: a loaded machine does not raise it.
    EXPECT_LT(share, 0.01) << "tavrik spins while it waits for the camera";
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(e2e::texts(r.lines), (std::vector<std::string>{waiting, clean_exit}));
    EXPECT_TRUE(r.records.empty());
}

}  // namespace
