// The control commands against a camera made of a table of answers: which
// requests each command makes, in which order, and the line it gives for
// every answer a camera can give.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "command_reader.h"
#include "control_commands.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The number of the video control interface, which goes into the low byte of each request's index.
constexpr int32_t VC_IF = 0;
// The two ids must differ, since the fake camera tells the same selector on two units apart by
// them: selector 0x02 is the auto-exposure mode on this one and brightness on the next.
constexpr uint8_t CT_ID = 1;
constexpr uint8_t PU_ID = 2;

// A camera terminal with the auto-exposure mode (bit 1) and the absolute
// exposure time (bit 3), a processing unit with brightness (bit 0) and
// white balance temperature (bit 6) and its automatic control (bit 12).
std::vector<ControlUnit> units() {
    // The bitmaps run from the lowest byte up. 0x0A has bits 1 and 3 set; 0x41 has bits 0 and 6,
    // and 0x10 in the second byte is bit 4 of it, which makes bit 12. A control whose bit is clear
    // is not offered, whatever answers the fake camera has for it.
    return {ControlUnit{UnitKind::camera_terminal, CT_ID, {0x0A, 0x00, 0x00}},
            ControlUnit{UnitKind::processing_unit, PU_ID, {0x41, 0x10}}};
}

// The entity goes in the high byte and the interface in the low one, as UVC lays out wIndex: unit
// 2 on interface 0 gives 0x0200.
uint16_t index_of(uint8_t entity) { return static_cast<uint16_t>(entity << 8 | VC_IF); }
// The selector goes in the high byte and the low byte stays 0, as UVC lays out wValue: selector
// 0x0A gives 0x0A00.
uint16_t value_of(uint8_t selector) { return static_cast<uint16_t>(selector << 8); }

// Answers from a table keyed by request, selector and entity; a SET_CUR
// that goes through becomes the control's GET_CUR answer, unless
// `rounds_to` says what the camera makes of it. What is not in the table
// stalls, leaving `error_code` for the request error code control.
struct FakeCamera {
    using Key = std::tuple<uint8_t, uint16_t, uint16_t>;
    // Only successful answers are kept here; leaving a key out is how a test makes that one
    // request stall.
    std::map<Key, Bytes> answers;
    // Looked up before the answers, so a test can make one request fail without removing what the
    // camera would have said.
    std::map<Key, AnswerKind> failures;
    // Stays in force for every later SET_CUR, on any control, until it is reset.
    std::optional<Bytes> rounds_to;
    // Without a value, the request for the error code stalls as well, which is the camera that
    // refuses and gives no reason.
    std::optional<uint8_t> error_code = 6;  // invalid control
    // Every request in order, including those that fail and those for the error code. Tests read
    // it to prove what was sent, and also what was not.
    std::vector<ControlRequest> log;

    // Fills in the answers for one control. An empty minimum, maximum, resolution or default is
    // left out, so asking for it stalls; the current value is always stored, because SET_CUR works
    // only on controls that have one. The default info 0x03 sets the bits for GET and SET.
    void control(uint8_t entity, uint8_t selector, Bytes cur, Bytes min, Bytes max, Bytes res, Bytes def,
                 uint8_t info = 0x03) {
        const uint16_t v = value_of(selector), i = index_of(entity);
        answers[{UVC_REQ_GET_CUR, v, i}] = std::move(cur);
        if (!min.empty()) answers[{UVC_REQ_GET_MIN, v, i}] = std::move(min);
        if (!max.empty()) answers[{UVC_REQ_GET_MAX, v, i}] = std::move(max);
        if (!res.empty()) answers[{UVC_REQ_GET_RES, v, i}] = std::move(res);
        if (!def.empty()) answers[{UVC_REQ_GET_DEF, v, i}] = std::move(def);
        answers[{UVC_REQ_GET_INFO, v, i}] = {info};
    }

