// A configuration descriptor, given as the bytes a camera sends, turned
// into the libusb_config_descriptor that libusb 1.0.26 would hand over
// (descriptor.c: parse_configuration, parse_interface, parse_endpoint), so
// that the descriptor walk can be run over real cameras' bytes without a
// device. The rules that matter to the walk:
//  - descriptors between the configuration and the first interface are the
//    configuration's extra bytes;
//  - after an interface descriptor, everything up to the next interface,
//    endpoint, configuration or device descriptor is that alternate
//    setting's extra bytes; after an endpoint, likewise the endpoint's (an
//    interface association before the next function's interfaces lands
//    there, and so do class-specific descriptors a camera puts after its
//    endpoint, and a SuperSpeed endpoint companion);
//  - an interface descriptor with the same bInterfaceNumber right after an
//    alternate setting is the next alternate setting;
//  - where libusb would fail or stop, parsing stops with what it has.
// Every extra block is an allocation of exactly its size, so that a
// sanitizer build sees a read one byte past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <libusb.h>

namespace config_bytes {

struct Parsed {
    std::deque<std::unique_ptr<uint8_t[]>> blocks;
    std::deque<std::vector<libusb_endpoint_descriptor>> endpoints;
    std::deque<std::vector<libusb_interface_descriptor>> alts;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor config{};
};

namespace detail {

inline bool proper(uint8_t type) {
    return type == LIBUSB_DT_INTERFACE || type == LIBUSB_DT_ENDPOINT || type == LIBUSB_DT_CONFIG ||
           type == LIBUSB_DT_DEVICE;
}

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool failed = false;
    size_t left() const { return size - pos; }
};

// Skips class and vendor descriptors up to the next proper one; returns the
// skipped bytes as an exact copy (null when none).
inline const uint8_t* take_extra(Parsed& out, Cursor& c, int& length) {
    const size_t begin = c.pos;
    while (c.left() >= 2) {
        const uint8_t b = c.data[c.pos];
        if (b < 2) {
            c.failed = true;  // libusb: LIBUSB_ERROR_IO, nothing is handed over
            break;
        }
        if (b > c.left()) {
            c.pos = c.size;  // libusb: a short read ends the parse
            c.failed = true;
            break;
        }
        if (proper(c.data[c.pos + 1])) break;
        c.pos += b;
    }
    const size_t end = c.failed ? begin : c.pos;
    length = static_cast<int>(end - begin);
    if (length == 0) return nullptr;
    out.blocks.emplace_back(new uint8_t[static_cast<size_t>(length)]);
    std::memcpy(out.blocks.back().get(), c.data + begin, static_cast<size_t>(length));
    return out.blocks.back().get();
}

}  // namespace detail

// Null when libusb would refuse the whole descriptor. Above the complexity
// ceiling on purpose: it follows libusb 1.0.26's parse_configuration step for
// step (configuration, interfaces, endpoints), so that the two read side by side.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
inline std::unique_ptr<Parsed> parse(const uint8_t* data, size_t size) {
    using namespace detail;
    if (size < LIBUSB_DT_CONFIG_SIZE || data[1] != LIBUSB_DT_CONFIG || data[0] < LIBUSB_DT_CONFIG_SIZE ||
        data[0] > size)
        return nullptr;
    auto out = std::make_unique<Parsed>();
    libusb_config_descriptor& config = out->config;
    config.bLength = data[0];
    config.bDescriptorType = data[1];
    config.wTotalLength = static_cast<uint16_t>(data[2] | (data[3] << 8));
    config.bNumInterfaces = data[4];
    config.bConfigurationValue = data[5];
    config.bmAttributes = data[7];
    config.MaxPower = data[8];
    // libusb reads no more than wTotalLength.
    Cursor c{data, size < config.wTotalLength ? size : config.wTotalLength};
    if (c.size < config.bLength) return nullptr;
    c.pos = config.bLength;

    std::vector<uint8_t> config_extra;
    for (int i = 0; i < config.bNumInterfaces && !c.failed; ++i) {
        int length = 0;
        const uint8_t* extra = take_extra(*out, c, length);
        if (c.failed) break;
        if (extra != nullptr) config_extra.insert(config_extra.end(), extra, extra + length);

        std::vector<libusb_interface_descriptor> alts;
        int number = -1;
        while (c.left() >= LIBUSB_DT_INTERFACE_SIZE && !c.failed) {
            const uint8_t* d = c.data + c.pos;
            if (d[1] != LIBUSB_DT_INTERFACE || d[0] < LIBUSB_DT_INTERFACE_SIZE || d[0] > c.left()) break;
            if (number != -1 && d[2] != number) break;
            if (d[4] > 32) {  // USB_MAXENDPOINTS
                c.failed = true;
                break;
            }
            number = d[2];
            libusb_interface_descriptor alt{};
            alt.bLength = d[0];
            alt.bDescriptorType = d[1];
            alt.bInterfaceNumber = d[2];
            alt.bAlternateSetting = d[3];
            alt.bNumEndpoints = d[4];
            alt.bInterfaceClass = d[5];
            alt.bInterfaceSubClass = d[6];
            alt.bInterfaceProtocol = d[7];
            alt.iInterface = d[8];
            c.pos += d[0];
            alt.extra = take_extra(*out, c, alt.extra_length);

            std::vector<libusb_endpoint_descriptor> eps;
            for (int e = 0; e < alt.bNumEndpoints && !c.failed; ++e) {
                if (c.left() < 2) break;
                const uint8_t* p = c.data + c.pos;
                if (p[1] != LIBUSB_DT_ENDPOINT || p[0] > c.left()) break;
                if (p[0] < LIBUSB_DT_ENDPOINT_SIZE) {
                    c.failed = true;
                    break;
                }
                libusb_endpoint_descriptor ep{};
                ep.bLength = p[0];
                ep.bDescriptorType = p[1];
                ep.bEndpointAddress = p[2];
                ep.bmAttributes = p[3];
                ep.wMaxPacketSize = static_cast<uint16_t>(p[4] | (p[5] << 8));
                ep.bInterval = p[6];
                if (p[0] >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
                    ep.bRefresh = p[7];
                    ep.bSynchAddress = p[8];
                }
                c.pos += p[0];
                ep.extra = take_extra(*out, c, ep.extra_length);
                eps.push_back(ep);
            }
            alt.bNumEndpoints = static_cast<uint8_t>(eps.size());
            out->endpoints.push_back(std::move(eps));
            alt.endpoint = out->endpoints.back().empty() ? nullptr : out->endpoints.back().data();
            alts.push_back(alt);
        }
        if (alts.empty() || c.failed) break;
        out->alts.push_back(std::move(alts));
        libusb_interface intf{};
        intf.altsetting = out->alts.back().data();
        intf.num_altsetting = static_cast<int>(out->alts.back().size());
        out->interfaces.push_back(intf);
    }
    if (c.failed) return nullptr;
    // libusb counts only the interfaces it found.
    config.bNumInterfaces = static_cast<uint8_t>(out->interfaces.size());
    config.interface = out->interfaces.empty() ? nullptr : out->interfaces.data();
    if (!config_extra.empty()) {
        out->blocks.emplace_back(new uint8_t[config_extra.size()]);
        std::memcpy(out->blocks.back().get(), config_extra.data(), config_extra.size());
        config.extra = out->blocks.back().get();
        config.extra_length = static_cast<int>(config_extra.size());
    }
    return out;
}

}  // namespace config_bytes
