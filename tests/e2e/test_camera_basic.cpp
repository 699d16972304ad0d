// Streaming from the emulated camera and stopping the way the viewer does.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camera_checks.h"
#include "harness.h"

namespace {

using e2e::RunResult;

// The frames camsim says cannot arrive intact: those it sent while no
// transfer of the host's covered some of their payloads (the host fell
// behind, as it may on a slow machine; fault `gap`), or with any other
// fault, and those whose end went out into nothing (`frame_lost`).
std::set<std::uint64_t> frames_sent_damaged(const RunResult& r) {
    std::set<std::uint64_t> damaged;
    for (const auto& frame : e2e::events(r.trace, "frame"))
        if (frame.contains("faults")) damaged.insert(frame.value("seq", std::uint64_t{0}));
    for (const auto& frame : e2e::events(r.trace, "frame_lost")) damaged.insert(frame.value("seq", std::uint64_t{0}));
    return damaged;
}

// The records must be camera frames, in the camera's order: each record's
// CRC is that of a "frame" event later than the previous record's. Frames
// the camera sent may be missing (a frame under way at start-up or at the
// stop), but none may be reordered, invented or altered. Where the event
// gives the picture size, the decoded image must have it.
//
// The one exception is a frame camsim itself reports damaged on the way:
// its record cannot match the CRC, so it is recognised by the frame number
// in its COM marker, which must still come after the previous record's.
// Returns the indices of such records; every other record is whole.
std::set<std::size_t> expect_records_are_camera_frames_in_order(const RunResult& r) {
    std::set<std::size_t> damaged_records;
    const auto frames = e2e::events(r.trace, "frame");
    if (frames.empty()) return damaged_records;  // no trace of the frames sent
    for (const auto& frame : frames)
        EXPECT_TRUE(e2e::crc_field(frame).has_value()) << "frame event without a readable CRC: " << frame.dump();
    const std::set<std::uint64_t> sent_damaged = frames_sent_damaged(r);
    const auto seq_of = [](const nlohmann::json& frame) { return frame.value("seq", std::uint64_t{0}); };
    std::size_t next = 0;
    std::optional<std::uint64_t> last_seq;  // frame number of the previous record
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const std::uint32_t crc = e2e::crc32(r.records[i].image);
        std::size_t k = next;
        while (k < frames.size() && e2e::crc_field(frames[k]) != crc) ++k;
        if (k == frames.size()) {
            const std::optional<std::uint64_t> number = e2e::camsim_frame_number(r.records[i].image);
            const bool known_damaged = number && sent_damaged.contains(*number);
            EXPECT_TRUE(known_damaged) << "record " << i << " (crc " << std::hex << crc << std::dec << ", "
                                       << r.records[i].image.size() << " bytes, frame number "
                                       << (number ? std::to_string(*number) : std::string("none"))
                                       << ") matches no later camera frame and is none that camsim sent damaged; "
                                       << frames.size() << " frame events\n"
                                       << e2e::describe(r);
            if (!known_damaged) return damaged_records;
            EXPECT_TRUE(!last_seq || *number > *last_seq)
                << "record " << i << " is frame " << *number << ", not later than the previous record's frame "
                << *last_seq;
            damaged_records.insert(i);
            last_seq = number;
            while (next < frames.size() && seq_of(frames[next]) <= *number) ++next;
            continue;
        }
        const nlohmann::json& frame = frames[k];
        if (frame.contains("width") && frame["width"].is_number_integer() && frame.contains("height") &&
            frame["height"].is_number_integer()) {
            const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[i].image);
            EXPECT_EQ(jpeg.width, frame["width"].get<int>()) << "record " << i << ", frame " << frame.dump();
            EXPECT_EQ(jpeg.height, frame["height"].get<int>()) << "record " << i << ", frame " << frame.dump();
        }
        last_seq = seq_of(frame);
        next = k + 1;
    }
    return damaged_records;
}

class CameraStop : public ::testing::TestWithParam<int> {};

TEST_P(CameraStop, StreamsJpegRecordsThenStopsCleanly) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    e2e::Run run = e2e::start(plan);

    ASSERT_TRUE(e2e::wait_for_line(run, "STATUS First MJPEG frame delivered to UI.")) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_records(run, 30)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, GetParam())) << e2e::describe(run);
    const RunResult r = e2e::finish(run);

    EXPECT_FALSE(r.timed_out) << e2e::describe(r);
    EXPECT_EQ(r.exit, e2e::exited(0)) << e2e::describe(r);
    ASSERT_FALSE(r.lines.empty()) << e2e::describe(r);
    EXPECT_EQ(r.lines.back().text, "STATUS libusb helper exited cleanly.") << e2e::describe(r);
    EXPECT_FALSE(r.partial_last_line) << e2e::describe(r);
    for (const auto& line : r.lines) EXPECT_NE(line.text.rfind("ERROR", 0), 0u) << e2e::describe(r);

    EXPECT_TRUE(e2e::is_record_stream(r)) << e2e::describe(r);
    EXPECT_GE(r.records.size(), 30u);
    EXPECT_TRUE(r.trace_error.empty()) << r.trace_error;
    // Every record decodes, but for one that camsim sent damaged.
    const std::set<std::size_t> damaged = expect_records_are_camera_frames_in_order(r);
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        if (damaged.contains(i)) continue;
        const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[i].image);
        EXPECT_TRUE(jpeg.ok) << "record " << i << ": " << jpeg.error;
    }
    EXPECT_LT(damaged.size(), r.records.size()) << "no record came through whole\n" << e2e::describe(r);
    e2e::expect_camera_handed_back(r);
}

INSTANTIATE_TEST_SUITE_P(Signals, CameraStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// The viewer goes away while frames flow. tavrik must notice the broken pipe
// at its next record (not die of SIGPIPE: the parent here leaves SIGPIPE at
// its default, which tavrik inherits), say so once, give both interfaces back
// to the kernel driver and end with status 3.
TEST(CameraReaderGone, BrokenPipeEndsTheRunWithStatus3AndTheCameraHandedBack) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    e2e::Run run = e2e::start(plan);

    ASSERT_TRUE(e2e::wait_for_records(run, 5)) << e2e::describe(run);
    e2e::close_stdout_reader(run);
    const RunResult r = e2e::finish(run);

    EXPECT_FALSE(r.timed_out) << e2e::describe(r);
    EXPECT_EQ(r.exit, e2e::exited(3)) << e2e::describe(r);
    const std::vector<std::string> lines = e2e::texts(r.lines);
    const std::string broken = "ERROR cannot write frame record: Broken pipe";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), broken), 1) << e2e::describe(r);
    const auto error_at = std::find(lines.begin(), lines.end(), broken);
    const std::vector<std::string> handed_back = {"STATUS Reattached kernel driver to interface 1",
                                                  "STATUS Reattached kernel driver to interface 0"};
    EXPECT_NE(std::search(error_at, lines.end(), handed_back.begin(), handed_back.end()), lines.end())
        << e2e::describe(r);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "STATUS libusb helper exited cleanly."), lines.end())
        << e2e::describe(r);
    EXPECT_FALSE(r.partial_last_line) << e2e::describe(r);

    EXPECT_TRUE(e2e::is_record_stream(r)) << e2e::describe(r);
    const std::set<std::size_t> damaged = expect_records_are_camera_frames_in_order(r);
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        if (damaged.contains(i)) continue;
        EXPECT_TRUE(e2e::decode_jpeg(r.records[i].image).ok) << "record " << i;
    }
    e2e::expect_camera_handed_back(r);
}

}  // namespace