    // The order of the checks matters: the error code control comes first so that it can explain a
    // stall, then the failures a test has planted, then writes, and the table last. Values are not
    // checked against the range here, so a refusal for range or menu in these tests comes from the
    // command code and not from the camera.
    RequestAnswer operator()(const ControlRequest& r) {
        log.push_back(r);
        const Key key{r.request, r.value, r.index};
        if (r.value == value_of(VC_REQUEST_ERROR_CODE_CONTROL) && r.index == VC_IF) {
            if (!error_code) return {AnswerKind::stalled, {}, {}};
            return {AnswerKind::ok, {*error_code}, {}};
        }
        // Each planted failure carries the same libusb name, but only the kind "failed" is
        // expected to show it in its line.
        if (const auto f = failures.find(key); f != failures.end()) return {f->second, {}, "LIBUSB_ERROR_IO"};
        if (r.request == UVC_REQ_SET_CUR) {
            const Key cur{UVC_REQ_GET_CUR, r.value, r.index};
            // A control without a current value is unknown to this camera, so writing it stalls
            // instead of creating it.
            if (!answers.contains(cur)) return {AnswerKind::stalled, {}, {}};
            answers[cur] = rounds_to ? *rounds_to : r.data;
            return {AnswerKind::ok, r.data, {}};
        }
        const auto a = answers.find(key);
        if (a == answers.end()) return {AnswerKind::stalled, {}, {}};
        return {AnswerKind::ok, a->second, {}};
    }

    int count(uint8_t request) const {
        int n = 0;
        for (const ControlRequest& r : log) n += r.request == request ? 1 : 0;
        return n;
    }
};

// The default camera of these tests: aperture priority (UVC 8), exposure
// 166, brightness 0 in -64..64, white balance 4600 K under its auto (on).
FakeCamera fake_camera() {
    // Multi-byte values are little-endian: 0x10 0x27 is 0x2710, or 10000, and 0xC0 0xFF is -64 as
    // a signed 16-bit number. The white balance bytes give 2800 to 6500 in steps of 10. The
    // exposure time's info 0x0F also has the bits for "disabled by an automatic mode" and "updates
    // by itself"; the fake does not clear them when the mode changes.
    FakeCamera cam;
    cam.control(CT_ID, 0x02, {0x08}, {}, {}, {0x09}, {0x08});
    cam.control(CT_ID, 0x04, {0xA6, 0, 0, 0}, {1, 0, 0, 0}, {0x10, 0x27, 0, 0}, {1, 0, 0, 0}, {0xA6, 0, 0, 0}, 0x0F);
    cam.control(PU_ID, 0x02, {0, 0}, {0xC0, 0xFF}, {0x40, 0}, {1, 0}, {0, 0});
    cam.control(PU_ID, 0x0A, {0xF8, 0x11}, {0xF0, 0x0A}, {0x64, 0x19}, {0x0A, 0}, {0xF8, 0x11});
    // No minimum, maximum or resolution, yet the listing must show min=0 max=1 step=1, which
    // therefore comes from the control being a boolean.
    cam.control(PU_ID, 0x0B, {1}, {}, {}, {}, {1});
    return cam;
}

// Uses the real parser, so the tests write commands as a viewer would. A blank or wrong line
// throws with its text, which fails the test at once instead of running some other command.
Command command(const std::string& line) {
    const auto parsed = parse_command(line);
    if (!parsed || !std::holds_alternative<Command>(*parsed)) throw std::runtime_error("not a command: " + line);
    return std::get<Command>(*parsed);
}

// One camera with its connection state. The kept ranges and the remembered settings live on
// between runs, so a test that needs a fresh connection makes a new Rig.
struct Rig {
    FakeCamera cam = fake_camera();
    CameraControls camera = camera_controls(units(), UVC_1_1, VC_IF);
    ViewerSettings settings;

    std::vector<std::string> run(const std::string& line) {
        // The requester calls the Rig's own camera through the captured pointer; a copy of the
        // camera would keep its log and its changes to itself, and the tests would see neither.
        const CameraRequester requester = [this](const ControlRequest& r) { return cam(r); };
        return run_control_command(command(line), camera, requester, settings);
    }
};

