/*
 * Turns a movie time into one video frame: the time becomes a position in the media of the first
 * enabled video track, the samples around it are found and checked against the file's size, and a
 * request with the file descriptor, track figures, codec setup and packets goes to grabFrame. A
 * step that yields nothing ends the chain, and frameAt then returns null. The request points into
 * a RequestParts owned by the caller, so those parts must stay alive and unchanged until the
 * request has been used.
 */
#include "picture/frame_request.h"

#include "picture/packet_run.h"
#include "picture/sample_check.h"
#include "picture/sample_description.h"

#include "movie/edit_list.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace picture {

// Maps a movie time through the track's edit list to a time in the track's own media scale. The
// result is nullopt when the scale is out of range, the timeline cannot be built or nothing is
// shown at that time.
std::optional<MediaPosition> mediaPositionAt(const movie::Track& track, int64_t movieTime, TimeScale movieTimeScale,
                                             int64_t movieDuration) {
    if (movieTimeScale == 0 || movieTimeScale > kMaxMovieScale) return std::nullopt;
    // The duration is unsigned 64-bit: clamping it first keeps the cast from turning a huge value
    // negative.
    const auto mediaLength = static_cast<int64_t>(
        std::min<uint64_t>(track.mediaDuration, uint64_t(std::numeric_limits<int64_t>::max())));
    auto timeline = movie::Timeline::of(track.edits, track.hasEditList, {mediaLength, track.mediaTimeScale},
                                        {movieDuration, movieTimeScale});
    if (!timeline) return std::nullopt;
    auto shown = timeline->shownAt(movieTime);
    if (!shown) return std::nullopt;
    // At the end: the frame whose span holds the instant before it; a dwell
    // holds its one media time.
    const bool dwell = shown->segment->rate == 0;
    auto t = shown->atEnd && !dwell ? shown->media.before() : shown->media.floor();
    if (!t) return std::nullopt;
    // holdLast reports the end for a dwell too, although its media time was floored and not
    // stepped back.
    return MediaPosition{*t, shown->atEnd};
}

const movie::Track* firstEnabledVideoTrack(const movie::Movie& movie) {
    for (const movie::Track& t : movie.tracks())
        if (t.handlerType == movie::QTMediaTypeVideo && t.enabled()) return &t;
    return nullptr;
}

namespace {

fsp_codec_config codecConfig(const movie::VisualSampleEntry& e) {
    fsp_codec_config c{};
    c.format = e.format;
    c.width = e.width;
    c.height = e.height;
    c.depth = e.depth;
    // The configuration box of the codec, as the sample entry's format names
    // it; glbl for the others.
    const bool h264 = e.format == movie::fourcc("avc1") || e.format == movie::fourcc("avc3");
    std::optional<movie::Bytes> extradata = e.glbl;
    // Later choices win: glbl is the default, avcC or hvcC replaces it when the format matches,
    // and an esds box replaces either.
    if (h264 && e.avcC) extradata = e.avcC;
    if ((e.format == movie::fourcc("hvc1") || e.format == movie::fourcc("hev1")) && e.hvcC) extradata = e.hvcC;
    if (e.esds) {
        c.object_type = e.esds->objectType;
        extradata = e.esds->specificInfo;
    }
    if (extradata) {
        c.extradata = reinterpret_cast<const uint8_t*>(extradata->data());
        c.extradata_size = static_cast<uint32_t>(std::min<size_t>(extradata->size(), UINT32_MAX));
    }
    if (e.fiel) {
        c.field_count = e.fiel->count;
        c.field_order = e.fiel->order;
    }
    // Zero would mean a known false, so -1 stands for a range the entry does not give.
    c.full_range = -1;
    if (e.colr) {
        c.has_colour = 1;
        c.primaries = e.colr->primaries;
        c.transfer = e.colr->transfer;
        c.matrix = e.colr->matrix;
    }
    // FFmpeg's H.264 decoder takes no range from ACLR: neither do we.
    const std::optional<bool> range = !h264 ? e.fullRange : e.colr ? e.colr->fullRange : std::nullopt;
    if (range) c.full_range = *range ? 1 : 0;
    if (e.pasp) {
        c.pixel_aspect_h = e.pasp->h;
        c.pixel_aspect_v = e.pasp->v;
    }
    return c;
}

fsp_packet packetOf(const movie::PictureSample& s) {
    fsp_packet p{};
    p.offset = s.offset;
    p.size = s.size;
    p.key = s.sync ? 1 : 0;
    p.dts = s.decodeTime;
    // Only a sample that is never shown overflows; it decodes after all.
    p.pts = presentationTime(s).value_or(INT64_MAX);
    p.duration = s.duration;
    return p;
}

}  // namespace

