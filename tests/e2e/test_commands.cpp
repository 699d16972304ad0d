// The viewer's commands on standard input against the emulated camera: the
// controls each real camera advertises, a set that changes the picture, the
// refusals that send nothing, values the camera changes by itself, the
// settings set again after a re-plug, a vendor request, and a slow camera
// that holds up neither frames nor presses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Adjacent literals join into one line, so the text, spaces included, has to stay in step with
// what tavrik prints. Most tests take it as the sign that commands may be written.
const std::string streaming =
    "STATUS Streaming started through libusb. Preview should be active; physical "
    "Zoom+/Zoom-/Photo are handled by helper.";
const std::string reconnected = "STATUS Camera reconnected.";
const std::string disconnected = "STATUS Camera disconnected.";

// With a start position of 0, rfind can match at the very beginning only, so it never searches the
// rest of the string. An empty prefix matches every string.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The base plan of every test here. Callers change the returned plan before starting it: the
// camera table appends arguments, the terminal test turns the pipe off again. Without the pipe
// there is nothing for write_stdin to write to.
e2e::RunPlan commanded(json scenario = nullptr) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    plan.stdin_pipe = true;
    plan.args = {"--width", "640", "--height", "480"};
    plan.scenario = std::move(scenario);
    return plan;
}

// Writes the command lines once the camera streams.
void send(e2e::Run& run, const std::string& lines) {
    // A failed ASSERT returns from this helper only, not from the test that called it. The caller
    // goes on to its own wait, which then fails too.
    ASSERT_TRUE(e2e::wait_for_line(run, streaming)) << e2e::describe(run);
    ASSERT_TRUE(e2e::write_stdin(run, lines));
}

// The time of the first line so far that is `text`, 0 for none.
e2e::Nanos time_of(e2e::Run& run, const std::string& text) {
    // Callers wait for the line before they ask for its time. With the 0 of a missing line,
    // wait_for_line_after would accept any earlier line of the same text.
    for (const e2e::Line& l : e2e::lines_so_far(run))
        if (l.text == text) return l.t;
    return 0;
}

// Waits for a line `text` that came after `after`.
bool wait_for_line_after(e2e::Run& run, const std::string& text, e2e::Nanos after,
                         std::chrono::milliseconds timeout = e2e::generous) {
    // The comparison is strict, so passing the time of one line waits for the next line with the
    // same text, not for that line again.
    return e2e::wait_for_line(
        run, [&](const e2e::Line& l) { return l.text == text && l.t > after; }, timeout);
}

// The signal is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. It also means that finish still collects the run when the signal could not be sent.
e2e::RunResult stop(e2e::Run& run) {
    EXPECT_TRUE(e2e::send_signal(run, SIGTERM));
    return e2e::finish(run);
}

// Keeps the order in which the lines came, so tests can compare the result with a sequence. A
// trailing space in the prefix matters: "CONTROL " does not match "CONTROLS END 12".
std::vector<std::string> lines_from(const e2e::RunResult& r, std::string_view prefix) {
    std::vector<std::string> out;
    for (const e2e::Line& l : r.lines)
        if (starts_with(l.text, prefix)) out.push_back(l.text);
    return out;
}

