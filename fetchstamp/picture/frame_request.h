// The frame a player shows at the movie's position: the movie's first enabled
// video track, its edit list applied in exact integer arithmetic, then the
// picture module for the sample at that media time.
#pragma once

#include "fetchstamp/picture/loader.h"
#include "movie/movie.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace picture {

// Where a movie time falls in a track's media.
struct MediaPosition {
    int64_t mediaTime = 0;  // media units
    // At or after the movie's end: the track's last frame, even where the
    // media time lies past its last sample.
    bool holdLast = false;

    bool operator==(const MediaPosition&) const = default;
};

// The media time that `track` shows at movie time `movieTime` (units of
// `movieTimeScale`, in a movie `movieDuration` units long). nullopt in an
// empty edit, beyond the edits (or, without an edit list, beyond the media),
// and for a track that cannot be mapped (no media time scale, a negative
// rate). At or after the movie's end: the last media time that the last
// non-empty edit shows, with holdLast set.
std::optional<MediaPosition> mediaPositionAt(const movie::Track& track, int64_t movieTime,
                                             int64_t movieTimeScale, int64_t movieDuration);

// The movie's first enabled video track, or nullptr.
const movie::Track* firstEnabledVideoTrack(const movie::Movie& movie);

// The picture module's request for the picture that `track` of `movie` shows
// at `position`. It points into `hidden` (the other tracks' boxes, which the
// demuxer is to skip), which must outlive it.
fsp_frame_request frameRequest(const movie::Movie& movie, const movie::Track& track,
                               const MediaPosition& position, std::vector<uint64_t>& hidden);

// The frame of the first enabled video track shown at the movie's current
// position, at the track's display size; nullptr where no picture is shown
// (no such track, an empty edit, before the first sample), or when the module
// is missing or fails.
std::unique_ptr<Frame> currentFrame(const movie::Movie& movie);

}  // namespace picture
