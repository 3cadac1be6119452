// A four-character code as the 32-bit big-endian number the file stores.
// Header-only, so the picture module can name formats without the movie layer.
#pragma once

#include <cstdint>

namespace movie {

constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

}  // namespace movie
