/*
 * Emulates the adjustable controls of a UVC camera: those of the standard table and the extension
 * unit controls a scenario defines. build_controls() makes one ControlState for each control a
 * video function offers, and the request functions work on that list. A request's entry is looked
 * up with find_control() and answered by control_request(), which applies the scenario's faults
 * first. Automatic modes link entries of one unit: while a mode is on, driven_by_auto() makes the
 * dependent control refuse SET_CUR and lets auto_adjust() move it.
 */
#include "controls.h"

#include <algorithm>
#include <cctype>

#include "uvc_requests.h"

namespace camsim {

namespace {

// GET_INFO bits (4.1.2).
constexpr uint8_t INFO_GET = 0x01;
constexpr uint8_t INFO_SET = 0x02;
constexpr uint8_t INFO_DISABLED = 0x04;  // disabled due to automatic mode
constexpr uint8_t INFO_AUTOUPDATE = 0x08;

constexpr uint8_t PU_BRIGHTNESS = 0x02;
constexpr uint8_t PU_SATURATION = 0x07;

constexpr auto CT = UnitKind::camera_terminal;
constexpr auto PU = UnitKind::processing_unit;
constexpr ControlField u1{1, false}, s1{1, true}, u2{2, false}, s2{2, true}, u4{4, false}, s4{4, true};

// Auto-exposure modes (CT_AE_MODE_CONTROL): 1 manual, 2 auto, 4 shutter priority, 8 aperture
// priority. Exposure time is the camera's in auto and aperture priority, the iris in auto and
// shutter priority.
constexpr uint8_t CT_AE_MODE = 0x02;
// A mask over the current mode. Aperture priority (8) shares a bit with this one but not with the
// iris mask 0x06, so exposure time is locked and the iris stays adjustable; manual (1) meets
// neither.
constexpr int64_t AE_EXPOSURE_AUTO = 0x02 | 0x08;
constexpr int64_t AE_IRIS_AUTO = 0x02 | 0x04;

// The UVC 1.5 tables 4-13 to 4-26 (camera terminal) and 4-27 to 4-45 (processing unit), with
// the bit each has in bmControls (3.7.2.3, 3.7.2.5). Ranges and defaults are those of a
// common 720p webcam; a scenario replaces any of them.
const std::vector<ControlRow> table = {
    {"scanning_mode", CT, 0, 0x01, {u1}, rq_cur | rq_set, {0}, {1}, {1}, {0}},
    // GET_RES lists the modes offered: manual and aperture priority, as most webcams.
    {"ae_mode", CT, 1, 0x02, {u1}, rq_cur | rq_set | rq_res | rq_def, {1}, {8}, {0x09}, {0x08}, false, true},
    {"ae_priority", CT, 2, 0x03, {u1}, rq_cur | rq_set, {0}, {1}, {1}, {0}},
    // 100 µs units: 0.1 ms to 1 s.
    {"exposure_time_absolute",
     CT,
     3,
     0x04,
     {u4},
     rq_all,
     {1},
     {10000},
     {1},
     {166},
     false,
     false,
     CT_AE_MODE,
     AE_EXPOSURE_AUTO},
    {"exposure_time_relative",
     CT,
     4,
     0x05,
     {s1},
     rq_cur | rq_set,
     {-1},
     {1},
     {1},
     {0},
     false,
     false,
     CT_AE_MODE,
     AE_EXPOSURE_AUTO},
    {"focus_absolute", CT, 5, 0x06, {u2}, rq_all, {0}, {250}, {5}, {0}, false, false, 0x08, 1},
    {"focus_relative", CT, 6, 0x07, {s1, u1}, rq_all, {-1, 1}, {1, 8}, {1, 1}, {0, 1}, false, false, 0x08, 1},
    {"iris_absolute", CT, 7, 0x09, {u2}, rq_all, {100}, {1600}, {10}, {200}, false, false, CT_AE_MODE, AE_IRIS_AUTO},
    {"iris_relative", CT, 8, 0x0A, {s1}, rq_cur | rq_set, {-1}, {1}, {1}, {0}, false, false, CT_AE_MODE, AE_IRIS_AUTO},
    {"zoom_absolute", CT, 9, 0x0B, {u2}, rq_all, {100}, {500}, {1}, {100}},
    {"zoom_relative", CT, 10, 0x0C, {s1, u1, u1}, rq_all, {-1, 0, 1}, {1, 1, 7}, {1, 1, 1}, {0, 0, 1}},
    // Arc seconds: +-10 degrees in steps of one.
    {"pantilt_absolute", CT, 11, 0x0D, {s4, s4}, rq_all, {-36000, -36000}, {36000, 36000}, {3600, 3600}, {0, 0}},
    {"pantilt_relative",
     CT,
     12,
     0x0E,
     {s1, u1, s1, u1},
     rq_all,
     {-1, 1, -1, 1},
     {1, 16, 1, 16},
     {1, 1, 1, 1},
     {0, 1, 0, 1}},
    {"roll_absolute", CT, 13, 0x0F, {s2}, rq_all, {-180}, {180}, {1}, {0}},
    {"roll_relative", CT, 14, 0x10, {s1, u1}, rq_all, {-1, 1}, {1, 16}, {1, 1}, {0, 1}},
    {"focus_auto", CT, 17, 0x08, {u1}, rq_cur | rq_set | rq_def, {0}, {1}, {1}, {1}},
    {"privacy", CT, 18, 0x11, {u1}, rq_cur | rq_set, {0}, {1}, {1}, {0}},
    {"focus_simple", CT, 19, 0x12, {u1}, rq_cur | rq_set | rq_def, {0}, {3}, {1}, {0}, true},
    // Top, left, bottom, right, steps, step units.
    {"window",
     CT,
     20,
     0x13,
     {u2, u2, u2, u2, u2, u2},
     rq_all,
     {0, 0, 0, 0, 0, 0},
     {719, 1279, 719, 1279, 255, 1},
     {1, 1, 1, 1, 1, 1},
     {0, 0, 719, 1279, 0, 0},
     true},
    {"region_of_interest",
     CT,
     21,
     0x14,
     {u2, u2, u2, u2, u2},
     rq_all,
     {0, 0, 0, 0, 0},
     {719, 1279, 719, 1279, 0xff},
     {1, 1, 1, 1, 1},
     {0, 0, 719, 1279, 0},
     true},

    {"brightness", PU, 0, 0x02, {s2}, rq_all, {-64}, {64}, {1}, {0}},
    {"contrast", PU, 1, 0x03, {u2}, rq_all, {0}, {95}, {1}, {32}, false, false, 0x13, 1},
    // Degrees x 100.
    {"hue", PU, 2, 0x06, {s2}, rq_all, {-2000}, {2000}, {100}, {0}, false, false, 0x10, 1},
    {"saturation", PU, 3, 0x07, {u2}, rq_all, {0}, {128}, {1}, {64}},
    {"sharpness", PU, 4, 0x08, {u2}, rq_all, {0}, {7}, {1}, {2}},
    // Gamma x 100.
    {"gamma", PU, 5, 0x09, {u2}, rq_all, {72}, {500}, {1}, {100}},
    // Kelvin.
    {"white_balance_temperature", PU, 6, 0x0A, {u2}, rq_all, {2800}, {6500}, {10}, {4600}, false, false, 0x0B, 1},
    // Blue, red.
    {"white_balance_component",
     PU,
     7,
     0x0C,
     {u2, u2},
     rq_all,
     {0, 0},
     {255, 255},
     {1, 1},
     {128, 128},
     false,
     false,
     0x0D,
     1},
    {"backlight_compensation", PU, 8, 0x01, {u2}, rq_all, {0}, {2}, {1}, {1}},
    {"gain", PU, 9, 0x04, {u2}, rq_all, {0}, {100}, {1}, {0}},
    // 0 disabled, 1 50 Hz, 2 60 Hz; UVC 1.5 adds 3 auto (see power_line_max).
    {"power_line_frequency", PU, 10, 0x05, {u1}, rq_cur | rq_set | rq_range, {0}, {2}, {1}, {2}},
    {"hue_auto", PU, 11, 0x10, {u1}, rq_cur | rq_set | rq_def, {0}, {1}, {1}, {0}},
    {"white_balance_temperature_auto", PU, 12, 0x0B, {u1}, rq_cur | rq_set | rq_def, {0}, {1}, {1}, {1}},
    {"white_balance_component_auto", PU, 13, 0x0D, {u1}, rq_cur | rq_set | rq_def, {0}, {1}, {1}, {1}},
    // Multiplier x 100, up to the limit.
    {"digital_multiplier", PU, 14, 0x0E, {u2}, rq_all, {100}, {400}, {1}, {100}},
    {"digital_multiplier_limit", PU, 15, 0x0F, {u2}, rq_all, {100}, {400}, {1}, {400}},
    {"analog_video_standard", PU, 16, 0x11, {u1}, rq_cur, {0}, {6}, {1}, {0}},
    {"analog_lock_status", PU, 17, 0x12, {u1}, rq_cur, {0}, {1}, {1}, {0}},
    {"contrast_auto", PU, 18, 0x13, {u1}, rq_cur | rq_set | rq_def, {0}, {1}, {1}, {0}, true},
};

constexpr uint8_t VC_INPUT_TERMINAL = 0x02;
constexpr uint8_t VC_PROCESSING_UNIT = 0x05;
constexpr uint8_t VC_EXTENSION_UNIT = 0x06;

// Bits are counted from the lowest bit of byte 0: bit 10 is bit 2 of byte 1. Bits beyond the end
// of a short bitmap count as not advertised.
bool advertised(const Bytes& bm, uint8_t bit) { return bit / 8u < bm.size() && (bm[bit / 8u] >> (bit % 8u) & 1); }

// Power line frequency 3 (auto) exists from UVC 1.5 on.
int64_t power_line_max(uint16_t bcd_uvc) { return bcd_uvc >= 0x0150 ? 3 : 2; }

// The limits are what the field's bytes can encode, not what the camera allows: a signed 2-byte
// field holds -32768 to 32767, an unsigned one 0 to 65535.
int64_t field_min(ControlField f) { return f.is_signed ? -(int64_t(1) << (8 * f.size - 1)) : 0; }
int64_t field_max(ControlField f) {
    return f.is_signed ? (int64_t(1) << (8 * f.size - 1)) - 1 : (int64_t(1) << (8 * f.size)) - 1;
}

std::string upper(const char* s) {
    std::string u(s);
    for (char& ch : u) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// Which ControlRequests bit a request needs.
uint8_t request_bit(uint8_t r) {
    switch (r) {
    case SET_CUR:
        return rq_set;
    case GET_CUR:
        return rq_cur;
    case GET_MIN:
        return rq_min;
    case GET_MAX:
        return rq_max;
    case GET_RES:
        return rq_res;
    case GET_DEF:
        return rq_def;
    }
    // No bit means the test in control_request() fails and the request is refused. GET_INFO and
    // GET_LEN are answered before that test.
    return 0;
}

bool fits(const ControlState& c, const ControlValue& v) {
    const ControlRow& s = *c.row;
    if (s.bitmap) {
        // Exactly one mode, and one the camera offers.
        const int64_t m = v[0];
        // m & (m - 1) clears the lowest set bit, so it is 0 only when a single bit is set. With
        // modes 0x09 offered, 1 and 8 pass, 9 fails for having two bits, and 2 fails because it is
        // not offered.
        return m > 0 && (m & (m - 1)) == 0 && (m & c.res[0]) != 0;
    }
    // Only the range is checked, field by field; a value between two resolution steps is accepted
    // as sent.
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] < c.min[i] || v[i] > c.max[i]) return false;
    return true;
}

// Returns the first fault in scenario order whose filters all match, so a specific entry must come
// before a general one. An empty name or a negative number matches everything, but an entry with a
// name cannot match an extension unit control, which has no row.
const ControlFault* fault_for(const ControlScenario& sc, const ControlState& c, uint8_t request) {
    for (const ControlFault& f : sc.faults) {
        if (!f.control.empty() && (!c.row || f.control != c.row->name)) continue;
        if (f.unit >= 0 && f.unit != c.unit) continue;
        if (f.selector >= 0 && f.selector != c.selector) continue;
        if (f.request >= 0 && f.request != request) continue;
        return &f;
    }
    return nullptr;
}

ControlReply xu_request(ControlState& c, uint8_t request, uint16_t length, const Bytes& out, ControlReply r) {
    const Bytes* give = nullptr;
    switch (request) {
    case GET_CUR:
        give = &c.xu_cur;
        break;
    case GET_MIN:
        give = &c.xu_min;
        break;
    case GET_MAX:
        give = &c.xu_max;
        break;
    case GET_RES:
        give = &c.xu_res;
        break;
    case GET_DEF:
        give = &c.xu_def;
        break;
    case GET_INFO:
        r.data = Bytes{c.xu_info};
        return r;
    case GET_LEN:
        put16(r.data, uint16_t(c.xu_cur.size()));
        return r;
    case SET_CUR:
        // A write must have the control's exact length, so it never changes the size that GET_LEN
        // reports. A refused write leaves the switch with give still null and ends in the stall
        // below.
        if (!(c.xu_info & INFO_SET) || length != c.xu_cur.size() || out.size() < length) break;
        c.xu_cur.assign(out.begin(), out.begin() + length);
        return r;
    }
    if (!give || !(c.xu_info & INFO_GET)) {
        r.stall = true;
        r.error = ERR_INVALID_REQUEST;
        return r;
    }
    r.data = *give;
    return r;
}

}  // namespace

