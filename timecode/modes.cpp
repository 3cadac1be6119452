#include "timecode/modes.h"

#include "movie/track_access.h"

#include <cstdio>

using movie::Movie;

namespace {

// Frame number of a record typed by a user: its fields as they stand, in the
// counting the track's flag asks for (the separators do not choose it).
int64_t typedFrameNumber(const TCRec& rec, const TCDef& def) {
    const double r = def.framesPerSecond;
    return static_cast<int64_t>((def.flags & tcDropFrame) ? getDropFrameNumber(rec, r) : getFrameNumber(rec, r));
}

}  // namespace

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

double TCString2QTTime(Movie& movie, std::string_view text) {
    movie::TimecodeMediaHandler* handler = movie::FetchstampMediaHandler(movie);
    if (!handler) return -BAD_TIMECODE_TRACK;
    const movie::QTTime duration = movie.duration();

    TCDef def;
    TCRec first, last;
    const int atStart = movie::TCGetCurrentTimeCode(handler, &def, &first);
    movie.gotoEnd();
    if (atStart != movie::tcNoErr) return -BAD_TIMECODE_TRACK;
    if (movie::TCGetCurrentTimeCode(handler, &def, &last) != movie::tcNoErr) return -BAD_TIMECODE_TRACK;

    TCRec given;
    if (TCString2TCRec(text, given) != 0) return -BAD_TIMECODE_STRING;

    TimecodeSpan span;
    span.first = frameNumberOf(first, def);
    span.last = frameNumberOf(last, def);
    span.def = def;
    span.movieTimeScale = duration.timeScale;
    auto units = timecodeToUnits(span, typedFrameNumber(given, def));
    if (!units) return -OUT_OF_RANGE;
    return static_cast<double>(*units) / static_cast<double>(duration.timeScale);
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
    const double t = TCString2QTTime(movie, timecodeText);
    for (int code : {BAD_TIMECODE_TRACK, BAD_TIMECODE_STRING, OUT_OF_RANGE})
        if (t == -static_cast<double>(code)) return {code, {}};
    return {0, fixedText(t, 6)};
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
