#include "record_stream.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tavrik/records.h"

namespace tavrik_records {
namespace {


struct KnownType {
    const char* type;
    RecordKind kind;
};
constexpr KnownType known_types[] = {
    {TAVRIK_RECORD_FRAME, RecordKind::frame},
    {TAVRIK_RECORD_FRAME_INFO, RecordKind::frame_info},
    {TAVRIK_RECORD_STILL, RecordKind::still},
};

std::optional<RecordKind> kind_of(const std::uint8_t* p) {
    for (const KnownType& known : known_types)
        if (std::memcmp(p, known.type, 4) == 0) return known.kind;
    return std::nullopt;
}

// Whether the `n` bytes at `p` (fewer than 4) can begin a known type.
bool begins_known_type(const std::uint8_t* p, std::size_t n) {
    return std::any_of(std::begin(known_types), std::end(known_types),
                       [&](const KnownType& known) { return std::memcmp(p, known.type, n) == 0; });
}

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

// The header at `p` (8 bytes), at stream offset `at`: the record's kind and
// data length, or nothing once the fault is recorded. The framing is the
// installed reader's; on top of it only the known types may appear here,
// unless the parser skips the others.
struct Header {
    RecordKind kind;
    std::uint32_t length;
};

std::optional<Header> check_header(RecordParser& parser, const std::uint8_t* p, std::uint64_t at) {
    std::optional<RecordKind> kind = kind_of(p);
    if (!kind && parser.skip_unknown_types) kind = RecordKind::other;
    if (!kind) {
        fail(parser, at, "expected record magic \"VSCP\", found " + hex_bytes(p, 4) + R"( (nor "VSFI" or "VSST"))");
        return std::nullopt;
    }
    // With the header alone in view the reader says how long the whole
    // record is (or that it has no data at all).
    tavrik_record record{};
    std::size_t needed = header_size;
    const long parsed = tavrik_parse_record(p, header_size, max_image_size, &record, &needed);
    const bool image = *kind == RecordKind::frame || *kind == RecordKind::still;
    std::uint32_t least = 0;
    if (image && parser.jpeg_images) least = 4;  // FF D8 and FF D9
    if (*kind == RecordKind::frame_info) least = TAVRIK_FRAME_INFO_SIZE;
    const std::uint32_t length = parsed < 0 ? read_le32(p + 4) : static_cast<std::uint32_t>(needed - header_size);
    if (parsed < 0 || length < least) {
        fail(parser, at + 4,
             "record length " + std::to_string(length) + " is outside " + std::to_string(least) + ".." +
                 std::to_string(max_image_size));
        return std::nullopt;
    }
    return Header{*kind, length};
}

// An info record describes the image record right after it: a frame, or a
// still when its still flag says so.
bool check_pairing(RecordParser& parser, const Record& record) {
    if (record.kind == RecordKind::other) return true;
    if (parser.info_expects_still) {
        const bool still = *parser.info_expects_still;
        const RecordKind wanted = still ? RecordKind::still : RecordKind::frame;
        if (record.kind != wanted)
            return fail(parser, record.offset,
                        std::string("the frame info record at byte offset ") + std::to_string(parser.info_offset) +
                            " is followed by a \"" + std::string(record.type, 4) + "\" record, not the " +
                            (still ? "\"VSST\" still" : "\"VSCP\" frame") + " it describes");
        parser.info_expects_still.reset();
    }
    if (record.kind == RecordKind::frame_info) {
        if (!record.info) return fail(parser, record.offset + header_size, "frame info record of layout version 0");
        parser.info_expects_still = (record.info->flags & TAVRIK_FRAME_STILL) != 0;
        parser.info_offset = record.offset;
    }
    return true;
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
        const auto header = check_header(parser, data + pos, at);
        if (!header) {
            ok = false;
            break;
        }
        if (size - pos - header_size < header->length) break;
        const std::uint8_t* body = data + pos + header_size;
        const bool image = header->kind == RecordKind::frame || header->kind == RecordKind::still;
        if (image && parser.jpeg_images && !check_image(parser, body, header->length, at + header_size)) {
            ok = false;
            break;
        }
        Record record;
        record.offset = at;
        record.kind = header->kind;
        std::memcpy(record.type, data + pos, 4);
        record.image.assign(body, body + header->length);
        if (header->kind == RecordKind::frame_info) {
            tavrik_record raw{};
            tavrik_parse_record(data + pos, header_size + header->length, max_image_size, &raw, nullptr);
            tavrik_frame_info info{};
            if (tavrik_decode_frame_info(&raw, &info) != 0) record.info = info;
        }
        if (!check_pairing(parser, record)) {
            ok = false;
            break;
        }
        out.push_back(std::move(record));
        pos += header_size + header->length;
    }
    parser.pending.erase(parser.pending.begin(), parser.pending.begin() + static_cast<std::ptrdiff_t>(pos));
    parser.pending_offset += pos;
    return ok;
}

bool finish(RecordParser& parser) {
    if (parser.error) return false;
    const auto& p = parser.pending;
    if (p.empty() && parser.info_expects_still)
        return fail(parser, parser.info_offset, "the stream ends after this frame info record, without its image");
    if (p.empty()) return true;
    const std::uint64_t at = parser.pending_offset;
    const std::size_t n = std::min<std::size_t>(4, p.size());
    if (!parser.skip_unknown_types && !begins_known_type(p.data(), n))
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

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> image) { return encode_typed("VSCP", image); }

std::vector<std::uint8_t> encode_typed(const char (&type)[5], std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(type, type + 4);
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace tavrik_records
