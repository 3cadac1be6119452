#include "movie/movie.h"

#include "base/int128.h"
#include "movie/box.h"
#include "movie/boxes.h"
#include "movie/inflate.h"

#include <algorithm>
#include <limits>

namespace movie {

namespace {

// Limits on what a movie may hold before we call it damaged. Real movies stay
// far below them; they keep a hostile file from making us walk much.
constexpr size_t kMaxTopLevelBoxes = 4096;   // before the movie box is found
constexpr size_t kMaxMovieChildren = 65536;  // tracks and other boxes in moov
constexpr size_t kMaxTrackChildren = 4096;
constexpr size_t kDropTrackPages = size_t{64} << 10;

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
    m.chooseTracks();
    if (m.fragmented_) {
        m.moovEnd_ = moov->end();
        if (auto s = m.readFragments(moov->end()); !s) return s.error();
    }
    if (auto s = m.readEditLists(); !s) return s.error();
    if (m.fragmented_) {
        if (auto s = m.fragmentDuration(); !s) return s.error();
    }
    if (m.file_->changed()) return Error{ErrorKind::IO, "moov"};  // the file shrank while it was read
    return m;
}

// The tracks an answer uses: the first timecode track, the first enabled video track.
void Movie::chooseTracks() {
    timecodeTrack_ = videoTrack_ = tracks_.size();
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const Track& t = tracks_[i];
        if (timecodeTrack_ == tracks_.size() && t.handlerType == QTMediaTypeTimeCode) timecodeTrack_ = i;
        if (videoTrack_ == tracks_.size() && t.handlerType == QTMediaTypeVideo && t.enabled()) videoTrack_ = i;
    }
}

// Only the tracks an answer uses have their edit lists read.
Status Movie::readEditLists() {
    for (size_t i : {timecodeTrack_, videoTrack_}) {
        if (i >= tracks_.size() || !tracks_[i].hasEditList || !tracks_[i].edits.empty()) continue;
        auto edits = readElst(tracks_[i].editList);
        if (!edits) return edits.error();
        tracks_[i].edits = std::move(*edits);
    }
    return Ok{};
}

namespace {
constexpr uint64_t kMaxMoofBox = uint64_t{16} << 20;
// Samples kept from fragments, over the kept tracks: a day at 600 fps.
constexpr uint64_t kMaxFragmentSamples = uint64_t{1} << 26;

// Where a track's media ends, for its last edit where that lasts 0: its last
// decode time, and for pictures as far past it as the edit's offset, which
// writers give as the composition delay of the first frame shown (FFmpeg's
// B-frames): the frames shown end that much later.
void runLastEditToEndOf(const Track& t, std::vector<Edit>& edits, TimeScale movieScale) {
    if (edits.empty()) return;
    int128 end = std::min<uint64_t>(t.mediaDuration, kI64Max);
    if (t.handlerType == QTMediaTypeVideo && edits.back().mediaTime > 0) end += edits.back().mediaTime;
    runLastEditToMediaEnd(edits, {static_cast<int64_t>(std::min<int128>(end, kI64Max)), t.mediaTimeScale},
                          movieScale);
}

// The bytes of the boxes after the movie box, asked for in file order. A read
// a fragment costs a system call and a copy: 5 ms for the 3,600 fragments of
// ffmpeg's two-hour movie. Where the boxes lie close together, as there (a
// moof every few pages), they are taken from a window mapped over the file
// instead: a fault maps some 16 pages of the file's cache at once, a few
// fragments' boxes. Where they lie apart (a box each MiB of a sparse file) a
// fault costs more than a read, and a map and an unmap with their fault as
// much as 20 reads: they are read. A window is mapped only after a run of
// reads each close after the bytes asked for before, and given up at the
// first box far after them; a window given up before it served what it cost
// makes the run needed for the next one twice as long, so boxes that come
// close in groups far apart stop bringing mappings after a few. What a
// window held is unmapped with it, so at most a window's pages stay.
class BoxBytes {
public:
    BoxBytes(const File& file, uint64_t from) : file_(file), end_(from) {}

