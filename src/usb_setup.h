// Device setup: finding the UVC interfaces, endpoints and MJPEG frame sizes,
// taking the interfaces from the kernel driver and giving them back, choosing
// the frame and committing the stream with the UVC probe/commit exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptors.h"
#include "options.h"
#include "shared_state.h"
#include "uvc_controls.h"

struct libusb_config_descriptor;
struct libusb_context;
struct libusb_device_handle;

struct DescriptorScan;
struct ProbeAnswer;

// Reads the active configuration descriptor, fills vc_if, status_ep,
// status_ep_size and vs_if, prints the "exclusive mode" line and returns what the walk
// found (the MJPEG frames offered among it). Raises a SetupError on
// failure or refusal, leaving `state` untouched.
DescriptorScan scan_descriptors(libusb_device_handle* handle, SharedState& state);

// Picks the frame for the requested size and derives the interval from fps.
// Fills format_index, frame_index, width, height, interval, max_frame_size.
void select_frame(const std::vector<FrameDesc>& frames, const Options& options, SharedState& state);

// Detaches the kernel driver from `interface_number` if one is bound, then
// claims it. Raises a SetupError when the claim fails. No-op for < 0.
void claim_detached(libusb_device_handle* handle, int interface_number);

// Releases the interface and asks the kernel to bind its driver again. Never
// throws; no-op for a null handle or a negative interface number.
void release_attach(libusb_device_handle* handle, int interface_number);

// Probe/commit on vs_if with the block lengths the camera's UVC version
// calls for, then (isochronous cameras) selects the alternate setting that
// carries the payload size the camera answered. Fills alt_setting, video_ep
// and payload_size with what streaming uses (see SharedState), writes the
// commit and agreed lines, and returns the camera's answer. Raises a
// SetupError. The three steps below, in this order.
ProbeAnswer negotiate_stream(libusb_context* ctx, libusb_device_handle* handle, SharedState& state,
                             const DescriptorScan& scan);

// How long a probe or commit request may take.
constexpr unsigned int stream_control_timeout_ms = 1000;

// VS_PROBE SET_CUR of the stream select_frame chose, its GET_CUR and the
// VS_COMMIT SET_CUR of what the camera answered. Raises a SetupError.
ProbeAnswer probe_and_commit(libusb_device_handle* handle, const SharedState& state, const DescriptorScan& scan);

// What the commit means for streaming: the setting, endpoint and payload
// size, with the commit and agreed lines when `announce`. Raises a
// SetupError for a payload tavrik cannot take.
void take_committed_stream(SharedState& state, const DescriptorScan& scan, const ProbeAnswer& answer, bool announce);

// An isochronous camera's SET_INTERFACE to the chosen alt_setting. Raises a
// SetupError (also for a camera known to be gone, which gets no request).
void select_stream_alt_setting(libusb_context* ctx, libusb_device_handle* handle, const SharedState& state);

// Whether libusb has seen the device disappear: kernel_driver_active
// answers NO_DEVICE for such a device. A camera known to be gone gets no
// request for an alternate setting. (That check alone does not make the
// request safe with libusb 1.0.26, which may see the device go right after
// it: set_interface_alt_setting in alt_setting.h does.)
bool usb_device_gone(libusb_device_handle* handle, int interface_number);

// At the normal stop, once the transfers are gone: an isochronous camera is
// set back to alternate setting 0; a bulk camera, which has no quiet
// setting, gets its endpoint's halt cleared, as the kernel driver does.
void end_streaming(libusb_context* ctx, libusb_device_handle* handle, const SharedState& state, bool bulk);

// ---------------------------------------------------------------------------
// The deciding steps of the above, over plain bytes and records, so that they
// can be exercised without a camera.

// One isochronous IN endpoint of a later alternate setting of the chosen
// VideoStreaming interface.
struct IsoAlt {
    int32_t alt_setting = 0;
    uint8_t endpoint = 0;
    int32_t bytes = 0;  // bytes per service interval
};

