// Video transfers whose resubmission failed with the camera still there
// (the kernel short of memory, say): the event loop tries each again a few
// times (service_video_retries, video_path.h) before giving it up.
#pragma once

#include <mutex>
#include <vector>

#include "shared_state.h"

struct libusb_transfer;

// One transfer waiting for the event loop's next try.
struct VideoRetry {
    libusb_transfer* transfer = nullptr;
    int failed_retries = 0;  // tries by the event loop that failed so far
    SteadyTime retry_at{};
};

struct VideoRetries {
    std::mutex mutex;
    std::vector<VideoRetry> waiting;  // guarded by mutex
};