std::vector<std::string> control_requests(const e2e::RunResult& r, std::string_view suffix) {
    std::vector<std::string> names;
    for (const json& e : e2e::events(r.trace, "control")) {
        const std::string name = e.value("name", "");
        // The size is checked first because the subtraction is unsigned and would wrap for a name
        // shorter than the suffix. For "BRIGHTNESS SET_CUR" and "SET_CUR" it is 18 - 7, so the
        // comparison starts at 11.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    return names;
}

// --- what each camera offers ------------------------------------------------------

TEST(Commands, ControlsListsExactlyWhatEachCameraAdvertises) {
    const std::set<std::string> c270 = {"auto_exposure",
                                        "exposure_dynamic_framerate",
                                        "exposure_time_absolute",
                                        "brightness",
                                        "contrast",
                                        "saturation",
                                        "sharpness",
                                        "white_balance_temperature",
                                        "white_balance_automatic",
                                        "backlight_compensation",
                                        "gain",
                                        "power_line_frequency"};
    std::set<std::string> elp = c270;
    // Twelve names from the set above and these two make 14, so this camera's listing must close
    // with "CONTROLS END 14".
    elp.insert({"hue", "gamma"});
    struct Row {
        const char* camera;  // a descriptor set of tests/cameras, or empty for camsim's own
        std::set<std::string> names;
    };
    // (The Trust webcam streams no MJPEG, so tavrik never takes it: its
    // controls are only read in the unit tests.)
    const Row rows[] = {
        {"", {"brightness"}}, {"logitech_c270", c270},
        {"elp_h264", elp},    {"rockchip_dual", {"auto_exposure", "brightness"}},
        {"tinyusb_dual", {}}, {"zoom_q2n", {}},
    };
    // One run per camera. An ASSERT that fails ends the whole test, so the cameras after it are
    // not tried; an EXPECT lets the loop go on.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.camera);
        e2e::RunPlan plan = commanded();
        // The row without a name adds no arguments at all: camsim keeps its own descriptors and
        // tavrik its own choice of camera.
        if (*row.camera != '\0') {
            const std::string base = std::string(TAVRIK_CAMERAS_DIR) + "/" + row.camera;
            plan.camsim_args = {"--config-descriptor", base + ".config.bin", "--device-descriptor",
                                base + ".device.bin"};
            // tavrik is pointed at the camera by its idVendor and idProduct.
            std::ifstream in(base + ".device.bin", std::ios::binary);
            const std::vector<unsigned char> device((std::istreambuf_iterator<char>(in)),
                                                    std::istreambuf_iterator<char>());
            // Bytes 8 to 11 are read next. A descriptor file that cannot be opened gives an empty
            // vector, which stops here instead of being read past its end.
            ASSERT_GE(device.size(), 12u);
            // Both ids are little-endian, and << binds tighter than |. Bytes 34 12 give 0x1234,
            // passed on in decimal as "4660".
            plan.args.insert(plan.args.end(), {"--vid", std::to_string(device[8] | device[9] << 8), "--pid",
                                               std::to_string(device[10] | device[11] << 8)});
        }
        e2e::Run run = e2e::start(plan);
        send(run, "controls\n");
        // The closing line is waited for so that the listing is complete before the stop. Its
        // count is left open here and checked exactly below.
        ASSERT_TRUE(e2e::wait_for_line(run, std::regex("^CONTROLS END "))) << e2e::describe(run);
        const e2e::RunResult r = stop(run);
        SCOPED_TRACE(e2e::describe(r));
        std::set<std::string> listed;
        for (const std::string& l : lines_from(r, "CONTROL ")) {
            // The name starts after the 8 characters of "CONTROL " and ends at the next space. For
            // "CONTROL gain ..." the space is at 12, so 4 characters are taken.
            const size_t name_end = l.find(' ', 8);
            listed.insert(l.substr(8, name_end - 8));
            EXPECT_EQ(l.find("value=-"), std::string::npos) << "the camera answers every offered control: " << l;
        }
        // Comparing whole sets catches a control that is missing as well as one that should not be
        // offered. For a camera without controls both are empty and the count is 0.
        EXPECT_EQ(listed, row.names);
        EXPECT_EQ(lines_from(r, "CONTROLS END "),
                  std::vector<std::string>{"CONTROLS END " + std::to_string(row.names.size())});
        EXPECT_TRUE(lines_from(r, "ERROR").empty());
    }
}

// --- set, get and what is refused ---------------------------------------------------

