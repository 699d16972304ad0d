// Device setup without a device: the walks over hand-built descriptors, the
// frame choice, the probe block and the lines the setup prints.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "camera_list.h"
#include "usb_setup.h"

// Found by argument-dependent lookup from the matchers, so they live beside
// FrameDesc in the global namespace; static keeps them out of other tests.
static bool operator==(const FrameDesc& a, const FrameDesc& b) {
    // Every field that frame() fills takes part, so a frame with the right size but a wrong format
    // index or size bound still fails a matcher.
    return a.format_index == b.format_index && a.frame_index == b.frame_index && a.width == b.width &&
           a.height == b.height && a.max_frame_size == b.max_frame_size;
}

// GoogleTest calls this for a failed expectation instead of dumping raw bytes. The int casts
// matter for byte-sized indexes, which a stream would otherwise write as characters.
static void PrintTo(const FrameDesc& f, std::ostream* os) {
    *os << "{fmt " << int(f.format_index) << " frame " << int(f.frame_index) << " " << f.width << "x" << f.height
        << " max " << f.max_frame_size << "}";
}

namespace {

using Bytes = std::vector<uint8_t>;

// Short form for the tables; the order is format index, frame index, width, height, largest frame
// size, and the aggregate braces depend on it.
FrameDesc frame(uint8_t format, uint8_t index, uint32_t w, uint32_t h, uint32_t max) {
    return FrameDesc{format, index, w, h, max};
}

// --- class-specific VideoStreaming descriptors ------------------------------

void put_le(Bytes& b, size_t at, uint32_t v, int n) {
    // Lowest byte first, as USB descriptors are laid out: v = 333333 (0x00051615) with n = 4
    // writes 15 16 05 00. The caller must leave at + n bytes in b, since the index is not checked.
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// VS_FORMAT_MJPEG; UVC 1.1 makes it 11 bytes.
Bytes mjpeg_format(uint8_t format_index, uint8_t length = 11) {
    // Zero filled, so fields not set below read as 0. The first three bytes are written without a
    // test, so length must be at least 3; the calls here use 11 and 10.
    Bytes d(length, 0);
    d[0] = length;
    // 0x24 marks a class-specific interface descriptor and the next byte is its subtype. The walk
    // needs both to match, which the row with a changed type byte checks.
    d[1] = 0x24;
    d[2] = 0x06;
    if (length > 3) d[3] = format_index;
    // The count stays 1 even where two or three frames follow, so a walk that stopped at this
    // count would lose frames and fail the tests.
    if (length > 4) d[4] = 1;  // bNumFrameDescriptors, never trusted
    return d;
}

// VS_FRAME_MJPEG with one discrete interval: 30 bytes.
Bytes mjpeg_frame(uint8_t frame_index, uint16_t w, uint16_t h, uint32_t max_size, uint8_t length = 30) {
    // Bytes 0 to 20 are written whatever the length, so length must be at least 21. The tables
    // pass 25, 26 and the full 30 to stand on both sides of the shortest frame the walk lists.
    Bytes d(length, 0);
    d[0] = length;
    d[1] = 0x24;
    d[2] = 0x07;
    d[3] = frame_index;
    // Width and height sit at odd offsets, 5 and 7, so a reader has to put them together from
    // bytes and cannot count on alignment.
    put_le(d, 5, w, 2);
    put_le(d, 7, h, 2);
    put_le(d, 9, 0x01000000, 4);   // dwMinBitRate
    put_le(d, 13, 0x02000000, 4);  // dwMaxBitRate
    put_le(d, 17, max_size, 4);
    // Shorter descriptors stop before the interval at bytes 26 to 29, so writing it would run past
    // the vector. At 26 bytes the default interval and the interval count are present but stay 0.
    if (length >= 30) {
        put_le(d, 21, 333333, 4);
        // One discrete interval follows, and its 4 bytes from offset 26 bring the descriptor to
        // exactly 30.
        d[25] = 1;
        put_le(d, 26, 333333, 4);
    }
    return d;
}

// Descriptors the walk must step over: input header, uncompressed format and
// frame, still image frame, colour matching.
Bytes input_header() { return {14, 0x24, 0x01, 2, 0x4D, 0x01, 0x81, 0, 0, 0, 0, 0, 0, 0}; }
// Takes its own format index so that a walk which mistook it for an MJPEG format would hand later
// frames a different format_index, and the row would fail.
Bytes uncompressed_format(uint8_t format_index) {
    Bytes d(27, 0);
    d[0] = 27;
    d[1] = 0x24;
    d[2] = 0x04;
    d[3] = format_index;
    return d;
}
// Built from the MJPEG frame with only the subtype changed, so size, length and bound look right
// for a listing. The subtype alone can tell the walk to pass it over.
Bytes uncompressed_frame(uint8_t frame_index, uint16_t w, uint16_t h) {
    Bytes d = mjpeg_frame(frame_index, w, h, 614400);
    d[2] = 0x05;
    return d;
}
Bytes still_image_frame() { return {10, 0x24, 0x03, 0, 1, 0x80, 0x02, 0xE0, 0x01, 0}; }
Bytes colour_matching() { return {6, 0x24, 0x0D, 1, 1, 4}; }

// Joins the parts as they are and does not check that a length byte fits its part, which lets the
// tables splice in broken headers and cut descriptors.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The walk gets an allocation of exactly the bytes, so that a sanitizer build
// sees any read past them.
std::vector<FrameDesc> walk(const Bytes& extra) {
    // For empty input this is still a non-null pointer to zero bytes; a null buffer is a case of
    // its own, in NullBufferOfLengthZeroIsEmpty.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[extra.size()]);
    std::copy(extra.begin(), extra.end(), exact.get());
    std::vector<FrameDesc> frames;
    walk_mjpeg_frames(exact.get(), extra.size(), frames);
    return frames;
}

// --- configurations as libusb parses them -----------------------------------

constexpr uint8_t ISO = 0x01, BULK = 0x02, INTR = 0x03;

// One endpoint as a configuration would state it. The values go into the libusb descriptor
// unchanged, so the code under test does the decoding.
struct EndpointDef {
    // Bit 7 gives the direction: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
    uint8_t address;
    // The low two bits are the transfer type; for isochronous endpoints the bits above them carry
    // the synchronisation type.
    uint8_t attributes;
    // The raw field: bits 0 to 10 are the packet size, bits 11 and 12 the extra transactions per
    // microframe. See mult() for building it.
    uint16_t max_packet_size;
};

// One alternate setting of an interface. vc(), vs() and the audio interface below fill it by
// position, so a reordered field would silently change what they describe.
struct AltDef {
    uint8_t interface_number;
    uint8_t alternate_setting;
    uint8_t interface_class;
    uint8_t interface_subclass;
    std::vector<EndpointDef> endpoints;
    // The class-specific bytes libusb hands over unparsed in the descriptor's extra field.
    Bytes extra;
};

using InterfaceDef = std::vector<AltDef>;

// Owns the arrays a libusb_config_descriptor points into.
struct BuiltConfig {
    // One entry per alternate setting over all interfaces, in the same order as endpoints; the
    // interface descriptors point into both.
    std::vector<Bytes> extras;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
    // One entry per interface, and the altsetting pointers in interfaces lead here.
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<libusb_interface> interfaces;
    // Points into interfaces above, so it is good only as long as the BuiltConfig that holds it.
    libusb_config_descriptor config{};
};

// Builds from the bottom up: endpoints and extra bytes are stored first, then the alternate
// settings that point to them, then the interfaces, then the configuration. A pointer is taken
// only once its target is in its final vector.
std::unique_ptr<BuiltConfig> build(const std::vector<InterfaceDef>& interfaces) {
    auto b = std::make_unique<BuiltConfig>();
    size_t n_alts = 0;
    for (const InterfaceDef& i : interfaces) n_alts += i.size();
    // Room for every alternate setting is made first, so these outer vectors do not reallocate
    // while descriptors already point to their elements' data.
    b->extras.reserve(n_alts);
    b->endpoints.reserve(n_alts);
    b->alts.reserve(interfaces.size());
    for (const InterfaceDef& i : interfaces) {
        std::vector<libusb_interface_descriptor> alts;
        for (const AltDef& a : i) {
            std::vector<libusb_endpoint_descriptor> eps;
            for (const EndpointDef& e : a.endpoints) {
                // Value-initialised, so the fields not set here are zero and null instead of
                // indeterminate.
                libusb_endpoint_descriptor ep{};
                ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
                ep.bEndpointAddress = e.address;
                ep.bmAttributes = e.attributes;
                ep.wMaxPacketSize = e.max_packet_size;
                ep.bInterval = 1;
                eps.push_back(ep);
            }
            // Stored before d.endpoint is set, because the pointer must come from the vector that
            // stays, not from the local one that ends with this pass.
            b->endpoints.push_back(std::move(eps));
            b->extras.push_back(a.extra);
            libusb_interface_descriptor d{};
            d.bLength = LIBUSB_DT_INTERFACE_SIZE;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = a.interface_number;
            d.bAlternateSetting = a.alternate_setting;
            d.bNumEndpoints = static_cast<uint8_t>(a.endpoints.size());
            d.bInterfaceClass = a.interface_class;
            d.bInterfaceSubClass = a.interface_subclass;
            // An interface descriptor without endpoints gets a null pointer beside a count of 0,
            // so a walk that ignored the count would fail at once. The extra bytes are handled the
            // same way.
            d.endpoint = b->endpoints.back().empty() ? nullptr : b->endpoints.back().data();
            d.extra = b->extras.back().empty() ? nullptr : b->extras.back().data();
            d.extra_length = static_cast<int>(b->extras.back().size());
            alts.push_back(d);
        }
        // Moving hands over the heap array, so the descriptors are not copied again.
        b->alts.push_back(std::move(alts));
    }
    // A separate pass, run when the alternate settings of all interfaces are in place. An
    // interface given as InterfaceDef{} comes out with a null altsetting and a count of 0.
    for (auto& alts : b->alts) {
        libusb_interface intf{};
        intf.altsetting = alts.empty() ? nullptr : alts.data();
        intf.num_altsetting = static_cast<int>(alts.size());
        b->interfaces.push_back(intf);
    }
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.bNumInterfaces = static_cast<uint8_t>(b->interfaces.size());
    b->config.bConfigurationValue = 1;
    // Taken after the last push_back: interfaces has no room reserved, so an earlier pointer could
    // be left behind by a reallocation.
    b->config.interface = b->interfaces.empty() ? nullptr : b->interfaces.data();
    return b;
}

// Overload for whole configurations. The built descriptors are freed on return, so what the tests
// read from the scan must not lead back into them.
DescriptorScan walk(const std::vector<InterfaceDef>& interfaces) {
    auto b = build(interfaces);
    return walk_config_descriptor(b->config);
}

// A VideoControl interface with the given endpoints.
InterfaceDef vc(uint8_t number, std::vector<EndpointDef> endpoints = {{0x83, INTR, 16}}) {
    // Class 0x0E is video and subclass 0x01 is VideoControl. The setting number is 0 and there are
    // no class-specific bytes; the default endpoint is an interrupt IN one of 16 bytes.
    return {{number, 0, 0x0E, 0x01, std::move(endpoints), {}}};
}

// A VideoStreaming interface: alternate setting 0 without bandwidth carries
// the class-specific descriptors, each later one the endpoints given for it.
InterfaceDef vs(uint8_t number, const Bytes& extra, const std::vector<std::vector<EndpointDef>>& later_alts) {
    // Only the subclass, 0x02, tells it from VideoControl. Setting 0 gets no endpoints, as a
    // streaming interface has them at idle.
    InterfaceDef i{{number, 0, 0x0E, 0x02, {}, extra}};
    uint8_t alt = 1;
    // Settings are numbered from 1 in list order, so an expected alt_setting is the position in
    // later_alts plus one.
    for (const auto& eps : later_alts) i.push_back({number, alt++, 0x0E, 0x02, eps, {}});
    return i;
}

// One isochronous IN endpoint 0x81 per later alternate setting.
std::vector<std::vector<EndpointDef>> iso_alts(std::initializer_list<uint16_t> sizes) {
    std::vector<std::vector<EndpointDef>> alts;
    // The attribute byte comes to 0x05, so a walk that compared the whole byte with 0x01 would
    // miss the endpoint; it has to mask the low two bits.
    for (uint16_t s : sizes) alts.push_back({{0x81, ISO | 0x04 /* asynchronous */, s}});
    return alts;
}

constexpr uint16_t mult(int transactions, uint16_t size) {
    // The field holds transactions minus one: mult(3, 1024) is 2 << 11 | 1024 = 0x1400 and means
    // 3072 bytes per microframe. Size must stay below 2048, or it runs into the transaction bits.
    return static_cast<uint16_t>(((transactions - 1) << 11) | size);
}

// ============================================================================

TEST(MjpegFrameWalkTest, ReadsEveryFieldOfATypicalStreamingInterface) {
    // The second frame uses values whose bytes all differ, so a swapped byte or a wrong offset
    // shows, and 0x89ABCDEF has its top bit set, so a signed widening would show too. The
    // uncompressed frame repeats the first frame's size and must not add a third entry.
    const Bytes extra = cat({input_header(), mjpeg_format(1), mjpeg_frame(1, 640, 480, 614400),
                             mjpeg_frame(2, 0xABCD, 0x1234, 0x89ABCDEF), still_image_frame(), colour_matching(),
                             uncompressed_format(2), uncompressed_frame(1, 640, 480), colour_matching()});
    EXPECT_THAT(walk(extra),
                testing::ElementsAre(frame(1, 1, 640, 480, 614400), frame(1, 2, 0xABCD, 0x1234, 0x89ABCDEF)));
}

// One input of the walk with the frames it must give, in order.
struct WalkRow {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores,
    // and must be unique within the table.
    const char* name;
    Bytes extra;
    std::vector<FrameDesc> expected;
};
// Prints the name alone; by default a failure would dump the bytes of the whole row.
void PrintTo(const WalkRow& row, std::ostream* os) { *os << row.name; }

class MjpegFrameWalkTableTest : public testing::TestWithParam<WalkRow> {};

TEST_P(MjpegFrameWalkTableTest, ListsTheFramesItCanAttribute) {
    EXPECT_THAT(walk(GetParam().extra), testing::ElementsAreArray(GetParam().expected));
}

// Both frames belong to format 3, not 1 or 0, so a format index that was guessed or left at a
// default would not match by chance.
const FrameDesc vga{3, 1, 640, 480, 1000};
const FrameDesc hd{3, 2, 1280, 720, 2000};

// The length byte keeps its old value: a frame cut to 29 bytes still claims 30, which is what
// makes it run past the end.
Bytes truncated(Bytes d, size_t keep) {
    d.resize(keep);
    return d;
}

// The rows pin the limits from both sides. A format counts from 11 bytes and a frame from 26;
// shorter ones are stepped over. A length byte below 3 ends the walk, since stepping by 0 would
// never move on, and so does a length that reaches past the buffer. Frames found before that point
// are kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, MjpegFrameWalkTableTest,
    testing::Values(
        WalkRow{"empty", {}, {}},
        WalkRow{"frame_before_any_format_dropped",
                cat({mjpeg_frame(1, 640, 480, 1000), mjpeg_format(3), mjpeg_frame(2, 1280, 720, 2000)}),
                {hd}},
        WalkRow{"format_of_length_10_ignored_frames_keep_previous_format",
                cat({mjpeg_format(3), mjpeg_format(4, 10), mjpeg_frame(1, 640, 480, 1000)}),
                {vga}},
        WalkRow{"format_of_length_10_without_previous_drops_frames",
                cat({mjpeg_format(4, 10), mjpeg_frame(1, 640, 480, 1000)}),
                {}},
        WalkRow{"frame_of_length_25_ignored_26_listed",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000, 25), mjpeg_frame(2, 1280, 720, 2000, 26)}),
                {hd}},
        WalkRow{"other_format_does_not_reset_mjpeg_format",
                cat({mjpeg_format(3), uncompressed_format(1), uncompressed_frame(1, 320, 240),
                     mjpeg_frame(1, 640, 480, 1000)}),
                {vga}},
        WalkRow{"later_mjpeg_format_takes_over",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), mjpeg_format(5), mjpeg_frame(1, 640, 480, 1000)}),
                {vga, frame(5, 1, 640, 480, 1000)}},
        WalkRow{"frame_subtype_without_cs_interface_type_ignored",
                cat({mjpeg_format(3),
                     [] {
                         Bytes d = mjpeg_frame(1, 640, 480, 1000);
                         // The type of a standard interface descriptor. The subtype byte still
                         // says MJPEG frame, so only a check of the type can reject it.
                         d[1] = 0x04;
                         return d;
                     }(),
                     mjpeg_frame(2, 1280, 720, 2000)}),
                {hd}},
        // A valid frame follows each broken header: stepping over the header
        // instead of stopping would list it.
        WalkRow{"blength_0_ends_walk",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), Bytes{0, 0x24, 0x07},
                     mjpeg_frame(2, 1280, 720, 2000)}),
                {vga}},
        WalkRow{"blength_1_ends_walk",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), Bytes{1}, mjpeg_frame(2, 1280, 720, 2000)}),
                {vga}},
        WalkRow{"blength_2_ends_walk",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), Bytes{2, 0x24}, mjpeg_frame(2, 1280, 720, 2000)}),
                {vga}},
        WalkRow{
            "blength_3_steps_on", cat({mjpeg_format(3), Bytes{3, 0x24, 0x07}, mjpeg_frame(2, 1280, 720, 2000)}), {hd}},
        WalkRow{"descriptor_past_the_end_ends_walk",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), truncated(mjpeg_frame(2, 1280, 720, 2000), 29)}),
                {vga}},
        WalkRow{"frame_ending_exactly_at_the_end_listed",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000, 26)}),
                {frame(3, 1, 640, 480, 1000)}},
        WalkRow{"two_trailing_bytes_ignored",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), Bytes{30, 0x24}}),
                {vga}},
        WalkRow{"short_format_at_the_end",
                cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), Bytes{3, 0x24, 0x06}}),
                {vga}}),
    [](const testing::TestParamInfo<WalkRow>& info) { return std::string(info.param.name); });

