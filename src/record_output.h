// Where one connection's frame records go and how that output fares.
#pragma once

#include <atomic>
#include <cstdint>

struct RecordOutput {
    // Standard output (descriptor 1); tests point it at a pipe of their own.
    // Once the writer threads run (output_queues.h), frames are handed to
    // the record writer instead, tagged with the connection's number.
    int fd = 1;
    uint64_t session = 0;
    // Set by the video handler when standard output can no longer take a
    // whole record (the reader went away, or a write failed). The run then
    // shuts down normally but ends with status 3.
    std::atomic<bool> failed{false};
    // Set when, after the stop was asked for, the reader took nothing of a
    // record for the whole grace period: later frames are dropped, and since
    // every record written was whole the run may still end normally.
    std::atomic<bool> stopped{false};
};
