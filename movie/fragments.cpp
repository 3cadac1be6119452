#include "movie/fragments.h"

#include "base/file_windows.h"
#include "movie/movie.h"
#include "movie/sample_table.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace movie {

namespace {

constexpr size_t kBlock = size_t{64} << 10;
// trun flags that belong to one run, not to the shape its samples share
constexpr uint32_t kRunDataOffset = 0x1, kRunFirstFlags = 0x4, kRunSampleFlags = 0x400;

bool sameShape(const FragmentRun& a, const FragmentRun& b) {
    return a.description == b.description && a.defaultDuration == b.defaultDuration &&
           a.defaultSize == b.defaultSize && a.defaultFlags == b.defaultFlags && a.run.version == b.run.version &&
           (a.run.flags & ~(kRunDataOffset | kRunFirstFlags)) ==
               (b.run.flags & ~(kRunDataOffset | kRunFirstFlags)) &&
           a.run.samples.entrySize == b.run.samples.entrySize;
}

}  // namespace

Status TrackFragments::keep(const FragmentRun& r, uint64_t bytes, uint64_t* spent) {
    const Bytes table = r.run.samples.entries;
    const size_t n = table.size();
    const bool tableGoesOn = n == 0 || (!blocks_.empty() && n <= room_.size - room_.fill);
    if (!runs.empty() && tableGoesOn) {
        FragmentRun& last = runs.back();
        const Bytes lastTable = last.run.samples.entries;
        // A first sample's own flags survive only where every sample has its own.
        const bool firstFlags = !r.run.firstSampleFlags || (r.run.flags & kRunSampleFlags);
        const bool tableEnds = n == 0 || lastTable.data() + lastTable.size() == blocks_.back().get() + room_.fill;
        if (sameShape(last, r) && firstFlags && tableEnds && r.decodeStart == last.decodeStart + last.duration &&
            r.dataOffset == nextData_ &&
            uint64_t{last.run.count} + r.run.count <= std::numeric_limits<uint32_t>::max()) {
            if (n > 0) {
                std::memcpy(blocks_.back().get() + room_.fill, table.data(), n);
                room_.fill += n;
            }
            last.run.count += r.run.count;
            last.run.samples.count = last.run.count;
            last.run.samples.entries = {lastTable.data(), lastTable.size() + n};
            last.duration += r.duration;
            nextData_ += bytes;
            return Ok{};
        }
    }
    auto spend = [&](uint64_t cost) -> Status {
        if ((*spent += cost) > kMaxKeptBytes) return Error{ErrorKind::TooLarge, "moof/traf/trun"};
        return Ok{};
    };
    MOVIE_TRY(spend(sizeof(FragmentRun)));
    FragmentRun kept = r;
    kept.run.samples.entries = {};
    if (n > 0) {
        if (blocks_.empty() || n > room_.size - room_.fill) {
            const size_t size = std::max(n, kBlock);
            MOVIE_TRY(spend(size));
            blocks_.push_back(std::shared_ptr<std::byte[]>(new std::byte[size]));
            room_.size = size;
            room_.fill = 0;
        }
        std::byte* at = blocks_.back().get() + room_.fill;
        std::memcpy(at, table.data(), n);
        room_.fill += n;
        kept.run.samples.entries = {at, n};
    }
    runs.push_back(kept);
    nextData_ = r.dataOffset + bytes;
    return Ok{};
}

FragmentRuns& FragmentRuns::operator=(const FragmentRuns& o) {
    if (this == &o) return *this;
    blocks_.clear();
    size_ = 0;
    for (const FragmentRun& r : o) push_back(r);
    return *this;
}

void FragmentRuns::push_back(const FragmentRun& r) {
    if (size_ == blocks_.size() * kPerBlock) blocks_.push_back(std::make_unique<FragmentRun[]>(kPerBlock));
    (*this)[size_++] = r;
}

