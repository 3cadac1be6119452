// The timecode media handler: the sample tables of one 'tmcd' track, read once,
// and the timecode definition and record that the movie shows at its position.
#pragma once

#include "movie/movie.h"
#include "timecode/int128.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movie {

class TimecodeMediaHandler {
public:
    // Reads the track's sample tables. A damaged or unsupported table does not
    // fail here: every later read then reports tcBadTrack.
    TimecodeMediaHandler(const Movie& movie, const Track& track);

    // The definition and record at the movie's current position; see
    // TCGetCurrentTimeCode.
    int read(TCDef* def, TCRec* rec) const;

    // Why the tables were refused, empty when they were not.
    const std::string& damage() const { return damage_; }

private:
    struct Description {
        std::optional<TCDef> def;    // nullopt: not a usable 'tmcd' entry
        bool selfContained = true;   // sample data in this file
    };
    struct TimeToSample {
        uint32_t count;
        uint32_t delta;
    };
    struct SampleToChunk {
        uint32_t firstChunk;
        uint32_t samplesPerChunk;
        uint32_t descriptionIndex;
    };
    // Where a movie time lands in the media: the media time as num / S (kept as
    // a fraction so no rounding enters before the frame count), or nothing.
    struct MediaPoint {
        enum Kind { Sample, Empty, End } kind;
        int128 num;  // media units * movie time scale
    };

    bool parse(const Track& track);
    bool parseSampleTable(uint64_t begin, uint64_t end);
    bool check();
    std::optional<MediaPoint> locate() const;

    const Movie& movie_;
    const Track& track_;
    std::string damage_;
    std::vector<Description> descriptions_;
    std::vector<bool> dataRefSelf_;
    std::vector<TimeToSample> stts_;
    std::vector<SampleToChunk> stsc_;
    uint32_t fixedSampleSize_ = 0;
    std::vector<uint32_t> sampleSizes_;
    uint64_t sampleCount_ = 0;
    std::vector<uint64_t> chunkOffsets_;
    uint64_t mediaEnd_ = 0;  // sum of the sample durations, media units
    bool haveStsd_ = false, haveStts_ = false, haveStsc_ = false, haveStsz_ = false, haveStco_ = false;
};

}  // namespace movie
