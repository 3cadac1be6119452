#include "fetchstamp/picture/frame_request.h"

#include "fetchstamp/picture/sample_check.h"

#include "timecode/int128.h"

#include <limits>

namespace picture {
namespace {

constexpr int64_t kUnitRate = 0x10000;  // 1.0 in 16.16

// floor(a * b * c / d) for a, b, c >= 0 and d > 0; nullopt when it leaves the
// 64-bit range. a < 2^63, b < 2^32 (a 16.16 rate), c < 2^32 (a time scale):
// the product stays below 2^127.
std::optional<int64_t> mulDiv(int64_t a, int64_t b, int64_t c, int64_t d) {
    int128 q = static_cast<int128>(a) * b * c / d;
    if (q > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return static_cast<int64_t>(q);
}

// Rounded up, for the end of an edit's media span.
std::optional<int64_t> mulDivUp(int64_t a, int64_t b, int64_t c, int64_t d) {
    int128 p = static_cast<int128>(a) * b * c;
    int128 q = p / d + (p % d != 0 ? 1 : 0);
    if (q > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return static_cast<int64_t>(q);
}

std::optional<int64_t> addMedia(int64_t base, std::optional<int64_t> offset) {
    if (!offset || base > std::numeric_limits<int64_t>::max() - *offset) return std::nullopt;
    return base + *offset;
}

// A track without an edit list plays its media once from movie time 0.
std::vector<movie::Edit> effectiveEdits(const movie::Track& track, int64_t movieTimeScale) {
    if (track.hasEditList) return track.edits;
    const auto mediaDuration = static_cast<int64_t>(
        std::min<uint64_t>(track.mediaDuration, std::numeric_limits<int64_t>::max()));
    auto length = mulDivUp(mediaDuration, movieTimeScale, 1, track.mediaTimeScale);
    if (!length || *length == 0) return {};
    return {movie::Edit{*length, 0, static_cast<int32_t>(kUnitRate)}};
}

// The last media time that a non-empty edit shows: the end of its media span
// less one unit, or its start for an edit that dwells (rate 0).
std::optional<int64_t> lastMediaTime(const movie::Edit& e, int64_t movieTimeScale,
                                     int64_t mediaTimeScale) {
    if (e.rate == 0) return e.mediaTime;
    auto end = addMedia(e.mediaTime, mulDivUp(e.duration, e.rate, mediaTimeScale,
                                              kUnitRate * movieTimeScale));
    if (!end) return std::nullopt;
    return std::max(e.mediaTime, *end - 1);
}

}  // namespace

std::optional<MediaPosition> mediaPositionAt(const movie::Track& track, int64_t movieTime,
                                             int64_t movieTimeScale, int64_t movieDuration) {
    const int64_t mediaScale = track.mediaTimeScale;
    if (movieTimeScale <= 0 || mediaScale <= 0 || movieTime < 0) return std::nullopt;
    const std::vector<movie::Edit> edits = effectiveEdits(track, movieTimeScale);
    for (const movie::Edit& e : edits)
        if (e.rate < 0 || e.duration < 0 || e.mediaTime < -1) return std::nullopt;

    if (movieTime >= movieDuration) {
        for (auto e = edits.rbegin(); e != edits.rend(); ++e) {
            if (e->mediaTime == -1 || e->duration == 0) continue;
            auto last = lastMediaTime(*e, movieTimeScale, mediaScale);
            if (!last) return std::nullopt;
            return MediaPosition{*last, true};
        }
        return std::nullopt;
    }

    int64_t start = 0;
    for (const movie::Edit& e : edits) {
        if (movieTime - start < e.duration) {
            if (e.mediaTime == -1) return std::nullopt;  // an empty edit shows nothing
            auto t = addMedia(e.mediaTime, mulDiv(movieTime - start, e.rate, mediaScale,
                                                  kUnitRate * movieTimeScale));
            if (!t) return std::nullopt;
            return MediaPosition{*t, false};
        }
        if (e.duration > std::numeric_limits<int64_t>::max() - start) return std::nullopt;
        start += e.duration;
    }
    return std::nullopt;
}

const movie::Track* firstEnabledVideoTrack(const movie::Movie& movie) {
    for (const movie::Track& t : movie.tracks())
        if (t.handlerType == movie::QTMediaTypeVideo && t.enabled()) return &t;
    return nullptr;
}

fsp_frame_request frameRequest(const movie::Movie& movie, const movie::Track& track,
                               const MediaPosition& position, std::vector<uint64_t>& hidden) {
    fsp_frame_request request{};
    request.size = sizeof request;
    request.fd = movie.file().descriptor();
    request.track_id = track.trackID;
    request.media_time_scale = track.mediaTimeScale;
    request.media_time = position.mediaTime;
    request.hold_last = position.holdLast ? 1 : 0;
    // 16.16 to whole pixels, to nearest.
    request.display_width = static_cast<uint32_t>((uint64_t{track.width} + 0x8000) >> 16);
    request.display_height = static_cast<uint32_t>((uint64_t{track.height} + 0x8000) >> 16);
    hidden.clear();
    for (const movie::Track& t : movie.tracks())
        if (&t != &track) hidden.push_back(t.boxOffset);
    request.hidden_boxes = hidden.data();
    request.hidden_box_count = static_cast<uint32_t>(hidden.size());
    return request;
}

std::unique_ptr<Frame> currentFrame(const movie::Movie& movie) {
    const movie::Track* track = firstEnabledVideoTrack(movie);
    if (!track || !sampleTablesFit(movie, *track)) return nullptr;
    const movie::QTTime now = movie.currentTime();
    auto position = mediaPositionAt(*track, now.timeValue, now.timeScale, movie.duration().timeValue);
    if (!position) return nullptr;
    std::vector<uint64_t> hidden;
    return grabFrame(frameRequest(movie, *track, *position, hidden));
}

}  // namespace picture
