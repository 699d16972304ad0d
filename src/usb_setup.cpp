#include "usb_setup.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include <libusb.h>

#include "alt_setting.h"
#include "buttons.h"
#include "camera_behaviours.h"
#include "descriptors.h"
#include "le_bytes.h"
#include "log.h"
#include "setup_error.h"
#include "stream_mode.h"
#include "uvc.h"

namespace {

// A UVC 1.5 camera sizes its probe and commit block at 48 bytes.
constexpr uint16_t bcd_uvc15 = 0x0150;
// Floors for the packet sizes the endpoints advertise. A status packet is
// at least four bytes (a button press), so the status buffer never gets
// smaller than 8. Isochronous packet buffers are at least 512 bytes, so that
// an endpoint advertising a tiny (or zero) size still gets a usable buffer.
constexpr int32_t min_status_ep_size = 8;
constexpr int32_t min_payload_size = 512;


bool is_in(const libusb_endpoint_descriptor& ep) { return (ep.bEndpointAddress & USB_ENDPOINT_DIR_IN) != 0; }

uint8_t transfer_type(const libusb_endpoint_descriptor& ep) { return ep.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK; }

// Bytes an isochronous endpoint moves per service interval. For high-speed
// high-bandwidth endpoints bits 12-11 of wMaxPacketSize give the number of
// additional transactions per microframe, bits 10-0 the size of each.
int32_t bytes_per_interval(uint16_t max_packet_size) {
    const int32_t transactions = ((max_packet_size >> 11) & 3) + 1;
    return transactions * (max_packet_size & 0x7FF);
}

// Bytes an endpoint moves per service interval. A SuperSpeed endpoint says
// so itself in its companion descriptor (wBytesPerInterval), which libusb
// finds among the endpoint's extra bytes; its wMaxPacketSize is only the
// size of one packet of a burst.
int32_t endpoint_bytes_per_interval(const libusb_endpoint_descriptor& ep) {
    if (ep.extra_length > 0 && ep.extra != nullptr) {
        libusb_ss_endpoint_companion_descriptor* companion = nullptr;
        if (libusb_get_ss_endpoint_companion_descriptor(nullptr, &ep, &companion) == LIBUSB_SUCCESS &&
            companion != nullptr) {
            const int32_t bytes = companion->wBytesPerInterval;
            libusb_free_ss_endpoint_companion_descriptor(companion);
            return bytes;
        }
    }
    return bytes_per_interval(ep.wMaxPacketSize);
}

// Every association descriptor of the configuration, wherever libusb put it.
std::vector<InterfaceAssociation> all_associations(const libusb_config_descriptor& config) {
    std::vector<InterfaceAssociation> out;
    walk_interface_associations(config.extra, config.extra_length > 0 ? static_cast<size_t>(config.extra_length) : 0,
                                out);
    if (config.interface == nullptr) return out;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& intf = config.interface[i];
        if (intf.altsetting == nullptr) continue;
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const std::vector<uint8_t> bytes = class_specific_bytes(intf.altsetting[a]);
            walk_interface_associations(bytes.data(), bytes.size(), out);
        }
    }
    return out;
}

// A VideoControl interface as the walk met it.
struct VideoControlSeen {
    int32_t number = -1;
    VideoControlHeader header;
    uint8_t status_ep = 0;  // its last interrupt IN endpoint, 0 for none
    int32_t status_ep_size = 16;
    bool zoom_control = false;  // lists the zoom buttons' control
    std::vector<ControlUnit> control_units;
};

// The VideoControl interface carries the status interrupt endpoint in its
// only alternate setting; the last interrupt IN endpoint is taken.
VideoControlSeen see_video_control(const libusb_interface_descriptor& alt) {
    VideoControlSeen vc;
    vc.number = alt.bInterfaceNumber;
    const std::vector<uint8_t> bytes = class_specific_bytes(alt);
    vc.header = read_video_control_header(bytes.data(), bytes.size());
    vc.zoom_control = lists_zoom_control(bytes.data(), bytes.size());
    vc.control_units = read_control_units(bytes.data(), bytes.size());
    if (alt.endpoint == nullptr) return vc;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if (is_in(ep) && transfer_type(ep) == USB_ENDPOINT_XFER_INT) {
            vc.status_ep = ep.bEndpointAddress;
            vc.status_ep_size = ep.wMaxPacketSize < min_status_ep_size ? min_status_ep_size : ep.wMaxPacketSize;
        }
    }
    return vc;
}