const char* request_name(uint8_t r) {
    switch (r) {
    case SET_CUR:
        return "SET_CUR";
    case GET_CUR:
        return "GET_CUR";
    case GET_MIN:
        return "GET_MIN";
    case GET_MAX:
        return "GET_MAX";
    case GET_RES:
        return "GET_RES";
    case GET_LEN:
        return "GET_LEN";
    case GET_INFO:
        return "GET_INFO";
    case GET_DEF:
        return "GET_DEF";
    }
    return "REQ?";
}

const std::vector<ControlRow>& control_table() { return table; }

const ControlRow* find_control_row(const std::string& name) {
    for (const ControlRow& c : table)
        if (name == c.name) return &c;
    return nullptr;
}

// Selectors repeat between the kinds of unit, so both are needed to find a row: 0x02 is ae_mode on
// the camera terminal and brightness on the processing unit.
const ControlRow* find_control_row(UnitKind unit, uint8_t selector) {
    for (const ControlRow& c : table)
        if (c.unit == unit && c.selector == selector) return &c;
    return nullptr;
}

size_t control_length(const ControlRow& c) {
    size_t n = 0;
    for (ControlField f : c.fields) n += f.size;
    return n;
}

// Writes each field least significant byte first, in row order; v needs one value for each field.
// The cast to unsigned makes negative numbers come out as two's complement: -2 in a 2-byte field
// becomes FE FF.
Bytes pack_control(const ControlRow& c, const ControlValue& v) {
    Bytes b;
    for (size_t i = 0; i < c.fields.size(); ++i)
        for (uint8_t k = 0; k < c.fields[i].size; ++k) b.push_back(uint8_t(uint64_t(v[i]) >> (8 * k)));
    return b;
}

