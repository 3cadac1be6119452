#include "track/timecode_map.h"

namespace movie {

TimecodeMap timecodeMap(Movie& movie) { return TimecodeMap{movie.duration(), {}}; }

}  // namespace movie
