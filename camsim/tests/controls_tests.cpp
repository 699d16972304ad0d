// The camera's terminal, unit and extension-unit controls, asked as a host asks them: through
// class_request, against built cameras and the real cameras' descriptors.
#include <gtest/gtest.h>
#include <linux/usb/video.h>

#include <cstring>

#include "camera.h"
#include "controls.h"
#include "descriptors.h"
#include "images.h"
#include "scenario.h"

using namespace camsim;

namespace {

// Bit 7 of a request code marks the ones that read from the camera, and `ask` derives the transfer
// direction from it. Including uvc_requests.h here would make these names ambiguous in the TEST
// bodies, because `using namespace camsim` would bring in a second set.
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84, GET_LEN = 0x85,
                  GET_INFO = 0x86, GET_DEF = 0x87;

// Each string is one "key=value" override; the empty first argument means no scenario text comes
// from elsewhere. A refused scenario records a failure with the loader's message and yields a
// default one, so the calling test runs on.
Scenario scenario(const std::vector<std::string>& sets) {
    std::string err;
    auto s = load_scenario("", sets, &err);
    EXPECT_TRUE(s) << err;
    return s ? *s : Scenario{};
}

// The model comes from serialized descriptors put through the parser, the same way the real
// cameras' dumps are read, so unit ids and bmControls reach the camera as a host would see them.
DeviceModel built(const Scenario& s) {
    std::string err;
    auto m = parse_descriptors(build_device_descriptor(s.camera), build_config_descriptor(s.camera), &err);
    EXPECT_TRUE(m) << err;
    return *m;
}

// A request to unit `unit` of VideoControl interface 0.
ControlAnswer ask(Camera& cam, uint8_t request, uint8_t unit, uint8_t selector, uint16_t length, const Bytes& out = {},
                  uint8_t vc_if = 0) {
    // 0xA1 is a class request to an interface that reads, 0x21 one that writes: GET_CUR (0x81) has
    // bit 7 set and gives 0xA1, SET_CUR (0x01) gives 0x21.
    const uint8_t type = request & 0x80 ? 0xA1 : 0x21;
    // The selector sits in the high byte of wValue, the unit in the high byte of wIndex and the
    // interface in the low one. Pan/tilt (selector 0x0D) of unit 1 on interface 0 is thus wValue
    // 0x0D00, wIndex 0x0100.
    return class_request(cam, SetupPacket{type, request, uint16_t(selector << 8), uint16_t(unit << 8 | vc_if), length},
                         out);
}

// Unit 0 addresses the VideoControl interface itself, where selector 2 is the request error code.
// Call it straight after the stall it should explain, with the same vc_if. An empty answer becomes
// 0xff, which matches no code expected in these tests.
uint8_t error_code(Camera& cam, uint8_t vc_if = 0) {
    const ControlAnswer a = ask(cam, GET_CUR, 0, 2, 1, {}, vc_if);
    return a.data.empty() ? 0xff : a.data[0];
}

}  // namespace

