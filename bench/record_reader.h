// A reader of "VSCP" frame records that stamps each one with the
// CLOCK_MONOTONIC time at which its last byte had been read, the clock the
// emulated camera's trace uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bench {

int64_t monotonic_ns();

struct StampedRecord {
    int64_t t_ns = 0;     // when the read that completed the record returned
    uint32_t length = 0;  // image bytes
    uint32_t crc = 0;     // CRC-32 (zlib's) of the image bytes
    uint64_t offset = 0;  // stream offset of its "VSCP"
};

// Reads `fd` until it ends, calling `on_record` for every complete record
// (after the stamp is taken and the CRC computed). Returns an empty
// string at a clean end of stream, otherwise what was wrong with it (bad
// magic, a record cut short, a read error).
std::string read_records(int fd, const std::function<void(const StampedRecord&)>& on_record);

}  // namespace bench
