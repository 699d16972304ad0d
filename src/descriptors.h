// The one reader of descriptor bytes. libusb parses the standard
// descriptors (configuration, interface, endpoint) into records and hands
// every other descriptor over as the "extra" bytes of the record it follows;
// the UVC class-specific descriptors (the VideoControl header and units, the
// VideoStreaming formats and frames) and the interface associations live
// there. Streaming, `--list` and the controls table all read them through
// for_each_descriptor, so a damaged descriptor ends every walk at the same
// place, and through the readers below, so a format or a frame means the
// same thing to each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared_state.h"

struct libusb_interface_descriptor;

// One descriptor: `length` (its bLength, at least 2) bytes at `d`.
struct Descriptor {
    const uint8_t* d = nullptr;
    size_t length = 0;

    uint8_t type() const { return d[1]; }
    // bDescriptorSubtype of a class-specific descriptor; 0 when it has none.
    uint8_t subtype() const { return length >= 3 ? d[2] : 0; }
    bool class_interface(uint8_t wanted_subtype) const;
};

// The shortest header a walk steps over. Every USB descriptor starts with
// bLength and bDescriptorType, so libusb steps over any of 2 bytes or more;
// a UVC class-specific descriptor has its bDescriptorSubtype as well, so in
// the class-specific bytes of a VideoControl or VideoStreaming interface one
// shorter than 3 is damaged and the walk cannot trust the lengths after it.
constexpr size_t usb_header_length = 2;
constexpr size_t class_header_length = 3;

// Calls visit(Descriptor) for each descriptor of `bytes` in turn, the way
// libusb's parser walks extra bytes: a descriptor must hold its header
// (bLength >= header_length) and end inside the bytes; the first that does
// not ends the walk, keeping what came before, and so do fewer bytes left
// than a header. A visitor returning false stops the walk there. Reads no
// byte outside `bytes`.
template <typename Visit>
void for_each_descriptor(std::span<const uint8_t> bytes, size_t header_length, Visit&& visit) {
    size_t at = 0;
    while (bytes.size() - at >= header_length) {
        const size_t length = bytes[at];
        if (length < header_length || length > bytes.size() - at) return;
        if (!visit(Descriptor{bytes.data() + at, length})) return;
        at += length;
    }
}

// `length` bytes at `p`, where `p` may be null when `length` is 0 (libusb's
// extra of a record without any).
std::span<const uint8_t> descriptor_bytes(const uint8_t* p, size_t length);

// The class-specific bytes of an alternate setting: those after the
// interface descriptor, then those after each of its endpoints. Some
// cameras put their format and frame descriptors after the endpoint, where
// libusb files them under the endpoint.
std::vector<uint8_t> class_specific_bytes(const libusb_interface_descriptor& alt);

// ---------------------------------------------------------------------------
// VideoStreaming: formats and MJPEG frames.

// A VS_FRAME_MJPEG descriptor under an MJPEG format: its size, the largest
// frame it makes and the frame intervals (100 ns units) it offers.
struct MjpegFrameDescriptor {
    FrameDesc frame;                  // format and frame index, size, dwMaxVideoFrameBufferSize
    std::vector<uint32_t> intervals;  // discrete intervals, as many as bLength holds
    bool continuous = false;          // bFrameIntervalType 0: min..max
    bool range_cut = false;           // bFrameIntervalType 0, but bLength ends before min, max and step
    uint32_t min_interval = 0;
    uint32_t max_interval = 0;
};

// Where a walk over the class-specific descriptors of one VideoStreaming
// interface stands.
struct StreamingWalk {
    uint8_t mjpeg_format = 0;  // bFormatIndex of the MJPEG format whose frames follow; 0 for none
    bool any_format = false;   // a video format of any kind was met
    bool mjpeg = false;        // an MJPEG format was met
};

