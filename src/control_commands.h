// What the viewer's control commands do with the camera: `controls`, `get`,
// `set`, `xu get`, `xu set`, the settings kept for a re-plug and the values
// a camera reports by itself. Free of the device: every request goes through
// a function the caller gives (the command channel's asynchronous control
// transfer, or a test's camera), and every line comes back as text for the
// caller to write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command_reader.h"
#include "uvc_controls.h"

// The class-specific requests of a control, by value and by name.
constexpr uint8_t UVC_REQ_SET_CUR = 0x01;
constexpr uint8_t UVC_REQ_GET_CUR = 0x81;
constexpr uint8_t UVC_REQ_GET_MIN = 0x82;
constexpr uint8_t UVC_REQ_GET_MAX = 0x83;
constexpr uint8_t UVC_REQ_GET_RES = 0x84;
constexpr uint8_t UVC_REQ_GET_LEN = 0x85;
constexpr uint8_t UVC_REQ_GET_INFO = 0x86;
constexpr uint8_t UVC_REQ_GET_DEF = 0x87;
const char* request_name(uint8_t request);

// The VideoControl interface's own control that says why the last request
// stalled (selector 2 of entity 0).
constexpr uint8_t VC_REQUEST_ERROR_CODE_CONTROL = 0x02;

// GET_INFO's bits.
constexpr uint8_t CONTROL_INFO_GET = 0x01;
constexpr uint8_t CONTROL_INFO_SET = 0x02;

// One class-specific request to the VideoControl interface or one of its
// entities. GET requests read `length` bytes, SET_CUR sends `data`.
struct ControlRequest {
    uint8_t request = UVC_REQ_GET_CUR;
    uint16_t value = 0;  // the selector in the high byte
    uint16_t index = 0;  // the entity in the high byte, the interface in the low
    uint16_t length = 0;
    std::vector<uint8_t> data;
};

enum class AnswerKind : uint8_t {
    ok,            // `data` holds what the camera sent (GET) or took (SET)
    stalled,       // the camera refused the request
    timed_out,     // no answer within the timeout
    failed,        // anything else: `error_name` says what
    disconnected,  // no camera connected right now, or it went during the request
};

struct RequestAnswer {
    AnswerKind kind = AnswerKind::failed;
    std::vector<uint8_t> data;
    std::string error_name;  // libusb's name of the failure
};

using CameraRequester = std::function<RequestAnswer(const ControlRequest&)>;

// How long a control request may take before it counts as unanswered.
constexpr int CONTROL_REQUEST_TIMEOUT_MS = 3000;

// What one connection's descriptors offer, and what the camera said of its
// controls' ranges and capabilities: these do not change while it stays
// connected, so they are read once. The current value is never kept.
struct CachedControl {
    uint8_t info = 0;
    bool info_read = false;
    std::optional<ControlRange> range;
};

struct CameraControls {
    int32_t vc_if = -1;
    uint16_t bcd_uvc = 0;
    std::vector<OfferedControl> offered;
    std::vector<std::pair<const OfferedControl*, CachedControl>> cache;
};

CameraControls camera_controls(std::span<const ControlUnit> units, uint16_t bcd_uvc, int32_t vc_if);

// The values the viewer set, in the order set (the latest of each name
// once), to be set again after a re-plug.
struct ViewerSettings {
    std::vector<std::pair<std::string, int64_t>> values;
};
void remember_setting(ViewerSettings& settings, const std::string& name, int64_t value);
// The order they are set again in: every control that rules another (an
// automatic mode) before the others, else as set.
std::vector<std::pair<std::string, int64_t>> restore_order(const ViewerSettings& settings);

// Carries out one command (not `mode`, which the channel hands to the main
// thread) and returns its lines. A `set` that went through is remembered.
std::vector<std::string> run_control_command(const Command& command, CameraControls& camera,
                                             const CameraRequester& request, ViewerSettings& settings);

// Sets one remembered value again on a camera that came back: its VALUE line,
// or the ERROR line of what went wrong.
std::string restore_setting(const std::string& name, int64_t value, CameraControls& camera,
                            const CameraRequester& request);

// The VALUE lines a VideoControl status packet gives: a control change of
// an offered control, decoded from the packet's own bytes (no request).
std::vector<std::string> status_packet_lines(std::span<const OfferedControl> offered, std::span<const uint8_t> packet);

// The ERROR line of a request that did not go through (`answer` not ok),
// for requests other than the controls' (the still image requests): after a
// stall the camera is asked why, through `requester`, on VideoControl
// interface `vc_if`.
std::string request_error_line(const RequestAnswer& answer, uint8_t request, const std::string& subject, int32_t vc_if,
                               const CameraRequester& requester);
