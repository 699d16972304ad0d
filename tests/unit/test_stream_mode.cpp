// The stream's mode without a device: rates as intervals and back, the
// frame a `mode` command comes to, when it is the mode streaming already,
// and the reason its ERROR line gives.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "command_replies.h"
#include "options.h"
#include "setup_error.h"
#include "shared_state.h"
#include "stream_mode.h"

namespace {

struct RateRow {
    uint32_t fps_centi;
    uint32_t interval;
};
void PrintTo(const RateRow& row, std::ostream* os) { *os << row.fps_centi << " <-> " << row.interval; }

class RateTest : public testing::TestWithParam<RateRow> {};

// A command's rate becomes the interval the probe carries, and the interval
// the camera agreed becomes the rate an ERROR line names: both ways must
// agree, or a failed `mode` would name a rate the viewer never saw.
TEST_P(RateTest, IntervalAndBack) {
    const RateRow& row = GetParam();
    EXPECT_EQ(interval_of_fps_centi(row.fps_centi), row.interval);
    EXPECT_EQ(fps_centi_of_interval(row.interval), row.fps_centi);
    EXPECT_EQ(fps_text(fps_centi_of_interval(row.interval)), fps_text(row.fps_centi));
}

INSTANTIATE_TEST_SUITE_P(Rows, RateTest,
                         testing::Values(RateRow{3000, 333333}, RateRow{2997, 333667}, RateRow{1500, 666666},
                                         RateRow{750, 1333333}, RateRow{6000, 166666}, RateRow{1, 1000000000},
                                         RateRow{100, 10000000}));

TEST(RateTest, ExtremesStayUsable) {
    EXPECT_EQ(interval_of_fps_centi(0), UINT32_MAX);  // the parser lets no 0 through; never a division by 0
    EXPECT_EQ(fps_centi_of_interval(0), 0u);
    EXPECT_GE(interval_of_fps_centi(UINT32_MAX), 1u);
}

// A command's `mode 1280x720 30` and the command line's --width 1280
// --height 720 --fps 30 ask the camera for the same stream, so that a
// viewer can go back to the start-up mode exactly.
TEST(WantedModeTest, CommandLineAndCommandAgree) {
    for (const int32_t fps : {1, 7, 15, 25, 30, 60}) {
        Options options;
        options.width = 1280;
        options.height = 720;
        options.fps = fps;
        const WantedMode from_options = wanted_from_options(options);
        EXPECT_EQ(from_options.interval, interval_of_fps_centi(static_cast<uint32_t>(fps) * 100)) << fps;
        EXPECT_EQ(from_options.width, 1280);
        EXPECT_EQ(from_options.height, 720);
    }
    Options slow;
    slow.fps = 0;  // below 1 counts as 1
    EXPECT_EQ(wanted_from_options(slow).interval, 10000000u);
}

const std::vector<FrameDesc> three_sizes{FrameDesc{1, 1, 640, 480, 614400}, FrameDesc{1, 2, 1280, 720, 1843200},
                                         FrameDesc{1, 3, 1920, 1080, 4147200}};

// What streams: 1920x1080 asked at 30 fps, the camera agreed to 333333.
StreamSetup streaming_1080p() {
    StreamSetup setup;
    setup.frame = FrameChoice{1, 3, 1920, 1080, 333333, 4147200};
    setup.alt_setting = 5;
    setup.video_ep = 0x81;
    setup.payload_size = 3072;
    return setup;
}

struct SameRow {
    const char* name;
    WantedMode wanted;
    uint32_t agreed_interval;
    bool same;
};
void PrintTo(const SameRow& row, std::ostream* os) { *os << row.name; }

class SameModeTest : public testing::TestWithParam<SameRow> {};

// A mode equal to the one streaming is answered at once; anything else
// stops the stream and negotiates.
TEST_P(SameModeTest, DecidesFromTheChosenFrame) {
    const SameRow& row = GetParam();
    const FrameChoice choice = choose_frame(three_sizes, row.wanted);
    EXPECT_EQ(same_mode(choice, streaming_1080p(), row.agreed_interval), row.same);
}

INSTANTIATE_TEST_SUITE_P(Rows, SameModeTest,
                         testing::Values(SameRow{"same_size_and_rate", {1920, 1080, 333333}, 333333, true},
                                         // The nearest size is the one streaming.
                                         SameRow{"near_size_same_frame", {1900, 1000, 333333}, 333333, true},
                                         // The camera had made 333333 of 29 fps (344827) at start-up.
                                         SameRow{"rate_the_camera_agreed", {1920, 1080, 333333}, 344827, true},
                                         SameRow{"other_size", {640, 480, 333333}, 333333, false},
                                         SameRow{"other_rate", {1920, 1080, 666666}, 333333, false},
                                         SameRow{"other_rate_close_by", {1920, 1080, 333667}, 333333, false}));

// The camera's commit agreed to another interval than was asked: asking for
// the agreed one again changes nothing either.
TEST(SameModeTest, AgreedIntervalCounts) {
    StreamSetup setup = streaming_1080p();
    setup.frame.interval = 344827;
    EXPECT_TRUE(same_mode(choose_frame(three_sizes, {1920, 1080, 333333}), setup, 333333));
    EXPECT_TRUE(same_mode(choose_frame(three_sizes, {1920, 1080, 344827}), setup, 333333));
}

// A camera whose frames could not be read is asked for the wanted size as
// format 1, frame 1, with a bound of an uncompressed picture that does not
// wrap round for the largest size a command can give.
TEST(ChooseFrameTest, WithoutFramesTheWantedSizeGoesOut) {
    const FrameChoice vga = choose_frame({}, {640, 480, 666666});
    EXPECT_EQ(vga.format_index, 1);
    EXPECT_EQ(vga.frame_index, 1);
    EXPECT_EQ(vga.width, 640);
    EXPECT_EQ(vga.interval, 666666u);
    EXPECT_EQ(vga.max_frame_size, 614400u);
    EXPECT_EQ(choose_frame({}, {65535, 65535, 333333}).max_frame_size, UINT32_MAX);
}

// A failed change goes back to the old mode field by field: every field the
// probe, the setting and the transfers are made from.
TEST(StreamSetupTest, RestoresWhatAChangeRewrote) {
    SharedState state;
    const StreamSetup old = streaming_1080p();
    restore_stream_setup(old, state);
    apply_frame_choice(choose_frame(three_sizes, {640, 480, 666666}), state);
    state.alt_setting = 2;
    state.video_ep = 0x82;
    state.payload_size = 512;
    EXPECT_EQ(state.width, 640);
    EXPECT_EQ(state.max_frame_size, 614400u);
    restore_stream_setup(old, state);
    const StreamSetup back = stream_setup_of(state);
    EXPECT_EQ(back.frame.format_index, 1);
    EXPECT_EQ(back.frame.frame_index, 3);
    EXPECT_EQ(back.frame.width, 1920);
    EXPECT_EQ(back.frame.height, 1080);
    EXPECT_EQ(back.frame.interval, 333333u);
    EXPECT_EQ(back.frame.max_frame_size, 4147200u);
    EXPECT_EQ(back.alt_setting, 5);
    EXPECT_EQ(back.video_ep, 0x81);
    EXPECT_EQ(back.payload_size, 3072);
}

struct ReasonRow {
    SetupError error;
    std::optional<uint8_t> stall_code;
    std::string reason;
};

// The failed request said as the command channel says it of a control, the
// camera's request error code by name; a step that made no request says
// what failed.
TEST(ModeFailureTest, ReasonNamesTheRequestAndTheCamerasAnswer) {
    const std::string negotiation = "UVC stream negotiation failed";
    const std::vector<ReasonRow> rows{
        {{negotiation, "ERROR VS_COMMIT SET_CUR failed: LIBUSB_ERROR_PIPE", "VS_COMMIT", "SET_CUR", LIBUSB_ERROR_PIPE},
         2,
         "camera refused SET_CUR of VS_COMMIT: wrong state (code 2)"},
        {{negotiation, "ERROR VS_PROBE SET_CUR failed: LIBUSB_ERROR_PIPE", "VS_PROBE", "SET_CUR", LIBUSB_ERROR_PIPE},
         std::nullopt,
         "camera refused SET_CUR of VS_PROBE and gave no reason"},
        {{negotiation, "ERROR VS_PROBE GET_CUR failed: LIBUSB_ERROR_TIMEOUT", "VS_PROBE", "GET_CUR",
          LIBUSB_ERROR_TIMEOUT},
         std::nullopt,
         "camera did not answer GET_CUR of VS_PROBE within 1000 ms"},
        {{negotiation, "ERROR VS_COMMIT SET_CUR failed: LIBUSB_ERROR_NO_DEVICE", "VS_COMMIT", "SET_CUR",
          LIBUSB_ERROR_NO_DEVICE},
         std::nullopt,
         "SET_CUR of VS_COMMIT failed: LIBUSB_ERROR_NO_DEVICE"},
        {{"set alt setting failed: not enough USB bandwidth (LIBUSB_ERROR_OTHER)", ""},
         std::nullopt,
         "set alt setting failed: not enough USB bandwidth (LIBUSB_ERROR_OTHER)"},
        {{"submit iso failed: LIBUSB_ERROR_NO_MEM", ""}, std::nullopt, "submit iso failed: LIBUSB_ERROR_NO_MEM"},
    };
    for (const ReasonRow& row : rows)
        EXPECT_EQ(mode_failure_reason(row.error, row.stall_code), row.reason) << row.error.message;
    // The line the viewer gets, whole.
    EXPECT_EQ(mode_failed_error(640, 480, 1500, mode_failure_reason(rows[0].error, 2), 1920, 1080,
                                fps_centi_of_interval(333333)),
              "ERROR mode 640x480 15 failed: camera refused SET_CUR of VS_COMMIT: wrong state (code 2); streaming on "
              "at 1920x1080 30");
}

}  // namespace
