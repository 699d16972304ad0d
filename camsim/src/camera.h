// The camera's firmware side of the control pipe: UVC class requests to the VideoControl and
// VideoStreaming interfaces (probe/commit negotiation, the request error code, the terminal's
// and units' controls of controls.h and the vendor zoom-button control). Standard requests are the usbfs layer's
// business; this module only answers what a camera's UVC firmware answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "controls.h"
#include "descriptors.h"
#include "scenario.h"
#include "stills.h"

namespace camsim {

struct SetupPacket {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool in() const { return (request_type & 0x80) != 0; }
};

// Probe/commit control block, unpacked. Fields beyond the negotiated length stay zero.
struct StreamParams {
    uint16_t hint = 0;
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint32_t frame_interval = 0;
    uint16_t key_frame_rate = 0;
    uint16_t p_frame_rate = 0;
    uint16_t comp_quality = 0;
    uint16_t comp_window = 0;
    uint16_t delay = 0;
    uint32_t max_video_frame_size = 0;
    uint32_t max_payload_transfer_size = 0;
    uint32_t clock_frequency = 0;
    uint8_t framing_info = 0;
    uint8_t preferred_version = 0;
    uint8_t min_version = 0;
    uint8_t max_version = 0;
    Bytes tail;  // UVC 1.5 bytes 34..47, kept as sent
};

StreamParams unpack_params(const uint8_t* data, size_t n);
Bytes pack_params(const StreamParams& p, size_t length);

struct VsState {
    StreamParams probe;                  // what GET_CUR(PROBE) answers
    std::optional<StreamParams> commit;  // set by a successful SET_CUR(COMMIT)
    // Streaming on an isochronous alt setting: a commit now is refused (wrong state) until
    // the host selects alt 0, as the stream's bandwidth was chosen for the running commit.
    bool iso_streaming = false;
    bool streaming = false;  // isochronous or bulk: a still can go out between video frames
    StillState still;        // still probe/commit and the trigger (stills.h)
};

struct Camera {
    const DeviceModel* model = nullptr;
    const Scenario* scenario = nullptr;
    std::map<uint8_t, VsState> vs;  // by VideoStreaming interface number
    uint8_t request_error = 0;      // VC_REQUEST_ERROR_CODE_CONTROL
    int commit_requests = 0;        // VS_COMMIT SET_CUR requests so far, for faults.commit_stall_from
    Bytes zoom{0, 0};
    std::string zoom_fault = "none";     // "stall", "timeout", "short", "none"
    std::vector<ControlState> controls;  // camera terminal, processing unit, extension unit
};

void init_camera(Camera& cam, const DeviceModel& model, const Scenario& scenario);

struct ControlAnswer {
    bool stall = false;
    bool hang = false;          // never answered (the host's timeout ends it)
    Bytes data;                 // IN data (at most wLength bytes)
    int committed_vs = -1;      // a SET_CUR(COMMIT) succeeded on this interface
    int probed_vs = -1;         // a SET_CUR(PROBE) succeeded on this interface
    int still_vs = -1;          // a still probe or commit succeeded, or a still was triggered, here
    uint8_t still_trigger = 0;  // the trigger's new value (1: video endpoint, 2: still endpoint, 3: abort)
    std::string what;           // short name of the request for the trace
    double delay = 0;           // seconds the camera takes before it answers
    bool control_set = false;   // a SET_CUR of a control of `controls` succeeded
};

// A stalled request, its UVC error code kept for VC_REQUEST_ERROR_CODE_CONTROL; and an
// answer of at most wLength bytes, which clears the code.
ControlAnswer stall(Camera& cam, uint8_t code, std::string what);
ControlAnswer answer(Camera& cam, Bytes data, uint16_t wlength, std::string what);

// A class request to an interface (bmRequestType type bits = class, recipient interface).
ControlAnswer class_request(Camera& cam, const SetupPacket& s, const Bytes& out_data);

// The camera's own adjustment of a probe (also applied to a commit).
std::optional<StreamParams> negotiate(const Camera& cam, uint8_t vs_if, StreamParams p, uint8_t* error_code);

// Bytes per service interval of the largest isochronous IN endpoint of a streaming
// interface; for a bulk streaming interface its largest payload.
uint32_t max_payload(const DeviceModel& m, uint8_t vs_if);

// The payload a bulk camera commits for a frame of this size (dwMaxPayloadTransferSize):
// at most 16000 bytes, so that a host's transfer of one payload is one usbfs URB (libusb
// cuts transfers into URBs of 16 KiB), and a full payload ends in a short packet (16000 is
// not a whole number of 64, 512 or 1024-byte packets) and needs no zero-length packet.
// probe.payload sets any other size.
constexpr uint32_t bulk_payload_limit = 16000;
uint32_t bulk_payload(const DeviceModel& m, uint8_t vs_if, uint32_t max_video_frame_size);

}  // namespace camsim
