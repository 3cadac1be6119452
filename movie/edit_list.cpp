/*
 * Lays a track's edits out as segments on the movie's time axis and maps a movie unit to a media
 * time as an exact 128-bit fraction, rounded only when a MediaPoint is read. Timeline::of builds
 * the segments in rising order without overlap, which the binary search in segmentAt relies on;
 * shownAt joins that search with mediaAt. runLastEditToMediaEnd changes the edits in place, so it
 * has to run before Timeline::of, which drops edits of length 0. Segment pointers handed out point
 * into the Timeline's own vector and last no longer than it does.
 */
#include "movie/edit_list.h"

#include <algorithm>
#include <limits>

namespace movie {

namespace {

std::optional<int64_t> toI64(int128 v) {
    if (v < 0 || v > kI64Max) return std::nullopt;
    return static_cast<int64_t>(v);
}
}  // namespace

std::optional<int64_t> MediaPoint::floor() const { return toI64(num / den); }

std::optional<int64_t> MediaPoint::before() const {
    // 5/2 and 6/2 both round up to 3 and give 2, whereas floor() gives 3 for 6/2. A point at 0
    // stays at 0.
    const int128 ceil = (num + den - 1) / den;
    return toI64(ceil > 0 ? ceil - 1 : 0);
}

void runLastEditToMediaEnd(std::span<Edit> edits, MediaTime mediaEnd, TimeScale movieScale) {
    if (edits.empty() || mediaEnd.scale == 0 || movieScale == 0 || movieScale > kMaxMovieScale) return;
    Edit& e = edits.back();
    if (e.duration != 0 || e.mediaTime < 0 || e.rate <= 0 || mediaEnd.value <= e.mediaTime) return;
    // below 2^63 * 2^31 * 2^16
    const int128 num = static_cast<int128>(mediaEnd.value - e.mediaTime) * movieScale * kUnitRate;
    const int128 den = static_cast<int128>(mediaEnd.scale) * e.rate;
    // Rounding up keeps the last partial movie unit: 1001 media units at scale 1000 and rate 1.0
    // are 600.6 units at movie scale 600, so 601.
    const int128 length = (num + den - 1) / den;
    e.duration = length > kI64Max ? kI64Max : static_cast<int64_t>(length);
}

Result<Timeline> Timeline::of(std::span<const Edit> edits, bool hasEditList, MediaTime mediaLength,
                              MovieTime movieDuration) {
    const TimeScale movieScale = movieDuration.scale;
    const TimeScale mediaScale = mediaLength.scale;
    if (movieScale == 0 || movieScale > kMaxMovieScale) return Error{ErrorKind::Invalid, "moov/mvhd"};
    if (mediaScale == 0) return Error{ErrorKind::Invalid, "moov/trak/mdia/mdhd"};
    Timeline t;
    t.movieScale_ = movieScale;
    t.mediaScale_ = mediaScale;
    t.movieDuration_ = std::max<int64_t>(movieDuration.value, 0);
    auto add = [&](int64_t begin, int64_t length, int64_t mediaTime, int32_t rate) {
        // Compared by subtraction because begin + length could overflow; begin never exceeds the
        // movie's duration here.
        const int64_t end = length > t.movieDuration_ - begin ? t.movieDuration_ : begin + length;
        if (end > begin) t.segments_.push_back({begin, end, mediaTime, rate});
    };
    if (!hasEditList) {
        const auto length = rescale(std::max<int64_t>(mediaLength.value, 0), mediaScale, movieScale, Rounding::Up);
        add(0, length.value_or(kI64Max), 0, kUnitRate);
        return t;
    }
    int64_t start = 0;
    for (const Edit& e : edits) {
        if (e.duration < 0 || e.mediaTime < -1) return Error{ErrorKind::Invalid, "moov/trak/edts/elst"};
        if (e.mediaTime >= 0 && e.rate < 0) return Error{ErrorKind::Unsupported, "moov/trak/edts/elst"};
        if (start >= t.movieDuration_) break;  // the rest lies beyond the movie's end
        if (e.mediaTime >= 0) add(start, e.duration, e.mediaTime, e.rate);
        // Empty edits advance the start too, leaving a gap between segments. A saturated start
        // ends the loop on the next pass.
        start = e.duration > kI64Max - start ? kI64Max : start + e.duration;
    }
    return t;
}

const Segment* Timeline::segmentAt(int64_t T) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), T,
                               [](int64_t t, const Segment& s) { return t < s.begin; });
    // With segments [0,100) and [150,300), T = 120 steps back to the first, whose end rules it
    // out.
    if (it == segments_.begin()) return nullptr;
    --it;
    return T < it->end ? &*it : nullptr;
}

MediaPoint Timeline::mediaAt(const Segment& s, int64_t T) const {
    // |mediaTime| < 2^63 times den < 2^47, plus (T - begin) < 2^63 times
    // rate < 2^31 times mediaScale < 2^32: below 2^127.
    const int128 den = static_cast<int128>(movieScale_) * kUnitRate;
    const int128 num = static_cast<int128>(s.mediaTime) * den +
                       static_cast<int128>(T - s.begin) * s.rate * static_cast<int128>(mediaScale_);
    return {num, den};
}

std::optional<Timeline::Shown> Timeline::shownAt(int64_t T) const {
    if (T < 0) return std::nullopt;
    if (T >= movieDuration_) {
        const Segment* s = last();
        if (!s) return std::nullopt;
        // The end is exclusive, so before() gives the last unit shown, while floor() can give the
        // one after it.
        return Shown{s, mediaAt(*s, s->end), true};
    }
    const Segment* s = segmentAt(T);
    if (!s) return std::nullopt;
    return Shown{s, mediaAt(*s, T), false};
}

}  // namespace movie
