#include "record_reader.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "record_stream.h"
#include "test_support.h"

namespace bench {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string read_records(int fd, const std::function<void(const StampedRecord&)>& on_record) {
    // Every record a read completes is stamped with the time that read
    // returned, before anything is done with its bytes; the CRC is computed
    // after that. A reader that did more per byte would hold the writer up on
    // a full pipe and be measured as the writer's latency.
    std::vector<uint8_t> buf(1 << 20);
    tavrik_records::RecordParser parser;
    // The peers write what their library hands over, damaged frames included:
    // only the framing is checked, each image is measured whatever it holds.
    parser.jpeg_images = false;
    std::vector<tavrik_records::Record> complete;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string("read: ") + std::strerror(errno);
        }
        const int64_t t = monotonic_ns();
        if (n == 0) return tavrik_records::finish(parser) ? std::string() : parser.error->message;
        complete.clear();
        const bool ok = tavrik_records::feed(parser, {buf.data(), static_cast<size_t>(n)}, complete);
        for (const tavrik_records::Record& record : complete) {
            // An info record (--frame-info) describes the image after it.
            if (record.kind == tavrik_records::RecordKind::frame_info) continue;
            StampedRecord rec;
            rec.t_ns = t;
            rec.length = static_cast<uint32_t>(record.image.size());
            rec.crc = test_support::crc32(record.image);
            rec.offset = record.offset;
            on_record(rec);
        }
        if (!ok) return parser.error->message;
    }
}

}  // namespace bench