void TrackFragments::seal() {
    auto before = [](const FragmentRun& a, const FragmentRun& b) { return a.decodeStart < b.decodeStart; };
    for (size_t i = 1; i < runs.size(); ++i)
        if (before(runs[i], runs[i - 1])) {
            runs.sort(before);
            break;
        }
    for (size_t i = 1; i < runs.size() && !overlapping; ++i)
        overlapping = runs[i].decodeStart < runs[i - 1].decodeStart + runs[i - 1].duration;
}

// ---- the walk -----------------------------------------------------------------

namespace {
constexpr uint64_t kMaxMoofBox = uint64_t{16} << 20;
// trafs in a moof, boxes in a traf: as many as a movie box may hold
constexpr size_t kMaxFragmentChildren = 65536;
// Samples kept from fragments, a track: a day at 600 fps.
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
    BoxBytes(const File& file, uint64_t from) : windows_(file, 1, Mapping::Pages::Walked), end_(from) {}

    // The bytes [at, at + n) of the file (n <= size - at; `at` at or after
    // where the call before asked), valid until the next call that misses
    // them; nullopt when they cannot be read. A read takes `ahead` bytes
    // where there are as many.
    std::optional<Bytes> get(uint64_t at, uint64_t n, uint64_t ahead) {
        const bool close = at <= end_ || at - end_ <= kClose;
        end_ = std::max(end_, at + n);
        if (windows_.anyMapped()) {
            if (const std::byte* p = close ? windows_.inLast(at, n) : nullptr) {
                ++served_;
                return Bytes(p, static_cast<size_t>(n));
            }
            windows_.unmap();  // passed, or far behind where the boxes now are
            if (!close)
                closeReadsNeeded_ = served_ < kPaidFor ? std::min(2 * closeReadsNeeded_, kMostCloseReads)
                                                       : kCloseReads;
        }
        if (auto held = windows_.buffered(at, n)) return held;
        closeReads_ = close ? std::min(closeReads_ + 1, kMostCloseReads + 1) : 0;
        if (closeReads_ > closeReadsNeeded_) {
            // From a multiple of kAlign in the file: the page cache's large
            // folios are mapped whole, half the faults of a window at any page.
            const uint64_t begin = at / kAlign * kAlign;
            const uint64_t size = std::min(std::max(at - begin + n, kWindow), windows_.file().size() - begin);
            if (const std::byte* p = windows_.map(begin, size)) {
                served_ = 1;
                return Bytes(p + (at - begin), static_cast<size_t>(n));
            }
            closeReads_ = 0;  // no room for a mapping: read on
        }
        return windows_.read(at, n, ahead);
    }
    // For bytes the call before gave with those it was asked for, taken from
    // them: what that call would count had they been asked for.
    void tookWithLast() {
        if (windows_.anyMapped()) ++served_;
    }

private:
    static constexpr uint64_t kClose = uint64_t{16} << 10;  // a quarter of what a fault maps
    static constexpr uint64_t kWindow = uint64_t{4} << 20, kAlign = uint64_t{2} << 20;
    // close reads before a window; what it must serve to have paid for itself
    static constexpr uint64_t kCloseReads = 8, kMostCloseReads = 4096, kPaidFor = 64;
    FileWindows windows_;
    uint64_t end_;  // of the bytes asked for so far
    uint64_t closeReads_ = 0, closeReadsNeeded_ = kCloseReads;
    uint64_t served_ = 0;  // boxes taken from the window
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
// runs of the pass's tracks are kept, copied. Where no moof came for a few
// boxes, a read takes a header only.
//
// The index at the file's end (mfra, tfra) is not read: its entries need not
// name every fragment of a track (ISO 14496-12 8.8.10) and may name any
// offset, and only a visit to every moof could prove that they name all,
// which is this walk.
Status FragmentReader::readFragments(std::span<const Track> tracks) {
    tracks_ = tracks;
    const uint64_t from = moovEnd_;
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
        if (!first) return std::nullopt;
        if (BoxHeader h; compactBoxHeader(first->data(), at, left, h)) return h;
        return boxHeaderAt(*first, at, left);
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
        // the header after it, from the same bytes
        boxBytes.tookWithLast();
        const uint64_t left = size - moof.end();
        const Bytes next = read->subspan(size_t(moof.payloadSize()), size_t(after));
        if (BoxHeader h; left >= kBoxHeaderSize && compactBoxHeader(next.data(), moof.end(), left, h)) box = h;
        else box = left < kBoxHeaderSize ? std::nullopt : boxHeaderAt(next, moof.end(), left);
        // A whole moof with nothing whole after it: the file ends in its
        // fragment, as a recorder's file does after a power cut.
        MOVIE_TRY(readMovieFragment(moof, read->first(static_cast<size_t>(moof.payloadSize())), !box));
    }
    return finishPass();
}