TEST(ControlCommands, SetSendsTheFieldAndAnswersWithWhatTheCameraReadsBack) {
    Rig rig;
    EXPECT_EQ(rig.run("get brightness"), std::vector<std::string>{"VALUE brightness 0"});
    // A camera that keeps only even values: the line is the camera's.
    rig.cam.rounds_to = Bytes{0xF6, 0xFF};
    // -11 goes out as 0xFFF5, the camera keeps 0xFFF6, and the line shows the -10 that was read
    // back.
    EXPECT_EQ(rig.run("set brightness -11"), std::vector<std::string>{"VALUE brightness -10"});
    const auto set = std::find_if(rig.cam.log.begin(), rig.cam.log.end(),
                                  [](const ControlRequest& r) { return r.request == UVC_REQ_SET_CUR; });
    ASSERT_NE(set, rig.cam.log.end());
    EXPECT_EQ(set->data, (Bytes{0xF5, 0xFF}));
    EXPECT_EQ(set->value, value_of(0x02));
    EXPECT_EQ(set->index, index_of(PU_ID));
    EXPECT_EQ(rig.cam.log.back().request, UVC_REQ_GET_CUR) << "read back after SET_CUR";
    ASSERT_EQ(rig.settings.values.size(), 1u);
    // What is remembered is the value asked for, -11, and not the -10 the camera made of it.
    EXPECT_EQ(rig.settings.values[0], (std::pair<std::string, int64_t>{"brightness", -11}));

    // A value between two steps is set to the nearest one.
    rig.cam.rounds_to.reset();
    // The temperature is inactive while its automatic mode is on, so the mode has to go off first.
    // The rounding was reset above because it would have replaced this control's value too.
    EXPECT_EQ(rig.run("set white_balance_automatic 0"), std::vector<std::string>{"VALUE white_balance_automatic 0"});
    // The steps count from the minimum: 4604 is 1804 above 2800, or 180.4 steps, so 180 steps are
    // sent and 4600 is read back.
    EXPECT_EQ(rig.run("set white_balance_temperature 4604"),
              std::vector<std::string>{"VALUE white_balance_temperature 4600"});
}

// Every refusal before the camera is asked to change anything: no SET_CUR.
TEST(ControlCommands, RefusalsSendNoSetCur) {
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"get brightnes", "ERROR unknown control: brightnes (controls lists this camera's)"},
        {"set focus_absolute 3", "ERROR focus_absolute is not offered by this camera"},
        {"set brightness 200", "ERROR brightness 200 is out of range -64..64"},
        {"set brightness -65", "ERROR brightness -65 is out of range -64..64"},
        {"set auto_exposure 0", "ERROR auto_exposure 0 is not in its menu: 1 Manual Mode, 3 Aperture Priority Mode"},
        {"set exposure_time_absolute 300",
         "ERROR exposure_time_absolute is inactive while auto_exposure is 3 (Aperture Priority Mode)"},
        {"set white_balance_temperature 5000",
         "ERROR white_balance_temperature is inactive while white_balance_automatic is 1"},
    };
    for (const Case& c : cases) {
        // A new camera for each case, so the log and the settings checked below belong to this
        // command alone.
        Rig rig;
        EXPECT_EQ(rig.run(c.line), std::vector<std::string>{c.error}) << c.line;
        EXPECT_EQ(rig.cam.count(UVC_REQ_SET_CUR), 0) << c.line;
        // A refused value must not be remembered, or it would be sent again when settings are
        // restored.
        EXPECT_TRUE(rig.settings.values.empty()) << c.line;
    }
    // Once the automatic mode is off, the same value goes through.
    Rig rig;
    EXPECT_EQ(rig.run("set auto_exposure 1"), std::vector<std::string>{"VALUE auto_exposure 1"});
    EXPECT_EQ(rig.run("set exposure_time_absolute 300"), std::vector<std::string>{"VALUE exposure_time_absolute 300"});
}