// The inverse of pack_control(). It reads control_length(c) bytes without a bound of its own, so
// the caller has to check the length first.
ControlValue unpack_control(const ControlRow& c, const uint8_t* data) {
    ControlValue v;
    for (ControlField f : c.fields) {
        uint64_t x = 0;
        for (uint8_t k = 0; k < f.size; ++k) x |= uint64_t(data[k]) << (8 * k);
        int64_t n = int64_t(x);
        // Sign extension: if the field's top bit is set, its full range is subtracted. FE FF reads
        // as 65534, and 65534 - 65536 = -2.
        if (f.is_signed && f.size < 8 && (x >> (8 * f.size - 1) & 1)) n -= int64_t(1) << (8 * f.size);
        v.push_back(n);
        data += f.size;
    }
    return v;
}

// Checks one override against its row and describes the first problem in *error, which is left
// alone on success. Each list given must have one value for each field and fit the field's bytes;
// an empty list means the row's value applies.
bool check_override(const ControlRow& c, const ControlOverride& o, std::string* error) {
    const ControlValue* given[] = {&o.cur, &o.min, &o.max, &o.res, &o.def};
    const char* names[] = {"cur", "min", "max", "res", "def"};
    for (size_t i = 0; i < 5; ++i) {
        const ControlValue& v = *given[i];
        if (v.empty()) continue;
        if (v.size() != c.fields.size()) {
            *error = std::string(names[i]) + ": " + c.name + " has " + std::to_string(c.fields.size()) +
                     (c.fields.size() == 1 ? " field" : " fields (give a list)");
            return false;
        }
        for (size_t k = 0; k < v.size(); ++k)
            if (v[k] < field_min(c.fields[k]) || v[k] > field_max(c.fields[k])) {
                *error = std::string(names[i]) + ": " + std::to_string(v[k]) + " does not fit the control's " +
                         std::to_string(c.fields[k].size) + "-byte " + (c.fields[k].is_signed ? "signed" : "unsigned") +
                         " field";
                return false;
            }
    }
    if (c.bitmap) return true;
    // The order is tested on override and row values together, so changing one can clash with an
    // untouched one: brightness with max -10 alone is rejected, because its default of 0 is then
    // too high.
    const ControlValue& lo = o.min.empty() ? c.min : o.min;
    const ControlValue& hi = o.max.empty() ? c.max : o.max;
    const ControlValue& def = o.def.empty() ? c.def : o.def;
    const ControlValue& cur = o.cur.empty() ? def : o.cur;
    for (size_t k = 0; k < c.fields.size(); ++k)
        if (lo[k] > hi[k] || cur[k] < lo[k] || cur[k] > hi[k] || def[k] < lo[k] || def[k] > hi[k]) {
            *error = std::string("the values must keep min <= cur, def <= max");
            return false;
        }
    return true;
}

