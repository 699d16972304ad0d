/*
 * Paints a synthetic RGB picture in memory, then has libjpeg compress it into a memory buffer,
 * returned as a vector. The pixels depend only on size and index, so equal arguments repeat the
 * picture. No state outlives a call.
 */
#include "test_jpeg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace bench {

std::vector<uint8_t> encode_test_pattern(int width, int height, int index, int quality) {
    // Gradients, a moving bar, a checkerboard and some grain: enough detail
    // for the encoder to produce frames of a webcam's size rather than the
    // few kilobytes a flat picture gives.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint32_t noise = 0x9e3779b9u * static_cast<uint32_t>(index + 1);
    // At width 1920 the bar starts 240 pixels further right per index and is back at 0 for index
    // 8, where only the noise seed sets the picture apart from index 0.
    const int bar = (index * width / 8) % width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // Gives -4 to 4, from the top byte because the low bits of such a generator repeat
            // quickly.
            const int grain = static_cast<int>((noise >> 24) % 9) - 4;
            const bool check = (((x / 24) + (y / 24)) & 1) != 0;
            int r = x * 255 / width;
            int g = y * 255 / height;
            int b = check ? 200 : 40;
            if (x >= bar && x < bar + width / 16) r = g = b = 250;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            p[0] = static_cast<uint8_t>(std::clamp(r + grain, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(g + grain, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(b + grain, 0, 255));
        }
    }

    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // Given a null buffer, libjpeg allocates and grows its own; pointer and size are final after
    // jpeg_finish_compress, and the caller must free it.
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space set before it and overwrites the sampling factors, so those are changed
    // afterwards.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // 4:2:2, as YUYV-derived camera JPEGs are.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(width) * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> jpeg(out, out + out_size);
    std::free(out);
    return jpeg;
}

}  // namespace bench
