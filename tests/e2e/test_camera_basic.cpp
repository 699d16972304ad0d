// Streaming from the emulated camera and stopping the way the viewer does.
// Skipped in a build without camsim.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>

#include "harness.h"

namespace {

using e2e::RunResult;

// The records must be camera frames, in the camera's order: each record's
// CRC is that of a "frame" event later than the previous record's. Frames
// the camera sent may be missing (a frame under way at start-up or at the
// stop), but none may be reordered, invented or altered. Where the event
// gives the picture size, the decoded image must have it.
void expect_records_are_camera_frames_in_order(const RunResult& r) {
    const auto frames = e2e::events(r.trace, "frame");
    if (frames.empty()) return;  // no trace of the frames sent
    for (const auto& frame : frames)
        ASSERT_TRUE(e2e::crc_field(frame).has_value()) << "frame event without a readable CRC: " << frame.dump();
    std::size_t next = 0;
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const std::uint32_t crc = e2e::crc32(r.records[i].image);
        while (next < frames.size() && *e2e::crc_field(frames[next]) != crc) ++next;
        ASSERT_LT(next, frames.size()) << "record " << i << " (crc " << std::hex << crc << std::dec << ", "
                                       << r.records[i].image.size() << " bytes) matches no later camera frame; "
                                       << frames.size() << " frame events\n"
                                       << e2e::describe(r);
        const nlohmann::json& frame = frames[next];
        if (frame.contains("width") && frame["width"].is_number_integer() && frame.contains("height") &&
            frame["height"].is_number_integer()) {
            const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[i].image);
            EXPECT_EQ(jpeg.width, frame["width"].get<int>()) << "record " << i << ", frame " << frame.dump();
            EXPECT_EQ(jpeg.height, frame["height"].get<int>()) << "record " << i << ", frame " << frame.dump();
        }
        ++next;
    }
}

// Seen from the camera: at the end no interface is claimed any more and the
// kernel driver is bound as it was at the start.
void expect_camera_handed_back(const RunResult& r) {
    const nlohmann::json* start = e2e::first_event(r.trace, "start");
    const nlohmann::json* end = e2e::first_event(r.trace, "end");
    if (!start || !end) return;  // no trace
    EXPECT_EQ(end->value("claimed", nlohmann::json()), nlohmann::json::array()) << end->dump();
    EXPECT_EQ(end->value("bound", nlohmann::json()), start->value("bound", nlohmann::json()))
        << "start " << start->dump() << "\nend " << end->dump();
}

class CameraStop : public ::testing::TestWithParam<int> {};

TEST_P(CameraStop, StreamsJpegRecordsThenStopsCleanly) {
    if (!e2e::have_camsim()) GTEST_SKIP() << "this build has no camsim";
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
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[i].image);
        EXPECT_TRUE(jpeg.ok) << "record " << i << ": " << jpeg.error;
    }
    EXPECT_TRUE(r.trace_error.empty()) << r.trace_error;
    expect_records_are_camera_frames_in_order(r);
    expect_camera_handed_back(r);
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
    if (!e2e::have_camsim()) GTEST_SKIP() << "this build has no camsim";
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
    for (std::size_t i = 0; i < r.records.size(); ++i)
        EXPECT_TRUE(e2e::decode_jpeg(r.records[i].image).ok) << "record " << i;
    expect_records_are_camera_frames_in_order(r);
    expect_camera_handed_back(r);
}

}  // namespace