// A VideoStreaming interface as the walk met it. It lists its formats and
// frames after its first alternate setting, which has no bandwidth so that
// the camera is quiet until a stream is committed; the later settings each
// offer an isochronous endpoint of a different size. A bulk camera has one
// setting only, whose bulk endpoint streams once the commit is made.
struct StreamingSeen {
    int32_t number = -1;
    StreamingCandidate candidate;
    bool lists_formats = false;
    std::vector<FrameDesc> frames;
    StillImages still;
    std::vector<IsoAlt> alts;
    int widest = -1;  // position in alts of the widest setting, the first on a tie
    uint8_t bulk_ep = 0;
    int32_t bulk_ep_size = 0;
};

StreamingSeen see_video_streaming(const libusb_interface& intf) {
    StreamingSeen vs;
    const libusb_interface_descriptor& first = intf.altsetting[0];
    vs.number = first.bInterfaceNumber;
    const std::vector<uint8_t> bytes = class_specific_bytes(first);
    walk_mjpeg_frames(bytes.data(), bytes.size(), vs.frames);
    vs.still = walk_still_images(bytes.data(), bytes.size());
    const FormatKinds kinds = walk_format_kinds(bytes.data(), bytes.size());
    vs.candidate.mjpeg = kinds.mjpeg;
    vs.lists_formats = kinds.any;

    if (first.endpoint != nullptr) {
        for (int e = 0; e < first.bNumEndpoints && vs.bulk_ep == 0; ++e) {
            const libusb_endpoint_descriptor& ep = first.endpoint[e];
            if (is_in(ep) && transfer_type(ep) == USB_ENDPOINT_XFER_BULK) {
                vs.bulk_ep = ep.bEndpointAddress;
                vs.bulk_ep_size = ep.wMaxPacketSize & 0x7FF;
            }
        }
    }
    for (int a = 1; a < intf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = intf.altsetting[a];
        if (alt.endpoint == nullptr) continue;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if (!is_in(ep) || transfer_type(ep) != USB_ENDPOINT_XFER_ISOC) continue;
            vs.alts.push_back(IsoAlt{alt.bAlternateSetting, ep.bEndpointAddress, endpoint_bytes_per_interval(ep)});
            const int n = static_cast<int>(vs.alts.size()) - 1;
            if (vs.widest == -1 || vs.alts[n].bytes > vs.alts[vs.widest].bytes) vs.widest = n;
        }
    }
    vs.candidate.widest = vs.widest == -1 ? -1 : vs.alts[vs.widest].bytes;
    vs.candidate.bulk = vs.bulk_ep != 0;
    return vs;
}

struct ConfigDescriptorFree {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// One probe or commit request on the VideoStreaming interface. The control
// selector goes in the high byte of wValue, the interface number in the low
// byte of wIndex.
int stream_control(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint8_t selector, int32_t vs_if,
                   uint8_t* data, uint16_t length) {
    return libusb_control_transfer(handle, request_type, request, static_cast<uint16_t>(selector << 8),
                                   static_cast<uint16_t>(vs_if & 0xFF), data, length, stream_control_timeout_ms);
}

// A control block longer than the camera's UVC version defines is stalled
// (a UVC 1.0 camera takes 26 bytes, 1.1 34, 1.5 48); the request is then
// repeated with each shorter length in turn. Returns the last result when
// every length fails; `taken`, when given, receives the length that worked.
int stream_control_with_fallback(libusb_device_handle* handle, uint8_t request_type, uint8_t request, int32_t vs_if,
                                 uint8_t* data, const std::vector<uint16_t>& lengths, uint16_t* taken = nullptr) {
    int rc = LIBUSB_ERROR_INVALID_PARAM;
    for (uint16_t length : lengths) {
        rc = stream_control(handle, request_type, request, UVC_VS_PROBE_CONTROL, vs_if, data, length);
        if (rc >= 0) {
            if (taken != nullptr) *taken = length;
            break;
        }
    }
    return rc;
}

}  // namespace

