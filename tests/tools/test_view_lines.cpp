// tavrik-view's reading of tavrik's lines: which line answers the command it
// waits for (a wrong answer would pair the next command with this one's
// reply), and what the page takes from the status lines.
#include <gtest/gtest.h>

#include <string>

#include "view_lines.h"

namespace {

struct ReplyCase {
    const char* command;
    const char* line;
    bool ends;
};

TEST(ViewLines, TheLineThatEndsEachCommandsAnswer) {
    const ReplyCase cases[] = {
        {"controls", "CONTROL brightness integer value=0 min=-64 max=64 step=1 default=0", false},
        {"controls", "CONTROLS END 1", true},
        {"set brightness 30", "VALUE brightness 30", true},
        {"get gain", "VALUE gain 4", true},
        // A value the camera changed by itself, of another control, answers nothing.
        {"set brightness 30", "VALUE contrast 30", false},
        {"get gain", "VALUE gain_automatic 1", false},
        {"set brightness 500", "ERROR brightness 500 is out of range -64..64", true},
        {"frobnicate", "ERROR unknown command: frobnicate (commands: controls, get, set, mode, xu get, xu set)", true},
        // The stream's own failures come at any time.
        {"set brightness 5", "ERROR resubmit video: LIBUSB_ERROR_NO_DEVICE", false},
        {"set brightness 5", "ERROR Video transfer given up after 5 failed retries: LIBUSB_ERROR_IO", false},
        {"set brightness 5", "ERROR cannot write frame record: Broken pipe", false},
        // A set-up after a re-plug that fails is no answer either.
        {"set brightness 5", "ERROR VS_PROBE SET_CUR failed: LIBUSB_ERROR_PIPE", false},
        {"set brightness 5", "ERROR UVC stream negotiation failed", false},
        {"set brightness 5", "ERROR set alt setting failed: LIBUSB_ERROR_IO", false},
        {"set brightness 5", "EVENT PHOTO", false},
        {"set brightness 5", "STATUS Camera disconnected.", false},
        {"mode 640x480 15", "STATUS UVC commit: format=1 frame=1 640x480 interval=666666 payload=3072 alt=5 ep=0x81",
         false},
        {"mode 640x480 15", "STATUS Camera agreed: 640x480 interval=666666 max_frame=614400 payload=3072", true},
        {"mode 640x480 15",
         "ERROR mode 640x480 15 failed: VS_COMMIT SET_CUR failed: LIBUSB_ERROR_PIPE; streaming on "
         "at 1920x1080 30",
         true},
        {"xu get 5 2 2", "XU 5 2 3300", true},
        // A still's answer is its record; a line of the stream's is none.
        {"still", "STATUS libusb MJPEG frames delivered: 120", false},
    };
    for (const auto& c : cases) EXPECT_EQ(view::ends_reply(c.command, c.line), c.ends) << c.command << " / " << c.line;
}

TEST(ViewLines, AgreedModeConnectionAndLosses) {
    const auto agreed =
        view::parse_agreed("STATUS Camera agreed: 1280x720 interval=333333 max_frame=1843200 payload=3072");
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed->width, 1280);
    EXPECT_EQ(agreed->height, 720);
    EXPECT_EQ(agreed->interval, 333333U);
    EXPECT_FALSE(view::parse_agreed("STATUS Camera agreed: garbage"));
    EXPECT_FALSE(view::parse_agreed("STATUS UVC commit: format=1 frame=2 1280x720 interval=333333"));

    EXPECT_EQ(view::connection_after("STATUS Camera disconnected."), "disconnected");
    EXPECT_EQ(view::connection_after("STATUS Camera reconnected."), "streaming");
    EXPECT_EQ(view::connection_after("STATUS No MJPEG frame from the camera in 5 s."), "no picture");
    EXPECT_FALSE(view::connection_after("EVENT PHOTO"));

    const auto damaged = view::parse_lost("STATUS Dropped damaged MJPEG frames: 12");
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->damaged);
    EXPECT_EQ(damaged->count, 12U);
    const auto slow = view::parse_lost("STATUS Dropped MJPEG frames for a slow reader: 3");
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->damaged);
    EXPECT_EQ(slow->count, 3U);
    EXPECT_FALSE(view::parse_lost("STATUS Dropped damaged MJPEG frames: x"));
}

TEST(ViewLines, JsonEscapeKeepsEveryLineOneJsonString) {
    EXPECT_EQ(view::json_escape(R"(say "a\b")"), R"(say \"a\\b\")");
    EXPECT_EQ(view::json_escape(std::string("tab\there\x01")), "tab\\u0009here\\u0001");
    EXPECT_EQ(view::json_escape("Camsim UVC Camera"), "Camsim UVC Camera");
}

}  // namespace