// Above the complexity ceiling on purpose: one pass over each unit's advertised controls, each field of the record from
// its row and the scenario's override. NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::vector<ControlState> build_controls(const DeviceModel& m, const ControlScenario& sc) {
    std::vector<ControlState> out;
    for (const VideoFunction& fn : m.functions) {
        for (const Entity& e : fn.entities) {
            UnitKind kind;
            if (e.subtype == VC_INPUT_TERMINAL)
                kind = CT;  // the parser keeps bmControls of camera terminals only
            else if (e.subtype == VC_PROCESSING_UNIT)
                kind = PU;
            else
                continue;
            for (const ControlRow& s : table) {
                if (s.unit != kind || !advertised(e.controls, s.bit) || (s.uvc15 && fn.bcd_uvc < 0x0150)) continue;
                ControlState c;
                c.vc_interface = fn.vc_interface;
                c.unit = e.id;
                c.selector = s.selector;
                // Points into the constant table, which lives as long as the program, so copies of
                // the state may share it. A null row marks an extension unit control in the other
                // functions.
                c.row = &s;
                c.min = s.min;
                c.max = s.max;
                c.res = s.res;
                c.def = s.def;
                // Set before the overrides so that a scenario can still replace it.
                if (s.selector == 0x05 && kind == PU) c.max = {power_line_max(fn.bcd_uvc)};
                c.cur = c.def;
                for (const ControlOverride& o : sc.values) {
                    if (o.name != s.name || (o.unit >= 0 && o.unit != e.id)) continue;
                    if (!o.min.empty()) c.min = o.min;
                    if (!o.max.empty()) c.max = o.max;
                    if (!o.res.empty()) c.res = o.res;
                    if (!o.def.empty()) c.def = o.def;
                    // The starting value follows the default unless the override gives one, so
                    // overriding def alone also moves cur.
                    c.cur = o.cur.empty() ? c.def : o.cur;
                }
                out.push_back(c);
            }
        }
        for (const ExtensionControl& x : sc.extension) {
            const Entity* e = fn.find_entity(x.unit);
            if (!e || e->subtype != VC_EXTENSION_UNIT) continue;
            ControlState c;
            c.vc_interface = fn.vc_interface;
            c.unit = x.unit;
            c.selector = x.selector;
            c.xu_cur = x.value;
            c.xu_def = x.def.empty() ? x.value : x.def;
            // Limits left out are made as long as the value: minimum all zeros, maximum all 0xff,
            // and a resolution of 1 through its first byte, the lowest one in little-endian order.
            c.xu_min = x.min.empty() ? Bytes(x.value.size(), 0) : x.min;
            c.xu_max = x.max.empty() ? Bytes(x.value.size(), 0xff) : x.max;
            c.xu_res = x.res.empty() ? Bytes(x.value.size(), 0) : x.res;
            if (x.res.empty() && !c.xu_res.empty()) c.xu_res[0] = 1;
            c.xu_info = x.info;
            out.push_back(c);
        }
    }
    return out;
}