// Where each track's fragments end, in decode order: the kept tracks' from
// their runs, the others' from their last traf or, where a traf went back in
// time, the latest end seen.
Status FragmentReader::finishPass() {
    for (size_t i = 0; i < tracks_.size(); ++i) {
        if (pending_[i]) MOVIE_TRY(settle(i));
        if (into_[i]) into_[i]->seal();
    }
    return Ok{};
}

FragmentReader::FragmentReader(const File& file, uint64_t moovEnd, std::vector<TrackExtends> trex,
                               uint64_t mehdDuration)
    : file_(&file), moovEnd_(moovEnd), trex_(std::move(trex)), mehdDuration_(mehdDuration) {}

Status FragmentReader::readAtOpen(std::vector<Track>& tracks) {
    videoTrack_ = tracks.size();
    for (size_t i = 0; i < tracks.size() && videoTrack_ == tracks.size(); ++i)
        if (tracks[i].handlerType == QTMediaTypeVideo && tracks[i].enabled()) videoTrack_ = i;
    moovMediaDuration_.assign(tracks.size(), 0);
    for (size_t i = 0; i < tracks.size(); ++i) moovMediaDuration_[i] = tracks[i].mediaDuration;
    into_.assign(tracks.size(), nullptr);
    for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].handlerType == QTMediaTypeTimeCode) into_[i] = &tracks[i].fragments;
    asked_.resize(tracks.size());
    MOVIE_TRY(readFragments(tracks));
    for (size_t i = 0; i < tracks.size(); ++i)
        tracks[i].mediaDuration = std::max(
            {tracks[i].mediaDuration, fragmentDecodeEnd_[i], fragmentLatestEnd_[i], tracks[i].fragments.end});
    return Ok{};
}

namespace {
// What a traf says before its runs: its first tfhd and tfdt, and where its
// first trun starts (its size: none). Every child header is checked here,
// so a walk over the runs meets no bad one.
struct TrafHead {
    TrackFragmentHeader tfhd;
    bool hasTfhd = false, hasDecodeTime = false;
    uint64_t decodeTime = 0;
    size_t runsAt = 0;
};

// One pass over a traf's children, none but these read: a fragment of five
// tracks has fifteen of them.
Status readTrafHead(Bytes traf, TrafHead& t) {
    t.runsAt = traf.size();
    size_t count = 0;
    for (uint64_t offset = 0; traf.size() - offset >= kBoxHeaderSize;) {
        BoxHeader c;
        if (!childBoxAt(traf, offset, c)) return Error{ErrorKind::Invalid, "moof/traf"};
        if (++count > kMaxFragmentChildren) return Error{ErrorKind::TooLarge, "moof/traf"};
        const Bytes payload(traf.data() + c.payloadOffset(), size_t(c.payloadSize()));
        switch (c.type) {
        case fourcc("tfhd"):
            if (!t.hasTfhd) {
                auto r = readTfhd(payload);
                if (!r) return r.error();
                t.tfhd = *r;
                t.hasTfhd = true;
            }
            break;
        case fourcc("tfdt"):
            if (!t.hasDecodeTime) {
                auto r = readTfdt(payload);
                if (!r) return r.error();
                t.decodeTime = *r;
                t.hasDecodeTime = true;
            }
            break;
        case fourcc("trun"):
            if (t.runsAt == traf.size()) t.runsAt = size_t(offset);
            break;
        }
        offset = c.end();
    }
    if (!t.hasTfhd) return Error{ErrorKind::Invalid, "moof/traf/tfhd"};
    return Ok{};
}
}  // namespace