    // The bytes [at, at + n) of the file (n <= size - at; `at` at or after
    // where the call before asked), valid until the next call that misses
    // them; nullopt when they cannot be read. A read takes `ahead` bytes
    // where there are as many.
    std::optional<Bytes> get(uint64_t at, uint64_t n, uint64_t ahead) {
        const bool close = at <= end_ || at - end_ <= kClose;
        end_ = std::max(end_, at + n);
        if (window_) {
            const Bytes w = window_->bytes();
            if (close && at - windowAt_ <= w.size() && n <= w.size() - (at - windowAt_)) {
                ++served_;
                return w.subspan(static_cast<size_t>(at - windowAt_), static_cast<size_t>(n));
            }
            window_.reset();  // passed, or far behind where the boxes now are
            if (!close)
                closeReadsNeeded_ = served_ < kPaidFor ? std::min(2 * closeReadsNeeded_, kMostCloseReads)
                                                       : kCloseReads;
        }
        if (at >= bufferAt_ && at - bufferAt_ <= buffer_.size() && n <= buffer_.size() - (at - bufferAt_))
            return Bytes(buffer_).subspan(static_cast<size_t>(at - bufferAt_), static_cast<size_t>(n));
        closeReads_ = close ? std::min(closeReads_ + 1, kMostCloseReads + 1) : 0;
        if (closeReads_ > closeReadsNeeded_) {
            const uint64_t size = std::min(std::max(n, kWindow), file_.size() - at);
            if (auto m = Mapping::of(file_, at, size, Mapping::Pages::Walked)) {
                window_ = std::move(*m);
                windowAt_ = at;
                served_ = 1;
                return window_->bytes().first(static_cast<size_t>(n));
            }
            closeReads_ = 0;  // no room for a mapping: read on
        }
        buffer_.resize(static_cast<size_t>(std::min(std::max(n, ahead), file_.size() - at)));
        if (!file_.readAt(at, buffer_)) return std::nullopt;
        bufferAt_ = at;
        return Bytes(buffer_).first(static_cast<size_t>(n));
    }

private:
    static constexpr uint64_t kClose = uint64_t{16} << 10;  // a quarter of what a fault maps
    static constexpr uint64_t kWindow = uint64_t{4} << 20;
    // close reads before a window; what it must serve to have paid for itself
    static constexpr uint64_t kCloseReads = 8, kMostCloseReads = 4096, kPaidFor = 64;
    const File& file_;
    uint64_t end_;  // of the bytes asked for so far
    uint64_t closeReads_ = 0, closeReadsNeeded_ = kCloseReads;
    uint64_t served_ = 0;  // boxes taken from the window
    std::optional<Mapping> window_;
    uint64_t windowAt_ = 0;
    std::vector<std::byte> buffer_;
    uint64_t bufferAt_ = 0;
};

// Asks for every line of `bytes` at once. A moof's boxes are read one after
// the other, each where the one before says; from a window, each would wait
// for memory in turn (2.3 ms for the two-hour movie's moofs, 0.9 ms so).
void prefetch(Bytes bytes) {
    for (size_t i = 0; i < bytes.size(); i += 64) __builtin_prefetch(bytes.data() + i);
}
}  // namespace

