// What the tests, the emulated camera's own test programs and the benchmarks
// all need beside the code under test: zlib's CRC-32 (the emulated camera's
// trace names every frame it sent by it), reading a stream of frame records
// (on top of the record parser tavrik-frames uses) and small real JPEG
// images made with libjpeg-turbo.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record_stream.h"

namespace test_support {

// CRC-32 as zlib, gzip and PNG compute it: polynomial 0x04C11DB7 in its
// reflected form 0xEDB88320, initial value and final XOR 0xFFFFFFFF;
// crc32("123456789") is 0xCBF43926. `crc` continues an earlier result, as
// zlib's crc32(crc, buf, len) does.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// What the images of a record stream are. tavrik writes JPEG images only,
// and the record parser checks each one's FF D8 and FF D9; the emulated
// camera's own hosts write H.264, H.265 and YUY2 frames (and frames a gap on
// the bus left without their end) in the same framing, where only the
// headers can be checked.
enum class Images { jpeg, any };

struct RecordRead {
    std::vector<tavrik_records::Record> records;       // every whole record, in order
    std::optional<tavrik_records::StreamError> error;  // the first fault, if any; nothing after it is read
};

// A complete stream of records: bytes as they were written, to their end.
RecordRead read_records(std::span<const std::uint8_t> stream, Images images = Images::jpeg);
RecordRead read_records(const std::string& stream, Images images = Images::jpeg);

// The same for a file; a file that cannot be read is an error at offset 0.
RecordRead read_record_file(const std::string& path, Images images = Images::jpeg);

// A small real JPEG (a grey gradient, baseline, libjpeg's default quality)
// for feeding readers.
std::vector<std::uint8_t> encode_test_jpeg(int width, int height);

// Picture `index` of a short moving sequence, `width` x `height`, encoded at
// `quality` with 4:2:2 chroma as UVC cameras send it: gradients, a moving
// bar, a checkerboard and some grain, so that a frame is the size a webcam's
// is rather than the few kilobytes a flat picture gives. Successive indices
// differ, so consecutive frames are not byte-identical.
std::vector<std::uint8_t> encode_test_pattern(int width, int height, int index, int quality = 85);

}  // namespace test_support
