#include "record_reader.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bench {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc) {
    static const std::array<uint32_t, 256> table = make_crc_table();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string read_records(int fd, const std::function<void(const StampedRecord&)>& on_record) {
    // Bytes are only copied while a record comes in; its stamp is taken as
    // soon as its last byte is in, and the CRC is computed after that. A
    // reader that did more per byte would hold the writer up on a full pipe
    // and be measured as the writer's latency.
    std::vector<uint8_t> buf(1 << 20);
    std::vector<uint8_t> image;
    image.reserve(8 << 20);
    uint8_t header[8];
    size_t header_fill = 0;
    uint64_t remaining = 0;  // image bytes still to come of the current record
    bool in_image = false;
    StampedRecord rec;
    uint64_t offset = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string("read: ") + std::strerror(errno);
        }
        const int64_t t = monotonic_ns();
        if (n == 0) {
            if (in_image || header_fill != 0)
                return "stream ends inside a record at offset " + std::to_string(rec.offset);
            return {};
        }
        size_t at = 0;
        const auto got = static_cast<size_t>(n);
        while (at < got) {
            if (!in_image) {
                const size_t take = std::min(sizeof(header) - header_fill, got - at);
                std::memcpy(header + header_fill, &buf[at], take);
                header_fill += take;
                at += take;
                if (header_fill < sizeof(header)) break;
                if (std::memcmp(header, "VSCP", 4) != 0) return "bad magic at offset " + std::to_string(offset);
                rec = StampedRecord{};
                rec.offset = offset;
                rec.length = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                             static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
                remaining = rec.length;
                image.clear();
                in_image = true;
                header_fill = 0;
                offset += sizeof(header);
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, got - at));
            image.insert(image.end(), &buf[at], &buf[at] + take);
            at += take;
            remaining -= take;
            offset += take;
            if (remaining == 0) {
                rec.t_ns = t;
                rec.crc = crc32(image.data(), image.size());
                in_image = false;
                on_record(rec);
            }
        }
    }
}

}  // namespace bench
