// The descriptor walk over whole configurations given as bytes, parsed the
// way libusb parses them: six real cameras' descriptor sets (tests/cameras),
// and hand-built ones for what those do not show (SuperSpeed companions,
// formats after the endpoint, ownership by association only). Also the
// deciding steps of the negotiation: probe lengths, the isochronous setting
// for the payload the camera answered, the agreed line.
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "config_bytes.h"
#include "usb_setup.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DescriptorScan walk_bytes(const Bytes& bytes) {
    const auto parsed = config_bytes::parse(bytes.data(), bytes.size());
    if (parsed == nullptr) {
        ADD_FAILURE() << "libusb would not parse these bytes";
        return {};
    }
    return walk_config_descriptor(parsed->config);
}

// --- six real cameras --------------------------------------------------------

struct RealCamera {
    const char* name;
    // The exclusive-mode line, or the refusal.
    std::string line;
    uint16_t bcd_uvc;
    size_t frames;             // MJPEG frames listed for the chosen interface
    FrameDesc first_frame;     // the first of them
    std::vector<IsoAlt> alts;  // the chosen interface's isochronous settings, first and last
    size_t alt_count;
};

void PrintTo(const RealCamera& cam, std::ostream* os) { *os << cam.name; }

class RealCameraScan : public testing::TestWithParam<RealCamera> {};

TEST_P(RealCameraScan, FindsTheMjpegFunctionOrRefuses) {
    const RealCamera& cam = GetParam();
    const Bytes bytes = read_file(std::string(TAVRIK_CAMERAS_DIR) + "/" + cam.name + ".config.bin");
    ASSERT_FALSE(bytes.empty()) << cam.name;
    const DescriptorScan scan = walk_bytes(bytes);
    const std::string refusal = scan_refusal(scan);
    EXPECT_EQ(refusal.empty() ? exclusive_mode_line(scan) : "ERROR " + refusal, cam.line);
    EXPECT_EQ(scan.bcd_uvc, cam.bcd_uvc);
    ASSERT_EQ(scan.frames.size(), cam.frames);
    if (cam.frames > 0) {
        const FrameDesc& f = scan.frames.front();
        EXPECT_EQ(int(f.format_index), int(cam.first_frame.format_index));
        EXPECT_EQ(int(f.frame_index), int(cam.first_frame.frame_index));
        EXPECT_EQ(f.width, cam.first_frame.width);
        EXPECT_EQ(f.height, cam.first_frame.height);
        EXPECT_EQ(f.max_frame_size, cam.first_frame.max_frame_size);
    }
    ASSERT_EQ(scan.iso_alts.size(), cam.alt_count);
    if (!cam.alts.empty()) {
        const std::vector<IsoAlt> ends{scan.iso_alts.front(), scan.iso_alts.back()};
        const std::vector<IsoAlt> want{cam.alts.front(), cam.alts.back()};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(ends[i].alt_setting, want[i].alt_setting) << i;
            EXPECT_EQ(int(ends[i].endpoint), int(want[i].endpoint)) << i;
            EXPECT_EQ(ends[i].bytes, want[i].bytes) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RealCameraScan,
    testing::Values(
        // MJPEG is format 2 behind YUY2; eleven settings up to 3 x 1020.
        RealCamera{"logitech_c270",
                   "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=11 video_ep=0x81 status_ep=0x87",
                   0x0100,
                   19,
                   {2, 1, 640, 480, 614400},
                   {{1, 0x81, 192}, {11, 0x81, 3060}},
                   11},
        // Two video functions: MJPEG lives on VS 1, owned by VC 0 (whose
        // status endpoint is 0x81); VS 3 (H.265) and VC 2 are left alone.
        RealCamera{"rockchip_dual",
                   "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=1 video_ep=0x82 status_ep=0x81",
                   0x0100,
                   1,
                   {1, 1, 720, 1280, 1843200},
                   {{1, 0x82, 2048}},
                   1},
        // UVC 1.5, two bulk functions both offering MJPEG: the earlier.
        RealCamera{"tinyusb_dual",
                   "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x0 bulk",
                   0x0150,
                   1,
                   {1, 1, 480, 270, 259200},
                   {},
                   0},
        RealCamera{"zoom_q2n",
                   "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x0 bulk",
                   0x0100,
                   2,
                   {1, 1, 864, 480, 614400},
                   {},
                   0},
        // One VideoControl owning two streaming interfaces: the MJPEG one.
        RealCamera{"elp_h264",
                   "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=6 video_ep=0x81 status_ep=0x83",
                   0x0100,
                   8,
                   {1, 1, 1920, 1080, 4147789},
                   {{1, 0x81, 128}, {6, 0x81, 3072}},
                   6},
        RealCamera{"trust_webcam",
                   "ERROR camera offers no MJPEG format",
                   0x0100,
                   0,
                   {},
                   {{1, 0x81, 128}, {6, 0x81, 3072}},
                   6}),
    [](const testing::TestParamInfo<RealCamera>& info) { return std::string(info.param.name); });

// --- hand-built configurations ------------------------------------------------

void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) add(out, p);
    return out;
}

