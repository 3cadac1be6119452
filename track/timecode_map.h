// Every timecode track of a movie as data: its definition, reel name, first
// and last label, and the segments over which its labels count on without a
// jump. Built from the tracks' runs, never by visiting movie units.
#pragma once

#include "movie/movie.h"
#include "timecode/timecode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movie {

// A maximal stretch [start, end) of movie units in which the labels count on
// without a jump; first/last are what `start` and `end - 1` show.
struct TimecodeSegment {
    int64_t start = 0;
    int64_t end = 0;
    int64_t firstFrame = 0;
    int64_t lastFrame = 0;
    std::string first;
    std::string last;
};

struct TimecodeTrackMap {
    uint32_t trackID = 0;
    bool enabled = false;
    bool used = false;  // the track the other modes read
    // The sample description's reel name as valid UTF-8 (each ill-formed
    // sequence replaced by U+FFFD); nullopt without one.
    std::optional<std::string> reel;
    std::optional<TimecodeDefinition> definition;  // nullopt: no usable one
    int countingRate = 0;                          // the rate labels count at
    // What the properties mode prints for this track; nullopt for "(null)".
    std::optional<std::string> first;
    std::optional<std::string> last;
    std::vector<TimecodeSegment> segments;  // in movie order
    // Why this track has no segments (its definition or tables are
    // unusable); nullopt where it read.
    std::optional<std::string> error;
};

struct TimecodeMap {
    MovieTime duration;
    std::vector<TimecodeTrackMap> tracks;  // every 'tmcd' track, in file order
};

TimecodeMap timecodeMap(Movie& movie);

}  // namespace movie