// The top-level boxes after the movie box: every moof, within the caps on
// boxes walked and bytes read (BoxBytes: read, or mapped where they lie close
// together). Each read takes a little more than a header, so that a small
// moof comes whole with the header after it: one read a fragment. Only the
// runs of the pass's track are kept, copied. Where no moof came for a few
// boxes, a read takes a header only.
//
// The index at the file's end (mfra, tfra) is not read: its entries need not
// name every fragment of a track (ISO 14496-12 8.8.10) and may name any
// offset, and only a visit to every moof could prove that they name all,
// which is this walk.
Status Movie::readFragments(uint64_t from) {
    startFragments();
    const uint64_t size = file_->size();
    // a read of up to this many bytes costs little more than one of 16
    constexpr uint64_t kReadAhead = 2048;
    uint64_t sinceMoof = 0;  // boxes walked since the last moof
    BoxBytes boxBytes(*file_, from);
    auto bytesAt = [&](uint64_t at, uint64_t n) { return boxBytes.get(at, n, sinceMoof <= 4 ? kReadAhead : 0); };
    // The box at `at`; nullopt at the file's end, before trailing bytes and
    // for a box that does not fit (the file's tail, cut short): no more fragments.
    auto headerAt = [&](uint64_t at) -> std::optional<BoxHeader> {
        const uint64_t left = size - at;
        if (left < kBoxHeaderSize) return std::nullopt;
        auto first = bytesAt(at, std::min(left, kLargeBoxHeaderSize));
        return first ? boxHeaderAt(*first, at, left) : std::nullopt;
    };
    uint64_t bytes = 0;
    std::optional<BoxHeader> box = headerAt(from);
    for (uint64_t n = 0; box && n < kMaxTopLevelAfterMovie; ++n) {
        const BoxHeader moof = *box;
        if (moof.type != fourcc("moof")) {
            ++sinceMoof;
            box = headerAt(moof.end());
            continue;
        }
        sinceMoof = 0;
        if (moof.payloadSize() > kMaxMoofBox || (bytes += moof.payloadSize()) > kMaxFragmentBytes)
            return Error{ErrorKind::TooLarge, "moof"};
        // the moof and the header after it, in one read
        const uint64_t after = std::min(size - moof.end(), kLargeBoxHeaderSize);
        const auto read = bytesAt(moof.payloadOffset(), moof.payloadSize() + after);
        if (!read) return Error{ErrorKind::IO, "moof"};
        prefetch(*read);
        box = headerAt(moof.end());  // from the same bytes
        // A whole moof with nothing whole after it: the file ends in its
        // fragment, as a recorder's file does after a power cut.
        MOVIE_TRY(readMovieFragment(moof, read->first(static_cast<size_t>(moof.payloadSize())), !box));
    }
    return finishPass();
}

// Where each track's fragments end, in decode order: the kept tracks' from
// their runs, the others' from their last traf or, where a traf went back in
// time, the latest end seen.
Status Movie::finishPass() {
    for (size_t i = 0; i < tracks_.size(); ++i) {
        if (pending_[i]) MOVIE_TRY(settle(i));
        TrackFragments& kept = pass_ == Pass::Pictures && i == videoTrack_ ? *pictureFragments_
                                                                           : tracks_[i].fragments;
        kept.seal();
        if (pass_ == Pass::Pictures) continue;
        tracks_[i].mediaDuration = std::max(
            {tracks_[i].mediaDuration, fragmentDecodeEnd_[i], fragmentLatestEnd_[i], kept.end});
    }
    return Ok{};
}

