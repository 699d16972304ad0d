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

const uint8_t kGuidYuy2[16] = {'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kGuidVendorXu[16] = {0x63, 0x61, 0x6d, 0x73, 0x69, 0x6d, 0x2d, 0x7a, 0x6f, 0x6f, 0x6d, 0x2d, 0x78, 0x75, 0x00, 0x01};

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
    put16(d, 0x0200);  // bcdUSB
    d.push_back(0xEF);  // miscellaneous class with interface association
    d.push_back(0x02);
    d.push_back(0x01);
    d.push_back(64);  // bMaxPacketSize0
    put16(d, p.vid);
    put16(d, p.pid);
    put16(d, 0x0100);  // bcdDevice
    d.push_back(1);    // iManufacturer
    d.push_back(2);    // iProduct
    d.push_back(3);    // iSerialNumber
    d.push_back(1);    // bNumConfigurations
    return d;
}

Bytes build_config_descriptor(const DefaultCameraParams& p) {
    Bytes c{9, DT_CONFIG, 0, 0, 2, 1, 0, 0x80, 250};  // wTotalLength patched at the end; 500 mA
    Bytes iad{8, DT_IAD, 0, 2, CC_VIDEO, SC_VIDEO_INTERFACE_COLLECTION, 0, 2};
    c.insert(c.end(), iad.begin(), iad.end());

    // VideoControl interface 0.
    Bytes vc_if{9, DT_INTERFACE, 0, 0, uint8_t(p.status_endpoint ? 1 : 0), CC_VIDEO, SC_VIDEOCONTROL, 0, 2};
    c.insert(c.end(), vc_if.begin(), vc_if.end());
    Bytes vc;  // class-specific VC descriptors
    vc.insert(vc.end(), {13, CS_INTERFACE, VC_HEADER});
    put16(vc, p.bcd_uvc);
    put16(vc, 0);             // wTotalLength, patched below
    put32(vc, 48000000);      // dwClockFrequency (deprecated in 1.5 but still sent)
    vc.push_back(1);          // bInCollection
    vc.push_back(1);          // baInterfaceNr(1)
    vc.insert(vc.end(), {18, CS_INTERFACE, VC_INPUT_TERMINAL, ID_CAMERA});
    put16(vc, ITT_CAMERA);
    vc.insert(vc.end(), {0, 0});  // bAssocTerminal, iTerminal
    put16(vc, 0);
    put16(vc, 0);
    put16(vc, 0);  // focal lengths
    vc.insert(vc.end(), {3, 0, 0, 0});  // bControlSize, bmControls
    const bool uvc11 = p.bcd_uvc >= 0x0110;
    const uint8_t pu_len = uint8_t(uvc11 ? 12 : 11);  // UVC 1.1 adds bmVideoStandards
    vc.insert(vc.end(), {pu_len, CS_INTERFACE, VC_PROCESSING_UNIT, ID_PROCESSING, ID_CAMERA});
    put16(vc, 0);  // wMaxMultiplier
    vc.insert(vc.end(), {2, 0x01, 0x00, 0});  // bControlSize, bmControls (brightness), iProcessing
    if (uvc11) vc.push_back(0);               // bmVideoStandards
    vc.insert(vc.end(), {26, CS_INTERFACE, VC_EXTENSION_UNIT, ID_VENDOR_XU});
    vc.insert(vc.end(), std::begin(kGuidVendorXu), std::end(kGuidVendorXu));
    vc.insert(vc.end(), {1, 1, ID_PROCESSING, 1, 0x02, 0});  // 1 control, 1 pin, bmControls: selector 2
    vc.insert(vc.end(), {9, CS_INTERFACE, VC_OUTPUT_TERMINAL, ID_OUTPUT});
    put16(vc, TT_STREAMING);
    vc.insert(vc.end(), {0, ID_VENDOR_XU, 0});
    vc[5] = uint8_t(vc.size());
    vc[6] = uint8_t(vc.size() >> 8);
    c.insert(c.end(), vc.begin(), vc.end());
    if (p.status_endpoint) {
        c.insert(c.end(), {7, DT_ENDPOINT, p.status_ep, 0x03});
        put16(c, p.status_ep_size);
        c.push_back(8);  // bInterval: 2^(8-1) microframes = 16 ms
        c.insert(c.end(), {5, CS_ENDPOINT, EP_INTERRUPT});
        put16(c, p.status_ep_size);
    }

    // VideoStreaming interface 1, alt 0: no bandwidth, all the format descriptors.
    Bytes vs_if{9, DT_INTERFACE, 1, 0, 0, CC_VIDEO, SC_VIDEOSTREAMING, 0, 0};
    c.insert(c.end(), vs_if.begin(), vs_if.end());
    const uint8_t nformats = uint8_t(p.yuy2_first ? 2 : 1);
    Bytes vs{uint8_t(13 + nformats), CS_INTERFACE, VS_INPUT_HEADER, nformats, 0, 0, p.video_ep, 0, ID_OUTPUT, 0, 0, 0, 1};
    for (int i = 0; i < nformats; ++i) vs.push_back(0);  // bmaControls
    uint8_t format_index = 1;
    if (p.yuy2_first) {
        const uint8_t nframes = uint8_t(std::min<size_t>(p.mjpeg_sizes.size(), 2));  // YUY2 only at the small sizes
        vs.insert(vs.end(), {27, CS_INTERFACE, VS_FORMAT_UNCOMPRESSED, format_index, nframes});
        vs.insert(vs.end(), std::begin(kGuidYuy2), std::end(kGuidYuy2));
        vs.insert(vs.end(), {16, 1, 0, 0, 0, 0});
        for (uint8_t i = 0; i < nframes; ++i) {
            const FrameSize& s = p.mjpeg_sizes[i];
            std::vector<uint32_t> slow;  // raw frames need more bandwidth: offer the slower rates only
            for (uint32_t iv : p.intervals) slow.push_back(iv * 2);
            frame_descriptor(vs, VS_FRAME_UNCOMPRESSED, uint8_t(i + 1), s, uint32_t(s.width) * s.height * 2, slow);
        }
        vs.insert(vs.end(), {6, CS_INTERFACE, VS_COLORFORMAT, 1, 1, 4});
        ++format_index;
    }
    vs.insert(vs.end(), {11, CS_INTERFACE, VS_FORMAT_MJPEG, format_index, uint8_t(p.mjpeg_sizes.size()), 1, 1, 0, 0, 0, 0});
    for (size_t i = 0; i < p.mjpeg_sizes.size(); ++i) {
        const FrameSize& s = p.mjpeg_sizes[i];
        frame_descriptor(vs, VS_FRAME_MJPEG, uint8_t(i + 1), s, uint32_t(s.width) * s.height * 2, p.intervals);
    }
    vs.insert(vs.end(), {6, CS_INTERFACE, VS_COLORFORMAT, 1, 1, 4});
    vs[4] = uint8_t(vs.size());
    vs[5] = uint8_t(vs.size() >> 8);
    c.insert(c.end(), vs.begin(), vs.end());

    // Isochronous alt settings of increasing bandwidth.
    for (size_t i = 0; i < p.iso_max_packet.size(); ++i) {
        Bytes alt{9, DT_INTERFACE, 1, uint8_t(i + 1), 1, CC_VIDEO, SC_VIDEOSTREAMING, 0, 0};
        c.insert(c.end(), alt.begin(), alt.end());
        c.insert(c.end(), {7, DT_ENDPOINT, p.video_ep, 0x05});  // isochronous, asynchronous
        put16(c, p.iso_max_packet[i]);
        c.push_back(1);
    }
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
    if (vc_interface == number) return UvcRole::video_control;
    if (find_streaming(number)) return UvcRole::video_streaming;
    return UvcRole::none;
}