// `--list` offers the sizes the stream can then take: over the same bytes,
// damaged ones included, the listing's walk finds the frames the stream's
// walk finds (each size once).
TEST(MjpegFrameWalk, ListingFindsTheStreamsFrames) {
    // No expected list is given: the two walks are compared with each other, so a row needs only
    // its bytes.
    struct Row {
        const char* name;
        Bytes extra;
    };
    const Row rows[] = {
        {"plain", cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), mjpeg_frame(2, 1280, 720, 2000)})},
        {"short_format_after_a_whole_one", cat({mjpeg_format(3), mjpeg_format(4, 10), mjpeg_frame(1, 640, 480, 1000)})},
        {"short_format_alone", cat({mjpeg_format(4, 10), mjpeg_frame(1, 640, 480, 1000)})},
        {"other_format_between", cat({mjpeg_format(3), uncompressed_format(1), uncompressed_frame(1, 320, 240),
                                      mjpeg_frame(1, 640, 480, 1000)})},
        {"blength_2",
         cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), Bytes{2, 0x24}, mjpeg_frame(2, 1280, 720, 2000)})},
        {"cut_at_the_end", cat({mjpeg_format(3), truncated(mjpeg_frame(2, 1280, 720, 2000), 29)})},
        {"same_size_twice", cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000), mjpeg_frame(2, 640, 480, 1000)})},
    };
    for (const Row& row : rows) {
        std::vector<std::pair<uint32_t, uint32_t>> streamed;
        // Drops repeated sizes but keeps the order of first appearance, because the comparison
        // below is sensitive to order. In same_size_twice two frames come down to one 640x480.
        for (const FrameDesc& f : walk(row.extra))
            if (std::find(streamed.begin(), streamed.end(), std::pair{f.width, f.height}) == streamed.end())
                streamed.emplace_back(f.width, f.height);
        ModeWalk listing;
        // The rows hold class-specific bytes alone, with no interface descriptor ahead of them, so
        // the state is set by hand.
        listing.in_streaming = true;
        std::vector<MjpegMode> modes;
        collect_mjpeg_modes(row.extra, listing, modes);
        std::vector<std::pair<uint32_t, uint32_t>> listed;
        listed.reserve(modes.size());
        for (const MjpegMode& m : modes) listed.emplace_back(m.width, m.height);
        // Equal lists mean the same sizes, in the same order, each once. For short_format_alone
        // both must be empty.
        EXPECT_EQ(listed, streamed) << row.name;
    }
}

