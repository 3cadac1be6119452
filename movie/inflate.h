// zlib for compressed movie boxes, loaded only when a movie has one.
#pragma once

#include "movie/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace movie {

// Inflates a zlib stream that must give exactly `size` bytes. The system's
// libz.so.1 is opened on the first call: linking it would load it for every
// timecode answer, and a copy linked in would miss the distribution's zlib
// fixes. Unsupported when it cannot be loaded, Invalid for a stream that does
// not inflate to `size`.
Result<std::vector<std::byte>> inflateZlib(std::span<const std::byte> stream, uint64_t size, const char* boxPath);

}  // namespace movie
