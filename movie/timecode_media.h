// The timecode media handler: the sample tables of one 'tmcd' track, read once,
// and what the track shows over movie time as runs (timecode/timeline.h).
#pragma once

#include "movie/edit_list.h"
#include "movie/error.h"
#include "movie/movie.h"
#include "movie/sample_table.h"
#include "timecode/int128.h"
#include "timecode/timeline.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movie {

class TimecodeMediaHandler {
public:
    // Reads the track's sample tables. A damaged or unsupported table does not
    // fail here: every later read then reports it.
    TimecodeMediaHandler(const Movie& movie, const Track& track);

    // The run that shows movie unit T; nullopt where the track shows nothing
    // (an empty edit, before or after the track). At or after the movie's end
    // (T >= duration): the last run, whose frameBeforeEnd is what the movie
    // shows there. Reads only the one sample the run belongs to.
    Result<std::optional<TimecodeRun>> runAt(int64_t T) const;

    // Every run of the track in movie order, clipped to [0, duration);
    // visit(run) returns false to stop early. Linear in the samples shown, with
    // the sample values read chunk by chunk; the work is capped (TooLarge).
    Status forEachRun(const std::function<bool(const TimecodeRun&)>& visit) const;

    // The frame a run shows at T: inside it frameAt, at or after its end
    // frameBeforeEnd (the movie's end holds the last frame shown).
    static int64_t frameShown(const TimecodeRun& run, int64_t T);

    // The definition and record shown at movie unit T; see TCGetCurrentTimeCode.
    int read(int64_t T, TCDef* def, TCRec* rec) const;

    const Movie& movie() const { return movie_; }

    // Why the tables were refused, empty when they were not.
    const std::string& damage() const { return damage_; }

private:
    using Cursor = SampleTable::Cursor;
    class ValueReader;

    Status usable() const;
    Result<std::optional<TimecodeRun>> findRun(int64_t T) const;
    Status walk(const std::function<bool(const TimecodeRun&)>& visit) const;
    int readAt(int64_t T, TCDef* def, TCRec* rec) const;
    Result<TimecodeRun> runOf(const Segment& s, const Cursor& c, int32_t value,
                              std::optional<TimecodeRun>* tail, std::optional<int64_t> begin) const;
    Result<TimecodeRun> holdRun(const Segment& s, int64_t begin, const Cursor& c, int32_t value) const;
    Result<std::optional<TimecodeRun>> runOfSegmentAt(const Segment& s, int64_t T) const;
    int64_t unitReaching(const Segment& s, uint64_t mediaUnits) const;
    Result<TCDef> usableDefinition(uint32_t descriptionIndex) const;
    uint64_t mediaEnd() const { return table_->mediaEnd(); }
    bool selfContained(uint32_t descriptionIndex) const;

    const Movie& movie_;
    std::optional<SampleTable> table_;
    Error tableError_;
    std::optional<Timeline> timeline_;
    Error timelineError_;
    std::string damage_;
};

}  // namespace movie