ControlState* find_control(std::vector<ControlState>& cs, uint8_t vc_if, uint8_t unit, uint8_t selector) {
    for (ControlState& c : cs)
        if (c.vc_interface == vc_if && c.unit == unit && c.selector == selector) return &c;
    return nullptr;
}

const ControlState* find_control(const std::vector<ControlState>& cs, uint8_t vc_if, uint8_t unit, uint8_t selector) {
    return find_control(const_cast<std::vector<ControlState>&>(cs), vc_if, unit, selector);
}

// True while an automatic mode in the same unit drives this control. Without a row, an auto
// selector or an advertised automatic control, the answer is false and the control stays manual.
// White balance temperature, for instance, is locked while bit 0 of selector 0x0B is set.
bool driven_by_auto(const std::vector<ControlState>& cs, const ControlState& c) {
    if (!c.row || !c.row->auto_selector) return false;
    const ControlState* a = find_control(cs, c.vc_interface, c.unit, c.row->auto_selector);
    return a && (a->cur[0] & c.row->auto_mask) != 0;
}

// The order of the steps matters: faults come first so that they also cover GET_INFO and GET_LEN,
// then extension unit controls leave for xu_request(), and the table's own rules apply last. A
// failure is only reported in the reply; storing the error code is left to the caller.
ControlReply control_request(std::vector<ControlState>& cs, ControlState& c, uint8_t request, uint16_t length,
                             const Bytes& out, bool autoupdate, const ControlScenario& sc) {
    ControlReply r;
    r.what = std::string(c.row ? upper(c.row->name)
                               : "XU " + std::to_string(c.unit) + " SELECTOR " + std::to_string(c.selector)) +
             " " + request_name(request);
    r.delay = sc.delay;
    if (const ControlFault* f = fault_for(sc, c, request)) {
        // The fault's delay adds to the scenario's general one. A fault that is neither "timeout"
        // nor "stall" goes on to a normal answer that is only later.
        r.delay += f->delay;
        if (f->fault == "timeout") {
            r.hang = true;
            return r;
        }
        if (f->fault == "stall") {
            r.stall = true;
            r.error = f->error;
            return r;
        }
    }
    if (!c.row) return xu_request(c, request, length, out, r);
    const ControlRow& s = *c.row;
    auto refuse = [&r](uint8_t code) {
        r.stall = true;
        r.error = code;
        return r;
    };
    if (request == GET_INFO) {
        uint8_t info = (s.requests & rq_cur ? INFO_GET : 0) | (s.requests & rq_set ? INFO_SET : 0);
        // With auto updates on, exposure time reports 0x0F in aperture priority (get, set,
        // disabled, autoupdate) and 0x0B in manual mode.
        if (driven_by_auto(cs, c)) info |= INFO_DISABLED;
        if (autoupdate && s.auto_selector) info |= INFO_AUTOUPDATE;
        r.data = Bytes{info};
        return r;
    }
    if (request == GET_LEN) {
        put16(r.data, uint16_t(control_length(s)));
        return r;
    }
    if (!(s.requests & request_bit(request))) return refuse(ERR_INVALID_REQUEST);
    if (request == SET_CUR) {
        // The length check must come first, since unpack_control() reads that many bytes from out.
        // c.cur is assigned after the last check, so a refused write changes nothing.
        if (length != control_length(s) || out.size() < length) return refuse(ERR_INVALID_REQUEST);
        if (driven_by_auto(cs, c)) return refuse(ERR_WRONG_STATE);
        const ControlValue v = unpack_control(s, out.data());
        if (!fits(c, v)) return refuse(ERR_OUT_OF_RANGE);
        c.cur = v;
        return r;
    }
    const ControlValue* v = request == GET_CUR   ? &c.cur
                            : request == GET_MIN ? &c.min
                            : request == GET_MAX ? &c.max
                            : request == GET_RES ? &c.res
                                                 : &c.def;
    r.data = pack_control(s, *v);
    return r;
}

