/*
 * Looks up one sample description, then parses it as a video entry.
 */
#include "picture/sample_description.h"

namespace picture {

movie::Result<movie::VisualSampleEntry> visualSampleEntry(const movie::SampleTable& table, uint32_t index) {
    auto entry = movie::descriptionEntry(table.descriptions(), index);
    // A failed lookup keeps its own error; nothing is parsed.
    if (!entry) return entry.error();
    return movie::readVisualSampleEntry(*entry);
}

}  // namespace picture
