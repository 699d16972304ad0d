// The stream's mode: the picture size and frame rate the viewer wants, how
// they become one of the camera's MJPEG frames and a frame interval, and
// what a change of mode while streaming decides without a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "setup_error.h"
#include "shared_state.h"
#include "usb_setup.h"

// What the viewer asked for: a size (the nearest the camera offers is
// taken) and a frame interval in 100 ns units, as the probe carries it.
struct WantedMode {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t interval = 333333;
};

// The command line's mode: --width, --height and --fps (below 1 counts as 1).
WantedMode wanted_from_options(const Options& options);

// A rate in hundredths of a frame per second as a frame interval (100 ns
// units), and back: 3000 is 333333, 2997 is 333667, 1500 is 666666. The
// interval is at least 1; the rate is rounded to the nearest hundredth.
uint32_t interval_of_fps_centi(uint32_t fps_centi);
uint32_t fps_centi_of_interval(uint32_t interval);

// The MJPEG frame a wanted mode comes to: the exact size when the camera
// offers it, else the nearest in area (the earlier on a tie), and the
// wanted interval. Without any frame listed: the first format and frame at
// the wanted size, for the camera's answer to correct.
struct FrameChoice {
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t interval = 0;
    uint32_t max_frame_size = 0;
};
FrameChoice choose_frame(const std::vector<FrameDesc>& frames, const WantedMode& wanted);

// Writes the choice into the stream record (the fields the probe is built
// from).
void apply_frame_choice(const FrameChoice& choice, SharedState& state);

// The part of the stream record a mode change rewrites, to go back to it
// when the new mode cannot be had.
struct StreamSetup {
    FrameChoice frame;
    int32_t alt_setting = -1;
    uint8_t video_ep = 0;
    int32_t payload_size = 0;
};
StreamSetup stream_setup_of(const SharedState& state);
void restore_stream_setup(const StreamSetup& setup, SharedState& state);

// Whether a wanted mode is the one streaming already: the same frame, at
// the interval that was asked for or the one the camera agreed to.
bool same_mode(const FrameChoice& choice, const StreamSetup& current, uint32_t agreed_interval);

// A failed step of a mode change in words for the viewer's ERROR line, as
// the command channel says a request failed: for a request of the
// negotiation the camera's refusal (with `stall_code`, what its request
// error code control said after the stall, when it could be read), no
// answer in time, or libusb's error; for any other step what failed.
std::string mode_failure_reason(const SetupError& error, std::optional<uint8_t> stall_code = std::nullopt);

// One connection's modes: what set-up found and agreed, kept for
// negotiating again while streaming, and the stop of the video stream that
// a mode change holds.
struct StreamModes {
    DescriptorScan scan;  // set-up's
    // The mode the viewer chose last (at first the command line's): a
    // camera set up again after a re-plug streams it.
    WantedMode wanted;
    ProbeAnswer agreed;  // the camera's answer to the last commit
    // Set while a mode change has the video stream stopped: a video
    // completion then lets its transfer go rather than taking its payloads
    // or putting it back on the endpoint.
    std::atomic<bool> video_stopped{false};
};
