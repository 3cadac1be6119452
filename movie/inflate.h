// zlib for compressed movie boxes, loaded only when a movie has one.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace movie {

// The most bytes a zlib stream of `size` inflated bytes takes, as any deflate
// encoder writes it: zlib's bound for any settings (fixed codes grow
// incompressible bytes by an eighth), stored blocks included. More than this
// is padding, empty blocks or a lie about the size.
constexpr uint64_t zlibBound(uint64_t size) { return size + ((size + 7) >> 3) + ((size + 63) >> 6) + 5 + 6; }

// Fills `out` with the stream's bytes from `offset` on; false when it cannot.
using StreamReader = std::function<bool(uint64_t offset, std::span<std::byte> out)>;

// Inflates a zlib stream of `streamSize` bytes, read a piece at a time, that
// must give exactly `size` bytes. The system's libz.so.1 is opened on the
// first call: linking it would load it for every timecode answer, and a copy
// linked in would miss the distribution's zlib fixes. Unsupported when it
// cannot be loaded, Invalid for a stream longer than zlibBound(size) or that
// does not inflate to `size`, IO when a piece cannot be read. The output
// grows as it is inflated: a size the stream does not back costs nothing.
Result<std::vector<std::byte>> inflateZlib(uint64_t streamSize, const StreamReader& read, uint64_t size,
                                           const char* boxPath);

}  // namespace movie
