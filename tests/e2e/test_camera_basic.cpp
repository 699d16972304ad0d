// Streaming from the emulated camera and stopping the way the viewer does.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <string>

#include "harness.h"
#include "test_support.h"

namespace {

using e2e::RunResult;

class CameraStop : public ::testing::TestWithParam<int> {};

TEST_P(CameraStop, StreamsJpegRecordsThenStopsCleanly) {
    e2e::RunPlan plan;
    plan.under_camsim = true;
    e2e::Run run = e2e::start(plan);

    ASSERT_TRUE(e2e::wait_for_line(run, "STATUS First MJPEG frame delivered to UI.")) << e2e::describe(run);
    ASSERT_TRUE(e2e::wait_for_records(run, 30)) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, GetParam())) << e2e::describe(run);
    const RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::exited(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text, "STATUS libusb helper exited cleanly.");
    for (const auto& line : r.lines) EXPECT_NE(line.text.rfind("ERROR", 0), 0u);

    EXPECT_GE(r.records.size(), 30u);
    // The post-run checks hold every record to a camera frame; those that are
    // one byte for byte (all but a frame camsim reports damaged on the way)
    // are whole pictures of the size the camera sent.
    std::map<std::uint32_t, const nlohmann::json*> sent;
    for (const nlohmann::json& frame : r.trace)
        if (frame.value("ev", "") == "frame")
            if (const auto crc = e2e::crc_field(frame)) sent[*crc] = &frame;
    std::size_t whole = 0;
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const auto frame = sent.find(test_support::crc32(r.records[i].image));
        if (frame == sent.end()) continue;
        ++whole;
        const e2e::JpegInfo jpeg = e2e::decode_jpeg(r.records[i].image);
        EXPECT_TRUE(jpeg.ok) << "record " << i << ": " << jpeg.error;
        EXPECT_EQ(jpeg.width, frame->second->value("width", 0)) << "record " << i;
        EXPECT_EQ(jpeg.height, frame->second->value("height", 0)) << "record " << i;
    }
    EXPECT_GT(whole, 0u) << "no record came through whole";
}

// Every signal that stops tavrik: the viewer's two, and those whose default
// action would otherwise end it with the camera still taken from its driver
// (a terminal closing sends SIGHUP).
INSTANTIATE_TEST_SUITE_P(Signals, CameraStop,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                           SIGXCPU),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

}  // namespace
