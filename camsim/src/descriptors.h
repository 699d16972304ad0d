// USB and UVC descriptors of the emulated camera: building the default set as bytes, and
// deriving everything the emulator needs (interfaces, endpoints, formats, frames) back from
// whatever bytes it serves. Both the default camera and a camera loaded from a descriptor dump
// go through the same parser, so the emulator never relies on constants of the default camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camsim {

using Bytes = std::vector<uint8_t>;

// What the default descriptor builder is asked to produce.
struct FrameSize {
    uint16_t width = 0;
    uint16_t height = 0;
};

// A video function of a composite built camera: a VideoControl interface, its streaming
// interface and, optionally, a status endpoint. Formats: "mjpeg", "yuy2", "h264", "h265"
// (frame based), "h264_uvc15" (the UVC 1.5 H.264 payload format).
struct FunctionParams {
    std::vector<std::string> formats{"mjpeg"};
    bool status_endpoint = true;
};

struct DefaultCameraParams {
    uint16_t vid = 0x1b3f;
    uint16_t pid = 0x2002;
    uint16_t bcd_uvc = 0x0110;
    bool yuy2_first = false;  // an uncompressed YUY2 format before the MJPEG one
    std::vector<FrameSize> mjpeg_sizes{{640, 480}, {1280, 720}, {1920, 1080}};
    std::vector<uint32_t> intervals{333333, 666666};
    std::vector<uint16_t> iso_max_packet{0x0080, 0x0200, 0x0400, 0x0B00, 0x1400};
    bool status_endpoint = true;
    uint8_t status_ep = 0x83;
    uint16_t status_ep_size = 16;
    uint8_t video_ep = 0x81;
    // bmControls of the camera terminal (3 bytes) and the processing unit (2 bytes; 3 when a
    // bit above 15 is set): brightness only by default.
    uint32_t ct_controls = 0;
    uint32_t pu_controls = 0x0001;
    // The kinds of camera beyond the default one. The speed (Mbit/s: 12, 480, 5000) decides
    // bcdUSB, packet sizes and SuperSpeed companions; "bulk" streams through a bulk endpoint
    // on alt 0 instead of isochronous alt settings.
    int speed = 480;
    bool bulk = false;
    uint16_t bulk_max_packet = 0;  // 0: the speed's largest (64, 512, 1024)
    uint8_t bulk_max_burst = 0;    // SuperSpeed bulk companion bMaxBurst
    // Formats of the first streaming interface; empty: MJPEG (after YUY2 with yuy2_first).
    std::vector<std::string> formats;
    // Further video functions after the first (each a VideoControl with one streaming
    // interface and its own interface association), and interfaces of other classes.
    std::vector<FunctionParams> more_functions;
    bool audio = false;  // audio control + audio streaming (isochronous IN microphone)
    bool hid = false;    // a HID interface with an interrupt IN endpoint
    // Still images of the first streaming interface: bStillCaptureMethod (0: none; 1: a
    // video frame, no still descriptors; 2, the default: a still on the video endpoint; 3:
    // over a bulk still endpoint) and the still sizes each MJPEG format's still frame
    // descriptor lists (empty: the video sizes).
    uint8_t still_method = 2;
    std::vector<FrameSize> still_sizes;
    uint8_t still_ep = 0x82;  // method 3's bulk IN endpoint, in every alt setting
};

Bytes build_device_descriptor(const DefaultCameraParams& p);
Bytes build_config_descriptor(const DefaultCameraParams& p);

// mjpeg and uncompressed are generated as real images; frame_based (UVC 1.1 frame based,
// H.264/H.265 by GUID) and h264 (the UVC 1.5 H.264 payload format) stream coded-looking
// frames that are not JPEG; other formats (DV, MPEG-2 TS, ...) are not offered for streaming.
enum class FormatKind { mjpeg, uncompressed, frame_based, h264, other };

struct FrameDescr {
    uint8_t index = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t max_frame_size = 0;  // dwMaxVideoFrameBufferSize
    uint32_t default_interval = 0;
    // Discrete intervals; for a continuous range (bFrameIntervalType 0) min, max, step.
    std::vector<uint32_t> intervals;
    bool continuous = false;
};

