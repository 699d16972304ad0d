#include "usb_setup.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <libusb.h>

#include "log.h"

namespace {

// USB Video Class 1.1, appendix A: interface class and subclass codes,
// descriptor types and subtypes, request codes and VideoStreaming control
// selectors.
constexpr uint8_t CC_VIDEO = 0x0E;
constexpr uint8_t SC_VIDEOCONTROL = 0x01;
constexpr uint8_t SC_VIDEOSTREAMING = 0x02;
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t VS_FORMAT_MJPEG = 0x06;
constexpr uint8_t VS_FRAME_MJPEG = 0x07;
constexpr uint8_t SET_CUR = 0x01;
constexpr uint8_t GET_CUR = 0x81;
constexpr uint8_t VS_PROBE_CONTROL = 0x01;
constexpr uint8_t VS_COMMIT_CONTROL = 0x02;

// USB 2.0, 9.3 and 9.6.6: class requests to an interface, the direction bit
// of an endpoint address and the transfer type in bmAttributes.
constexpr uint8_t REQ_CLASS_INTERFACE_OUT = 0x21;
constexpr uint8_t REQ_CLASS_INTERFACE_IN = 0xA1;
constexpr uint8_t ENDPOINT_DIR_IN = 0x80;
constexpr uint8_t TRANSFER_TYPE_MASK = 0x03;
constexpr uint8_t TRANSFER_TYPE_ISOCHRONOUS = 0x01;
constexpr uint8_t TRANSFER_TYPE_INTERRUPT = 0x03;

// Floors for the packet sizes the endpoints advertise. A status packet is
// at least four bytes (a button press), so the status buffer never gets
// smaller than 8. Isochronous packet buffers are at least 512 bytes, so that
// an endpoint advertising a tiny (or zero) size still gets a usable buffer.
constexpr int32_t min_status_ep_size = 8;
constexpr int32_t min_payload_size = 512;

// Shortest descriptors whose fields we read. VS_FORMAT_MJPEG is 11 bytes;
// VS_FRAME_MJPEG has a fixed part of 26 bytes (up to bFrameIntervalType)
// that holds everything we take from it, dwMaxVideoFrameBufferSize at 17-20
// included. Shorter ones are damaged and are passed over.
constexpr size_t min_mjpeg_format_length = 11;
constexpr size_t min_mjpeg_frame_length = 26;

constexpr unsigned int control_timeout_ms = 1000;

uint16_t read_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t read_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void write_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void write_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool is_in(const libusb_endpoint_descriptor& ep) {
    return (ep.bEndpointAddress & ENDPOINT_DIR_IN) != 0;
}

uint8_t transfer_type(const libusb_endpoint_descriptor& ep) {
    return ep.bmAttributes & TRANSFER_TYPE_MASK;
}

// Bytes an isochronous endpoint moves per service interval. For high-speed
// high-bandwidth endpoints bits 12-11 of wMaxPacketSize give the number of
// additional transactions per microframe, bits 10-0 the size of each.
int32_t bytes_per_interval(uint16_t max_packet_size) {
    const int32_t transactions = ((max_packet_size >> 11) & 3) + 1;
    return transactions * (max_packet_size & 0x7FF);
}

// The VideoControl interface carries the status interrupt endpoint in its
// only alternate setting. Several VideoControl interfaces are unusual; the
// last one met is taken, and so is the last interrupt IN endpoint.
void take_video_control(const libusb_interface_descriptor& alt, DescriptorScan& scan) {
    scan.vc_if = alt.bInterfaceNumber;
    if (alt.endpoint == nullptr) return;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if (is_in(ep) && transfer_type(ep) == TRANSFER_TYPE_INTERRUPT) {
            scan.status_ep = ep.bEndpointAddress;
            scan.status_ep_size = ep.wMaxPacketSize < min_status_ep_size ? min_status_ep_size : ep.wMaxPacketSize;
        }
    }
}

