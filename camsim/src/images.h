// Test images the camera sends: a small ring of pre-encoded JPEGs (libjpeg-turbo) per frame
// size, each showing its ring slot as large digits and carrying the exact frame sequence number
// in a JPEG COM marker that is patched for every frame sent. Uncompressed (YUY2) formats get
// raw frames with the sequence number in their first bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"

namespace camsim {

// The COM marker text; the decimal digits after it are rewritten per frame.
constexpr const char* com_prefix = "camsim frame ";
constexpr int com_digits = 10;
// A still image's COM marker: the same length, so that a still is a ring image re-marked.
constexpr const char* still_prefix = "camsim still ";

// What a ring holds: JPEGs, raw YUY2 pictures, or frames of a coded format the camera does
// not really encode (H.264/H.265): an Annex B start code, a NAL header, the sequence number
// and seeded noise, w*h/8 bytes - the size of a coded frame, and never a JPEG.
enum class ImageKind { mjpeg, yuy2, coded };

// What the camera's picture controls do to the test image: brightness shifts every level by
// this much (of 255), saturation scales the colours' distance from grey (percent: 100 leaves
// them, 0 is grey). Neutral images are the same bytes as ever.
struct Look {
    int brightness = 0;
    int saturation = 100;
    bool neutral() const { return brightness == 0 && saturation == 100; }
    bool operator==(const Look&) const = default;
};

struct ImageRing {
    uint16_t width = 0;
    uint16_t height = 0;
    bool mjpeg = true;
    ImageKind kind = ImageKind::mjpeg;
    std::vector<Bytes> images;       // one per slot, filled by the encoder thread
    std::vector<size_t> seq_offset;  // where the sequence digits (or bytes) sit in each image
    std::atomic<int> ready{0};       // slots encoded so far, in order
    Look look;
    std::thread encoder;
    ~ImageRing();
};

// Starts encoding `slots` images of the given size in a thread of its own.
std::unique_ptr<ImageRing> start_ring(uint16_t width, uint16_t height, bool mjpeg, int slots, int quality);
std::unique_ptr<ImageRing> start_ring(uint16_t width, uint16_t height, ImageKind kind, int slots, int quality,
                                      Look look = {});

// Encodes one test image synchronously (also used by the unit tests).
Bytes encode_test_jpeg(uint16_t width, uint16_t height, int slot, int quality, size_t* seq_offset, Look look = {});
Bytes make_test_yuy2(uint16_t width, uint16_t height, int slot, Look look = {});
// A coded-looking frame; *seq_offset: where its 8 sequence bytes sit.
Bytes make_test_coded(uint16_t width, uint16_t height, int slot, size_t* seq_offset);

// Writes the sequence number into a copy of the slot image (raw frames: 8 bytes,
// little-endian, at the offset).
void stamp_sequence(Bytes& image, size_t offset, bool mjpeg, uint64_t seq);

// Reads the sequence number back out of a JPEG's COM marker, or out of a coded frame of
// make_test_coded (after its start code and NAL header); -1 if there is none.
int64_t read_sequence(const uint8_t* jpeg, size_t n);

// A still image: the slot image with its COM marker saying "camsim still NNNNNNNNNN" (raw
// and coded frames: the number with its top bit set), and the number read back (-1: none).
void mark_still(Bytes& image, size_t offset, bool mjpeg, uint64_t number);
int64_t read_still_number(const uint8_t* jpeg, size_t n);

uint32_t crc32(const uint8_t* data, size_t n);

}  // namespace camsim
