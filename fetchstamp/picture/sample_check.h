// The picture track's samples held against the file before the picture
// module's demuxer reads its tables: it sizes its tables and its index by the
// counts the file claims, so a few KB claiming millions of samples took
// gigabytes.
#pragma once

#include "movie/movie.h"

#include <cstdint>

namespace picture {

// At most this many samples in a picture track: the demuxer keeps some 40
// bytes for each (80 MB at the most), and 2^21 frames run 9.7 hours at 60 fps.
inline constexpr uint64_t kMaxPictureSamples = uint64_t{1} << 21;

// True when the movie layer reads the track's samples (its tables and its
// fragments agree, every sample lies whole inside the file) and there are at
// most kMaxPictureSamples of them, and no more than the file has bytes.
bool sampleTablesFit(const movie::Movie& movie, const movie::Track& track);

}  // namespace picture