int owning_video_control(const std::vector<int32_t>& vc_numbers, const std::vector<VideoControlHeader>& headers,
                         const std::vector<InterfaceAssociation>& associations, int32_t vs_number) {
    for (size_t i = 0; i < headers.size() && i < vc_numbers.size(); ++i) {
        const std::vector<uint8_t>& listed = headers[i].streaming_interfaces;
        if (std::find(listed.begin(), listed.end(), vs_number) != listed.end()) return static_cast<int>(i);
    }
    for (const InterfaceAssociation& a : associations) {
        const int32_t first = a.first_interface;
        const int32_t end = first + a.interface_count;
        if (vs_number < first || vs_number >= end) continue;
        for (size_t i = 0; i < vc_numbers.size(); ++i) {
            if (vc_numbers[i] >= first && vc_numbers[i] < end) return static_cast<int>(i);
        }
    }
    return -1;
}

int choose_streaming_interface(const std::vector<StreamingCandidate>& candidates) {
    const bool any_mjpeg =
        std::any_of(candidates.begin(), candidates.end(), [](const StreamingCandidate& c) { return c.mjpeg; });
    int best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const StreamingCandidate& c = candidates[i];
        if (any_mjpeg && !c.mjpeg) continue;
        if (c.widest < 0 && !c.bulk) continue;
        // A bulk-only interface never replaces an earlier one, nor is it
        // replaced: only two isochronous ones compare by width.
        if (best == -1 || (candidates[best].widest >= 0 && c.widest > candidates[best].widest)) {
            best = static_cast<int>(i);
        }
    }
    return best;
}

DescriptorScan walk_config_descriptor(const libusb_config_descriptor& config) {
    DescriptorScan scan;
    std::vector<VideoControlSeen> controls;
    std::vector<StreamingSeen> streams;
    if (config.interface == nullptr) return scan;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& intf = config.interface[i];
        if (intf.num_altsetting < 1 || intf.altsetting == nullptr) continue;
        const libusb_interface_descriptor& first = intf.altsetting[0];
        if (first.bInterfaceClass != UVC_CC_VIDEO) continue;
        if (first.bInterfaceSubClass == UVC_SC_VIDEOCONTROL) {
            controls.push_back(see_video_control(first));
        } else if (first.bInterfaceSubClass == UVC_SC_VIDEOSTREAMING) {
            streams.push_back(see_video_streaming(intf));
        }
    }

    for (const StreamingSeen& vs : streams) {
        scan.formats_listed |= vs.lists_formats;
        scan.mjpeg_offered |= vs.candidate.mjpeg;
    }
    std::vector<StreamingCandidate> candidates;
    candidates.reserve(streams.size());
    for (const StreamingSeen& vs : streams) candidates.push_back(vs.candidate);
    const int chosen = choose_streaming_interface(candidates);
    // Nothing to stream from: the first one still names the interface, but
    // none of its endpoints is taken.
    if (chosen < 0 && !streams.empty()) scan.vs_if = streams.front().number;
    const StreamingSeen* vs = chosen >= 0 ? &streams[chosen] : nullptr;
    if (vs != nullptr) {
        scan.vs_if = vs->number;
        scan.frames = vs->frames;
        scan.still = vs->still;
        scan.iso_alts = vs->alts;
        if (vs->widest >= 0) {
            const IsoAlt& widest = vs->alts[vs->widest];
            scan.alt_setting = widest.alt_setting;
            scan.video_ep = widest.endpoint;
            scan.payload_size = widest.bytes < min_payload_size ? min_payload_size : widest.bytes;
        } else if (vs->bulk_ep != 0) {
            scan.bulk = true;
            scan.alt_setting = 0;
            scan.video_ep = vs->bulk_ep;
            scan.payload_size = vs->bulk_ep_size < min_payload_size ? min_payload_size : vs->bulk_ep_size;
        }
    }

    std::vector<int32_t> vc_numbers;
    std::vector<VideoControlHeader> headers;
    for (const VideoControlSeen& vc : controls) {
        vc_numbers.push_back(vc.number);
        headers.push_back(vc.header);
    }
    const int owner =
        scan.vs_if == -1 ? -1 : owning_video_control(vc_numbers, headers, all_associations(config), scan.vs_if);
    if (owner >= 0) {
        const VideoControlSeen& vc = controls[owner];
        scan.vc_if = vc.number;
        scan.status_ep = vc.status_ep;
        scan.status_ep_size = vc.status_ep_size;
        scan.bcd_uvc = vc.header.bcd_uvc;
        scan.control_units = vc.control_units;
        scan.zoom_control = vc.zoom_control;
    } else if (!controls.empty()) {
        // Nothing says which one owns the stream: the last one met, and the
        // last status endpoint of any of them.
        scan.vc_if = controls.back().number;
        scan.bcd_uvc = controls.back().header.bcd_uvc;
        scan.control_units = controls.back().control_units;
        scan.zoom_control = controls.back().zoom_control;
        for (const VideoControlSeen& vc : controls) {
            if (vc.status_ep == 0) continue;
            scan.status_ep = vc.status_ep;
            scan.status_ep_size = vc.status_ep_size;
        }
    }
    return scan;
}

