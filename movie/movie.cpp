#include "movie/movie.h"

#include "base/int128.h"
#include "movie/box.h"
#include "movie/boxes.h"
#include "movie/inflate.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace movie {

namespace {

// Limits on what a movie may hold before we call it damaged. Real movies stay
// far below them; they keep a hostile file from making us walk much.
constexpr size_t kMaxTopLevelBoxes = 4096;   // before the movie box is found
constexpr size_t kMaxMovieChildren = 65536;  // tracks and other boxes in moov
constexpr size_t kMaxTrackChildren = 4096;
constexpr size_t kDropTrackPages = size_t{64} << 10;
// Edit-list entries read at the open, over every track: a real track has a
// handful, and four tracks of kMaxEditListEntries fit.
constexpr uint64_t kMaxEditsRead = uint64_t{4} * kMaxEditListEntries;

// The first box of a type among its siblings is the box; later copies are
// passed over. (One rule for every box, as FFmpeg has it for moov and the
// chunk tables; a second copy never changes an answer.)
struct FirstOf {
    bool seen = false;
    bool take() { return !seen && (seen = true); }
};

// cmov: dcom names the compressor, cmvd holds the inflated size (u32) and the
// zlib stream. The result is a movie box (or, as some writers have it, the
// children of one). `at`: where cmov's bytes lie in `file`, which the stream is
// read from rather than touched in the mapping (whose pages would stay).
Result<Inflated> inflateMovieBox(std::span<const std::byte> cmov, const File& file, uint64_t at) {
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
    const Bytes stream = data.subspan(4);
    const uint64_t streamAt = at + uint64_t(stream.data() - cmov.data());
    return inflateZlib(
        stream.size(),
        [&](uint64_t offset, std::span<std::byte> out) { return file.readAt(streamAt + offset, out); }, size,
        "moov/cmov/cmvd");
}

}  // namespace

// Where bytes of the mapped movie box lie in the file; nullopt for bytes in
// memory (an inflated movie box).
std::optional<uint64_t> Movie::fileOffsetOf(Bytes p) const {
    if (!moovMap_ || compressed()) return std::nullopt;
    const Bytes all = moovMap_->bytes();
    if (p.data() < all.data() || p.data() > all.data() + all.size()) return std::nullopt;
    return moovPayloadOffset_ + uint64_t(p.data() - all.data());
}

// The first bytes of a small box (a header box: its fields lie in the first
// 256 bytes), read from the file rather than touched in the mapping.
Bytes Movie::load(Bytes p) const { return front(p, std::min<size_t>(p.size(), 256)); }

namespace {
// A read of a KiB costs what a read of a box header does, and holds the
// header boxes at the start of a track as writers lay them out (some 250
// bytes). Reads that follow each other (small tracks one after the other, a
// container of many boxes) take twice as much each time, up to what is still
// cheap to copy; a read far from the one before (the next track's header
// past a large sample table) starts small again.
constexpr uint64_t kFirstWindow = 1024;
constexpr uint64_t kLargestWindow = uint64_t{64} << 10;
}  // namespace

// The first n bytes of p (n <= p.size()). Where p lies in the mapped movie
// box they come from a window read from the file: a track's header boxes
// lie at its start, so a read at the track takes them all, and the pages
// of the mapping are left untouched. Empty when the file cannot be read.
Bytes Movie::front(Bytes p, size_t n) const {
    const auto at = fileOffsetOf(p);
    if (!at || n > kLargestWindow) return p.first(n);
    Window& w = window_;
    if (*at >= w.at && *at - w.at <= w.size && n <= w.size - (*at - w.at))
        return Bytes(w.bytes.get() + (*at - w.at), n);
    if (!w.bytes) w.bytes.reset(new std::byte[kLargestWindow]);  // not cleared: read over at once
    const bool next = w.size > 0 && *at >= w.at && *at - w.at <= w.size + kFirstWindow;
    const uint64_t want = next ? std::min(2 * w.size, kLargestWindow) : kFirstWindow;
    const uint64_t end = moovPayloadOffset_ + moovMap_->bytes().size();
    const uint64_t size = std::min(std::max<uint64_t>(want, n), end - *at);
    w.size = 0;
    if (!file_->readAt(*at, std::span(w.bytes.get(), size_t(size)))) return {};
    w.at = *at;
    w.size = size;
    return Bytes(w.bytes.get(), n);
}