// moof: traf boxes, each a tfhd, maybe a tfdt, and trun boxes. Where each
// run's bytes start: its data offset from the base; without one, where the
// previous run ended. The base: tfhd's base data offset; else the moof itself
// for the first traf (and for every traf with default-base-is-moof); else
// where the previous traf's data ended.
Status Movie::readMovieFragment(const BoxHeader& moof, std::span<const std::byte> payload, bool cut) {
    uint64_t previousDataEnd = moof.offset;
    bool firstTraf = true;
    // a traf passed over just before, whose data end is not known yet
    Bytes previousTraf;
    size_t previousIndex = tracks_.size();
    return forEachBox(payload, kMaxMovieChildren, "moof", [&](const BoxHeader& b, Bytes traf) -> Status {
        if (b.type != fourcc("traf")) return Ok{};
        std::optional<TrackFragmentHeader> h;
        std::optional<uint64_t> decodeTime;
        MOVIE_TRY(forEachBox(traf, kMaxMovieChildren, "moof/traf", [&](const BoxHeader& c, Bytes p) -> Status {
            if (c.type == fourcc("tfhd") && !h) {
                auto r = readTfhd(p);
                if (!r) return r.error();
                h = *r;
            } else if (c.type == fourcc("tfdt") && !decodeTime) {
                auto r = readTfdt(p);
                if (!r) return r.error();
                decodeTime = *r;
            }
            return Ok{};
        }));
        if (!h) return Error{ErrorKind::Invalid, "moof/traf/tfhd"};
        const bool first = firstTraf;
        firstTraf = false;
        size_t index = tracks_.size();
        for (size_t i = 0; i < tracks_.size() && index == tracks_.size(); ++i)
            if (tracks_[i].trackID == h->trackID) index = i;
        if (index == tracks_.size()) return Ok{};  // a fragment of no track: passed over
        Track& track = tracks_[index];
        TrackExtends defaults;
        for (const TrackExtends& t : trex_)
            if (t.trackID == h->trackID) {
                defaults = t;
                break;
            }
        if (!h->baseDataOffset && !h->defaultBaseIsMoof() && !first && previousIndex < tracks_.size()) {
            auto totals = runTotals(previousTraf, *pending_[previousIndex]);
            if (!totals) return totals.error();
            previousDataEnd = totals->dataEnd;
        }
        previousIndex = tracks_.size();
        const uint64_t base = h->baseDataOffset                   ? *h->baseDataOffset
                              : (h->defaultBaseIsMoof() || first) ? moof.offset
                                                                  : previousDataEnd;
        FragmentRun shape;
        shape.description = h->descriptionIndex.value_or(defaults.descriptionIndex);
        shape.defaultDuration = h->duration.value_or(defaults.duration);
        shape.defaultSize = h->size.value_or(defaults.size);
        shape.defaultFlags = h->sampleFlags.value_or(defaults.flags);
        // A traf that goes back in time: where the one before ended may be
        // where the track ends.
        if (pending_[index] && (!decodeTime || *decodeTime < pending_[index]->decode)) MOVIE_TRY(settle(index));
        if (decodeTime && *decodeTime < fragmentDecodeEnd_[index])
            fragmentLatestEnd_[index] = std::max(fragmentLatestEnd_[index], fragmentDecodeEnd_[index]);
        uint64_t decode = decodeTime.value_or(fragmentDecodeEnd_[index]);
        const bool kept = pass_ == Pass::Pictures ? index == videoTrack_ : index == timecodeTrack_;
        if (index == videoTrack_ && !videoFirstDecode_)
            videoFirstDecode_ = decodeTime.value_or(fragmentDecodeEnd_[index]);
        TrackFragments& into = pass_ == Pass::Pictures ? *pictureFragments_ : track.fragments;
        uint64_t dataEnd = base;
        if (h->durationIsEmpty()) {
            pending_[index].reset();
            fragmentDecodeEnd_[index] = decode + shape.defaultDuration;
            return Ok{};
        }
        if (!kept && decodeTime) {
            // A track this pass does not keep: its runs tell only where it ends (in its
            // last fragment) and where its data ends (for a next traf that
            // starts there); they are read when one of those is asked.
            pending_[index] = PendingTraf{moof.payloadOffset() + uint64_t(traf.data() - payload.data()),
                                          traf.size(),
                                          base,
                                          decode,
                                          shape.defaultDuration,
                                          shape.defaultSize,
                                          cut};
            fragmentDecodeEnd_[index] = decode;
            previousTraf = traf;
            previousIndex = index;
            return Ok{};
        }
        MOVIE_TRY(forEachBox(traf, kMaxMovieChildren, "moof/traf", [&](const BoxHeader& c, Bytes p) -> Status {
            if (c.type != fourcc("trun")) return Ok{};
            auto run = readTrun(p);
            if (!run) return run.error();
            FragmentRun r = shape;
            r.run = *run;
            r.decodeStart = decode;
            const int128 start = run->dataOffset ? static_cast<int128>(base) + *run->dataOffset : dataEnd;
            if (start < 0 || start > kI64Max) return Error{ErrorKind::Invalid, "moof/traf/trun"};
            r.dataOffset = static_cast<uint64_t>(start);
            int128 duration = 0, size = 0;
            run->totals(r.defaultDuration, r.defaultSize, duration, size);
            if (auto fits = runFits(start, size, cut); !fits) return fits;
            if (static_cast<int128>(decode) + duration > kI64Max)
                return Error{ErrorKind::TooLarge, "moof/traf/trun"};
            r.duration = static_cast<uint64_t>(duration);
            dataEnd = static_cast<uint64_t>(start + size);
            decode += r.duration;
            if (kept && run->count > 0) {
                if ((into.samples += run->count) > kMaxFragmentSamples)
                    return Error{ErrorKind::TooLarge, "moof/traf/trun"};
                if (auto k = into.keep(r, static_cast<uint64_t>(size), &keptBytes_); !k) return k;
                into.end = std::max(into.end, decode);
            }
            return Ok{};
        }));
        fragmentDecodeEnd_[index] = decode;
        previousDataEnd = dataEnd;
        return Ok{};
    });
}

