/*
 * Draws numbered test pictures, encodes them as JPEG, YUY2 or coded-looking frames, and patches a
 * frame or still number into the finished bytes. start_ring hands a ring to a background thread
 * running encode_ring, which fills the slots in order and publishes each through `ready`; a slot
 * may be read only once `ready` exceeds its index. The encoders report where the number sits, and
 * stamp_sequence and mark_still overwrite it there without changing the image's length.
 * read_sequence and read_still_number find it again from the bytes alone.
 */
#include "images.h"

#include <jpeglib.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace camsim {

namespace {

// Seven-segment masks for 0-9: bits a b c d e f g.
const uint8_t digit_segments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// Whether (x, y) is lit in a digit cell of size w x h.
bool segment_lit(int digit, int x, int y, int w, int h) {
    const int t = std::max(2, w / 6);  // stroke thickness
    const uint8_t m = digit_segments[digit];
    const int mid = h / 2;
    // t / 2 rows above yc and (t + 1) / 2 from yc on make exactly t rows for odd t too: t = 5
    // gives yc - 2 to yc + 2. The ends are left to the vertical bars.
    auto hbar = [&](int yc) { return y >= yc - t / 2 && y < yc + (t + 1) / 2 && x >= t && x < w - t; };
    auto vbar = [&](int x0, int y0, int y1) { return x >= x0 && x < x0 + t && y >= y0 && y < y1; };
    return ((m & 0x01) && hbar(t / 2)) || ((m & 0x02) && vbar(w - t, t / 2, mid)) ||
           ((m & 0x04) && vbar(w - t, mid, h - t / 2)) || ((m & 0x08) && hbar(h - 1 - t / 2)) ||
           ((m & 0x10) && vbar(0, mid, h - t / 2)) || ((m & 0x20) && vbar(0, t / 2, mid)) || ((m & 0x40) && hbar(mid));
}

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// The picture: colour bars that move with the slot, a little sensor-like noise so the
// compressed size resembles a real camera's, and the slot number in big digits.
void render_row(uint8_t* rgb, int y, uint16_t w, uint16_t h, int slot, Look look) {
    static const uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                       {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {40, 40, 40}};
    // At 640x480 a digit is 160 high and 80 wide and starts at (80, 160); with the gap of 26 the
    // next one starts at x = 186.
    const int digits_h = h / 3;
    const int digit_w = digits_h / 2;
    const int x0 = w / 8, y0 = h / 3;
    char label[16];
    std::snprintf(label, sizeof label, "%d", slot);
    const int nd = int(std::strlen(label));
    for (int x = 0; x < w; ++x) {
        // Each slot shifts the bars one place left, and & 7 wraps them: in slot 3, x = 400 of 640
        // gives 5 + 3 = 8, so bar 0.
        const int bar = ((x * 8 / w) + slot) & 7;
        // Noise depends only on position and slot, so a slot renders identically every time. Its
        // range is -8 to 7.
        const uint32_t n = hash(uint32_t(x) * 7919u + uint32_t(y) * 104729u + uint32_t(slot) * 15485863u);
        const int noise = int(n & 15) - 8;
        int r = bars[bar][0] + noise, g = bars[bar][1] + noise, b = bars[bar][2] + noise;
        if (y >= y0 && y < y0 + digits_h && x >= x0) {
            const int cell = (x - x0) / (digit_w + digit_w / 3);
            const int cx = (x - x0) % (digit_w + digit_w / 3);
            // cell < nd keeps the index inside the label, and cx < digit_w leaves the gap blank.
            // The slot must not be negative, because a minus sign has no entry in digit_segments.
            if (cell < nd && cx < digit_w && segment_lit(label[cell] - '0', cx, y - y0, digit_w, digits_h))
                r = g = b = 0;
        }
        if (!look.neutral()) {
            // Saturation pulls each colour towards the pixel's grey; brightness lifts all.
            const int grey = (r * 77 + g * 150 + b * 29) >> 8;
            // The grey weights add up to 256, hence the shift by 8. For (235, 16, 16) grey is 81;
            // saturation 50 and brightness 10 then give r = 81 + 77 + 10 = 168.
            r = grey + (r - grey) * look.saturation / 100 + look.brightness;
            g = grey + (g - grey) * look.saturation / 100 + look.brightness;
            b = grey + (b - grey) * look.saturation / 100 + look.brightness;
        }
        uint8_t* px = rgb + 3 * size_t(x);
        // Brightness can push a level out of range, and a bare cast would wrap it: 260 would turn
        // into 4, a bright pixel into a dark one.
        px[0] = uint8_t(std::clamp(r, 0, 255));
        px[1] = uint8_t(std::clamp(g, 0, 255));
        px[2] = uint8_t(std::clamp(b, 0, 255));
    }
}

void encode_ring(ImageRing* ring, int quality) {
    for (size_t i = 0; i < ring->images.size(); ++i) {
        size_t off = 0;
        if (ring->kind == ImageKind::mjpeg) {
            ring->images[i] = encode_test_jpeg(ring->width, ring->height, int(i), quality, &off, ring->look);
        } else if (ring->kind == ImageKind::coded) {
            ring->images[i] = make_test_coded(ring->width, ring->height, int(i), &off);
        } else {
            ring->images[i] = make_test_yuy2(ring->width, ring->height, int(i), ring->look);
        }
        ring->seq_offset[i] = off;
        // Stored last, with release order: a reader that loads `ready` with acquire order and sees
        // i + 1 also sees the image and offset of slot i.
        ring->ready.store(int(i + 1), std::memory_order_release);
    }
}

}  // namespace

