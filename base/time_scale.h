// The one type of a time scale: units per second, as the movie and media
// headers store it. A movie's is below 2^31, refused otherwise where mvhd is
// read, which the products of movie and media times count on.
#pragma once

#include <cstdint>

using TimeScale = uint32_t;

// The largest movie time scale: mvhd refuses any above it.
inline constexpr TimeScale kMaxMovieScale = 0x7fffffff;
