#include "modes/modes.h"

#include "track/timecode_media.h"
#include "track/timecode_track.h"

#include <algorithm>
#include <cstdio>

using movie::Movie;
using movie::textOf;

namespace {

// The track every mode reads: the first timecode track, as it always was.
std::optional<movie::TimecodeTrack> modeTrack(Movie& movie) {
    auto track = movie::firstTimecodeTrack(movie);
    if (!track || !track->handler()) return std::nullopt;
    return track;
}

}  // namespace

int exitCode(TimecodeStatus status) {
    switch (status) {
    case TimecodeStatus::ok: return 0;
    case TimecodeStatus::noTimecode: return BAD_TIMECODE_TRACK;
    case TimecodeStatus::badText: return BAD_TIMECODE_STRING;
    case TimecodeStatus::outOfRange: return OUT_OF_RANGE;
    }
    return BAD_TIMECODE_TRACK;
}

movie::MovieTime movieTimeAt(const Movie& movie, double seconds) {
    const TimeScale scale = movie.duration().scale;
    return {secondsToUnits(seconds, scale), scale};
}

std::optional<std::string> timecodeTextAt(Movie& movie, double seconds) {
    const auto track = modeTrack(movie);
    if (!track) return std::nullopt;
    return textOf(track->at(movieTimeAt(movie, seconds)));
}

ModeResult qt2tcMode(Movie& movie, std::string_view secondsText) {
    const auto text = timecodeTextAt(movie, doubleValue(secondsText));
    if (!text) return {BAD_TIMECODE_TRACK, {}};
    // Spaces and tabs only: a line end is not white space here.
    const size_t b = text->find_first_not_of(" \t");
    if (b == std::string::npos) return {0, {}};
    const size_t e = text->find_last_not_of(" \t");
    return {0, text->substr(b, e - b + 1)};
}

namespace {

// The earliest unit in [0, duration] that shows the text, or the mode's code.
struct FoundUnit {
    int status = 0;
    int64_t unit = 0;
};

FoundUnit unitShowingText(Movie& movie, const movie::TimecodeTrack& track, std::string_view timecodeText) {
    TypedTimecode typed;
    std::optional<TypedTimecode> given;
    if (parseTypedTimecode(timecodeText, typed) == TimecodeStatus::ok) given = typed;

    // The earliest unit in [0, duration) that shows the text, run by run in
    // movie order; then the end, which shows what the movie showed last.
    const movie::MovieTime duration = movie.duration();
    const auto search = [&](bool asShownOnly) -> std::optional<TimecodeSearch> {
        TimecodeSearch s(given, asShownOnly);
        if (!track.forEachBatch([&](const TimecodeRun* runs, size_t n) { return s.visit(runs, n); }))
            return std::nullopt;
        if (s.status() != TimecodeStatus::ok) {
            auto last = track.runAt(duration.value);
            if (last && *last)
                s.visitEnd(duration.value, movie::TimecodeMediaHandler::frameShown(**last, duration.value),
                           (*last)->def);
        }
        return s;
    };
    // Where the track defines more than one timecode, first the text as the
    // movie spells it, so that the label is found where it shows, not where
    // another rate makes the same fields another label. Only where no unit
    // shows it so, and a definition spells its frame number otherwise (a
    // frames field past the rate, a label drop frame skips), by that frame
    // number, as a track of one definition is searched at once.
    const bool asShownFirst = !track.oneDefinition();
    auto found = search(asShownFirst);
    if (asShownFirst && found && found->status() == TimecodeStatus::outOfRange && found->spelledOtherwise())
        found = search(false);
    if (!found) return {BAD_TIMECODE_TRACK};
    if (found->status() != TimecodeStatus::ok) return {exitCode(found->status())};
    return {0, found->unit()};
}

}  // namespace

MovieTimeAnswer tc2qtMovieTime(Movie& movie, std::string_view timecodeText) {
    const auto track = modeTrack(movie);
    if (!track) return {BAD_TIMECODE_TRACK, {}};
    const FoundUnit found = unitShowingText(movie, *track, timecodeText);
    return {found.status, {found.unit, movie.duration().scale}};
}

ModeResult tc2qtMode(Movie& movie, std::string_view timecodeText) {
    const auto track = modeTrack(movie);
    if (!track) return {BAD_TIMECODE_TRACK, {}};
    const FoundUnit found = unitShowingText(movie, *track, timecodeText);
    if (found.status != 0) return {found.status, {}};
    const movie::MovieTime duration = movie.duration();

    // What a unit shows, as "-qt2tc" would read it there (clamped into the
    // movie), for the printing rule.
    const auto shownAt = [&](int64_t u) -> std::optional<int64_t> {
        u = std::clamp<int64_t>(u, 0, duration.value);
        auto run = track->runAt(u);
        if (!run || !*run) return std::nullopt;
        return shownFrameNumber(movie::TimecodeMediaHandler::frameShown(**run, u), (*run)->def);
    };
    const int64_t T = found.unit;
    const auto shown = shownAt(T);
    return {0, secondsText(T, duration.scale, [&](int64_t u) { return shownAt(u) == shown; })};
}

ModeResult tcpropertiesMode(Movie& movie) {
    const auto track = modeTrack(movie);
    if (!track) return {BAD_TIMECODE_TRACK, {}};
    const auto def = track->definitionAt({0, movie.duration().scale});
    if (!def || !*def) return {BAD_TIMECODE_TRACK, {}};
    // The rate of the definition at time 0, its drop-frame mark as the file
    // stores it, and the text of the first and last timecode.
    const double rate = static_cast<double>((*def)->timeScale) / static_cast<double>((*def)->frameDuration);
    const char* mark = ((*def)->flags & kTimecodeDropFrame) ? "DF" : "NDF";
    const auto first = textOf(track->first());
    const auto last = textOf(track->last());
    return {0, fixedText(rate, 2) + " " + mark + " " + first.value_or("(null)") + " " + last.value_or("(null)")};
}

ModeResult reelpeekMode(Movie* movie) {
    if (!movie) return {1, "Invalid movie file\n"};
    // The definition at the start; zeros (and "no") for a movie without a
    // usable track.
    TimecodeDefinition def{};
    if (const auto track = modeTrack(*movie))
        if (auto d = track->definitionAt({0, movie->duration().scale}); d && *d) def = **d;
    return reelpeekLines(def);
}

ModeResult reelpeekLines(const TimecodeDefinition& def) {
    char lines[128];
    std::snprintf(lines, sizeof lines, "Dropframe: %s\nTimescale: %i\nFrame duration: %i\nFrame rate: %u\n",
                  (def.flags & kTimecodeDropFrame) ? "yes" : "no", def.timeScale, def.frameDuration,
                  static_cast<unsigned>(def.framesPerSecond));
    return {0, lines};
}