ImageRing::~ImageRing() {
    // The thread works on this object through a raw pointer, and destroying a joinable std::thread
    // terminates the program. Destruction may therefore block until the remaining slots are
    // encoded.
    if (encoder.joinable()) encoder.join();
}

std::unique_ptr<ImageRing> start_ring(uint16_t width, uint16_t height, bool mjpeg, int slots, int quality) {
    return start_ring(width, height, mjpeg ? ImageKind::mjpeg : ImageKind::yuy2, slots, quality);
}

std::unique_ptr<ImageRing> start_ring(uint16_t width, uint16_t height, ImageKind kind, int slots, int quality,
                                      Look look) {
    auto ring = std::make_unique<ImageRing>();
    ring->look = look;
    ring->width = width;
    ring->height = height;
    ring->kind = kind;
    ring->mjpeg = kind == ImageKind::mjpeg;
    // Sized before the thread starts and not resized by it, so finished slots stay put while later
    // ones are filled. At least one slot exists, even for a count of zero or less.
    ring->images.resize(size_t(std::max(1, slots)));
    ring->seq_offset.resize(ring->images.size());
    ring->encoder = std::thread(encode_ring, ring.get(), quality);
    return ring;
}

Bytes encode_test_jpeg(uint16_t width, uint16_t height, int slot, int quality, size_t* seq_offset, Look look) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // With a null buffer, libjpeg allocates the output itself and may replace it as it grows.
    // `out` is final only after jpeg_finish_compress, and freeing it is up to this function.
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = width ? width : 1;
    cinfo.image_height = height ? height : 1;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    // The zeros are a fixed-width placeholder, so stamping a number later leaves the marker's
    // length field valid.
    std::string com = std::string(com_prefix) + std::string(com_digits, '0');
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(com.data()), unsigned(com.size()));
    std::vector<uint8_t> row(size_t(cinfo.image_width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        render_row(row.data(), int(cinfo.next_scanline), uint16_t(cinfo.image_width), uint16_t(cinfo.image_height),
                   slot, look);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes img(out, out + out_size);
    std::free(out);
    jpeg_destroy_compress(&cinfo);
    const size_t plen = std::strlen(com_prefix);
    // The comment precedes the scan data, so the first match is the marker written above. The
    // offset reported is that of the first digit, not of the prefix.
    for (size_t i = 0; i + plen + com_digits <= img.size(); ++i) {
        if (std::memcmp(&img[i], com_prefix, plen) == 0) {
            if (seq_offset) *seq_offset = i + plen;
            break;
        }
    }
    return img;
}

Bytes make_test_yuy2(uint16_t width, uint16_t height, int slot, Look look) {
    Bytes img(size_t(width) * height * 2);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            uint8_t* p = &img[(y * width + x) * 2];
            // Bars rise in steps of 28 from 16, and the cast wraps: bar 7 in slot 2 gives 9 * 28 +
            // 16 = 268, stored as 12. Saturation has no effect here, as the chroma is already
            // neutral.
            p[0] = uint8_t(((x * 8 / std::max<size_t>(width, 1)) + size_t(slot)) * 28 + 16);  // Y
            if (look.brightness) p[0] = uint8_t(std::clamp(p[0] + look.brightness, 0, 255));
            p[1] = 128;  // U (even pixels) and V (odd pixels): grey
        }
    return img;
}

