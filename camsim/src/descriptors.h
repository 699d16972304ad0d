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
};

Bytes build_device_descriptor(const DefaultCameraParams& p);
Bytes build_config_descriptor(const DefaultCameraParams& p);

enum class FormatKind { mjpeg, uncompressed, other };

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
    std::vector<FrameDescr> frames;
};

struct EndpointDescr {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t max_packet = 0;  // raw wMaxPacketSize
    uint8_t interval = 0;
    uint8_t type() const { return attributes & 3; }  // 0 ctrl, 1 iso, 2 bulk, 3 int
    bool in() const { return (address & 0x80) != 0; }
    // Bytes per (micro)frame: bits 12-11 count additional transactions.
    uint32_t bytes_per_interval() const { return (((max_packet >> 11) & 3u) + 1u) * (max_packet & 0x7ffu); }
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
    const FormatDescr* find_format(uint8_t index) const;
};

// Everything the emulator derives from the descriptors it serves.
struct DeviceModel {
    Bytes device_descriptor;
    Bytes config_descriptor;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t bcd_usb = 0;
    uint8_t max_packet0 = 64;
    uint8_t configuration_value = 1;
    uint8_t i_manufacturer = 0, i_product = 0, i_serial = 0;
    std::vector<InterfaceDescr> interfaces;
    int vc_interface = -1;
    uint16_t bcd_uvc = 0x0100;
    uint32_t clock_frequency = 0;
    std::vector<Entity> entities;
    uint8_t status_ep = 0;  // interrupt IN endpoint of VideoControl; 0 = none
    uint16_t status_ep_size = 0;
    std::vector<StreamingInterface> streaming;

    const InterfaceDescr* find_interface(uint8_t number) const;
    const StreamingInterface* find_streaming(uint8_t number) const;
    // The interface that owns endpoint ep in some alt setting, or -1.
    int interface_of_endpoint(uint8_t ep) const;
    const Entity* find_entity(uint8_t id) const;
    UvcRole role_of(uint8_t number) const;
    // Probe/commit block length of this camera's UVC version: 26, 34 or 48.
    size_t probe_length() const;
};

// Parses a device descriptor (18 bytes) and a whole configuration descriptor. Returns the
// model, or an error text in *error.
std::optional<DeviceModel> parse_descriptors(const Bytes& device, const Bytes& config, std::string* error);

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
inline uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace camsim
