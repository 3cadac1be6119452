/*
 * Chains the timecode lookup into the frame grab, passing the movie time itself.
 */
#include "fetchstamp/tcgrab.h"

#include "fetchstamp/framegrab.h"

ModeResult tcgrabMode(movie::Movie& movie, std::string_view timecodeText, const std::string& pngPath) {
    const MovieTimeAnswer found = tc2qtMovieTime(movie, timecodeText);
    // A failed lookup ends here, before pngPath is used.
    if (found.status != 0) return {found.status, {}};
    return framegrabAt(movie, found.time, pngPath);
}