TEST(MjpegFrameWalkTest, AppendsToTheListItIsGiven) {
    // A made-up entry that must survive in first place; a walk that cleared or overwrote its
    // output would lose it.
    std::vector<FrameDesc> frames{frame(9, 9, 1, 1, 1)};
    const Bytes extra = cat({mjpeg_format(3), mjpeg_frame(1, 640, 480, 1000)});
    walk_mjpeg_frames(extra.data(), extra.size(), frames);
    EXPECT_THAT(frames, testing::ElementsAre(frame(9, 9, 1, 1, 1), vga));
}

TEST(MjpegFrameWalkTest, NullBufferOfLengthZeroIsEmpty) {
    std::vector<FrameDesc> frames;
    // The length alone must decide; reading even a first length byte here would go through a null
    // pointer.
    walk_mjpeg_frames(nullptr, 0, frames);
    EXPECT_TRUE(frames.empty());
}

// Every prefix of a real-looking interface: never a read outside the bytes
// (the sanitizer build checks), and the frames found are always a prefix of
// the full list.
TEST(MjpegFrameWalkTest, EveryTruncationKeepsAPrefixOfTheFrames) {
    // The parts come to 14 + 11 + 3 x 30 + 6 = 121 bytes. The first frame starts at byte 25 and
    // claims 30, so a prefix of 54 bytes gives no frame and one of 55 gives the first.
    const Bytes extra = cat({input_header(), mjpeg_format(1), mjpeg_frame(1, 640, 480, 1), mjpeg_frame(2, 800, 600, 2),
                             mjpeg_frame(3, 1280, 720, 3), colour_matching()});
    const std::vector<FrameDesc> all = walk(extra);
    // Checked first, because an empty full list would make the prefix comparison pass without
    // testing anything.
    ASSERT_EQ(all.size(), 3u);
    for (size_t n = 0; n <= extra.size(); ++n) {
        // The prefix is copied and walk() copies it again to an exact allocation, so a read beyond
        // byte n is outside it even though extra goes on.
        const std::vector<FrameDesc> part = walk(Bytes(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(n)));
        // Must stop the test when it fails: std::equal takes its length from part and would read
        // past the end of all.
        ASSERT_LE(part.size(), all.size()) << "prefix " << n;
        EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin())) << "prefix " << n;
    }
}

