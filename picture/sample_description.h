// The video sample description a picture track's samples name, from the
// descriptions its sample table read.
#pragma once

#include "movie/boxes.h"
#include "movie/sample_table.h"

#include <cstdint>

namespace picture {

// The description `index` (1-based) of the table's stsd, as a video entry.
movie::Result<movie::VisualSampleEntry> visualSampleEntry(const movie::SampleTable& table, uint32_t index);

}  // namespace picture
