// The frame a movie shows at a time, saved as PNG or given as pixels: the
// frame grab as one call each, for the programs and the Python module.
#pragma once

#include "movie/movie.h"
#include "movie/time.h"
#include "picture/loader.h"

#include <optional>
#include <string>

namespace picture {

// Saves the frame of the first enabled video track shown at `t` (clamped
// into the movie, as frameAt takes it) as PNG at `path`, under savePNG's
// rules. False when nothing was saved: no picture there, no module, a
// failed decode or encode, the file changed while read (its zeros are no
// picture), or the save refused or failed.
bool framegrabAt(movie::Movie& movie, movie::MovieTime t, const std::string& path);

// The same frame as the rows its PNG would hold; nullopt where framegrabAt
// would save nothing before writing.
std::optional<Image> imageAt(movie::Movie& movie, movie::MovieTime t);

}  // namespace picture