TEST(Commands, SetBrightnessBrightensTheNextRecordsThroughOneSetCur) {
    e2e::Run run = e2e::start(commanded());
    // The "before" average below uses records 2 to 7. Ten records in hand before the command is
    // written keep those clear of the change.
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    // The vendor request comes last as a marker: its answer is waited for as the sign that the set
    // before it is done.
    send(run, "get brightness\nset brightness 40\nxu get 5 2 2\n");
    ASSERT_TRUE(e2e::wait_for_line(run, "XU 5 2 0000")) << e2e::describe(run);
    // Counted after the set was answered. Twenty more records leave room for frames already under
    // way, and only the last six are measured.
    const size_t after_set = e2e::records_so_far(run);
    ASSERT_TRUE(e2e::wait_for_records(run, after_set + 20)) << e2e::describe(run);
    const e2e::RunResult r = stop(run);
    SCOPED_TRACE(e2e::describe(r));

    // A set answers with a VALUE line of its own, hence the second line although only one get was
    // written.
    EXPECT_EQ(lines_from(r, "VALUE"), (std::vector<std::string>{"VALUE brightness 0", "VALUE brightness 40"}));
    const std::vector<json> sets =
        e2e::events(r.trace, "control", [](const json& e) { return e.value("name", "") == "BRIGHTNESS SET_CUR"; });
    ASSERT_EQ(sets.size(), 1u);
    // 40 is 0x28, sent as two bytes with the low one first: 28 00.
    EXPECT_EQ(sets[0].value("out", ""), "2800");
    EXPECT_EQ(sets[0].value("status", ""), "ok");

    // Averages the brightness of records from up to but not including to, so the range must not be
    // empty. A picture that does not decode fails the test, but its level still enters the sum.
    auto mean = [&r](size_t from, size_t to) {
        double sum = 0;
        for (size_t k = from; k < to; ++k) {
            const e2e::JpegInfo info = e2e::decode_jpeg(r.records[k].image);
            EXPECT_TRUE(info.ok) << info.error;
            sum += info.mean_level;
        }
        return sum / static_cast<double>(to - from);
    };
    // +40 of -64..64 lifts every level by 50 of 255 (as far as it goes).
    const double before = mean(2, 8);
    const double after = mean(r.records.size() - 6, r.records.size());
    // The margin is well below the full lift of 50 because levels near the top of the range cannot
    // rise by all of it.
    EXPECT_GT(after, before + 20) << "before " << before << " after " << after;
}

// Seven commands that must be refused, then one that succeeds. The last answer marks the end of
// the batch, and its 0 shows that the refused set of 500 left the value alone.
TEST(Commands, RefusalsNameTheirReasonAndSendNoSetCur) {
    e2e::Run run =
        e2e::start(commanded({{"camera", {{"controls", {"brightness", "ae_mode", "exposure_time_absolute"}}}}}));
    send(run,
         "set exposure_time_absolute 300\n"
         "set brightness 500\n"
         "set auto_exposure 0\n"
         "get focus_absolute\n"
         "get brightnes\n"
         "set brightness bright\n"
         "xu get 9 1 1\n"
         "get brightness\n");
    ASSERT_TRUE(e2e::wait_for_line(run, "VALUE brightness 0")) << e2e::describe(run);
    const e2e::RunResult r = stop(run);
    SCOPED_TRACE(e2e::describe(r));

    // In the order of the commands. The last one differs from the rest: the vendor request does
    // reach the camera, and the text reports the camera's own refusal.
    const std::vector<std::string> expected{
        "ERROR exposure_time_absolute is inactive while auto_exposure is 3 (Aperture Priority Mode)",
        "ERROR brightness 500 is out of range -64..64",
        "ERROR auto_exposure 0 is not in its menu: 1 Manual Mode, 3 Aperture Priority Mode",
        "ERROR focus_absolute is not offered by this camera",
        "ERROR unknown control: brightnes (controls lists this camera's)",
        "ERROR VALUE of set must be a whole number: bright",
        "ERROR camera refused GET_CUR of unit 9 selector 1: invalid unit (code 5)",
    };
    EXPECT_EQ(lines_from(r, "ERROR"), expected);
    // The stream negotiation sends SET_CUR requests of its own, named VS_..., so only those may
    // appear.
    for (const std::string& name : control_requests(r, "SET_CUR")) EXPECT_TRUE(starts_with(name, "VS_")) << name;
    EXPECT_EQ(r.exit, e2e::exited(0));
}

