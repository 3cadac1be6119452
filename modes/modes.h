// The modes of both programs over an open movie, as functions that return
// what to print: "-qt2tc", "-tc2qt" and "-tcproperties" of Fetchstamp and the
// read of Reelpeek. The arithmetic is in timecode.h and inverse.h; this layer
// only reads the movie's first timecode track.
#pragma once

#include "movie/movie.h"
#include "timecode/inverse.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The timecode text shown at the whole movie unit nearest to seconds * S (S
// the movie's time scale), clamped into the movie; nullopt without a
// timecode track or where nothing can be read.
std::optional<std::string> timecodeTextAt(movie::Movie& movie, double seconds);

// The whole movie unit nearest to `seconds`, in the movie's time scale.
movie::MovieTime movieTimeAt(const movie::Movie& movie, double seconds);

// Exit codes of Fetchstamp: printed as "ERROR %i" and returned as the exit status.
inline constexpr int BAD_USAGE = 1;
inline constexpr int BAD_MOVIE = 2;
inline constexpr int BAD_TIMECODE_TRACK = 3;
inline constexpr int BAD_TIMECODE_STRING = 4;
inline constexpr int OUT_OF_RANGE = 5;
inline constexpr int BAD_FRAME_GRAB = 6;

// The exit code of an answer of the timecode arithmetic (0 for ok).
int exitCode(TimecodeStatus status);

// What a mode answers: status 0 and the text to print, or an error code (and
// no text; Fetchstamp prints "ERROR n" for it in one place). Reelpeek's read
// also has text for its failure. Nothing here prints.
struct ModeResult {
    int status = 0;
    std::string text;
};

// The body's answer, or `onNoMemory` as it stands when an allocation fails:
// the one place a program maps std::bad_alloc, from whichever layer it came.
// The body moves it on as it goes (a movie that opened fails otherwise than
// one that did not); it is moved out, so the answer costs no allocation.
template <typename Body>
ModeResult answerOrOnNoMemory(ModeResult& onNoMemory, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return std::move(onNoMemory);
    }
}

// A mode's answer as the programs give it: `readError` where an allocation
// fails or the movie's file changed while it was read (what was read past a
// new end was zeros). The file stays marked, so later answers say so too.
template <typename Body>
ModeResult answerOrReadError(movie::Movie& movie, int readError, Body&& body) {
    ModeResult onNoMemory{readError, {}};
    ModeResult r = answerOrOnNoMemory(onNoMemory, std::forward<Body>(body));
    if (movie.file().changed()) r = {readError, {}};
    return r;
}

// The modes of Fetchstamp and Reelpeek, each on a movie opened just before.
ModeResult qt2tcMode(movie::Movie& movie, std::string_view secondsText);
ModeResult tc2qtMode(movie::Movie& movie, std::string_view timecodeText);
ModeResult tcpropertiesMode(movie::Movie& movie);
// The unit "-tc2qt" answers, before it becomes seconds: status 0 and the
// earliest movie time that shows the text, or the mode's error code (3, 4, 5)
// and no time.
struct MovieTimeAnswer {
    int status = 0;
    movie::MovieTime time;
};
MovieTimeAnswer tc2qtMovieTime(movie::Movie& movie, std::string_view timecodeText);
// The four lines of Reelpeek, status 0; for no movie (nullptr) "Invalid movie
// file\n" with status 1.
ModeResult reelpeekMode(movie::Movie* movie);
// Reelpeek's four lines for a definition (zeros and "no" for none), status 0.
ModeResult reelpeekLines(const TimecodeDefinition& def);
