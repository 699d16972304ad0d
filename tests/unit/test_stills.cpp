// Still images without a device: the descriptors that say how a camera takes
// them, the plan and the size chosen from them, the still probe block, the
// payloads of a still endpoint, and the lines a viewer reads.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "command_replies.h"
#include "descriptors.h"
#include "frame_info.h"
#include "stills.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins descriptors end to end in the order given, the way they sit in one configuration block.
// The order matters: the rows below expect a still frame to belong to the format descriptor last
// seen before it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// VS_INPUT_HEADER with one format and bStillCaptureMethod `method`.
Bytes input_header(uint8_t method) { return {14, 0x24, 0x01, 1, 0, 0, 0x81, 0, 3, method, 0, 0, 1, 0}; }
// An MJPEG format descriptor is 11 bytes: its own length, 0x24 for a class-specific interface
// descriptor, subtype 0x06, then the format index that the expected rows carry as their first
// number.
Bytes mjpeg_format(uint8_t index) { return {11, 0x24, 0x06, index, 1, 1, 0, 0, 0, 0, 0}; }
// An uncompressed format has subtype 0x04 and 27 bytes. Only length, type, subtype and index are
// filled in; the pixel format GUID stays zero, so a walk must pass it over by its subtype.
Bytes yuy2_format(uint8_t index) {
    Bytes d(27, 0);
    d[0] = 27;
    d[1] = 0x24;
    d[2] = 0x04;
    d[3] = index;
    return d;
}
// VS_STILL_IMAGE_FRAME; `announced` sizes (default: as many as given), the
// compressions, and `cut` bytes taken off its end (bLength says so too).
Bytes still_frame(uint8_t endpoint, std::initializer_list<StillSize> sizes, Bytes compressions,
                  std::optional<uint8_t> announced = std::nullopt, size_t cut = 0) {
    // The length byte is a placeholder until the rest is known. `announced` changes only the count
    // byte, so a descriptor can claim more sizes than it holds.
    Bytes d{0, 0x24, 0x03, endpoint, announced.value_or(static_cast<uint8_t>(sizes.size()))};
    for (const StillSize& s : sizes) {
        // Sizes are little-endian 16-bit pairs: 2592 is 0x0A20 and goes in as 0x20, 0x0A.
        d.push_back(static_cast<uint8_t>(s.width));
        d.push_back(static_cast<uint8_t>(s.width >> 8));
        d.push_back(static_cast<uint8_t>(s.height));
        d.push_back(static_cast<uint8_t>(s.height >> 8));
    }
    // The count is written before the cut, so cutting one byte from {1, 2, 3} leaves a descriptor
    // that announces three compressions and holds two.
    d.push_back(static_cast<uint8_t>(compressions.size()));
    d.insert(d.end(), compressions.begin(), compressions.end());
    d.resize(d.size() - cut);
    // Set after the cut, so the length agrees with the bytes present. The walk can then step over
    // the descriptor cleanly, and only the counts inside it are wrong.
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// One descriptor block and what the walk must make of it. In each expected frame the numbers are
// format index, endpoint, sizes and the number of compressions, not their values: {1, 5} is
// expected as 2.
struct WalkRow {
    const char* name;
    Bytes bytes;
    uint8_t method;
    std::vector<StillFrameDescriptor> frames;
};

bool same(const StillFrameDescriptor& a, const StillFrameDescriptor& b) {
    return a.format_index == b.format_index && a.endpoint == b.endpoint && a.sizes == b.sizes &&
           a.compressions == b.compressions;
}

TEST(StillDescriptors, InputHeaderAndStillFramesOfMjpegFormats) {
    const std::vector<WalkRow> rows = {
        {"Method2TwoSizes",
         cat({input_header(2), mjpeg_format(1), still_frame(0, {{2592, 1944}, {640, 480}}, {1})}),
         2,
         {{1, 0, {{2592, 1944}, {640, 480}}, 1}}},
        {"Method3NamesItsEndpoint",
         cat({input_header(3), mjpeg_format(2), still_frame(0x82, {{1920, 1080}}, {1, 5})}),
         3,
         {{2, 0x82, {{1920, 1080}}, 2}}},
        {"StillFrameOfAnotherFormatIsPassedOver",
         cat({input_header(2), mjpeg_format(1), yuy2_format(2), still_frame(0, {{640, 480}}, {1})}),
         2,
         {}},
        {"EachMjpegFormatItsOwn",
         cat({input_header(2), mjpeg_format(1), still_frame(0, {{800, 600}}, {}), yuy2_format(2),
              still_frame(0, {{320, 240}}, {}), mjpeg_format(3), still_frame(0, {{1024, 768}}, {1})}),
         2,
         {{1, 0, {{800, 600}}, 0}, {3, 0, {{1024, 768}}, 1}}},
        // Three sizes announced, two held: nothing of it is trusted.
        {"CutShortOfItsSizesIsPassedOver",
         cat({input_header(2), mjpeg_format(1), still_frame(0, {{640, 480}, {320, 240}}, {}, 3, 1)}),
         2,
         {}},
        // More compressions announced than the bytes hold: those held.
        {"CompressionsAsManyAsHeld",
         cat({input_header(2), mjpeg_format(1), still_frame(0, {{640, 480}}, {1, 2, 3}, std::nullopt, 1)}),
         2,
         {{1, 0, {{640, 480}}, 2}}},
        {"NoInputHeaderNoMethod",
         cat({mjpeg_format(1), still_frame(0, {{640, 480}}, {1})}),
         0,
         {{1, 0, {{640, 480}}, 1}}},
        // A damaged descriptor ends the walk, as for the frames.
        {"WalkEndsAtDamage",
         cat({input_header(2), mjpeg_format(1), Bytes{1, 0x24}, still_frame(0, {{640, 480}}, {1})}),
         2,
         {}},
    };
    for (const WalkRow& row : rows) {
        SCOPED_TRACE(row.name);
        const StillImages got = walk_still_images(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(got.method, row.method);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the same
        // number.
        ASSERT_EQ(got.frames.size(), row.frames.size());
        for (size_t i = 0; i < got.frames.size(); ++i) EXPECT_TRUE(same(got.frames[i], row.frames[i])) << i;
    }
}

// Every row streams format 1 at 1280x720, so a plan that falls back to method 1 shows itself by
// having that video size as its only still size.
TEST(StillPlan, MethodFromTheHeaderWhenTheStreamedFormatHasStillSizes) {
    const StillFrameDescriptor format1{1, 0, {{2592, 1944}}, 1};
    const StillFrameDescriptor format1_endpoint{1, 0x82, {{2592, 1944}}, 1};
    struct Row {
        const char* name;
        StillImages still;
        uint8_t method;
        uint8_t endpoint;
        std::vector<StillSize> sizes;
    };
    const std::vector<Row> rows = {
        {"Method2", {2, {format1}}, 2, 0, {{2592, 1944}}},
        {"Method3", {3, {format1_endpoint}}, 3, 0x82, {{2592, 1944}}},
        // Method 3 without a still endpoint cannot be had: the video frame.
        {"Method3WithoutEndpoint", {3, {format1}}, 1, 0, {{1280, 720}}},
        {"OtherFormatsStillSizes", {2, {{4, 0, {{2592, 1944}}, 1}}}, 1, 0, {{1280, 720}}},
        {"Method1", {1, {}}, 1, 0, {{1280, 720}}},
        {"NoMethod", {0, {format1}}, 1, 0, {{1280, 720}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StillPlan plan = plan_stills(row.still, 1, 1280, 720);
        EXPECT_EQ(plan.method, row.method);
        EXPECT_EQ(plan.endpoint, row.endpoint);
        EXPECT_EQ(plan.sizes, row.sizes);
        // The plan names the streamed format even on the fallback, including the row whose only
        // still sizes belong to format 4.
        EXPECT_EQ(plan.format_index, 1);
    }
}

TEST(StillPlan, LargestSizeUnlessOneIsAskedFor) {
    // 2592x1944 and 1944x2592 have the same area, 5038848 pixels, so the tie must go to the
    // earlier one, index 1.
    const std::vector<StillSize> sizes = {{640, 480}, {2592, 1944}, {1944, 2592}, {1280, 720}};
    EXPECT_EQ(choose_still_size(sizes, std::nullopt), 1) << "the first of the largest";
    EXPECT_EQ(choose_still_size(sizes, StillSize{1280, 720}), 3);
    // A size that is not in the list gives -1 rather than the nearest one; an empty list gives -1
    // too.
    EXPECT_EQ(choose_still_size(sizes, StillSize{800, 600}), -1);
    EXPECT_EQ(choose_still_size({}, std::nullopt), -1);
    EXPECT_EQ(still_sizes_text(sizes), "640x480, 2592x1944, 1944x2592, 1280x720");
}

TEST(StillProbe, BlockFieldsWhereTheClassPutsThem) {
    const StillBlock probe = build_still_probe(2, 3, 1);
    EXPECT_EQ(probe, (StillBlock{2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(build_still_probe(1, 1, 0)[2], 0) << "no compression index to name";
    // Three index bytes, then two little-endian 32-bit values: 00 20 1C 00 reads as 0x1C2000 and
    // 80 3E 00 00 as 0x3E80, which is 16000.
    const StillAnswer answer = read_still_answer(StillBlock{1, 2, 1, 0x00, 0x20, 0x1C, 0x00, 0x80, 0x3E, 0, 0});
    EXPECT_EQ(answer.format_index, 1);
    EXPECT_EQ(answer.frame_index, 2);
    EXPECT_EQ(answer.max_frame_size, 0x1C2000u);
    EXPECT_EQ(answer.max_payload, 16000u);
    EXPECT_EQ(still_transfer_length(16000), 16000u);
    EXPECT_EQ(still_transfer_length(0), 512u) << "a camera that answers nothing";
}

TEST(StillEndpoint, PayloadsGatherUntilEndOfFrame) {
    constexpr uint8_t eof = 0x02;
    constexpr uint8_t sti = 0x20;
    constexpr uint8_t err = 0x40;
    // One finished transfer on the still endpoint: its libusb status and its bytes, header
    // included. The first byte is the header's length, the second its flags.
    struct Payload {
        int status;
        Bytes bytes;
    };
    struct Row {
        const char* name;
        std::vector<Payload> payloads;
        Bytes gathered;
        bool damaged;
        bool done;  // the last payload ended it
    };
    const int ok = LIBUSB_TRANSFER_COMPLETED;
    // In the first row a 14-byte payload with a 12-byte header leaves 1, 2, and the next leaves 3.
    // A header length of 9 in a 3-byte payload cannot be right, so neither its data nor its
    // end-of-frame bit counts, and the image is not marked damaged. The error bit does mark it,
    // yet the data is kept and gathering goes on to the end of frame. A stalled transfer ends the
    // image at once, with what came before it kept.
    const std::vector<Row> rows = {
        {"HeadersTakenOff",
         {{ok, {12, sti, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}}, {ok, {2, sti | eof, 3}}},
         {1, 2, 3},
         false,
         true},
        {"ImpossibleHeaderPassedOver", {{ok, {2, sti, 1}}, {ok, {9, sti | eof, 5}}, {ok, {}}}, {1}, false, false},
        {"ErrFlagDamages", {{ok, {2, sti | err, 1}}, {ok, {2, sti | eof, 2}}}, {1, 2}, true, true},
        {"FailedTransferEndsItDamaged", {{ok, {2, sti, 1}}, {LIBUSB_TRANSFER_STALL, {}}}, {1}, true, true},
        {"HeaderOnlyEofEnds", {{ok, {2, sti, 1}}, {ok, {2, sti | eof}}}, {1}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StillGather gather;
        bool done = false;
        // One StillGather carries the image across the payloads, while `done` is overwritten each
        // time, so the value compared below is the last payload's.
        for (const Payload& p : row.payloads) done = gather_still_payload(gather, p.status, p.bytes);
        EXPECT_EQ(gather.bytes, row.gathered);
        EXPECT_EQ(gather.damaged, row.damaged);
        EXPECT_EQ(done, row.done);
    }
}

// With frame information the still's info record goes just before it,
// flagged, so that a reader that knows the layout tells it from a frame.
TEST(StillRecords, InfoRecordFlaggedAheadOfTheStill) {
    const Bytes image = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9};
    EXPECT_EQ(still_records(image, std::nullopt), encode_still_record(image));
    // `flags` is left at its default here, so the still flag checked further down has to come from
    // still_records.
    FrameInfo info;
    info.sequence = 41;
    info.width = 2592;
    info.height = 1944;
    const Bytes records = still_records(image, info);
    // Two records, each with an 8-byte header: the info and then the image. This has to hold
    // before the slices below are taken at those offsets.
    ASSERT_EQ(records.size(), 8 + frame_info_size + 8 + image.size());
    const std::optional<FrameInfo> back = decode_frame_info(std::span(records).subspan(8, frame_info_size));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->flags, frame_info_still);
    EXPECT_EQ(back->sequence, 41u);
    EXPECT_EQ(Bytes(records.begin() + 8 + frame_info_size, records.end()), encode_still_record(image));
}

TEST(StillLines, TextsViewersRead) {
    EXPECT_EQ(still_line(1920, 1080, 2), "STATUS Still image 1920x1080 by method 2.");
    EXPECT_EQ(still_failed_error(640, 480, "no still image came within 5000 ms"),
              "ERROR Still image 640x480 failed: no still image came within 5000 ms");
    // camera_refused_error gives a whole ERROR line of its own; its leading word is taken off
    // before it becomes the reason, so the finished line says ERROR once.
    EXPECT_EQ(still_failed_error(640, 480, without_error_word(camera_refused_error("SET_CUR", "still trigger", 1))),
              "ERROR Still image 640x480 failed: camera refused SET_CUR of still trigger: not ready (code 1)");
    EXPECT_EQ(still_size_error(800, 600, "2592x1944, 640x480"),
              "ERROR still size 800x600 is not offered by this camera (still sizes: 2592x1944, 640x480)");
}

}  // namespace