// --- what the camera changes by itself ------------------------------------------------

TEST(Commands, ACameraInitiatedChangeGivesAnUnaskedValueLineOnceTheViewerHasWritten) {
    e2e::Run run = e2e::start(commanded(
        {{"camera", {{"controls", {"ae_mode", "exposure_time_absolute"}}}}, {"controls", {{"auto_update_ms", 50}}}}));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming)) << e2e::describe(run);
    // A viewer that has not written gets no line for the camera's changes.
    ASSERT_TRUE(e2e::wait_for_records(run, 15)) << e2e::describe(run);
    // Taken before the write, so every line the write brings about has a later time.
    const e2e::Nanos written = e2e::monotonic_now();
    // Asks for a different control than the one that changes. An exposure value line can then not
    // be the answer to this command.
    ASSERT_TRUE(e2e::write_stdin(run, "get auto_exposure\n"));
    ASSERT_TRUE(e2e::wait_for_line(run, std::regex("^VALUE exposure_time_absolute "))) << e2e::describe(run);
    const e2e::RunResult r = stop(run);
    SCOPED_TRACE(e2e::describe(r));

    const std::vector<json> changes = e2e::events(r.trace, "control_auto");
    ASSERT_FALSE(changes.empty());
    // Without a change before the write, the silence checked in the loop below would prove
    // nothing.
    EXPECT_LT(changes.front().value("t", e2e::Nanos{0}), written) << "the camera changed values before the write";
    for (const e2e::Line& l : r.lines) {
        if (starts_with(l.text, "VALUE")) {
            EXPECT_GT(l.t, written) << l.text;
        }
    }
    // Each unasked line is a value the camera reported, with no request for it.
    std::set<std::string> reported;
    for (const json& c : changes) {
        std::istringstream hex(c.value("value", ""));  // "71 02 00 00": little-endian bytes
        uint32_t v = 0;
        unsigned byte = 0;
        // Each byte goes 8 bits above the one before, and the loop ends when the text runs out.
        // "71 02 00 00" gives 0x271, so the line is "VALUE exposure_time_absolute 625". Four bytes
        // are the most that v can hold.
        for (int shift = 0; hex >> std::hex >> byte; shift += 8) v |= byte << shift;
        reported.insert("VALUE exposure_time_absolute " + std::to_string(v));
    }
    // Checked in one direction only: each printed value must have been reported, but a reported
    // change need not have its own line.
    for (const std::string& l : lines_from(r, "VALUE exposure_time_absolute")) EXPECT_TRUE(reported.count(l) == 1) << l;
    EXPECT_TRUE(control_requests(r, "EXPOSURE_TIME_ABSOLUTE GET_CUR").empty());
}

// --- re-plug ----------------------------------------------------------------------------

