// The connection's lifecycle where it meets bad timing or a failing kernel:
// a handler that puts its transfer back after the stop's cancel, a stop that
// comes during a long zoom pause, and video resubmissions that fail.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using e2e::Nanos;
using e2e::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string streaming =
    "STATUS Streaming started through libusb. Preview should be active; physical Zoom+/Zoom-/Photo are handled by "
    "helper.";
const std::string clean_exit = "STATUS libusb helper exited cleanly.";
const std::string left_allocated_prefix = "STATUS Transfers not given back";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
long urb_of(const json& e) { return e.value("urb", -1L); }
Nanos t_of(const json& e) { return e.value("t", Nanos{0}); }

std::vector<std::string> lines_of(const RunResult& r) { return e2e::texts(r.lines); }
long count_of(const RunResult& r, const std::string& text) {
    const auto lines = lines_of(r);
    return std::count(lines.begin(), lines.end(), text);
}

e2e::RunPlan camera_plan(json scenario, std::vector<std::string> args = {"--width", "640", "--height", "480"}) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.scenario = std::move(scenario);
    plan.args = std::move(args);
    return plan;
}

// --- a resubmission after the stop's cancel ------------------------------------------

// Every handler runs on the zoom thread (hold_event_loop), and the photo
// handler's resubmission reaches libusb half a second late (late_resubmit).
// The stop comes as the press is reported, between the handler's look at the
// run flag and its resubmission: the status transfer goes back on the
// endpoint after the stop's cancel. It has no timeout, so only a second
// cancel brings it back; the drain cancels it and the stop ends at once,
// nothing left allocated and nothing in flight at the close.
TEST(LifecycleStop, ATransferPutBackAfterTheCancelIsCancelledAgain) {
    e2e::RunPlan plan = camera_plan({{"events", json::array({{{"at", 1.0}, {"from", "stream"}, {"kind", "press"}}})}});
    plan.env = {std::string("LD_PRELOAD=") + HOLD_EVENT_LOOP_LIBRARY + ":" + LATE_RESUBMIT_LIBRARY};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run, "EVENT PHOTO")) << e2e::describe(run);
    const Nanos stop = e2e::monotonic_now();
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 30s);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value()) << "still running 30 s after the stop";
    EXPECT_EQ(*exit, e2e::exited(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, clean_exit);
    for (const auto& line : lines_of(r)) EXPECT_FALSE(starts_with(line, left_allocated_prefix)) << line;
    // The window was hit: the status transfer went on the bus after the
    // stop, and was discarded again.
    const json* late = e2e::first_event(r.trace, "submit", [&](const json& e) {
        return e.value("type", std::string()) == "int" && e.contains("urb") && t_of(e) > stop;
    });
    ASSERT_TRUE(late) << "the status transfer was not put back after the stop: the test missed its moment";
    EXPECT_TRUE(e2e::first_event(r.trace, "discard", [&](const json& e) { return urb_of(e) == urb_of(*late); }))
        << "the status transfer put back after the stop was never cancelled";
}

// --- the zoom thread's pause at the stop ----------------------------------------------

// However long the zoom poll period, the stop wakes the zoom thread from its
// pause: a SIGTERM ends tavrik normally (before, it never ended with the
// longest period). The read itself came once, at the start.
TEST(LifecycleStop, TheStopEndsTheZoomThreadsPause) {
    e2e::RunPlan plan = camera_plan(nullptr, {"--width", "640", "--height", "480", "--zoom-poll-ms", "2147483647"});
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_line(run, "RAW ZOOM 00 00")) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const std::optional<e2e::ExitStatus> exit = e2e::wait_for_exit(run, 30s);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    ASSERT_TRUE(exit.has_value()) << "still running 30 s after the stop";
    EXPECT_EQ(*exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit);
    EXPECT_EQ(
        e2e::events(r.trace, "control", [](const json& e) { return e.value("name", std::string()) == "ZOOM GET_CUR"; })
            .size(),
        1u);
}

// --- failed video resubmissions ---------------------------------------------------

// libusb 1.0.26 reports an isochronous submission the kernel refused for
// want of memory as an I/O error.
const std::string no_mem = "ERROR resubmit video: LIBUSB_ERROR_IO";
const std::string back_after_one = "STATUS Video transfer back on the endpoint after 1 retry.";
const std::string given_up = "ERROR Video transfer given up after 5 failed retries: LIBUSB_ERROR_IO";
const std::string none_left = "ERROR No video transfer left on the camera: setting it up again.";
const std::string video_gone = "ERROR resubmit video: LIBUSB_ERROR_NO_DEVICE";
const std::string photo_gone = "STATUS resubmit photo interrupt: LIBUSB_ERROR_NO_DEVICE";
const std::string disconnected = "STATUS Camera disconnected.";
const std::string reconnected = "STATUS Camera reconnected.";

// The isochronous submissions first..last (counted over the run) fail with
// ENOMEM, as the kernel's does when it is short of memory.
json submits_fail(int first, int last, json scenario = json::object()) {
    json list = json::array();
    for (int n = first; n <= last; ++n) list.push_back({{"n", n}, {"submit", "ENOMEM"}});
    scenario["faults"] = {{"urbs", list}};
    return scenario;
}

