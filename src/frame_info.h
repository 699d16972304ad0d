// The records that go beside the frame records on standard output when a
// viewer asks for frame information: a fixed-layout info record ahead of
// each frame, and a still image as a record type of its own, so that no
// reader takes a still for a video frame. Both use the framing every record
// has (four type bytes, a u32 little-endian length, the data), so a reader
// that knows only frame records passes over them by their length.
//
// The info record's data, all little-endian (the README has the table):
//   0  u16 layout version (1)        2  u16 flags
//   4  u32 frames lost just before   8  u64 sequence number
//  16  i64 capture time, ns          24 i64 first payload's arrival, ns
//  32  i64 last payload's arrival    40 u32 raw PTS
//  44  u16 width                     46 u16 height
// Times are CLOCK_MONOTONIC. A later layout only appends fields, so a
// reader takes the first 48 bytes of a longer record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

inline constexpr char frame_info_magic[4] = {'V', 'S', 'F', 'I'};
inline constexpr char still_magic[4] = {'V', 'S', 'S', 'T'};
inline constexpr std::uint16_t frame_info_version = 1;
inline constexpr std::size_t frame_info_size = 48;  // the data of layout 1

enum FrameInfoFlags : std::uint16_t {
    frame_info_still = 1u << 0,    // the frame is a still image (its record follows)
    frame_info_retimed = 1u << 1,  // the clock fit started again: the time may step
    frame_info_arrival = 1u << 2,  // no camera clock: capture_ns is the first payload's arrival
    frame_info_has_pts = 1u << 3,  // the payload headers carried a PTS (pts is valid)
};

struct FrameInfo {
    std::uint16_t version = frame_info_version;
    std::uint16_t flags = 0;
    std::uint32_t lost_before = 0;  // frames the camera began that did not come out since the previous one
    std::uint64_t sequence = 0;     // counts every frame the camera began
    std::int64_t capture_ns = 0;
    std::int64_t first_arrival_ns = 0;
    std::int64_t last_arrival_ns = 0;
    std::uint32_t pts = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    bool operator==(const FrameInfo&) const = default;
};

// The whole record: "VSFI", the length (48) and the data above.
std::vector<std::uint8_t> encode_frame_info_record(const FrameInfo& info);

// The same record in a fixed array, for the record writer: nothing allocated.
std::array<std::uint8_t, 8 + frame_info_size> frame_info_record_bytes(const FrameInfo& info);

// The record's data (after the 8-byte header): the fields, or nothing when
// it is shorter than layout 1 or says version 0.
std::optional<FrameInfo> decode_frame_info(std::span<const std::uint8_t> data);

// The whole still record: "VSST", the length and the JPEG image.
std::vector<std::uint8_t> encode_still_record(std::span<const std::uint8_t> image);