// The table against the selectors of linux/usb/video.h and the bmControls bits of UVC 1.5
// (3.7.2.3, 3.7.2.5), as uvcvideo's uvc_ctrls[] also has them.
TEST(Controls, TableHasTheClassSelectorsBitsAndSizes) {
    struct Row {
        const char* name;
        int selector, bit, size;
    };
    // Terminal controls come first; from brightness on the rows belong to the processing unit, and
    // the bits start again at 0. Selectors overlap between the two groups (0x13 is both window and
    // contrast_auto), so the rows are looked up by name.
    const Row rows[] = {
        {"scanning_mode", UVC_CT_SCANNING_MODE_CONTROL, 0, 1},
        {"ae_mode", UVC_CT_AE_MODE_CONTROL, 1, 1},
        {"ae_priority", UVC_CT_AE_PRIORITY_CONTROL, 2, 1},
        {"exposure_time_absolute", UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 3, 4},
        {"exposure_time_relative", UVC_CT_EXPOSURE_TIME_RELATIVE_CONTROL, 4, 1},
        {"focus_absolute", UVC_CT_FOCUS_ABSOLUTE_CONTROL, 5, 2},
        {"focus_relative", UVC_CT_FOCUS_RELATIVE_CONTROL, 6, 2},
        {"iris_absolute", UVC_CT_IRIS_ABSOLUTE_CONTROL, 7, 2},
        {"iris_relative", UVC_CT_IRIS_RELATIVE_CONTROL, 8, 1},
        {"zoom_absolute", UVC_CT_ZOOM_ABSOLUTE_CONTROL, 9, 2},
        {"zoom_relative", UVC_CT_ZOOM_RELATIVE_CONTROL, 10, 3},
        {"pantilt_absolute", UVC_CT_PANTILT_ABSOLUTE_CONTROL, 11, 8},
        {"pantilt_relative", UVC_CT_PANTILT_RELATIVE_CONTROL, 12, 4},
        {"roll_absolute", UVC_CT_ROLL_ABSOLUTE_CONTROL, 13, 2},
        {"roll_relative", UVC_CT_ROLL_RELATIVE_CONTROL, 14, 2},
        {"focus_auto", UVC_CT_FOCUS_AUTO_CONTROL, 17, 1},
        {"privacy", UVC_CT_PRIVACY_CONTROL, 18, 1},
        {"focus_simple", 0x12, 19, 1},
        {"window", 0x13, 20, 12},
        {"region_of_interest", 0x14, 21, 10},
        {"brightness", UVC_PU_BRIGHTNESS_CONTROL, 0, 2},
        {"contrast", UVC_PU_CONTRAST_CONTROL, 1, 2},
        {"hue", UVC_PU_HUE_CONTROL, 2, 2},
        {"saturation", UVC_PU_SATURATION_CONTROL, 3, 2},
        {"sharpness", UVC_PU_SHARPNESS_CONTROL, 4, 2},
        {"gamma", UVC_PU_GAMMA_CONTROL, 5, 2},
        {"white_balance_temperature", UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL, 6, 2},
        {"white_balance_component", UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL, 7, 4},
        {"backlight_compensation", UVC_PU_BACKLIGHT_COMPENSATION_CONTROL, 8, 2},
        {"gain", UVC_PU_GAIN_CONTROL, 9, 2},
        {"power_line_frequency", UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 10, 1},
        {"hue_auto", UVC_PU_HUE_AUTO_CONTROL, 11, 1},
        {"white_balance_temperature_auto", UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL, 12, 1},
        {"white_balance_component_auto", UVC_PU_WHITE_BALANCE_COMPONENT_AUTO_CONTROL, 13, 1},
        {"digital_multiplier", UVC_PU_DIGITAL_MULTIPLIER_CONTROL, 14, 2},
        {"digital_multiplier_limit", UVC_PU_DIGITAL_MULTIPLIER_LIMIT_CONTROL, 15, 2},
        {"analog_video_standard", UVC_PU_ANALOG_VIDEO_STANDARD_CONTROL, 16, 1},
        {"analog_lock_status", UVC_PU_ANALOG_LOCK_STATUS_CONTROL, 17, 1},
        {"contrast_auto", 0x13, 18, 1},
    };
    // The equal count closes the gap the loop leaves: the loop finds each listed row in the table,
    // and the count shows that the table has no further ones.
    EXPECT_EQ(control_table().size(), std::size(rows));
    for (const Row& r : rows) {
        const ControlRow* c = find_control_row(r.name);
        ASSERT_TRUE(c) << r.name;
        EXPECT_EQ(c->selector, r.selector) << r.name;
        EXPECT_EQ(c->bit, r.bit) << r.name;
        EXPECT_EQ(control_length(*c), size_t(r.size)) << r.name;
    }
}

