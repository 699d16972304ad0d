// Reading tavrik's standard output: a stream of records back to back with
// nothing between them, each four type bytes, the data's length as u32
// little-endian and the data. The types: "VSCP", a frame (a JPEG image,
// FF D8 ... FF D9); with frame information asked for, "VSFI" ahead of each
// image, and "VSST", a still image (a JPEG too).
//
// The parser takes the stream in whatever chunks the pipe delivers. It checks
// every header and every image boundary, and the first fault ends the stream
// for good: a reader that skipped ahead to the next "VSCP" would hide exactly
// the bugs (short writes, interleaved output, a wrong length) it is there to
// catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrik/records.h"

namespace tavrik_records {

inline constexpr std::size_t header_size = 8;

// Images above this size are taken as a corrupt length field rather than
// waited for: no camera frame comes anywhere near it.
inline constexpr std::uint32_t max_image_size = 64u << 20;

struct StreamError {
    std::uint64_t offset = 0;  // byte offset in the stream where the fault is
    std::string message;       // what is wrong there, offset included
};

enum class RecordKind {
    frame,       // "VSCP"
    frame_info,  // "VSFI": `info` holds its fields
    still,       // "VSST"
    other,       // a type this parser does not know (only with skip_unknown_types)
};

struct Record {
    std::uint64_t offset = 0;  // stream offset of the record's type bytes
    RecordKind kind = RecordKind::frame;
    char type[4] = {'V', 'S', 'C', 'P'};
    std::vector<std::uint8_t> image;        // the record's data: for a frame or a still, the image
    std::optional<tavrik_frame_info> info;  // a frame_info record's fields
};

struct RecordParser {
    // tavrik's images are JPEG: each must begin with FF D8 and end with
    // FF D9. Off for streams that carry other frames in the same framing
    // (the emulated camera's test hosts record H.264 and YUY2 too): then an
    // image is any bytes up to max_image_size and only the headers are
    // checked.
    bool jpeg_images = true;
    // A type other than the three above is a fault by default: in tavrik's
    // tests and in tavrik-frames a stray type is a writer's bug or a damaged
    // stream. Set, they are passed over by their length, as the readers for
    // viewers do (include/tavrik/records.h, python/tavrik_records.py).
    bool skip_unknown_types = false;
    // After a frame info record: whether its image must be a still. The
    // next image record must be the one it describes.
    std::optional<bool> info_expects_still;
    std::uint64_t info_offset = 0;
    std::vector<std::uint8_t> pending;  // bytes of the record not yet complete
    std::uint64_t pending_offset = 0;   // stream offset of pending[0]
    std::optional<StreamError> error;   // set once, never cleared
};

// Appends `bytes` to the stream and moves every record they complete to the
// end of `out`. Returns false once the stream is malformed (parser.error
// says where); later calls then add nothing.
bool feed(RecordParser& parser, std::span<const std::uint8_t> bytes, std::vector<Record>& out);

// The stream has ended: a record cut short is an error too. Returns false
// when the stream as a whole was malformed.
bool finish(RecordParser& parser);

// Total bytes fed so far.
std::uint64_t bytes_seen(const RecordParser& parser);

// The 8-byte header and the image, as tavrik writes them.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> image);

// A record of any type: the type, the length and the data.
std::vector<std::uint8_t> encode_typed(const char (&type)[5], std::span<const std::uint8_t> data);

}  // namespace tavrik_records
