// The "-tcgrab" mode: the frame shown where a timecode first shows, saved as PNG.
#pragma once

#include "modes/modes.h"
#include "movie/movie.h"

#include <string>
#include <string_view>

// The grab of "-framegrab" at exactly the unit "-tc2qt" answers for
// `timecodeText`, not at its seconds rounded to six decimals. Status 3, 4 or
// 5 as "-tc2qt" (and nothing saved), then BAD_FRAME_GRAB as "-framegrab".
ModeResult tcgrabMode(movie::Movie& movie, std::string_view timecodeText, const std::string& pngPath);