TEST(Commands, AfterAReplugTheSetControlsAreSetAgainAutomaticModesFirst) {
    // The second between unplug and replug is the window in which the get below must be written
    // and refused.
    e2e::Run run = e2e::start(
        commanded({{"camera", {{"controls", {"brightness", "ae_mode", "exposure_time_absolute"}}}},
                   {"events", json::array({{{"at", 2.5}, {"kind", "unplug"}}, {{"at", 3.5}, {"kind", "replug"}}})}}));
    // The mode goes before the exposure because the exposure cannot be set in the automatic mode.
    // Brightness comes first so that the order after the re-plug, mode first, differs from the
    // order here.
    send(run, "set brightness 10\nset auto_exposure 1\nset exposure_time_absolute 300\n");
    ASSERT_TRUE(e2e::wait_for_line(run, "VALUE exposure_time_absolute 300")) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_line(run, disconnected, 30s)) << e2e::describe(run);
    ASSERT_TRUE(e2e::write_stdin(run, "get brightness\n"));
    ASSERT_TRUE(e2e::wait_for_line(run, reconnected, 30s)) << e2e::describe(run);
    // The same text was already printed before the unplug, so only a line later than the
    // reconnection counts.
    ASSERT_TRUE(wait_for_line_after(run, "VALUE exposure_time_absolute 300", time_of(run, reconnected)))
        << e2e::describe(run);
    const e2e::RunResult r = stop(run);
    SCOPED_TRACE(e2e::describe(r));

    const std::vector<std::string> lines = e2e::texts(r.lines);
    const auto lost = std::find(lines.begin(), lines.end(), disconnected);
    const auto back = std::find(lines.begin(), lines.end(), reconnected);
    ASSERT_NE(back, lines.end());
    // The search stops at the reconnection line, and find returns back when nothing matched, hence
    // the comparison with back instead of the end.
    EXPECT_NE(std::find(lost, back, "ERROR camera is not connected right now"), back);
    // A value line for each, the mode first (the others as they were set),
    // and nothing refused.
    std::vector<std::string> restored;
    // Errors are collected along with values, so a refused restore shows up as an extra entry in
    // the comparison.
    for (auto it = back; it != lines.end(); ++it)
        if (starts_with(*it, "VALUE") || starts_with(*it, "ERROR")) restored.push_back(*it);
    EXPECT_EQ(restored, (std::vector<std::string>{"VALUE auto_exposure 1", "VALUE brightness 10",
                                                  "VALUE exposure_time_absolute 300"}));
    // On the camera's second connection the mode is set before the exposure.
    const std::vector<json> opens = e2e::events(r.trace, "open");
    // Each connection opens the camera once. The count also guards the access to opens[1].
    ASSERT_EQ(opens.size(), 2u);
    const e2e::Nanos second = opens[1].value("t", e2e::Nanos{0});
    std::vector<std::string> again;
    for (const json& e : e2e::events(r.trace, "control")) {
        const std::string name = e.value("name", "");
        if (e.value("t", e2e::Nanos{0}) > second && name.find("SET_CUR") != std::string::npos &&
            !starts_with(name, "VS_"))
            again.push_back(name);
    }
    EXPECT_EQ(again,
              (std::vector<std::string>{"AE_MODE SET_CUR", "BRIGHTNESS SET_CUR", "EXPOSURE_TIME_ABSOLUTE SET_CUR"}));
}

// --- a slow camera ------------------------------------------------------------------------

