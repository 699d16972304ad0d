/*
 * Works out which camera frame and interval a wanted mode becomes, and moves the result in and out
 * of the shared stream record. A wanted mode passes through choose_frame, and apply_frame_choice
 * then writes the choice into SharedState. A caller that may have to go back takes stream_setup_of
 * before that write, since the old values are overwritten, and hands the copy to
 * restore_stream_setup. The functions keep no state of their own, and libusb serves here only for
 * its error codes and their names.
 */
#include "stream_mode.h"

#include <algorithm>
#include <string_view>

#include <libusb.h>

#include "command_replies.h"

WantedMode wanted_from_options(const Options& options) {
    const int32_t fps = options.fps < 1 ? 1 : options.fps;
    return WantedMode{options.width, options.height, 10000000u / static_cast<uint32_t>(fps)};
}

// The division truncates, so 1500 gives 666666. Zero has no finite interval and becomes the
// longest one, and rates above 1000000000 would truncate to 0 and are raised to 1.
uint32_t interval_of_fps_centi(uint32_t fps_centi) {
    if (fps_centi == 0) return UINT32_MAX;
    const uint32_t interval = 1000000000u / fps_centi;
    return interval == 0 ? 1 : interval;
}

uint32_t fps_centi_of_interval(uint32_t interval) {
    if (interval == 0) return 0;
    // Halving a doubled quotient plus one rounds to nearest: for 400001 the quotient is 4999 and
    // the result 2500, where plain division would give 2499.
    return static_cast<uint32_t>((2000000000ull / interval + 1) / 2);
}

FrameChoice choose_frame(const std::vector<FrameDesc>& frames, const WantedMode& wanted) {
    FrameChoice choice;
    // The wanted interval goes through unchanged whichever frame is chosen; it plays no part in
    // the choice.
    choice.interval = wanted.interval;
    if (frames.empty()) {
        // No MJPEG descriptors could be read: ask for the first format and
        // frame at the requested size and let the camera's GET_CUR answer
        // (which the commit echoes) correct it.
        choice.format_index = 1;
        choice.frame_index = 1;
        choice.width = wanted.width;
        choice.height = wanted.height;
        // A command may ask for up to 65535x65535: the bound saturates
        // rather than wrapping round to a small one.
        const uint64_t bound =
            static_cast<uint64_t>(static_cast<uint32_t>(wanted.width)) * static_cast<uint32_t>(wanted.height) * 2u;
        choice.max_frame_size = static_cast<uint32_t>(std::min<uint64_t>(bound, UINT32_MAX));
        return choice;
    }

    const FrameDesc* chosen = nullptr;
    // The exact size needs a pass of its own because area cannot tell shapes apart: 960x960 and
    // 1280x720 both cover 921600 pixels, so either would be at distance 0 from the other.
    for (const FrameDesc& f : frames) {
        if (f.width == static_cast<uint32_t>(wanted.width) && f.height == static_cast<uint32_t>(wanted.height)) {
            chosen = &f;
            break;
        }
    }
    if (chosen == nullptr) {
        const int64_t target = static_cast<int64_t>(wanted.width) * static_cast<int64_t>(wanted.height);
        auto distance = [target](const FrameDesc& f) {
            const int64_t d = static_cast<int64_t>(f.width) * static_cast<int64_t>(f.height) - target;
            return d < 0 ? -d : d;
        };
        chosen = &frames.front();
        for (const FrameDesc& f : frames) {
            // For 800x600 (480000 pixels), 640x480 is 172800 away and 1280x720 is 441600 away, so
            // 640x480 wins.
            if (distance(f) < distance(*chosen)) chosen = &f;
        }
    }

    choice.format_index = chosen->format_index;
    choice.frame_index = chosen->frame_index;
    choice.width = static_cast<int32_t>(chosen->width);
    choice.height = static_cast<int32_t>(chosen->height);
    // Some cameras leave dwMaxVideoFrameBufferSize 0; an uncompressed YUY2
    // image of the size is a safe upper bound for an MJPEG one.
    choice.max_frame_size = chosen->max_frame_size != 0 ? chosen->max_frame_size : chosen->width * chosen->height * 2u;
    return choice;
}

void apply_frame_choice(const FrameChoice& choice, SharedState& state) {
    state.format_index = choice.format_index;
    state.frame_index = choice.frame_index;
    state.width = choice.width;
    state.height = choice.height;
    state.interval = choice.interval;
    state.max_frame_size = choice.max_frame_size;
}

StreamSetup stream_setup_of(const SharedState& state) {
    StreamSetup setup;
    // The values are matched by position, so their order must follow FrameChoice's declaration;
    // swapped width and height would still compile.
    setup.frame = FrameChoice{state.format_index, state.frame_index, state.width,
                              state.height,       state.interval,    state.max_frame_size};
    setup.alt_setting = state.alt_setting;
    setup.video_ep = state.video_ep;
    setup.payload_size = state.payload_size;
    return setup;
}

void restore_stream_setup(const StreamSetup& setup, SharedState& state) {
    apply_frame_choice(setup.frame, state);
    state.alt_setting = setup.alt_setting;
    state.video_ep = setup.video_ep;
    state.payload_size = setup.payload_size;
}

bool same_mode(const FrameChoice& choice, const StreamSetup& current, uint32_t agreed_interval) {
    const FrameChoice& now = current.frame;
    if (choice.format_index != now.format_index || choice.frame_index != now.frame_index) return false;
    if (choice.width != now.width || choice.height != now.height) return false;
    // Either interval counts, so asking again for the original rate or for the one the camera
    // settled on is no change. The frame's buffer size is not compared.
    return choice.interval == now.interval || choice.interval == agreed_interval;
}

std::string mode_failure_reason(const SetupError& error, std::optional<uint8_t> stall_code) {
    // An empty request marks a step that was no control request; its message is returned
    // untouched, prefix included.
    if (error.request.empty()) return error.message;
    std::string line;
    if (error.result == LIBUSB_ERROR_PIPE) {
        line = camera_refused_error(error.request, error.control, stall_code);
    } else if (error.result == LIBUSB_ERROR_TIMEOUT) {
        line = no_answer_error(error.request, error.control, static_cast<int>(stream_control_timeout_ms));
    } else {
        line = request_failed_error(error.request, error.control, libusb_error_name(error.result));
    }
    // Inside the mode's line, without an ERROR of its own.
    constexpr std::string_view prefix = "ERROR ";
    if (line.starts_with(prefix)) line.erase(0, prefix.size());
    return line;
}
