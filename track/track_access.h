// The timecode track access every mode goes through: the first timecode track,
// its media handler, and the timecode read at a time or at the position.
#pragma once

#include "movie/movie.h"
#include "track/timecode_media.h"

#include <optional>
#include <string>

namespace movie {

// The first timecode track in track order, enabled or not; nullptr when none.
const Track* GetFirstTimecodeTrack(const Movie& movie);

// The media handler of the first timecode track; nullptr when there is none.
TimecodeMediaHandler* FetchstampMediaHandler(Movie& movie);

// Moves the movie to `time` (in the units of its current time scale) and reads
// the record and definition there; either may be null. Without a timecode track
// nothing is moved or written. Returns the status of the read (callers that
// only need what was filled may ignore it).
int Fetchstamp(Movie& movie, int32_t time, TCRec* rec, TCDef* def);

// timeScale / frameDuration of the definition at time 0, in double, the
// divisor untested (0 gives an infinite or not-a-number rate).
double getFrameRate(Movie& movie, TCDef& def);

// The timecode text at the movie's position, which is not moved; nullopt when
// there is no timecode track or nothing can be read there.
std::optional<std::string> FetchstampStringAtCurTime(Movie& movie);

}  // namespace movie