// Every control request answered a second late: frames keep coming and a
// press meanwhile is reported before the answer. (The figures themselves
// are the benchmark's: bench/bench_commands.)
TEST(Commands, ASlowControlHoldsUpNeitherFramesNorPresses) {
    e2e::Run run = e2e::start(
        commanded({{"controls", {{"delay_ms", 1000}}}, {"events", json::array({{{"at", 1.0}, {"kind", "press"}}})}}));
    ASSERT_TRUE(e2e::wait_for_line(run, streaming)) << e2e::describe(run);
    const e2e::Nanos written = e2e::monotonic_now();
    // Two requests, so that one has to wait behind the other while frames and the press go on.
    ASSERT_TRUE(e2e::write_stdin(run, "get brightness\nget brightness\n"));
    ASSERT_TRUE(e2e::wait_for_line(run, "VALUE brightness 0", 20s)) << e2e::describe(run);
    ASSERT_TRUE(wait_for_line_after(run, "VALUE brightness 0", time_of(run, "VALUE brightness 0"), 20s))
        << e2e::describe(run);
    const e2e::RunResult r = stop(run);
    SCOPED_TRACE(e2e::describe(r));

    std::vector<e2e::Nanos> values;
    e2e::Nanos press = 0;
    for (const e2e::Line& l : r.lines) {
        if (l.text == "VALUE brightness 0") values.push_back(l.t);
        if (l.text == "EVENT PHOTO") press = l.t;
    }
    ASSERT_EQ(values.size(), 2u);
    // One after the other, two answers of a second each end about 2 s after the write. Answered
    // side by side they would end after about 1 s, under this bound of 1.5 s.
    EXPECT_GT(values.back() - written, 1'500'000'000) << "both answers came late";
    ASSERT_NE(press, 0);
    EXPECT_LT(press, values.back()) << "the press waited for a control request";
    e2e::Nanos widest = 0;
    for (size_t k = 1; k < r.records.size(); ++k) {
        // Skips pairs that lie wholly before the write or wholly after the last answer. A gap that
        // reaches across either moment is counted at its full length.
        if (r.records[k].t < written || r.records[k - 1].t > values.back()) continue;
        widest = std::max(widest, r.records[k].t - r.records[k - 1].t);
    }
    // Less than half the delay of one request, so a stream that stood still for even one of them
    // would exceed it.
    EXPECT_LT(widest, 400'000'000) << "a gap between frames while the requests waited";
}

// The stop while a request waits on a camera that does not answer: the
// request is cancelled and drained with the stream's transfers, and tavrik
// exits at once, the camera handed back (the post-run checks), rather than
// after the request's timeout.
TEST(Commands, AStopDuringAnUnansweredRequestEndsAtOnce) {
    // Longer than the request's 3000 ms timeout, so no answer can arrive during the test.
    e2e::Run run = e2e::start(commanded({{"controls", {{"delay_ms", 20000}}}}));
    send(run, "get brightness\n");
    const size_t now = e2e::records_so_far(run);
    // Five further records show the stream running with the request outstanding, and give the
    // request time to go out before the stop.
    ASSERT_TRUE(e2e::wait_for_records(run, now + 5)) << e2e::describe(run);
    const e2e::Nanos signalled = e2e::monotonic_now();
    const e2e::RunResult r = stop(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    // The bound lies under the 3000 ms timeout, so a stop that sat the request out would fail
    // here.
    EXPECT_LT(r.exited_at - signalled, 2'500'000'000) << "the stop waited for the request (timeout 3000 ms)";
    EXPECT_EQ(e2e::texts(r.lines).back(), "STATUS libusb helper exited cleanly.");
    // The cancelled request must end silently, neither as an error nor as a value.
    EXPECT_TRUE(lines_from(r, "ERROR").empty());
    EXPECT_TRUE(lines_from(r, "VALUE").empty());
}

// Standard input a terminal nobody types in: nothing is read, and the stop
// ends the reading thread at once (the run exits as it always does).
TEST(Commands, ATerminalNobodyTypesInHoldsUpNeitherTheStreamNorTheStop) {
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_CLOEXEC keeps
    // this end out of the started programs, so the test alone holds it.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The other end of the terminal can be opened by name only after grantpt and unlockpt, so both
    // come before the run starts.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    e2e::RunPlan plan = commanded();
    plan.stdin_pipe = false;
    char name[128] = {};
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    plan.stdin_file = name;
    e2e::Run run = e2e::start(plan);
    ASSERT_TRUE(e2e::wait_for_records(run, 10)) << e2e::describe(run);
    const e2e::Nanos signalled = e2e::monotonic_now();
    const e2e::RunResult r = stop(run);
    // Closed only after the run has ended. Closing it earlier would hang up the terminal, and
    // tavrik would meet the end of its input instead of a silent one.
    close(master);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_LT(r.exited_at - signalled, 2'500'000'000);
    EXPECT_EQ(e2e::texts(r.lines).back(), "STATUS libusb helper exited cleanly.");
    EXPECT_TRUE(lines_from(r, "ERROR").empty());
}

}  // namespace
