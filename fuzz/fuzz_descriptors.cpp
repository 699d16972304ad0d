// libFuzzer target for the descriptor walks: the camera hands us these bytes
// and nothing stops a broken or hostile device from sending any of them.
//
// The first input byte chooses the walk:
//   even: the rest is class-specific extra bytes, walked for MJPEG frames,
//         for format kinds, for a VideoControl header's interface list, for
//         interface association descriptors, for the listing's modes, the
//         control units and the zoom buttons' control;
//   odd, bit 1 clear: the rest describes a configuration as libusb would
//         have parsed it (see build_config), which is then walked whole;
//   odd, bit 1 set: the rest is a configuration descriptor as a camera
//         sends it, parsed as libusb 1.0.26 parses it (endpoint extra bytes
//         with companions and formats after the endpoint, associations
//         between functions) and walked whole.
// Every byte array the walks read is a copy in an allocation of exactly its
// size, so that AddressSanitizer reports a read even one byte past the end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

#include "../tests/unit/config_bytes.h"
#include "buttons.h"
#include "camera_list.h"
#include "stills.h"
#include "usb_setup.h"
#include "uvc_controls.h"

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
    struct Request {
        int32_t width, height, fps;
    };
    static const Request requests[] = {
        {1920, 1080, 30},
        {INT32_MIN, INT32_MAX, 0},
        {-1, -1, INT32_MAX},
        {65535, 65535, INT32_MIN},
    };
    for (const Request& r : requests) {
        Options o;
        o.width = r.width;
        o.height = r.height;
        o.fps = r.fps;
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

    // An MJPEG frame is only listed under an MJPEG format.
    const FormatKinds kinds = walk_format_kinds(extra.data.get(), extra.size);
    check(frames.empty() || (kinds.any && kinds.mjpeg));
    const VideoControlHeader header = read_video_control_header(extra.data.get(), extra.size);
    check(header.found || header.streaming_interfaces.empty());
    check(header.streaming_interfaces.size() <= 255 && header.streaming_interfaces.size() <= extra.size);
    std::vector<InterfaceAssociation> associations;
    walk_interface_associations(extra.data.get(), extra.size, associations);
    check(associations.size() <= extra.size / 4);

    // The listing reads the same frames through the same reader: every size
    // it lists is one the stream can take.
    ModeWalk listing;
    listing.in_streaming = true;
    std::vector<MjpegMode> modes;
    collect_mjpeg_modes({extra.data.get(), extra.size}, listing, modes);
    for (const MjpegMode& m : modes) {
        bool streamed = false;
        for (const FrameDesc& f : frames) streamed |= f.width == m.width && f.height == m.height;
        check(streamed);
    }
    // Still sizes belong to MJPEG formats, each held by the descriptor's
    // own bytes (4 a size), and the plan offers a size whatever they say.
    const StillImages still = walk_still_images(extra.data.get(), extra.size);
    size_t still_sizes = 0;
    for (const StillFrameDescriptor& f : still.frames) {
        check(f.format_index != 0 && kinds.mjpeg);
        still_sizes += f.sizes.size();
    }
    check(still_sizes <= extra.size / 4);
    const StillPlan plan = plan_stills(still, frames.empty() ? 1 : frames.front().format_index, 640, 480);
    check(!plan.sizes.empty() && choose_still_size(plan.sizes, std::nullopt) >= 0);
    check(plan.method == 1 || (plan.method == still.method && (plan.method == 2 || plan.endpoint != 0)));
    // The controls table and the zoom buttons walk the VideoControl bytes.
    check(read_control_units(extra.data.get(), extra.size).size() <= extra.size / 8);
    (void)lists_zoom_control(extra.data.get(), extra.size);
}

// What any walk result must satisfy, and what the negotiation's choices
// make of it for a few answers a camera might give.
void check_scan(const DescriptorScan& scan, size_t extra_bytes) {
    check_frames(scan.frames, extra_bytes);
    // An interrupt IN endpoint always has bit 7 set, so "no status
    // endpoint" and the default size go together.
    check(scan.status_ep == 0 ? scan.status_ep_size == 16 : scan.status_ep_size >= 8);
    check(!scan.mjpeg_offered || scan.formats_listed);
    const std::string refusal = scan_refusal(scan);
    if (scan_complete(scan)) {
        check((scan.video_ep & 0x80) != 0);
        // wBytesPerInterval is 16 bits; a bulk endpoint's size 11.
        check(scan.payload_size >= 512 && scan.payload_size <= 0xFFFF);
        check(scan.bulk ? scan.alt_setting == 0 && scan.iso_alts.empty() : !scan.iso_alts.empty());
        check(!exclusive_mode_line(scan).empty());
    } else {
        check(!refusal.empty());
    }
    if (!refusal.empty() || scan.bulk) return;
    int32_t widest = 0;
    for (const IsoAlt& a : scan.iso_alts) widest = a.bytes > widest ? a.bytes : widest;
    for (uint32_t payload : {0u, 1u, 1024u, 3072u, 0xFFFFFFFFu}) {
        const int chosen = choose_iso_alt(scan.iso_alts, payload);
        check(chosen >= 0 && static_cast<size_t>(chosen) < scan.iso_alts.size());
        const IsoAlt& alt = scan.iso_alts[static_cast<size_t>(chosen)];
        check(alt.bytes >= min_payload_bytes);
        const bool carried = payload != 0 && payload <= static_cast<uint32_t>(widest);
        check(carried ? static_cast<uint32_t>(alt.bytes) >= payload : alt.bytes == widest);
    }
}

void fuzz_config_walk(const uint8_t* data, size_t size) {
    const ExactBytes input = exact_copy(data, size);
    Reader in{input.data.get(), input.size};
    Config c;
    build_config(in, c);
    const DescriptorScan scan = walk_config_descriptor(c.config);

    size_t extra_bytes = 0;
    for (const ExactBytes& e : c.extras) extra_bytes += e.size;
    check_scan(scan, extra_bytes);
    // No companions here: the count comes from wMaxPacketSize alone.
    if (scan_complete(scan) && !scan.bulk) check(scan.payload_size <= 4 * 0x7FF);
    check_selection(scan.frames);
}

void fuzz_raw_config(const uint8_t* data, size_t size) {
    const ExactBytes input = exact_copy(data, size);
    const auto parsed = config_bytes::parse(input.data.get(), input.size);
    if (parsed == nullptr) return;
    const DescriptorScan scan = walk_config_descriptor(parsed->config);
    check_scan(scan, input.size);
    check_selection(scan.frames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        fuzz_frame_walk(data + 1, size - 1);
    } else if ((data[0] & 2) == 0) {
        fuzz_config_walk(data + 1, size - 1);
    } else {
        fuzz_raw_config(data + 1, size - 1);
    }
    return 0;
}
