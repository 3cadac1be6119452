// The video sample description a picture track's samples name, read from the
// track's own stsd.
#pragma once

#include "movie/boxes.h"
#include "movie/movie.h"

#include <cstdint>

namespace picture {

// The entry `index` (1-based) of the track's stsd, as a video entry.
movie::Result<movie::VisualSampleEntry> visualSampleEntry(const movie::Track& track, uint32_t index);

}  // namespace picture
