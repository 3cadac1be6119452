#include "modes/modes.h"

#include "track/timecode_media.h"
#include "track/track_access.h"

#include <algorithm>
#include <cstdio>

using movie::Movie;

int32_t getFrameNumberAtCurrentTime(Movie& movie) {
    movie::TimecodeMediaHandler* handler = movie::FetchstampMediaHandler(movie);
    if (!handler) return -1;
    TCDef def;
    TCRec rec;
    if (movie::TCGetCurrentTimeCode(handler, &def, &rec) != movie::tcNoErr) return -1;
    return static_cast<int32_t>(frameNumberOf(rec, def));
}

void parkMovieAtTime(Movie& movie, double seconds) {
    movie::QTTime t = movie.currentTime();
    t.timeValue = secondsToUnits(seconds, t.timeScale);
    movie.setCurrentTime(t);
}

std::optional<std::string> FetchstampStringAtTime(Movie& movie, double seconds) {
    if (!movie::FetchstampMediaHandler(movie)) return std::nullopt;
    parkMovieAtTime(movie, seconds);
    return movie::FetchstampStringAtCurTime(movie);
}

ModeResult qt2tcMode(Movie& movie, std::string_view secondsText) {
    auto text = FetchstampStringAtTime(movie, doubleValue(secondsText));
    if (!text) return {BAD_TIMECODE_TRACK, {}};
    // Spaces and tabs only: a line end is not white space here.
    const size_t b = text->find_first_not_of(" \t");
    if (b == std::string::npos) return {0, {}};
    const size_t e = text->find_last_not_of(" \t");
    return {0, text->substr(b, e - b + 1)};
}

ModeResult tc2qtMode(Movie& movie, std::string_view timecodeText) {
    const movie::TimecodeMediaHandler* handler = movie::FetchstampMediaHandler(movie);
    if (!handler) return {BAD_TIMECODE_TRACK, {}};
    TypedTimecode typed;
    std::optional<TypedTimecode> given;
    if (parseTypedTimecode(timecodeText, typed) == 0) given = typed;

    // The earliest unit in [0, duration) that shows the text, run by run in
    // movie order; then the end, which shows what the movie showed last.
    TimecodeSearch search(given);
    if (!handler->forEachRun([&](const TimecodeRun& run) { return search.visit(run); }))
        return {BAD_TIMECODE_TRACK, {}};
    const movie::QTTime duration = movie.duration();
    if (search.status() != 0) {
        auto last = handler->runAt(duration.timeValue);
        if (last && *last)
            search.visitEnd(duration.timeValue, movie::TimecodeMediaHandler::frameShown(**last, duration.timeValue),
                            (*last)->def);
    }
    if (search.status() != 0) return {search.status(), {}};

    // What a unit shows, as "-qt2tc" would read it there (clamped as the
    // movie clamps its position), for the printing rule.
    const auto shownAt = [&](int64_t u) -> std::optional<int64_t> {
        u = std::clamp<int64_t>(u, 0, duration.timeValue);
        auto run = handler->runAt(u);
        if (!run || !*run) return std::nullopt;
        return shownFrameNumber(movie::TimecodeMediaHandler::frameShown(**run, u), (*run)->def);
    };
    const int64_t T = search.unit();
    const auto shown = shownAt(T);
    return {0, secondsText(T, duration.timeScale, [&](int64_t u) { return shownAt(u) == shown; })};
}

ModeResult tcpropertiesMode(Movie& movie) {
    if (!movie::FetchstampMediaHandler(movie)) return {BAD_TIMECODE_TRACK, {}};
    TCDef def;
    if (movie::Fetchstamp(movie, 0, nullptr, &def) != movie::tcNoErr) return {BAD_TIMECODE_TRACK, {}};
    // The rate of the definition at time 0, its drop-frame mark as the file
    // stores it, and the text of the first and last timecode.
    const double rate = static_cast<double>(def.timeScale) / static_cast<double>(def.frameDuration);
    const char* mark = (def.flags & tcDropFrame) ? "DF" : "NDF";
    movie.gotoBeginning();
    const auto first = movie::FetchstampStringAtCurTime(movie);
    movie.gotoEnd();
    const auto last = movie::FetchstampStringAtCurTime(movie);
    return {0, fixedText(rate, 2) + " " + mark + " " + first.value_or("(null)") + " " + last.value_or("(null)")};
}

ModeResult reelpeekMode(Movie* movie) {
    if (!movie) return {1, "Invalid movie file\n"};
    // The definition where the fresh movie stands, which is not moved; cleared
    // first, so a movie without a usable track shows "no" and zeros.
    TCDef def{};
    if (movie::TimecodeMediaHandler* handler = movie::FetchstampMediaHandler(*movie))
        (void)movie::TCGetCurrentTimeCode(handler, &def, nullptr);
    char lines[128];
    std::snprintf(lines, sizeof lines, "Dropframe: %s\nTimescale: %i\nFrame duration: %i\nFrame rate: %u\n",
                  (def.flags & tcDropFrame) ? "yes" : "no", def.timeScale, def.frameDuration,
                  static_cast<unsigned>(def.framesPerSecond));
    return {0, lines};
}