bool scan_complete(const DescriptorScan& scan) {
    return scan.vc_if != -1 && scan.vs_if != -1 && scan.alt_setting != -1 && scan.video_ep != 0;
}

std::string scan_refusal(const DescriptorScan& scan) {
    // A camera that lists only other formats would stream pictures that are
    // no JPEG: nothing would ever reach the viewer.
    if (scan.formats_listed && !scan.mjpeg_offered) return "camera offers no MJPEG format";
    if (!scan_complete(scan)) return "Could not find UVC VideoControl/VideoStreaming isochronous endpoints";
    if (scan.bulk) return {};
    int32_t widest = -1;
    for (const IsoAlt& a : scan.iso_alts) widest = a.bytes > widest ? a.bytes : widest;
    if (widest < min_payload_bytes) {
        return "streaming endpoint 0x" + hex_lower(scan.video_ep) + " carries " + std::to_string(widest) +
               " bytes per service interval, too few for a payload header and data";
    }
    return {};
}

std::string exclusive_mode_line(const DescriptorScan& scan) {
    return "STATUS libusb exclusive mode; VC if=" + std::to_string(scan.vc_if) +
           " VS if=" + std::to_string(scan.vs_if) + " alt=" + std::to_string(scan.alt_setting) + " video_ep=0x" +
           hex_lower(scan.video_ep) + " status_ep=0x" + hex_lower(scan.status_ep) + (scan.bulk ? " bulk" : "");
}

DescriptorScan scan_descriptors(libusb_device_handle* handle, SharedState& state) {
    libusb_device* device = libusb_get_device(handle);
    libusb_config_descriptor* raw_config = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw_config) != LIBUSB_SUCCESS || raw_config == nullptr) {
        fail_setup("libusb_get_active_config_descriptor failed");
    }
    std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree> config(raw_config);
    DescriptorScan scan = walk_config_descriptor(*config);
    config.reset();
    // libusb keeps the device descriptor it read at enumeration: no request.
    libusb_device_descriptor dd{};
    CameraKind kind;
    kind.zoom_unit_listed = scan.zoom_control;
    if (libusb_get_device_descriptor(device, &dd) == LIBUSB_SUCCESS) {
        kind.vid = dd.idVendor;
        kind.pid = dd.idProduct;
    }
    const uint32_t behaviours = camera_behaviours(kind);

    const std::string refusal = scan_refusal(scan);
    if (!refusal.empty()) fail_setup(refusal);
    state.vc_if = scan.vc_if;
    state.status_ep = scan.status_ep;
    state.status_ep_size = scan.status_ep_size;
    state.vs_if = scan.vs_if;
    scan.zoom_control = has_behaviour(behaviours, Behaviour::zoom_buttons);
    scan.split_at_start_of_image = has_behaviour(behaviours, Behaviour::split_at_start_of_image);
    log_line(exclusive_mode_line(scan));
    return scan;
}

