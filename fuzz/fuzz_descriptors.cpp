// libFuzzer target for the descriptor walks: the camera hands us these bytes
// and nothing stops a broken or hostile device from sending any of them.
//
// The first input byte chooses the walk:
//   even: the rest is the class-specific extra bytes of a VideoStreaming
//         interface, walked for MJPEG frames;
//   odd:  the rest describes a configuration as libusb would have parsed it
//         (see build_config), which is then walked whole.
// Every byte array the walks read is a copy in an allocation of exactly its
// size, so that AddressSanitizer reports a read even one byte past the end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libusb.h>

#include "usb_setup.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct ExactBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

ExactBytes exact_copy(const uint8_t* data, size_t size) {
    ExactBytes b;
    b.data.reset(new uint8_t[size]);
    if (size > 0) std::memcpy(b.data.get(), data, size);
    b.size = size;
    return b;
}

// Reads the configuration description front to back; past the end every
// field reads as 0, so any prefix of an input is itself a valid input.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    size_t remaining() const { return size - pos; }
};

// What the walk reads points into these; each vector is sized once so its
// elements never move.
struct Config {
    std::vector<ExactBytes> extras;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor config{};
};

// Layout: interface count (mod 8); per interface its alternate setting count
// (mod 5); per alternate setting bInterfaceNumber, bAlternateSetting,
// bInterfaceClass, bInterfaceSubClass, an endpoint count (mod 5), per
// endpoint bEndpointAddress, bmAttributes and wMaxPacketSize (LE16), then a
// LE16 extra length (cut to what is left) and that many extra bytes.
void build_config(Reader& in, Config& c) {
    const int n_interfaces = in.u8() % 8;
    c.alts.resize(n_interfaces);
    c.interfaces.resize(n_interfaces);
    // At most 8 x 4 alternate settings in all.
    c.extras.reserve(32);
    c.endpoints.reserve(32);
    for (int i = 0; i < n_interfaces; ++i) {
        const int n_alts = in.u8() % 5;
        c.alts[i].resize(n_alts);
        for (int a = 0; a < n_alts; ++a) {
            libusb_interface_descriptor& d = c.alts[i][a];
            d = libusb_interface_descriptor{};
            d.bLength = LIBUSB_DT_INTERFACE_SIZE;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = in.u8();
            d.bAlternateSetting = in.u8();
            d.bInterfaceClass = in.u8();
            d.bInterfaceSubClass = in.u8();
            const int n_eps = in.u8() % 5;
            c.endpoints.emplace_back(n_eps);
            for (libusb_endpoint_descriptor& ep : c.endpoints.back()) {
                ep = libusb_endpoint_descriptor{};
                ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
                ep.bEndpointAddress = in.u8();
                ep.bmAttributes = in.u8();
                ep.wMaxPacketSize = in.u16();
            }
            d.bNumEndpoints = static_cast<uint8_t>(n_eps);
            d.endpoint = n_eps > 0 ? c.endpoints.back().data() : nullptr;

            size_t extra_length = in.u16();
            if (extra_length > in.remaining()) extra_length = in.remaining();
            c.extras.push_back(exact_copy(in.data + in.pos, extra_length));
            in.pos += extra_length;
            d.extra = c.extras.back().data.get();
            d.extra_length = static_cast<int>(extra_length);
        }
        c.interfaces[i].altsetting = n_alts > 0 ? c.alts[i].data() : nullptr;
        c.interfaces[i].num_altsetting = n_alts;
    }
    c.config.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.config.bDescriptorType = LIBUSB_DT_CONFIG;
    c.config.bNumInterfaces = static_cast<uint8_t>(n_interfaces);
    c.config.interface = n_interfaces > 0 ? c.interfaces.data() : nullptr;
}

void check_frames(const std::vector<FrameDesc>& frames, size_t extra_bytes) {
    // One frame per VS_FRAME_MJPEG descriptor, which is at least 26 bytes
    // and always belongs to a format.
    check(frames.size() <= extra_bytes / 26);
    for (const FrameDesc& f : frames) {
        check(f.format_index != 0);
        check(f.width <= 0xFFFF && f.height <= 0xFFFF);
    }
}

// The choice must always land on a listed frame, whatever the request.
void check_selection(const std::vector<FrameDesc>& frames) {
    static const Options requests[] = {
        Options{},
        Options{0, 0, INT32_MIN, INT32_MAX, 0, 40},
        Options{0, 0, -1, -1, INT32_MAX, 40},
        Options{0, 0, 65535, 65535, INT32_MIN, 40},
    };
    for (const Options& o : requests) {
        SharedState state;
        select_frame(frames, o, state);
        if (frames.empty()) continue;
        bool listed = false;
        for (const FrameDesc& f : frames) {
            listed |= f.format_index == state.format_index && f.frame_index == state.frame_index &&
                      static_cast<int32_t>(f.width) == state.width && static_cast<int32_t>(f.height) == state.height;
        }
        check(listed);
    }
}

void fuzz_frame_walk(const uint8_t* data, size_t size) {
    const ExactBytes extra = exact_copy(data, size);
    std::vector<FrameDesc> frames;
    walk_mjpeg_frames(extra.data.get(), extra.size, frames);
    check_frames(frames, extra.size);
    check_selection(frames);
}

void fuzz_config_walk(const uint8_t* data, size_t size) {
    const ExactBytes input = exact_copy(data, size);
    Reader in{input.data.get(), input.size};
    Config c;
    build_config(in, c);
    const DescriptorScan scan = walk_config_descriptor(c.config);

    size_t extra_bytes = 0;
    for (const ExactBytes& e : c.extras) extra_bytes += e.size;
    check_frames(scan.frames, extra_bytes);
    // An interrupt IN endpoint always has bit 7 set, so "no status
    // endpoint" and the default size go together.
    check(scan.status_ep == 0 ? scan.status_ep_size == 16 : scan.status_ep_size >= 8);
    if (scan_complete(scan)) {
        check((scan.video_ep & 0x80) != 0);
        check(scan.payload_size >= 512 && scan.payload_size <= 4 * 0x7FF);
        check(!exclusive_mode_line(scan).empty());
    }
    check_selection(scan.frames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        fuzz_frame_walk(data + 1, size - 1);
    } else {
        fuzz_config_walk(data + 1, size - 1);
    }
    return 0;
}