// The track a traf names: the first with its ID (tracks_.size(): none), its
// trex found at its first traf in the pass.
size_t FragmentReader::findTrack(uint32_t trackID) {
    auto t = std::find_if(passTracks_.begin(), passTracks_.end(),
                          [&](const PassTrack& p) { return p.trackID == trackID; });
    if (t == passTracks_.end()) return passTracks_.size();
    if (!t->resolved) {
        auto e = std::find_if(trex_.begin(), trex_.end(),
                              [&](const TrackExtends& x) { return x.trackID == trackID; });
        if (e != trex_.end()) t->defaults = *e;
        t->resolved = true;
    }
    return size_t(t - passTracks_.begin());
}

// moof: traf boxes, each a tfhd, maybe a tfdt, and trun boxes. Where each
// run's bytes start: its data offset from the base; without one, where the
// previous run ended. The base: tfhd's base data offset; else the moof itself
// for the first traf (and for every traf with default-base-is-moof); else
// where the previous traf's data ended.
Status FragmentReader::readMovieFragment(const BoxHeader& moof, std::span<const std::byte> payload, bool cut) {
    uint64_t previousDataEnd = moof.offset;
    bool firstTraf = true;
    // the runs of a traf passed over just before, whose data end is not known yet
    Bytes previousRuns;
    size_t previousIndex = tracks_.size();
    size_t guess = firstTrafTrack_;
    size_t count = 0;
    for (uint64_t offset = 0; payload.size() - offset >= kBoxHeaderSize;) {
        BoxHeader b;
        if (!childBoxAt(payload, offset, b)) return Error{ErrorKind::Invalid, "moof"};
        if (++count > kMaxFragmentChildren) return Error{ErrorKind::TooLarge, "moof"};
        offset = b.end();
        if (b.type != fourcc("traf")) continue;
        const Bytes traf(payload.data() + b.payloadOffset(), size_t(b.payloadSize()));
        TrafHead head;
        MOVIE_TRY(readTrafHead(traf, head));
        const TrackFragmentHeader& h = head.tfhd;
        const bool first = firstTraf;
        firstTraf = false;
        // Trafs come in the same order every fragment: the track after the
        // traf before's is tried first (a later one of the same ID is never
        // resolved).
        const size_t index = guess < tracks_.size() && passTracks_[guess].trackID == h.trackID &&
                                     passTracks_[guess].resolved
                                 ? guess
                                 : findTrack(h.trackID);
        if (index == tracks_.size()) continue;  // a fragment of no track: passed over
        const TrackExtends& defaults = passTracks_[index].defaults;
        if (first) firstTrafTrack_ = index;
        guess = index + 1;
        const bool hasBase = h.has(TrackFragmentHeader::kBaseDataOffset);
        if (!hasBase && !h.defaultBaseIsMoof() && !first && previousIndex < tracks_.size()) {
            auto totals = runTotals(previousRuns, *pending_[previousIndex]);
            if (!totals) return totals.error();
            previousDataEnd = totals->dataEnd;
        }
        previousIndex = tracks_.size();
        const uint64_t base = hasBase                            ? h.baseDataOffset
                              : (h.defaultBaseIsMoof() || first) ? moof.offset
                                                                 : previousDataEnd;
        const uint32_t defaultDuration = h.has(TrackFragmentHeader::kDuration) ? h.duration : defaults.duration;
        const uint32_t defaultSize = h.has(TrackFragmentHeader::kSize) ? h.size : defaults.size;
        const std::optional<uint64_t> decodeTime = head.hasDecodeTime ? std::optional<uint64_t>(head.decodeTime)
                                                                      : std::nullopt;
        // A traf that goes back in time: where the one before ended may be
        // where the track ends.
        if (pending_[index] && (!decodeTime || *decodeTime < pending_[index]->decode)) MOVIE_TRY(settle(index));
        if (decodeTime && *decodeTime < fragmentDecodeEnd_[index])
            fragmentLatestEnd_[index] = std::max(fragmentLatestEnd_[index], fragmentDecodeEnd_[index]);
        uint64_t decode = decodeTime.value_or(fragmentDecodeEnd_[index]);
        TrackFragments* const into = into_[index];
        const bool kept = into != nullptr;
        if (index == videoTrack_ && !videoFirstDecode_) videoFirstDecode_ = decode;
        uint64_t dataEnd = base;
        if (h.durationIsEmpty()) {
            pending_[index].reset();
            fragmentDecodeEnd_[index] = decode + defaultDuration;
            continue;
        }
        const Bytes runs = traf.subspan(head.runsAt);
        if (!kept && decodeTime) {
            // A track this pass does not keep: its runs tell only where it ends (in its
            // last fragment) and where its data ends (for a next traf that
            // starts there); they are read when one of those is asked.
            pending_[index].emplace(PendingTraf{moof.payloadOffset() + uint64_t(runs.data() - payload.data()),
                                                runs.size(), base, decode, defaultDuration, defaultSize, cut});
            fragmentDecodeEnd_[index] = decode;
            previousRuns = runs;
            previousIndex = index;
            continue;
        }
        FragmentRun shape;
        shape.description = h.has(TrackFragmentHeader::kDescriptionIndex) ? h.descriptionIndex
                                                                          : defaults.descriptionIndex;
        shape.defaultDuration = defaultDuration;
        shape.defaultSize = defaultSize;
        shape.defaultFlags = h.has(TrackFragmentHeader::kSampleFlags) ? h.sampleFlags : defaults.flags;
        MOVIE_TRY(forEachBox(runs, kMaxFragmentChildren, "moof/traf", [&](const BoxHeader& c, Bytes p) -> Status {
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
                if ((into->samples += run->count) > kMaxFragmentSamples)
                    return Error{ErrorKind::TooLarge, "moof/traf/trun"};
                if (auto k = into->keep(r, static_cast<uint64_t>(size), &keptBytes_); !k) return k;
                into->end = std::max(into->end, decode);
            }
            return Ok{};
        }));
        fragmentDecodeEnd_[index] = decode;
        previousDataEnd = dataEnd;
    }
    return Ok{};
}