// Each pass starts where the movie box's own samples end (mdhd's duration,
// as it was before any fragment was read).
void Movie::startFragments() {
    if (moovMediaDuration_.size() != tracks_.size()) {
        moovMediaDuration_.assign(tracks_.size(), 0);
        for (size_t i = 0; i < tracks_.size(); ++i) moovMediaDuration_[i] = tracks_[i].mediaDuration;
    }
    fragmentDecodeEnd_ = moovMediaDuration_;
    fragmentLatestEnd_.assign(tracks_.size(), 0);
    pending_.assign(tracks_.size(), std::nullopt);
}

Result<const TrackFragments*> Movie::fragmentsOf(const Track& track) const {
    if (!fragmented_ || videoTrack_ >= tracks_.size() || &track != &tracks_[videoTrack_]) return &track.fragments;
    if (!pictureFragments_) {
        // The walk that the timecode modes do without; it changes only what
        // the picture track's samples are.
        Movie& self = const_cast<Movie&>(*this);
        self.pictureFragments_.emplace();
        self.pass_ = Pass::Pictures;
        const uint64_t videoEnd = tracks_[videoTrack_].mediaDuration;
        auto s = self.readFragments(moovEnd_);
        self.pass_ = Pass::Timecode;
        self.tracks_[videoTrack_].mediaDuration = videoEnd;
        if (!s) {
            self.pictureFragments_.reset();
            return s.error();
        }
    }
    return &*pictureFragments_;
}

// A run's samples with bytes must fit in the file, which bounds the count of
// a run without per-sample fields; in a fragment the file's end cuts short
// they need only lie where a file could have them, and a sample whose bytes
// were lost is an error where it is read.
Status Movie::runFits(int128 start, int128 size, bool cut) const {
    const int128 end = cut ? kI64Max : static_cast<int128>(file_->size());
    if (start + size > end) return Error{cut ? ErrorKind::TooLarge : ErrorKind::Truncated, "moof/traf/trun"};
    return Ok{};
}

// Where the runs of a traf passed over end, in time and in the file.
Result<Movie::RunTotals> Movie::runTotals(Bytes traf, const PendingTraf& p) const {
    RunTotals t{p.decode, p.base};
    MOVIE_TRY(forEachBox(traf, kMaxMovieChildren, "moof/traf", [&](const BoxHeader& c, Bytes b) -> Status {
        if (c.type != fourcc("trun")) return Ok{};
        auto run = readTrun(b);
        if (!run) return run.error();
        const int128 start = run->dataOffset ? static_cast<int128>(p.base) + *run->dataOffset : t.dataEnd;
        int128 duration = 0, size = 0;
        run->totals(p.defaultDuration, p.defaultSize, duration, size);
        if (start < 0) return Error{ErrorKind::Truncated, "moof/traf/trun"};
        if (auto fits = runFits(start, size, p.cut); !fits) return fits;
        if (static_cast<int128>(t.decodeEnd) + duration > kI64Max)
            return Error{ErrorKind::TooLarge, "moof/traf/trun"};
        t.decodeEnd += static_cast<uint64_t>(duration);
        t.dataEnd = static_cast<uint64_t>(start + size);
        return Ok{};
    }));
    return t;
}