// A VideoStreaming interface lists its formats and frames after its first
// alternate setting (which has no bandwidth, so that the camera is quiet
// until a stream is committed); the later alternate settings each offer one
// isochronous endpoint of a different size. The widest one over all
// streaming interfaces is kept, the first met on a tie.
void take_video_streaming(const libusb_interface& intf, int32_t& best_bytes, DescriptorScan& scan) {
    const libusb_interface_descriptor& first = intf.altsetting[0];
    if (scan.vs_if == -1) scan.vs_if = first.bInterfaceNumber;
    const size_t extra_length = first.extra_length > 0 ? static_cast<size_t>(first.extra_length) : 0;
    walk_mjpeg_frames(first.extra, extra_length, scan.frames);

    for (int a = 1; a < intf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = intf.altsetting[a];
        if (alt.endpoint == nullptr) continue;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if (!is_in(ep) || transfer_type(ep) != TRANSFER_TYPE_ISOCHRONOUS) continue;
            const int32_t bytes = bytes_per_interval(ep.wMaxPacketSize);
            if (bytes > best_bytes) {
                best_bytes = bytes;
                scan.vs_if = alt.bInterfaceNumber;
                scan.alt_setting = alt.bAlternateSetting;
                scan.video_ep = ep.bEndpointAddress;
                scan.payload_size = bytes < min_payload_size ? min_payload_size : bytes;
            }
        }
    }
}

struct ConfigDescriptorFree {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// One probe or commit request on the VideoStreaming interface. The control
// selector goes in the high byte of wValue, the interface number in the low
// byte of wIndex.
int stream_control(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint8_t selector,
                   int32_t vs_if, uint8_t* data, uint16_t length) {
    return libusb_control_transfer(handle, request_type, request, static_cast<uint16_t>(selector << 8),
                                   static_cast<uint16_t>(vs_if & 0xFF), data, length, control_timeout_ms);
}

// A UVC 1.1 control block sent to a UVC 1.0 camera is stalled; the request
// is then repeated with the 26-byte block. Returns the second result when
// both fail.
int stream_control_with_fallback(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                 int32_t vs_if, uint8_t* data) {
    int rc = stream_control(handle, request_type, request, VS_PROBE_CONTROL, vs_if, data,
                            static_cast<uint16_t>(probe_block_size));
    if (rc < 0) {
        rc = stream_control(handle, request_type, request, VS_PROBE_CONTROL, vs_if, data,
                            static_cast<uint16_t>(probe_block_size_uvc10));
    }
    return rc;
}

}  // namespace

void walk_mjpeg_frames(const uint8_t* extra, size_t length, std::vector<FrameDesc>& frames) {
    // 0 means no MJPEG format seen yet in this interface: frames that come
    // before their format cannot be named in a probe and are dropped.
    uint8_t current_format = 0;
    size_t p = 0;
    while (length - p >= 3) {
        const uint8_t* d = extra + p;
        const size_t b = d[0];
        // A bLength that cannot hold the header, or that runs past the end,
        // means we can no longer find the next descriptor.
        if (b < 3 || b > length - p) return;
        if (d[1] == CS_INTERFACE && d[2] == VS_FORMAT_MJPEG) {
            if (b >= min_mjpeg_format_length) current_format = d[3];
        } else if (d[1] == CS_INTERFACE && d[2] == VS_FRAME_MJPEG && b >= min_mjpeg_frame_length &&
                   current_format != 0) {
            FrameDesc f;
            f.format_index = current_format;
            f.frame_index = d[3];
            f.width = read_le16(d + 5);
            f.height = read_le16(d + 7);
            f.max_frame_size = read_le32(d + 17);
            frames.push_back(f);
        }
        p += b;
    }
}