// What the walk over one configuration descriptor found. vc_if, status_ep,
// status_ep_size and vs_if are handed on to SharedState as they are; the
// start values mean "not found" (status_ep_size 16 is the size assumed
// without a status endpoint). alt_setting, video_ep and payload_size are
// those of the widest isochronous setting: the payload proposed in the
// probe. The negotiation then hands the setting it chose among iso_alts on
// to SharedState. A bulk camera has alt_setting 0, its bulk IN endpoint as
// video_ep and that endpoint's wMaxPacketSize (at least 512) as payload_size.
struct DescriptorScan {
    int32_t vc_if = -1;
    uint8_t status_ep = 0;
    int32_t status_ep_size = 16;
    int32_t vs_if = -1;
    int32_t alt_setting = -1;
    uint8_t video_ep = 0;
    int32_t payload_size = 0;
    std::vector<FrameDesc> frames;  // of the chosen streaming interface only
    StillImages still;              // its still method and still image sizes
    bool bulk = false;
    std::vector<IsoAlt> iso_alts;            // of the chosen streaming interface, in order
    uint16_t bcd_uvc = 0;                    // of the VideoControl interface taken; 0 without a header
    std::vector<ControlUnit> control_units;  // its camera terminals and processing units
    bool formats_listed = false;             // some streaming interface lists a video format
    bool mjpeg_offered = false;              // some streaming interface lists an MJPEG format
    bool zoom_control = false;               // the VideoControl interface taken lists the zoom buttons' control
    // What the table of camera behaviours (camera_behaviours.h) says of this
    // camera, filled in by scan_descriptors: zoom_control above is then true
    // only for a camera whose zoom buttons are read.
    bool split_at_start_of_image = true;  // a payload beginning with a start of image ends the frame before it
};

// The VideoControl interface that owns streaming interface `vs_number`, as
// a position in `vc_numbers`/`headers`: the first whose header lists it,
// else the first inside an association that covers it; -1 for none.
int owning_video_control(const std::vector<int32_t>& vc_numbers, const std::vector<VideoControlHeader>& headers,
                         const std::vector<InterfaceAssociation>& associations, int32_t vs_number);

// What one VideoStreaming interface offers for the choice between several.
struct StreamingCandidate {
    bool mjpeg = false;   // lists an MJPEG format
    int32_t widest = -1;  // bytes per interval of its widest isochronous setting; -1 for none
    bool bulk = false;    // has a bulk IN endpoint in its first alternate setting
};

// The streaming interface to take, as a position in `candidates`, or -1:
// among those offering MJPEG (all of them when none does), the one with the
// widest isochronous setting; ties and bulk-only ones go to the earlier.
int choose_streaming_interface(const std::vector<StreamingCandidate>& candidates);

// Walks the interfaces of a configuration as libusb parsed it. It takes the
// VideoStreaming interface chosen as above, its MJPEG frames (also those
// placed after its endpoint, in the endpoint's extra bytes), its widest
// isochronous IN endpoint (SuperSpeed: the companion's wBytesPerInterval)
// or else its bulk IN endpoint, and the VideoControl interface that owns it
// with that interface's own interrupt IN status endpoint. Without any sign
// of ownership (no header lists it, no association covers it) the last
// VideoControl interface and the last interrupt IN endpoint over all of
// them are taken.
DescriptorScan walk_config_descriptor(const libusb_config_descriptor& config);

// True when a VideoControl interface and an isochronous (or bulk) streaming
// endpoint were both found (a status endpoint is optional).
bool scan_complete(const DescriptorScan& scan);

// Fewest bytes a payload can have and still carry data: the two-byte
// payload header and one byte.
constexpr int32_t min_payload_bytes = 3;

