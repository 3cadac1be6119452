/*
 * Judges a track by whether its samples can be read and how many there are.
 */
#include "fetchstamp/picture/sample_check.h"

#include "movie/sample_table.h"

namespace picture {

bool sampleTablesFit(const movie::Movie& movie, const movie::Track& track) {
    auto samples = movie::PictureSamples::of(movie, track);
    // Unreadable samples fail before count() is called; a 3000-byte file passes with at most 3000
    // samples.
    return samples && samples->count() <= kMaxPictureSamples && samples->count() <= movie.file().size();
}

}  // namespace picture
