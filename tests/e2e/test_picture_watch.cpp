// A camera that streams but never sends a picture tavrik can use: the
// viewer learns of it from one line instead of waiting in silence.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string no_picture = "STATUS No MJPEG frame from the camera in 5 s.";

size_t count_of(const std::vector<e2e::Line>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines) n += line.text == text;
    return n;
}

TEST(NoPicture, ACameraThatNeverSendsGetsOneLineWithinSixSeconds) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--width", "640", "--height", "480"};
    // The camera commits and streams, but its first image is a minute away:
    // every packet until then is empty.
    plan.scenario = json{{"stream", {{"first_frame_delay", 60}}}};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run,
                                   "STATUS Streaming started through libusb. Preview should be active; physical "
                                   "Zoom+/Zoom-/Photo are handled by helper."))
        << e2e::describe(run);
    const e2e::Nanos started = e2e::monotonic_now();
    ASSERT_TRUE(e2e::wait_for_line(run, no_picture, 15s)) << e2e::describe(run);
    const e2e::Nanos said = e2e::monotonic_now();
    // Another 5 s without pictures is the same stretch: no second line.
    EXPECT_FALSE(e2e::wait_for_line(
        run, [&](const e2e::Line& l) { return l.text == no_picture && l.t > said; }, 5500ms));
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(count_of(r.lines, no_picture), 1u);
    EXPECT_TRUE(r.records.empty());
    // Measured from our reading of the streaming line, so a loaded machine
    // gets slack on the near side only.
    EXPECT_GE(said - started, 4'500'000'000);
    EXPECT_LE(said - started, 6'000'000'000) << "the line came late";
}

// A camera that streams normally never gets the line.
TEST(NoPicture, FlowingFramesGiveNoLine) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--width", "640", "--height", "480"};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 1)) << e2e::describe(run);
    EXPECT_FALSE(e2e::wait_for_line(run, no_picture, 6s));
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(count_of(r.lines, no_picture), 0u);
    EXPECT_GE(r.records.size(), 100u);
}

// The viewer stops reading while the camera streams, with the video handler
// on the zoom thread (the main loop is kept from handling events, as happens
// now and then on a real machine), so the main loop goes on watching while
// the handler waits in a record: the camera sends all along, and the reader
// is to blame for the missing frames, not the camera. No line; once the
// reader reads again, the stream goes on.
TEST(NoPicture, AStalledReaderIsNotBlamedOnTheCamera) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.args = {"--width", "640", "--height", "480"};
    plan.env = {std::string("LD_PRELOAD=") + HOLD_EVENT_LOOP_LIBRARY};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 3)) << e2e::describe(run);
    // One page of pipe (tavrik widens it), so that the stalled reader holds
    // the next record up at once.
    bool shrunk = false;
    for (int i = 0; i < 200 && !(shrunk = e2e::set_stdout_pipe_size(run, 4096)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(shrunk) << "cannot shrink the stdout pipe";
    e2e::pause_reading(run);
    ASSERT_TRUE(e2e::wait_for_full_stdout_pipe(run)) << e2e::describe(run);
    EXPECT_FALSE(e2e::wait_for_line(run, no_picture, 7s));
    e2e::resume_reading(run);
    const size_t before = e2e::records_so_far(run);
    EXPECT_TRUE(e2e::wait_for_records(run, before + 10)) << "the stream did not go on";
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(count_of(r.lines, no_picture), 0u);
}

}  // namespace