// A built camera with every control, UVC 1.5: one story of requests in order, each row its
// answer or the error code VC_REQUEST_ERROR_CODE_CONTROL gives after its stall.
TEST(Controls, RequestsAnswerWithTheTablesLengthsRangesAndErrors) {
    const Scenario s = scenario({"camera.controls=all", "camera.bcd_uvc=0x0150"});
    const DeviceModel m = built(s);
    Camera cam;
    // One camera serves the whole table of requests, so what a SET_CUR row changes is still in
    // force for the rows after it.
    init_camera(cam, m, s);
    struct Row {
        const char* what;
        uint8_t request, unit, selector;
        uint16_t length;
        Bytes out;
        Bytes in;        // expected IN data (when no stall)
        int error = -1;  // expected error code after a stall; -1: no stall
    };
    // Values are little-endian: c0 ff is -64, a0 8c 00 00 is 36000 arc seconds (10 degrees), f0 f1
    // ff ff is -3600, and 2c 01 is 300 units of 100 µs, 30 ms. Row order matters: exposure time,
    // white balance temperature and focus are first refused with error 2, then accepted once their
    // automatic mode is off. GET_INFO shows the same for exposure time, 0x07 losing the disabled
    // bit 0x04 to become 0x03.
    const Row rows[] = {
        {"brightness is 2 bytes signed", GET_MIN, 2, 0x02, 2, {}, {0xc0, 0xff}},
        {"brightness above its maximum", SET_CUR, 2, 0x02, 2, {65, 0}, {}, 4},
        {"brightness of the wrong length", SET_CUR, 2, 0x02, 1, {1}, {}, 7},
        {"brightness -64 is in range", SET_CUR, 2, 0x02, 2, {0xc0, 0xff}, {}},
        {"brightness reads back", GET_CUR, 2, 0x02, 2, {}, {0xc0, 0xff}},
        {"GET_LEN of pan/tilt", GET_LEN, 1, 0x0D, 2, {}, {8, 0}},
        {"pan/tilt maximum: two signed 4-byte fields", GET_MAX, 1, 0x0D, 8, {}, {0xa0, 0x8c, 0, 0, 0xa0, 0x8c, 0, 0}},
        {"pan/tilt with a tilt out of range", SET_CUR, 1, 0x0D, 8, {0, 0, 0, 0, 0xa1, 0x8c, 0, 0}, {}, 4},
        {"pan/tilt -1 degree, 0", SET_CUR, 1, 0x0D, 8, {0xf0, 0xf1, 0xff, 0xff, 0, 0, 0, 0}, {}},
        {"power line frequency offers auto under UVC 1.5", GET_MAX, 2, 0x05, 1, {}, {3}},
        {"auto-exposure mode lists its modes in GET_RES", GET_RES, 1, 0x02, 1, {}, {0x09}},
        {"auto-exposure mode defaults to aperture priority", GET_DEF, 1, 0x02, 1, {}, {0x08}},
        {"auto-exposure mode answers no GET_MIN", GET_MIN, 1, 0x02, 1, {}, {}, 7},
        {"auto-exposure mode the camera does not offer", SET_CUR, 1, 0x02, 1, {0x02}, {}, 4},
        {"two auto-exposure modes at once", SET_CUR, 1, 0x02, 1, {0x09}, {}, 4},
        {"exposure time disabled by aperture priority", GET_INFO, 1, 0x04, 1, {}, {0x07}},
        {"exposure time set under aperture priority", SET_CUR, 1, 0x04, 4, {0x2c, 1, 0, 0}, {}, 2},
        {"manual exposure", SET_CUR, 1, 0x02, 1, {0x01}, {}},
        {"exposure time enabled", GET_INFO, 1, 0x04, 1, {}, {0x03}},
        {"exposure time 30 ms", SET_CUR, 1, 0x04, 4, {0x2c, 1, 0, 0}, {}},
        {"exposure time reads back", GET_CUR, 1, 0x04, 4, {}, {0x2c, 1, 0, 0}},
        {"white balance temperature under white balance auto", SET_CUR, 2, 0x0A, 2, {0xb8, 0x0b}, {}, 2},
        {"white balance auto off", SET_CUR, 2, 0x0B, 1, {0}, {}},
        {"white balance temperature 3000 K", SET_CUR, 2, 0x0A, 2, {0xb8, 0x0b}, {}},
        {"focus under focus auto", SET_CUR, 1, 0x06, 2, {10, 0}, {}, 2},
        {"focus auto off", SET_CUR, 1, 0x08, 1, {0}, {}},
        {"focus 10", SET_CUR, 1, 0x06, 2, {10, 0}, {}},
        {"analog lock status is read only", SET_CUR, 2, 0x12, 1, {0}, {}, 7},
        {"a selector no control has", GET_CUR, 2, 0x14, 2, {}, {}, 6},
        {"a unit the camera does not have", GET_CUR, 9, 0x02, 2, {}, {}, 5},
    };
    for (const Row& r : rows) {
        const ControlAnswer a = ask(cam, r.request, r.unit, r.selector, r.length, r.out);
        EXPECT_EQ(a.stall, r.error >= 0) << r.what;
        // The error code is fetched before the next row's request, so it belongs to this row's
        // stall. A successful SET_CUR has an empty `in`, which checks that it returns no data.
        if (r.error >= 0)
            EXPECT_EQ(error_code(cam), r.error) << r.what;
        else
            EXPECT_EQ(a.data, r.in) << r.what;
    }
    // A UVC 1.1 camera: the UVC 1.5 bits are reserved, power line frequency stops at 60 Hz.
    const Scenario s11 = scenario({"camera.controls=all"});
    const DeviceModel m11 = built(s11);
    // Initializing the same Camera again must replace the UVC 1.5 state: the maximum below is now
    // 2, where the table above got 3.
    init_camera(cam, m11, s11);
    EXPECT_EQ(ask(cam, GET_MAX, 2, 0x05, 1).data, Bytes{2});
    EXPECT_TRUE(ask(cam, GET_INFO, 1, 0x12, 1).stall);  // focus simple
    EXPECT_EQ(error_code(cam), 6);
    EXPECT_TRUE(ask(cam, GET_INFO, 2, 0x13, 1).stall);  // contrast auto
}

