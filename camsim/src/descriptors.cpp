#include "descriptors.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace camsim {

namespace {

// USB descriptor types and UVC class-specific codes (USB 2.0 ch. 9, UVC 1.1 appendix A).
constexpr uint8_t DT_DEVICE = 0x01;
constexpr uint8_t DT_CONFIG = 0x02;
constexpr uint8_t DT_INTERFACE = 0x04;
constexpr uint8_t DT_ENDPOINT = 0x05;
constexpr uint8_t DT_IAD = 0x0B;
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t CS_ENDPOINT = 0x25;
constexpr uint8_t CC_VIDEO = 0x0E;
constexpr uint8_t SC_VIDEOCONTROL = 0x01;
constexpr uint8_t SC_VIDEOSTREAMING = 0x02;
constexpr uint8_t SC_VIDEO_INTERFACE_COLLECTION = 0x03;
constexpr uint8_t VC_HEADER = 0x01;
constexpr uint8_t VC_INPUT_TERMINAL = 0x02;
constexpr uint8_t VC_OUTPUT_TERMINAL = 0x03;
constexpr uint8_t VC_SELECTOR_UNIT = 0x04;
constexpr uint8_t VC_PROCESSING_UNIT = 0x05;
constexpr uint8_t VC_EXTENSION_UNIT = 0x06;
constexpr uint8_t EP_INTERRUPT = 0x03;
constexpr uint8_t VS_INPUT_HEADER = 0x01;
constexpr uint8_t VS_STILL_IMAGE_FRAME = 0x03;
constexpr uint8_t VS_FORMAT_UNCOMPRESSED = 0x04;
constexpr uint8_t VS_FRAME_UNCOMPRESSED = 0x05;
constexpr uint8_t VS_FORMAT_MJPEG = 0x06;
constexpr uint8_t VS_FRAME_MJPEG = 0x07;
constexpr uint8_t VS_COLORFORMAT = 0x0D;
constexpr uint16_t ITT_CAMERA = 0x0201;
constexpr uint16_t TT_STREAMING = 0x0101;

// Entity numbering of the default camera: camera terminal -> processing unit -> vendor
// extension unit (5, the zoom button control) -> streaming output terminal.
constexpr uint8_t ID_CAMERA = 1;
constexpr uint8_t ID_PROCESSING = 2;
constexpr uint8_t ID_OUTPUT = 3;
constexpr uint8_t ID_VENDOR_XU = 5;

const uint8_t guid_yuy2[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t guid_vendor_xu[16] = {0x63, 0x61, 0x6d, 0x73, 0x69, 0x6d, 0x2d, 0x7a,
                                    0x6f, 0x6f, 0x6d, 0x2d, 0x78, 0x75, 0x00, 0x01};

void frame_descriptor(Bytes& out, uint8_t subtype, uint8_t index, const FrameSize& s, uint32_t buffer_size,
                      const std::vector<uint32_t>& intervals) {
    const size_t start = out.size();
    out.push_back(0);  // bLength, patched below
    out.push_back(CS_INTERFACE);
    out.push_back(subtype);
    out.push_back(index);
    out.push_back(0);  // bmCapabilities
    put16(out, s.width);
    put16(out, s.height);
    const uint32_t min_interval = intervals.empty() ? 333333 : intervals.front();
    const uint64_t max_rate = uint64_t(buffer_size) * 8 * 10000000ull / (min_interval ? min_interval : 1);
    put32(out, uint32_t(std::min<uint64_t>(max_rate / 8, 0xffffffffu)));  // dwMinBitRate
    put32(out, uint32_t(std::min<uint64_t>(max_rate, 0xffffffffu)));      // dwMaxBitRate
    put32(out, buffer_size);
    put32(out, min_interval);  // dwDefaultFrameInterval
    out.push_back(uint8_t(intervals.size()));
    for (uint32_t iv : intervals) put32(out, iv);
    out[start] = uint8_t(out.size() - start);
}

}  // namespace

Bytes build_device_descriptor(const DefaultCameraParams& p) {
    Bytes d{18, DT_DEVICE};
    // A full-speed-only device says USB 1.1 (and so has no device qualifier); a SuperSpeed
    // one 3.0, with an endpoint-0 packet size given as a power of two (2^9 = 512).
    put16(d, p.speed >= super_speed ? 0x0300 : p.speed <= full_speed ? 0x0110 : 0x0200);  // bcdUSB
    d.push_back(0xEF);  // miscellaneous class with interface association
    d.push_back(0x02);
    d.push_back(0x01);
    d.push_back(p.speed >= super_speed ? 9 : 64);  // bMaxPacketSize0
    put16(d, p.vid);
    put16(d, p.pid);
    put16(d, 0x0100);  // bcdDevice
    d.push_back(1);    // iManufacturer
    d.push_back(2);    // iProduct
    d.push_back(3);    // iSerialNumber
    d.push_back(1);    // bNumConfigurations
    return d;
}

namespace {

const uint8_t guid_h264[16] = {'H',  '2',  '6',  '4',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t guid_h265[16] = {'H',  '2',  '6',  '5',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint8_t DT_SS_ENDPOINT_COMPANION = 0x30;
constexpr uint8_t VS_FORMAT_FRAME_BASED = 0x10;
constexpr uint8_t VS_FRAME_FRAME_BASED = 0x11;

// An endpoint descriptor, followed at SuperSpeed by its companion (every SuperSpeed
// endpoint has one): bMaxBurst, bmAttributes (Mult for iso) and wBytesPerInterval.
void endpoint(Bytes& c, const DefaultCameraParams& p, uint8_t addr, uint8_t attributes, uint16_t max_packet,
              uint8_t interval, uint8_t burst = 0, uint8_t mult = 0, uint16_t bytes_per_interval = 0) {
    c.insert(c.end(), {7, DT_ENDPOINT, addr, attributes});
    put16(c, max_packet);
    c.push_back(interval);
    if (p.speed >= super_speed) {
        c.insert(c.end(), {6, DT_SS_ENDPOINT_COMPANION, burst, mult});
        put16(c, bytes_per_interval);
    }
}

// A still image frame descriptor: the still endpoint (method 3), the sizes, no compression
// patterns beyond one (MJPEG has no compression ratio to choose).
void still_frame_descriptor(Bytes& vs, const DefaultCameraParams& p) {
    const std::vector<FrameSize>& sizes = p.still_sizes.empty() ? p.mjpeg_sizes : p.still_sizes;
    const size_t start = vs.size();
    vs.insert(vs.end(), {0, CS_INTERFACE, VS_STILL_IMAGE_FRAME, uint8_t(p.still_method == 3 ? p.still_ep : 0),
                         uint8_t(sizes.size())});
    for (const FrameSize& s : sizes) {
        put16(vs, s.width);
        put16(vs, s.height);
    }
    vs.insert(vs.end(), {1, 1});  // bNumCompressionPattern, bCompression
    vs[start] = uint8_t(vs.size() - start);
}

// The formats of a streaming interface, each with its frames and a colour matching
// descriptor: MJPEG and frame-based H.264/H.265 at every size, YUY2 (raw frames need more
// bandwidth) only at the two smallest and at half the rates. With `stills`, each MJPEG
// format also has the still image frame descriptor of the camera's still method.
// Above the complexity ceiling on purpose: the formats' descriptors in the order the camera sends them, one branch per
// format kind. NOLINTNEXTLINE(readability-function-cognitive-complexity)
Bytes streaming_formats(const DefaultCameraParams& p, const std::vector<std::string>& formats, bool stills) {
    Bytes vs;
    uint8_t format_index = 1;
    for (const std::string& name : formats) {
        if (name == "yuy2") {
            const uint8_t nframes = uint8_t(std::min<size_t>(p.mjpeg_sizes.size(), 2));
            vs.insert(vs.end(), {27, CS_INTERFACE, VS_FORMAT_UNCOMPRESSED, format_index, nframes});
            vs.insert(vs.end(), std::begin(guid_yuy2), std::end(guid_yuy2));
            vs.insert(vs.end(), {16, 1, 0, 0, 0, 0});
            for (uint8_t i = 0; i < nframes; ++i) {
                const FrameSize& s = p.mjpeg_sizes[i];
                std::vector<uint32_t> slow;
                for (uint32_t iv : p.intervals) slow.push_back(iv * 2);
                frame_descriptor(vs, VS_FRAME_UNCOMPRESSED, uint8_t(i + 1), s, uint32_t(s.width) * s.height * 2, slow);
            }
        } else if (name == "h264" || name == "h265") {
            vs.insert(vs.end(), {28, CS_INTERFACE, VS_FORMAT_FRAME_BASED, format_index, uint8_t(p.mjpeg_sizes.size())});
            const uint8_t* guid = name == "h264" ? guid_h264 : guid_h265;
            vs.insert(vs.end(), guid, guid + 16);
            vs.insert(vs.end(), {16, 1, 0, 0, 0, 0, 1});  // bpp, default frame, aspect, interlace, copy, variable size
            for (size_t i = 0; i < p.mjpeg_sizes.size(); ++i) {
                const FrameSize& s = p.mjpeg_sizes[i];
                const size_t start = vs.size();
                vs.insert(vs.end(), {0, CS_INTERFACE, VS_FRAME_FRAME_BASED, uint8_t(i + 1), 0});
                put16(vs, s.width);
                put16(vs, s.height);
                const uint32_t min_interval = p.intervals.empty() ? 333333 : p.intervals.front();
                const uint64_t rate =
                    uint64_t(s.width) * s.height * 12 / 10 * 10000000ull / min_interval;  // ~1/10 of 4:2:0
                put32(vs, uint32_t(std::min<uint64_t>(rate / 4, 0xffffffffu)));
                put32(vs, uint32_t(std::min<uint64_t>(rate, 0xffffffffu)));
                put32(vs, min_interval);
                vs.push_back(uint8_t(p.intervals.size()));
                put32(vs, 0);  // dwBytesPerLine: 0 for a coded format
                for (uint32_t iv : p.intervals) put32(vs, iv);
                vs[start] = uint8_t(vs.size() - start);
            }
        } else if (name == "h264_uvc15") {
            // The UVC 1.5 H.264 payload format: a 52-byte format descriptor (the codec's
            // capabilities left 0) and frames with the size at offset 4, intervals from 44.
            Bytes fmt(52, 0);
            fmt[0] = 52;
            fmt[1] = CS_INTERFACE;
            fmt[2] = 0x13;  // VS_FORMAT_H264
            fmt[3] = format_index;
            fmt[4] = uint8_t(p.mjpeg_sizes.size());
            fmt[5] = 1;  // bDefaultFrameIndex
            vs.insert(vs.end(), fmt.begin(), fmt.end());
            for (size_t i = 0; i < p.mjpeg_sizes.size(); ++i) {
                const FrameSize& sz = p.mjpeg_sizes[i];
                Bytes fr(44, 0);
                fr[1] = CS_INTERFACE;
                fr[2] = 0x14;  // VS_FRAME_H264
                fr[3] = uint8_t(i + 1);
                fr[4] = uint8_t(sz.width);
                fr[5] = uint8_t(sz.width >> 8);
                fr[6] = uint8_t(sz.height);
                fr[7] = uint8_t(sz.height >> 8);
                fr[12] = 0x64;  // wProfile: High
                fr[14] = 40;    // bLevelIDC 4.0
                const uint32_t min_interval = p.intervals.empty() ? 333333 : p.intervals.front();
                for (int b = 0; b < 4; ++b) fr[39 + size_t(b)] = uint8_t(min_interval >> (8 * b));
                fr[43] = uint8_t(p.intervals.size());
                for (uint32_t iv : p.intervals) put32(fr, iv);
                fr[0] = uint8_t(fr.size());
                vs.insert(vs.end(), fr.begin(), fr.end());
            }
        } else {
            vs.insert(vs.end(), {11, CS_INTERFACE, VS_FORMAT_MJPEG, format_index, uint8_t(p.mjpeg_sizes.size()), 1, 1,
                                 0, 0, 0, 0});
            for (size_t i = 0; i < p.mjpeg_sizes.size(); ++i) {
                const FrameSize& s = p.mjpeg_sizes[i];
                frame_descriptor(vs, VS_FRAME_MJPEG, uint8_t(i + 1), s, uint32_t(s.width) * s.height * 2, p.intervals);
            }
            if (stills && p.still_method >= 2) still_frame_descriptor(vs, p);
        }
        vs.insert(vs.end(), {6, CS_INTERFACE, VS_COLORFORMAT, 1, 1, 4});
        ++format_index;
    }
    return vs;
}

// A SuperSpeed isochronous alt setting carrying `bytes` per service interval: packets of
// up to 1024 bytes, up to 16 per burst (bMaxBurst + 1) and up to 3 bursts (Mult + 1).
void ss_iso_shape(uint32_t bytes, uint16_t* max_packet, uint8_t* burst, uint8_t* mult) {
    bytes = std::clamp<uint32_t>(bytes, 1, 48 * 1024);
    const uint32_t packets = (bytes + 1023) / 1024;
    *mult = uint8_t((packets - 1) / 16);
    *burst = uint8_t((packets + *mult) / (*mult + 1u) - 1);
    *max_packet = uint16_t(std::min<uint32_t>(bytes, 1024));
}

// One video function: interface association, VideoControl interface `vc` (entity chain
// camera 1 -> processing 2 -> vendor extension 5 -> output 3, status endpoint) and its
// streaming interface vc + 1 with isochronous alt settings or a bulk endpoint.
void video_function(Bytes& c, const DefaultCameraParams& p, uint8_t vc, const std::vector<std::string>& formats,
                    bool status_endpoint, uint8_t status_ep, uint8_t video_ep) {
    const uint8_t vs_num = uint8_t(vc + 1);
    Bytes iad{8, DT_IAD, vc, 2, CC_VIDEO, SC_VIDEO_INTERFACE_COLLECTION, 0, 2};
    c.insert(c.end(), iad.begin(), iad.end());
    const uint8_t protocol = p.bcd_uvc >= 0x0150 ? 1 : 0;  // PC_PROTOCOL_15
    Bytes vc_if{9, DT_INTERFACE, vc, 0, uint8_t(status_endpoint ? 1 : 0), CC_VIDEO, SC_VIDEOCONTROL, protocol, 2};
    c.insert(c.end(), vc_if.begin(), vc_if.end());
    Bytes v;  // class-specific VC descriptors
    v.insert(v.end(), {13, CS_INTERFACE, VC_HEADER});
    put16(v, p.bcd_uvc);
    put16(v, 0);          // wTotalLength, patched below
    put32(v, 48000000);   // dwClockFrequency (deprecated in 1.5 but still sent)
    v.push_back(1);       // bInCollection
    v.push_back(vs_num);  // baInterfaceNr(1)
    v.insert(v.end(), {18, CS_INTERFACE, VC_INPUT_TERMINAL, ID_CAMERA});
    put16(v, ITT_CAMERA);
    v.insert(v.end(), {0, 0});  // bAssocTerminal, iTerminal
    put16(v, 0);
    put16(v, 0);
    put16(v, 0);  // focal lengths
    v.insert(v.end(), {3, uint8_t(p.ct_controls), uint8_t(p.ct_controls >> 8),
                       uint8_t(p.ct_controls >> 16)});  // bControlSize, bmControls
    const bool uvc11 = p.bcd_uvc >= 0x0110;
    const uint8_t pu_size = p.pu_controls > 0xffff ? 3 : 2;
    const uint8_t pu_len = uint8_t((uvc11 ? 10 : 9) + pu_size);  // UVC 1.1 adds bmVideoStandards
    v.insert(v.end(), {pu_len, CS_INTERFACE, VC_PROCESSING_UNIT, ID_PROCESSING, ID_CAMERA});
    put16(v, 0);  // wMaxMultiplier
    v.push_back(pu_size);
    for (uint8_t i = 0; i < pu_size; ++i) v.push_back(uint8_t(p.pu_controls >> (8 * i)));  // bmControls
    v.push_back(0);                                                                        // iProcessing
    if (uvc11) v.push_back(0);                                                             // bmVideoStandards
    v.insert(v.end(), {26, CS_INTERFACE, VC_EXTENSION_UNIT, ID_VENDOR_XU});
    v.insert(v.end(), std::begin(guid_vendor_xu), std::end(guid_vendor_xu));
    v.insert(v.end(), {1, 1, ID_PROCESSING, 1, 0x02, 0});  // 1 control, 1 pin, bmControls: selector 2
    v.insert(v.end(), {9, CS_INTERFACE, VC_OUTPUT_TERMINAL, ID_OUTPUT});
    put16(v, TT_STREAMING);
    v.insert(v.end(), {0, ID_VENDOR_XU, 0});
    v[5] = uint8_t(v.size());
    v[6] = uint8_t(v.size() >> 8);
    c.insert(c.end(), v.begin(), v.end());
    if (status_endpoint) {
        // 16 ms between polls at every speed: 2^(8-1) microframes, or 16 frames at full speed.
        endpoint(c, p, status_ep, 0x03, p.status_ep_size, uint8_t(p.speed <= full_speed ? 16 : 8), 0, 0,
                 p.status_ep_size);
        c.insert(c.end(), {5, CS_ENDPOINT, EP_INTERRUPT});
        put16(c, p.status_ep_size);
    }

    // The first function's still images: method 3 adds a bulk still endpoint to every alt
    // setting (after the video endpoint).
    const uint8_t still_method = vc == 0 ? p.still_method : 0;
    const uint8_t still_eps = still_method == 3 ? 1 : 0;
    const uint16_t bulk_mps = p.speed >= super_speed ? 1024 : p.speed <= full_speed ? 64 : 512;
    auto still_endpoint = [&] {
        if (still_eps) endpoint(c, p, p.still_ep, 0x02, bulk_mps, 0);
    };
    // VideoStreaming alt 0: all the format descriptors; for a bulk camera also its bulk
    // endpoint (after the class-specific descriptors, as such cameras place it).
    Bytes vs_if{9, DT_INTERFACE, vs_num, 0, uint8_t(p.bulk ? 1 : 0), CC_VIDEO, SC_VIDEOSTREAMING, protocol, 0};
    vs_if[4] = uint8_t(vs_if[4] + still_eps);
    c.insert(c.end(), vs_if.begin(), vs_if.end());
    const uint8_t nformats = uint8_t(formats.size());
    Bytes vs{uint8_t(13 + nformats), CS_INTERFACE, VS_INPUT_HEADER, nformats, 0, 0, video_ep, 0, ID_OUTPUT, 0, 0, 0, 1};
    vs[9] = still_method;                                // bStillCaptureMethod
    for (int i = 0; i < nformats; ++i) vs.push_back(0);  // bmaControls
    const Bytes f = streaming_formats(p, formats, vc == 0);
    vs.insert(vs.end(), f.begin(), f.end());
    vs[4] = uint8_t(vs.size());
    vs[5] = uint8_t(vs.size() >> 8);
    c.insert(c.end(), vs.begin(), vs.end());
    if (p.bulk) {
        const uint16_t mps = p.bulk_max_packet ? p.bulk_max_packet
                                               : uint16_t(p.speed >= super_speed  ? 1024
                                                          : p.speed <= full_speed ? 64
                                                                                  : 512);
        endpoint(c, p, video_ep, 0x02, mps, 0, p.bulk_max_burst, 0, 0);
        still_endpoint();
        return;
    }
    still_endpoint();
    // Isochronous alt settings of increasing bandwidth.
    for (size_t i = 0; i < p.iso_max_packet.size(); ++i) {
        Bytes alt{9, DT_INTERFACE, vs_num, uint8_t(i + 1), 1, CC_VIDEO, SC_VIDEOSTREAMING, protocol, 0};
        alt[4] = uint8_t(alt[4] + still_eps);
        c.insert(c.end(), alt.begin(), alt.end());
        if (p.speed >= super_speed) {
            uint16_t mps = 0;
            uint8_t burst = 0, mult = 0;
            ss_iso_shape(p.iso_max_packet[i], &mps, &burst, &mult);
            endpoint(c, p, video_ep, 0x05, mps, 1, burst, mult, p.iso_max_packet[i]);
        } else {
            endpoint(c, p, video_ep, 0x05, p.iso_max_packet[i], 1);  // isochronous, asynchronous
        }
        still_endpoint();
    }
}

uint8_t next_free_in(std::vector<uint8_t>& used) {
    for (uint8_t a = 0x81; a <= 0x8f; ++a)
        if (std::find(used.begin(), used.end(), a) == used.end()) {
            used.push_back(a);
            return a;
        }
    return 0x8f;
}

}  // namespace

Bytes build_config_descriptor(const DefaultCameraParams& p) {
    Bytes c{9, DT_CONFIG, 0, 0, 2, 1, 0, 0x80, 250};  // wTotalLength, bNumInterfaces patched at the end; 500 mA
    std::vector<std::string> formats = p.formats;
    if (formats.empty())
        formats = p.yuy2_first ? std::vector<std::string>{"yuy2", "mjpeg"} : std::vector<std::string>{"mjpeg"};
    std::vector<uint8_t> used{p.video_ep, p.status_ep};
    video_function(c, p, 0, formats, p.status_endpoint, p.status_ep, p.video_ep);
    uint8_t next_if = 2;
    for (const FunctionParams& f : p.more_functions) {
        const uint8_t video = next_free_in(used);
        const uint8_t status = f.status_endpoint ? next_free_in(used) : 0;
        video_function(c, p, next_if, f.formats.empty() ? std::vector<std::string>{"mjpeg"} : f.formats,
                       f.status_endpoint, status, video);
        next_if = uint8_t(next_if + 2);
    }
    if (p.audio) {
        // A USB Audio 1.0 microphone: control interface (input terminal 1 -> output terminal
        // 3) and a streaming interface whose alt 1 sends 16 kHz mono 16-bit PCM.
        const uint8_t ac = next_if, as = uint8_t(next_if + 1), ep = next_free_in(used);
        c.insert(c.end(), {8, DT_IAD, ac, 2, 0x01, 0x02, 0, 0});
        c.insert(c.end(), {9, DT_INTERFACE, ac, 0, 0, 0x01, 0x01, 0, 0});
        c.insert(c.end(), {9, CS_INTERFACE, 0x01, 0x00, 0x01, 30, 0, 1, as});
        c.insert(c.end(), {12, CS_INTERFACE, 0x02, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0});
        c.insert(c.end(), {9, CS_INTERFACE, 0x03, 3, 0x01, 0x01, 0, 1, 0});
        c.insert(c.end(), {9, DT_INTERFACE, as, 0, 0, 0x01, 0x02, 0, 0});
        c.insert(c.end(), {9, DT_INTERFACE, as, 1, 1, 0x01, 0x02, 0, 0});
        c.insert(c.end(), {7, CS_INTERFACE, 0x01, 3, 1, 0x01, 0x00});
        c.insert(c.end(), {11, CS_INTERFACE, 0x02, 0x01, 1, 2, 16, 1, 0x80, 0x3e, 0x00});
        // Audio class endpoints are 9 bytes (bRefresh, bSynchAddress).
        c.insert(c.end(), {9, DT_ENDPOINT, ep, 0x05, 32, 0, uint8_t(p.speed <= full_speed ? 1 : 4), 0, 0});
        if (p.speed >= super_speed) c.insert(c.end(), {6, DT_SS_ENDPOINT_COMPANION, 0, 0, 32, 0});
        c.insert(c.end(), {7, CS_ENDPOINT, 0x01, 0x01, 0x00, 0x00, 0x00});
        next_if = uint8_t(next_if + 2);
    }
    if (p.hid) {
        // A HID interface (the camera's buttons as a keyboard, as some cameras do).
        const uint8_t ep = next_free_in(used);
        c.insert(c.end(), {9, DT_INTERFACE, next_if, 0, 1, 0x03, 0x00, 0x00, 0});
        c.insert(c.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x19, 0x00});
        endpoint(c, p, ep, 0x03, 8, uint8_t(p.speed <= full_speed ? 10 : 7), 0, 0, 8);
        ++next_if;
    }
    c[4] = next_if;
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

const AltSetting* InterfaceDescr::find_alt(uint8_t alt) const {
    for (const AltSetting& a : alts)
        if (a.alt == alt) return &a;
    return nullptr;
}

const FormatDescr* StreamingInterface::find_format(uint8_t index) const {
    for (const FormatDescr& f : formats)
        if (f.index == index) return &f;
    return nullptr;
}

bool StreamingInterface::offers(FormatKind k) const {
    return std::any_of(formats.begin(), formats.end(),
                       [k](const FormatDescr& f) { return f.kind == k && !f.frames.empty(); });
}

size_t StreamingInterface::probe_length() const {
    if (bcd_uvc >= 0x0150) return 48;
    if (bcd_uvc >= 0x0110) return 34;
    return 26;
}

const Entity* VideoFunction::find_entity(uint8_t id) const {
    for (const Entity& e : entities)
        if (e.id == id) return &e;
    return nullptr;
}

const char* format_kind_name(FormatKind k) {
    switch (k) {
    case FormatKind::mjpeg:
        return "mjpeg";
    case FormatKind::uncompressed:
        return "uncompressed";
    case FormatKind::frame_based:
        return "frame_based";
    case FormatKind::h264:
        return "h264";
    case FormatKind::other:
        return "other";
    }
    return "?";
}

uint32_t EndpointDescr::bytes_per_interval(int speed) const {
    if (speed <= full_speed) return packet_size();
    if (speed < super_speed || !companion) {
        if (speed >= super_speed && type() == 1)
            return uint32_t(packet_size()) * (max_burst + 1u) * ((ss_attributes & 3u) + 1u);
        return bytes_per_interval();
    }
    if (type() == 1 || type() == 3) return ss_bytes_per_interval;
    return uint32_t(packet_size()) * (max_burst + 1u);  // bulk: one burst
}

int64_t EndpointDescr::interval_ns(int speed) const {
    const uint8_t b = std::clamp<uint8_t>(interval, 1, 16);
    if (speed <= full_speed) {
        if (type() == 1) return (int64_t(1) << (b - 1)) * 1000000;
        return int64_t(std::max<uint8_t>(interval, 1)) * 1000000;  // interrupt: bInterval frames
    }
    return (int64_t(1) << (b - 1)) * 125000;
}

const InterfaceDescr* DeviceModel::find_interface(uint8_t number) const {
    for (const InterfaceDescr& i : interfaces)
        if (i.number == number) return &i;
    return nullptr;
}

const StreamingInterface* DeviceModel::find_streaming(uint8_t number) const {
    for (const StreamingInterface& s : streaming)
        if (s.number == number) return &s;
    return nullptr;
}

int DeviceModel::interface_of_endpoint(uint8_t ep) const {
    for (const InterfaceDescr& i : interfaces)
        for (const AltSetting& a : i.alts)
            for (const EndpointDescr& e : a.endpoints)
                if (e.address == ep) return i.number;
    return -1;
}

const Entity* DeviceModel::find_entity(uint8_t id) const {
    for (const Entity& e : entities)
        if (e.id == id) return &e;
    return nullptr;
}

UvcRole DeviceModel::role_of(uint8_t number) const {
    for (const VideoFunction& f : functions)
        if (f.vc_interface == number) return UvcRole::video_control;
    if (find_streaming(number)) return UvcRole::video_streaming;
    return UvcRole::none;
}

const VideoFunction* DeviceModel::function_of(uint8_t number) const {
    for (const VideoFunction& f : functions)
        if (f.vc_interface == number) return &f;
    if (const StreamingInterface* s = find_streaming(number))
        for (const VideoFunction& f : functions)
            if (int(f.vc_interface) == s->vc_interface) return &f;
    return nullptr;
}

size_t DeviceModel::probe_length() const {
    if (bcd_uvc >= 0x0150) return 48;
    if (bcd_uvc >= 0x0110) return 34;
    return 26;
}

size_t DeviceModel::probe_length(uint8_t vs_if) const {
    const StreamingInterface* s = find_streaming(vs_if);
    return s ? s->probe_length() : probe_length();
}

const EndpointDescr* DeviceModel::find_endpoint(uint8_t ifnum, uint8_t alt, uint8_t ep) const {
    const InterfaceDescr* i = find_interface(ifnum);
    const AltSetting* a = i ? i->find_alt(alt) : nullptr;
    if (a)
        for (const EndpointDescr& e : a->endpoints)
            if (e.address == ep) return &e;
    return nullptr;
}

int default_speed(const DeviceModel& m) { return m.bcd_usb >= 0x0300 && m.has_companions ? super_speed : high_speed; }

Bytes cut_configuration(const Bytes& cfg, std::vector<std::string>* notes) {
    auto note = [&](std::string n) {
        if (notes) notes->push_back(std::move(n));
    };
    if (cfg.size() < 9 || cfg[1] != DT_CONFIG || cfg[0] < 9) return {};
    // usb_get_configuration reads max(wTotalLength, 9) bytes and keeps what came.
    size_t total = std::max<size_t>(get16(&cfg[2]), 9);
    if (total > cfg.size()) {
        note("config descriptor too short (expected " + std::to_string(total) + ", got " + std::to_string(cfg.size()) +
             ")");
        total = cfg.size();
    }
    if (cfg[0] > total) return {};
    size_t p = cfg[0];
    while (p < total) {
        if (total - p < 2) {
            note("config descriptor has " + std::to_string(total - p) + " excess byte, ignoring");
            break;
        }
        const uint8_t len = cfg[p];
        if (len < 2 || len > total - p) {
            note("invalid descriptor of length " + std::to_string(len) + " at offset " + std::to_string(p) +
                 ", skipping remainder of the config");
            break;
        }
        p += len;
    }
    return {cfg.begin(), cfg.begin() + long(p)};
}

namespace {

// VideoControl: the header (bcdUVC, clock, the streaming interfaces of the collection) and
// the entities that answer class requests.
// Above the complexity ceiling on purpose: one case per VideoControl descriptor subtype, in the specification's order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void parse_vc_extra(VideoFunction& m, const Bytes& x) {
    for (size_t p = 0; p + 2 < x.size();) {
        const uint8_t len = x[p];
        if (len < 3 || p + len > x.size()) break;
        if (x[p + 1] == CS_INTERFACE) {
            const uint8_t* d = &x[p];
            const uint8_t sub = d[2];
            if (sub == VC_HEADER && len >= 12) {
                m.bcd_uvc = get16(d + 3);
                m.clock_frequency = get32(d + 7);
                const uint8_t n = d[11];
                for (uint8_t i = 0; i < n && 12u + i < len; ++i) m.streaming.push_back(d[12 + i]);
            } else if ((sub == VC_INPUT_TERMINAL || sub == VC_OUTPUT_TERMINAL || sub == VC_SELECTOR_UNIT ||
                        sub == VC_PROCESSING_UNIT || sub == VC_EXTENSION_UNIT) &&
                       len >= 4) {
                Entity e;
                e.id = d[3];
                e.subtype = sub;
                if (sub == VC_INPUT_TERMINAL && len >= 15 && get16(d + 4) == ITT_CAMERA) {
                    const uint8_t n = d[14];
                    if (15u + n <= len) e.controls.assign(d + 15, d + 15 + n);
                } else if (sub == VC_PROCESSING_UNIT && len >= 8) {
                    const uint8_t n = d[7];
                    if (8u + n <= len) e.controls.assign(d + 8, d + 8 + n);
                } else if (sub == VC_EXTENSION_UNIT && len >= 22) {
                    const uint8_t pins = d[21];
                    const size_t cs = 22u + pins;
                    if (cs < len) {
                        const uint8_t n = d[cs];
                        if (cs + 1 + n <= len) e.controls.assign(d + cs + 1, d + cs + 1 + n);
                    }
                }
                m.entities.push_back(e);
            }
        }
        p += len;
    }
}

constexpr uint8_t VS_FORMAT_H264 = 0x13;  // UVC 1.5 H.264 payload
constexpr uint8_t VS_FRAME_H264 = 0x14;

std::string fourcc_of(const uint8_t* guid) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        if (std::isprint(guid[i]) && guid[i] != ' ') s.push_back(char(guid[i]));
    return s;
}

// The frame descriptors differ by format: uncompressed and MJPEG carry
// dwMaxVideoFrameBufferSize at 17 and the intervals from 26; frame based (H.264/H.265 by
// GUID) the default interval at 17, the interval count at 21 and the intervals from 26;
// the UVC 1.5 H.264 frame the default interval at 39, the count at 43, intervals from 44.
void parse_frame(FormatDescr& f, const uint8_t* d, uint8_t len) {
    FrameDescr fr;
    fr.index = d[3];
    size_t count_at = 25, list_at = 26;
    if (f.kind == FormatKind::h264) {
        if (len < 44) return;
        fr.width = get16(d + 4);
        fr.height = get16(d + 6);
        fr.default_interval = get32(d + 39);
        count_at = 43;
        list_at = 44;
    } else {
        if (len < 26) return;
        fr.width = get16(d + 5);
        fr.height = get16(d + 7);
        if (f.kind == FormatKind::frame_based) {
            fr.default_interval = get32(d + 17);
            count_at = 21;
        } else {
            fr.max_frame_size = get32(d + 17);
            fr.default_interval = get32(d + 21);
        }
    }
    const uint8_t n = d[count_at];
    const int want = n == 0 ? 3 : n;
    fr.continuous = n == 0;
    for (int i = 0; i < want && list_at + 4 * size_t(i) + 4 <= len; ++i)
        fr.intervals.push_back(get32(d + list_at + 4 * size_t(i)));
    if (fr.intervals.empty()) fr.intervals.push_back(fr.default_interval ? fr.default_interval : 333333);
    // Coded formats have no buffer size: a 4:2:0 picture bounds what an encoder sends.
    if (fr.max_frame_size == 0)
        fr.max_frame_size = f.kind == FormatKind::frame_based || f.kind == FormatKind::h264
                                ? uint32_t(fr.width) * fr.height * 3 / 2
                                : uint32_t(fr.width) * fr.height * 2;
    f.frames.push_back(fr);
}

// The frame subtype that belongs to a format subtype.
uint8_t frame_subtype_of(uint8_t format_subtype) {
    switch (format_subtype) {
    case VS_FORMAT_UNCOMPRESSED:
        return VS_FRAME_UNCOMPRESSED;
    case VS_FORMAT_MJPEG:
        return VS_FRAME_MJPEG;
    case VS_FORMAT_FRAME_BASED:
        return VS_FRAME_FRAME_BASED;
    case VS_FORMAT_H264:
        return VS_FRAME_H264;
    }
    return 0;
}

bool has_input_header(const Bytes& x) {
    for (size_t p = 0; p + 2 < x.size() && x[p] >= 3; p += x[p])
        if (x[p + 1] == CS_INTERFACE && x[p + 2] == VS_INPUT_HEADER) return true;
    return false;
}

// Above the complexity ceiling on purpose: one case per VideoStreaming descriptor subtype, in the specification's
// order. NOLINTNEXTLINE(readability-function-cognitive-complexity)
void parse_vs_extra(StreamingInterface& s, const Bytes& x) {
    int cur = -1;
    uint8_t cur_frame_subtype = 0;
    for (size_t p = 0; p + 2 < x.size();) {
        const uint8_t len = x[p];
        if (len < 3 || p + len > x.size()) break;
        const uint8_t* d = &x[p];
        if (d[1] == CS_INTERFACE) {
            const uint8_t sub = d[2];
            if (sub == VS_INPUT_HEADER) {
                if (len >= 7) s.endpoint = d[6];
                if (len >= 10) s.still_method = d[9];
            } else if ((sub == VS_FORMAT_MJPEG || sub == VS_FORMAT_UNCOMPRESSED || sub == VS_FORMAT_FRAME_BASED ||
                        sub == VS_FORMAT_H264) &&
                       len >= 6) {
                FormatDescr f;
                f.index = d[3];
                if (sub == VS_FORMAT_MJPEG && len >= 11) {
                    f.kind = FormatKind::mjpeg;
                    f.default_frame = d[6];
                    f.fourcc = "MJPG";
                } else if (sub == VS_FORMAT_UNCOMPRESSED && len >= 27) {
                    f.kind = FormatKind::uncompressed;
                    f.fourcc = fourcc_of(d + 5);
                    f.bits_per_pixel = d[21];
                    f.default_frame = d[22];
                } else if (sub == VS_FORMAT_FRAME_BASED && len >= 28) {
                    f.kind = FormatKind::frame_based;
                    f.fourcc = fourcc_of(d + 5);
                    f.bits_per_pixel = d[21];
                    f.default_frame = d[22];
                } else if (sub == VS_FORMAT_H264) {
                    f.kind = FormatKind::h264;
                    f.fourcc = "H264";
                    f.default_frame = d[5];
                }
                s.formats.push_back(f);
                cur = int(s.formats.size()) - 1;
                cur_frame_subtype = f.kind == FormatKind::other ? 0 : frame_subtype_of(sub);
            } else if (sub == 0x0C || sub == 0x12 || sub == 0x16 || sub == 0x18) {
                // DV, stream based (MPEG-2 TS), VP8 and others the camera cannot stream
                // here: formats whose frames are skipped.
                FormatDescr f;
                f.index = d[3];
                s.formats.push_back(f);
                cur = int(s.formats.size()) - 1;
                cur_frame_subtype = 0;
            } else if (cur >= 0 && cur_frame_subtype && sub == cur_frame_subtype) {
                parse_frame(s.formats[size_t(cur)], d, len);
            } else if (cur >= 0 && cur_frame_subtype && sub == VS_STILL_IMAGE_FRAME && len >= 6) {
                // bEndpointAddress, bNumImageSizePatterns, the sizes, bNumCompressionPattern,
                // the compressions: it belongs to the format whose frames it follows.
                FormatDescr& f = s.formats[size_t(cur)];
                f.still_endpoint = d[3];
                const size_t n = d[4];
                for (size_t i = 0; i < n && 5 + 4 * i + 4 <= len; ++i)
                    f.still_sizes.push_back(FrameSize{get16(d + 5 + 4 * i), get16(d + 7 + 4 * i)});
                const size_t at = 5 + 4 * n;
                for (size_t i = 0; at < len && i < d[at] && at + 1 + i < len; ++i)
                    f.still_compressions.push_back(d[at + 1 + i]);
            }
        }
        p += len;
    }
}

Bytes build_bos() {
    // USB 2.0 extension (LPM) and the SuperSpeed device capability (full, high and
    // SuperSpeed supported, functional from full speed on).
    Bytes b{5, 0x0F, 0, 0, 2};
    b.insert(b.end(), {7, 0x10, 0x02, 0x02, 0, 0, 0});
    b.insert(b.end(), {10, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07});
    b[2] = uint8_t(b.size());
    return b;
}

}  // namespace

// Above the complexity ceiling on purpose: one walk over the configuration, one case per descriptor type, keeping the
// interface the descriptors after it belong to. NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::optional<DeviceModel> parse_descriptors(const Bytes& dev, const Bytes& cfg, std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = what;
        return std::optional<DeviceModel>{};
    };
    if (dev.size() < 18 || dev[0] < 18 || dev[1] != DT_DEVICE)
        return fail("device descriptor: not an 18-byte device descriptor");
    DeviceModel m;
    if (cfg.size() < 9 || cfg[1] != DT_CONFIG || cfg[0] < 9)
        return fail("configuration descriptor: does not start with a configuration descriptor");
    m.config_descriptor = cut_configuration(cfg, &m.notes);
    if (m.config_descriptor.empty()) return fail("configuration descriptor: its bLength runs past the data");
    m.raw_config.assign(cfg.begin(),
                        cfg.begin() + long(std::min<size_t>(cfg.size(), std::max<size_t>(get16(&cfg[2]), 9))));
    m.device_descriptor.assign(dev.begin(), dev.begin() + 18);
    m.bcd_usb = get16(&dev[2]);
    m.max_packet0 = dev[7];
    m.vid = get16(&dev[8]);
    m.pid = get16(&dev[10]);
    m.i_manufacturer = dev[14];
    m.i_product = dev[15];
    m.i_serial = dev[16];
    m.configuration_value = cfg[5];

    // Walk the descriptors as the kernel and libusb do: class-specific descriptors go to
    // the interface's extra bytes until its first endpoint, after that to the endpoint's
    // (libusb's endpoint "extra"); a companion belongs to the endpoint before it.
    const Bytes& c = m.config_descriptor;
    int cur_if = -1, cur_alt = -1;
    for (size_t p = c[0]; p + 1 < c.size(); p += c[p]) {
        const uint8_t len = c[p];
        const uint8_t* d = &c[p];
        AltSetting* cur = cur_if >= 0 ? &m.interfaces[size_t(cur_if)].alts[size_t(cur_alt)] : nullptr;
        if (d[1] == DT_INTERFACE && len >= 9) {
            AltSetting a;
            a.number = d[2];
            a.alt = d[3];
            a.cls = d[5];
            a.subclass = d[6];
            a.protocol = d[7];
            cur_if = -1;
            for (size_t i = 0; i < m.interfaces.size(); ++i)
                if (m.interfaces[i].number == a.number) cur_if = int(i);
            if (cur_if < 0) {
                m.interfaces.push_back(InterfaceDescr{a.number, {}});
                cur_if = int(m.interfaces.size()) - 1;
            }
            m.interfaces[size_t(cur_if)].alts.push_back(a);
            cur_alt = int(m.interfaces[size_t(cur_if)].alts.size()) - 1;
        } else if (d[1] == DT_ENDPOINT && len >= 7) {
            if (cur) {
                EndpointDescr e;
                e.address = d[2];
                e.attributes = d[3];
                e.max_packet = get16(d + 4);
                e.interval = d[6];
                cur->endpoints.push_back(e);
            }
        } else if (d[1] == DT_SS_ENDPOINT_COMPANION && len >= 6) {
            if (cur && !cur->endpoints.empty()) {
                EndpointDescr& e = cur->endpoints.back();
                e.companion = true;
                e.max_burst = std::min<uint8_t>(d[2], 15);
                e.ss_attributes = d[3];
                e.ss_bytes_per_interval = get16(d + 4);
                m.has_companions = true;
            }
        } else if (d[1] == DT_IAD || d[1] == DT_CONFIG) {
            // association descriptors only group interfaces
        } else if (cur) {
            Bytes& to = cur->endpoints.empty() ? cur->extra : cur->endpoints.back().extra;
            to.insert(to.end(), d, d + len);
        }
    }
    for (const InterfaceDescr& i : m.interfaces) {
        if (i.alts.empty()) continue;
        const AltSetting* a0 = i.find_alt(0);
        if (!a0) a0 = &i.alts.front();
        if (a0->cls != CC_VIDEO || a0->subclass != SC_VIDEOCONTROL) continue;
        VideoFunction f;
        f.vc_interface = i.number;
        parse_vc_extra(f, a0->extra);
        for (const EndpointDescr& e : a0->endpoints)
            if (e.in() && e.type() == 3 && !f.status_ep) {
                f.status_ep = e.address;
                f.status_ep_size = e.packet_size();
            }
        m.functions.push_back(f);
    }
    for (const InterfaceDescr& i : m.interfaces) {
        if (i.alts.empty()) continue;
        const AltSetting* a0 = i.find_alt(0);
        if (!a0) a0 = &i.alts.front();
        if (a0->cls != CC_VIDEO || a0->subclass != SC_VIDEOSTREAMING) continue;
        StreamingInterface s;
        s.number = i.number;
        // Some cameras put the class-specific descriptors after alt 0's endpoint; uvcvideo
        // looks there when the interface itself has none.
        if (has_input_header(a0->extra)) {
            parse_vs_extra(s, a0->extra);
        } else {
            for (const EndpointDescr& e : a0->endpoints)
                if (has_input_header(e.extra)) {
                    parse_vs_extra(s, e.extra);
                    break;
                }
        }
        bool iso = false;
        for (const AltSetting& a : i.alts)
            for (const EndpointDescr& e : a.endpoints) {
                if (e.in() && s.endpoint == 0 && (e.type() == 1 || e.type() == 2)) s.endpoint = e.address;
                if (e.in() && e.type() == 1) iso = true;
            }
        for (const EndpointDescr& e : a0->endpoints)
            if (e.address == s.endpoint && e.type() == 2 && !iso) {
                s.bulk = true;
                s.bulk_max_packet = e.packet_size();
            }
        // The owner is the VideoControl whose header lists it; failing that, the nearest
        // VideoControl interface before it.
        for (const VideoFunction& f : m.functions)
            if (s.vc_interface < 0 && std::find(f.streaming.begin(), f.streaming.end(), s.number) != f.streaming.end())
                s.vc_interface = f.vc_interface;
        if (s.vc_interface < 0) {
            for (const VideoFunction& f : m.functions)
                if (f.vc_interface < s.number) s.vc_interface = f.vc_interface;
            if (s.vc_interface < 0 && !m.functions.empty()) s.vc_interface = m.functions.front().vc_interface;
        }
        for (const VideoFunction& f : m.functions)
            if (int(f.vc_interface) == s.vc_interface) s.bcd_uvc = f.bcd_uvc;
        m.streaming.push_back(std::move(s));
    }
    if (!m.functions.empty()) {
        const VideoFunction& f = m.functions.front();
        m.vc_interface = f.vc_interface;
        m.bcd_uvc = f.bcd_uvc;
        m.clock_frequency = f.clock_frequency;
        m.entities = f.entities;
        m.status_ep = f.status_ep;
        m.status_ep_size = f.status_ep_size;
    }
    if (m.bcd_usb >= 0x0300) m.bos = build_bos();
    m.speed = default_speed(m);
    return m;
}

std::string to_hex(const uint8_t* data, size_t n, bool spaced) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (spaced && i) s.push_back(' ');
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

std::optional<Bytes> from_hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && hi < 0) {
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':') {
            if (hi >= 0) return std::nullopt;  // odd digit count within one byte
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) return std::nullopt;
    return out;
}

std::optional<Bytes> read_descriptor_file(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return std::nullopt;
    }
    Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A dump of real descriptors starts with bLength and a descriptor type (1 or 2); hex text
    // starts with a printable digit. Decide by trying hex first when every byte is printable.
    bool text = !raw.empty();
    for (uint8_t b : raw)
        if (!(std::isprint(b) || std::isspace(b))) text = false;
    if (text) {
        if (auto hex = from_hex(std::string(raw.begin(), raw.end()))) return hex;
        if (error) *error = path + ": neither binary descriptors nor hex text";
        return std::nullopt;
    }
    return raw;
}

}  // namespace camsim