struct FormatDescr {
    uint8_t index = 0;
    FormatKind kind = FormatKind::other;
    uint8_t default_frame = 1;
    uint8_t bits_per_pixel = 0;  // uncompressed only
    std::string fourcc;          // from the GUID ("YUY2", "H264", ...) or "MJPG"
    std::vector<FrameDescr> frames;
    // Its still image frame descriptor (VS_STILL_IMAGE_FRAME), when it has one: the image
    // sizes (bFrameIndex of a still probe counts from 1), the compression values, and the
    // bulk still endpoint of method 3 (0 for method 2).
    std::vector<FrameSize> still_sizes;
    std::vector<uint8_t> still_compressions;
    uint8_t still_endpoint = 0;
};

const char* format_kind_name(FormatKind k);

// Speeds as sysfs reports them (Mbit/s).
constexpr int full_speed = 12;
constexpr int high_speed = 480;
constexpr int super_speed = 5000;

struct EndpointDescr {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t max_packet = 0;  // raw wMaxPacketSize
    uint8_t interval = 0;
    // SuperSpeed endpoint companion (USB 3.2, 9.6.7), when one follows the endpoint.
    bool companion = false;
    uint8_t max_burst = 0;      // bMaxBurst: packets per burst - 1
    uint8_t ss_attributes = 0;  // bmAttributes: Mult (iso, bits 1-0), MaxStreams (bulk)
    uint16_t ss_bytes_per_interval = 0;
    Bytes extra;                                     // descriptors after the endpoint (libusb's endpoint "extra")
    uint8_t type() const { return attributes & 3; }  // 0 ctrl, 1 iso, 2 bulk, 3 int
    bool in() const { return (address & 0x80) != 0; }
    // Bytes per (micro)frame at high speed: bits 12-11 count additional transactions.
    uint32_t bytes_per_interval() const { return (((max_packet >> 11) & 3u) + 1u) * (max_packet & 0x7ffu); }
    // Bytes per service interval at a speed: full speed one packet of up to 1023 bytes per
    // frame; high speed up to 3 packets per microframe; SuperSpeed the companion's
    // wBytesPerInterval (periodic endpoints; without a companion: Mult, burst and packet).
    uint32_t bytes_per_interval(int speed) const;
    // Largest packet: wMaxPacketSize bits 10-0.
    uint16_t packet_size() const { return uint16_t(max_packet & 0x7ffu); }
    // The service interval of a periodic endpoint: 2^(bInterval-1) microframes at high and
    // SuperSpeed, bInterval 1 ms frames (iso: 2^(bInterval-1) frames) at full speed.
    int64_t interval_ns(int speed) const;
};

struct AltSetting {
    uint8_t number = 0;  // bInterfaceNumber
    uint8_t alt = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointDescr> endpoints;
    Bytes extra;  // class-specific descriptors following the interface descriptor
};

struct InterfaceDescr {
    uint8_t number = 0;
    std::vector<AltSetting> alts;  // in the order met
    const AltSetting* find_alt(uint8_t alt) const;
};

enum class UvcRole { none, video_control, video_streaming };

struct Entity {
    uint8_t id = 0;
    uint8_t subtype = 0;  // VC_INPUT_TERMINAL, VC_PROCESSING_UNIT, VC_EXTENSION_UNIT...
    Bytes controls;       // bmControls bit map
};

struct StreamingInterface {
    uint8_t number = 0;
    uint8_t endpoint = 0;  // from the VS input header (0 if there is none)
    std::vector<FormatDescr> formats;
    int vc_interface = -1;      // the VideoControl interface whose header lists it
    uint16_t bcd_uvc = 0x0100;  // of that VideoControl interface
    // Bulk streaming: the endpoint is a bulk IN endpoint of alt 0 (no isochronous alt
    // settings); the camera streams from the commit on.
    bool bulk = false;
    uint16_t bulk_max_packet = 0;
    uint8_t still_method = 0;  // the input header's bStillCaptureMethod
    const FormatDescr* find_format(uint8_t index) const;
    bool offers(FormatKind k) const;
    // Probe/commit block length of its UVC version: 26 (1.0), 34 (1.1), 48 (1.5).
    size_t probe_length() const;
};

// One video function: a VideoControl interface with its entities, status endpoint and the
// streaming interfaces its header lists (baInterfaceNr).
struct VideoFunction {
    uint8_t vc_interface = 0;
    uint16_t bcd_uvc = 0x0100;
    uint32_t clock_frequency = 0;
    std::vector<Entity> entities;
    uint8_t status_ep = 0;  // interrupt IN endpoint; 0 = none
    uint16_t status_ep_size = 0;
    std::vector<uint8_t> streaming;
    const Entity* find_entity(uint8_t id) const;
};