// The real cameras answer every control their bmControls advertise, with the table's length,
// and stall every other selector of their terminals and units with "invalid control".
TEST(Controls, RealCamerasAnswerExactlyWhatTheirDescriptorsAdvertise) {
    const Scenario s = scenario({});
    // Counts the controls that were really checked. Without it the test would pass if parsing lost
    // the entities or their bmControls, since the loops would then have nothing to ask.
    size_t advertised = 0;
    for (const char* name :
         {"logitech_c270", "elp_h264", "rockchip_dual", "tinyusb_dual", "trust_webcam", "zoom_q2n"}) {
        std::string err;
        const std::string base = std::string(CAMSIM_CAMERAS) + "/" + name;
        auto dev = read_descriptor_file(base + ".device.bin", &err);
        auto cfg = read_descriptor_file(base + ".config.bin", &err);
        ASSERT_TRUE(dev && cfg) << name << ": " << err;
        auto m = parse_descriptors(*dev, *cfg, &err);
        ASSERT_TRUE(m) << name << ": " << err;
        Camera cam;
        init_camera(cam, *m, s);
        for (const VideoFunction& fn : m->functions)
            for (const Entity& e : fn.entities) {
                // 0x02 is the descriptor subtype of an input terminal and 0x05 that of a
                // processing unit; other entities, extension units among them, are passed over.
                const bool ct = e.subtype == 0x02, pu = e.subtype == 0x05;
                if (!ct && !pu) continue;
                // Selector 0 is undefined in the class, so the scan starts at 1. It runs to 0x1f,
                // past the table's highest selector 0x14, so that unknown selectors are tried too.
                for (uint8_t sel = 1; sel < 0x20; ++sel) {
                    // The kind is part of the key, as one number names different controls:
                    // selector 0x02 is ae_mode in a terminal and brightness in a processing unit.
                    const ControlRow* c =
                        find_control_row(ct ? UnitKind::camera_terminal : UnitKind::processing_unit, sel);
                    // Bit n of bmControls is bit n % 8 of byte n / 8, so focus_auto, bit 17, is
                    // bit 1 of byte 2. The size test must come first: a two-byte bmControls has no
                    // byte 2 to read. A bit that only UVC 1.5 defines counts only if the function
                    // declares 0x0150 or later.
                    const bool has = c && c->bit / 8u < e.controls.size() &&
                                     (e.controls[c->bit / 8] >> (c->bit % 8) & 1) &&
                                     (!c->uvc15 || fn.bcd_uvc >= 0x0150);
                    const ControlAnswer info = ask(cam, GET_INFO, e.id, sel, 1, {}, fn.vc_interface);
                    const std::string what =
                        std::string(name) + " unit " + std::to_string(e.id) + " selector " + std::to_string(sel);
                    // Checked in both directions: an advertised control must answer and an
                    // unadvertised one must stall. A mismatch ends the test, since the checks
                    // below depend on `has`.
                    ASSERT_EQ(!info.stall, has) << what;
                    if (!has) {
                        // The code is read from this function's own VideoControl interface; a
                        // camera such as rockchip_dual has two.
                        EXPECT_EQ(error_code(cam, fn.vc_interface), 6) << what;
                        continue;
                    }
                    ++advertised;
                    // GET_LEN answers a 16-bit little-endian length. The longest control in the
                    // table is 12 bytes, so the high byte is 0.
                    EXPECT_EQ(ask(cam, GET_LEN, e.id, sel, 2, {}, fn.vc_interface).data,
                              (Bytes{uint8_t(control_length(*c)), 0}))
                        << what;
                    if (c->requests & rq_cur) {
                        const ControlAnswer cur =
                            ask(cam, GET_CUR, e.id, sel, uint16_t(control_length(*c)), {}, fn.vc_interface);
                        EXPECT_EQ(cur.data.size(), control_length(*c)) << what;
                    }
                }
            }
    }
    EXPECT_GE(advertised, 20u);  // the C270 alone advertises 12, the ELP 13
}