// ============================================================================

TEST(ConfigWalkTest, TypicalCamera) {
    // The uncompressed format comes last with a frame of its own, which must be missing from
    // scan.frames.
    const Bytes extra =
        cat({input_header(), mjpeg_format(1), mjpeg_frame(1, 1920, 1080, 4147200), mjpeg_frame(2, 1280, 720, 1843200),
             colour_matching(), uncompressed_format(2), uncompressed_frame(1, 640, 480)});
    const DescriptorScan scan =
        walk({vc(0, {{0x83, INTR, 16}}),
              vs(1, extra, iso_alts({128, 256, 512, 1024, mult(2, 1024), mult(3, 1000), mult(3, 1024)}))});
    // An incomplete scan ends the test here, since the line and fields below mean little without
    // the interfaces and the endpoint.
    ASSERT_TRUE(scan_complete(scan));
    EXPECT_EQ(exclusive_mode_line(scan),
              "STATUS libusb exclusive mode; VC if=0 VS if=1 alt=7 video_ep=0x81 status_ep=0x83");
    EXPECT_EQ(scan.status_ep_size, 16);
    // The last three settings offer 2 x 1024 = 2048, 3 x 1000 = 3000 and 3 x 1024 = 3072 bytes, so
    // the seventh wins.
    EXPECT_EQ(scan.payload_size, 3072);
    EXPECT_THAT(scan.frames, testing::ElementsAre(frame(1, 1, 1920, 1080, 4147200), frame(1, 2, 1280, 720, 1843200)));
}