TEST(ControlCommands, TheCamerasOwnFailuresByName) {
    // Only this one request fails; the reads a set makes beforehand still succeed, so the command
    // gets as far as SET_CUR.
    const FakeCamera::Key set_brightness{UVC_REQ_SET_CUR, value_of(0x02), index_of(PU_ID)};
    const FakeCamera::Key get_brightness{UVC_REQ_GET_CUR, value_of(0x02), index_of(PU_ID)};
    struct Case {
        const char* line;
        FakeCamera::Key key;
        AnswerKind kind;
        std::optional<uint8_t> code;
        const char* error;
    };
    // The code matters only in the stalled rows, where it is read to name the reason; the other
    // rows put 0 there and expect no code in the line. The 3000 ms is the limit the command code
    // reports, as the fake camera answers at once.
    const Case cases[] = {
        {"set brightness 4", set_brightness, AnswerKind::stalled, 4,
         "ERROR camera refused SET_CUR of brightness: out of range (code 4)"},
        {"set brightness 4", set_brightness, AnswerKind::stalled, std::nullopt,
         "ERROR camera refused SET_CUR of brightness and gave no reason"},
        {"get brightness", get_brightness, AnswerKind::stalled, 1,
         "ERROR camera refused GET_CUR of brightness: not ready (code 1)"},
        {"get brightness", get_brightness, AnswerKind::timed_out, 0,
         "ERROR camera did not answer GET_CUR of brightness within 3000 ms"},
        {"set brightness 4", set_brightness, AnswerKind::failed, 0,
         "ERROR SET_CUR of brightness failed: LIBUSB_ERROR_IO"},
        {"get brightness", get_brightness, AnswerKind::disconnected, 0, "ERROR camera is not connected right now"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.cam.failures[c.key] = c.kind;
        rig.cam.error_code = c.code;
        EXPECT_EQ(rig.run(c.line), std::vector<std::string>{c.error}) << c.line;
        EXPECT_TRUE(rig.settings.values.empty()) << c.line;
    }
    // A read-only control (GET_INFO without its SET bit).
    Rig rig;
    // 0x01 keeps the GET bit and clears the SET bit, so the command has to stop before SET_CUR.
    rig.cam.answers[{UVC_REQ_GET_INFO, value_of(0x02), index_of(PU_ID)}] = {0x01};
    EXPECT_EQ(rig.run("set brightness 1"), std::vector<std::string>{"ERROR brightness cannot be set on this camera"});
    EXPECT_EQ(rig.cam.count(UVC_REQ_SET_CUR), 0);
}

TEST(ControlCommands, ListingGivesEveryOfferedControlAndReadsRangesOnce) {
    Rig rig;
    const std::vector<std::string> expected{
        "CONTROL auto_exposure menu value=3 min=1 max=3 step=1 default=3 menu=1:Manual Mode,3:Aperture Priority Mode",
        "CONTROL exposure_time_absolute integer value=166 min=1 max=10000 step=1 default=166 inactive=auto_exposure",
        "CONTROL brightness integer value=0 min=-64 max=64 step=1 default=0",
        "CONTROL white_balance_automatic boolean value=1 min=0 max=1 step=1 default=1",
        std::string("CONTROL white_balance_temperature integer value=4600 min=2800 max=6500 step=10 default=4600") +
            " inactive=white_balance_automatic",
        "CONTROLS END 5",
    };
    const std::vector<std::string> lines = rig.run("controls");
    // The mapping table's order is the listing's; compare as sets of lines
    // plus the end line last.
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines.back(), expected.back());
    for (const std::string& e : expected) EXPECT_NE(std::find(lines.begin(), lines.end(), e), lines.end()) << e;
    // Taken to show that the first listing did read ranges; otherwise the zero expected after the
    // second one would prove nothing.
    const int range_reads = rig.cam.count(UVC_REQ_GET_MIN);
    EXPECT_GT(range_reads, 0);
    rig.cam.log.clear();
    rig.run("controls");
    EXPECT_EQ(rig.cam.count(UVC_REQ_GET_MIN), 0) << "ranges are kept for the connection";
    // One read for each of the five controls: finding out which ones are inactive must not cost
    // another read of the automatic modes.
    EXPECT_EQ(rig.cam.count(UVC_REQ_GET_CUR), 5) << "current values are never kept";

    // A value the camera does not give is listed as unknown; a camera that
    // stops answering ends the listing with its error.
    rig.cam.failures[{UVC_REQ_GET_CUR, value_of(0x02), index_of(PU_ID)}] = AnswerKind::stalled;
    rig.cam.log.clear();
    const auto stalled = rig.run("controls");
    EXPECT_TRUE(std::none_of(rig.cam.log.begin(), rig.cam.log.end(), [](const ControlRequest& r) {
        return r.value == value_of(VC_REQUEST_ERROR_CODE_CONTROL) && r.index == VC_IF;
    })) << "a value left unknown needs no reason";
    EXPECT_NE(
        std::find(stalled.begin(), stalled.end(), "CONTROL brightness integer value=- min=-64 max=64 step=1 default=0"),
        stalled.end());
    // The timeout replaces the stall for the same request. The whole answer is then one error
    // line, without the controls already read and without an end line.
    rig.cam.failures[{UVC_REQ_GET_CUR, value_of(0x02), index_of(PU_ID)}] = AnswerKind::timed_out;
    EXPECT_EQ(rig.run("controls"),
              std::vector<std::string>{"ERROR camera did not answer GET_CUR of brightness within 3000 ms"});
}

