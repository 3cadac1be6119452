#include "fetchstamp/picture/sample_description.h"

#include "movie/box.h"

#include <optional>

namespace picture {

namespace {
// As many children as the movie layer's own walks allow a container.
constexpr size_t kMaxChildren = 1 << 16;
}  // namespace

movie::Result<movie::VisualSampleEntry> visualSampleEntry(const movie::Track& track, uint32_t index) {
    using movie::fourcc;
    std::optional<movie::Bytes> stsd;
    // The first stbl and its first stsd, as the sample tables take them.
    auto firstChild = [&](movie::Bytes parent, uint32_t type, const char* box) -> std::optional<movie::Bytes> {
        std::optional<movie::Bytes> found;
        auto s = movie::forEachBox(parent, kMaxChildren, box, [&](const movie::BoxHeader& b, movie::Bytes p) -> movie::Status {
            if (!found && b.type == type) found = p;
            return movie::Ok{};
        });
        if (!s) return std::nullopt;
        return found;
    };
    if (!track.hasMinf) return movie::Error{movie::ErrorKind::Invalid, "moov/trak/mdia/minf"};
    auto stbl = firstChild(track.minf, fourcc("stbl"), "moov/trak/mdia/minf");
    if (stbl) stsd = firstChild(*stbl, fourcc("stsd"), "moov/trak/mdia/minf/stbl");
    if (!stsd) return movie::Error{movie::ErrorKind::Invalid, "moov/trak/mdia/minf/stbl/stsd"};
    auto entry = movie::stsdEntry(*stsd, index);
    if (!entry) return entry.error();
    return movie::readVisualSampleEntry(*entry);
}

}  // namespace picture
