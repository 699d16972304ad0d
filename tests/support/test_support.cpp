/*
 * Computes CRC-32 checksums, turns a byte stream or file into records plus the first error, and
 * makes JPEG test images in memory. The file and string readers end in the span overload of
 * read_records, which drives one parser from start to finish. Both image makers fill a Picture
 * with computed pixels and hand it to encode, which runs libjpeg's compressor. No state is kept
 * between calls, so equal arguments give equal pictures.
 */
#include "test_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace test_support {
namespace {

// Built at compile time: entry n is byte n after eight shift steps. For n = 0x80, seven plain
// shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// A picture in memory, one byte per component, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    int components = 1;  // 1: grey, 3: RGB
    std::vector<std::uint8_t> pixels;
};

struct JpegSettings {
    std::optional<int> quality;  // libjpeg's default (75) when absent
    bool chroma_422 = false;     // 2x1 luma sampling, as YUYV-derived camera JPEGs are
};

// Baseline JPEG of `picture`. libjpeg's default error handler ends the
// process on an error: every input here is made by the tests themselves.
std::vector<std::uint8_t> encode(const Picture& picture, const JpegSettings& settings) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    // A null pointer with size 0 makes libjpeg allocate and grow the buffer itself; the caller
    // then owns it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    cinfo.input_components = picture.components;
    cinfo.in_color_space = picture.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Needs in_color_space set already, and resets quality and sampling, so both settings must
    // come after it.
    jpeg_set_defaults(&cinfo);
    if (settings.quality) jpeg_set_quality(&cinfo, *settings.quality, TRUE);
    if (settings.chroma_422) {
        // The defaults for RGB input sample luma 2x2 against chroma 1x1; a vertical factor of 1
        // keeps chroma at full height.
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const auto stride = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const; it does not write to the rows.
        JSAMPROW row = const_cast<JSAMPLE*>(&picture.pixels[cinfo.next_scanline * stride]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Finishing flushes the last bytes and sets out and size, so the copy must wait for it.
    // Destroying cinfo does not release out.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> image(out, out + size);
    std::free(out);
    return image;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Inverting undoes the final inversion of an earlier result, so the sum carries on; with no
    // bytes, crc comes back unchanged.
    std::uint32_t c = ~crc;
    for (std::uint8_t b : bytes) c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

RecordRead read_records(std::span<const std::uint8_t> stream, Images images) {
    tavrik_records::RecordParser parser;
    parser.jpeg_images = images == Images::jpeg;
    RecordRead read;
    tavrik_records::feed(parser, stream, read.records);
    // Must precede reading the error: only here does the parser learn that no more bytes follow,
    // as when the last record is cut short.
    tavrik_records::finish(parser);
    read.error = parser.error;
    return read;
}

RecordRead read_records(const std::string& stream, Images images) {
    return read_records({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}, images);
}

RecordRead read_record_file(const std::string& path, Images images) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, tavrik_records::StreamError{0, "cannot open " + path}};
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {{}, tavrik_records::StreamError{0, "cannot read " + path}};
    return read_records(bytes, images);
}

std::vector<std::uint8_t> encode_test_jpeg(int width, int height) {
    Picture grey{width, height, 1, {}};
    grey.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The sum x + y stays below width + height, so values stay under 255: at 16x8 the last pixel
    // is 22 * 255 / 24 = 233.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grey.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                static_cast<std::uint8_t>((x + y) * 255 / (width + height));
    return encode(grey, {});
}

std::vector<std::uint8_t> encode_test_pattern(int width, int height, int index, int quality) {
    Picture rgb{width, height, 3, {}};
    rgb.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint32_t noise = 0x9e3779b9u * static_cast<std::uint32_t>(index + 1);
    // The bar moves an eighth of the width per index and wraps: at width 320, indices 1 and 9 both
    // start at 40. Width must not be zero.
    const int bar = (index * width / 8) % width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // Takes the high byte, as the low bits of such a generator repeat quickly; the result
            // is -4 to 4.
            const int grain = static_cast<int>((noise >> 24) % 9) - 4;
            const bool check = (((x / 24) + (y / 24)) & 1) != 0;
            int r = x * 255 / width;
            int g = y * 255 / height;
            int b = check ? 200 : 40;
            if (x >= bar && x < bar + width / 16) r = g = b = 250;
            const std::size_t at =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
            std::uint8_t* p = &rgb.pixels[at * 3];
            // Without the clamp, 0 - 4 would wrap to 252 in a byte.
            p[0] = static_cast<std::uint8_t>(std::clamp(r + grain, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0, 255));
        }
    }
    return encode(rgb, {quality, true});
}

}  // namespace test_support