// Why tavrik cannot stream from the scanned camera, or empty when it can:
// no MJPEG among the formats listed (checked first), no endpoints, or a
// widest isochronous endpoint too narrow for a payload header and data.
std::string scan_refusal(const DescriptorScan& scan);

// "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=7 video_ep=0x81 status_ep=0x83",
// with " bulk" at the end for a bulk camera.
std::string exclusive_mode_line(const DescriptorScan& scan);

// Size of the UVC 1.1 video probe and commit control block; its first 26
// bytes are the UVC 1.0 block that older cameras expect. UVC 1.5 adds
// fields up to 48 bytes.
constexpr size_t probe_block_size = 34;
constexpr size_t probe_block_size_uvc10 = 26;
constexpr size_t probe_block_size_uvc15 = 48;

// The block lengths to try, in order: 48, 34, 26 for a UVC 1.5 camera
// (bcdUVC 0x0150 or later), else 34, 26.
std::vector<uint16_t> probe_lengths(uint16_t bcd_uvc);

// The lengths to read the probe back with once SET_CUR went through at
// `accepted`: that one and the shorter ones after it in `lengths` (all of
// them when `accepted` is not among them). The commit then goes out at what
// the read-back answered, never longer than the camera took the probe.
std::vector<uint16_t> read_back_lengths(const std::vector<uint16_t>& lengths, uint16_t accepted);

// dwMaxPayloadTransferSize as proposed in the probe: the widest isochronous
// setting's bytes per interval, 0 (the camera's own choice) for a bulk
// camera.
uint32_t proposed_payload_size(const DescriptorScan& scan);

// The probe block for the stream that select_frame chose and the scan found:
// bmHint 1 (keep the frame interval), the format and frame indexes, the
// interval, the largest frame and `proposed_payload` (proposed_payload_size),
// everything else 0.
std::array<uint8_t, probe_block_size_uvc15> build_probe_block(const SharedState& state, uint32_t proposed_payload);

// The fields of the camera's GET_CUR answer that the stream depends on. The
// block is read whole: bytes the camera did not send are still 0.
struct ProbeAnswer {
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint32_t interval = 0;
    uint32_t max_frame_size = 0;
    uint32_t payload_size = 0;  // dwMaxPayloadTransferSize
};
ProbeAnswer read_probe_answer(const std::array<uint8_t, probe_block_size_uvc15>& block);

// The isochronous setting to stream on, as a position in `alts`, or -1 when
// none carries a payload header and data: the smallest that carries
// `payload` bytes per interval (the earlier on a tie); the widest when
// `payload` is 0 or more than every setting carries.
int choose_iso_alt(const std::vector<IsoAlt>& alts, uint32_t payload);

// Largest bulk payload taken; a camera asking for more is refused.
constexpr uint32_t max_bulk_payload = 16u << 20;

// "STATUS Camera agreed: 1920x1080 interval=333333 max_frame=4147200 payload=3072":
// the size of the frame the answer names among `frames` (the selected size
// in `state` when it names none of them).
std::string agreed_line(const ProbeAnswer& answer, const std::vector<FrameDesc>& frames, const SharedState& state);

// The message of a failed alternate-setting request. libusb 1.0.26 reports
// every failure of the request but EINVAL and ENODEV as LIBUSB_ERROR_OTHER,
// the kernel's ENOSPC (the bus has no room for the setting's bandwidth)
// included; `err` is the errno the failed request left.
std::string alt_setting_failure(int result, int err);

// wLength of the commit: what the successful probe GET_CUR returned, or the
// UVC 1.0 size when the camera returned no bytes at all.
uint16_t commit_length(int get_cur_result);

// "STATUS UVC commit: format=1 frame=1 1920x1080 interval=333333 payload=3072 alt=7 ep=0x81",
// with " bulk" at the end (and alt=0) for a bulk camera: the stream chosen,
// the payload proposed in the probe, the setting and endpoint streamed from.
std::string commit_line(const SharedState& state, uint32_t proposed_payload, bool bulk);
