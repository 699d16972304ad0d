#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cerrno>
#include <thread>

#include "camera_list.h"
#include "slow_pipe.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> listing_of(const std::vector<uint8_t>& config) {
    ModeWalk walk;
    std::vector<MjpegMode> modes;
    collect_mjpeg_modes(config, walk, modes);
    std::vector<std::string> lines;
    lines.reserve(modes.size());
    for (const MjpegMode& mode : modes) lines.push_back(mode_line(mode));
    return lines;
}

TEST(CameraList, RateText) {
    struct Row {
        uint32_t interval;
        const char* text;
    };
    const Row rows[] = {
        {333333, "30"},    {400000, "25"},    {666666, "15"},  {2000000, "5"},     {166666, "60"},  {333667, "29.97"},
        {3000000, "3.33"}, {1200000, "8.33"}, {10000000, "1"}, {40000000, "0.25"}, {1, "10000000"},
    };
    for (const Row& row : rows) EXPECT_EQ(rate_text(row.interval), row.text) << row.interval;
}

// The MJPEG sizes of real cameras, as their descriptors give them: formats
// other than MJPEG are passed over, a size listed twice is listed once,
// frames in a second streaming interface count, and a camera with no MJPEG
// has no line.
TEST(CameraList, ModesOfRealCameras) {
    const std::string dir = TAVRIK_CAMERAS_DIR;
    const std::vector<std::string> elp = listing_of(read_file(dir + "/elp_h264.config.bin"));
    EXPECT_EQ(elp,
              (std::vector<std::string>{"mjpeg 1920x1080 30 25 15", "mjpeg 1280x720 30 25 15", "mjpeg 800x600 30 25 15",
                                        "mjpeg 640x480 30 25 15", "mjpeg 640x360 30 25 15", "mjpeg 352x288 30 25 15",
                                        "mjpeg 320x240 30 25 15"}));
    const std::vector<std::string> c270 = listing_of(read_file(dir + "/logitech_c270.config.bin"));
    ASSERT_EQ(c270.size(), 19u);  // the MJPEG format's frames, not the YUY2 format's before it
    EXPECT_EQ(c270.front(), "mjpeg 640x480 30 25 20 15 10 5");
    EXPECT_EQ(c270.back(), "mjpeg 1280x960 30 25 20 15 10 5");
    EXPECT_EQ(listing_of(read_file(dir + "/rockchip_dual.config.bin")),
              (std::vector<std::string>{"mjpeg 720x1280 30 15 10 5"}));
    // Ranges of a single rate, in a streaming interface of each function.
    EXPECT_EQ(listing_of(read_file(dir + "/tinyusb_dual.config.bin")),
              (std::vector<std::string>{"mjpeg 480x270 20", "mjpeg 1280x720 15"}));
    EXPECT_EQ(listing_of(read_file(dir + "/zoom_q2n.config.bin")),
              (std::vector<std::string>{"mjpeg 864x480 30 25 20 15 10 5", "mjpeg 1280x720 30 25 20 15 10 5"}));
    EXPECT_TRUE(listing_of(read_file(dir + "/trust_webcam.config.bin")).empty());
}

TEST(CameraList, ContinuousRangesAndCutDescriptors) {
    // An interface descriptor of a VideoStreaming interface, an MJPEG format,
    // then one frame with a continuous range from 1/30 s to 1/5 s.
    std::vector<uint8_t> d = {9, 4, 1, 0, 0, 0x0E, 0x02, 0, 0, 11, 0x24, 0x06, 1, 1, 0, 1, 0, 0, 0, 0};
    std::vector<uint8_t> frame(38, 0);
    frame[0] = 38;
    frame[1] = 0x24;
    frame[2] = 0x07;
    frame[3] = 1;
    frame[5] = 0x80;  // 640
    frame[6] = 0x02;
    frame[7] = 0xE0;  // 480
    frame[8] = 0x01;
    const uint32_t min = 333333, max = 2000000, step = 333333;
    for (int i = 0; i < 4; ++i) {
        frame[26 + i] = uint8_t(min >> (8 * i));
        frame[30 + i] = uint8_t(max >> (8 * i));
        frame[34 + i] = uint8_t(step >> (8 * i));
    }
    d.insert(d.end(), frame.begin(), frame.end());
    EXPECT_EQ(listing_of(d), (std::vector<std::string>{"mjpeg 640x480 continuous 5-30"}));

    // The same frame outside a VideoStreaming interface, or cut short, gives nothing.
    std::vector<uint8_t> control = d;
    control[6] = 0x01;  // VideoControl
    EXPECT_TRUE(listing_of(control).empty());
    std::vector<uint8_t> cut(d.begin(), d.end() - 1);
    EXPECT_TRUE(listing_of(cut).empty());
    std::vector<uint8_t> zero = d;
    zero[9 + 11] = 0;  // the frame's bLength 0 ends the walk instead of looping
    EXPECT_TRUE(listing_of(zero).empty());
}

// The list waits for a reader that makes room, however late; a stop that
// comes while standard output is full ends the wait.
TEST(CameraList, WriteWaitsForTheReaderButNotPastAStop) {
    const std::string text(20000, 'L');
    {
        SlowPipe pipe;
        pipe.start(4096, 100);
        EXPECT_EQ(write_list(pipe.write_fd, text), 0);
        EXPECT_EQ(pipe.finish(), std::string(4096, 'x') + text);
    }
    {
        SlowPipe pipe;
        pipe.start(4096, -1);  // never read
        std::thread stop([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            g_running.store(false);
        });
        EXPECT_EQ(write_list(pipe.write_fd, text), ECANCELED);
        stop.join();
        g_running.store(true);
    }
}

}  // namespace