// Everything the emulator derives from the descriptors it serves.
struct DeviceModel {
    Bytes device_descriptor;
    // The configuration as the kernel keeps it and sysfs serves it: cut after the last
    // descriptor that parsed (see cut_configuration). raw_config is what the device itself
    // answers to GET_DESCRIPTOR.
    Bytes config_descriptor;
    Bytes raw_config;
    std::vector<std::string> notes;  // what the kernel would log about the cut
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t bcd_usb = 0;
    uint8_t max_packet0 = 64;
    uint8_t configuration_value = 1;
    uint8_t i_manufacturer = 0, i_product = 0, i_serial = 0;
    std::vector<InterfaceDescr> interfaces;
    // The first video function's values (most cameras have one), -1 / 0 without any.
    int vc_interface = -1;
    uint16_t bcd_uvc = 0x0100;
    uint32_t clock_frequency = 0;
    std::vector<Entity> entities;
    uint8_t status_ep = 0;  // interrupt IN endpoint of VideoControl; 0 = none
    uint16_t status_ep_size = 0;
    std::vector<VideoFunction> functions;  // every VideoControl interface, in order
    std::vector<StreamingInterface> streaming;
    int speed = high_speed;       // Mbit/s the device runs at (set by whoever plays it)
    bool has_companions = false;  // SuperSpeed endpoint companions were served
    Bytes bos;                    // BOS descriptor set answered to GET_DESCRIPTOR(BOS); may be empty

    const InterfaceDescr* find_interface(uint8_t number) const;
    const StreamingInterface* find_streaming(uint8_t number) const;
    // The interface that owns endpoint ep in some alt setting, or -1.
    int interface_of_endpoint(uint8_t ep) const;
    const Entity* find_entity(uint8_t id) const;  // in the first video function
    UvcRole role_of(uint8_t number) const;
    // The video function an interface belongs to (its VideoControl or one of its streaming
    // interfaces), or nullptr.
    const VideoFunction* function_of(uint8_t number) const;
    // Probe/commit block length of the first function's UVC version: 26, 34 or 48.
    size_t probe_length() const;
    // ... of the VideoControl that owns streaming interface vs_if.
    size_t probe_length(uint8_t vs_if) const;
    // Bytes an endpoint carries per service interval at the model's speed.
    uint32_t service_bytes(const EndpointDescr& e) const { return e.bytes_per_interval(speed); }
    int64_t service_interval_ns(const EndpointDescr& e) const { return e.interval_ns(speed); }
    // The endpoint descriptor of address ep in (interface, alt), or nullptr.
    const EndpointDescr* find_endpoint(uint8_t ifnum, uint8_t alt, uint8_t ep) const;
};

// The speed a device with these descriptors runs at when nobody says otherwise: SuperSpeed
// when bcdUSB is 3.0 or later and the endpoints have companions, else high speed.
int default_speed(const DeviceModel& m);

// Cuts a configuration the way Linux's usb_get_configuration/usb_parse_configuration do:
// at most wTotalLength bytes (at least the 9 of the header), and then only up to the first
// descriptor whose bLength is below 2 or runs past the end ("invalid descriptor ... skipping
// remainder of the config"); a lone trailing byte is dropped ("excess byte"). Notes say
// what was cut. Returns an empty vector when the header itself is not a configuration.
Bytes cut_configuration(const Bytes& cfg, std::vector<std::string>* notes);

// Parses a device descriptor (18 bytes) and a whole configuration descriptor. Returns the
// model, or an error text in *error. A configuration that is cut short or carries broken
// descriptors is cut as the kernel cuts it; one without any video function is a valid
// device too (no functions, no streaming interfaces).
std::optional<DeviceModel> parse_descriptors(const Bytes& dev, const Bytes& cfg, std::string* error);

// Reads a descriptor file: raw binary, or hex text (whitespace, commas and "0x" allowed).
std::optional<Bytes> read_descriptor_file(const std::string& path, std::string* error);

std::string to_hex(const uint8_t* data, size_t n, bool spaced = false);
inline std::string to_hex(const Bytes& b, bool spaced = false) { return to_hex(b.data(), b.size(), spaced); }
std::optional<Bytes> from_hex(const std::string& text);

inline void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace camsim