// Moves the controls an automatic mode currently drives and returns pointers into cs for them,
// including those whose value came out the same. The new value depends on step and the control's
// limits, not on the previous value, so the same step gives the same result.
std::vector<const ControlState*> auto_adjust(std::vector<ControlState>& cs, uint64_t step) {
    std::vector<const ControlState*> changed;
    for (ControlState& c : cs) {
        // Relative controls are commands (move, stop), not states the camera settles.
        if (!driven_by_auto(cs, c) || std::string(c.row->name).find("_relative") != std::string::npos) continue;
        // A slow swing over the range, a sixteenth at a time, as a camera settling on
        // changing light: up for eight steps, down for eight.
        for (size_t k = 0; k < c.cur.size(); ++k) {
            const int64_t span = c.max[k] - c.min[k];
            const int64_t phase = int64_t(step % 16);
            const int64_t pos = phase < 8 ? phase : 16 - phase;
            const int64_t res = std::max<int64_t>(1, c.res[k]);
            // For 2800 to 6500 in steps of 10, step 0 gives 2800 + 230 = 3030 (231 rounded down),
            // step 4 gives 2800 + 2080 = 4880, and step 8 would give 6730, which the clamp brings
            // back to 6500.
            c.cur[k] = std::clamp(c.min[k] + (span * pos / 8 + span / 16) / res * res, c.min[k], c.max[k]);
        }
        changed.push_back(&c);
    }
    return changed;
}