size_t DeviceModel::probe_length() const {
    if (bcd_uvc >= 0x0150) return 48;
    if (bcd_uvc >= 0x0110) return 34;
    return 26;
}

namespace {

void parse_vc_extra(DeviceModel& m, const Bytes& x) {
    for (size_t p = 0; p + 2 < x.size();) {
        const uint8_t len = x[p];
        if (len < 3 || p + len > x.size()) break;
        if (x[p + 1] == CS_INTERFACE) {
            const uint8_t* d = &x[p];
            const uint8_t sub = d[2];
            if (sub == VC_HEADER && len >= 12) {
                m.bcd_uvc = get16(d + 3);
                m.clock_frequency = get32(d + 7);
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

void parse_frame(FormatDescr& f, const uint8_t* d, uint8_t len) {
    if (len < 26) return;
    FrameDescr fr;
    fr.index = d[3];
    fr.width = get16(d + 5);
    fr.height = get16(d + 7);
    fr.max_frame_size = get32(d + 17);
    fr.default_interval = get32(d + 21);
    const uint8_t n = d[25];
    if (n == 0) {
        fr.continuous = true;
        for (int i = 0; i < 3 && 26u + 4 * i + 4 <= len; ++i) fr.intervals.push_back(get32(d + 26 + 4 * i));
    } else {
        for (int i = 0; i < n && 26u + 4 * i + 4 <= len; ++i) fr.intervals.push_back(get32(d + 26 + 4 * i));
    }
    if (fr.intervals.empty()) fr.intervals.push_back(fr.default_interval ? fr.default_interval : 333333);
    if (fr.max_frame_size == 0) fr.max_frame_size = uint32_t(fr.width) * fr.height * 2;
    f.frames.push_back(fr);
}

void parse_vs_extra(StreamingInterface& s, const Bytes& x) {
    FormatDescr* cur = nullptr;
    for (size_t p = 0; p + 2 < x.size();) {
        const uint8_t len = x[p];
        if (len < 3 || p + len > x.size()) break;
        const uint8_t* d = &x[p];
        if (d[1] == CS_INTERFACE) {
            switch (d[2]) {
            case VS_INPUT_HEADER:
                if (len >= 7) s.endpoint = d[6];
                break;
            case VS_FORMAT_MJPEG:
            case VS_FORMAT_UNCOMPRESSED:
                if (len >= 11) {
                    FormatDescr f;
                    f.index = d[3];
                    f.kind = d[2] == VS_FORMAT_MJPEG ? FormatKind::mjpeg : FormatKind::uncompressed;
                    if (d[2] == VS_FORMAT_MJPEG) {
                        f.default_frame = d[6];
                    } else if (len >= 27) {
                        f.bits_per_pixel = d[21];
                        f.default_frame = d[22];
                    }
                    s.formats.push_back(f);
                    cur = &s.formats.back();
                }
                break;
            case VS_FRAME_MJPEG:
            case VS_FRAME_UNCOMPRESSED:
                if (cur && ((d[2] == VS_FRAME_MJPEG) == (cur->kind == FormatKind::mjpeg))) parse_frame(*cur, d, len);
                break;
            default:
                // Other formats (frame based, DV, ...) count as formats the camera cannot
                // stream here; their frames are skipped.
                if (d[2] == 0x0C || d[2] == 0x10 || d[2] == 0x12) {
                    FormatDescr f;
                    f.index = d[3];
                    s.formats.push_back(f);
                    cur = &s.formats.back();
                }
                break;
            }
        }
        p += len;
    }
}

}  // namespace

std::optional<DeviceModel> parse_descriptors(const Bytes& dev, const Bytes& cfg, std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = what;
        return std::optional<DeviceModel>{};
    };
    if (dev.size() < 18 || dev[0] < 18 || dev[1] != DT_DEVICE) return fail("device descriptor: not an 18-byte device descriptor");
    if (cfg.size() < 9 || cfg[1] != DT_CONFIG) return fail("configuration descriptor: does not start with a configuration descriptor");
    const size_t total = get16(&cfg[2]);
    if (total > cfg.size() || total < 9) return fail("configuration descriptor: wTotalLength exceeds the data");
    DeviceModel m;
    m.device_descriptor.assign(dev.begin(), dev.begin() + 18);
    m.config_descriptor.assign(cfg.begin(), cfg.begin() + long(total));
    m.bcd_usb = get16(&dev[2]);
    m.max_packet0 = dev[7];
    m.vid = get16(&dev[8]);
    m.pid = get16(&dev[10]);
    m.i_manufacturer = dev[14];
    m.i_product = dev[15];
    m.i_serial = dev[16];
    m.configuration_value = cfg[5];

    AltSetting* cur = nullptr;
    size_t p = cfg[0];
    while (p + 1 < total) {
        const uint8_t len = cfg[p];
        if (len < 2 || p + len > total) return fail("configuration descriptor: a descriptor runs past the end");
        const uint8_t* d = &cfg[p];
        if (d[1] == DT_INTERFACE && len >= 9) {
            AltSetting a;
            a.number = d[2];
            a.alt = d[3];
            a.cls = d[5];
            a.subclass = d[6];
            a.protocol = d[7];
            InterfaceDescr* intf = nullptr;
            for (InterfaceDescr& i : m.interfaces)
                if (i.number == a.number) intf = &i;
            if (!intf) {
                m.interfaces.push_back(InterfaceDescr{a.number, {}});
                intf = &m.interfaces.back();
            }
            intf->alts.push_back(a);
            cur = &intf->alts.back();
        } else if (d[1] == DT_ENDPOINT && len >= 7) {
            if (cur) cur->endpoints.push_back(EndpointDescr{d[2], d[3], get16(d + 4), d[6]});
        } else if (d[1] == DT_IAD || d[1] == DT_CONFIG) {
            // association descriptors only group interfaces
        } else if (cur && cur->endpoints.empty()) {
            cur->extra.insert(cur->extra.end(), d, d + len);
        }
        p += len;
    }
    for (const InterfaceDescr& i : m.interfaces) {
        if (i.alts.empty()) continue;
        const AltSetting& a0 = i.alts.front();
        if (a0.cls != CC_VIDEO) continue;
        if (a0.subclass == SC_VIDEOCONTROL) {
            if (m.vc_interface < 0) {
                m.vc_interface = i.number;
                parse_vc_extra(m, a0.extra);
                for (const EndpointDescr& e : a0.endpoints)
                    if (e.in() && e.type() == 3) {
                        m.status_ep = e.address;
                        m.status_ep_size = e.max_packet & 0x7ff;
                    }
            }
        } else if (a0.subclass == SC_VIDEOSTREAMING) {
            StreamingInterface s;
            s.number = i.number;
            parse_vs_extra(s, a0.extra);
            if (s.endpoint == 0) {
                for (const AltSetting& a : i.alts)
                    for (const EndpointDescr& e : a.endpoints)
                        if (e.in() && s.endpoint == 0) s.endpoint = e.address;
            }
            m.streaming.push_back(std::move(s));
        }
    }
    if (m.vc_interface < 0) return fail("no VideoControl interface (class 0x0E subclass 0x01) in the configuration");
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
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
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