void select_frame(const std::vector<FrameDesc>& frames, const Options& options, SharedState& state) {
    apply_frame_choice(choose_frame(frames, wanted_from_options(options)), state);
}

void claim_detached(libusb_device_handle* handle, int interface_number) {
    if (interface_number < 0) return;
    // 1 means a driver (uvcvideo) is bound; 0 and errors such as
    // LIBUSB_ERROR_NOT_SUPPORTED leave nothing to detach.
    if (libusb_kernel_driver_active(handle, interface_number) == 1) {
        const int rc = libusb_detach_kernel_driver(handle, interface_number);
        if (rc == LIBUSB_SUCCESS) {
            log_line("STATUS Detached kernel driver from interface " + std::to_string(interface_number));
        } else {
            // The claim below tells whether the interface is usable anyway.
            log_line("STATUS detach interface " + std::to_string(interface_number) + ": " + libusb_error_name(rc));
        }
    }
    const int rc = libusb_claim_interface(handle, interface_number);
    if (rc != LIBUSB_SUCCESS) {
        fail_setup(std::string("claim interface failed: ") + libusb_error_name(rc));
    }
}

void release_attach(libusb_device_handle* handle, int interface_number) {
    if (handle == nullptr || interface_number < 0) return;
    // Releasing an interface that was never claimed is harmless, and the
    // re-attach is worth trying either way.
    libusb_release_interface(handle, interface_number);
    if (libusb_attach_kernel_driver(handle, interface_number) == LIBUSB_SUCCESS) {
        // This runs on the way out, also after another failure: losing the
        // line to an exhausted memory must not turn into a second error.
        try {
            log_line("STATUS Reattached kernel driver to interface " + std::to_string(interface_number));
        } catch (...) {
        }
    }
}

std::vector<uint16_t> probe_lengths(uint16_t bcd_uvc) {
    if (bcd_uvc >= bcd_uvc15) {
        return {static_cast<uint16_t>(probe_block_size_uvc15), static_cast<uint16_t>(probe_block_size),
                static_cast<uint16_t>(probe_block_size_uvc10)};
    }
    return {static_cast<uint16_t>(probe_block_size), static_cast<uint16_t>(probe_block_size_uvc10)};
}

std::vector<uint16_t> read_back_lengths(const std::vector<uint16_t>& lengths, uint16_t accepted) {
    const auto at = std::find(lengths.begin(), lengths.end(), accepted);
    if (at == lengths.end()) return lengths;
    return {at, lengths.end()};
}

std::array<uint8_t, probe_block_size_uvc15> build_probe_block(const SharedState& state, uint32_t proposed_payload) {
    std::array<uint8_t, probe_block_size_uvc15> block{};
    put_le16(block.data(), 1);  // bmHint: dwFrameInterval shall be kept fixed
    block[2] = state.format_index;
    block[3] = state.frame_index;
    put_le32(&block[4], state.interval);
    put_le32(&block[18], state.max_frame_size);
    put_le32(&block[22], proposed_payload);
    return block;
}

uint32_t proposed_payload_size(const DescriptorScan& scan) {
    // A bulk camera chooses its own payload size, as uvcvideo lets it: some
    // echo what the host proposes, and a payload of one 512-byte packet
    // would cost a transfer per packet.
    if (scan.bulk) return 0;
    return static_cast<uint32_t>(scan.payload_size);
}

ProbeAnswer read_probe_answer(const std::array<uint8_t, probe_block_size_uvc15>& block) {
    ProbeAnswer answer;
    answer.format_index = block[2];
    answer.frame_index = block[3];
    answer.interval = get_le32(&block[4]);
    answer.max_frame_size = get_le32(&block[18]);
    answer.payload_size = get_le32(&block[22]);
    return answer;
}

