// The camera terminal's and processing unit's controls of UVC 1.0, 1.1 and
// 1.5, and the V4L2 controls a viewer knows them by. Two tables, as the
// kernel's uvcvideo keeps them: one row per UVC control (where its bit sits in
// bmControls, its selector and length, the requests it answers) and one row
// per V4L2 control (its name, the field of the UVC control's bytes it is, the
// menu, and the automatic control that rules it). Pan and tilt are two V4L2
// controls in one 8-byte UVC control; so are blue and red balance.
//
// Everything here takes plain bytes and values, so that the command
// dispatcher only moves bytes between these functions and the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The two kinds of entity whose controls the class specification defines.
enum class UnitKind : uint8_t { camera_terminal, processing_unit };

// Requests a control answers besides GET_CUR, SET_CUR, GET_INFO and GET_LEN.
constexpr uint8_t CONTROL_ANSWERS_RANGE = 0x01;  // GET_MIN, GET_MAX, GET_RES
constexpr uint8_t CONTROL_ANSWERS_DEF = 0x02;    // GET_DEF
constexpr uint8_t CONTROL_ANSWERS_RES = 0x04;    // GET_RES alone (a bitmap of what SET_CUR takes)
constexpr uint8_t CONTROL_GET_ONLY = 0x08;       // no SET_CUR

// bcdUVC of the class versions.
constexpr uint16_t UVC_1_0 = 0x0100;
constexpr uint16_t UVC_1_1 = 0x0110;
constexpr uint16_t UVC_1_5 = 0x0150;

struct UvcControl {
    UnitKind unit;
    uint8_t selector;
    uint8_t bit;        // its bit in the entity's bmControls
    uint16_t since;     // the first class version that defines the bit
    uint16_t length;    // wLength of every request
    uint8_t requests;   // CONTROL_ANSWERS_* and CONTROL_GET_ONLY
    const char* title;  // the class specification's name, for people
};

enum class ValueType : uint8_t { integer, boolean, menu };

// How a V4L2 value sits in the UVC control's bytes.
enum class FieldCoding : uint8_t {
    plain,        // a little-endian integer of `size` bytes
    bitmap_menu,  // a menu whose UVC values are single bits (auto-exposure mode)
    // A direction byte (0 stop, 1 one way, 0xFF the other) at the field's
    // first byte and a speed byte at its last (zoom's digital-zoom byte sits
    // between them); the V4L2 value is the speed, negative the other way.
    direction_speed,
};

struct MenuEntry {
    int64_t value;      // as V4L2 gives it
    uint32_t uvc;       // as the camera takes it
    const char* label;  // V4L2's label
    uint16_t since;     // the first class version that defines the UVC value
};

struct ControlMapping {
    const char* name;  // as `v4l2-ctl --list-ctrls` prints it
    UnitKind unit;
    uint8_t selector;
    uint8_t offset;  // of the field, in bytes into the control's data
    uint8_t size;    // of the field, in bytes
    bool is_signed;
    ValueType type;
    FieldCoding coding;
    std::span<const MenuEntry> menu;
    // The automatic control that rules this one (nullptr: none), and its
    // V4L2 values under which this one is inactive.
    const char* ruled_by;
    std::span<const int64_t> ruled_when;
};

std::span<const UvcControl> uvc_control_table();
std::span<const ControlMapping> control_mapping_table();

const UvcControl* find_uvc_control(UnitKind unit, uint8_t selector);
// The first mapping of that name (white_balance_automatic has two: the
// temperature's and the components' automatic control).
const ControlMapping* find_control_mapping(std::string_view name);

// A camera terminal or processing unit as its descriptor gives it.
struct ControlUnit {
    UnitKind kind = UnitKind::camera_terminal;
    uint8_t id = 0;  // bTerminalID or bUnitID, wIndex's high byte of every request
    std::vector<uint8_t> bm_controls;
};

// Every camera terminal (an input terminal of type ITT_CAMERA) and every
// processing unit in a VideoControl interface's class-specific bytes, in
// their order there. Each descriptor is bounds-checked against its own
// bLength and the bytes given; a short one is skipped.
std::vector<ControlUnit> read_control_units(const uint8_t* extra, size_t length);

