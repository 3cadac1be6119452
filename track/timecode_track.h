// The library's view of timecode: every timecode track of a movie, each read
// at a movie time by value. Nothing here moves a position; the movie is read
// only where a call needs it.
#pragma once

#include "base/error.h"
#include "movie/movie.h"
#include "timecode/timecode.h"
#include "timecode/timeline.h"
#include "track/timecode_media.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movie {

// What a timecode track shows at one movie time: a definition and a label,
// or nothing (an empty edit, a gap, a frame no label holds).
struct Shown {
    std::optional<TimecodeDefinition> definition;  // set whenever record is
    std::optional<TimecodeRecord> record;

    explicit operator bool() const { return record.has_value(); }
    // The label's frame number and text; only where something is shown.
    int64_t frameNumber() const { return frameNumberOf(*record, *definition); }
    std::string text() const { return timecodeText(*definition, *record); }
};

// The label of a read, as the properties mode prints it; nullopt where the
// read failed or nothing is shown.
inline std::optional<std::string> textOf(const Result<Shown>& shown) {
    if (!shown || !*shown) return std::nullopt;
    return shown->text();
}

// One 'tmcd' track of an open movie, which must outlive it. Cheap to copy;
// the sample tables are read on the first call that needs them and kept by
// the movie.
class TimecodeTrack {
public:
    TimecodeTrack(Movie& movie, const Track& track) : movie_(&movie), track_(&track) {}

    uint32_t trackID() const { return track_->trackID; }
    bool enabled() const { return track_->enabled(); }
    const Track& track() const { return *track_; }

    // The definition of the first sample description, as stored; nullopt
    // where the tables are refused or it is no 'tmcd' entry.
    std::optional<TimecodeDefinition> definition() const;
    // The reel name of the first sample description; nullopt without one.
    std::optional<std::string> reelName() const;

    // What the track shows at `t`, clamped into [0, duration] (the movie's
    // end shows the last frame shown). An error where the tables are damaged
    // or unsupported, a sample cannot be read, or t's scale is not positive.
    Result<Shown> at(MovieTime t) const;
    // Only the definition at `t`: it reads even where the label cannot;
    // nullopt where no usable description stands.
    Result<std::optional<TimecodeDefinition>> definitionAt(MovieTime t) const;
    Result<Shown> first() const { return at({0, movie_->duration().scale}); }
    Result<Shown> last() const { return at(movie_->duration()); }

    // The runs of the track in movie order (timecode/timeline.h), clipped to
    // [0, duration); visit(run) returns false to stop.
    template <typename Visit>
    Status forEachRun(Visit&& visit) const {
        TimecodeMediaHandler* h = handler();
        if (!h) return Error{ErrorKind::TooLarge, "moov/trak"};
        return h->forEachRun(std::forward<Visit>(visit));
    }
    // The same runs a batch at a time; see TimecodeMediaHandler::forEachBatch.
    template <typename Visit>
    Status forEachBatch(Visit&& visit) const {
        TimecodeMediaHandler* h = handler();
        if (!h) return Error{ErrorKind::TooLarge, "moov/trak"};
        return h->forEachBatch(std::forward<Visit>(visit));
    }
    // See TimecodeMediaHandler::oneDefinition.
    bool oneDefinition() const {
        const TimecodeMediaHandler* h = handler();
        return !h || h->oneDefinition();
    }
    // The run that shows movie unit T; see TimecodeMediaHandler::runAt.
    Result<std::optional<TimecodeRun>> runAt(int64_t T) const;

    // The earliest movie time in [0, duration] that shows frame number
    // `frame` (the number a label counts, frameNumberOf); nullopt where none
    // does.
    Result<std::optional<MovieTime>> earliest(int64_t frame) const;

    // The media handler; nullptr where its tables did not fit in memory.
    TimecodeMediaHandler* handler() const { return timecodeHandler(*movie_, track_); }

private:
    Movie* movie_;
    const Track* track_;
};

// Every 'tmcd' track of the movie in file order, enabled or not.
std::vector<TimecodeTrack> timecodeTracks(Movie& movie);

// The first timecode track, the one the modes read; nullopt without one.
std::optional<TimecodeTrack> firstTimecodeTrack(Movie& movie);
// Its handler; nullptr without one or where its tables did not fit in memory.
TimecodeMediaHandler* firstTimecodeHandler(Movie& movie);

}  // namespace movie
