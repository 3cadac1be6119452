/*
 * Answers timecode questions by converting a movie time to movie units and passing it to the
 * track's media handler, whose read statuses become values or errors here. Without a handler, the
 * first-description readers return nullopt, while the timed reads return a TooLarge error. The
 * search by frame number goes the other way: it walks the runs and inverts each one. The free
 * functions select tracks by handler type and build views that point into the movie.
 */
#include "track/timecode_track.h"

#include "timecode/inverse.h"

namespace movie {

namespace {
constexpr const char* kTables = "moov/trak/mdia/minf/stbl";
}

std::optional<TimecodeDefinition> TimecodeTrack::definition() const {
    const TimecodeMediaHandler* h = handler();
    const SampleDescription* d = h ? h->firstDescription() : nullptr;
    if (!d || !d->timecode) return std::nullopt;
    return definitionOf(*d->timecode);
}

std::optional<std::string> TimecodeTrack::reelName() const {
    const TimecodeMediaHandler* h = handler();
    const SampleDescription* d = h ? h->firstDescription() : nullptr;
    if (!d || !d->timecode) return std::nullopt;
    return readReelName(d->entry);
}

Result<Shown> TimecodeTrack::at(MovieTime t) const {
    const auto T = movie_->unitsOf(t);
    if (!T) return Error{ErrorKind::Invalid, "moov/mvhd"};
    const TimecodeMediaHandler* h = handler();
    if (!h) return Error{ErrorKind::TooLarge, kTables};
    TimecodeDefinition def;
    TimecodeRecord rec;
    switch (h->read(*T, &def, &rec)) {
    case ReadStatus::Ok: return Shown{def, rec};
    case ReadStatus::NoDefinition:
    // Showing nothing is a successful read, so both statuses give an empty Shown, and def is not
    // passed on.
    case ReadStatus::NoTimecode: return Shown{};
    case ReadStatus::ReadFailed: return Error{ErrorKind::IO, kTables};
    default: return Error{ErrorKind::Invalid, kTables};
    }
}

Result<std::optional<TimecodeDefinition>> TimecodeTrack::definitionAt(MovieTime t) const {
    const auto T = movie_->unitsOf(t);
    if (!T) return Error{ErrorKind::Invalid, "moov/mvhd"};
    const TimecodeMediaHandler* h = handler();
    if (!h) return Error{ErrorKind::TooLarge, kTables};
    TimecodeDefinition def;
    // The null record asks for the definition alone.
    switch (h->read(*T, &def, nullptr)) {
    case ReadStatus::Ok: return std::optional<TimecodeDefinition>(def);
    case ReadStatus::NoDefinition: return std::optional<TimecodeDefinition>();
    default: return Error{ErrorKind::Invalid, kTables};
    }
}

Result<std::optional<TimecodeRun>> TimecodeTrack::runAt(int64_t T) const {
    const TimecodeMediaHandler* h = handler();
    if (!h) return Error{ErrorKind::TooLarge, kTables};
    return h->runAt(T);
}

Result<std::optional<MovieTime>> TimecodeTrack::earliest(int64_t frame) const {
    const MovieTime duration = movie_->duration();
    std::optional<int64_t> found;
    // Runs arrive in movie order, so the first run with a match holds the earliest unit, and
    // returning false ends the walk there.
    MOVIE_TRY(forEachRun([&](const TimecodeRun& run) {
        found = earliestUnitShowing(run, frame);
        return !found;
    }));
    // The runs stop short of the duration: with a duration of 600 they cover units 0 to 599, so
    // unit 600 is tested only here, after every earlier unit has failed to match.
    if (!found) {
        // The end shows what the movie showed last.
        auto end = runAt(duration.value);
        if (!end) return end.error();
        if (*end && shownFrameNumber(TimecodeMediaHandler::frameShown(**end, duration.value), (*end)->def) == frame)
            found = duration.value;
    }
    if (!found) return std::optional<MovieTime>();
    return std::optional<MovieTime>(MovieTime{*found, duration.scale});
}

std::vector<TimecodeTrack> timecodeTracks(Movie& movie) {
    std::vector<TimecodeTrack> out;
    // Bound by reference because the view keeps the address of t; a copy would be gone after each
    // pass.
    for (const Track& t : movie.tracks())
        if (t.handlerType == QTMediaTypeTimeCode) out.emplace_back(movie, t);
    return out;
}

std::optional<TimecodeTrack> firstTimecodeTrack(Movie& movie) {
    for (const Track& t : movie.tracks())
        if (t.handlerType == QTMediaTypeTimeCode) return TimecodeTrack(movie, t);
    return std::nullopt;
}

TimecodeMediaHandler* firstTimecodeHandler(Movie& movie) {
    const auto track = firstTimecodeTrack(movie);
    return track ? track->handler() : nullptr;
}

}  // namespace movie
