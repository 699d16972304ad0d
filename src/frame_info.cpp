/*
 * Turns a frame's numbering and timing fields, or a still's image bytes, into length-prefixed
 * records, and reads the former back. The helpers fix the little-endian order by shifting, so the
 * host's byte order plays no part. Two encoders write the same frame record, one into a vector and
 * one into a fixed array; the decoder takes the data without its 8-byte header. No state is kept
 * between calls, but the field order must stay the same in all three.
 */
#include "frame_info.h"

namespace {

// Appends the low `bytes` bytes of the value, so put(out, 48, 4) adds 48, 0, 0, 0; anything higher
// is cut off.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Checks no bounds: the caller must have `at + bytes` within the data. Each byte is widened before
// its shift, as an int cannot be shifted by 56.
std::uint64_t get(std::span<const std::uint8_t> data, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t(data[at + std::size_t(i)]) << (8 * i);
    return value;
}

std::vector<std::uint8_t> header(const char (&magic)[4], std::size_t length) {
    std::vector<std::uint8_t> out(magic, magic + 4);
    put(out, length, 4);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_frame_info_record(const FrameInfo& info) {
    std::vector<std::uint8_t> out = header(frame_info_magic, frame_info_size);
    out.reserve(8 + frame_info_size);
    put(out, info.version, 2);
    put(out, info.flags, 2);
    put(out, info.lost_before, 4);
    put(out, info.sequence, 8);
    put(out, std::uint64_t(info.capture_ns), 8);
    put(out, std::uint64_t(info.first_arrival_ns), 8);
    put(out, std::uint64_t(info.last_arrival_ns), 8);
    put(out, info.pts, 4);
    put(out, info.width, 2);
    put(out, info.height, 2);
    return out;
}

std::optional<FrameInfo> decode_frame_info(std::span<const std::uint8_t> data) {
    // Covers every read below, the last of which takes bytes 46 and 47.
    if (data.size() < frame_info_size) return std::nullopt;
    FrameInfo info;
    info.version = static_cast<std::uint16_t>(get(data, 0, 2));
    if (info.version == 0) return std::nullopt;
    info.flags = static_cast<std::uint16_t>(get(data, 2, 2));
    info.lost_before = static_cast<std::uint32_t>(get(data, 4, 4));
    info.sequence = get(data, 8, 8);
    info.capture_ns = static_cast<std::int64_t>(get(data, 16, 8));
    info.first_arrival_ns = static_cast<std::int64_t>(get(data, 24, 8));
    info.last_arrival_ns = static_cast<std::int64_t>(get(data, 32, 8));
    info.pts = static_cast<std::uint32_t>(get(data, 40, 4));
    info.width = static_cast<std::uint16_t>(get(data, 44, 2));
    info.height = static_cast<std::uint16_t>(get(data, 46, 2));
    return info;
}

std::vector<std::uint8_t> encode_still_record(std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> out = header(still_magic, image.size());
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::array<std::uint8_t, 8 + frame_info_size> frame_info_record_bytes(const FrameInfo& info) {
    std::array<std::uint8_t, 8 + frame_info_size> bytes{};
    std::size_t at = 0;
    const auto put_at = [&](std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) bytes[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    for (const char c : frame_info_magic) bytes[at++] = static_cast<std::uint8_t>(c);
    // The widths from here on add up to 48, so with the 8 header bytes `at` ends exactly at the
    // array's size; nothing checks it on the way.
    put_at(frame_info_size, 4);
    put_at(info.version, 2);
    put_at(info.flags, 2);
    put_at(info.lost_before, 4);
    put_at(info.sequence, 8);
    put_at(std::uint64_t(info.capture_ns), 8);
    put_at(std::uint64_t(info.first_arrival_ns), 8);
    put_at(std::uint64_t(info.last_arrival_ns), 8);
    put_at(info.pts, 4);
    put_at(info.width, 2);
    put_at(info.height, 2);
    return bytes;
}
