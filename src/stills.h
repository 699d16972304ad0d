// Still images (UVC 1.5, 2.4.2.4): one picture on request, at the camera's
// largest still size or the size asked for, while the video goes on.
//
// Method 2 and 3 cameras take a still with three requests to the streaming
// interface: VS_STILL_PROBE_CONTROL SET_CUR (format, size, compression),
// its GET_CUR (the camera fills in the still's largest size and payload),
// VS_STILL_COMMIT_CONTROL SET_CUR with that answer; then
// VS_STILL_IMAGE_TRIGGER_CONTROL SET_CUR 1 sends the still on the video
// endpoint between two video frames, every payload header with the STI bit,
// or 2 sends it over the bulk still endpoint. A method 1 camera, or one that
// names no still method, has the host take the next whole video frame.
//
// The command worker may block: take_still makes the requests (through the
// worker's requester, one at a time with every other command) and waits for
// the picture, which reaches it from the completion handlers
// (still_frame_finished, still_endpoint_callback). The still goes to standard
// output as its own "VSST" record, so that no viewer takes it for a video
// frame, and one line names its size and method; a still that fails gives
// one ERROR line, and the video goes on either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libusb.h>

#include "connection.h"
#include "control_commands.h"
#include "descriptors.h"
#include "still_capture.h"

// ---- deciding functions, free of the device ----

// The plan for the streamed MJPEG format `format_index` at the video size:
// method 2 or 3 when the input header says so and the format has a still
// image frame descriptor with sizes (method 3 also needs its endpoint);
// otherwise method 1 at the video size.
StillPlan plan_stills(const StillImages& still, uint8_t format_index, int32_t video_width, int32_t video_height);

// The position in `sizes` of the still to take: `wanted`, or without it the
// largest (most pixels, the first of equals). -1 when `wanted` is not among
// them, or there are none.
int choose_still_size(const std::vector<StillSize>& sizes, std::optional<StillSize> wanted);

// "2592x1944, 640x480".
std::string still_sizes_text(const std::vector<StillSize>& sizes);

// The still probe and commit block: bFormatIndex, bFrameIndex,
// bCompressionIndex, dwMaxVideoFrameSize, dwMaxPayloadTransferSize.
constexpr size_t still_block_size = 11;
using StillBlock = std::array<uint8_t, still_block_size>;

// The probe for still size `frame_index` (from 1) of the format, with the
// first compression when the camera offers any; the rest for the camera to
// fill in.
StillBlock build_still_probe(uint8_t format_index, uint8_t frame_index, uint8_t compressions);

struct StillAnswer {
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint32_t max_frame_size = 0;
    uint32_t max_payload = 0;
};
StillAnswer read_still_answer(const StillBlock& block);

// VS_STILL_IMAGE_TRIGGER_CONTROL's values.
constexpr uint8_t still_trigger_video_endpoint = 1;
constexpr uint8_t still_trigger_still_endpoint = 2;
constexpr uint8_t still_trigger_abort = 3;

// The length of each bulk transfer on the still endpoint: one payload of the
// size the camera answered, at least 512 bytes.
size_t still_transfer_length(uint32_t answered_payload);

// One payload that came over the still endpoint (a whole bulk transfer:
// `status` its libusb status, `payload` what it received): its data is
// gathered. True when it ends the still (EOF) or fails it: the still is then
// as complete as it gets, `gather.damaged` telling whether bytes are
// missing. A payload with an impossible header is passed over.
bool gather_still_payload(StillGather& gather, int status, std::span<const uint8_t> payload);

// ---- the device ----

// How long a still may take from the trigger to its last byte.
constexpr int still_timeout_ms = 5000;

// Takes one still: the requests through `request`, the wait, the record and
// the line (or the ERROR line). Blocks; never called from a completion
// handler or the event loop, and only between begin_still and end_still.
// Returns at once, having said nothing more, once the connection ends.
void take_still(Connection& connection, std::optional<StillSize> wanted, const CameraRequester& request);

// The worker holds the connection for a still from here to end_still; false
// (and nothing held) once its teardown has begun. Called while the
// connection is sure to be there (under the command channel's lock).
bool begin_still(StillCapture& still);
void end_still(StillCapture& still);

// From the video handler (finish_frame), with frame_mutex held: a frame is
// finished. `sti` when its payloads carried the STI bit (it is then never a
// video frame); `damaged` when it lost bytes on the bus. Hands it to the
// still under way when that is the one it waits for; a still nobody asked
// for is passed over. `info`, with --frame-info, is the frame's information:
// its record goes out just before the still's, flagged as a still. True
// when the frame was taken as the still.
bool still_frame_finished(StillCapture& still, std::span<const uint8_t> buffer, bool damaged, bool sti,
                          const FrameInfo* info = nullptr);

// The records a still goes out as: its info record (with the still flag)
// when there is one, then the "VSST" record of the image.
std::vector<uint8_t> still_records(std::span<const uint8_t> image, const std::optional<FrameInfo>& info);

void LIBUSB_CALL still_endpoint_callback(libusb_transfer* transfer);

// At the end of a connection, once the command worker can make no more
// requests on it and before its transfers are cancelled: ends a still
// under way (waiting until the worker lets go of the connection) and hands
// the still endpoint's transfers to `transfers`, for the stop's cancel and
// drain.
void end_stills(Connection& connection, std::vector<libusb_transfer*>& transfers);
