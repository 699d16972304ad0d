#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>
#include <nlohmann/json.hpp>

#include "camera_list.h"
#include "slow_pipe.h"
#include "usb_text.h"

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

ListedCamera camera_at(const std::string& port, const std::string& serial, int open_result = 0) {
    ListedCamera camera;
    camera.port = port;
    camera.vid = 0x1b3f;
    camera.pid = 0x2002;
    camera.serial = serial;
    camera.product = open_result == 0 ? "Camsim UVC Camera" : "";
    camera.open_result = open_result;
    return camera;
}

// The camera line as before, with the mark as the last word for the camera
// tavrik opens; the other endings stay where they were.
// The listing pads ids to four digits, the lines keep them short.
TEST(CameraList, IdTexts) {
    struct Row {
        uint32_t vid, pid;
        IdDigits digits;
        const char* text;
    };
    const Row rows[] = {
        {0x1b3f, 0x2002, IdDigits::four, "1b3f:2002"},
        {0x046d, 0x0825, IdDigits::four, "046d:0825"},
        {0x046d, 0x0825, IdDigits::as_needed, "46d:825"},
        {0, 0, IdDigits::four, "0000:0000"},
        {0, 0, IdDigits::as_needed, "0:0"},
    };
    for (const Row& row : rows) EXPECT_EQ(usb_ids_text(row.vid, row.pid, row.digits), row.text);
}

TEST(CameraList, CameraLineEndsWithTheMark) {
    ListedCamera camera = camera_at("1-1", "CS0001");
    EXPECT_EQ(camera_line(camera), "camera 1-1 1b3f:2002 serial=CS0001 \"Camsim UVC Camera\"");
    camera.selected = true;
    EXPECT_EQ(camera_line(camera), "camera 1-1 1b3f:2002 serial=CS0001 \"Camsim UVC Camera\" selected");
    EXPECT_EQ(camera_line(camera_at("", "", LIBUSB_ERROR_ACCESS)), "camera - 1b3f:2002 serial=- \"\" access denied");
    EXPECT_EQ(camera_line(camera_at("1-2", "", LIBUSB_ERROR_BUSY)),
              "camera 1-2 1b3f:2002 serial=- \"\" cannot open LIBUSB_ERROR_BUSY");
}

// Which camera tavrik opens, from the devices in libusb's order: the rule of
// open_camera, so that the mark names the camera a run with the same options
// streams from.
TEST(CameraList, SelectedCameraFollowsTheOpeningRule) {
    ListedCamera other_ids = camera_at("1-1", "CS0009");
    other_ids.pid = 0x2003;
    ListedCamera not_video = camera_at("1-4", "CS0004");
    not_video.video = false;
    const std::vector<ListedCamera> devices = {other_ids, camera_at("1-3", "CS0003"), camera_at("1-2", "CS0002"),
                                               camera_at("1-5", "", LIBUSB_ERROR_ACCESS), not_video};
    struct Row {
        const char* what;
        std::string serial, port;
        int32_t pid;
        int expected;
    };
    const Row rows[] = {
        {"the first with the ids in libusb's order, not the lowest port", "", "", 0x2002, 1},
        {"by port", "", "1-2", 0x2002, 2},
        {"by serial", "CS0002", "", 0x2002, 2},
        {"serial and port of different cameras", "CS0002", "1-3", 0x2002, -1},
        {"a camera that would not open is not the one", "", "1-5", 0x2002, -1},
        {"nor one without a video interface", "", "1-4", 0x2002, -1},
        {"other ids", "", "", 0x2003, 0},
        {"ids of none", "", "", 0x2004, -1},
    };
    for (const Row& row : rows) {
        Options options;
        options.serial = row.serial;
        options.port = row.port;
        options.pid = row.pid;
        EXPECT_EQ(selected_camera(devices, options), row.expected) << row.what;
    }
    // Without a choice the first with the ids is the one even when it does
    // not open: then nothing is marked.
    EXPECT_EQ(selected_camera({camera_at("1-5", "", LIBUSB_ERROR_ACCESS), camera_at("1-1", "CS0001")}, Options{}), -1);
}

// The JSON listing is one valid document with every field, text escaped as
// JSON wants it, and absent strings as null.
TEST(CameraList, JsonListing) {
    EXPECT_EQ(nlohmann::json::parse(listing_json({})), nlohmann::json::parse(R"({"cameras": []})"));
    ListedCamera first = camera_at("1-1", "CS\"1\\");
    first.product = "Cam\tera";
    first.selected = true;
    MjpegMode discrete;
    discrete.width = 640;
    discrete.height = 480;
    discrete.intervals = {666666, 333333, 333667, 333333};
    MjpegMode range;
    range.width = 1280;
    range.height = 720;
    range.continuous = true;
    range.min_interval = 333333;
    range.max_interval = 2000000;
    first.modes = {discrete, range};
    const std::string text = listing_json({first, camera_at("", "", LIBUSB_ERROR_ACCESS)});
    const nlohmann::json expected = nlohmann::json::parse(R"({"cameras": [
        {"port": "1-1", "vid": "1b3f", "pid": "2002", "serial": "CS\"1\\", "product": "Cam\tera",
         "can_open": true, "open_error": null, "selected": true,
         "modes": [{"width": 640, "height": 480, "rates": [30, 29.97, 15], "range": null},
                   {"width": 1280, "height": 720, "rates": [], "range": {"min": 5, "max": 30}}]},
        {"port": null, "vid": "1b3f", "pid": "2002", "serial": null, "product": null,
         "can_open": false, "open_error": "access denied", "selected": false, "modes": []}]})");
    EXPECT_EQ(nlohmann::json::parse(text), expected) << text;
    EXPECT_EQ(text.back(), '\n');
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
