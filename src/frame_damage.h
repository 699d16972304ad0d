// Frames with bytes lost on the bus. A packet or a whole transfer failed
// while a frame was being gathered: its bytes are missing from the frame,
// which is dropped at its end (a JPEG with a hole decodes to grey or smeared
// blocks) and counted; the count is reported at most once a second.
// Touched by the video completion handler only, under frame_mutex.
#pragma once

#include <chrono>
#include <cstdint>

#include "shared_state.h"

struct FrameDamage {
    bool frame_damaged = false;  // the frame being gathered lost bytes
    uint64_t dropped = 0;        // damaged frames dropped so far
    uint64_t reported = 0;       // ... of which the last line told
    SteadyTime last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
};
