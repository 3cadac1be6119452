// The modes of both programs over an open movie, as functions that return
// what to print: "-qt2tc", "-tc2qt" and "-tcproperties" of Fetchstamp and the
// read of Reelpeek. The arithmetic is in timecode.h and inverse.h; this layer
// only reads the movie and moves its position.
#pragma once

#include "movie/movie.h"
#include "timecode/inverse.h"

#include <optional>
#include <string>
#include <string_view>

// Frame number of the timecode at the movie's position (not moved), or -1 when
// there is no timecode track or the read fails.
int32_t getFrameNumberAtCurrentTime(movie::Movie& movie);

// Sets the movie's position to the whole time unit nearest to seconds * S, S
// being the time scale of its current time; the movie clamps it into [0, duration].
void parkMovieAtTime(movie::Movie& movie, double seconds);

// Parks the movie at `seconds` and renders the timecode shown there; nullopt
// (movie not moved) without a timecode track, nullopt when nothing can be read.
std::optional<std::string> FetchstampStringAtTime(movie::Movie& movie, double seconds);

// What a mode answers: status 0 and the text to print, or an error code (and
// no text; Fetchstamp prints "ERROR n" for it in one place). Reelpeek's read
// also has text for its failure. Nothing here prints.
struct ModeResult {
    int status = 0;
    std::string text;
};

// The modes of Fetchstamp and Reelpeek, each on a movie opened just before.
ModeResult qt2tcMode(movie::Movie& movie, std::string_view secondsText);
ModeResult tc2qtMode(movie::Movie& movie, std::string_view timecodeText);
ModeResult tcpropertiesMode(movie::Movie& movie);
// The four lines of Reelpeek, status 0; for no movie (nullptr) "Invalid movie
// file\n" with status 1.
ModeResult reelpeekMode(movie::Movie* movie);