TEST(Controls, ScenarioValuesAndExtensionUnitControls) {
    const Scenario s = scenario({R"(controls.values={"brightness":{"cur":10,"min":-100,"max":100},
                                    "saturation":{"cur":0,"unit":7}})",
                                 R"(controls.extension=[{"unit":5,"selector":1,"value":"01 02 03"},
                                    {"unit":5,"selector":3,"value":"aa","info":1}])"});
    // The descriptors come from a scenario of their own, with just brightness and saturation,
    // while the values and extension controls come from `s` through init_camera.
    const DeviceModel m = built(scenario({R"(camera.controls=["brightness","saturation"])"}));
    Camera cam;
    init_camera(cam, m, s);
    EXPECT_EQ(ask(cam, GET_CUR, 2, 0x02, 2).data, (Bytes{10, 0}));
    EXPECT_EQ(ask(cam, GET_MIN, 2, 0x02, 2).data, (Bytes{0x9c, 0xff}));
    // 100 passes only because the scenario raised the maximum; the built-in range refuses 65, as
    // the request table above shows.
    EXPECT_FALSE(ask(cam, SET_CUR, 2, 0x02, 2, {100, 0}).stall);
    // The override names unit 7 and this saturation control is in unit 2, so it keeps its default
    // of 64 and not the scenario's 0.
    EXPECT_EQ(ask(cam, GET_CUR, 2, 0x07, 2).data, (Bytes{64, 0}));  // unit 7 is not this camera's
    // Extension-unit controls: their length, their bytes, a SET_CUR of that length only; a
    // get-only one refuses SET_CUR. The zoom control beside them is as it always was.
    EXPECT_EQ(ask(cam, GET_LEN, 5, 1, 2).data, (Bytes{3, 0}));
    EXPECT_EQ(ask(cam, GET_CUR, 5, 1, 3).data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(ask(cam, SET_CUR, 5, 1, 2, {9, 9}).stall);
    EXPECT_FALSE(ask(cam, SET_CUR, 5, 1, 3, {7, 8, 9}).stall);
    EXPECT_EQ(ask(cam, GET_CUR, 5, 1, 3).data, (Bytes{7, 8, 9}));
    // Info 1 has only the GET bit set, which is why the SET_CUR below stalls although its length
    // is right.
    EXPECT_EQ(ask(cam, GET_INFO, 5, 3, 1).data, Bytes{1});
    EXPECT_TRUE(ask(cam, SET_CUR, 5, 3, 1, {0}).stall);
    EXPECT_EQ(ask(cam, GET_CUR, 5, 2, 2).data, (Bytes{0, 0}));
    EXPECT_EQ(ask(cam, GET_CUR, 5, 2, 2).what, "ZOOM GET_CUR");

    struct Bad {
        const char* set;
        const char* message;
    };
    // Each row breaks one rule: 40000 exceeds the signed 16-bit limit of 32767, while 70 fits the
    // field but lies above brightness's default maximum of 64. "brightnes" and "zoom" must stay as
    // they are, since neither is a control name.
    const Bad bad[] = {
        {R"(controls.values={"brightnes":{"cur":1}})", "controls.values: must be one of scanning_mode"},
        {R"(controls.values={"pantilt_absolute":{"cur":5}})", "pantilt_absolute has 2 fields"},
        {R"(controls.values={"brightness":{"cur":40000}})", "40000 does not fit the control's 2-byte signed field"},
        {R"(controls.values={"brightness":{"cur":70}})", "min <= cur, def <= max"},
        {R"(controls.faults=[{"fault":"delay"}])", "a delay fault needs delay_ms"},
        {R"(controls.faults=[{"error":"busy"}])", "must be one of not_ready"},
        {R"(controls.extension=[{"unit":5,"selector":1,"value":"01","max":"01 02"}])", "as long as value"},
        {R"(camera.controls=["brightness","zoom"])", "camera.controls: must be one of"},
    };
    for (const Bad& b : bad) {
        std::string err;
        EXPECT_FALSE(load_scenario("", {b.set}, &err)) << b.set;
        EXPECT_NE(err.find(b.message), std::string::npos) << b.set << " -> " << err;
    }
}

