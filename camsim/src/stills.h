// Still image capture (UVC 1.1, 2.4.2.4): the camera's still probe and commit controls, the
// still image trigger, and the still that a trigger makes. Method 2 sends the still on the
// video endpoint between two video frames (the STI bit in its payload headers, stream.*);
// method 3 sends it over a dedicated bulk still endpoint, one payload per bulk transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "stream.h"

namespace camsim {

struct Camera;
struct ControlAnswer;
struct SetupPacket;
struct VsState;

// The still probe/commit block (UVC 1.1, 4.3.1.2): 11 bytes.
struct StillParams {
    uint8_t format_index = 0;
    uint8_t frame_index = 0;  // which of the still frame descriptor's image sizes, from 1
    uint8_t compression_index = 0;
    uint32_t max_video_frame_size = 0;
    uint32_t max_payload_transfer_size = 0;
};
constexpr size_t still_block_length = 11;

StillParams unpack_still(const uint8_t* data);
Bytes pack_still(const StillParams& p);

struct StillState {
    StillParams probe;
    std::optional<StillParams> commit;
    uint8_t trigger = 0;  // VS_STILL_IMAGE_TRIGGER_CONTROL: 0 normal, 1/2 a still on its way
};

// Whether a VideoStreaming selector is one of the still controls (still probe, still commit,
// still image trigger).
bool is_still_selector(uint8_t selector);

// A still control request to streaming interface vs_if. Answers GET_CUR, GET_MIN, GET_MAX,
// GET_DEF, GET_LEN, GET_INFO and SET_CUR of the still probe and commit, GET_CUR, GET_INFO
// and SET_CUR of the trigger; stalls (with the request error code) what the camera's still
// method and state do not allow.
ControlAnswer still_request(Camera& cam, uint8_t vs_if, VsState& vs, const SetupPacket& s, const Bytes& out);

// The still the committed still probe names: its format and image size; false if none.
bool still_size(const DeviceModel& m, uint8_t vs_if, const StillParams& p, const FormatDescr** format, FrameSize* size);

// A still on its way over a bulk still endpoint (method 3): one payload per bulk transfer,
// each with a 12-byte header (STI set, PTS/SCR from the device clock), EOF on the last.
struct StillPipe {
    PendingStill still;
    size_t offset = 0;
    uint8_t fid = 0;
    uint32_t payload_max = 0;
    bool active = false;
};
// Cuts the pipe's next payload (at most cap bytes) into out, sent at microframe mf; returns
// its length (0 when no still is on its way). The still goes to done with its last payload.
size_t still_pipe_payload(StillPipe& p, const DeviceClock& clock, uint64_t mf, int64_t t0_ns, uint32_t cap,
                          uint8_t* out, std::vector<SentFrame>& done);

}  // namespace camsim