DescriptorScan walk_config_descriptor(const libusb_config_descriptor& config) {
    DescriptorScan scan;
    int32_t best_bytes = -1;  // 0 bytes still beats "nothing found"
    if (config.interface == nullptr) return scan;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& intf = config.interface[i];
        if (intf.num_altsetting < 1 || intf.altsetting == nullptr) continue;
        const libusb_interface_descriptor& first = intf.altsetting[0];
        if (first.bInterfaceClass != CC_VIDEO) continue;
        if (first.bInterfaceSubClass == SC_VIDEOCONTROL) {
            take_video_control(first, scan);
        } else if (first.bInterfaceSubClass == SC_VIDEOSTREAMING) {
            take_video_streaming(intf, best_bytes, scan);
        }
    }
    return scan;
}

bool scan_complete(const DescriptorScan& scan) {
    return scan.vc_if != -1 && scan.vs_if != -1 && scan.alt_setting != -1 && scan.video_ep != 0;
}

std::string exclusive_mode_line(const DescriptorScan& scan) {
    return "STATUS libusb exclusive mode; VC if=" + std::to_string(scan.vc_if) + " VS if=" +
           std::to_string(scan.vs_if) + " alt=" + std::to_string(scan.alt_setting) + " video_ep=0x" +
           hex_lower(scan.video_ep) + " status_ep=0x" + hex_lower(scan.status_ep);
}

std::vector<FrameDesc> scan_descriptors(libusb_device_handle* handle, SharedState& state) {
    libusb_device* device = libusb_get_device(handle);
    libusb_config_descriptor* raw_config = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw_config) != LIBUSB_SUCCESS || raw_config == nullptr) {
        throw std::runtime_error("libusb_get_active_config_descriptor failed");
    }
    std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree> config(raw_config);
    DescriptorScan scan = walk_config_descriptor(*config);
    config.reset();

    if (!scan_complete(scan)) {
        throw std::runtime_error("Could not find UVC VideoControl/VideoStreaming isochronous endpoints");
    }
    state.vc_if = scan.vc_if;
    state.status_ep = scan.status_ep;
    state.status_ep_size = scan.status_ep_size;
    state.vs_if = scan.vs_if;
    state.alt_setting = scan.alt_setting;
    state.video_ep = scan.video_ep;
    state.payload_size = scan.payload_size;
    log_line(exclusive_mode_line(scan));
    return std::move(scan.frames);
}