// Alternate settings from 1 on, with the setting, endpoint and payload the walk must settle on.
struct AltRow {
    const char* name;
    std::vector<std::vector<EndpointDef>> later_alts;
    int32_t alt_setting;
    uint8_t video_ep;
    int32_t payload_size;
};
void PrintTo(const AltRow& row, std::ostream* os) { *os << row.name; }

class StreamingAltWalkTest : public testing::TestWithParam<AltRow> {};

TEST_P(StreamingAltWalkTest, PicksTheEndpointWithTheMostBytesPerInterval) {
    const AltRow& row = GetParam();
    const DescriptorScan scan = walk({vc(0), vs(1, mjpeg_format(1), row.later_alts)});
    EXPECT_EQ(scan.vs_if, 1);
    EXPECT_EQ(scan.alt_setting, row.alt_setting);
    // Cast to int so that a failure prints numbers instead of characters.
    EXPECT_EQ(int(scan.video_ep), int(row.video_ep));
    EXPECT_EQ(scan.payload_size, row.payload_size);
}

// The count compared is transactions times size: 2 x 600 = 1200 beats 1024. Only a larger count
// replaces the best, so a tie keeps the first. The rise to 512 comes after the choice: with sizes
// 0 and 1 the second setting wins, whereas raising both first would make a tie and keep setting 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, StreamingAltWalkTest,
    testing::Values(AltRow{"three_transactions_of_1024", iso_alts({mult(3, 1024)}), 1, 0x81, 3072},
                    AltRow{"two_transactions_beat_a_larger_single", iso_alts({1024, mult(2, 600)}), 2, 0x81, 1200},
                    AltRow{"mult_bits_counted_before_comparing", iso_alts({mult(2, 1024), 1500}), 1, 0x81, 2048},
                    AltRow{"tie_keeps_the_first", iso_alts({1024, mult(3, 1024), mult(3, 1024)}), 2, 0x81, 3072},
                    AltRow{"small_raised_to_512", iso_alts({128}), 1, 0x81, 512},
                    AltRow{"zero_beats_nothing", iso_alts({0}), 1, 0x81, 512},
                    AltRow{"anything_beats_zero", iso_alts({0, 1}), 2, 0x81, 512},
                    AltRow{"bits_above_12_ignored", iso_alts({static_cast<uint16_t>(0xE000 | 700), 600}), 1, 0x81, 700},
                    AltRow{"out_interrupt_and_bulk_never_chosen",
                           {{{0x01, ISO, mult(3, 1024)}, {0x82, INTR, 1024}, {0x83, BULK, 512}, {0x84, ISO, 256}}},
                           1,
                           0x84,
                           512},
                    AltRow{"later_endpoint_of_same_alt", {{{0x81, ISO, 512}, {0x82, ISO, 1024}}}, 1, 0x82, 1024}),
    [](const testing::TestParamInfo<AltRow>& info) { return std::string(info.param.name); });

TEST(ConfigWalkTest, EndpointsOfTheFirstAltSettingAreNeverCandidates) {
    InterfaceDef streaming = vs(1, mjpeg_format(1), iso_alts({512}));
    // At 3072 bytes this would beat the 512 of setting 1 if it were compared at all.
    streaming[0].endpoints = {{0x85, ISO, mult(3, 1024)}};
    const DescriptorScan scan = walk({vc(0), streaming});
    EXPECT_EQ(scan.alt_setting, 1);
    EXPECT_EQ(int(scan.video_ep), 0x81);
}

// Endpoints of VideoControl and what must be kept of them; line_end checks that the printed line
// names the same endpoint.
struct StatusRow {
    const char* name;
    std::vector<EndpointDef> endpoints;
    uint8_t status_ep;
    int32_t status_ep_size;
    const char* line_end;
};
void PrintTo(const StatusRow& row, std::ostream* os) { *os << row.name; }

class StatusEndpointWalkTest : public testing::TestWithParam<StatusRow> {};

TEST_P(StatusEndpointWalkTest, TakesTheInterruptInEndpointOfVideoControl) {
    const StatusRow& row = GetParam();
    // VideoStreaming is the same plain one in each row, so the scan is complete whatever the
    // status endpoint is. An absent one does not fail the check, as none_keeps_defaults shows.
    const DescriptorScan scan = walk({vc(0, row.endpoints), vs(1, {}, iso_alts({1024}))});
    ASSERT_TRUE(scan_complete(scan));
    EXPECT_EQ(int(scan.status_ep), int(row.status_ep));
    EXPECT_EQ(scan.status_ep_size, row.status_ep_size);
    EXPECT_THAT(exclusive_mode_line(scan), testing::EndsWith(row.line_end));
}

