/*
 * Reads timecode from the first timecode track through calls that work at the movie's current
 * position. Reading at a chosen time therefore moves the movie, and it stays there afterwards.
 */
#include "track/track_access.h"

namespace movie {

const Track* GetFirstTimecodeTrack(const Movie& movie) {
    auto tracks = movie.tracksOfMediaType(QTMediaTypeTimeCode);
    return tracks.empty() ? nullptr : tracks.front();
}

TimecodeMediaHandler* FetchstampMediaHandler(Movie& movie) {
    return GetMediaHandler(movie, GetFirstTimecodeTrack(movie));
}

int Fetchstamp(Movie& movie, int32_t time, TCRec* rec, TCDef* def) {
    TimecodeMediaHandler* handler = FetchstampMediaHandler(movie);
    if (!handler) return tcBadTrack;
    QTTime t = movie.currentTime();
    t.timeValue = time;
    // Must come before the read, which takes no time argument.
    movie.setCurrentTime(t);
    return TCGetCurrentTimeCode(handler, def, rec);
}

double getFrameRate(Movie& movie, TCDef& def) {
    TCRec scratch;
    (void)Fetchstamp(movie, 0, &scratch, &def);
    // Both operands are cast first to keep the fraction: 30000 / 1001 gives about 29.97, where
    // integer division would give 29.
    return static_cast<double>(def.timeScale) / static_cast<double>(def.frameDuration);
}

std::optional<std::string> FetchstampStringAtCurTime(Movie& movie) {
    TimecodeMediaHandler* handler = FetchstampMediaHandler(movie);
    if (!handler) return std::nullopt;
    TCDef def;
    TCRec rec;
    if (TCGetCurrentTimeCode(handler, &def, &rec) != tcNoErr) return std::nullopt;
    unsigned char buf[256];
    if (TCTimeCodeToString(handler, def, rec, buf) != tcNoErr) return std::nullopt;
    return CFStringCreateWithPascalString(buf);
}

}  // namespace movie