// Whether bit `bit` is set in a bmControls field (bit 0 is the first byte's
// lowest); bits past its end are clear.
bool control_bit_set(std::span<const uint8_t> bm_controls, uint8_t bit);

struct OfferedControl {
    const ControlMapping* mapping;
    const UvcControl* control;
    uint8_t unit_id;
};

// The V4L2 controls a camera offers, in the mapping table's order: those
// whose UVC control's bit is set in its entity's bmControls and defined in
// the camera's class version (bcdUVC of its VideoControl header). A bit a
// later version defines is reserved on an older camera and means nothing.
// Each name once: the first unit (and the first mapping) that offers it.
std::vector<OfferedControl> offered_controls(std::span<const ControlUnit> units, uint16_t bcd_uvc);
const OfferedControl* find_offered(std::span<const OfferedControl> offered, std::string_view name);

// Whether setting this V4L2 control must start from the UVC control's
// current bytes, because another V4L2 control shares them (pan and tilt).
bool shares_bytes(const ControlMapping& mapping, const UvcControl& control);

// The V4L2 value the bytes hold (as GET_CUR, GET_MIN, ... answered); none
// when the bytes are too short or hold a menu value V4L2 has no entry for.
std::optional<int64_t> decode_value(const ControlMapping& mapping, std::span<const uint8_t> data);
// The V4L2 value a bare UVC field value is (for bitmap and menu fields).
std::optional<int64_t> uvc_to_v4l2(const ControlMapping& mapping, int64_t uvc);
// SET_CUR's bytes for a V4L2 value: `current` (the GET_CUR answer, needed
// only when shares_bytes) with the field written; a value V4L2's menu does
// not have gives no bytes.
std::vector<uint8_t> encode_value(const ControlMapping& mapping, const UvcControl& control, int64_t value,
                                  std::span<const uint8_t> current);

// What the camera answered to the range requests; an empty vector for a
// request it does not answer or refused.
struct RangeAnswers {
    std::vector<uint8_t> min, max, res, def;
};

struct ControlRange {
    int64_t minimum = 0, maximum = 0, step = 1, default_value = 0;
    // The menu entries this camera offers: for the auto-exposure mode those
    // GET_RES lists, for others those its class version defines.
    std::vector<MenuEntry> menu;
};

ControlRange control_range(const ControlMapping& mapping, uint16_t bcd_uvc, const RangeAnswers& answers);

enum class ValueCheck : uint8_t { ok, out_of_range, not_in_menu };
ValueCheck check_value(const ControlMapping& mapping, const ControlRange& range, int64_t value);
// An integer value in range moved to the nearest step from the minimum, as
// V4L2 does; other values unchanged.
int64_t snap_to_step(const ControlMapping& mapping, const ControlRange& range, int64_t value);

// Whether the control is inactive while its ruling control has this value.
bool is_inactive(const ControlMapping& mapping, int64_t ruling_value);

// A VideoControl status packet (bStatusType 1): a terminal or unit telling
// that one of its controls changed by itself (an automatic mode moved the
// exposure time, the privacy shutter was closed by hand).
struct ControlChange {
    uint8_t unit_id = 0;         // bOriginator
    uint8_t selector = 0;        // bSelector
    uint8_t attribute = 0;       // bAttribute: CONTROL_CHANGE_VALUE, or info, failure, minimum, maximum
    std::vector<uint8_t> value;  // bValue: for a value change, the control's new bytes
};
constexpr uint8_t CONTROL_CHANGE_VALUE = 0x00;

// The change a status packet reports; none for a packet of another kind
// (a streaming interface's button), another event, or one too short.
std::optional<ControlChange> read_control_change(std::span<const uint8_t> packet);
// The offered controls a change concerns, in the listing's order: pan and
// tilt both for the pan-tilt control.
std::vector<const OfferedControl*> controls_changed(std::span<const OfferedControl> offered, uint8_t unit_id,
                                                    uint8_t selector);

// The menu label of a V4L2 value, or nullptr.
const char* menu_label(const ControlMapping& mapping, int64_t value);

// VC_REQUEST_ERROR_CODE_CONTROL's values by the class specification's
// names ("not ready", "out of range", ...); a reserved value is "reserved".
const char* request_error_name(uint8_t code);
