/*
 * Turns the movie's current position into one decoded picture. currentFrame picks the track,
 * checks its sample tables, maps the movie time through the edit list to a media time, and passes
 * the filled request to grabFrame. A step that finds nothing ends the chain with nullptr.
 */
#include "fetchstamp/picture/frame_request.h"

#include "fetchstamp/picture/sample_check.h"
#include "fetchstamp/picture/sample_description.h"

#include "movie/edit_list.h"

#include <limits>

namespace picture {

std::optional<MediaPosition> mediaPositionAt(const movie::Track& track, int64_t movieTime,
                                             int64_t movieTimeScale, int64_t movieDuration) {
    if (movieTimeScale <= 0 || movieTimeScale > std::numeric_limits<int32_t>::max()) return std::nullopt;
    // Clamped before the cast: a duration above the int64_t maximum would otherwise turn negative.
    const auto mediaLength = static_cast<int64_t>(
        std::min<uint64_t>(track.mediaDuration, uint64_t(std::numeric_limits<int64_t>::max())));
    auto timeline = movie::Timeline::of(track.edits, track.hasEditList, {mediaLength, track.mediaTimeScale},
                                        {movieDuration, static_cast<int32_t>(movieTimeScale)});
    if (!timeline) return std::nullopt;
    auto shown = timeline->shownAt(movieTime);
    if (!shown) return std::nullopt;
    // At the end: the frame whose span holds the instant before it; a dwell
    // holds its one media time.
    const bool dwell = shown->segment->rate == 0;
    auto t = shown->atEnd && !dwell ? shown->media.before() : shown->media.floor();
    if (!t) return std::nullopt;
    // holdLast is set for a dwell at the end too, though its media time was not moved back.
    return MediaPosition{*t, shown->atEnd};
}

const movie::Track* firstEnabledVideoTrack(const movie::Movie& movie) {
    for (const movie::Track& t : movie.tracks())
        if (t.handlerType == movie::QTMediaTypeVideo && t.enabled()) return &t;
    return nullptr;
}

// `track` must be the element of movie.tracks() itself: it is told from the others by address, so
// a copy would have its own box listed as hidden.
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
    // A compressed movie box has no file offsets to give (0): the demuxer
    // reads the inflated box itself, every track in it.
    for (const movie::Track& t : movie.tracks())
        if (&t != &track && t.boxOffset != 0) hidden.push_back(t.boxOffset);
    // Taken only once the list is complete, as push_back may move its storage.
    request.hidden_boxes = hidden.data();
    request.hidden_box_count = static_cast<uint32_t>(hidden.size());
    if (auto entry = visualSampleEntry(track, 1)) {
        request.coded_width = entry->width;
        request.coded_height = entry->height;
    }
    return request;
}

std::unique_ptr<Frame> currentFrame(const movie::Movie& movie) {
    const movie::Track* track = firstEnabledVideoTrack(movie);
    if (!track || !sampleTablesFit(movie, *track)) return nullptr;
    const movie::QTTime now = movie.currentTime();
    auto position = mediaPositionAt(*track, now.timeValue, now.timeScale, movie.duration().timeValue);
    if (!position) return nullptr;
    // Declared here so that the list outlives the grabFrame call, whose request points into it.
    std::vector<uint64_t> hidden;
    return grabFrame(frameRequest(movie, *track, *position, hidden));
}

}  // namespace picture
