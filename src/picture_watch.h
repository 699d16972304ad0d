// The watch for a camera that stopped sending pictures: the video handler
// stamps every usable frame (or its record going out), and the event loop
// says so once when the picture has stopped for 5 s.
#pragma once

#include <atomic>
#include <cstdint>

struct PictureWatch {
    // When the camera last finished a usable frame or its record went out
    // (or streaming started), in steady-clock nanoseconds.
    std::atomic<int64_t> last_record_ns{0};
    // Main thread: last_record_ns when the line was last written.
    int64_t reported_for = -1;
    // Set while the video handler writes a record: a reader that stalls
    // holds the handler (and so every later frame) up, which is the
    // viewer's doing, not a camera without pictures.
    std::atomic<bool> record_write_under_way{false};
};
