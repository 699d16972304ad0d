// Device setup: finding the UVC interfaces, endpoints and MJPEG frame sizes,
// taking the interfaces from the kernel driver and giving them back, choosing
// the frame and committing the stream with the UVC probe/commit exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared_state.h"

struct libusb_config_descriptor;

// Reads the active configuration descriptor, fills vc_if, status_ep,
// status_ep_size, vs_if, alt_setting, video_ep and payload_size, prints the
// "exclusive mode" line and returns the MJPEG frames offered. Throws
// std::runtime_error on failure, leaving `state` untouched.
std::vector<FrameDesc> scan_descriptors(libusb_device_handle* handle, SharedState& state);

// Picks the frame for the requested size and derives the interval from fps.
// Fills format_index, frame_index, width, height, interval, max_frame_size.
void select_frame(const std::vector<FrameDesc>& frames, const Options& options, SharedState& state);

// Detaches the kernel driver from `interface_number` if one is bound, then
// claims it. Throws std::runtime_error when the claim fails. No-op for < 0.
void claim_detached(libusb_device_handle* handle, int interface_number);

// Releases the interface and asks the kernel to bind its driver again. Never
// throws; no-op for a null handle or a negative interface number.
void release_attach(libusb_device_handle* handle, int interface_number);

// Probe/commit on vs_if, then selects alt_setting. Throws std::runtime_error.
void negotiate_stream(libusb_device_handle* handle, SharedState& state);

// ---------------------------------------------------------------------------
// The deciding steps of the above, over plain bytes and records, so that they
// can be exercised without a camera.

// What the walk over one configuration descriptor found. The first seven
// fields are the SharedState values of the same names; the start values mean
// "not found" (status_ep_size 16 is the size assumed without a status
// endpoint).
struct DescriptorScan {
    int32_t vc_if = -1;
    uint8_t status_ep = 0;
    int32_t status_ep_size = 16;
    int32_t vs_if = -1;
    int32_t alt_setting = -1;
    uint8_t video_ep = 0;
    int32_t payload_size = 0;
    std::vector<FrameDesc> frames;
};

// Walks the class-specific descriptors that follow a VideoStreaming interface
// descriptor (`length` bytes at `extra`) and appends one FrameDesc per
// VS_FRAME_MJPEG descriptor that follows a VS_FORMAT_MJPEG descriptor. Stops
// at the first malformed descriptor, keeping what it found before. Reads no
// byte outside [extra, extra + length); `extra` may be null when length is 0.
void walk_mjpeg_frames(const uint8_t* extra, size_t length, std::vector<FrameDesc>& frames);

// Walks the interfaces of a configuration as libusb parsed it: the last
// VideoControl interface and its last interrupt IN endpoint, the isochronous
// IN endpoint with the most bytes per service interval over every
// VideoStreaming interface, and the MJPEG frames of all of them in order.
DescriptorScan walk_config_descriptor(const libusb_config_descriptor& config);

// True when a VideoControl interface and an isochronous streaming endpoint
// were both found (a status endpoint is optional).
bool scan_complete(const DescriptorScan& scan);

// "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=7 video_ep=0x81 status_ep=0x83"
std::string exclusive_mode_line(const DescriptorScan& scan);

// Size of the UVC 1.1 video probe and commit control block; its first 26
// bytes are the UVC 1.0 block that older cameras expect.
constexpr size_t probe_block_size = 34;
constexpr size_t probe_block_size_uvc10 = 26;

// The probe block for the stream that select_frame chose and the scan found:
// bmHint 1 (keep the frame interval), the format and frame indexes, the
// interval, the largest frame and the payload size, everything else 0.
std::array<uint8_t, probe_block_size> build_probe_block(const SharedState& state);

// wLength of the commit: what the successful probe GET_CUR returned, or the
// UVC 1.0 size when the camera returned no bytes at all.
uint16_t commit_length(int get_cur_result);

// "STATUS UVC commit: format=1 frame=1 1920x1080 interval=333333 payload=3072 alt=7 ep=0x81"
std::string commit_line(const SharedState& state);