TEST(Controls, FaultsDelaysAndTheAutomaticModesOwnChanges) {
    // Faults can be matched in three ways: by control and request, by control for whatever request
    // comes, or by unit and selector (2 and 3, which is contrast).
    const Scenario s =
        scenario({"camera.controls=all", "controls.delay_ms=5",
                  R"(controls.faults=[{"control":"brightness","request":"SET_CUR","fault":"stall","error":"not_ready"},
                             {"control":"gain","fault":"timeout"},
                             {"unit":2,"selector":3,"fault":"delay","delay_ms":200}])"});
    const DeviceModel m = built(s);
    Camera cam;
    init_camera(cam, m, s);
    EXPECT_TRUE(ask(cam, SET_CUR, 2, 0x02, 2, {1, 0}).stall);
    EXPECT_EQ(error_code(cam), 1);
    // The fault names only SET_CUR, so reading brightness still works and takes just the general
    // delay of 5 ms, given in seconds.
    const ControlAnswer get = ask(cam, GET_CUR, 2, 0x02, 2);
    EXPECT_FALSE(get.stall);
    EXPECT_DOUBLE_EQ(get.delay, 0.005);
    EXPECT_TRUE(ask(cam, GET_CUR, 2, 0x04, 2).hang);
    // The fault's delay adds to the general one: 5 ms + 200 ms = 0.205 s.
    EXPECT_DOUBLE_EQ(ask(cam, GET_CUR, 2, 0x03, 2).delay, 0.205);

    // Without controls.auto_update_ms no control says it updates itself.
    EXPECT_EQ(ask(cam, GET_INFO, 1, 0x04, 1).data, Bytes{0x07});
    const Scenario a = scenario({"camera.controls=all", "controls.auto_update_ms=100"});
    init_camera(cam, m, a);
    // 0x0f is the earlier 0x07 plus bit 3, the autoupdate capability.
    EXPECT_EQ(ask(cam, GET_INFO, 1, 0x04, 1).data, Bytes{0x0f});
    // Aperture priority, white balance auto and focus auto drive exposure time, the white
    // balance and focus; each step moves them within their ranges and says so in a status
    // packet. Manual exposure stops exposure time from moving.
    std::vector<std::string> names;
    // auto_adjust returns the controls it moved in this step. The comparison below fixes their
    // order as well: the terminal's first, then the processing unit's.
    for (const ControlState* c : auto_adjust(cam.controls, 1)) names.emplace_back(c->row->name);
    EXPECT_EQ(names, (std::vector<std::string>{"exposure_time_absolute", "focus_absolute", "white_balance_temperature",
                                               "white_balance_component"}));
    // The arguments are interface 0, unit 1 and selector 4. The pointer refers to the camera's
    // live state, so later steps show through it; `moved` and `manual` are copies to compare with.
    ControlState* exposure = find_control(cam.controls, 0, 1, 0x04);
    ASSERT_TRUE(exposure);
    const ControlValue moved = exposure->cur;
    EXPECT_NE(moved, exposure->def);
    for (uint64_t step = 2; step < 20; ++step) {
        auto_adjust(cam.controls, step);
        EXPECT_GE(exposure->cur[0], exposure->min[0]);
        EXPECT_LE(exposure->cur[0], exposure->max[0]);
    }
    // The packet's head reads: VideoControl status (1), originator unit 1, control change event
    // (0), selector 4, value change (0). The new value follows, packed as the control's own bytes.
    const Bytes p = control_change_packet(*exposure);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{0x01, 1, 0x00, 0x04, 0x00}));
    EXPECT_EQ(Bytes(p.begin() + 5, p.end()), pack_control(*exposure->row, exposure->cur));
    EXPECT_FALSE(ask(cam, SET_CUR, 1, 0x02, 1, {0x01}).stall);
    const ControlValue manual = exposure->cur;
    auto_adjust(cam.controls, 3);
    EXPECT_EQ(exposure->cur, manual);
}