// The track must be the very element of movie.tracks(), not a copy: the loop over hidden boxes
// tells it apart by address, and a copy would put the requested track's own box on the list.
std::optional<fsp_frame_request> frameRequest(movie::Movie& movie, const movie::Track& track,
                                              const MediaPosition& position, RequestParts& parts) {
    auto samples = fittingSamples(movie, track);
    if (!samples) return std::nullopt;
    auto run = packetRunNear(*samples, position.mediaTime, position.holdLast);
    if (!run) return std::nullopt;
    // The samples decoded lie inside the file: one past its end is damage,
    // never another frame. So is the track's last sample: a file cut short
    // loses its last samples first, and no frame of a cut track is saved.
    const uint64_t fileSize = movie.file().size();
    for (const movie::PictureSample& s : run->samples)
        if (!movie::PictureSamples::inFile(s, fileSize)) return std::nullopt;
    if (!samples->lastInFile(fileSize)) return std::nullopt;

    fsp_frame_request request{};
    request.size = sizeof request;
    request.fd = movie.file().descriptor();
    request.track_id = track.trackID;
    request.media_time_scale = track.mediaTimeScale;
    request.media_time = position.mediaTime;
    request.hold_last = position.holdLast ? 1 : 0;
    // 16.16 to whole pixels, to nearest.
    request.display_width = static_cast<uint32_t>((uint64_t{track.width} + 0x8000) >> 16);
    // Adding half a pixel before the shift rounds: 1080.5 is 0x04388000, plus 0x8000 gives
    // 0x04390000, so 1081. The sum is 64-bit so that a size near the top of the range cannot wrap
    // to 0.
    request.display_height = static_cast<uint32_t>((uint64_t{track.height} + 0x8000) >> 16);
    parts.hidden.clear();
    // A compressed movie box has no file offsets to give (0): the demuxer
    // reads the inflated box itself, every track in it.
    for (const movie::Track& t : movie.tracks())
        if (&t != &track && t.boxOffset != 0) parts.hidden.push_back(t.boxOffset);
    request.hidden_boxes = parts.hidden.data();
    request.hidden_box_count = static_cast<uint32_t>(parts.hidden.size());
    const movie::SampleTable& table = samples->table();
    request.sample_count = samples->count();
    // The first operand is widened so the whole sum is done in 64 bits. A fixed sample size has no
    // per-sample entries and adds 0.
    request.table_entries = uint64_t{table.stts.size()} + table.stsc.size() + table.chunks.size() +
                            (table.stsz.fixedSize ? 0 : table.stsz.count) + (table.ctts ? table.ctts->size() : 0) +
                            (table.stss ? table.stss->size() : 0) +
                            (table.fragments() ? table.fragments()->runs.size() : 0);

    parts.packets.clear();
    // The shown sample's description picks the coded size and codec; the other samples of the run
    // may use a different one.
    const uint32_t description = run->samples[run->shown].description;
    auto entry = visualSampleEntry(samples->table(), description);
    if (entry) {
        request.coded_width = entry->width;
        request.coded_height = entry->height;
        request.codec = codecConfig(*entry);
    }
    const bool oneDescription = std::all_of(run->samples.begin(), run->samples.end(),
                                            [&](const movie::PictureSample& s) {
                                                return s.description == description;
                                            });
    // One codec setup can serve only samples of one description. Otherwise the packet pointer and
    // count stay zero from the initialiser, while the request is still returned.
    if (entry && oneDescription) {
        parts.packets.reserve(run->samples.size());
        for (const movie::PictureSample& s : run->samples) parts.packets.push_back(packetOf(s));
        request.packets = parts.packets.data();
        request.packet_count = static_cast<uint32_t>(parts.packets.size());
        // The index carries over unchanged because packets were pushed one for one in the order of
        // run->samples.
        request.shown = static_cast<uint32_t>(run->shown);
    }
    return request;
}

std::unique_ptr<Frame> frameAt(movie::Movie& movie, movie::MovieTime t) {
    const movie::Track* track = firstEnabledVideoTrack(movie);
    if (!track) return nullptr;
    const auto units = movie.unitsOf(t);
    if (!units) return nullptr;
    auto position = mediaPositionAt(*track, *units, movie.duration().scale, movie.duration().value);
    if (!position) return nullptr;
    // Declared in this scope so that the arrays the request points to outlive the grabFrame call.
    RequestParts parts;
    auto request = frameRequest(movie, *track, *position, parts);
    if (!request) return nullptr;
    return grabFrame(*request);
}

}  // namespace picture
