#include "track/timecode_map.h"

#include "base/utf8.h"
#include "timecode/inverse.h"
#include "timecode/segments.h"
#include "track/timecode_track.h"

namespace movie {

namespace {

std::optional<std::string> textOf(const Result<Shown>& shown) {
    if (!shown || !*shown) return std::nullopt;
    return shown->text();
}

std::string errorText(const Error& e) { return std::string(kindText(e.kind)) + ": " + e.box; }

// A stretch as the map shows it: the labels and the numbers they count.
// labelledUnits made the stretch of units whose frames have labels, so both
// ends have a record.
TimecodeSegment segmentOf(const LabelledStretch& s) {
    TimecodeSegment out;
    out.start = s.begin;
    out.end = s.end;
    const auto first = recordOfFrameNumber(s.firstFrame, s.def);
    const auto last = recordOfFrameNumber(s.lastFrame, s.def);
    out.firstFrame = first ? frameNumberOf(*first, s.def) : s.firstFrame;
    out.lastFrame = last ? frameNumberOf(*last, s.def) : s.lastFrame;
    out.first = first ? timecodeText(s.def, *first) : std::string();
    out.last = last ? timecodeText(s.def, *last) : std::string();
    return out;
}

TimecodeTrackMap mapOf(const TimecodeTrack& track, bool used) {
    TimecodeTrackMap m;
    m.trackID = track.trackID();
    m.enabled = track.enabled();
    m.used = used;
    if (auto reel = track.reelName()) m.reel = validUtf8(*reel);
    m.first = textOf(track.first());
    m.last = textOf(track.last());
    const auto def = track.definition();
    if (!def || !countsFrames(*def)) {
        m.error = def ? "unsupported: a timecode definition with a time scale, frame duration or frames per "
                        "second of 0"
                      : "unsupported: no timecode sample description";
        return m;
    }
    m.definition = def;
    m.countingRate = countingRate(*def);
    StretchMaker maker;
    const Status walked = track.forEachRun([&](const TimecodeRun& run) {
        maker.add(run);
        return true;
    });
    if (!walked) {
        m.error = errorText(walked.error());
        return m;
    }
    m.segments.reserve(maker.stretches().size());
    for (const LabelledStretch& s : maker.stretches()) m.segments.push_back(segmentOf(s));
    return m;
}

}  // namespace

TimecodeMap timecodeMap(Movie& movie) {
    TimecodeMap map{movie.duration(), {}};
    const auto tracks = timecodeTracks(movie);
    map.tracks.reserve(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) map.tracks.push_back(mapOf(tracks[i], i == 0));
    return map;
}

}  // namespace movie