int choose_iso_alt(const std::vector<IsoAlt>& alts, uint32_t payload) {
    int widest = -1;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].bytes < min_payload_bytes) continue;
        if (widest == -1 || alts[i].bytes > alts[widest].bytes) widest = static_cast<int>(i);
    }
    if (widest == -1 || payload == 0 || payload > static_cast<uint32_t>(alts[widest].bytes)) return widest;
    // The narrowest setting that carries the payload leaves the rest of the
    // bus to other devices (a second camera, say).
    int best = widest;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].bytes < min_payload_bytes || static_cast<uint32_t>(alts[i].bytes) < payload) continue;
        if (alts[i].bytes < alts[best].bytes) best = static_cast<int>(i);
    }
    // On a tie the earlier setting: walk again for the first of that size.
    for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].bytes == alts[best].bytes) return static_cast<int>(i);
    }
    return best;
}

std::string agreed_line(const ProbeAnswer& answer, const std::vector<FrameDesc>& frames, const SharedState& state) {
    uint32_t width = static_cast<uint32_t>(state.width);
    uint32_t height = static_cast<uint32_t>(state.height);
    for (const FrameDesc& f : frames) {
        if (f.format_index == answer.format_index && f.frame_index == answer.frame_index) {
            width = f.width;
            height = f.height;
            break;
        }
    }
    return "STATUS Camera agreed: " + std::to_string(width) + "x" + std::to_string(height) +
           " interval=" + std::to_string(answer.interval) + " max_frame=" + std::to_string(answer.max_frame_size) +
           " payload=" + std::to_string(answer.payload_size);
}

std::string alt_setting_failure(int result, int err) {
    std::string message = "set alt setting failed: ";
    if (result == LIBUSB_ERROR_OTHER && err == ENOSPC) {
        return message + "not enough USB bandwidth (" + libusb_error_name(result) + ")";
    }
    return message + libusb_error_name(result);
}

uint16_t commit_length(int get_cur_result) {
    if (get_cur_result <= 0) return static_cast<uint16_t>(probe_block_size_uvc10);
    return static_cast<uint16_t>(get_cur_result);
}

std::string commit_line(const SharedState& state, uint32_t proposed_payload, bool bulk) {
    return "STATUS UVC commit: format=" + std::to_string(state.format_index) +
           " frame=" + std::to_string(state.frame_index) + " " + std::to_string(state.width) + "x" +
           std::to_string(state.height) + " interval=" + std::to_string(state.interval) +
           " payload=" + std::to_string(proposed_payload) + " alt=" + std::to_string(state.alt_setting) + " ep=0x" +
           hex_lower(state.video_ep) + (bulk ? " bulk" : "");
}

namespace {

// A probe or commit request that failed: the negotiation's error, with the
// request it names.
[[noreturn]] void fail_stream_request(const char* control, const char* request, int rc) {
    throw SetupError{"UVC stream negotiation failed",
                     std::string("ERROR ") + control + " " + request + " failed: " + libusb_error_name(rc), control,
                     request, rc};
}

}  // namespace

ProbeAnswer probe_and_commit(libusb_device_handle* handle, const SharedState& state, const DescriptorScan& scan) {
    const uint32_t proposed = proposed_payload_size(scan);
    const std::vector<uint16_t> lengths = probe_lengths(scan.bcd_uvc);
    std::array<uint8_t, probe_block_size_uvc15> probe = build_probe_block(state, proposed);
    // The camera's answer to the probe, which is what gets committed: it
    // may have adjusted the interval or the payload size to what it can do.
    std::array<uint8_t, probe_block_size_uvc15> current{};

    uint16_t accepted = lengths.front();
    int rc = stream_control_with_fallback(handle, UVC_REQ_CLASS_INTERFACE_OUT, UVC_SET_CUR, state.vs_if, probe.data(),
                                          lengths, &accepted);
    if (rc < 0) fail_stream_request("VS_PROBE", "SET_CUR", rc);
    // Read back, and so commit, at the length the camera took the probe
    // at: one that stalled the longer block stalls a longer commit too.
    rc = stream_control_with_fallback(handle, UVC_REQ_CLASS_INTERFACE_IN, UVC_GET_CUR, state.vs_if, current.data(),
                                      read_back_lengths(lengths, accepted));
    if (rc < 0) fail_stream_request("VS_PROBE", "GET_CUR", rc);
    rc = stream_control(handle, UVC_REQ_CLASS_INTERFACE_OUT, UVC_SET_CUR, UVC_VS_COMMIT_CONTROL, state.vs_if,
                        current.data(), commit_length(rc));
    if (rc < 0) fail_stream_request("VS_COMMIT", "SET_CUR", rc);
    return read_probe_answer(current);
}