Bytes make_test_coded(uint16_t width, uint16_t height, int slot, size_t* seq_offset) {
    // The 64-byte minimum leaves room for the 5 header bytes and 8 number bytes at any size;
    // 640x480 gives 38400.
    Bytes img(std::max<size_t>(size_t(width) * height / 8, 64));
    uint32_t x = 0x9e3779b9u * uint32_t(slot + 1);
    for (uint8_t& b : img) b = uint8_t((x = hash(x + 0x632be5abu)) >> 24);
    const uint8_t head[5] = {0x00, 0x00, 0x00, 0x01, 0x65};  // start code, NAL: coded slice of an IDR picture
    std::memcpy(img.data(), head, sizeof head);
    *seq_offset = sizeof head;
    return img;
}

void stamp_sequence(Bytes& image, size_t offset, bool mjpeg, uint64_t seq) {
    if (mjpeg) {
        // Offset 0 means no marker was found in a JPEG, whereas for raw frames it is a valid
        // position.
        if (offset == 0 || offset + com_digits > image.size()) return;
        // Filled from the right with leading zeros: 42 becomes 0000000042. Numbers longer than ten
        // digits keep their last ten.
        for (int i = com_digits - 1; i >= 0; --i) {
            image[offset + size_t(i)] = uint8_t('0' + seq % 10);
            seq /= 10;
        }
    } else {
        for (size_t i = 0; i < 8 && offset + i < image.size(); ++i) image[offset + i] = uint8_t(seq >> (8 * i));
    }
}

namespace {

// The number after `prefix` in a JPEG's COM marker, or -1.
int64_t com_number(const uint8_t* jpeg, size_t n, const char* prefix) {
    // Walk the marker segments up to the start of scan.
    size_t p = 2;
    if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return -1;
    const size_t plen = std::strlen(prefix);
    while (p + 4 <= n && jpeg[p] == 0xFF) {
        const uint8_t marker = jpeg[p + 1];
        const size_t len = size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
        // The length counts its own two bytes but not the marker's, so a segment ends at p + 2 +
        // len. Checking that against n keeps the comparison and digit reads below within the
        // buffer.
        if (marker == 0xDA || len < 2 || p + 2 + len > n) break;
        if (marker == 0xFE && len - 2 >= plen + com_digits && std::memcmp(jpeg + p + 4, prefix, plen) == 0) {
            int64_t v = 0;
            for (int i = 0; i < com_digits; ++i) v = v * 10 + (jpeg[p + 4 + plen + size_t(i)] - '0');
            return v;
        }
        p += 2 + len;
    }
    return -1;
}

}  // namespace

int64_t read_sequence(const uint8_t* jpeg, size_t n) {
    // A JPEG starts with FF D8, so it cannot match this start code. 13 is the 5 header bytes plus
    // the 8 of the number.
    if (n >= 13 && jpeg[0] == 0 && jpeg[1] == 0 && jpeg[2] == 0 && jpeg[3] == 1) {
        int64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | jpeg[5 + i];
        return v;
    }
    return com_number(jpeg, n, com_prefix);
}

int64_t read_still_number(const uint8_t* jpeg, size_t n) { return com_number(jpeg, n, still_prefix); }

void mark_still(Bytes& image, size_t offset, bool mjpeg, uint64_t number) {
    // Stamping comes first because it writes all eight raw bytes and would clear the still bit set
    // below. Both prefixes are equally long, so the digits stay in place.
    stamp_sequence(image, offset, mjpeg, number);
    const size_t plen = std::strlen(com_prefix);
    if (mjpeg && offset >= plen && offset <= image.size())
        std::memcpy(image.data() + offset - plen, still_prefix, plen);
    else if (!mjpeg && offset + 8 <= image.size())
        image[offset + 7] |= 0x80;  // raw and coded stills: the top bit of the number
}

// CRC-32 (IEEE 802.3, as zlib), eight bytes per step: every frame sent is checksummed.
uint32_t crc32(const uint8_t* data, size_t n) {
    static uint32_t table[8][256];
    static const bool init = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 8; ++t) table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
        return true;
    }();
    (void)init;
    uint32_t c = 0xFFFFFFFFu;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, data, 4);
        std::memcpy(&hi, data + 4, 4);
        lo ^= c;
        // The earliest byte has seven others behind it, so it uses table[7]. The word loads rely
        // on a little-endian host.
        c = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^ table[4][lo >> 24] ^
            table[3][hi & 0xFF] ^ table[2][(hi >> 8) & 0xFF] ^ table[1][(hi >> 16) & 0xFF] ^ table[0][hi >> 24];
        data += 8;
        n -= 8;
    }
    while (n--) c = table[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    // Nine bytes "123456789" take one eight-byte step and one tail step and give 0xCBF43926; empty
    // input gives 0.
    return c ^ 0xFFFFFFFFu;
}

}  // namespace camsim
