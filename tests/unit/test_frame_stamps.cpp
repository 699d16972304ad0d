// Frame numbering and the photo press's frame, without a device: a made-up
// camera whose frames come every 33.3 ms with a 48 MHz PTS, fed payload by
// payload as the video handler feeds them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "frame_info_path.h"
#include "frame_stamps.h"
#include "tavrik/records.h"
#include "video_path.h"

namespace {

constexpr std::int64_t period_ns = 33'333'333;
constexpr std::uint32_t hz = 48'000'000;
constexpr std::uint32_t ticks_per_frame = 1'600'000;  // 33.3 ms at 48 MHz

TEST(FramesMissed, CountsWholePeriodsOnlyWhenBytesWereLost) {
    struct Row {
        std::int64_t elapsed;
        bool loss;
        std::uint32_t missed;
    };
    const Row rows[] = {
        {period_ns, true, 0},            // the next frame
        {period_ns * 14 / 10, true, 0},  // late, not a frame more
        {period_ns * 2, true, 1},       {period_ns * 3 + period_ns / 5, true, 2},
        {period_ns * 2, false, 0},                              // a camera that slowed down lost nothing
        {period_ns * 5, false, 0},      {-period_ns, true, 0},  // out of order: nothing to count
        {20'000'000'000, true, 0},                              // a stream that stopped, not frames gone by
    };
    for (const Row& row : rows)
        EXPECT_EQ(frames_missed(row.elapsed, period_ns, row.loss), row.missed)
            << row.elapsed << " ns, loss " << row.loss;
    EXPECT_EQ(frames_missed(period_ns * 3, 0, true), 0u) << "no period known";
}

// A camera whose frame k has PTS k * ticks_per_frame and sends three
// payloads a frame; no SCR, so times come from arrivals and the numbering
// from the PTS.
struct Camera {
    FrameStamps stamps = make_frame_stamps(true, hz, 333333, 640, 480, {});
    int fid = 0;

    void payloads_of(std::uint32_t k, int count = 3) {
        for (int i = 0; i < count; ++i) {
            set_transfer_times(stamps, std::int64_t(k) * period_ns + std::int64_t(i) * 1'000'000 + 5'000'000, 1,
                               125'000, nullptr, 0);
            stamp_payload(stamps, fid, k * ticks_per_frame);
        }
        fid ^= 1;
    }
    std::optional<FrameInfo> frame(std::uint32_t k, bool delivered = true) {
        payloads_of(k);
        return finish_stamp(stamps, delivered);
    }
};

TEST(FrameStamps, NumbersEveryFrameBegunAndCountsWhatDidNotComeOut) {
    Camera camera;
    const std::optional<FrameInfo> first = camera.frame(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 0u);
    EXPECT_EQ(first->lost_before, 0u);
    EXPECT_EQ(first->pts, 0u);
    EXPECT_NE(first->flags & frame_info_has_pts, 0);
    EXPECT_EQ(first->width, 640);
    EXPECT_EQ(first->first_arrival_ns, 5'000'000);
    EXPECT_EQ(first->last_arrival_ns, 7'000'000);

    EXPECT_FALSE(camera.frame(1, false)) << "damaged: numbered, not delivered";
    // Frames 2 and 3 went by in a gap the handler noticed.
    note_stamp_loss(camera.stamps);
    const std::optional<FrameInfo> after_gap = camera.frame(4);
    ASSERT_TRUE(after_gap);
    EXPECT_EQ(after_gap->sequence, 4u);
    EXPECT_EQ(after_gap->lost_before, 3u);

    // Without a loss, a frame that comes two periods later is a slower
    // camera: the next number.
    const std::optional<FrameInfo> slower = camera.frame(6);
    ASSERT_TRUE(slower);
    EXPECT_EQ(slower->sequence, 5u);
    EXPECT_EQ(slower->lost_before, 0u);
}

TEST(FrameStamps, AFrameWhoseEndWasLostIsLostWhenTheNextBegins) {
    Camera camera;
    ASSERT_TRUE(camera.frame(0));
    camera.payloads_of(1);  // never finished
    const std::optional<FrameInfo> next = camera.frame(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sequence, 2u);
    EXPECT_EQ(next->lost_before, 1u);
}

TEST(FrameStamps, NumbersGoOnAcrossConnectionsCountingTheFrameCutShort) {
    Camera camera;
    ASSERT_TRUE(camera.frame(0));
    camera.payloads_of(1);  // the unplug came in the middle of it
    const FrameNumbering carried = end_stamps(camera.stamps);
    EXPECT_EQ(carried.next_sequence, 2u);
    EXPECT_EQ(carried.lost_pending, 1u);

    Camera again;
    again.stamps = make_frame_stamps(true, hz, 333333, 640, 480, carried);
    const std::optional<FrameInfo> first = again.frame(500);  // long after: not counted
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 2u);
    EXPECT_EQ(first->lost_before, 1u);
}

TEST(FrameStamps, ADroppedFrameAndItsLossesGoToTheFrameThatReplacedIt) {
    FrameInfo dropped;
    dropped.sequence = 10;
    dropped.lost_before = 2;
    FrameInfo next;
    next.sequence = 12;
    next.lost_before = 1;
    EXPECT_EQ(after_dropped(next, dropped).lost_before, 4u);
    dropped.lost_before = UINT32_MAX;
    EXPECT_EQ(after_dropped(next, dropped).lost_before, UINT32_MAX);
}

TEST(FrameStamps, APressNamesTheNewestFrameBegunBeforeIt) {
    Camera camera;
    EXPECT_EQ(photo_line_for(camera.stamps, 0), "EVENT PHOTO") << "no frame yet";
    const std::optional<FrameInfo> f0 = camera.frame(0);
    const std::optional<FrameInfo> f1 = camera.frame(1);
    ASSERT_TRUE(f0 && f1);
    const std::int64_t began1 = period_ns + 5'000'000 - 125'000;
    EXPECT_EQ(photo_line_for(camera.stamps, began1 + 20'000'000),
              "EVENT PHOTO frame=1 capture=" + std::to_string(f1->capture_ns));
    // A press just before frame 1's first payload was being sent: frame 0.
    EXPECT_EQ(photo_line_for(camera.stamps, began1 - 1),
              "EVENT PHOTO frame=0 capture=" + std::to_string(f0->capture_ns));
}

TEST(FrameStamps, HeaderClockFieldsAreReadWhereTheBitsPutThem) {
    // 12-byte header: PTS then SCR; 8-byte header: SCR alone after the two
    // fixed bytes; 2-byte header: neither.
    const std::uint8_t both[12] = {12, 0x0C, 0x44, 0x33, 0x22, 0x11, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00};
    const std::uint8_t scr_only[8] = {8, 0x08, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00};
    const std::uint8_t none[2] = {2, 0x00};
    const std::uint8_t cut[4] = {4, 0x04, 0x01, 0x02};  // PTS bit, header too short for it
    EXPECT_EQ(header_pts(both, 12), 0x11223344u);
    EXPECT_EQ(header_pts(scr_only, 8), std::nullopt);
    EXPECT_EQ(header_pts(none, 2), std::nullopt);
    EXPECT_EQ(header_pts(cut, 4), std::nullopt);

    for (const auto& [header, length] : {std::pair{both, 12u}, std::pair{scr_only, 8u}}) {
        FrameStamps stamps = make_frame_stamps(true, hz, 333333, 640, 480, {});
        set_transfer_times(stamps, 1'000'000'000, 1, 0, nullptr, 0);
        stamp_header(stamps, header, length);
        ASSERT_EQ(stamps.clock.samples.size(), 1u);
        EXPECT_EQ(stamps.clock.last_scr, 0x10u);
        EXPECT_EQ(stamps.clock.last_sof, 5u);
    }
    FrameStamps stamps = make_frame_stamps(true, hz, 333333, 640, 480, {});
    stamp_header(stamps, none, 2);
    EXPECT_TRUE(stamps.clock.samples.empty());
}

// The info record and its frame go out as one piece, the info first, and
// read back through the installed reader.
TEST(FrameStamps, TheInfoRecordGoesOutJustBeforeItsFrame) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FrameInfo info;
    info.sequence = 77;
    info.capture_ns = 123456789;
    const std::vector<std::uint8_t> image = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    std::size_t written = 0;
    ASSERT_EQ(write_info_and_frame_records(fds[1], info, image, &written), 0);
    EXPECT_EQ(written, 8 + 48 + 8 + image.size());
    std::vector<std::uint8_t> bytes(written);
    ASSERT_EQ(read(fds[0], bytes.data(), bytes.size()), long(written));
    close(fds[0]);
    close(fds[1]);

    tavrik_record record{};
    const long first =
        tavrik_parse_record(bytes.data(), bytes.size(), TAVRIK_RECORD_DEFAULT_MAX_LENGTH, &record, nullptr);
    ASSERT_EQ(first, 56);
    tavrik_frame_info read_back{};
    ASSERT_EQ(tavrik_decode_frame_info(&record, &read_back), 1);
    EXPECT_EQ(read_back.sequence, 77u);
    EXPECT_EQ(read_back.capture_ns, 123456789);
    ASSERT_EQ(tavrik_parse_record(bytes.data() + first, bytes.size() - std::size_t(first),
                                  TAVRIK_RECORD_DEFAULT_MAX_LENGTH, &record, nullptr),
              long(8 + image.size()));
    EXPECT_TRUE(tavrik_record_is(&record, TAVRIK_RECORD_FRAME));
    EXPECT_EQ(std::vector<std::uint8_t>(record.data, record.data + record.length), image);
}

}  // namespace
