/*
 * Reads a track's sample tables and hands them on only when their count is plausible.
 */
#include "picture/sample_check.h"

#include "movie/sample_table.h"

namespace picture {

std::optional<movie::PictureSamples> fittingSamples(movie::Movie& movie, const movie::Track& track) {
    auto samples = movie::PictureSamples::tablesOf(movie, track);
    // Equality passes: a 4096-byte file may claim 4096 samples, not 4097.
    if (!samples || samples->count() > kMaxPictureSamples || samples->count() > movie.file().size())
        return std::nullopt;
    return std::move(*samples);
}

}  // namespace picture