struct RetryCase {
    const char* name;
    json scenario;
    std::string wait_for;  // the line after which the stop is sent
    int wait_count;
    // How often each line comes; lines not named are not counted.
    std::vector<std::pair<std::string, long>> counts;
    bool frames_after_wait;  // frames arrive after `wait_for`
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class LifecycleRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(LifecycleRetries, LinesAndRecovery) {
    const RetryCase& c = GetParam();
    e2e::RunPlan plan = camera_plan(c.scenario);
    e2e::Run run = e2e::start(plan);
    int seen = 0;
    ASSERT_TRUE(e2e::wait_for_line(
        run, [&](const e2e::Line& l) { return l.text == c.wait_for && ++seen >= c.wait_count; }, 30s))
        << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    if (c.frames_after_wait) {
        EXPECT_TRUE(e2e::wait_for_records(run, before + 10, 30s)) << "the stream did not recover";
    } else {
        std::this_thread::sleep_for(300ms);  // anything that would still come
    }
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit);
    for (const auto& [text, n] : c.counts) EXPECT_EQ(count_of(r, text), n) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LifecycleRetries,
    ::testing::Values(
        // One resubmission fails: the retry puts the transfer back, so an
        // unplug later is seen by all eight and the camera is waited for.
        RetryCase{
            "OneFailsThenUnplug",
            submits_fail(20, 20, {{"events", json::array({{{"at", 2.0}, {"from", "stream"}, {"kind", "unplug"}}})}}),
            disconnected,
            1,
            {{no_mem, 1}, {back_after_one, 1}, {given_up, 0}, {video_gone, 8}, {disconnected, 1}},
            false},
        // Every resubmission fails for a while: each transfer fails once in
        // its handler and five times more in the retries (48 submissions).
        // With none left the camera is set up again and streams on.
        RetryCase{"AllFailUntilNoneIsLeft",
                  submits_fail(20, 67),
                  reconnected,
                  1,
                  {{no_mem, 8}, {given_up, 8}, {none_left, 1}, {reconnected, 1}, {disconnected, 0}},
                  true}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// --- an unplug just before an alternate-setting request ---------------------------

// The camera vanishes between tavrik's check that it is still there and its
// request for an alternate setting (slow_driver_check widens that moment).
// libusb 1.0.26 then leaves the handle's lock unbalanced and aborts in
// libusb_close; tavrik must end as for any camera lost at that step.
struct AltSettingCase {
    const char* name;
    json scenario;
    std::vector<std::string> camsim_args;
    e2e::ExitStatus exit;
    std::string last_line;
};
void PrintTo(const AltSettingCase& c, std::ostream* os) { *os << c.name; }

class LifecycleUnplugBeforeAltSetting : public ::testing::TestWithParam<AltSettingCase> {};

TEST_P(LifecycleUnplugBeforeAltSetting, EndsAsForALostCamera) {
    const AltSettingCase& c = GetParam();
    e2e::RunPlan plan = camera_plan(c.scenario);
    plan.camsim_args = c.camsim_args;
    plan.env = {std::string("LD_PRELOAD=") + SLOW_DRIVER_CHECK_LIBRARY};
    const RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, c.exit);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, c.last_line);
    const json* end = e2e::first_event(r.trace, "end");
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->value("gone", false)) << "the unplug never came";
}

json unplug_at(double at, const char* from) {
    return {{"events", json::array({{{"at", at}, {"from", from}, {"kind", "unplug"}}})}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LifecycleUnplugBeforeAltSetting,
    ::testing::Values(
        // During the set-up: the streaming setting's request fails, status 3.
        AltSettingCase{"AtSetUp",
                       unplug_at(0.1, "commit"),
                       {},
                       e2e::exited(3),
                       "ERROR set alt setting failed: LIBUSB_ERROR_NO_DEVICE"},
        // In the stop (camsim's SIGTERM at 2 s): the request for setting 0
        // meets the vanished camera, and the stop ends normally.
        AltSettingCase{"InTheStop", unplug_at(2.15, "start"), {"--seconds", "2"}, e2e::exited(0), clean_exit}),
    [](const ::testing::TestParamInfo<AltSettingCase>& info) { return std::string(info.param.name); });

// At a reconnection: the camera comes back, vanishes again just before its
// streaming setting is asked for, and comes back once more. Wherever the
// second unplug lands (the set-up of the camera that came back, or its
// stream on a slow machine), tavrik waits on and sets the camera up again.
TEST(LifecycleUnplugBeforeAltSettingAtReconnect, TheCameraIsSetUpAgain) {
    const json events = json::array({{{"at", 1.0}, {"kind", "unplug"}},
                                     {{"at", 1.5}, {"kind", "replug"}},
                                     {{"at", 1.8}, {"kind", "unplug"}},
                                     {{"at", 2.6}, {"kind", "replug"}}});
    e2e::RunPlan plan = camera_plan({{"events", events}});
    plan.env = {std::string("LD_PRELOAD=") + SLOW_DRIVER_CHECK_LIBRARY};
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_line(run, "STATUS Camera reconnected.", 30s)) << e2e::describe(run);
    const size_t before = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, before + 5, 30s)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.lines.back().text, clean_exit);
    // The records that counted came after the last replug.
    const auto replugs =
        e2e::events(r.trace, "event", [](const json& e) { return e.value("kind", std::string()) == "replug"; });
    ASSERT_EQ(replugs.size(), 2u);
    ASSERT_FALSE(r.records.empty());
    EXPECT_GT(r.records.back().t, t_of(replugs[1]));
}

}  // namespace