Bytes config(unsigned interfaces, const Bytes& body) {
    const unsigned total = static_cast<unsigned>(9 + body.size());
    Bytes d{9,
            0x02,
            static_cast<uint8_t>(total),
            static_cast<uint8_t>(total >> 8),
            static_cast<uint8_t>(interfaces),
            1,
            0,
            0x80,
            250};
    add(d, body);
    return d;
}
Bytes interface(unsigned number, unsigned alt, unsigned endpoints, unsigned subclass, unsigned cls = 0x0E) {
    return {9,
            0x04,
            static_cast<uint8_t>(number),
            static_cast<uint8_t>(alt),
            static_cast<uint8_t>(endpoints),
            static_cast<uint8_t>(cls),
            static_cast<uint8_t>(subclass),
            0,
            0};
}
Bytes endpoint(unsigned address, unsigned attributes, unsigned max_packet) {
    return {7,
            0x05,
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(attributes),
            static_cast<uint8_t>(max_packet),
            static_cast<uint8_t>(max_packet >> 8),
            1};
}
Bytes companion(unsigned bytes_per_interval) {
    return {6, 0x30, 15, 2, static_cast<uint8_t>(bytes_per_interval), static_cast<uint8_t>(bytes_per_interval >> 8)};
}
Bytes association(unsigned first, unsigned count) {
    return {8, 0x0B, static_cast<uint8_t>(first), static_cast<uint8_t>(count), 0x0E, 0x03, 0, 0};
}
// VC_HEADER of the given version listing the given streaming interfaces.
Bytes vc_header(unsigned bcd, std::initializer_list<unsigned> streaming) {
    Bytes d{static_cast<uint8_t>(12 + streaming.size()),
            0x24,
            0x01,
            static_cast<uint8_t>(bcd),
            static_cast<uint8_t>(bcd >> 8),
            0,
            0,
            0x00,
            0x6C,
            0xDC,
            0x02,
            static_cast<uint8_t>(streaming.size())};
    for (unsigned s : streaming) d.push_back(static_cast<uint8_t>(s));
    return d;
}
Bytes mjpeg_format(unsigned index) { return {11, 0x24, 0x06, static_cast<uint8_t>(index), 1, 0, 1, 0, 0, 0, 0}; }
Bytes yuy2_format(unsigned index) {
    Bytes d(27, 0);
    d[0] = 27;
    d[1] = 0x24;
    d[2] = 0x04;
    d[3] = static_cast<uint8_t>(index);
    return d;
}
Bytes mjpeg_frame(unsigned index, unsigned w, unsigned h) {
    Bytes d(30, 0);
    d[0] = 30;
    d[1] = 0x24;
    d[2] = 0x07;
    d[3] = static_cast<uint8_t>(index);
    d[5] = static_cast<uint8_t>(w);
    d[6] = static_cast<uint8_t>(w >> 8);
    d[7] = static_cast<uint8_t>(h);
    d[8] = static_cast<uint8_t>(h >> 8);
    return d;
}
const Bytes status_83 = endpoint(0x83, 0x03, 16);
const Bytes status_85 = endpoint(0x85, 0x03, 16);

Bytes vc(unsigned number, const Bytes& header, const Bytes& status = {}) {
    return cat({interface(number, 0, status.empty() ? 0 : 1, 0x01), header, status});
}
// A streaming interface: alt 0 with `formats`, one later setting per entry
// of `later` (each an endpoint with whatever follows it).
Bytes vs(unsigned number, const Bytes& formats, std::initializer_list<Bytes> later) {
    Bytes d = cat({interface(number, 0, 0, 0x02), formats});
    unsigned alt = 1;
    for (const Bytes& ep : later) add(d, cat({interface(number, alt++, 1, 0x02), ep}));
    return d;
}

