// record_reader: reads "VSCP" records on standard input until it ends and
// prints one line per record: its CLOCK_MONOTONIC stamp in nanoseconds (when
// its last byte had been read), its image length and the image's CRC-32 in
// hexadecimal. A stream that is not a record stream ends it with status 1.
//
//   camsim -- tavrik | record_reader > stamps.txt
#include <unistd.h>

#include <cstdio>
#include <string>

#include "record_reader.h"

int main() {
    const std::string error = bench::read_records(STDIN_FILENO, [](const bench::StampedRecord& r) {
        std::printf("%lld %u %08x\n", static_cast<long long>(r.t_ns), r.length, r.crc);
        std::fflush(stdout);
    });
    if (!error.empty()) {
        std::fprintf(stderr, "record_reader: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
