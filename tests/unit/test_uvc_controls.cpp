// The control tables against the kernel's own headers, the offered controls
// of six real cameras, and the value coding each kind of control needs.
#include <linux/usb/video.h>
#include <linux/v4l2-controls.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "config_bytes.h"
#include "usb_setup.h"
#include "uvc_controls.h"

namespace {

using Bytes = std::vector<uint8_t>;

const ControlMapping& mapping(const char* name) {
    const ControlMapping* m = find_control_mapping(name);
    if (m == nullptr) throw std::runtime_error(std::string("no mapping ") + name);
    return *m;
}

const UvcControl& control_of(const ControlMapping& m) { return *find_uvc_control(m.unit, m.selector); }

// --- the tables --------------------------------------------------------------

// Each V4L2 control on the UVC control the kernel maps it to, by the
// selectors of <linux/usb/video.h>.
TEST(ControlTable, NamesSitOnTheKernelsSelectors) {
    struct Row {
        const char* name;
        UnitKind unit;
        uint8_t selector;
    };
    constexpr UnitKind CT = UnitKind::camera_terminal;
    constexpr UnitKind PU = UnitKind::processing_unit;
    const Row rows[] = {
        {"brightness", PU, UVC_PU_BRIGHTNESS_CONTROL},
        {"contrast", PU, UVC_PU_CONTRAST_CONTROL},
        {"saturation", PU, UVC_PU_SATURATION_CONTROL},
        {"hue", PU, UVC_PU_HUE_CONTROL},
        {"hue_automatic", PU, UVC_PU_HUE_AUTO_CONTROL},
        {"gamma", PU, UVC_PU_GAMMA_CONTROL},
        {"gain", PU, UVC_PU_GAIN_CONTROL},
        {"sharpness", PU, UVC_PU_SHARPNESS_CONTROL},
        {"backlight_compensation", PU, UVC_PU_BACKLIGHT_COMPENSATION_CONTROL},
        {"power_line_frequency", PU, UVC_PU_POWER_LINE_FREQUENCY_CONTROL},
        {"white_balance_automatic", PU, UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL},
        {"white_balance_temperature", PU, UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL},
        {"blue_balance", PU, UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL},
        {"red_balance", PU, UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL},
        {"auto_exposure", CT, UVC_CT_AE_MODE_CONTROL},
        {"exposure_dynamic_framerate", CT, UVC_CT_AE_PRIORITY_CONTROL},
        {"exposure_time_absolute", CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL},
        {"focus_absolute", CT, UVC_CT_FOCUS_ABSOLUTE_CONTROL},
        {"focus_automatic_continuous", CT, UVC_CT_FOCUS_AUTO_CONTROL},
        {"iris_absolute", CT, UVC_CT_IRIS_ABSOLUTE_CONTROL},
        {"iris_relative", CT, UVC_CT_IRIS_RELATIVE_CONTROL},
        {"zoom_absolute", CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL},
        {"zoom_continuous", CT, UVC_CT_ZOOM_RELATIVE_CONTROL},
        {"pan_absolute", CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL},
        {"tilt_absolute", CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL},
        {"pan_speed", CT, UVC_CT_PANTILT_RELATIVE_CONTROL},
        {"tilt_speed", CT, UVC_CT_PANTILT_RELATIVE_CONTROL},
        {"privacy", CT, UVC_CT_PRIVACY_CONTROL},
    };
    std::set<std::string> named;
    for (const Row& r : rows) {
        const ControlMapping* m = find_control_mapping(r.name);
        ASSERT_NE(m, nullptr) << r.name;
        EXPECT_EQ(m->unit, r.unit) << r.name;
        EXPECT_EQ(m->selector, r.selector) << r.name;
        named.insert(r.name);
    }
    // And no name beyond these.
    for (const ControlMapping& m : control_mapping_table()) EXPECT_EQ(named.count(m.name), 1u) << m.name;
}

// Every selector <linux/usb/video.h> defines has its row; every V4L2 field
// lies inside its UVC control's bytes; no two controls of one entity share a
// selector or a bmControls bit.
TEST(ControlTable, CoversEverySelectorOnce) {
    for (uint8_t s = UVC_CT_SCANNING_MODE_CONTROL; s <= UVC_CT_PRIVACY_CONTROL; ++s) {
        EXPECT_NE(find_uvc_control(UnitKind::camera_terminal, s), nullptr) << "CT selector " << int{s};
    }
    for (uint8_t s = UVC_PU_BACKLIGHT_COMPENSATION_CONTROL; s <= UVC_PU_ANALOG_LOCK_STATUS_CONTROL; ++s) {
        EXPECT_NE(find_uvc_control(UnitKind::processing_unit, s), nullptr) << "PU selector " << int{s};
    }
    std::set<std::pair<int, int>> selectors, bits;
    for (const UvcControl& c : uvc_control_table()) {
        EXPECT_TRUE(selectors.insert({static_cast<int>(c.unit), c.selector}).second) << c.title;
        EXPECT_TRUE(bits.insert({static_cast<int>(c.unit), c.bit}).second) << c.title;
        EXPECT_GT(c.length, 0) << c.title;
    }
    for (const ControlMapping& m : control_mapping_table()) {
        const UvcControl* c = find_uvc_control(m.unit, m.selector);
        ASSERT_NE(c, nullptr) << m.name;
        EXPECT_LE(m.offset + m.size, c->length) << m.name;
        EXPECT_EQ(m.type == ValueType::menu, !m.menu.empty()) << m.name;
        if (m.ruled_by != nullptr) {
            EXPECT_NE(find_control_mapping(m.ruled_by), nullptr) << m.name;
        }
    }
}

// V4L2's menu values (<linux/v4l2-controls.h>) on the UVC values.
TEST(ControlTable, MenusMapV4l2ValuesToUvcValues) {
    struct Row {
        const char* name;
        int64_t v4l2;
        uint32_t uvc;
        const char* label;
    };
    const Row rows[] = {
        {"auto_exposure", V4L2_EXPOSURE_AUTO, 0x02, "Auto Mode"},
        {"auto_exposure", V4L2_EXPOSURE_MANUAL, 0x01, "Manual Mode"},
        {"auto_exposure", V4L2_EXPOSURE_SHUTTER_PRIORITY, 0x04, "Shutter Priority Mode"},
        {"auto_exposure", V4L2_EXPOSURE_APERTURE_PRIORITY, 0x08, "Aperture Priority Mode"},
        {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY_DISABLED, 0, "Disabled"},
        {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY_50HZ, 1, "50 Hz"},
        {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY_60HZ, 2, "60 Hz"},
        {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY_AUTO, 3, "Auto"},
    };
    for (const Row& r : rows) {
        const ControlMapping& m = mapping(r.name);
        EXPECT_EQ(uvc_to_v4l2(m, r.uvc), r.v4l2) << r.name << " " << r.label;
        EXPECT_STREQ(menu_label(m, r.v4l2), r.label);
        const Bytes set = encode_value(m, control_of(m), r.v4l2, {});
        EXPECT_EQ(set, Bytes{static_cast<uint8_t>(r.uvc)}) << r.name << " " << r.label;
    }
    EXPECT_EQ(uvc_to_v4l2(mapping("auto_exposure"), 0x03), std::nullopt) << "two modes at once is no mode";
    EXPECT_TRUE(encode_value(mapping("auto_exposure"), control_of(mapping("auto_exposure")), 4, {}).empty());
}

// --- value coding ------------------------------------------------------------

// SET_CUR's bytes for a V4L2 value, from the control's current bytes where
// another V4L2 control shares them, and the value read back from them.
TEST(ControlValues, EncodeGivesTheFieldAndDecodeReadsItBack) {
    struct Row {
        const char* name;
        int64_t value;
        Bytes current;
        Bytes expected;
    };
    const Row rows[] = {
        {"brightness", -5, {}, {0xFB, 0xFF}},
        {"brightness", 64, {}, {0x40, 0x00}},
        {"contrast", 300, {}, {0x2C, 0x01}},
        {"hue", -2000, {}, {0x30, 0xF8}},
        {"exposure_time_absolute", 166, {}, {0xA6, 0x00, 0x00, 0x00}},
        {"exposure_time_absolute", 0xFFFFFFFF, {}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"white_balance_automatic", 1, {}, {0x01}},
        {"privacy", 0, {}, {0x00}},
        {"iris_relative", -1, {}, {0xFF}},
        // Pan and tilt share eight bytes: each keeps the other's.
        {"pan_absolute", -3600, {0, 0, 0, 0, 0x10, 0x0E, 0, 0}, {0xF0, 0xF1, 0xFF, 0xFF, 0x10, 0x0E, 0, 0}},
        {"tilt_absolute", 36000, {0xF0, 0xF1, 0xFF, 0xFF, 0, 0, 0, 0}, {0xF0, 0xF1, 0xFF, 0xFF, 0xA0, 0x8C, 0, 0}},
        {"blue_balance", 128, {0, 0, 0x50, 0}, {0x80, 0, 0x50, 0}},
        {"red_balance", 255, {0x80, 0, 0, 0}, {0x80, 0, 0xFF, 0}},
        // Direction then speed; zoom keeps its digital-zoom byte.
        {"zoom_continuous", -3, {0, 1, 0}, {0xFF, 0x01, 0x03}},
        {"zoom_continuous", 0, {1, 1, 5}, {0x00, 0x01, 0x00}},
        {"pan_speed", 5, {0, 0, 0xFF, 2}, {0x01, 0x05, 0xFF, 0x02}},
        {"tilt_speed", -2, {1, 5, 0, 0}, {0x01, 0x05, 0xFF, 0x02}},
    };
    for (const Row& r : rows) {
        const ControlMapping& m = mapping(r.name);
        const Bytes set = encode_value(m, control_of(m), r.value, r.current);
        EXPECT_EQ(set, r.expected) << r.name << " " << r.value;
        EXPECT_EQ(decode_value(m, set), r.value) << r.name << " " << r.value;
    }
    EXPECT_TRUE(shares_bytes(mapping("pan_absolute"), control_of(mapping("pan_absolute"))));
    EXPECT_TRUE(shares_bytes(mapping("zoom_continuous"), control_of(mapping("zoom_continuous"))));
    EXPECT_FALSE(shares_bytes(mapping("brightness"), control_of(mapping("brightness"))));
}

TEST(ControlValues, DecodeRefusesShortBytesAndReadsAnyTrueAsOne) {
    EXPECT_EQ(decode_value(mapping("brightness"), Bytes{0x01}), std::nullopt);
    EXPECT_EQ(decode_value(mapping("tilt_absolute"), Bytes{1, 2, 3, 4, 5, 6, 7}), std::nullopt);
    EXPECT_EQ(decode_value(mapping("privacy"), Bytes{}), std::nullopt);
    EXPECT_EQ(decode_value(mapping("privacy"), Bytes{0x05}), 1);
    EXPECT_EQ(decode_value(mapping("power_line_frequency"), Bytes{0x07}), std::nullopt);
    // A GET answering more than wLength is read at the field's place.
    EXPECT_EQ(decode_value(mapping("gain"), Bytes{0x10, 0x00, 0xEE}), 16);
}

TEST(ControlValues, RangesComeFromTheCamerasAnswers) {
    // Auto exposure lists only the modes GET_RES sets: manual and aperture
    // priority here, as many webcams have.
    const ControlRange ae = control_range(mapping("auto_exposure"), UVC_1_0, {{}, {}, {0x09}, {0x08}});
    ASSERT_EQ(ae.menu.size(), 2u);
    EXPECT_EQ(ae.menu[0].value, V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(ae.menu[1].value, V4L2_EXPOSURE_APERTURE_PRIORITY);
    EXPECT_EQ(ae.minimum, 1);
    EXPECT_EQ(ae.maximum, 3);
    EXPECT_EQ(ae.default_value, 3);
    EXPECT_EQ(check_value(mapping("auto_exposure"), ae, V4L2_EXPOSURE_AUTO), ValueCheck::not_in_menu);
    EXPECT_EQ(check_value(mapping("auto_exposure"), ae, V4L2_EXPOSURE_MANUAL), ValueCheck::ok);
    // Without a GET_RES answer every mode is listed.
    EXPECT_EQ(control_range(mapping("auto_exposure"), UVC_1_0, {}).menu.size(), 4u);

    // Power line frequency's "Auto" is a UVC 1.5 value.
    EXPECT_EQ(control_range(mapping("power_line_frequency"), UVC_1_1, {}).menu.size(), 3u);
    const ControlRange plf = control_range(mapping("power_line_frequency"), UVC_1_5, {{}, {}, {}, {0x02}});
    EXPECT_EQ(plf.menu.size(), 4u);
    EXPECT_EQ(plf.maximum, 3);
    EXPECT_EQ(plf.default_value, 2);

    const ControlRange b =
        control_range(mapping("brightness"), UVC_1_0, {{0xC0, 0xFF}, {0x40, 0x00}, {0x02, 0x00}, {0x00, 0x00}});
    EXPECT_EQ(b.minimum, -64);
    EXPECT_EQ(b.maximum, 64);
    EXPECT_EQ(b.step, 2);
    EXPECT_EQ(b.default_value, 0);
    // A camera that answers no range request gets the field's own limits and
    // step 1; a step of 0 counts as 1.
    const ControlRange gain = control_range(mapping("gain"), UVC_1_0, {{}, {}, {0, 0}, {}});
    EXPECT_EQ(gain.minimum, 0);
    EXPECT_EQ(gain.maximum, 65535);
    EXPECT_EQ(gain.step, 1);
    const ControlRange zoom = control_range(mapping("zoom_continuous"), UVC_1_0, {{0, 0, 1}, {0, 0, 7}, {0, 0, 1}, {}});
    EXPECT_EQ(zoom.minimum, -7);
    EXPECT_EQ(zoom.maximum, 7);
    const ControlRange flag = control_range(mapping("focus_automatic_continuous"), UVC_1_0, {{}, {}, {}, {1}});
    EXPECT_EQ(flag.maximum, 1);
    EXPECT_EQ(flag.default_value, 1);
}

TEST(ControlValues, RangeChecksAndSteps) {
    const ControlMapping& wb = mapping("white_balance_temperature");
    ControlRange r;
    r.minimum = 2800;
    r.maximum = 6500;
    r.step = 10;
    struct Row {
        int64_t value;
        ValueCheck check;
        int64_t snapped;
    };
    const Row rows[] = {
        {2800, ValueCheck::ok, 2800},           {6500, ValueCheck::ok, 6500}, {2799, ValueCheck::out_of_range, 2799},
        {6501, ValueCheck::out_of_range, 6501}, {4604, ValueCheck::ok, 4600}, {4605, ValueCheck::ok, 4610},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(check_value(wb, r, row.value), row.check) << row.value;
        EXPECT_EQ(snap_to_step(wb, r, row.value), row.snapped) << row.value;
    }
    // A maximum off the step grid: the nearest step inside the range.
    r.maximum = 6505;
    EXPECT_EQ(snap_to_step(wb, r, 6504), 6500);
}

TEST(ControlValues, AutomaticControlsRuleTheirManualOnes) {
    struct Row {
        const char* name;
        int64_t ruling_value;
        bool inactive;
    };
    const Row rows[] = {
        {"exposure_time_absolute", V4L2_EXPOSURE_AUTO, true},
        {"exposure_time_absolute", V4L2_EXPOSURE_MANUAL, false},
        {"exposure_time_absolute", V4L2_EXPOSURE_SHUTTER_PRIORITY, false},
        {"exposure_time_absolute", V4L2_EXPOSURE_APERTURE_PRIORITY, true},
        {"iris_absolute", V4L2_EXPOSURE_SHUTTER_PRIORITY, true},
        {"iris_absolute", V4L2_EXPOSURE_APERTURE_PRIORITY, false},
        {"white_balance_temperature", 1, true},
        {"white_balance_temperature", 0, false},
        {"red_balance", 1, true},
        {"focus_absolute", 1, true},
        {"hue", 0, false},
        {"brightness", 1, false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_inactive(mapping(r.name), r.ruling_value), r.inactive) << r.name;
    EXPECT_STREQ(mapping("exposure_time_absolute").ruled_by, "auto_exposure");
    EXPECT_STREQ(mapping("focus_absolute").ruled_by, "focus_automatic_continuous");
    EXPECT_STREQ(mapping("white_balance_temperature").ruled_by, "white_balance_automatic");
}

TEST(ControlValues, RequestErrorCodesByName) {
    const std::pair<uint8_t, const char*> rows[] = {
        {0, "no error"},        {1, "not ready"},       {2, "wrong state"},
        {3, "power"},           {4, "out of range"},    {5, "invalid unit"},
        {6, "invalid control"}, {7, "invalid request"}, {8, "invalid value within range"},
        {9, "reserved"},        {0xFE, "reserved"},     {0xFF, "unknown"},
    };
    for (const auto& [code, name] : rows) EXPECT_STREQ(request_error_name(code), name) << int{code};
}

// --- offered controls --------------------------------------------------------

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names each video function of a camera offers, one set per
// VideoControl interface.
std::vector<std::set<std::string>> offered_names(const std::string& camera) {
    const Bytes bytes = read_file(std::string(TAVRIK_CAMERAS_DIR) + "/" + camera + ".config.bin");
    const auto parsed = config_bytes::parse(bytes.data(), bytes.size());
    if (parsed == nullptr) {
        ADD_FAILURE() << camera << ": libusb would not parse these bytes";
        return {};
    }
    std::vector<std::set<std::string>> functions;
    const libusb_config_descriptor& config = parsed->config;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& intf = config.interface[i];
        if (intf.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = intf.altsetting[0];
        if (alt.bInterfaceClass != 0x0E || alt.bInterfaceSubClass != 0x01) continue;
        const auto length = static_cast<size_t>(alt.extra_length);
        const VideoControlHeader header = read_video_control_header(alt.extra, length);
        const std::vector<ControlUnit> units = read_control_units(alt.extra, length);
        std::set<std::string> names;
        for (const OfferedControl& o : offered_controls(units, header.bcd_uvc)) names.insert(o.mapping->name);
        functions.push_back(names);
    }
    return functions;
}

// What each camera's bmControls advertise, read off its descriptors by hand.
TEST(OfferedControls, RealCamerasOfferWhatTheirDescriptorsSay) {
    const std::set<std::string> exposure = {"auto_exposure", "exposure_dynamic_framerate", "exposure_time_absolute"};
    auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    const std::set<std::string> c270_pu = {"brightness",
                                           "contrast",
                                           "saturation",
                                           "sharpness",
                                           "white_balance_temperature",
                                           "white_balance_automatic",
                                           "backlight_compensation",
                                           "gain",
                                           "power_line_frequency"};
    struct Row {
        const char* camera;
        std::vector<std::set<std::string>> functions;
    };
    const Row rows[] = {
        // Camera terminal 0e 00 00, processing unit 5b 17.
        {"logitech_c270", {with(exposure, c270_pu)}},
        // 0e 20 00 (bit 13, roll, has no V4L2 name), 7f 17: hue and gamma too.
        {"elp_h264", {with(with(exposure, c270_pu), {"hue", "gamma"})}},
        // 04 00 00 and 3f 07: no white balance.
        {"trust_webcam",
         {{"exposure_dynamic_framerate", "brightness", "contrast", "hue", "saturation", "sharpness", "gamma",
           "backlight_compensation", "gain", "power_line_frequency"}}},
        // Two functions, each 02 00 00 and 01 00.
        {"rockchip_dual", {{"auto_exposure", "brightness"}, {"auto_exposure", "brightness"}}},
        // UVC 1.5 camera terminals with no bit set, and no processing unit.
        {"tinyusb_dual", {{}, {}}},
        {"zoom_q2n", {{}}},
    };
    for (const Row& r : rows) EXPECT_EQ(offered_names(r.camera), r.functions) << r.camera;
}

Bytes camera_terminal(std::vector<uint8_t> bm_controls, uint16_t terminal_type = 0x0201) {
    Bytes d = {
        0, 0x24, 0x02, 1, static_cast<uint8_t>(terminal_type),     static_cast<uint8_t>(terminal_type >> 8), 0, 0, 0, 0,
        0, 0,    0,    0, static_cast<uint8_t>(bm_controls.size())};
    d.insert(d.end(), bm_controls.begin(), bm_controls.end());
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

Bytes processing_unit(uint8_t id, std::vector<uint8_t> bm_controls) {
    Bytes d = {0, 0x24, 0x05, id, 1, 0, 0, static_cast<uint8_t>(bm_controls.size())};
    d.insert(d.end(), bm_controls.begin(), bm_controls.end());
    d.push_back(0);  // iProcessing
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> names_of(const Bytes& extra, uint16_t bcd_uvc) {
    std::vector<std::string> names;
    for (const OfferedControl& o : offered_controls(read_control_units(extra.data(), extra.size()), bcd_uvc)) {
        names.emplace_back(o.mapping->name);
    }
    return names;
}

TEST(OfferedControls, VersionsAndBrokenDescriptors) {
    using Names = std::vector<std::string>;
    // Bit 18 of a processing unit is contrast auto in UVC 1.5 (no V4L2
    // name), bit 17 the lock status (UVC 1.1, none either): nothing named.
    EXPECT_EQ(names_of(processing_unit(2, {0, 0, 0x06}), UVC_1_5), Names{});
    // Focus auto (bit 17) and privacy (18) of a camera terminal.
    EXPECT_EQ(names_of(camera_terminal({0, 0, 0x06}), UVC_1_0), (Names{"focus_automatic_continuous", "privacy"}));
    // The white balance components' automatic control stands in for the
    // temperature's when only it is there; when both are, one name.
    EXPECT_EQ(names_of(processing_unit(2, {0, 0x20}), UVC_1_0), Names{"white_balance_automatic"});
    EXPECT_EQ(names_of(processing_unit(2, {0x80, 0x30}), UVC_1_0),
              (Names{"white_balance_automatic", "blue_balance", "red_balance"}));
    // An input terminal that is not a camera has no camera controls.
    EXPECT_EQ(names_of(camera_terminal({0xFF}, 0x0202), UVC_1_0), Names{});

    // bControlSize past bLength: that descriptor is skipped, the next read.
    Bytes lying = camera_terminal({0x02});
    lying[14] = 9;
    EXPECT_EQ(names_of(join({lying, processing_unit(2, {0x01})}), UVC_1_0), Names{"brightness"});
    // bLength past the bytes, or 0: the walk ends there.
    Bytes cut = join({processing_unit(2, {0x01}), camera_terminal({0x02})});
    cut.pop_back();
    EXPECT_EQ(names_of(cut, UVC_1_0), Names{"brightness"});
    Bytes zero = join({processing_unit(2, {0x01}), Bytes{0, 0x24}, camera_terminal({0x02})});
    EXPECT_EQ(names_of(zero, UVC_1_0), Names{"brightness"});

    const std::vector<ControlUnit> units = read_control_units(nullptr, 0);
    EXPECT_TRUE(units.empty());
    const Bytes two = join({camera_terminal({0x02}), processing_unit(7, {0x01, 0x00})});
    const std::vector<ControlUnit> found = read_control_units(two.data(), two.size());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].kind, UnitKind::processing_unit);
    EXPECT_EQ(found[1].id, 7);
    EXPECT_EQ(found[1].bm_controls, (Bytes{0x01, 0x00}));
    EXPECT_EQ(find_offered(offered_controls(found, UVC_1_0), "brightness")->unit_id, 7);
}


// What the camera reports by itself on its status endpoint.
TEST(OfferedControls, StatusPacketsNameTheControlsThatChanged) {
    const Bytes extra = join({camera_terminal({0x0A, 0x08}), processing_unit(2, {0x01})});
    const std::vector<OfferedControl> offered =
        offered_controls(read_control_units(extra.data(), extra.size()), UVC_1_0);

    // The exposure time moved under auto exposure: terminal 1, selector 4.
    const auto change = read_control_change(Bytes{0x01, 0x01, 0x00, 0x04, 0x00, 0x4D, 0x01, 0x00, 0x00});
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->attribute, CONTROL_CHANGE_VALUE);
    const std::vector<const OfferedControl*> changed = controls_changed(offered, change->unit_id, change->selector);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_STREQ(changed[0]->mapping->name, "exposure_time_absolute");
    EXPECT_EQ(decode_value(*changed[0]->mapping, change->value), 333);

    // The pan-tilt control is both pan and tilt.
    std::vector<std::string> names;
    for (const OfferedControl* o : controls_changed(offered, 1, 0x0D)) names.emplace_back(o->mapping->name);
    EXPECT_EQ(names, (std::vector<std::string>{"pan_absolute", "tilt_absolute"}));
    // The same selector on another unit, or a control not offered: nothing.
    EXPECT_TRUE(controls_changed(offered, 2, 0x04).empty());
    EXPECT_TRUE(controls_changed(offered, 1, 0x0B).empty());

    // A streaming interface's button packet, another event, a short packet.
    EXPECT_FALSE(read_control_change(Bytes{0x02, 0x01, 0x00, 0x01}).has_value());
    EXPECT_FALSE(read_control_change(Bytes{0x01, 0x01, 0x01, 0x04, 0x00}).has_value());
    EXPECT_FALSE(read_control_change(Bytes{0x01, 0x01, 0x00, 0x04}).has_value());
}

}  // namespace
