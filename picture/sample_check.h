// The picture track's sample counts held against the file before a run is
// picked from them, or the picture module's demuxer reads its tables: that sizes its
// tables and its index by the counts the file claims, so a few KB claiming
// millions of samples took gigabytes.
#pragma once

#include "movie/movie.h"
#include "movie/sample_table.h"

#include <cstdint>
#include <optional>

namespace picture {

// At most this many samples in a picture track: 2^21 frames run 9.7 hours at
// 60 fps. Where the module demuxes the track itself, its index has a budget
// in bytes of its own, from the counts the request carries (demux.cpp).
inline constexpr uint64_t kMaxPictureSamples = uint64_t{1} << 21;

// The track's samples where the movie layer reads them (the counts of its
// tables agree, its fragments too) and there are at most kMaxPictureSamples
// of them, and no more than the file has bytes. Each sample is held against
// the file where it is used: a grab reads only the tables around its frame.
std::optional<movie::PictureSamples> fittingSamples(movie::Movie& movie, const movie::Track& track);

}  // namespace picture