void take_committed_stream(SharedState& state, const DescriptorScan& scan, const ProbeAnswer& answer, bool announce) {
    const uint32_t proposed = proposed_payload_size(scan);
    if (scan.bulk) {
        // Each bulk transfer carries one payload of the size the camera
        // answered; one that answered nothing gets the endpoint's packet
        // size (at least 512 bytes).
        const uint32_t payload =
            answer.payload_size != 0 ? answer.payload_size : static_cast<uint32_t>(scan.payload_size);
        state.alt_setting = scan.alt_setting;
        state.video_ep = scan.video_ep;
        if (announce) {
            log_line(commit_line(state, proposed, true));
            log_line(agreed_line(answer, scan.frames, state));
        }
        if (payload > max_bulk_payload) {
            fail_setup("camera asks for bulk payloads of " + std::to_string(payload) + " bytes, more than " +
                       std::to_string(max_bulk_payload));
        }
        state.payload_size = static_cast<int32_t>(payload);
        return;
    }

    // The narrowest isochronous setting that carries the payload the camera
    // answered, as uvcvideo chooses it: the widest would take the whole bus.
    const int chosen = choose_iso_alt(scan.iso_alts, answer.payload_size);
    if (chosen < 0) fail_setup(scan_refusal(scan));
    state.alt_setting = scan.iso_alts[chosen].alt_setting;
    state.video_ep = scan.iso_alts[chosen].endpoint;
    state.payload_size = scan.iso_alts[chosen].bytes;
    if (announce) {
        log_line(commit_line(state, proposed, false));
        log_line(agreed_line(answer, scan.frames, state));
    }
}

void select_stream_alt_setting(libusb_context* ctx, libusb_device_handle* handle, const SharedState& state) {
    // A camera unplugged since the commit gets no request for its setting.
    if (usb_device_gone(handle, state.vs_if)) {
        fail_setup(std::string("set alt setting failed: ") + libusb_error_name(LIBUSB_ERROR_NO_DEVICE));
    }
    errno = 0;
    const int rc = set_interface_alt_setting(ctx, handle, state.vs_if, state.alt_setting);
    // libusb keeps the errno of the failed SETINTERFACE: it is the only sign
    // of a bus without room for the setting.
    const int err = errno;
    if (rc != LIBUSB_SUCCESS) fail_setup(alt_setting_failure(rc, err));
}

ProbeAnswer negotiate_stream(libusb_context* ctx, libusb_device_handle* handle, SharedState& state,
                             const DescriptorScan& scan) {
    const ProbeAnswer answer = probe_and_commit(handle, state, scan);
    take_committed_stream(state, scan, answer, true);
    if (!scan.bulk) select_stream_alt_setting(ctx, handle, state);
    return answer;
}

bool usb_device_gone(libusb_device_handle* handle, int interface_number) {
    return libusb_kernel_driver_active(handle, interface_number) == LIBUSB_ERROR_NO_DEVICE;
}

void end_streaming(libusb_context* ctx, libusb_device_handle* handle, const SharedState& state, bool bulk) {
    if (bulk) {
        // UVC names no way to stop a bulk stream; uvcvideo, as Windows does,
        // clears the halt of the streaming endpoint, which cameras take as
        // the end of the stream.
        libusb_clear_halt(handle, state.video_ep);
    } else {
        set_interface_alt_setting(ctx, handle, state.vs_if, 0);
    }
}