// Each pass starts where the movie box's own samples end (mdhd's duration,
// as it was before any fragment was read).
void FragmentReader::startFragments() {
    passTracks_.assign(tracks_.size(), PassTrack{});
    for (size_t i = 0; i < tracks_.size(); ++i) passTracks_[i].trackID = tracks_[i].trackID;
    firstTrafTrack_ = 0;
    fragmentDecodeEnd_ = moovMediaDuration_;
    fragmentLatestEnd_.assign(tracks_.size(), 0);
    pending_.assign(tracks_.size(), std::nullopt);
}

Result<const TrackFragments*> FragmentReader::fragmentsOf(const std::vector<Track>& tracks, size_t index) {
    if (tracks[index].handlerType == QTMediaTypeTimeCode) return &tracks[index].fragments;
    if (!asked_[index]) {
        // The walk that the timecode modes do without, keeping this track's
        // runs alone; what failed gives its share of the budget back.
        auto kept = std::make_unique<TrackFragments>();
        into_.assign(tracks.size(), nullptr);
        into_[index] = kept.get();
        const uint64_t spent = keptBytes_;
        auto s = readFragments(tracks);
        into_[index] = nullptr;
        if (!s) {
            keptBytes_ = spent;
            return s.error();
        }
        asked_[index] = std::move(kept);
    }
    return asked_[index].get();
}

// A run's samples with bytes must fit in the file, which bounds the count of
// a run without per-sample fields; in a fragment the file's end cuts short
// they need only lie where a file could have them, and a sample whose bytes
// were lost is an error where it is read.
Status FragmentReader::runFits(int128 start, int128 size, bool cut) const {
    const int128 end = cut ? kI64Max : static_cast<int128>(file_->size());
    if (start + size > end) return Error{cut ? ErrorKind::TooLarge : ErrorKind::Truncated, "moof/traf/trun"};
    return Ok{};
}

