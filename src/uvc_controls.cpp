/*
 * Translates between the raw bytes of UVC control requests and named V4L2 controls, driven by two
 * constant tables: one of the UVC controls, one of the V4L2 fields inside their data.
 * read_control_units takes the units out of the VideoControl descriptors, and offered_controls
 * joins them with both tables into the list the lookups search. control_range turns a camera's
 * answers into limits, which check_value and snap_to_step need, and encode_value then builds the
 * bytes to send. No request is made here: answers come in as bytes, and no state is kept between
 * calls.
 */
#include "uvc_controls.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "descriptors.h"
#include "le_bytes.h"
#include "uvc.h"

namespace {

constexpr UnitKind CT = UnitKind::camera_terminal;
constexpr UnitKind PU = UnitKind::processing_unit;
constexpr uint8_t RANGE_DEF = CONTROL_ANSWERS_RANGE | CONTROL_ANSWERS_DEF;

// Every control of the camera terminal and the processing unit (UVC 1.5,
// A.9.4 and A.9.5 for the selectors, 3.7.2.3 and 3.7.2.5 for the bits in
// bmControls). Bits 15 and 16 of the camera terminal are reserved in every
// version; the processing unit's bits 16 and 17 came with UVC 1.1, the
// camera terminal's 19 to 21 and the processing unit's 18 with UVC 1.5.
constexpr std::array<UvcControl, 39> UVC_CONTROLS{{
    {CT, 0x01, 0, UVC_1_0, 1, 0, "Scanning Mode"},
    {CT, 0x02, 1, UVC_1_0, 1, CONTROL_ANSWERS_RES | CONTROL_ANSWERS_DEF, "Auto-Exposure Mode"},
    {CT, 0x03, 2, UVC_1_0, 1, 0, "Auto-Exposure Priority"},
    {CT, 0x04, 3, UVC_1_0, 4, RANGE_DEF, "Exposure Time (Absolute)"},
    {CT, 0x05, 4, UVC_1_0, 1, 0, "Exposure Time (Relative)"},
    {CT, 0x06, 5, UVC_1_0, 2, RANGE_DEF, "Focus (Absolute)"},
    {CT, 0x07, 6, UVC_1_0, 2, RANGE_DEF, "Focus (Relative)"},
    {CT, 0x09, 7, UVC_1_0, 2, RANGE_DEF, "Iris (Absolute)"},
    {CT, 0x0A, 8, UVC_1_0, 1, 0, "Iris (Relative)"},
    {CT, 0x0B, 9, UVC_1_0, 2, RANGE_DEF, "Zoom (Absolute)"},
    {CT, 0x0C, 10, UVC_1_0, 3, RANGE_DEF, "Zoom (Relative)"},
    {CT, 0x0D, 11, UVC_1_0, 8, RANGE_DEF, "PanTilt (Absolute)"},
    {CT, 0x0E, 12, UVC_1_0, 4, RANGE_DEF, "PanTilt (Relative)"},
    {CT, 0x0F, 13, UVC_1_0, 2, RANGE_DEF, "Roll (Absolute)"},
    {CT, 0x10, 14, UVC_1_0, 2, RANGE_DEF, "Roll (Relative)"},
    {CT, 0x08, 17, UVC_1_0, 1, CONTROL_ANSWERS_DEF, "Focus, Auto"},
    {CT, 0x11, 18, UVC_1_0, 1, 0, "Privacy"},
    {CT, 0x12, 19, UVC_1_5, 1, CONTROL_ANSWERS_DEF, "Focus, Simple"},
    {CT, 0x13, 20, UVC_1_5, 12, RANGE_DEF, "Digital Window"},
    {CT, 0x14, 21, UVC_1_5, 10, RANGE_DEF, "Digital Region of Interest"},
    {PU, 0x02, 0, UVC_1_0, 2, RANGE_DEF, "Brightness"},
    {PU, 0x03, 1, UVC_1_0, 2, RANGE_DEF, "Contrast"},
    {PU, 0x06, 2, UVC_1_0, 2, RANGE_DEF, "Hue"},
    {PU, 0x07, 3, UVC_1_0, 2, RANGE_DEF, "Saturation"},
    {PU, 0x08, 4, UVC_1_0, 2, RANGE_DEF, "Sharpness"},
    {PU, 0x09, 5, UVC_1_0, 2, RANGE_DEF, "Gamma"},
    {PU, 0x0A, 6, UVC_1_0, 2, RANGE_DEF, "White Balance Temperature"},
    {PU, 0x0C, 7, UVC_1_0, 4, RANGE_DEF, "White Balance Component"},
    {PU, 0x01, 8, UVC_1_0, 2, RANGE_DEF, "Backlight Compensation"},
    {PU, 0x04, 9, UVC_1_0, 2, RANGE_DEF, "Gain"},
    {PU, 0x05, 10, UVC_1_0, 1, CONTROL_ANSWERS_DEF, "Power Line Frequency"},
    {PU, 0x10, 11, UVC_1_0, 1, CONTROL_ANSWERS_DEF, "Hue, Auto"},
    {PU, 0x0B, 12, UVC_1_0, 1, CONTROL_ANSWERS_DEF, "White Balance Temperature, Auto"},
    {PU, 0x0D, 13, UVC_1_0, 1, CONTROL_ANSWERS_DEF, "White Balance Component, Auto"},
    {PU, 0x0E, 14, UVC_1_0, 2, RANGE_DEF, "Digital Multiplier"},
    {PU, 0x0F, 15, UVC_1_0, 2, RANGE_DEF, "Digital Multiplier Limit"},
    {PU, 0x11, 16, UVC_1_1, 1, CONTROL_GET_ONLY, "Analog Video Standard"},
    {PU, 0x12, 17, UVC_1_1, 1, CONTROL_GET_ONLY, "Analog Video Lock Status"},
    {PU, 0x13, 18, UVC_1_5, 1, CONTROL_ANSWERS_DEF, "Contrast, Auto"},
}};
// The array size is written by hand. With a row removed and the 39 left, the last element would be
// filled with zeros and this stops the build; a row too many does not compile anyway.
static_assert(UVC_CONTROLS.back().selector != 0, "no empty row at the end");

// V4L2's menus. The auto-exposure mode's UVC values are bits: GET_RES sets
// the bit of each mode the camera has, SET_CUR takes exactly one of them.
constexpr std::array<MenuEntry, 4> AUTO_EXPOSURE_MENU{{
    {0, 0x02, "Auto Mode", UVC_1_0},
    {1, 0x01, "Manual Mode", UVC_1_0},
    {2, 0x04, "Shutter Priority Mode", UVC_1_0},
    {3, 0x08, "Aperture Priority Mode", UVC_1_0},
}};
// "Auto" is a UVC 1.5 value; an older camera has the first three only.
constexpr std::array<MenuEntry, 4> POWER_LINE_MENU{{
    {0, 0, "Disabled", UVC_1_0},
    {1, 1, "50 Hz", UVC_1_0},
    {2, 2, "60 Hz", UVC_1_0},
    {3, 3, "Auto", UVC_1_5},
}};

// Under which values of the ruling control a manual one is the camera's
// to set. Exposure time is the camera's in auto and aperture priority
// (it sets the time to suit the iris), the iris in auto and shutter
// priority; a boolean automatic control rules while it is 1.
constexpr std::array<int64_t, 2> EXPOSURE_AUTOMATIC{0, 3};
// These are V4L2 menu values, not UVC bits: 2 is shutter priority, which the camera itself reports
// as 0x04. A ruling value therefore has to be translated before it is looked up here.
constexpr std::array<int64_t, 2> IRIS_AUTOMATIC{0, 2};
constexpr std::array<int64_t, 1> SWITCHED_ON{1};

constexpr ValueType INT = ValueType::integer;
constexpr ValueType BOOL = ValueType::boolean;
constexpr ValueType MENU = ValueType::menu;
constexpr FieldCoding PLAIN = FieldCoding::plain;
constexpr FieldCoding SPEED = FieldCoding::direction_speed;

// The V4L2 controls, with the kernel's names and fields for each. The
// controls without a V4L2 counterpart (scanning mode, relative exposure,
// focus and roll, roll, simple focus, window, region of interest, digital
// multiplier and its limit, the analog video state, contrast auto) have no
// row: a viewer has no name for them.
const std::array<ControlMapping, 29> CONTROL_MAPPINGS{{
    {"brightness", PU, 0x02, 0, 2, true, INT, PLAIN, {}, nullptr, {}},
    {"contrast", PU, 0x03, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"saturation", PU, 0x07, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"hue", PU, 0x06, 0, 2, true, INT, PLAIN, {}, "hue_automatic", SWITCHED_ON},
    {"hue_automatic", PU, 0x10, 0, 1, false, BOOL, PLAIN, {}, nullptr, {}},
    {"white_balance_automatic", PU, 0x0B, 0, 1, false, BOOL, PLAIN, {}, nullptr, {}},
    {"white_balance_automatic", PU, 0x0D, 0, 1, false, BOOL, PLAIN, {}, nullptr, {}},
    {"white_balance_temperature", PU, 0x0A, 0, 2, false, INT, PLAIN, {}, "white_balance_automatic", SWITCHED_ON},
    {"blue_balance", PU, 0x0C, 0, 2, true, INT, PLAIN, {}, "white_balance_automatic", SWITCHED_ON},
    {"red_balance", PU, 0x0C, 2, 2, true, INT, PLAIN, {}, "white_balance_automatic", SWITCHED_ON},
    {"gamma", PU, 0x09, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"gain", PU, 0x04, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"power_line_frequency", PU, 0x05, 0, 1, false, MENU, PLAIN, POWER_LINE_MENU, nullptr, {}},
    {"sharpness", PU, 0x08, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"backlight_compensation", PU, 0x01, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"auto_exposure", CT, 0x02, 0, 1, false, MENU, FieldCoding::bitmap_menu, AUTO_EXPOSURE_MENU, nullptr, {}},
    {"exposure_time_absolute", CT, 0x04, 0, 4, false, INT, PLAIN, {}, "auto_exposure", EXPOSURE_AUTOMATIC},
    {"exposure_dynamic_framerate", CT, 0x03, 0, 1, false, BOOL, PLAIN, {}, nullptr, {}},
    {"focus_absolute", CT, 0x06, 0, 2, false, INT, PLAIN, {}, "focus_automatic_continuous", SWITCHED_ON},
    {"focus_automatic_continuous", CT, 0x08, 0, 1, false, BOOL, PLAIN, {}, nullptr, {}},
    {"iris_absolute", CT, 0x09, 0, 2, false, INT, PLAIN, {}, "auto_exposure", IRIS_AUTOMATIC},
    {"iris_relative", CT, 0x0A, 0, 1, true, INT, PLAIN, {}, nullptr, {}},
    {"zoom_absolute", CT, 0x0B, 0, 2, false, INT, PLAIN, {}, nullptr, {}},
    {"zoom_continuous", CT, 0x0C, 0, 3, true, INT, SPEED, {}, nullptr, {}},
    {"pan_absolute", CT, 0x0D, 0, 4, true, INT, PLAIN, {}, nullptr, {}},
    {"tilt_absolute", CT, 0x0D, 4, 4, true, INT, PLAIN, {}, nullptr, {}},
    {"pan_speed", CT, 0x0E, 0, 2, true, INT, SPEED, {}, nullptr, {}},
    {"tilt_speed", CT, 0x0E, 2, 2, true, INT, SPEED, {}, nullptr, {}},
    {"privacy", CT, 0x11, 0, 1, false, BOOL, PLAIN, {}, nullptr, {}},
}};

// VideoControl descriptor subtypes, the input terminal type of a camera
// (UVC 1.5, A.5 and B.2) and the descriptors' fixed lengths before bmControls.
constexpr uint8_t VC_INPUT_TERMINAL = 0x02;
constexpr uint8_t VC_PROCESSING_UNIT = 0x05;
constexpr uint16_t ITT_CAMERA = 0x0201;
constexpr size_t CAMERA_TERMINAL_CONTROLS_AT = 15;  // bControlSize at 14
constexpr size_t PROCESSING_UNIT_CONTROLS_AT = 8;   // bControlSize at 7

// The pointer passed on carries no length, so the caller must already know that offset + size lies
// inside `data`.
uint64_t read_le(std::span<const uint8_t> data, size_t offset, size_t size) {
    return get_le(data.data() + offset, size);
}

// Same precondition as read_le; encode_value tests it before calling.
void write_le(std::span<uint8_t> data, size_t offset, size_t size, uint64_t v) {
    put_le(data.data() + offset, size, v);
}

// Must hold before a field is read. tilt_absolute, at offset 4 with size 4, needs 8 bytes, and an
// empty answer never fits. Size 0 is refused because the sign shift and the last-byte index below
// both subtract one from the size.
bool fits(const ControlMapping& m, std::span<const uint8_t> data) {
    return m.size > 0 && static_cast<size_t>(m.offset) + m.size <= data.size();
}

// The field as an integer, signed or not as the field is.
int64_t read_plain(const ControlMapping& m, std::span<const uint8_t> data) {
    // Sign extension by flipping the sign bit and subtracting it again: 0xFFFE in two bytes
    // becomes 0x7FFE, and minus 0x8000 that is -2, while 5 becomes 0x8005 and then 5 again. An
    // eight-byte field already fills the result and needs none of this.
    const uint64_t raw = read_le(data, m.offset, m.size);
    if (!m.is_signed || m.size >= 8) return static_cast<int64_t>(raw);
    const uint64_t sign = uint64_t{1} << (8 * m.size - 1);
    return static_cast<int64_t>((raw ^ sign) - sign);
}

// A direction and speed field has its direction in the first byte and its speed in the last. For
// zoom_continuous (offset 0, size 3) that is byte 2, for tilt_speed (offset 2, size 2) byte 3.
// Call fits first.
uint8_t speed_byte(const ControlMapping& m, std::span<const uint8_t> data) { return data[m.offset + m.size - 1]; }

// The widest range the field's bytes can express, which stands until the camera's answers narrow
// it: -32768 to 32767 for two signed bytes, 0 to 65535 for two unsigned ones. Plain fields must be
// narrower than eight bytes, or the shifts leave the range of int64_t; the table's widest has
// four.
std::pair<int64_t, int64_t> field_limits(const ControlMapping& m) {
    if (m.coding == FieldCoding::direction_speed) return {-255, 255};
    const int bits = 8 * m.size;
    if (m.is_signed) return {-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
    return {0, (int64_t{1} << bits) - 1};
}

bool in_list(std::span<const int64_t> values, int64_t v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

// The view is of a constant that lives as long as the program, so pointers to its rows can be
// kept.
std::span<const UvcControl> uvc_control_table() { return UVC_CONTROLS; }

std::span<const ControlMapping> control_mapping_table() { return CONTROL_MAPPINGS; }

// Unit and selector are needed together because the numbers repeat: 0x02 is the auto-exposure mode
// on the camera terminal and brightness on the processing unit.
const UvcControl* find_uvc_control(UnitKind unit, uint8_t selector) {
    for (const UvcControl& c : UVC_CONTROLS) {
        if (c.unit == unit && c.selector == selector) return &c;
    }
    return nullptr;
}

// Returns the first row of that name. For white_balance_automatic, which has two, that is the 0x0B
// row even when a camera offers only 0x0D; find_offered gives the row chosen for the camera.
const ControlMapping* find_control_mapping(std::string_view name) {
    for (const ControlMapping& m : control_mapping_table()) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

// Units come out in descriptor order. Other descriptors, and those too short to reach bmControls,
// add nothing to the list.
std::vector<ControlUnit> read_control_units(const uint8_t* extra, size_t length) {
    std::vector<ControlUnit> units;
    for_each_descriptor(descriptor_bytes(extra, length), class_header_length, [&](const Descriptor& desc) {
        const uint8_t* d = desc.d;
        const size_t b_length = desc.length;
        size_t controls_at = 0;
        UnitKind kind = UnitKind::camera_terminal;
        // The length test has to stay ahead of get_le16, which reads bytes 4 and 5. An input
        // terminal of another type than a camera is passed over, since the camera terminal's bits
        // would not apply to it.
        if (desc.class_interface(VC_INPUT_TERMINAL) && b_length >= CAMERA_TERMINAL_CONTROLS_AT &&
            get_le16(d + 4) == ITT_CAMERA) {
            controls_at = CAMERA_TERMINAL_CONTROLS_AT;
        } else if (desc.class_interface(VC_PROCESSING_UNIT) && b_length >= PROCESSING_UNIT_CONTROLS_AT) {
            controls_at = PROCESSING_UNIT_CONTROLS_AT;
            kind = UnitKind::processing_unit;
        } else {
            return true;
        }
        // In both descriptor kinds the size byte sits directly before bmControls, at 14 or 7, and
        // the length tests above have shown that it exists.
        const size_t control_size = d[controls_at - 1];
        // A size byte may claim more than the descriptor holds: 15 + 3 does not fit in a length of
        // 17. Such a unit is left out, because the copy below would run on past the descriptor's
        // end.
        if (controls_at + control_size > b_length) return true;
        // Byte 3 is the unit's or terminal's id in both layouts. The bits are copied, so the
        // result does not depend on the descriptor memory staying around.
        units.push_back({kind, d[3], std::vector<uint8_t>(d + controls_at, d + controls_at + control_size)});
        return true;
    });
    return units;
}

// Bits count from the lowest of the first byte, so bit 17 is bit 1 of byte 2. A bit beyond a short
// bitmap counts as not offered.
bool control_bit_set(std::span<const uint8_t> bm_controls, uint8_t bit) {
    const size_t byte = bit / 8;
    return byte < bm_controls.size() && (bm_controls[byte] >> (bit % 8)) & 1;
}

// Keeps a mapping row when its UVC control exists in the camera's version and a unit of the right
// kind has the control's bit set. The list follows the order of the mapping table, not that of the
// units.
std::vector<OfferedControl> offered_controls(std::span<const ControlUnit> units, uint16_t bcd_uvc) {
    std::vector<OfferedControl> offered;
    for (const ControlMapping& m : control_mapping_table()) {
        // Keeps names unique in the list. Of the two white_balance_automatic rows the 0x0B one
        // comes first and wins; the 0x0D one is used only where the camera lacks the other.
        if (find_offered(offered, m.name) != nullptr) continue;
        const UvcControl* c = find_uvc_control(m.unit, m.selector);
        if (c == nullptr || c->since > bcd_uvc) continue;
        for (const ControlUnit& u : units) {
            if (u.kind == m.unit && control_bit_set(u.bm_controls, c->bit)) {
                // Both pointers lead into the constant tables, so entries can be copied freely.
                // The first unit with the bit wins if several of one kind offer the control.
                offered.push_back({&m, c, u.id});
                break;
            }
        }
    }
    return offered;
}

// The result points into the caller's list and dies with it or when it reallocates.
const OfferedControl* find_offered(std::span<const OfferedControl> offered, std::string_view name) {
    for (const OfferedControl& o : offered) {
        if (name == o.mapping->name) return &o;
    }
    return nullptr;
}

// Tells when a write has to start from the camera's current bytes. Pan and tilt each own 4 of 8
// bytes, so writing one from zeros would reset the other. The speed coding counts even at full
// width, because encode_value leaves the middle byte of zoom_continuous alone.
bool shares_bytes(const ControlMapping& mapping, const UvcControl& control) {
    return mapping.size < control.length || mapping.coding == FieldCoding::direction_speed;
}

// Menu values are looked up in the whole table, whatever the camera's version: for auto_exposure
// 0x08 gives 3, while 0x03, two modes at once, gives nothing.
std::optional<int64_t> uvc_to_v4l2(const ControlMapping& mapping, int64_t uvc) {
    if (mapping.type == ValueType::boolean) return uvc != 0 ? 1 : 0;
    if (mapping.type != ValueType::menu) return uvc;
    for (const MenuEntry& e : mapping.menu) {
        if (static_cast<int64_t>(e.uvc) == uvc) return e.value;
    }
    return std::nullopt;
}

// No value comes back either for data too short for the field or for a menu value without an
// entry. control_range keeps its own default in both cases.
std::optional<int64_t> decode_value(const ControlMapping& mapping, std::span<const uint8_t> data) {
    if (!fits(mapping, data)) return std::nullopt;
    if (mapping.coding == FieldCoding::direction_speed) {
        // The direction byte decides the sign and whether the speed counts at all: 01 05 is 5, FF
        // 05 is -5, and 00 05 is 0.
        const uint8_t direction = data[mapping.offset];
        const int64_t speed = speed_byte(mapping, data);
        // 1 is one way; the class specification gives 0xFF for the other,
        // and any other non-zero byte is taken as that, as the kernel does.
        if (direction == 0) return 0;
        return direction == 1 ? speed : -speed;
    }
    return uvc_to_v4l2(mapping, read_plain(mapping, data));
}

// Lays the new field over a copy of `current`, padded with zeros or cut to the control's length,
// so neighbouring fields survive. An empty result means there is nothing to send: the field does
// not fit or the menu lacks the value. Limits are not tested here; check_value does that.
std::vector<uint8_t> encode_value(const ControlMapping& mapping, const UvcControl& control, int64_t value,
                                  std::span<const uint8_t> current) {
    std::vector<uint8_t> data(control.length, 0);
    std::copy_n(current.begin(), std::min(current.size(), data.size()), data.begin());
    if (static_cast<size_t>(mapping.offset) + mapping.size > data.size() || mapping.size == 0) return {};
    uint64_t uvc = static_cast<uint64_t>(value);
    if (mapping.type == ValueType::boolean) {
        uvc = value != 0 ? 1 : 0;
    } else if (mapping.type == ValueType::menu) {
        const auto e = std::find_if(mapping.menu.begin(), mapping.menu.end(),
                                    [value](const MenuEntry& m) { return m.value == value; });
        // This is the mapping's full menu; whether this camera has the entry shows only in the
        // menu that control_range builds.
        if (e == mapping.menu.end()) return {};
        uvc = e->uvc;
    } else if (mapping.coding == FieldCoding::direction_speed) {
        // The speed has one byte, so 300 goes out as 255. A zoom_continuous of -5 becomes FF, the
        // old middle byte, 05.
        data[mapping.offset] = value == 0 ? 0 : value > 0 ? 1 : 0xFF;
        data[mapping.offset + mapping.size - 1] = static_cast<uint8_t>(std::min<int64_t>(std::llabs(value), 0xFF));
        return data;
    }
    write_le(data, mapping.offset, mapping.size, uvc);
    return data;
}

// Begins with what the menu or field can hold and lets each usable answer replace its own part, so
// a request that failed can be passed as an empty answer. The boolean branch relies on the initial
// minimum and step of ControlRange.
ControlRange control_range(const ControlMapping& mapping, uint16_t bcd_uvc, const RangeAnswers& answers) {
    ControlRange r;
    if (mapping.type == ValueType::menu) {
        // GET_RES of a bitmap control lists the modes the camera has; a camera
        // that does not answer it is taken to have all its version defines.
        const bool bitmap_answered = mapping.coding == FieldCoding::bitmap_menu && fits(mapping, answers.res);
        // An answer of 0x0B has bits 0x01, 0x02 and 0x08, which keeps the entries 0, 1 and 3 and
        // drops 2. The limits are then 0 to 3 with a gap, which is why check_value searches the
        // menu instead of comparing limits.
        const uint64_t offered_bits = bitmap_answered ? read_le(answers.res, mapping.offset, mapping.size) : 0;
        for (const MenuEntry& e : mapping.menu) {
            if (e.since > bcd_uvc) continue;
            if (bitmap_answered && (offered_bits & e.uvc) == 0) continue;
            r.menu.push_back(e);
        }
        // The menu tables are in V4L2's order, lowest value first.
        if (!r.menu.empty()) {
            r.minimum = r.menu.front().value;
            r.maximum = r.menu.back().value;
            r.default_value = r.minimum;
        }
        // The camera gives its default in UVC form; decoding turns an auto-exposure default of
        // 0x08 into 3.
        if (const auto def = decode_value(mapping, answers.def)) r.default_value = *def;
        return r;
    }
    if (mapping.type == ValueType::boolean) {
        r.maximum = 1;
        if (const auto def = decode_value(mapping, answers.def)) r.default_value = *def;
        return r;
    }
    std::tie(r.minimum, r.maximum) = field_limits(mapping);
    if (mapping.coding == FieldCoding::direction_speed) {
        // The range answers give the speeds; either way is the same range,
        // and the default is to stand still.
        if (fits(mapping, answers.max)) {
            // The last byte is a magnitude, so an answer of 7 gives -7 to 7. The minimum answer is
            // not used for speeds.
            r.maximum = speed_byte(mapping, answers.max);
            r.minimum = -r.maximum;
        }
        if (fits(mapping, answers.res) && speed_byte(mapping, answers.res) > 0)
            r.step = speed_byte(mapping, answers.res);
        return r;
    }
    // Each answer counts on its own: a two-byte unsigned field with only a maximum of 255 answered
    // gets 0 to 255. A step of 0 or below is ignored and the initial one stays.
    if (fits(mapping, answers.min)) r.minimum = read_plain(mapping, answers.min);
    if (fits(mapping, answers.max)) r.maximum = read_plain(mapping, answers.max);
    if (fits(mapping, answers.res) && read_plain(mapping, answers.res) > 0) r.step = read_plain(mapping, answers.res);
    if (fits(mapping, answers.def)) r.default_value = read_plain(mapping, answers.def);
    return r;
}

// Takes the value in V4L2 form with the range built for the same mapping. A value between two
// steps passes; snap_to_step deals with those.
ValueCheck check_value(const ControlMapping& mapping, const ControlRange& range, int64_t value) {
    if (mapping.type == ValueType::menu) {
        const bool listed =
            std::any_of(range.menu.begin(), range.menu.end(), [value](const MenuEntry& e) { return e.value == value; });
        return listed ? ValueCheck::ok : ValueCheck::not_in_menu;
    }
    return value < range.minimum || value > range.maximum ? ValueCheck::out_of_range : ValueCheck::ok;
}

int64_t snap_to_step(const ControlMapping& mapping, const ControlRange& range, int64_t value) {
    if (mapping.type != ValueType::integer || range.step <= 1) return value;
    // Values outside the range come back as they were, so snapping first cannot hide them from
    // check_value.
    if (value < range.minimum || value > range.maximum) return value;
    const int64_t offset = value - range.minimum;
    // Steps count from the minimum, not from zero, and a tie goes up. With minimum 3 and step 10,
    // 27 has offset 24 and becomes 23, while 28 has offset 25 and becomes 33.
    int64_t snapped = range.minimum + (offset + range.step / 2) / range.step * range.step;
    // Needed when the range is not a whole number of steps: for 0 to 255 by 10, 255 rounds to 260
    // and falls back to 250. One step is enough, as rounding adds at most half a step.
    if (snapped > range.maximum) snapped -= range.step;
    return snapped;
}

// `ruling_value` is the V4L2 value of the control named in ruled_by. exposure_time_absolute is
// inactive at auto_exposure 3 and active at 1.
bool is_inactive(const ControlMapping& mapping, int64_t ruling_value) {
    return mapping.ruled_by != nullptr && in_list(mapping.ruled_when, ruling_value);
}

std::optional<ControlChange> read_control_change(std::span<const uint8_t> packet) {
    // UVC 1.5, 2.4.2.2: bStatusType, bOriginator, bEvent, bSelector,
    // bAttribute, then bValue to the end of the packet.
    constexpr uint8_t STATUS_TYPE_VIDEO_CONTROL = 0x01;
    constexpr uint8_t EVENT_CONTROL_CHANGE = 0x00;
    // Only the low four bits of the first byte carry the type, hence the mask. Five bytes are the
    // fixed part; a packet of just that length is accepted and gives an empty value.
    if (packet.size() < 5 || (packet[0] & 0x0F) != STATUS_TYPE_VIDEO_CONTROL || packet[2] != EVENT_CONTROL_CHANGE) {
        return std::nullopt;
    }
    // The packet 01 02 00 0B 00 01 reports unit 2, selector 0x0B, attribute 0 and the value byte
    // 01. The value is copied, so the transfer buffer can be reused.
    return ControlChange{packet[1], packet[3], packet[4], std::vector<uint8_t>(packet.begin() + 5, packet.end())};
}

// One change can concern several names: selector 0x0D of a camera terminal yields both
// pan_absolute and tilt_absolute. The pointers lead into the caller's list.
std::vector<const OfferedControl*> controls_changed(std::span<const OfferedControl> offered, uint8_t unit_id,
                                                    uint8_t selector) {
    std::vector<const OfferedControl*> changed;
    for (const OfferedControl& o : offered) {
        if (o.unit_id == unit_id && o.control->selector == selector) changed.push_back(&o);
    }
    return changed;
}

// Searches the mapping's full menu, so it also labels entries that control_range dropped for this
// camera. Null for an unlisted value or a control without a menu.
const char* menu_label(const ControlMapping& mapping, int64_t value) {
    for (const MenuEntry& e : mapping.menu) {
        if (e.value == value) return e.label;
    }
    return nullptr;
}

const char* request_error_name(uint8_t code) {
    // UVC 1.5, 4.2.1.2 "Request Error Code Control".
    static constexpr std::array<const char*, 9> NAMES{
        "no error",        "not ready",       "wrong state",
        "power",           "out of range",    "invalid unit",
        "invalid control", "invalid request", "invalid value within range",
    };
    // The names are indexed by code, so their order matters. Codes 0 to 8 have one; 9, the first
    // past the table, is "reserved".
    if (code < NAMES.size()) return NAMES[code];
    return code == 0xFF ? "unknown" : "reserved";
}
