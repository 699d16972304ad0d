// The camera's Camera Terminal and Processing Unit controls, and the extension-unit controls a
// scenario adds: one table of every control the UVC class defines (its bit in bmControls, its
// selector, the layout of its value, which requests it answers, the range and default a webcam
// of that kind reports), the state of each control the served descriptors advertise, and the
// firmware's answer to a request for one of them. Which controls a camera has comes only from
// the bmControls of its camera terminal and processing units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "descriptors.h"
#include "images.h"

namespace camsim {

enum class UnitKind { camera_terminal, processing_unit };

// One field of a control's value: its width in bytes and whether it is signed.
struct ControlField {
    uint8_t size = 1;
    bool is_signed = false;
};

// Requests a control answers beyond GET_INFO and GET_LEN, which every control answers.
enum ControlRequests : uint8_t {
    rq_cur = 0x01,
    rq_set = 0x02,
    rq_min = 0x04,
    rq_max = 0x08,
    rq_res = 0x10,
    rq_def = 0x20,
    rq_range = rq_min | rq_max | rq_res | rq_def,
    rq_all = rq_cur | rq_set | rq_range,
};

using ControlValue = std::vector<int64_t>;  // one number per field

struct ControlRow {
    const char* name;  // as scenarios and the trace name it: "brightness", "ae_mode"
    UnitKind unit;
    uint8_t bit;       // in the unit's bmControls
    uint8_t selector;  // wValue's high byte
    std::vector<ControlField> fields;
    uint8_t requests;
    ControlValue min, max, res, def;
    bool uvc15 = false;   // defined from UVC 1.5 on; a reserved bit before
    bool bitmap = false;  // the value is one bit of the modes GET_RES lists (auto-exposure mode)
    // An automatic mode that takes this control over: while the control `auto_selector` of the
    // same unit has a bit of `auto_mask` set, GET_INFO says "disabled by automatic mode",
    // SET_CUR stalls with "wrong state", and the camera changes the value itself.
    uint8_t auto_selector = 0;
    int64_t auto_mask = 0;
};

// "GET_CUR", "SET_CUR", ... for the trace; "REQ?" for a request UVC does not define.
const char* request_name(uint8_t request);

const std::vector<ControlRow>& control_table();
const ControlRow* find_control_row(const std::string& name);
const ControlRow* find_control_row(UnitKind unit, uint8_t selector);
size_t control_length(const ControlRow& c);

// Packs a value into its little-endian bytes, and back (signed fields sign-extended).
Bytes pack_control(const ControlRow& c, const ControlValue& v);
ControlValue unpack_control(const ControlRow& c, const uint8_t* data);

// One control the camera has: a table control of a unit the descriptors advertise it on, or
// an extension-unit control a scenario gave (row nullptr; its bytes opaque).
struct ControlState {
    uint8_t vc_interface = 0;
    uint8_t unit = 0;
    uint8_t selector = 0;
    const ControlRow* row = nullptr;
    ControlValue cur, min, max, res, def;
    // Extension-unit control: the bytes of each request and the GET_INFO capabilities.
    Bytes xu_cur, xu_min, xu_max, xu_res, xu_def;
    uint8_t xu_info = 0x03;
};

// What a scenario says about one control: values replacing the table's (empty: keep).
struct ControlOverride {
    std::string name;
    int unit = -1;  // only on this unit id; -1 on every unit that has the control
    ControlValue cur, min, max, res, def;
};

struct ExtensionControl {
    uint8_t unit = 0;
    uint8_t selector = 0;
    Bytes value;  // its length is the control's
    Bytes min, max, res, def;
    uint8_t info = 0x03;
};

// How a control request goes wrong on purpose: after a delay, with a stall (and this request
// error code), or never answered.
struct ControlFault {
    std::string control;          // a table name, or "" to go by unit and selector
    int unit = -1;                // -1: any
    int selector = -1;            // -1: any
    int request = -1;             // bRequest, -1: any
    std::string fault = "stall";  // "stall", "timeout", "delay"
    uint8_t error = 0x01;         // VC_REQUEST_ERROR_CODE_CONTROL after the stall: not ready
    double delay = 0;             // seconds
};

struct ControlScenario {
    std::vector<ControlOverride> values;
    std::vector<ExtensionControl> extension;
    std::vector<ControlFault> faults;
    double delay = 0;        // seconds before every VideoControl control request is answered
    double auto_update = 0;  // seconds between the camera's own changes in automatic modes; 0 never
};

// Whether a scenario's values fit a control of the table (one number per field, min <= cur
// <= max with the table's values where the scenario gives none); the error says what not.
bool check_override(const ControlRow& c, const ControlOverride& o, std::string* error);

// The controls of a camera: every table control that the camera terminal's and processing
// units' bmControls advertise in each video function (bits reserved in the function's UVC
// version are not controls), with the scenario's values, then the scenario's extension-unit
// controls on units that are extension units.
std::vector<ControlState> build_controls(const DeviceModel& m, const ControlScenario& sc);

ControlState* find_control(std::vector<ControlState>& cs, uint8_t vc_if, uint8_t unit, uint8_t selector);
const ControlState* find_control(const std::vector<ControlState>& cs, uint8_t vc_if, uint8_t unit, uint8_t selector);

struct ControlReply {
    bool stall = false;
    bool hang = false;
    uint8_t error = 0;  // the request error code a stall leaves
    Bytes data;         // IN data stage
    double delay = 0;   // seconds the camera takes to answer
    std::string what;   // the request's name for the trace ("BRIGHTNESS GET_CUR")
};

// A class request (bRequest, wLength, the OUT data) to one control of the camera's controls.
// `autoupdate` sets the autoupdate bit of controls an automatic mode drives.
ControlReply control_request(std::vector<ControlState>& cs, ControlState& c, uint8_t request, uint16_t length,
                             const Bytes& out, bool autoupdate, const ControlScenario& sc);

// Whether a table control is disabled now because an automatic mode drives it.
bool driven_by_auto(const std::vector<ControlState>& cs, const ControlState& c);

// One pass of the camera's automatic modes: every control an automatic mode drives moves one
// step within its range. Returns the controls that changed.
std::vector<const ControlState*> auto_adjust(std::vector<ControlState>& cs, uint64_t step);

// The VideoControl status packet of a control's value change: bStatusType 1, bOriginator the
// unit, bEvent 0, bSelector, bAttribute 0 (value change), the value.
Bytes control_change_packet(const ControlState& c);

// How the picture looks for the controls of the first processing unit of a video function
// (neutral when it has no brightness or saturation control, or they are at their defaults).
Look look_of(const std::vector<ControlState>& cs, uint8_t vc_if);

}  // namespace camsim