TEST(CompositeWalkTest, MjpegFunctionWithItsOwnVideoControlAndStatusEndpoint) {
    // Function A (VC 0, VS 1) streams H.264 only on a wider endpoint;
    // function B (VC 2, VS 3) offers MJPEG. The wider endpoint must not draw
    // the choice, and the status endpoint is VC 2's, not the last met.
    Bytes h264 = yuy2_format(1);
    h264[2] = 0x13;
    const DescriptorScan scan = walk_bytes(
        config(4, cat({vc(0, vc_header(0x0110, {1}), status_83), vs(1, h264, {endpoint(0x81, 0x05, 0x1400)}),
                       vc(2, vc_header(0x0150, {3}), status_85),
                       vs(3, cat({mjpeg_format(1), mjpeg_frame(1, 640, 480)}), {endpoint(0x82, 0x05, 0x0400)}),
                       vc(4, vc_header(0x0110, {5}), endpoint(0x87, 0x03, 16))})));
    EXPECT_EQ(exclusive_mode_line(scan),
              "STATUS libusb exclusive mode; VC if=2 VS if=3 alt=1 video_ep=0x82 status_ep=0x85");
    EXPECT_EQ(scan.bcd_uvc, 0x0150);
    ASSERT_EQ(scan.frames.size(), 1u);
    EXPECT_EQ(scan.frames[0].width, 640u);
    EXPECT_EQ(scan_refusal(scan), "");
}

TEST(CompositeWalkTest, OwnershipByAssociationWhenNoHeaderListsTheInterface) {
    // Headers that list nothing: the association of VC 2 and VS 3 decides.
    // libusb files the second association under the endpoint before it.
    const Bytes formats = cat({mjpeg_format(1), mjpeg_frame(1, 640, 480)});
    const DescriptorScan scan = walk_bytes(
        config(4, cat({association(0, 2), vc(0, vc_header(0x0110, {}), status_83),
                       vs(1, {}, {endpoint(0x81, 0x05, 0x0400)}), association(2, 2),
                       vc(2, vc_header(0x0110, {}), status_85), vs(3, formats, {endpoint(0x82, 0x05, 0x0400)})})));
    EXPECT_EQ(scan.vc_if, 2);
    EXPECT_EQ(scan.vs_if, 3);
    EXPECT_EQ(int(scan.status_ep), 0x85);
}

TEST(CompositeWalkTest, FormatsAfterTheEndpointAreFound) {
    // A bulk camera that puts its endpoint first and its class-specific
    // descriptors after it, where libusb files them under the endpoint.
    const DescriptorScan scan =
        walk_bytes(config(2, cat({vc(0, vc_header(0x0110, {1})), interface(1, 0, 1, 0x02), endpoint(0x81, 0x02, 512),
                                  mjpeg_format(1), mjpeg_frame(1, 1280, 720), mjpeg_frame(2, 640, 360)})));
    EXPECT_EQ(exclusive_mode_line(scan),
              "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=0 video_ep=0x81 status_ep=0x0 bulk");
    EXPECT_EQ(scan.frames.size(), 2u);
    EXPECT_EQ(scan.payload_size, 512);
    EXPECT_EQ(scan_refusal(scan), "");
}

TEST(SuperSpeedWalkTest, BytesPerIntervalComeFromTheCompanion) {
    // wMaxPacketSize 1024 in every setting; the companions say 1024,
    // 8 x 1024 and 3 x 16 x 1024 bytes per service interval. A broken
    // companion (bLength 5) is not one: its endpoint counts wMaxPacketSize.
    const Bytes broken_companion{5, 0x30, 0, 0, 0};
    const DescriptorScan scan = walk_bytes(config(
        2,
        cat({vc(0, vc_header(0x0110, {1}), cat({status_83, companion(16)})),
             vs(1, mjpeg_format(1),
                {cat({endpoint(0x81, 0x05, 1024), companion(1024)}), cat({endpoint(0x81, 0x05, 1024), companion(8192)}),
                 cat({endpoint(0x81, 0x05, 1024), companion(49152)}),
                 cat({endpoint(0x81, 0x05, 1024), broken_companion})})})));
    ASSERT_EQ(scan.iso_alts.size(), 4u);
    EXPECT_EQ(scan.iso_alts[0].bytes, 1024);
    EXPECT_EQ(scan.iso_alts[1].bytes, 8192);
    EXPECT_EQ(scan.iso_alts[2].bytes, 49152);
    EXPECT_EQ(scan.iso_alts[3].bytes, 1024);
    EXPECT_EQ(scan.alt_setting, 3);
    EXPECT_EQ(scan.payload_size, 49152);
}