TEST(ControlCommands, ExtensionUnitRequests) {
    Rig rig;
    rig.cam.answers[{UVC_REQ_GET_CUR, value_of(2), index_of(5)}] = {0x33, 0x00};
    EXPECT_EQ(rig.run("xu get 5 2 2"), std::vector<std::string>{"XU 5 2 3300"});
    // The length typed in the command is the length requested from the camera.
    EXPECT_EQ(rig.cam.log.back().length, 2);
    EXPECT_EQ(rig.run("xu set 5 2 ab01"), std::vector<std::string>{"XU 5 2 ab01"});
    // The last request logged must be the one carrying the bytes, so no read follows it, unlike
    // the set of a named control.
    EXPECT_EQ(rig.cam.log.back().data, (Bytes{0xAB, 0x01}));
    rig.cam.error_code = 6;
    // Unit 7 is not in the table, so the request stalls and the error code is asked for.
    EXPECT_EQ(rig.run("xu get 7 1 4"),
              std::vector<std::string>{"ERROR camera refused GET_CUR of unit 7 selector 1: invalid control (code 6)"});
}

TEST(ControlCommands, SettingsComeBackAutomaticModesFirst) {
    ViewerSettings s;
    // Remembered in the order that would fail if replayed as it stands: the exposure time comes
    // before the mode that makes it settable.
    remember_setting(s, "exposure_time_absolute", 300);
    remember_setting(s, "brightness", 5);
    remember_setting(s, "auto_exposure", 1);
    remember_setting(s, "brightness", 7);  // the latest of a name, once
    const std::vector<std::pair<std::string, int64_t>> expected{
        {"auto_exposure", 1}, {"exposure_time_absolute", 300}, {"brightness", 7}};
    EXPECT_EQ(restore_order(s), expected);

    // Set again on a camera whose auto mode is back on: the mode first, so
    // the exposure time is no longer inactive.
    Rig rig;
    const CameraRequester requester = [&rig](const ControlRequest& r) { return rig.cam(r); };
    std::vector<std::string> lines;
    for (const auto& [name, value] : restore_order(s))
        lines.push_back(restore_setting(name, value, rig.camera, requester));
    // The fake camera starts in aperture priority, so an exposure time sent first would have come
    // back as an inactive error.
    EXPECT_EQ(lines, (std::vector<std::string>{"VALUE auto_exposure 1", "VALUE exposure_time_absolute 300",
                                               "VALUE brightness 7"}));
}

TEST(ControlCommands, StatusPacketsGiveValueLinesWithoutARequest) {
    const CameraControls camera = camera_controls(units(), UVC_1_1, VC_IF);
    // Control interface, originating unit, control change event, selector, attribute 0 for a
    // changed value, then the value itself: 0x71 0x02 0x00 0x00 is 0x271, or 625.
    const Bytes exposure{0x01, CT_ID, 0x00, 0x04, 0x00, 0x71, 0x02, 0x00, 0x00};
    // Only the list of offered controls and the packet go in; with no requester, the value has to
    // come from the packet.
    EXPECT_EQ(status_packet_lines(camera.offered, exposure),
              std::vector<std::string>{"VALUE exposure_time_absolute 625"});
    struct Case {
        const char* what;
        Bytes packet;
    };
    // Each row spoils one thing in an otherwise plausible packet. The last two are short: one has
    // two of the value's four bytes, the other ends before the selector, so the length must be
    // checked before those bytes are read.
    const Case ignored[] = {
        {"a button of a streaming interface", {0x02, 0x01, 0x00, 0x01}},
        {"a change of the control's range", {0x01, CT_ID, 0x00, 0x04, 0x02, 0x71, 0x02, 0x00, 0x00}},
        {"a control that is not offered", {0x01, CT_ID, 0x00, 0x06, 0x00, 0x10, 0x00}},
        {"a value too short for the control", {0x01, CT_ID, 0x00, 0x04, 0x00, 0x71}},
        {"a packet cut after its header", {0x01, CT_ID, 0x00}},
    };
    for (const Case& c : ignored) EXPECT_TRUE(status_packet_lines(camera.offered, c.packet).empty()) << c.what;
}

}  // namespace
