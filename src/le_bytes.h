// Little-endian fields, as USB and UVC lay out every multi-byte value in
// descriptors, control blocks and payload headers.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A field of `size` bytes (at most 8), as the controls' fields of 1 to 4 bytes.
inline uint64_t get_le(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

inline void put_le(uint8_t* p, size_t size, uint64_t v) {
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put_le16(uint8_t* p, uint16_t v) { put_le(p, 2, v); }

inline void put_le32(uint8_t* p, uint32_t v) { put_le(p, 4, v); }