// Reads one descriptor of a VideoStreaming interface. An MJPEG format
// descriptor holding its 11 bytes makes the VS_FRAME_MJPEG descriptors after
// it frames of its bFormatIndex, until the next such format; other formats
// (uncompressed, MPEG-2 TS, DV, frame-based, stream-based, H.264, VP8) and a
// damaged, shorter MJPEG format are counted but change nothing, since their
// own frames have other subtypes. Returns the frame for a VS_FRAME_MJPEG
// that follows an MJPEG format and holds its fixed 26 bytes; nothing for
// any other descriptor. `--list` and streaming thus see the same frames.
std::optional<MjpegFrameDescriptor> read_streaming_descriptor(const Descriptor& d, StreamingWalk& walk);

// Walks the class-specific descriptors that follow a VideoStreaming
// interface descriptor (`length` bytes at `extra`) and appends one FrameDesc
// per MJPEG frame read_streaming_descriptor finds. Stops at the first
// malformed descriptor, keeping what it found before. `extra` may be null
// when length is 0.
void walk_mjpeg_frames(const uint8_t* extra, size_t length, std::vector<FrameDesc>& frames);

// What a walk over the class-specific bytes of one VideoStreaming interface
// found: the video formats of any kind, and whether one of them is MJPEG.
struct FormatKinds {
    bool any = false;
    bool mjpeg = false;
};

// Walks the same bytes as walk_mjpeg_frames (stopping where it stops) for
// format descriptors.
FormatKinds walk_format_kinds(const uint8_t* extra, size_t length);

// ---------------------------------------------------------------------------
// VideoStreaming: still images.

struct StillSize {
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const StillSize&) const = default;
};

// A VS_STILL_IMAGE_FRAME descriptor that follows an MJPEG format's frames:
// the still sizes a still probe's bFrameIndex counts (from 1) and, for a
// camera of still method 3, the bulk endpoint the stills come over (0 when
// they come over the video endpoint).
struct StillFrameDescriptor {
    uint8_t format_index = 0;
    uint8_t endpoint = 0;
    std::vector<StillSize> sizes;
    uint8_t compressions = 0;  // bNumCompressionPattern: how many compression indexes a probe may name
};

// What one VideoStreaming interface says of still images: bStillCaptureMethod
// of its input header (0: none; 1: the host takes a video frame; 2: a still
// between the video frames on the video endpoint; 3: a still over a bulk
// still endpoint) and the still image frame descriptor of each MJPEG format
// that has one.
struct StillImages {
    uint8_t method = 0;
    std::vector<StillFrameDescriptor> frames;
};

// Walks the same bytes as walk_mjpeg_frames (stopping where it stops) for
// the input header and the still image frame descriptors. A still image
// frame descriptor belongs to the format it follows; one that follows a
// format other than MJPEG, or is cut short of the sizes it announces, is
// passed over (the sizes it does hold are not trusted either).
StillImages walk_still_images(const uint8_t* extra, size_t length);

// ---------------------------------------------------------------------------
// VideoControl and the configuration.

// The class-specific VC_HEADER of a VideoControl interface: the UVC version
// and the VideoStreaming interfaces it owns (baInterfaceNr, as many as
// bInCollection names and bLength holds).
struct VideoControlHeader {
    bool found = false;
    uint16_t bcd_uvc = 0;
    std::vector<uint8_t> streaming_interfaces;
};

// The first VC_HEADER in the bytes; `found` false when there is none or it
// is shorter than its fixed 12 bytes.
VideoControlHeader read_video_control_header(const uint8_t* extra, size_t length);

// An interface association descriptor: the function's interfaces are
// first_interface .. first_interface + interface_count - 1.
struct InterfaceAssociation {
    uint8_t first_interface = 0;
    uint8_t interface_count = 0;
};

// Appends every interface association descriptor in the bytes. libusb hands
// them over as extra bytes of whatever precedes them: the configuration,
// or the last interface or endpoint of the function before.
void walk_interface_associations(const uint8_t* extra, size_t length, std::vector<InterfaceAssociation>& out);
