#include "track/timecode_map.h"

#include "base/utf8.h"
#include "timecode/inverse.h"
#include "timecode/segments.h"
#include "track/timecode_track.h"

namespace movie {

namespace {

std::string errorText(const Error& e) { return std::string(kindText(e.kind)) + ": " + e.box; }

// Segments in one map, all tracks together: a break at every frame of a
// three-hour movie at 24 fps, some 60 MB as JSON. Only a movie made to break
// at every sample reaches it; its track then reads as too large.
constexpr size_t kMaxSegments = size_t{1} << 18;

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

// `room`: the segments the map may still take; less this track's.
TimecodeTrackMap mapOf(const TimecodeTrack& track, bool used, size_t& room) {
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
        return maker.stretches().size() <= room;
    });
    if (!walked) {
        m.error = errorText(walked.error());
        return m;
    }
    if (maker.stretches().size() > room) {
        m.error = "too large: more than " + std::to_string(kMaxSegments) + " segments in one movie";
        return m;
    }
    room -= maker.stretches().size();
    m.segments.reserve(maker.stretches().size());
    for (const LabelledStretch& s : maker.stretches()) m.segments.push_back(segmentOf(s));
    return m;
}

}  // namespace

TimecodeMap timecodeMap(Movie& movie) {
    TimecodeMap map{movie.duration(), {}};
    const auto tracks = timecodeTracks(movie);
    map.tracks.reserve(tracks.size());
    size_t room = kMaxSegments;
    for (size_t i = 0; i < tracks.size(); ++i) map.tracks.push_back(mapOf(tracks[i], i == 0, room));
    return map;
}

}  // namespace movie
