#include "descriptors.h"

#include <libusb.h>

#include <algorithm>

#include "le_bytes.h"
#include "uvc.h"

namespace {

// Shortest descriptors whose fields are read. VS_FORMAT_MJPEG is 11 bytes.
// VS_FRAME_MJPEG has a fixed part of 26 bytes (up to bFrameIntervalType)
// that holds its size and dwMaxVideoFrameBufferSize (17-20), then either
// bFrameIntervalType intervals of 4 bytes or, for type 0, min, max and step
// (38 bytes in all). Shorter ones are damaged and are passed over.
constexpr size_t min_mjpeg_format_length = 11;
constexpr size_t min_mjpeg_frame_length = 26;
constexpr size_t min_continuous_frame_length = 38;
// VC_HEADER: bcdUVC at 3, bInCollection at 11, baInterfaceNr from 12.
constexpr size_t min_vc_header_length = 12;
constexpr size_t min_association_length = 4;  // up to bInterfaceCount
// VS_INPUT_HEADER: bStillCaptureMethod at 9, bControlSize at 12.
constexpr size_t min_input_header_length = 13;
// VS_STILL_IMAGE_FRAME: bEndpointAddress at 3, bNumImageSizePatterns at 4,
// then the sizes (4 bytes each) and bNumCompressionPattern.
constexpr size_t min_still_frame_length = 5;

size_t extra_size(int extra_length) { return extra_length > 0 ? static_cast<size_t>(extra_length) : 0; }

// VS_FRAME_MJPEG: bFrameIndex at 3, wWidth at 5, wHeight at 7,
// dwMaxVideoFrameBufferSize at 17, bFrameIntervalType at 25, the intervals
// from 26.
std::optional<MjpegFrameDescriptor> read_mjpeg_frame(const Descriptor& desc, uint8_t format_index) {
    const uint8_t* d = desc.d;
    if (desc.length < min_mjpeg_frame_length) return std::nullopt;
    MjpegFrameDescriptor f;
    f.frame.format_index = format_index;
    f.frame.frame_index = d[3];
    f.frame.width = get_le16(d + 5);
    f.frame.height = get_le16(d + 7);
    f.frame.max_frame_size = get_le32(d + 17);
    const uint8_t type = d[25];
    if (type == 0) {
        f.range_cut = desc.length < min_continuous_frame_length;
        if (f.range_cut) return f;
        f.continuous = true;
        f.min_interval = get_le32(d + 26);
        f.max_interval = get_le32(d + 30);
    } else {
        for (size_t i = 0; i < type && 26 + 4 * i + 4 <= desc.length; ++i)
            f.intervals.push_back(get_le32(d + 26 + 4 * i));
    }
    return f;
}

// VS_STILL_IMAGE_FRAME: the sizes as wWidth, wHeight pairs from 5, then
// bNumCompressionPattern and its compression values.
std::optional<StillFrameDescriptor> read_still_frame(const Descriptor& desc, uint8_t format_index) {
    const uint8_t* d = desc.d;
    if (desc.length < min_still_frame_length) return std::nullopt;
    const size_t count = d[4];
    const size_t compressions_at = min_still_frame_length + 4 * count;
    if (desc.length < compressions_at + 1) return std::nullopt;
    StillFrameDescriptor f;
    f.format_index = format_index;
    f.endpoint = d[3];
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* size = d + min_still_frame_length + 4 * i;
        f.sizes.push_back({get_le16(size), get_le16(size + 2)});
    }
    // bNumCompressionPattern may promise more than bLength holds.
    const size_t listed = d[compressions_at];
    f.compressions = static_cast<uint8_t>(std::min(listed, desc.length - compressions_at - 1));
    return f;
}

}  // namespace

bool Descriptor::class_interface(uint8_t wanted_subtype) const {
    return length >= 3 && d[1] == UVC_CS_INTERFACE && d[2] == wanted_subtype;
}

std::span<const uint8_t> descriptor_bytes(const uint8_t* p, size_t length) {
    if (p == nullptr) return {};
    return {p, length};
}