Bytes control_change_packet(const ControlState& c) {
    // A UVC status packet: VideoControl as the source, the unit, event 0 (control change), the
    // selector and attribute 0 (value change), followed by the current value. Brightness at -2
    // ends in 02 00 FE FF.
    Bytes p{0x01, c.unit, 0x00, c.selector, 0x00};
    const Bytes v = c.row ? pack_control(*c.row, c.cur) : c.xu_cur;
    p.insert(p.end(), v.begin(), v.end());
    return p;
}

// Reduces one video function's processing unit controls to a Look; a control that is missing or
// has no usable range leaves the Look's own default. With brightness at 64, a range of -64 to 64
// and a default of 0, the result is 64 * 160 / 128 = 80.
Look look_of(const std::vector<ControlState>& cs, uint8_t vc_if) {
    Look l;
    const ControlState* b = nullptr;
    const ControlState* s = nullptr;
    for (const ControlState& c : cs) {
        if (c.vc_interface != vc_if || !c.row || c.row->unit != PU) continue;
        if (!b && c.selector == PU_BRIGHTNESS) b = &c;
        if (!s && c.selector == PU_SATURATION) s = &c;
    }
    // The brightness range spans 160 of the 255 levels, centred on its default.
    if (b && b->max[0] > b->min[0]) l.brightness = int((b->cur[0] - b->def[0]) * 160 / (b->max[0] - b->min[0]));
    // Percent of the default, held between 0 and 400: 128 with a default of 64 gives 200.
    // Requiring a positive default also avoids a division by zero.
    if (s && s->def[0] > 0) l.saturation = int(std::clamp<int64_t>(s->cur[0] * 100 / s->def[0], 0, 400));
    return l;
}

}  // namespace camsim