void select_frame(const std::vector<FrameDesc>& frames, const Options& options, SharedState& state) {
    const int32_t fps = options.fps < 1 ? 1 : options.fps;
    state.interval = 10000000u / static_cast<uint32_t>(fps);

    if (frames.empty()) {
        // No MJPEG descriptors could be read: ask for the first format and
        // frame at the requested size and let the camera's GET_CUR answer
        // (which the commit echoes) correct it.
        state.format_index = 1;
        state.frame_index = 1;
        state.width = options.width;
        state.height = options.height;
        state.max_frame_size =
            static_cast<uint32_t>(options.width) * static_cast<uint32_t>(options.height) * 2u;
        return;
    }

    const FrameDesc* chosen = nullptr;
    for (const FrameDesc& f : frames) {
        if (f.width == static_cast<uint32_t>(options.width) && f.height == static_cast<uint32_t>(options.height)) {
            chosen = &f;
            break;
        }
    }
    if (chosen == nullptr) {
        const int64_t target = static_cast<int64_t>(options.width) * static_cast<int64_t>(options.height);
        auto distance = [target](const FrameDesc& f) {
            const int64_t d = static_cast<int64_t>(f.width) * static_cast<int64_t>(f.height) - target;
            return d < 0 ? -d : d;
        };
        chosen = &frames.front();
        for (const FrameDesc& f : frames) {
            if (distance(f) < distance(*chosen)) chosen = &f;
        }
    }

    state.format_index = chosen->format_index;
    state.frame_index = chosen->frame_index;
    state.width = static_cast<int32_t>(chosen->width);
    state.height = static_cast<int32_t>(chosen->height);
    // Some cameras leave dwMaxVideoFrameBufferSize 0; an uncompressed YUY2
    // image of the size is a safe upper bound for an MJPEG one.
    state.max_frame_size = chosen->max_frame_size != 0 ? chosen->max_frame_size : chosen->width * chosen->height * 2u;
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
        throw std::runtime_error(std::string("claim interface failed: ") + libusb_error_name(rc));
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

std::array<uint8_t, probe_block_size> build_probe_block(const SharedState& state) {
    std::array<uint8_t, probe_block_size> block{};
    write_le16(&block[0], 1);  // bmHint: dwFrameInterval shall be kept fixed
    block[2] = state.format_index;
    block[3] = state.frame_index;
    write_le32(&block[4], state.interval);
    write_le32(&block[18], state.max_frame_size);
    write_le32(&block[22], static_cast<uint32_t>(state.payload_size));
    return block;
}

uint16_t commit_length(int get_cur_result) {
    if (get_cur_result <= 0) return static_cast<uint16_t>(probe_block_size_uvc10);
    return static_cast<uint16_t>(get_cur_result);
}

std::string commit_line(const SharedState& state) {
    return "STATUS UVC commit: format=" + std::to_string(state.format_index) + " frame=" +
           std::to_string(state.frame_index) + " " + std::to_string(state.width) + "x" +
           std::to_string(state.height) + " interval=" + std::to_string(state.interval) + " payload=" +
           std::to_string(state.payload_size) + " alt=" + std::to_string(state.alt_setting) + " ep=0x" +
           hex_lower(state.video_ep);
}

void negotiate_stream(libusb_device_handle* handle, SharedState& state) {
    {
        std::array<uint8_t, probe_block_size> probe = build_probe_block(state);
        // The camera's answer to the probe, which is what gets committed: it
        // may have adjusted the interval or the payload size to what it can do.
        std::array<uint8_t, probe_block_size> current{};

        int rc = stream_control_with_fallback(handle, REQ_CLASS_INTERFACE_OUT, SET_CUR, state.vs_if, probe.data());
        if (rc < 0) {
            log_line(std::string("ERROR VS_PROBE SET_CUR failed: ") + libusb_error_name(rc));
            throw std::runtime_error("UVC stream negotiation failed");
        }
        rc = stream_control_with_fallback(handle, REQ_CLASS_INTERFACE_IN, GET_CUR, state.vs_if, current.data());
        if (rc < 0) {
            log_line(std::string("ERROR VS_PROBE GET_CUR failed: ") + libusb_error_name(rc));
            throw std::runtime_error("UVC stream negotiation failed");
        }
        rc = stream_control(handle, REQ_CLASS_INTERFACE_OUT, SET_CUR, VS_COMMIT_CONTROL, state.vs_if, current.data(),
                            commit_length(rc));
        if (rc < 0) {
            log_line(std::string("ERROR VS_COMMIT SET_CUR failed: ") + libusb_error_name(rc));
            throw std::runtime_error("UVC stream negotiation failed");
        }
        log_line(commit_line(state));
    }

    // A camera unplugged since the commit: libusb 1.0.26 answers the request
    // with NO_DEVICE but leaves its device lock in a state that makes the
    // later libusb_close abort. kernel_driver_active tells a gone device
    // without taking that lock, so the request is not made at all.
    if (libusb_kernel_driver_active(handle, state.vs_if) == LIBUSB_ERROR_NO_DEVICE) {
        throw std::runtime_error(std::string("set alt setting failed: ") + libusb_error_name(LIBUSB_ERROR_NO_DEVICE));
    }
    const int rc = libusb_set_interface_alt_setting(handle, state.vs_if, state.alt_setting);
    if (rc != LIBUSB_SUCCESS) {
        throw std::runtime_error(std::string("set alt setting failed: ") + libusb_error_name(rc));
    }
}