Status Movie::readTrack(std::span<const std::byte> trak, uint64_t fileOffset) {
    Track t;
    t.boxOffset = fileOffset;
    FirstOf tkhd, edts, mdia;
    MOVIE_TRY(walk(trak, kMaxTrackChildren, "moov/trak", [&](const BoxHeader& b, Bytes payload) -> Status {
        if (b.type == fourcc("tkhd") && tkhd.take()) {
            auto h = readTkhd(load(payload));
            if (!h) return h.error();
            t.flags = h->flags;
            t.trackID = h->trackID;
            t.duration = int64_t(std::min<uint64_t>(h->duration, uint64_t(std::numeric_limits<int64_t>::max())));
            t.width = h->width;
            t.height = h->height;
        } else if (b.type == fourcc("edts") && edts.take()) {
            FirstOf elst;
            return walk(payload, kMaxTrackChildren, "moov/trak/edts", [&](const BoxHeader& e, Bytes p) -> Status {
                if (e.type == fourcc("elst") && elst.take()) {
                    t.hasEditList = true;
                    t.editList = p;
                }
                return Ok{};
            });
        } else if (b.type == fourcc("mdia") && mdia.take()) {
            FirstOf mdhd, hdlr, minf;
            return walk(payload, kMaxTrackChildren, "moov/trak/mdia", [&](const BoxHeader& m, Bytes p) -> Status {
                if (m.type == fourcc("mdhd") && mdhd.take()) {
                    auto h = readMdhd(load(p));
                    if (!h) return h.error();
                    t.mediaTimeScale = h->timeScale;
                    t.mediaDuration = h->duration;
                } else if (m.type == fourcc("hdlr") && hdlr.take()) {
                    // mdia's own handler names the media type (minf's data
                    // handler is a level deeper and never seen here).
                    auto h = readHdlr(load(p));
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
    return walk(payload, kMaxMovieChildren, "moov", [&](const BoxHeader& b, Bytes p) -> Status {
        if (b.type == fourcc("mvhd")) {
            if (haveHeader_) return Ok{};
            auto h = readMvhd(load(p));
            if (!h) return h.error();
            haveHeader_ = true;
            movieTimeScale_ = h->timeScale;
            movieDuration_ = int64_t(h->duration);
        } else if (b.type == fourcc("trak")) {
            MOVIE_TRY(readTrack(p, depth == 0 ? moovPayloadOffset_ + b.offset : 0));
            // A large track gives its pages back once its headers are read: a
            // fault may map many pages at once (large folios), and what an
            // answer needs of it later faults in again on its own.
            if (!compressed() && p.size() >= kDropTrackPages) dropPages(p);
            return Ok{};
        } else if (b.type == fourcc("mvex") && !fragmented_) {
            fragmented_ = true;
            FirstOf mehd;
            return walk(p, kMaxMovieChildren, "moov/mvex", [&](const BoxHeader& e, Bytes ep) -> Status {
                if (e.type == fourcc("mehd") && mehd.take()) {
                    auto d = readMehd(load(ep));
                    if (!d) return d.error();
                    mehdDuration_ = *d;
                } else if (e.type == fourcc("trex")) {
                    auto t = readTrex(load(ep));
                    if (!t) return t.error();
                    trex_.push_back(*t);
                }
                return Ok{};
            });
        } else if (b.type == fourcc("cmov") && depth == 0 && !haveHeader_ && tracks_.empty()) {
            // (at depth 0 the movie box is the file's, mapped)
            const auto at = fileOffsetOf(p);
            if (!at) return Error{ErrorKind::Invalid, "moov/cmov"};
            auto inflated = inflateMovieBox(p, *file_, *at);
            if (!inflated) return inflated.error();
            inflated_ = std::move(*inflated);
            std::span<const std::byte> moov(inflated_.bytes());
            // The inflated bytes are a whole movie box, or its children.
            if (auto h = readBoxHeader(moov, 0); h && h->type == fourcc("moov") && h->size == moov.size())
                moov = moov.subspan(size_t(h->payloadOffset()));
            return readMovieBox(moov, depth + 1);
        }
        return Ok{};
    });
}

Result<Movie> Movie::open(const std::string& path) { return read(path, nullptr); }

Result<Movie> Movie::open(std::span<const std::byte> bytes) { return read({}, &bytes); }

Result<Movie> Movie::read(const std::string& path, const std::span<const std::byte>* bytes) {
    auto file = bytes ? File::inMemory(*bytes) : File::open(path);
    if (!file) return Error{ErrorKind::IO, ""};  // not a readable regular file
    if (file->size() == 0) return Error{ErrorKind::Truncated, ""};
    const File& f = *file;

    // Top-level boxes may come in any order; the first movie box is the movie.
    std::optional<BoxHeader> moov;
    uint64_t offset = 0;
    for (size_t n = 0; !moov && n < kMaxTopLevelBoxes; ++n) {
        auto box = readBoxHeader(f, offset, f.size());
        if (!box) break;
        if (box->type == fourcc("moov")) moov = box;
        offset = box->end();
    }
    if (!moov) return Error{ErrorKind::Invalid, "moov"};
    if (moov->payloadSize() > kMaxMovieBox) return Error{ErrorKind::TooLarge, "moov"};

    Movie m;
    m.path_ = path;
    auto map = Mapping::of(f, moov->payloadOffset(), moov->payloadSize());
    if (!map) return map.error();
    m.moovMap_ = std::move(*map);
    m.moovPayloadOffset_ = moov->payloadOffset();
    m.file_ = std::move(file);
    if (auto s = m.readMovieBox(m.moovMap_->bytes(), 0); !s) return s.error();
    m.window_ = {};
    if (!m.haveHeader_) return Error{ErrorKind::Invalid, "moov/mvhd"};
    if (m.fragmented_) {
        m.fragments_.emplace(*m.file_, moov->end(), std::move(m.trex_), m.mehdDuration_);
        if (auto s = m.fragments_->readAtOpen(m.tracks_); !s) return s.error();
    }
    if (auto s = m.readEditLists(); !s) return s.error();
    if (m.fragments_)
        m.movieDuration_ = m.fragments_->movieDuration(m.tracks_, m.movieDuration_, m.movieTimeScale_);
    if (m.file_->changed()) return Error{ErrorKind::IO, "moov"};  // the file shrank while it was read
    return m;
}

// Only the tracks an answer uses have their edit lists read: the first
// enabled video track's (a grab's), then every timecode track's, while the
// entries read stay within kMaxEditsRead. A damaged list of the first of
// each fails the open, as it fails what the modes and a grab answer; a later
// timecode track's, or one past the cap, is left unread (Track::editsRead),
// and that track alone refuses to answer.
Status Movie::readEditLists() {
    uint64_t entries = 0;
    auto read = [&](Track& t, bool first) -> Status {
        if (!t.hasEditList || t.editsRead) return Ok{};
        auto edits = readElst(t.editList);
        if (!edits) {
            if (first) return edits.error();
            return Ok{};
        }
        if (edits->size() > kMaxEditsRead - entries) return Ok{};
        entries += edits->size();
        t.edits = std::move(*edits);
        t.editsRead = true;
        return Ok{};
    };
    for (Track& t : tracks_)
        if (t.handlerType == QTMediaTypeVideo && t.enabled()) {
            MOVIE_TRY(read(t, true));
            break;
        }
    bool first = true;
    for (Track& t : tracks_)
        if (t.handlerType == QTMediaTypeTimeCode) {
            MOVIE_TRY(read(t, first));
            first = false;
        }
    return Ok{};
}

Result<const TrackFragments*> Movie::fragmentsOf(const Track& track) {
    if (!fragments_) return &track.fragments;
    const std::less<const Track*> before;
    if (before(&track, tracks_.data()) || !before(&track, tracks_.data() + tracks_.size()))
        return Error{ErrorKind::Invalid, "moov/trak"};  // another movie's
    return fragments_->fragmentsOf(tracks_, size_t(&track - tracks_.data()));
}

Movie::~Movie() = default;
Movie::Movie(Movie&&) noexcept = default;
Movie& Movie::operator=(Movie&&) noexcept = default;

std::optional<int64_t> Movie::unitsOf(MovieTime t) const {
    int64_t v = t.value;
    if (t.scale != movieTimeScale_) {
        if (t.scale == 0) return std::nullopt;
        // Rounded down; beyond 64 bits it is past one end of the movie.
        v = rescale(t.value, t.scale, movieTimeScale_, Rounding::Down).value_or(t.value < 0 ? 0 : movieDuration_);
    }
    return std::clamp<int64_t>(v, 0, movieDuration_);
}


std::vector<const Track*> Movie::tracksOfMediaType(uint32_t handlerType) const {
    std::vector<const Track*> out;
    for (const Track& t : tracks_)
        if (t.handlerType == handlerType) out.push_back(&t);
    return out;
}

Movie::Attachment* Movie::attachment(const Track& track) const {
    for (const auto& [t, a] : attachments_)
        if (t == &track) return a.get();
    return nullptr;
}

Movie::Attachment& Movie::attach(const Track& track, std::unique_ptr<Attachment> attachment) {
    attachments_.emplace_back(&track, std::move(attachment));
    return *attachments_.back().second;
}

}  // namespace movie