// Without a usable endpoint the address stays 0 and the size 16. Sizes below 8 are raised to 8.
// Unlike the video endpoint, the size field is taken whole: mult(2, 8) is 0x808 and stays 0x808.
// The last match wins even when an earlier one exists.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusEndpointWalkTest,
    testing::Values(
        StatusRow{"size_16", {{0x83, INTR, 16}}, 0x83, 16, " status_ep=0x83"},
        StatusRow{"size_4_raised_to_8", {{0x83, INTR, 4}}, 0x83, 8, " status_ep=0x83"},
        StatusRow{"size_64", {{0x87, INTR, 64}}, 0x87, 64, " status_ep=0x87"},
        StatusRow{"size_not_masked", {{0x83, INTR, mult(2, 8)}}, 0x83, 0x808, " status_ep=0x83"},
        StatusRow{"none_keeps_defaults", {}, 0, 16, " status_ep=0x0"},
        StatusRow{"out_interrupt_and_in_bulk_ignored", {{0x03, INTR, 32}, {0x84, BULK, 64}}, 0, 16, " status_ep=0x0"},
        StatusRow{"last_of_two_wins", {{0x83, INTR, 16}, {0x85, INTR, 32}}, 0x85, 32, " status_ep=0x85"}),
    [](const testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

TEST(ConfigWalkTest, LastVideoControlWinsAndStatusEndpointCarriesAcross) {
    // The second VideoControl has no endpoint, so it replaces the interface number but leaves the
    // endpoint found on the first.
    const DescriptorScan scan = walk({vc(0, {{0x83, INTR, 64}}), vc(2, {}), vs(1, {}, iso_alts({1024}))});
    EXPECT_EQ(scan.vc_if, 2);
    EXPECT_EQ(int(scan.status_ep), 0x83);
    EXPECT_EQ(scan.status_ep_size, 64);

    // Here the later VideoControl has its own endpoint, which takes over though it is smaller: 4
    // bytes, raised to 8, against 64.
    const DescriptorScan overwritten =
        walk({vc(0, {{0x83, INTR, 64}}), vs(1, {}, iso_alts({1024})), vc(2, {{0x86, INTR, 4}})});
    EXPECT_EQ(overwritten.vc_if, 2);
    EXPECT_EQ(int(overwritten.status_ep), 0x86);
    EXPECT_EQ(overwritten.status_ep_size, 8);
}

TEST(ConfigWalkTest, TwoStreamingInterfacesTakeTheWidestEndpointAndOnlyItsFrames) {
    // The two interfaces use different format indexes and sizes, so a frame that strays from one
    // list into the other is seen.
    const Bytes first = cat({mjpeg_format(1), mjpeg_frame(1, 640, 480, 1000)});
    // The second interface's first frame comes before its own format: the
    // format of the first interface does not carry over.
    const Bytes second = cat({mjpeg_frame(7, 320, 240, 1), mjpeg_format(2), mjpeg_frame(1, 1920, 1080, 3000)});
    // The first interface reaches 2048 bytes with its setting 2, the second 3072 with its setting
    // 1. Interface, setting and endpoint must therefore change together.
    const DescriptorScan scan =
        walk({vc(0), vs(1, first, iso_alts({1024, mult(2, 1024)})), vs(2, second, {{{0x82, ISO, mult(3, 1024)}}})});
    EXPECT_EQ(scan.vs_if, 2);
    EXPECT_EQ(scan.alt_setting, 1);
    EXPECT_EQ(int(scan.video_ep), 0x82);
    EXPECT_EQ(scan.payload_size, 3072);
    // The frame list is the chosen interface's alone: a frame of the other
    // one could not be asked for on this interface.
    EXPECT_THAT(scan.frames, testing::ElementsAre(frame(2, 1, 1920, 1080, 3000)));

    // The best count is kept over both interfaces: a smaller endpoint in the
    // second interface does not move vs_if.
    const DescriptorScan first_wins =
        walk({vc(0), vs(1, first, iso_alts({mult(2, 1024)})), vs(2, second, {{{0x82, ISO, 1024}}})});
    EXPECT_EQ(first_wins.vs_if, 1);
    EXPECT_EQ(int(first_wins.video_ep), 0x81);
    EXPECT_THAT(first_wins.frames, testing::ElementsAre(frame(1, 1, 640, 480, 1000)));
}

TEST(ConfigWalkTest, ReportsInterfaceNumbersNotArrayPositions) {
    // The numbers 5 and 3 match neither position, 0 and 1, and streaming comes before control, so
    // the walk may not count on either order.
    const DescriptorScan scan = walk({vs(5, {}, iso_alts({1024})), vc(3)});
    EXPECT_EQ(scan.vc_if, 3);
    EXPECT_EQ(scan.vs_if, 5);
    EXPECT_TRUE(scan_complete(scan));
}

TEST(ConfigWalkTest, ClassifiesByTheFirstAltSettingOnly) {
    // Vendor-specific first setting with a UVC-looking later one: passed over.
    InterfaceDef vendor = vs(1, mjpeg_format(1), iso_alts({1024}));
    // Only setting 0 changes; setting 1 still says video streaming and offers 1024 bytes, which
    // makes it the bait.
    vendor[0].interface_class = 0xFF;
    // An audio interface and one without alternate settings: passed over.
    const InterfaceDef audio{{2, 0, 0x01, 0x02, {}, {}}, {2, 1, 0x01, 0x02, {{0x84, ISO, 200}}, {}}};
    const DescriptorScan scan = walk({vc(0), vendor, audio, InterfaceDef{}});
    // -1 is the value for no interface found; 0 could not serve, as it is a valid interface
    // number.
    EXPECT_EQ(scan.vs_if, -1);
    EXPECT_FALSE(scan_complete(scan));
}

// A configuration that lacks something the stream cannot start without; the names say what.
struct IncompleteRow {
    const char* name;
    std::vector<InterfaceDef> interfaces;
};
void PrintTo(const IncompleteRow& row, std::ostream* os) { *os << row.name; }

class IncompleteScanWalkTest : public testing::TestWithParam<IncompleteRow> {};

TEST_P(IncompleteScanWalkTest, FailsTheCompletenessCheck) { EXPECT_FALSE(scan_complete(walk(GetParam().interfaces))); }

// The last two rows do have a streaming interface, but no isochronous IN endpoint in a setting
// after the first, so no alternate setting can be chosen.
INSTANTIATE_TEST_SUITE_P(
    Rows, IncompleteScanWalkTest,
    testing::Values(IncompleteRow{"no_interfaces", {}},
                    IncompleteRow{"no_video_control", {vs(1, {}, iso_alts({1024}))}},
                    IncompleteRow{"no_video_streaming", {vc(0)}},
                    IncompleteRow{"single_alt_streaming", {vc(0), vs(1, mjpeg_format(1), {})}},
                    IncompleteRow{"only_out_isochronous", {vc(0), vs(1, {}, {{{0x01, ISO, 1024}}})}}),
    [](const testing::TestParamInfo<IncompleteRow>& info) { return std::string(info.param.name); });

TEST(ConfigWalkTest, BulkOnlyStreamingStillNamesTheInterface) {
    // vs_if is taken from the first streaming interface even without an
    // endpoint; it is the missing alternate setting that fails the check.
    const DescriptorScan scan = walk({vc(0), vs(1, {}, {{{0x81, BULK, 512}}})});
    EXPECT_EQ(scan.vs_if, 1);
    EXPECT_EQ(scan.alt_setting, -1);
    EXPECT_EQ(int(scan.video_ep), 0);
    EXPECT_FALSE(scan_complete(scan));
}

// ============================================================================

struct SelectRow {
    const char* name;
    std::vector<FrameDesc> frames;
    // The request, passed through Options; the fields after it are what SharedState must hold
    // afterwards.
    int32_t width, height, fps;
    uint8_t format_index, frame_index;
    // The size of the frame picked, which differs from the request when no frame matches it
    // exactly.
    int32_t chosen_width, chosen_height;
    // The interval is in units of 100 ns and is cut, not rounded: 10000000 / 7 gives 1428571. A
    // rate below 1 counts as 1, so no row divides by zero.
    uint32_t interval, max_frame_size;
};
void PrintTo(const SelectRow& row, std::ostream* os) { *os << row.name; }

class SelectFrameTest : public testing::TestWithParam<SelectRow> {};

TEST_P(SelectFrameTest, ChoosesFrameAndInterval) {
    const SelectRow& row = GetParam();
    Options options;
    options.width = row.width;
    options.height = row.height;
    options.fps = row.fps;
    SharedState state;
    // Returns its choice only through state, so each row starts with a fresh SharedState and
    // cannot pass on values left by another.
    select_frame(row.frames, options, state);
    EXPECT_EQ(int(state.format_index), int(row.format_index));
    EXPECT_EQ(int(state.frame_index), int(row.frame_index));
    EXPECT_EQ(state.width, row.chosen_width);
    EXPECT_EQ(state.height, row.chosen_height);
    EXPECT_EQ(state.interval, row.interval);
    EXPECT_EQ(state.max_frame_size, row.max_frame_size);
}

// Each bound is width x height x 2, for example 640 x 480 x 2 = 614400.
const std::vector<FrameDesc> three_sizes{frame(1, 1, 640, 480, 614400), frame(1, 2, 1280, 720, 1843200),
                                         frame(1, 3, 1920, 1080, 4147200)};

// An exact size wins; otherwise the nearest area does, the first listed on a tie. For 1000 x 1000
// the area is 1000000: 1280x720 is 78400 away, 640x480 is 692800 and 1920x1080 is 1073600. A bound
// of 0 is replaced by two bytes per pixel of the chosen frame, not of the request. With no frames,
// 40000 x 40000 x 2 = 3200000000 still fits uint32_t but not int32_t.
INSTANTIATE_TEST_SUITE_P(
    Rows, SelectFrameTest,
    testing::Values(
        SelectRow{"exact", three_sizes, 1280, 720, 30, 1, 2, 1280, 720, 333333, 1843200},
        SelectRow{"nearest_area", three_sizes, 1000, 1000, 30, 1, 2, 1280, 720, 333333, 1843200},
        SelectRow{"nearest_area_below_all", three_sizes, 16, 16, 30, 1, 1, 640, 480, 333333, 614400},
        // Same area, other orientation, listed first: the exact size wins.
        SelectRow{"exact_beats_same_area_earlier",
                  {frame(1, 1, 720, 1280, 5), frame(1, 2, 1280, 720, 6)},
                  1280,
                  720,
                  30,
                  1,
                  2,
                  1280,
                  720,
                  333333,
                  6},
        // 100 x 100 asked: 101 x 100 lies 100 above, 99 x 100 100 below.
        SelectRow{"equal_distance_above_first",
                  {frame(1, 1, 101, 100, 5), frame(1, 2, 99, 100, 6)},
                  100,
                  100,
                  30,
                  1,
                  1,
                  101,
                  100,
                  333333,
                  5},
        SelectRow{"equal_distance_below_first",
                  {frame(1, 1, 99, 100, 5), frame(1, 2, 101, 100, 6)},
                  100,
                  100,
                  30,
                  1,
                  1,
                  99,
                  100,
                  333333,
                  5},
        SelectRow{"duplicate_first_wins",
                  {frame(1, 1, 640, 480, 5), frame(2, 1, 640, 480, 6)},
                  640,
                  480,
                  30,
                  1,
                  1,
                  640,
                  480,
                  333333,
                  5},
        SelectRow{"duplicate_nearest_first_wins",
                  {frame(2, 4, 640, 480, 5), frame(1, 1, 640, 480, 6)},
                  600,
                  400,
                  30,
                  2,
                  4,
                  640,
                  480,
                  333333,
                  5},
        SelectRow{"empty_list", {}, 1920, 1080, 30, 1, 1, 1920, 1080, 333333, 1920u * 1080u * 2u},
        SelectRow{"empty_list_product_beyond_int32", {}, 40000, 40000, 30, 1, 1, 40000, 40000, 333333, 3200000000u},
        SelectRow{
            "max_frame_size_zero", {frame(1, 1, 640, 480, 0)}, 640, 480, 30, 1, 1, 640, 480, 333333, 640u * 480u * 2u},
        SelectRow{"max_frame_size_zero_uses_chosen_size",
                  {frame(1, 1, 640, 480, 0)},
                  1920,
                  1080,
                  30,
                  1,
                  1,
                  640,
                  480,
                  333333,
                  640u * 480u * 2u},
        SelectRow{"fps_60", three_sizes, 640, 480, 60, 1, 1, 640, 480, 166666, 614400},
        SelectRow{"fps_7_truncates", three_sizes, 640, 480, 7, 1, 1, 640, 480, 1428571, 614400},
        SelectRow{"fps_1", three_sizes, 640, 480, 1, 1, 1, 640, 480, 10000000, 614400},
        SelectRow{"fps_0", three_sizes, 640, 480, 0, 1, 1, 640, 480, 10000000, 614400},
        SelectRow{"fps_negative", three_sizes, 640, 480, -5, 1, 1, 640, 480, 10000000, 614400},
        SelectRow{"fps_negative_empty_list", {}, 640, 480, -5, 1, 1, 640, 480, 10000000, 614400}),
    [](const testing::TestParamInfo<SelectRow>& info) { return std::string(info.param.name); });

// ============================================================================

TEST(SetupProbeTest, ProbeBlockCarriesTheChosenStream) {
    SharedState state;
    // Unequal indexes, so a block with the two bytes swapped would not match.
    state.format_index = 2;
    state.frame_index = 3;
    state.interval = 333333;            // 0x00051615
    state.max_frame_size = 0x003F4800;  // 1920 x 1080 x 2
    state.payload_size = 3072;          // 0x00000C00
    // 48 bytes, the UVC 1.5 block; the shorter blocks are its first 34 or 26.
    const std::array<uint8_t, 48> expected{
        0x01, 0x00,                                                        // bmHint
        0x02, 0x03,                                                        // bFormatIndex, bFrameIndex
        0x15, 0x16, 0x05, 0x00,                                            // dwFrameInterval
        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0x00, 0x48, 0x3F, 0x00,  // dwMaxVideoFrameSize
        0x00, 0x0C, 0x00, 0x00,                                            // dwMaxPayloadTransferSize
        0,    0,    0,    0,    0, 0, 0, 0,                                // dwClockFrequency .. bMaxVersion
        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0,    0};    // bUsage .. bmLayoutPerStream
    DescriptorScan scan;
    scan.payload_size = 3072;
    // Compares all 48 bytes, so fields that are not proposed must be 0 as well.
    EXPECT_EQ(build_probe_block(state, proposed_payload_size(scan)), expected);
    // A bulk camera chooses its payload size itself: 0 is proposed.
    scan.bulk = true;
    // state.payload_size is still 3072 here, so the zeros below show that the block takes this
    // field from the argument and not from the state.
    const std::array<uint8_t, 48> bulk = build_probe_block(state, proposed_payload_size(scan));
    // dwMaxPayloadTransferSize takes bytes 22 to 25: 8 bytes up to the interval, 10 zeros and 4
    // for the frame size come before it.
    EXPECT_EQ(std::vector<uint8_t>(bulk.begin() + 22, bulk.begin() + 26), std::vector<uint8_t>(4, 0));
}

// Byte-sized fields print as numbers, the interval as unsigned, the
// endpoint in lower-case hex; a bulk camera's line says so at its end.
TEST(SetupProbeTest, CommitLine) {
    struct Row {
        uint8_t format_index, frame_index;
        int32_t width, height;
        // The second row's 4000000000 is above INT32_MAX and would print as a negative number if
        // it were formatted as signed.
        uint32_t interval;
        int32_t payload_size, alt_setting;
        uint8_t video_ep;
        bool bulk;
        const char* line;
    };
    const Row rows[] = {
        {1, 1, 1920, 1080, 333333, 3072, 7, 0x81, false,
         "STATUS UVC commit: format=1 frame=1 1920x1080 interval=333333 payload=3072 alt=7 ep=0x81"},
        {200, 1, 1920, 1080, 4000000000u, 3072, 7, 0x8F, false,
         "STATUS UVC commit: format=200 frame=1 1920x1080 interval=4000000000 payload=3072 alt=7 ep=0x8f"},
        // A bulk camera is proposed payload 0, its own choice.
        {1, 2, 1280, 720, 333333, 512, 0, 0x81, true,
         "STATUS UVC commit: format=1 frame=2 1280x720 interval=333333 payload=0 alt=0 ep=0x81 bulk"},
    };
    for (const Row& row : rows) {
        // state.payload_size is left alone: the printed payload is the proposal passed in, not a
        // field of the state.
        SharedState state;
        state.format_index = row.format_index;
        state.frame_index = row.frame_index;
        state.width = row.width;
        state.height = row.height;
        state.interval = row.interval;
        state.alt_setting = row.alt_setting;
        state.video_ep = row.video_ep;
        DescriptorScan scan;  // the widest setting's payload is what is proposed
        scan.payload_size = row.payload_size;
        // The flag acts in two places: in the scan it turns the proposal into 0, and passed to
        // commit_line it adds the closing word. The bulk row has 512 in its scan and still prints
        // payload=0.
        scan.bulk = row.bulk;
        EXPECT_EQ(commit_line(state, proposed_payload_size(scan), row.bulk), row.line);
    }
}

// A failed scan leaves the interface numbers at -1 and the error path may run
// before the handle exists: neither call may then touch libusb or print.
TEST(SetupClaimTest, NoInterfaceOrNoHandleDoesNothing) {
    // Both functions report through standard error, so an empty capture shows that neither tried
    // and failed.
    testing::internal::CaptureStderr();
    claim_detached(nullptr, -1);
    release_attach(nullptr, -1);
    // A valid interface number with no handle: here the null handle alone has to stop the call.
    release_attach(nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
