// The shared test helpers: a wrong CRC would make every "this record is a
// frame the camera sent" check fail (or pass) for the wrong reason, and a
// record reader that let a fault through would hide the very output bugs the
// end-to-end tests are there to catch.
#include "test_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Crc32, IsZlibsAndContinues) {
    const Bytes check = bytes_of("123456789");
    EXPECT_EQ(test_support::crc32(check), 0xCBF43926u);
    EXPECT_EQ(test_support::crc32({}), 0u);
    const std::span<const std::uint8_t> all(check);
    EXPECT_EQ(test_support::crc32(all.subspan(4), test_support::crc32(all.first(4))), 0xCBF43926u);
}

// Records in, images out; a fault ends the stream after the whole records
// before it.
TEST(ReadRecords, WholeRecordsThenTheFirstFault) {
    const Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    const Bytes coded = {0, 0, 0, 1, 0x65, 9};
    Bytes stream = tavrik_records::encode(jpeg);
    const Bytes second = tavrik_records::encode(coded);
    stream.insert(stream.end(), second.begin(), second.end());

    const auto any = test_support::read_records(stream, test_support::Images::any);
    ASSERT_EQ(any.records.size(), 2u);
    EXPECT_FALSE(any.error);
    EXPECT_EQ(any.records[0].image, jpeg);
    EXPECT_EQ(any.records[1].image, coded);
    EXPECT_EQ(any.records[1].offset, 8 + jpeg.size());

    // tavrik's own stream: the H.264 frame is no JPEG image.
    const auto strict = test_support::read_records(stream, test_support::Images::jpeg);
    ASSERT_EQ(strict.records.size(), 1u);
    ASSERT_TRUE(strict.error);
    EXPECT_EQ(strict.error->offset, 8 + jpeg.size() + 8);

    // Any images, even none, but still whole records.
    Bytes cut = tavrik_records::encode({});
    cut.insert(cut.end(), second.begin(), second.end() - 1);
    const auto short_read = test_support::read_records(cut, test_support::Images::any);
    ASSERT_EQ(short_read.records.size(), 1u);
    EXPECT_TRUE(short_read.records[0].image.empty());
    ASSERT_TRUE(short_read.error);
    EXPECT_EQ(short_read.error->offset, 8u);

    const auto no_magic = test_support::read_records(std::string("VSCQ\0\0\0\0", 8), test_support::Images::any);
    EXPECT_TRUE(no_magic.records.empty());
    EXPECT_TRUE(no_magic.error);
}

TEST(ReadRecords, FromAFile) {
    const std::string path = ::testing::TempDir() + "test_support_records.vscp";
    const Bytes image = test_support::encode_test_jpeg(16, 8);
    const Bytes stream = tavrik_records::encode(image);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), f), stream.size());
    std::fclose(f);

    const auto read = test_support::read_record_file(path);
    EXPECT_FALSE(read.error);
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].image, image);
    std::remove(path.c_str());

    const auto missing = test_support::read_record_file(path);
    ASSERT_TRUE(missing.error);
    EXPECT_NE(missing.error->message.find(path), std::string::npos);
}

struct Decoded {
    bool ok = false;
    unsigned width = 0;
    unsigned height = 0;
    int components = 0;
    int luma_h_sampling = 0;
    int luma_v_sampling = 0;
    int warnings = 0;
};

// Decodes the whole image: the images must be ones any decoder takes.
Decoded decode(const Bytes& image) {
    Decoded d;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, image.data(), static_cast<unsigned long>(image.size()));
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        d.width = cinfo.image_width;
        d.height = cinfo.image_height;
        d.components = cinfo.num_components;
        d.luma_h_sampling = cinfo.comp_info[0].h_samp_factor;
        d.luma_v_sampling = cinfo.comp_info[0].v_samp_factor;
        jpeg_start_decompress(&cinfo);
        std::vector<JSAMPLE> row(static_cast<std::size_t>(cinfo.output_width) *
                                 static_cast<std::size_t>(cinfo.output_components));
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW rows[1] = {row.data()};
            jpeg_read_scanlines(&cinfo, rows, 1);
        }
        jpeg_finish_decompress(&cinfo);
        d.ok = true;
    }
    d.warnings = static_cast<int>(errors.num_warnings);
    jpeg_destroy_decompress(&cinfo);
    return d;
}

// Both kinds of image decode whole, without a warning, at the size asked
// for; the pattern is a camera's kind of JPEG: colour, 4:2:2.
TEST(TestJpeg, ImagesDecodeWholeAtTheirSize) {
    struct Row {
        const char* what;
        Bytes image;
        unsigned width, height;
        int components, h_sampling, v_sampling;
    };
    const Row rows[] = {
        {"grey gradient", test_support::encode_test_jpeg(64, 48), 64, 48, 1, 1, 1},
        {"test pattern", test_support::encode_test_pattern(320, 240, 0), 320, 240, 3, 2, 1},
    };
    for (const Row& row : rows) {
        const Decoded d = decode(row.image);
        EXPECT_TRUE(d.ok) << row.what;
        EXPECT_EQ(d.warnings, 0) << row.what;
        EXPECT_EQ(d.width, row.width) << row.what;
        EXPECT_EQ(d.height, row.height) << row.what;
        EXPECT_EQ(d.components, row.components) << row.what;
        EXPECT_EQ(d.luma_h_sampling, row.h_sampling) << row.what;
        EXPECT_EQ(d.luma_v_sampling, row.v_sampling) << row.what;
    }
}

// The same picture for the same index, another for the next frame, and
// fewer bytes at a lower quality.
TEST(TestJpeg, PatternMovesFromFrameToFrame) {
    const Bytes first = test_support::encode_test_pattern(320, 240, 0);
    EXPECT_EQ(test_support::encode_test_pattern(320, 240, 0), first);
    EXPECT_NE(test_support::encode_test_pattern(320, 240, 1), first);
    EXPECT_LT(test_support::encode_test_pattern(320, 240, 0, 30).size(), first.size());
}

}  // namespace