// The picture shows brightness and saturation; a neutral look is the image as it always was.
TEST(Controls, PictureControlsChangeTheImage) {
    const Scenario s = scenario({"camera.controls=all", R"(controls.values={"brightness":{"cur":32}})"});
    const DeviceModel m = built(s);
    Camera cam;
    init_camera(cam, m, s);
    // A Look holds brightness, then saturation in percent. Control value 32 gives 40 and 64 gives
    // 80 further down, a factor of 5/4; saturation at its default of 64 is 100.
    EXPECT_EQ(look_of(cam.controls, 0), (Look{40, 100}));
    EXPECT_FALSE(ask(cam, SET_CUR, 2, 0x07, 2, {0, 0}).stall);
    EXPECT_EQ(look_of(cam.controls, 0), (Look{40, 0}));
    EXPECT_TRUE(look_of(cam.controls, 3).neutral());  // no such video function

    // Each video function of a composite camera has controls of its own.
    const Scenario two = scenario({"camera.kind=composite"});
    const DeviceModel mc = built(two);
    ASSERT_EQ(mc.functions.size(), 2u);
    init_camera(cam, mc, two);
    const uint8_t second = mc.functions[1].vc_interface;
    // No interface is given, so this goes to interface 0. Both functions have a unit 2, and only
    // the low byte of wIndex tells them apart.
    EXPECT_FALSE(ask(cam, SET_CUR, 2, 0x02, 2, {64, 0}).stall);
    EXPECT_EQ(look_of(cam.controls, 0), (Look{80, 100}));
    EXPECT_TRUE(look_of(cam.controls, second).neutral());
    EXPECT_EQ(ask(cam, GET_CUR, 2, 0x02, 2, {}, second).data, (Bytes{0, 0}));

    size_t off = 0;
    EXPECT_EQ(encode_test_jpeg(64, 48, 1, 80, &off, Look{}), encode_test_jpeg(64, 48, 1, 80, &off));
    const Bytes plain = make_test_yuy2(64, 48, 1), bright = make_test_yuy2(64, 48, 1, Look{40, 100});
    long sum_plain = 0, sum_bright = 0;
    // YUY2 stores luma in the even bytes and chroma in the odd ones, so steps of 2 sum brightness
    // alone.
    for (size_t i = 0; i < plain.size(); i += 2) {
        sum_plain += plain[i];
        sum_bright += bright[i];
    }
    // Two bytes make a pixel, so size / 2 is 64 * 48 = 3072 pixels. The sum must grow by more than
    // 3072 * 30 = 92160, an average rise above 30 for a look of 40.
    EXPECT_GT(sum_bright, sum_plain + long(plain.size() / 2) * 30);
}