struct RefusalRow {
    const char* name;
    Bytes config;
    std::string refusal;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class ScanRefusalTest : public testing::TestWithParam<RefusalRow> {};

TEST_P(ScanRefusalTest, SaysWhyTheCameraCannotStream) {
    EXPECT_EQ(scan_refusal(walk_bytes(GetParam().config)), GetParam().refusal);
}

const std::string no_endpoints = "Could not find UVC VideoControl/VideoStreaming isochronous endpoints";

INSTANTIATE_TEST_SUITE_P(
    Rows, ScanRefusalTest,
    testing::Values(
        RefusalRow{"yuy2_only",
                   config(2, cat({vc(0, vc_header(0x0110, {1})), vs(1, yuy2_format(1), {endpoint(0x81, 5, 1024)})})),
                   "camera offers no MJPEG format"},
        // Checked before the endpoints: no endpoint at all still says so.
        RefusalRow{"yuy2_only_without_endpoints",
                   config(2, cat({vc(0, vc_header(0x0110, {1})), vs(1, yuy2_format(1), {})})),
                   "camera offers no MJPEG format"},
        // An MJPEG format too short to name its frames is no MJPEG.
        RefusalRow{"short_mjpeg_format",
                   config(2, cat({vc(0, vc_header(0x0110, {1})),
                                  vs(1, Bytes{10, 0x24, 0x06, 1, 1, 0, 1, 0, 0, 0}, {endpoint(0x81, 5, 1024)})})),
                   "camera offers no MJPEG format"},
        // No format at all: the fallback format 1, frame 1 stands.
        RefusalRow{"no_formats_streams",
                   config(2, cat({vc(0, vc_header(0x0110, {1})), vs(1, {}, {endpoint(0x81, 5, 1024)})})), ""},
        RefusalRow{"no_endpoints", config(2, cat({vc(0, vc_header(0x0110, {1})), vs(1, mjpeg_format(1), {})})),
                   no_endpoints},
        // The MJPEG interface has no endpoint: the other one's endpoint must
        // not be taken for it.
        RefusalRow{"mjpeg_interface_without_endpoints_beside_an_h264_one",
                   config(3, cat({vc(0, vc_header(0x0110, {1, 2})),
                                  vs(1,
                                     [] {
                                         Bytes f = yuy2_format(1);
                                         f[2] = 0x13;
                                         return f;
                                     }(),
                                     {endpoint(0x81, 5, 1024)}),
                                  vs(2, mjpeg_format(1), {})})),
                   no_endpoints},
        RefusalRow{
            "endpoint_of_2_bytes",
            config(2, cat({vc(0, vc_header(0x0110, {1})),
                           vs(1, mjpeg_format(1), {endpoint(0x81, 5, 0), endpoint(0x81, 5, 2)})})),
            "streaming endpoint 0x81 carries 2 bytes per service interval, too few for a payload header and data"},
        RefusalRow{"endpoint_of_3_bytes_streams",
                   config(2, cat({vc(0, vc_header(0x0110, {1})), vs(1, mjpeg_format(1), {endpoint(0x81, 5, 3)})})),
                   ""}),
    [](const testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// --- the deciding steps, as tables ------------------------------------------

TEST(ChooseStreamingInterfaceTest, MjpegFirstThenWidestIsochronousEarlierOnTiesAndBulk) {
    using C = StreamingCandidate;
    struct Row {
        std::vector<C> candidates;
        int chosen;
    };
    const std::vector<Row> rows{
        {{}, -1},
        {{{true, 1024, false}, {true, 3072, false}}, 1},
        {{{true, 3072, false}, {true, 3072, false}}, 0},
        {{{false, 3072, false}, {true, 1024, false}}, 1},   // MJPEG beats width
        {{{false, 3072, false}, {false, 1024, false}}, 0},  // none offers MJPEG: width alone
        {{{true, -1, true}, {true, 3072, false}}, 0},       // bulk-only earlier stays
        {{{true, 1024, false}, {true, -1, true}}, 0},       // bulk-only later never replaces
        {{{true, -1, false}, {true, -1, true}}, 1},         // nothing to stream on is passed over
        {{{true, -1, false}}, -1},
        {{{false, 0, false}, {false, -1, false}}, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(choose_streaming_interface(rows[i].candidates), rows[i].chosen) << "row " << i;
}

TEST(OwningVideoControlTest, HeaderListThenAssociationThenNone) {
    auto header = [](std::vector<uint8_t> listed) {
        VideoControlHeader h;
        h.found = true;
        h.streaming_interfaces = std::move(listed);
        return h;
    };
    const std::vector<int32_t> numbers{0, 2};
    EXPECT_EQ(owning_video_control(numbers, {header({1}), header({3})}, {}, 3), 1);
    EXPECT_EQ(owning_video_control(numbers, {header({1, 3}), header({3})}, {}, 3), 0);  // the first that lists it
    EXPECT_EQ(owning_video_control(numbers, {header({}), header({})}, {{0, 2}, {2, 2}}, 3), 1);
    EXPECT_EQ(owning_video_control(numbers, {header({}), header({})}, {{0, 2}, {2, 2}}, 1), 0);
    // An association that covers the stream but no VideoControl interface.
    EXPECT_EQ(owning_video_control(numbers, {header({}), header({})}, {{3, 1}}, 3), -1);
    EXPECT_EQ(owning_video_control(numbers, {header({}), header({})}, {{255, 255}}, 3), -1);
    EXPECT_EQ(owning_video_control(numbers, {header({5}), header({})}, {}, 3), -1);
}

TEST(VideoControlHeaderTest, VersionAndListedInterfaces) {
    struct Row {
        Bytes bytes;
        bool found;
        uint16_t bcd;
        std::vector<uint8_t> listed;
    };
    Bytes promises_three = vc_header(0x0150, {1});
    promises_three[11] = 3;  // bInCollection beyond bLength
    const std::vector<Row> rows{
        {vc_header(0x0110, {1}), true, 0x0110, {1}},
        {vc_header(0x0150, {1, 2}), true, 0x0150, {1, 2}},
        {promises_three, true, 0x0150, {1}},
        {cat({Bytes{18, 0x24, 0x02}, Bytes(15, 0), vc_header(0x0100, {4})}), true, 0x0100, {4}},  // after a terminal
        {Bytes{11, 0x24, 0x01, 0x10, 0x01, 0, 0, 0, 0, 0, 0}, false, 0, {}},                      // too short
        {Bytes{0, 0x24, 0x01}, false, 0, {}},
        {{}, false, 0, {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Bytes& b = rows[i].bytes;
        const VideoControlHeader h = read_video_control_header(b.empty() ? nullptr : b.data(), b.size());
        EXPECT_EQ(h.found, rows[i].found) << "row " << i;
        EXPECT_EQ(h.bcd_uvc, rows[i].bcd) << "row " << i;
        EXPECT_EQ(h.streaming_interfaces, rows[i].listed) << "row " << i;
    }
}

TEST(InterfaceAssociationTest, FoundAmongOtherDescriptorsUntilABrokenOne) {
    std::vector<InterfaceAssociation> found;
    const Bytes bytes = cat({Bytes{5, 0x25, 1, 1, 0x81}, association(2, 2), Bytes{3, 0x0B, 7}, association(4, 1),
                             Bytes{1}, association(6, 1)});
    walk_interface_associations(bytes.data(), bytes.size(), found);
    ASSERT_EQ(found.size(), 2u);  // the 3-byte one is too short, the walk stops at bLength 1
    EXPECT_EQ(found[0].first_interface, 2);
    EXPECT_EQ(found[1].first_interface, 4);
    EXPECT_EQ(found[1].interface_count, 1);
}

TEST(FormatKindsTest, AnyVideoFormatAndMjpeg) {
    Bytes frame_based = yuy2_format(2);
    frame_based[2] = 0x10;
    EXPECT_FALSE(walk_format_kinds(nullptr, 0).any);
    const Bytes yuy2 = yuy2_format(1);
    EXPECT_TRUE(walk_format_kinds(yuy2.data(), yuy2.size()).any);
    EXPECT_FALSE(walk_format_kinds(yuy2.data(), yuy2.size()).mjpeg);
    const Bytes both = cat({frame_based, mjpeg_format(3)});
    EXPECT_TRUE(walk_format_kinds(both.data(), both.size()).mjpeg);
    // Frames, headers and still images are no formats.
    const Bytes frames = cat({Bytes{14, 0x24, 0x01, 1, 0, 0, 0x81, 0, 0, 0, 0, 0, 0, 0}, mjpeg_frame(1, 640, 480)});
    EXPECT_FALSE(walk_format_kinds(frames.data(), frames.size()).any);
    // A broken descriptor ends the walk before the format after it.
    const Bytes broken = cat({Bytes{2, 0x24}, mjpeg_format(1)});
    EXPECT_FALSE(walk_format_kinds(broken.data(), broken.size()).any);
}

TEST(ProbeLengthTest, ByUvcVersion) {
    EXPECT_EQ(probe_lengths(0x0000), (std::vector<uint16_t>{34, 26}));
    EXPECT_EQ(probe_lengths(0x0100), (std::vector<uint16_t>{34, 26}));
    EXPECT_EQ(probe_lengths(0x0110), (std::vector<uint16_t>{34, 26}));
    EXPECT_EQ(probe_lengths(0x014F), (std::vector<uint16_t>{34, 26}));
    EXPECT_EQ(probe_lengths(0x0150), (std::vector<uint16_t>{48, 34, 26}));
    EXPECT_EQ(probe_lengths(0x0200), (std::vector<uint16_t>{48, 34, 26}));
}

TEST(ChooseIsoAltTest, SmallestThatCarriesThePayloadElseTheWidest) {
    // camsim's default camera: 128, 512, 1024, 2 x 768 and 3 x 1024 bytes.
    const std::vector<IsoAlt> alts{{1, 0x81, 128}, {2, 0x81, 512}, {3, 0x81, 1024}, {4, 0x81, 1536}, {5, 0x81, 3072}};
    struct Row {
        uint32_t payload;
        int chosen;
    };
    for (const Row& row : std::vector<Row>{{0, 4},
                                           {1, 0},
                                           {128, 0},
                                           {129, 1},
                                           {1000, 2},
                                           {1024, 2},
                                           {1025, 3},
                                           {3072, 4},
                                           {3073, 4},
                                           {0xFFFFFFFF, 4}})
        EXPECT_EQ(choose_iso_alt(alts, row.payload), row.chosen) << "payload " << row.payload;

    // Ties go to the earlier setting, the widest one included; settings
    // that cannot carry a header and data are never chosen.
    const std::vector<IsoAlt> ties{{1, 0x81, 2}, {2, 0x81, 1024}, {3, 0x82, 1024}, {4, 0x81, 3072}, {5, 0x81, 3072}};
    EXPECT_EQ(choose_iso_alt(ties, 1), 1);
    EXPECT_EQ(choose_iso_alt(ties, 1000), 1);
    EXPECT_EQ(choose_iso_alt(ties, 0), 3);
    EXPECT_EQ(choose_iso_alt(ties, 5000), 3);
    EXPECT_EQ(choose_iso_alt({{1, 0x81, 0}, {2, 0x81, 2}}, 0), -1);
    EXPECT_EQ(choose_iso_alt({}, 1024), -1);
}

TEST(ProbeAnswerTest, AgreedLineFromTheAnswer) {
    std::array<uint8_t, 48> block{};
    block[2] = 1;
    block[3] = 2;
    block[4] = 0x2A;  // 666666 = 0x000A2C2A
    block[5] = 0x2C;
    block[6] = 0x0A;
    block[18] = 0x00;  // 1843200 = 0x001C2000
    block[19] = 0x20;
    block[20] = 0x1C;
    block[22] = 0x00;  // 1024
    block[23] = 0x04;
    const ProbeAnswer answer = read_probe_answer(block);
    EXPECT_EQ(answer.payload_size, 1024u);
    SharedState state;
    state.width = 1920;
    state.height = 1080;
    const std::vector<FrameDesc> frames{{1, 1, 640, 480, 0}, {1, 2, 1280, 720, 0}, {2, 2, 320, 240, 0}};
    EXPECT_EQ(agreed_line(answer, frames, state),
              "STATUS Camera agreed: 1280x720 interval=666666 max_frame=1843200 payload=1024");
    // An answer that names no listed frame (an empty answer, say) prints
    // the size asked for.
    EXPECT_EQ(agreed_line(read_probe_answer({}), frames, state),
              "STATUS Camera agreed: 1920x1080 interval=0 max_frame=0 payload=0");
}

TEST(SetupLinesTest, BandwidthFailure) {
    EXPECT_EQ(alt_setting_failure(LIBUSB_ERROR_OTHER, ENOSPC),
              "set alt setting failed: not enough USB bandwidth (LIBUSB_ERROR_OTHER)");
    EXPECT_EQ(alt_setting_failure(LIBUSB_ERROR_OTHER, EPIPE), "set alt setting failed: LIBUSB_ERROR_OTHER");
    EXPECT_EQ(alt_setting_failure(LIBUSB_ERROR_NOT_FOUND, ENOSPC), "set alt setting failed: LIBUSB_ERROR_NOT_FOUND");
}

}  // namespace
