// Test-pattern pictures encoded as real baseline JPEG images, for feeding the
// data path with the kind of bytes a camera sends.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Picture `index` of a short moving sequence, `width` x `height`, encoded by
// libjpeg-turbo at `quality` with 4:2:2 chroma as UVC cameras send it.
// Successive indices differ, so consecutive frames are not byte-identical.
std::vector<uint8_t> encode_test_pattern(int width, int height, int index, int quality = 85);

}  // namespace bench
