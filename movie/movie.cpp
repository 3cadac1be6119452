#include "movie/movie.h"

#include "movie/box.h"
#include "movie/boxes.h"
#include "movie/timecode_media.h"
#include "timecode/int128.h"

#include <algorithm>
#include <limits>
#include <new>
#include <zlib.h>

namespace movie {

namespace {

// Limits on what a movie may hold before we call it damaged. Real movies stay
// far below them; they keep a hostile file from making us walk much.
constexpr size_t kMaxTopLevelBoxes = 4096;  // before the movie box is found
constexpr size_t kMaxMovieChildren = 65536; // tracks and other boxes in moov
constexpr size_t kMaxTrackChildren = 256;

// The first box of a type among its siblings is the box; later copies are
// passed over. (One rule for every box, as FFmpeg has it for moov and the
// chunk tables; a second copy never changes an answer.)
struct FirstOf {
    bool seen = false;
    bool take() { return !seen && (seen = true); }
};

// cmov: dcom names the compressor, cmvd holds the inflated size (u32) and the
// zlib stream. The result is a movie box (or, as some writers have it, the
// children of one).
Result<std::vector<std::byte>> inflateMovieBox(std::span<const std::byte> cmov) {
    std::span<const std::byte> data;
    uint32_t compressor = 0;
    FirstOf dcom, cmvd;
    MOVIE_TRY(forEachBox(cmov, kMaxTrackChildren, "moov/cmov", [&](const BoxHeader& b, Bytes payload) -> Status {
        if (b.type == fourcc("dcom") && dcom.take()) {
            if (payload.size() < 4) return Error{ErrorKind::Truncated, "moov/cmov/dcom"};
            compressor = uint32_t(bigEndian(payload, 0, 4));
        } else if (b.type == fourcc("cmvd") && cmvd.take()) {
            data = payload;
        }
        return Ok{};
    }));
    if (compressor != fourcc("zlib")) return Error{ErrorKind::Unsupported, "moov/cmov/dcom"};
    if (data.size() < 4) return Error{ErrorKind::Truncated, "moov/cmov/cmvd"};
    const uint64_t size = bigEndian(data, 0, 4);
    if (size > kMaxInflatedMovieBox) return Error{ErrorKind::TooLarge, "moov/cmov/cmvd"};
    std::vector<std::byte> out(static_cast<size_t>(size));
    uLongf length = uLongf(size);
    const auto* in = reinterpret_cast<const Bytef*>(data.data() + 4);
    if (::uncompress(reinterpret_cast<Bytef*>(out.data()), &length, in, uLong(data.size() - 4)) != Z_OK ||
        length != size)
        return Error{ErrorKind::Invalid, "moov/cmov/cmvd"};
    return out;
}

}  // namespace

Status Movie::readTrack(std::span<const std::byte> trak, uint64_t fileOffset) {
    Track t;
    t.boxOffset = fileOffset;
    FirstOf tkhd, edts, mdia;
    MOVIE_TRY(forEachBox(trak, kMaxTrackChildren, "moov/trak", [&](const BoxHeader& b, Bytes payload) -> Status {
        if (b.type == fourcc("tkhd") && tkhd.take()) {
            auto h = readTkhd(payload);
            if (!h) return h.error();
            t.flags = h->flags;
            t.trackID = h->trackID;
            t.duration = int64_t(std::min<uint64_t>(h->duration, uint64_t(std::numeric_limits<int64_t>::max())));
            t.width = h->width;
            t.height = h->height;
        } else if (b.type == fourcc("edts") && edts.take()) {
            FirstOf elst;
            return forEachBox(payload, kMaxTrackChildren, "moov/trak/edts", [&](const BoxHeader& e, Bytes p) -> Status {
                if (e.type == fourcc("elst") && elst.take()) {
                    t.hasEditList = true;
                    t.editList = p;
                }
                return Ok{};
            });
        } else if (b.type == fourcc("mdia") && mdia.take()) {
            FirstOf mdhd, hdlr, minf;
            return forEachBox(payload, kMaxTrackChildren, "moov/trak/mdia", [&](const BoxHeader& m, Bytes p) -> Status {
                if (m.type == fourcc("mdhd") && mdhd.take()) {
                    auto h = readMdhd(p);
                    if (!h) return h.error();
                    t.mediaTimeScale = h->timeScale;
                    t.mediaDuration = h->duration;
                } else if (m.type == fourcc("hdlr") && hdlr.take()) {
                    // mdia's own handler names the media type (minf's data
                    // handler is a level deeper and never seen here).
                    auto h = readHdlr(p);
                    if (!h) return h.error();
                    t.handlerType = *h;
                } else if (m.type == fourcc("minf") && minf.take()) {
                    t.minf = p;
                    t.hasMinf = true;
                }
                return Ok{};  // udta and others: skipped by size
            });
        }
        return Ok{};  // tref, udta, load, later copies: skipped by size
    }));
    tracks_.push_back(std::move(t));
    return Ok{};
}

Status Movie::readMovieBox(std::span<const std::byte> payload, int depth) {
    return forEachBox(payload, kMaxMovieChildren, "moov", [&](const BoxHeader& b, Bytes p) -> Status {
        if (b.type == fourcc("mvhd")) {
            if (haveHeader_) return Ok{};
            auto h = readMvhd(p);
            if (!h) return h.error();
            haveHeader_ = true;
            movieTimeScale_ = int32_t(h->timeScale);
            movieDuration_ = int64_t(h->duration);
        } else if (b.type == fourcc("trak")) {
            return readTrack(p, depth == 0 ? moovPayloadOffset_ + b.offset : 0);
        } else if (b.type == fourcc("cmov") && depth == 0 && !haveHeader_ && tracks_.empty()) {
            auto inflated = inflateMovieBox(p);
            if (!inflated) return inflated.error();
            inflated_ = std::move(*inflated);
            std::span<const std::byte> moov(inflated_);
            // The inflated bytes are a whole movie box, or its children.
            if (auto h = readBoxHeader(moov, 0); h && h->type == fourcc("moov") && h->size == moov.size())
                moov = moov.subspan(size_t(h->payloadOffset()));
            return readMovieBox(moov, depth + 1);
        }
        return Ok{};
    });
}

std::unique_ptr<Movie> Movie::initWithFile(const std::string& path, OpenError* error) {
    auto fail = [&](Error e, std::string what = {}) -> std::unique_ptr<Movie> {
        if (error) {
            error->error = e;
            error->what = what.empty() ? std::string(kindText(e.kind)) + " " + e.box : what;
        }
        return nullptr;
    };
    // Allocation failures are answers too: the programs say "cannot open"
    // rather than abort.
    try {
        auto file = File::open(path);
        if (!file) return fail({ErrorKind::IO, ""}, "cannot open a regular file");
        if (file->size() == 0) return fail({ErrorKind::Truncated, ""}, "empty file");

        // Top-level boxes may come in any order; the first movie box is the movie.
        std::optional<BoxHeader> moov;
        uint64_t offset = 0;
        for (size_t n = 0; !moov && n < kMaxTopLevelBoxes; ++n) {
            auto box = readBoxHeader(*file, offset, file->size());
            if (!box) break;
            if (box->type == fourcc("moov")) moov = box;
            offset = box->end();
        }
        if (!moov) return fail({ErrorKind::Invalid, "moov"}, "no movie box");
        if (moov->payloadSize() > kMaxMovieBox) return fail({ErrorKind::TooLarge, "moov"});

        std::unique_ptr<Movie> m(new Movie());
        m->path_ = path;
        auto map = Mapping::of(*file, moov->payloadOffset(), moov->payloadSize());
        if (!map) return fail(map.error());
        m->moovMap_ = std::move(*map);
        m->moovPayloadOffset_ = moov->payloadOffset();
        if (auto s = m->readMovieBox(m->moovMap_->bytes(), 0); !s) return fail(s.error());
        if (!m->haveHeader_) return fail({ErrorKind::Invalid, "moov/mvhd"}, "no movie header");
        m->file_ = std::move(file);
        if (auto s = m->readEditLists(); !s) return fail(s.error());
        return m;
    } catch (const std::bad_alloc&) {
        return fail({ErrorKind::TooLarge, ""}, "out of memory");
    }
}

// Only the tracks an answer uses have their edit lists read.
Status Movie::readEditLists() {
    const Track* timecode = nullptr;
    const Track* video = nullptr;
    for (const Track& t : tracks_) {
        if (!timecode && t.handlerType == QTMediaTypeTimeCode) timecode = &t;
        if (!video && t.handlerType == QTMediaTypeVideo && t.enabled()) video = &t;
    }
    for (Track& t : tracks_) {
        if ((&t != timecode && &t != video) || !t.hasEditList) continue;
        auto edits = readElst(t.editList);
        if (!edits) return edits.error();
        t.edits = std::move(*edits);
    }
    return Ok{};
}

Movie::~Movie() = default;

void Movie::setCurrentTime(QTTime t) {
    int64_t v = t.timeValue;
    if (t.timeScale != movieTimeScale_) {
        if (t.timeScale <= 0) return;
        // Exact conversion, rounding toward negative infinity; the clamp below
        // keeps any result inside the movie.
        int128 n = static_cast<int128>(t.timeValue) * movieTimeScale_;
        int128 q = n / t.timeScale;
        if (n % t.timeScale != 0 && n < 0) --q;
        v = q > movieDuration_ ? movieDuration_ : q < 0 ? 0 : static_cast<int64_t>(q);
    }
    position_ = std::clamp<int64_t>(v, 0, movieDuration_);
}

std::vector<const Track*> Movie::tracksOfMediaType(uint32_t handlerType) const {
    std::vector<const Track*> out;
    for (const Track& t : tracks_)
        if (t.handlerType == handlerType) out.push_back(&t);
    return out;
}

TimecodeMediaHandler* Movie::GetMediaHandler(const Track* track) {
    if (!track || track->handlerType != QTMediaTypeTimeCode) return nullptr;
    for (auto& [t, h] : handlers_)
        if (t == track) return h.get();
    handlers_.emplace_back(track, std::make_unique<TimecodeMediaHandler>(*this, *track));
    return handlers_.back().second.get();
}

}  // namespace movie
