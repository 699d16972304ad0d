#include "record_stream.h"

#include <algorithm>
#include <cstring>

#include "tavrik/records.h"

namespace tavrik_records {
namespace {

constexpr std::uint8_t magic[4] = {'V', 'S', 'C', 'P'};

std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ' ';
        text += digits[p[i] >> 4];
        text += digits[p[i] & 15];
    }
    return text;
}

std::uint32_t read_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool fail(RecordParser& parser, std::uint64_t offset, const std::string& what) {
    parser.error = StreamError{offset, "at byte offset " + std::to_string(offset) + ": " + what};
    return false;
}

// The header at `p` (8 bytes), at stream offset `at`: the image length, or
// nothing once the fault is recorded. The framing is the installed reader's;
// on top of it only "VSCP" records may appear here.
std::optional<std::uint32_t> check_header(RecordParser& parser, const std::uint8_t* p, std::uint64_t at) {
    if (std::memcmp(p, magic, 4) != 0) {
        fail(parser, at, "expected record magic \"VSCP\", found " + hex_bytes(p, 4));
        return std::nullopt;
    }
    // With the header alone in view the reader says how long the whole
    // record is (or that it has no data at all).
    tavrik_record record{};
    std::size_t needed = header_size;
    const long parsed = tavrik_parse_record(p, header_size, max_image_size, &record, &needed);
    const std::uint32_t least = parser.jpeg_images ? 4 : 0;  // FF D8 and FF D9
    const std::uint32_t length = parsed < 0 ? read_le32(p + 4) : static_cast<std::uint32_t>(needed - header_size);
    if (parsed < 0 || length < least) {
        fail(parser, at + 4,
             "record length " + std::to_string(length) + " is outside " + std::to_string(least) + ".." +
                 std::to_string(max_image_size));
        return std::nullopt;
    }
    return length;
}

// The image of `length` bytes at `image`, at stream offset `at`.
bool check_image(RecordParser& parser, const std::uint8_t* image, std::uint32_t length, std::uint64_t at) {
    if (image[0] != 0xFF || image[1] != 0xD8)
        return fail(parser, at, "image does not begin with FF D8 but with " + hex_bytes(image, 2));
    if (image[length - 2] != 0xFF || image[length - 1] != 0xD9)
        return fail(parser, at + length - 2,
                    "image does not end with FF D9 but with " + hex_bytes(image + length - 2, 2));
    return true;
}

}  // namespace

bool feed(RecordParser& parser, std::span<const std::uint8_t> bytes, std::vector<Record>& out) {
    if (parser.error) return false;
    parser.pending.insert(parser.pending.end(), bytes.begin(), bytes.end());

    const std::uint8_t* data = parser.pending.data();
    const std::size_t size = parser.pending.size();
    std::size_t pos = 0;  // start of the first record not yet taken
    bool ok = true;
    while (size - pos >= header_size) {
        const std::uint64_t at = parser.pending_offset + pos;
        const auto length = check_header(parser, data + pos, at);
        if (!length) {
            ok = false;
            break;
        }
        if (size - pos - header_size < *length) break;
        if (parser.jpeg_images && !check_image(parser, data + pos + header_size, *length, at + header_size)) {
            ok = false;
            break;
        }
        Record record;
        record.offset = at;
        record.image.assign(data + pos + header_size, data + pos + header_size + *length);
        out.push_back(std::move(record));
        pos += header_size + *length;
    }
    parser.pending.erase(parser.pending.begin(), parser.pending.begin() + static_cast<std::ptrdiff_t>(pos));
    parser.pending_offset += pos;
    return ok;
}

bool finish(RecordParser& parser) {
    if (parser.error) return false;
    const auto& p = parser.pending;
    if (p.empty()) return true;
    const std::uint64_t at = parser.pending_offset;
    const std::size_t n = std::min<std::size_t>(4, p.size());
    if (std::memcmp(p.data(), magic, n) != 0)
        return fail(parser, at,
                    "expected record magic \"VSCP\", found " + hex_bytes(p.data(), n) + " and the end of the stream");
    std::string what = "the stream ends inside this record after " + std::to_string(p.size()) + " of its ";
    if (p.size() >= header_size)
        what += std::to_string(header_size + read_le32(p.data() + 4)) + " bytes";
    else
        what += std::to_string(header_size) + " header bytes";
    return fail(parser, at, what);
}

std::uint64_t bytes_seen(const RecordParser& parser) { return parser.pending_offset + parser.pending.size(); }

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> out(magic, magic + 4);
    const auto n = static_cast<std::uint32_t>(image.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace tavrik_records
