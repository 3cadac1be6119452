#include "timecode/modes.h"

#include "movie/track_access.h"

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