std::vector<uint8_t> class_specific_bytes(const libusb_interface_descriptor& alt) {
    std::vector<uint8_t> bytes;
    if (alt.extra != nullptr) bytes.insert(bytes.end(), alt.extra, alt.extra + extra_size(alt.extra_length));
    if (alt.endpoint == nullptr) return bytes;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if (ep.extra != nullptr) bytes.insert(bytes.end(), ep.extra, ep.extra + extra_size(ep.extra_length));
    }
    return bytes;
}

std::optional<MjpegFrameDescriptor> read_streaming_descriptor(const Descriptor& d, StreamingWalk& walk) {
    if (d.length < class_header_length || d.type() != UVC_CS_INTERFACE) return std::nullopt;
    if (uvc_is_format_subtype(d.subtype())) {
        walk.any_format = true;
        if (d.subtype() == UVC_VS_FORMAT_MJPEG && d.length >= min_mjpeg_format_length) {
            walk.mjpeg = true;
            walk.mjpeg_format = d.d[3];
        }
        return std::nullopt;
    }
    if (d.subtype() != UVC_VS_FRAME_MJPEG || walk.mjpeg_format == 0) return std::nullopt;
    return read_mjpeg_frame(d, walk.mjpeg_format);
}

void walk_mjpeg_frames(const uint8_t* extra, size_t length, std::vector<FrameDesc>& frames) {
    StreamingWalk walk;
    for_each_descriptor(descriptor_bytes(extra, length), class_header_length, [&](const Descriptor& d) {
        if (const auto f = read_streaming_descriptor(d, walk)) frames.push_back(f->frame);
        return true;
    });
}

FormatKinds walk_format_kinds(const uint8_t* extra, size_t length) {
    StreamingWalk walk;
    for_each_descriptor(descriptor_bytes(extra, length), class_header_length, [&](const Descriptor& d) {
        read_streaming_descriptor(d, walk);
        return true;
    });
    return {walk.any_format, walk.mjpeg};
}

StillImages walk_still_images(const uint8_t* extra, size_t length) {
    StillImages still;
    uint8_t mjpeg_format = 0;  // the MJPEG format the descriptors now follow, 0 after any other
    for_each_descriptor(descriptor_bytes(extra, length), class_header_length, [&](const Descriptor& d) {
        if (d.type() != UVC_CS_INTERFACE) return true;
        if (d.subtype() == UVC_VS_INPUT_HEADER && d.length >= min_input_header_length) {
            still.method = d.d[9];
        } else if (uvc_is_format_subtype(d.subtype())) {
            const bool mjpeg = d.subtype() == UVC_VS_FORMAT_MJPEG && d.length >= min_mjpeg_format_length;
            mjpeg_format = mjpeg ? d.d[3] : 0;
        } else if (d.subtype() == UVC_VS_STILL_IMAGE_FRAME && mjpeg_format != 0) {
            if (auto f = read_still_frame(d, mjpeg_format)) still.frames.push_back(std::move(*f));
        }
        return true;
    });
    return still;
}

VideoControlHeader read_video_control_header(const uint8_t* extra, size_t length) {
    VideoControlHeader header;
    for_each_descriptor(descriptor_bytes(extra, length), class_header_length, [&](const Descriptor& desc) {
        if (!desc.class_interface(UVC_VC_HEADER)) return true;
        const uint8_t* d = desc.d;
        const size_t b = desc.length;
        if (b < min_vc_header_length) return false;
        header.found = true;
        header.bcd_uvc = get_le16(d + 3);
        // bInCollection may promise more interfaces than bLength holds.
        const size_t listed = d[11] < b - min_vc_header_length ? d[11] : b - min_vc_header_length;
        header.streaming_interfaces.assign(d + min_vc_header_length, d + min_vc_header_length + listed);
        return false;
    });
    return header;
}

void walk_interface_associations(const uint8_t* extra, size_t length, std::vector<InterfaceAssociation>& out) {
    // Association descriptors are standard ones, met among any extra bytes.
    for_each_descriptor(descriptor_bytes(extra, length), usb_header_length, [&](const Descriptor& d) {
        if (d.type() == USB_DT_INTERFACE_ASSOCIATION && d.length >= min_association_length)
            out.push_back({d.d[2], d.d[3]});
        return true;
    });
}