// Where the runs of a traf passed over end, in time and in the file.
Result<FragmentReader::RunTotals> FragmentReader::runTotals(Bytes runs, const PendingTraf& p) const {
    RunTotals t{p.decode, p.base};
    MOVIE_TRY(forEachBox(runs, kMaxFragmentChildren, "moof/traf", [&](const BoxHeader& c, Bytes b) -> Status {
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
Status FragmentReader::settle(size_t index) {
    const PendingTraf p = *pending_[index];
    pending_[index].reset();
    std::vector<std::byte> runs(p.size);
    if (!file_->readAt(p.offset, runs)) return Error{ErrorKind::IO, "moof/traf"};
    auto totals = runTotals(runs, p);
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
int64_t FragmentReader::movieDuration(std::vector<Track>& tracks, int64_t headerDuration, TimeScale movieScale) {
    int64_t duration = headerDuration;
    if (mehdDuration_ > 0) duration = int64_t(std::min<uint64_t>(mehdDuration_, uint64_t(kI64Max)));
    if (mehdDuration_ == 0) {
        for (const Track& t : tracks) {
            int128 length = 0;
            if (t.hasEditList) {
                // Only the tracks an answer uses have their edit lists read
                // (Track::editsRead); another's length is what its header
                // says, its edits' sum.
                if (t.editsRead) {
                    std::vector<Edit> edits = t.edits;
                    runLastEditToEndOf(t, edits, movieScale);
                    for (const Edit& e : edits) length += e.duration;
                } else {
                    length = t.duration;
                }
            } else if (t.mediaTimeScale > 0) {
                length = rescale(static_cast<int64_t>(std::min<uint64_t>(t.mediaDuration, kI64Max)),
                                 t.mediaTimeScale, movieScale, Rounding::Up)
                             .value_or(kI64Max);
            }
            if (length > duration) duration = length > kI64Max ? kI64Max : static_cast<int64_t>(length);
        }
    }
    // As long as the pictures where there are some (FFmpeg gives the timecode
    // sample of a movie that is not fragmented the video track's length),
    // else to the movie's end.
    const Track* video = videoTrack_ < tracks.size() ? &tracks[videoTrack_] : nullptr;
    int128 pictures = 0;  // the video track's samples, its media units
    if (video)
        pictures = moovMediaDuration_[videoTrack_] + fragmentDecodeEnd_[videoTrack_] -
                   videoFirstDecode_.value_or(0);
    for (Track& t : tracks) {
        TrackFragments& f = t.fragments;
        if (f.runs.empty() || t.mediaTimeScale == 0) continue;
        const FragmentRun& last = f.runs.back();
        const uint32_t lastDuration = last.durationOf(last.run.count - 1);
        // A timecode track with no sample in the movie box had its sample
        // written before the pictures' length was known: FFmpeg's delay_moov
        // gives it the first fragment's length, as its empty_moov gives it 0.
        const bool early = video && &t != video && pictures > 0 &&
                           moovMediaDuration_[size_t(&t - tracks.data())] == 0;
        if (lastDuration != 0 && !early) continue;
        int128 end;
        if (video && &t != video && video->mediaTimeScale > 0 && pictures > 0) {
            const int128 first = moovMediaDuration_[size_t(&t - tracks.data())] > 0 ? 0
                                                                                    : f.runs.front().decodeStart;
            end = first + rescale(static_cast<int64_t>(std::min<int128>(pictures, kI64Max)), video->mediaTimeScale,
                                  t.mediaTimeScale, Rounding::Up)
                              .value_or(kI64Max);
        } else {
            end = rescale(duration, movieScale, t.mediaTimeScale, Rounding::Up).value_or(kI64Max);
        }
        if (end > static_cast<int128>(f.end) && end <= kI64Max) {
            f.lastSampleDuration = lastDuration + static_cast<uint64_t>(end - static_cast<int128>(f.end));
            f.end = static_cast<uint64_t>(end);
            t.mediaDuration = std::max(t.mediaDuration, f.end);
        }
    }
    for (Track& t : tracks)
        if (t.editsRead) runLastEditToEndOf(t, t.edits, movieScale);
    return duration;
}

}  // namespace movie