// The end of track `index`'s fragments, from the traf passed over last.
Status Movie::settle(size_t index) {
    const PendingTraf p = *pending_[index];
    pending_[index].reset();
    std::vector<std::byte> traf(p.size);
    if (!file_->readAt(p.offset, traf)) return Error{ErrorKind::IO, "moof/traf"};
    auto totals = runTotals(traf, p);
    if (!totals) return totals.error();
    fragmentDecodeEnd_[index] = totals->decodeEnd;
    return Ok{};
}

// The duration of a fragmented movie: mehd's, else the longest track (its
// edits, or its media with the fragments, rounded up), at least what the
// movie header says (which writers give as the length of the samples in the
// movie box alone, or 0).
// Then a kept track whose last sample lasts 0 (its writer did not know how
// long) is given a length.
Status Movie::fragmentDuration() {
    if (mehdDuration_ > 0) movieDuration_ = int64_t(std::min<uint64_t>(mehdDuration_, uint64_t(kI64Max)));
    if (mehdDuration_ == 0) {
        for (const Track& t : tracks_) {
            int128 length = 0;
            if (t.hasEditList) {
                // Only the tracks an answer uses have their edit lists read;
                // another's length is what its header says, its edits' sum.
                const size_t i = size_t(&t - tracks_.data());
                if (i == timecodeTrack_ || i == videoTrack_) {
                    std::vector<Edit> edits = t.edits;
                    runLastEditToEndOf(t, edits, movieTimeScale_);
                    for (const Edit& e : edits) length += e.duration;
                } else {
                    length = t.duration;
                }
            } else if (t.mediaTimeScale > 0) {
                length = rescale(static_cast<int64_t>(std::min<uint64_t>(t.mediaDuration, kI64Max)),
                                 t.mediaTimeScale, movieTimeScale_, Rounding::Up)
                             .value_or(kI64Max);
            }
            if (length > movieDuration_) movieDuration_ = length > kI64Max ? kI64Max : static_cast<int64_t>(length);
        }
    }
    // As long as the pictures where there are some (FFmpeg gives the timecode
    // sample of a movie that is not fragmented the video track's length),
    // else to the movie's end.
    const Track* video = videoTrack_ < tracks_.size() ? &tracks_[videoTrack_] : nullptr;
    int128 pictures = 0;  // the video track's samples, its media units
    if (video)
        pictures = moovMediaDuration_[videoTrack_] + fragmentDecodeEnd_[videoTrack_] -
                   videoFirstDecode_.value_or(0);
    for (Track& t : tracks_) {
        TrackFragments& f = t.fragments;
        if (f.runs.empty() || t.mediaTimeScale == 0) continue;
        const FragmentRun& last = f.runs.back();
        const uint32_t lastDuration = last.durationOf(last.run.count - 1);
        // A timecode track with no sample in the movie box had its sample
        // written before the pictures' length was known: FFmpeg's delay_moov
        // gives it the first fragment's length, as its empty_moov gives it 0.
        const bool early = video && &t != video && pictures > 0 &&
                           moovMediaDuration_[size_t(&t - tracks_.data())] == 0;
        if (lastDuration != 0 && !early) continue;
        int128 end;
        if (video && &t != video && video->mediaTimeScale > 0 && pictures > 0) {
            const int128 first = moovMediaDuration_[size_t(&t - tracks_.data())] > 0 ? 0
                                                                                     : f.runs.front().decodeStart;
            end = first + rescale(static_cast<int64_t>(std::min<int128>(pictures, kI64Max)), video->mediaTimeScale,
                                  t.mediaTimeScale, Rounding::Up)
                              .value_or(kI64Max);
        } else {
            end = rescale(movieDuration_, movieTimeScale_, t.mediaTimeScale, Rounding::Up).value_or(kI64Max);
        }
        if (end > static_cast<int128>(f.end) && end <= kI64Max) {
            f.lastSampleDuration = lastDuration + static_cast<uint64_t>(end - static_cast<int128>(f.end));
            f.end = static_cast<uint64_t>(end);
            t.mediaDuration = std::max(t.mediaDuration, f.end);
        }
    }
    for (size_t i : {timecodeTrack_, videoTrack_})
        if (i < tracks_.size()) runLastEditToEndOf(tracks_[i], tracks_[i].edits, movieTimeScale_);
    return Ok{};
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
