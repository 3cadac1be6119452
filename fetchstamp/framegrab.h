// The "-framegrab" mode: the frame shown at a time, saved as PNG.
#pragma once

#include "movie/movie.h"
#include "modes/modes.h"

#include <string>
#include <string_view>

// Parks the movie at `secondsText` as "-qt2tc" does (a movie without a
// timecode track is parked the same way) and saves the frame shown there as
// PNG at `pngPath`, taken exactly as given, under picture::savePNG's rules.
// Prints nothing; status 0, or BAD_FRAME_GRAB when nothing was saved.
//
// SIGPIPE and SIGXFSZ are ignored from then on, so that a reader gone away or
// a file size limit gives a failed write: the caller prints the "ERROR 6" of
// a broken standard output under the same guard.
ModeResult framegrabMode(movie::Movie& movie, std::string_view secondsText, const std::string& pngPath);
// The same grab at the movie time `t`, taken as it is (clamped into the movie).
ModeResult framegrabAt(movie::Movie& movie, movie::MovieTime t, const std::string& pngPath);
