// The one mapping from movie time to a track's media time: the track's edit
// list (or, without one, its media played once from time 0), cut to the
// movie's duration. Used by the timecode track and by the frame grab.
#pragma once

#include "base/error.h"
#include "movie/time.h"
#include "base/int128.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace movie {

// One segment of a track's edit list, in movie units (duration) and media units
// (mediaTime; -1 for an empty edit). `rate` is 16.16 fixed point.
struct Edit {
    int64_t duration = 0;
    int64_t mediaTime = 0;
    int32_t rate = 0x10000;
};

inline constexpr int64_t kUnitRate = 0x10000;  // 1.0 in 16.16

// In a fragmented movie the last edit may last 0: writers of an empty initial
// movie do not know the length yet, and the edit gives only the offset into
// the media, for the movie and its fragments, running to the media's end
// (ISO/IEC 14496-12 8.6.6). Gives such an edit (not an empty or dwell edit)
// the length from its media time to `mediaEnd`, in movie units rounded up.
void runLastEditToMediaEnd(std::span<Edit> edits, MediaTime mediaEnd, TimeScale movieScale);

// A piece of the track's timeline: over movie units [begin, end) the media time
// is mediaTime + (T - begin) * rate * mediaScale / (movieScale * 65536); rate 0
// holds mediaTime (a dwell edit). Empty edits are not segments.
struct Segment {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t mediaTime = 0;
    int32_t rate = kUnitRate;
};

// A media time as an exact fraction num / den (den = movieScale * 65536).
struct MediaPoint {
    int128 num = 0;
    int128 den = 1;
    // The media unit holding the point (rounded down); nullopt past int64_t.
    std::optional<int64_t> floor() const;
    // The media unit just before the point: where a span ends at the point,
    // the last unit inside it.
    std::optional<int64_t> before() const;
};

class Timeline {
public:
    // The segments of a track over a movie `movieDuration` long. Without an
    // edit list the media [0, mediaLength) plays once from time 0 (its end
    // rounded up to a whole movie unit).
    // Segments end at the movie's duration: media beyond it is never shown.
    // Errors: a media time below -1 (Invalid), a negative rate (Unsupported:
    // QuickTime plays such an edit backwards, which no reader here does), a
    // media scale of 0 (Invalid).
    static Result<Timeline> of(std::span<const Edit> edits, bool hasEditList, MediaTime mediaLength,
                               MovieTime movieDuration);

    const std::vector<Segment>& segments() const { return segments_; }
    TimeScale movieScale() const { return movieScale_; }
    TimeScale mediaScale() const { return mediaScale_; }
    int64_t movieDuration() const { return movieDuration_; }

    // The segment showing movie unit T (begin <= T < end), or null where the
    // track shows nothing (an empty edit, past its edits, outside the movie).
    const Segment* segmentAt(int64_t T) const;
    // The last segment, whose end is where the track last shows something.
    const Segment* last() const { return segments_.empty() ? nullptr : &segments_.back(); }

    // The media time at movie unit T of `s` (T may be s.end: the segment's end).
    MediaPoint mediaAt(const Segment& s, int64_t T) const;

    // What a player shows at movie unit T: the segment and its media point. At
    // or after the movie's end the movie shows what it showed last: the instant
    // just before the last segment's end (`atEnd` set). nullopt: nothing shown.
    struct Shown {
        const Segment* segment;
        MediaPoint media;
        bool atEnd;
    };
    std::optional<Shown> shownAt(int64_t T) const;

private:
    std::vector<Segment> segments_;
    TimeScale movieScale_ = 1;
    TimeScale mediaScale_ = 1;
    int64_t movieDuration_ = 0;
};

}  // namespace movie
