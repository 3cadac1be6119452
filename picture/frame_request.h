// The frame a player shows at the movie's position: the movie's first enabled
// video track, its edit list applied in exact integer arithmetic, then the
// picture module for the sample at that media time.
#pragma once

#include "picture/loader.h"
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
std::optional<MediaPosition> mediaPositionAt(const movie::Track& track, int64_t movieTime, TimeScale movieTimeScale,
                                             int64_t movieDuration);

// The movie's first enabled video track, or nullptr.
const movie::Track* firstEnabledVideoTrack(const movie::Movie& movie);

// What a request points into: the other tracks' boxes (for the module's own
// demuxer to skip) and the packets of the run. It must outlive the request.
struct RequestParts {
    std::vector<uint64_t> hidden;
    std::vector<fsp_packet> packets;
};

// The picture module's request for the picture that `track` of `movie` shows
// at `position`: the run of samples that decodes it and the sample
// description they share. nullopt where no picture is shown there, and where
// the track's samples do not fit (tables whose counts disagree, a sample of
// the run outside the file, more than kMaxPictureSamples of them, a run past
// kMaxRunSamples).
// Where the run's samples do not all have the shown one's description, the
// request carries no packets: the module demuxes the track itself.
std::optional<fsp_frame_request> frameRequest(movie::Movie& movie, const movie::Track& track,
                                              const MediaPosition& position, RequestParts& parts);

// The frame of the first enabled video track shown at `t`, clamped into the
// movie, at the track's display size; nullptr where no picture is shown (no
// such track, an empty edit, before the first sample), or when the module is
// missing or fails.
std::unique_ptr<Frame> frameAt(movie::Movie& movie, movie::MovieTime t);

}  // namespace picture
