// The picture track's sample tables held against the file before the picture
// module's demuxer reads them: it sizes its tables and its index by the counts
// the file claims, so a few KB claiming millions of samples took gigabytes.
#pragma once

#include "movie/movie.h"

#include <cstdint>

namespace picture {

// At most this many samples in a picture track: the demuxer keeps some 40
// bytes for each (80 MB at the most), and 2^21 frames run 9.7 hours at 60 fps.
inline constexpr uint64_t kMaxPictureSamples = uint64_t{1} << 21;

// True when every table of the track's sample table box holds the entries it
// counts, the track has at most kMaxPictureSamples samples and no more than
// the file has bytes, and the samples that lie in the file do not overlap to
// more than its size. Samples past its end (a movie cut short) are left to
// the module, which refuses a frame that needs one. A track without sample
// tables (its samples in movie fragments) is true.
bool sampleTablesFit(const movie::Movie& movie, const movie::Track& track);

}  // namespace picture
