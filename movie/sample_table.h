// A track's samples: the tables of its stbl (views over the movie box, never
// copied) checked to agree, and a cursor that walks them in decode order.
#pragma once

#include "movie/boxes.h"
#include "base/error.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace movie {

class Movie;
struct Track;

// One trun of a track's fragments, resolved: where its samples' bytes start,
// when the first is decoded, and the defaults (tfhd, else trex) for the fields
// the run leaves out. `run` views bytes the movie keeps.
struct FragmentRun {
    uint64_t decodeStart = 0;  // media units
    uint64_t duration = 0;     // sum of its samples' durations
    uint64_t dataOffset = 0;   // file offset of its first sample
    uint32_t description = 1;
    uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
    TrackRun run;

    // A walk reads these for every sample: straight from the entry, where
    // the duration comes first and the size after it.
    uint32_t durationOf(size_t i) const {
        return (run.flags & 0x100) ? bigEndian32(run.samples.entries.data() + i * run.samples.entrySize)
                                   : defaultDuration;
    }
    uint32_t sizeOf(size_t i) const {
        if (!(run.flags & 0x200)) return defaultSize;
        return bigEndian32(run.samples.entries.data() + i * run.samples.entrySize + ((run.flags & 0x100) ? 4 : 0));
    }
};

// Runs in blocks that never move: growing the list copies nothing kept, and
// an empty list costs nothing.
class FragmentRuns {
public:
    FragmentRuns() = default;
    FragmentRuns(const FragmentRuns& o) { *this = o; }
    FragmentRuns& operator=(const FragmentRuns& o);
    FragmentRuns(FragmentRuns&&) noexcept = default;
    FragmentRuns& operator=(FragmentRuns&&) noexcept = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    FragmentRun& operator[](size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
    const FragmentRun& operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
    const FragmentRun& front() const { return (*this)[0]; }
    const FragmentRun& back() const { return (*this)[size_ - 1]; }
    FragmentRun& back() { return (*this)[size_ - 1]; }
    void push_back(const FragmentRun& r);
    // Sorted by `before`, a strict weak order, runs it finds equal kept in their order.
    template <typename Before>
    void sort(Before before);

    class Iterator {
    public:
        Iterator(const FragmentRuns* runs, size_t i) : runs_(runs), i_(i) {}
        const FragmentRun& operator*() const { return (*runs_)[i_]; }
        Iterator& operator++() { return ++i_, *this; }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

    private:
        const FragmentRuns* runs_;
        size_t i_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size_}; }

    static constexpr size_t kPerBlock = 512;

private:
    std::vector<std::unique_ptr<FragmentRun[]>> blocks_;
    size_t size_ = 0;
};

template <typename Before>
void FragmentRuns::sort(Before before) {
    std::vector<uint32_t> order(size_);
    for (size_t i = 0; i < size_; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return before((*this)[a], (*this)[b]); });
    // Place i takes run order[i]: each cycle of the permutation moved once.
    for (size_t i = 0; i < size_; ++i) {
        if (order[i] == i) continue;
        FragmentRun held = (*this)[i];
        size_t at = i;
        while (order[at] != i) {
            const size_t from = order[at];
            (*this)[at] = (*this)[from];
            order[at] = static_cast<uint32_t>(at);
            at = from;
        }
        (*this)[at] = held;
        order[at] = static_cast<uint32_t>(at);
    }
}

// A track's samples in movie fragments, after those of its own sample table.
// The runs are kept as the walk meets them, then sealed: put in decode order
// (the fragments' decode times say where their samples are, whatever order
// the file has them in). Until then they must not be read.
struct TrackFragments {
    FragmentRuns runs;
    uint64_t samples = 0;
    uint64_t end = 0;  // media units: where the last run's samples end
    // A last sample of duration 0 (FFmpeg writes the timecode sample of a
    // fragmented movie so, its length unknown then) lasts this long: as long
    // as the video track's samples, or without one to the movie's end. So
    // does a timecode track's last sample where none is in the movie box and
    // it ends before the pictures. 0: as the run says.
    uint64_t lastSampleDuration = 0;
    // Two runs whose decode times overlap: the track's samples cannot be
    // placed, and its sample table refuses them.
    bool overlapping = false;

    // Each kept run costs its record and its table's bytes, counted into
    // `*spent`, which the movie shares between the tracks it keeps; past
    // kMaxKeptBytes it is TooLarge. A run that goes on where the last one
    // ends, in time and in the file, with the same shape, is merged into it:
    // a writer's one-sample runs cost a table entry each, not a run.
    // `bytes` is the sum of the run's sample sizes.
    Status keep(const FragmentRun& r, uint64_t bytes, uint64_t* spent);
    // Decode order, and whether two runs overlap.
    void seal();

    // Kept runs of one movie: 240,000 runs of 104 bytes that cannot be
    // merged (a day of a fragment a second in two tracks is 172,800), or
    // 1.5 M samples with every per-sample field (14 hours at 30 fps).
    static constexpr uint64_t kMaxKeptBytes = uint64_t{24} << 20;

private:
    // The runs' tables, copied out of their moof boxes into blocks that never
    // move; a copy shares them, and starts a block of its own to keep more.
    std::vector<std::shared_ptr<std::byte[]>> blocks_;
    struct Room {
        size_t fill = 0, size = 0;  // of the last block
        Room() = default;
        Room(const Room&) {}
        Room& operator=(const Room&) { return fill = size = 0, *this; }
        Room(Room&&) noexcept = default;
        Room& operator=(Room&&) noexcept = default;
    } room_;
    uint64_t nextData_ = 0;  // where the last run's bytes end
};

class SampleTable {
public:
    // The tables of a minf payload: dinf/dref, stbl's stsd, stts, ctts, stss,
    // stsc, stsz and stco/co64. Checked before it is returned: stts and stsz
    // count the same samples, stsc runs start at chunk 1, grow, stay inside the
    // chunk table and hold every sample, their description indexes exist; the
    // media's length fits in 63 bits. A table of more than kMaxEntries is
    // TooLarge. A track with no samples may lack all but stsd.
    // `mapped`: the bytes are a file mapping, whose pages may be given back
    // once read (never for bytes in memory).
    static Result<SampleTable> read(std::span<const std::byte> minf, const TrackFragments* fragments = nullptr,
                                    bool mapped = false);

    // No real track comes near: one sample per frame of a 24-hour 48 fps
    // movie is 2^22. It bounds the open-time checks of a hostile table.
    static constexpr uint64_t kMaxEntries = uint64_t{1} << 22;

    uint64_t sampleCount() const { return stsz.count + (fragments_ ? fragments_->samples : 0); }
    uint64_t mediaEnd() const { return mediaEnd_; }  // where the last sample ends, media units
    const TrackFragments* fragments() const { return fragments_; }
    const std::vector<SampleDescription>& descriptions() const { return descriptions_; }
    // Description `index` (1-based), nullptr past them. The tables' fields
    // are read again from the file's pages where they are used, and a file
    // rewritten meanwhile may say anything there: an index from a table is
    // checked each time it is used.
    const SampleDescription* description(uint64_t index) const {
        return index >= 1 && index <= descriptions_.size() ? &descriptions_[index - 1] : nullptr;
    }
    const DataReferences& dataReferences() const { return dataRefs_; }

    SttsTable stts;
    StscTable stsc;
    StszTable stsz;
    ChunkOffsetTable chunks;
    std::optional<CttsTable> ctts;
    std::optional<StssTable> stss;

    // A position in the tables: a sample's index, decode time, duration,
    // description and file offset. Moves forward only, and counts each step
    // against `*steps`, failing with TooLarge past `maxSteps`.
    class Cursor {
    public:
        Cursor(const SampleTable& t, uint64_t* steps, uint64_t maxSteps);
        void reset();
        // Gives back the pages of the tables' entries that lie behind the
        // cursor, where they are a file mapping: a walk of tables at their
        // caps would otherwise keep every page it read. Read again, they come
        // back from the file.
        void dropPassed() const;
        bool valid() const { return index_ < t_->sampleCount(); }
        uint64_t index() const { return index_; }
        uint64_t start() const { return start_; }
        uint64_t delta() const;
        uint32_t description() const;
        int128 offset() const { return offset_; }
        uint32_t size() const;
        // In a fragment: its run, and the sample's place in it.
        const FragmentRun* fragmentRun() const;
        size_t inRun() const { return inRun_; }
        // Bytes from this sample to the end of its chunk, counted up to `cap`.
        uint64_t restOfChunk(uint64_t cap) const;

        // What a walk reads of samples that follow each other in one chunk
        // (in a fragment, one run) with one duration, size and description:
        // `count` of them, the first at `offset`, each `size` bytes on.
        struct Samples {
            int128 offset;
            uint64_t start;
            uint32_t delta, size, description;
            uint64_t count;
        };
        // Up to n samples from this one on, in the sample table but its last
        // (in a fragment, in its run but the run's last), decoded in one pass
        // over its tables and handed over a stretch at a time: what a stretch
        // shares is read once, so a walk's work per sample is its own.
        // visit(samples) returns how many of them it took (up to count); the
        // cursor passes those, a step each, as next() would, and stops at the
        // first one not taken.
        template <typename Visit>
        Status pass(uint64_t n, Visit&& visit);
        template <typename Visit>
        Status passInRun(uint64_t n, Visit& visit);

        // To the sample holding media unit t (start <= t < start + delta),
        // passing samples of duration 0; invalid when t lies past the media.
        Status seek(uint64_t t);
        // To the next sample (of any duration).
        Status next() { return skip(1); }
        // n samples on.
        Status skip(uint64_t n);

    private:
        Status step(uint64_t n = 1);
        void settleStts();
        bool inFragments() const { return index_ >= t_->stsz.count; }
        void enterRun(size_t r);
        Status skipInFragments(uint64_t n);
        Status seekInFragments(uint64_t t);

        const SampleTable* t_;
        uint64_t* steps_;
        uint64_t maxSteps_;
        uint64_t index_ = 0, start_ = 0;
        size_t stts_ = 0;
        uint64_t sttsLeft_ = 0;
        size_t stsc_ = 0;
        uint64_t chunk_ = 0, inChunk_ = 0;
        int128 offset_ = 0;
        size_t run_ = 0, inRun_ = 0;
    };

private:
    // Every kMarkEvery-th stts entry and stsc run, with the samples (and time)
    // before it: a seek walks at most that many entries.
    static constexpr size_t kMarkEvery = 4096;
    struct Mark {
        size_t entry;
        uint64_t samples;
        uint64_t time;
    };
    struct ChunkMark {
        size_t entry;
        uint64_t samples;
    };
    std::vector<Mark> sttsMarks_;
    std::vector<ChunkMark> stscMarks_;
    const TrackFragments* fragments_ = nullptr;
    bool mapped_ = false;
    std::vector<SampleDescription> descriptions_;
    DataReferences dataRefs_;
    uint64_t mediaEnd_ = 0;
    uint64_t moovEnd_ = 0;  // where the sample table's own samples end
};

template <typename Visit>
Status SampleTable::Cursor::pass(uint64_t n, Visit&& visit) {
    if (inFragments()) return passInRun(n, visit);
    const SampleTable& t = *t_;
    if (inFragments() || sttsLeft_ == 0 || index_ + 1 >= t.stsz.count) return Ok{};
    // Never past the table's last sample, whose step on leaves the table; nor
    // more than one step past the cap, which refuses it.
    n = std::min(n, t.stsz.count - 1 - index_);
    const uint64_t allowed = maxSteps_ - std::min(*steps_, maxSteps_);
    if (allowed < n) n = allowed + 1;
    // The fields are read from the bytes here, not through the tables'
    // accessors: this is the walk's loop, a few loads a stretch.
    constexpr size_t kStts = 8, kStsc = 12;
    const std::byte* const sttsBytes = t.stts.t.entries.data();
    const std::byte* const stscBytes = t.stsc.t.entries.data();
    const std::byte* const sizeBytes = t.stsz.sizes.entries.data();
    const std::byte* const chunkBytes = t.chunks.t.entries.data();
    const size_t sttsCount = t.stts.size(), stscCount = t.stsc.size(), chunkCount = t.chunks.size();
    const bool wideChunks = t.chunks.t.entrySize == 8;
    const uint32_t fixedSize = t.stsz.fixedSize;
    auto nextFirstChunk = [&](size_t e) -> uint64_t {
        return e + 1 < stscCount ? bigEndian32(stscBytes + (e + 1) * kStsc) : ~uint64_t{0};
    };
    // The position in locals: the visitor's stores cannot touch them.
    uint64_t index = index_, sttsLeft = sttsLeft_, chunk = chunk_, inChunk = inChunk_;
    size_t sttsAt = stts_, stscAt = stsc_;
    Samples s{offset_, start_, 0, 0, 0, 0};
    s.delta = bigEndian32(sttsBytes + sttsAt * kStts + 4);
    s.description = bigEndian32(stscBytes + stscAt * kStsc + 8);
    uint64_t perChunk = bigEndian32(stscBytes + stscAt * kStsc + 4);
    uint64_t nextFirst = nextFirstChunk(stscAt);
    const uint64_t from = index, stop = index + n;
    while (index < stop) {
        // To the end of the chunk, of the stts entry or of n. Counts that a
        // file rewritten since its check made zero give a sample at a time.
        uint64_t count = std::min(
            {stop - index, std::max<uint64_t>(sttsLeft, 1), perChunk > inChunk ? perChunk - inChunk : uint64_t{1}});
        if (fixedSize) {
            s.size = fixedSize;
        } else {
            s.size = bigEndian32(sizeBytes + index * 4);
            for (uint64_t k = 1; k < count; ++k)
                if (bigEndian32(sizeBytes + (index + k) * 4) != s.size) {
                    count = k;
                    break;
                }
        }
        s.count = count;
        const uint64_t took = std::min<uint64_t>(visit(static_cast<const Samples&>(s)), count);
        s.start += took * s.delta;
        s.offset += static_cast<int128>(took) * s.size;
        index += took;
        if (took < count) {
            sttsLeft -= took;
            inChunk += took;
            break;
        }
        sttsLeft = sttsLeft > count ? sttsLeft - count : 0;
        if (sttsLeft == 0) {
            while (sttsLeft == 0 && sttsAt + 1 < sttsCount) sttsLeft = bigEndian32(sttsBytes + ++sttsAt * kStts);
            s.delta = bigEndian32(sttsBytes + sttsAt * kStts + 4);
        }
        if ((inChunk += count) >= perChunk) {
            ++chunk;
            inChunk = 0;
            if (chunk + 1 >= nextFirst) {
                while (chunk + 1 >= nextFirst) nextFirst = nextFirstChunk(++stscAt);
                perChunk = bigEndian32(stscBytes + stscAt * kStsc + 4);
                s.description = bigEndian32(stscBytes + stscAt * kStsc + 8);
            }
            if (chunk < chunkCount)
                s.offset = wideChunks ? bigEndian64(chunkBytes + chunk * 8) : bigEndian32(chunkBytes + chunk * 4);
        }
    }
    index_ = index;
    start_ = s.start;
    offset_ = s.offset;
    stts_ = sttsAt;
    sttsLeft_ = sttsLeft;
    stsc_ = stscAt;
    chunk_ = chunk;
    inChunk_ = inChunk;
    return step(index - from);
}

// pass() in a fragment: never past its run's last sample, whose step on
// enters the next run (which may start later: a gap). A stretch is samples
// of one duration and size.
template <typename Visit>
Status SampleTable::Cursor::passInRun(uint64_t n, Visit& visit) {
    const FragmentRun* r = fragmentRun();
    if (!r || inRun_ + 1 >= r->run.count) return Ok{};
    n = std::min<uint64_t>(n, r->run.count - 1 - inRun_);
    const uint64_t allowed = maxSteps_ - std::min(*steps_, maxSteps_);
    if (allowed < n) n = allowed + 1;
    Samples s{offset_, start_, 0, 0, r->description, 0};
    size_t i = inRun_;
    for (const size_t stop = i + static_cast<size_t>(n); i < stop;) {
        s.delta = r->durationOf(i);
        s.size = r->sizeOf(i);
        size_t k = 1;
        while (i + k < stop && r->durationOf(i + k) == s.delta && r->sizeOf(i + k) == s.size) ++k;
        s.count = k;
        const uint64_t took = std::min<uint64_t>(visit(static_cast<const Samples&>(s)), k);
        s.start += took * s.delta;
        s.offset += static_cast<int128>(took) * s.size;
        i += static_cast<size_t>(took);
        if (took < k) break;
    }
    const uint64_t passed = i - inRun_;
    inRun_ = i;
    index_ += passed;
    start_ = s.start;
    offset_ = s.offset;
    return step(passed);
}

// The picture track's samples for the frame grab: with of(), checked in one
// pass before anything is returned (every sample's bytes lie inside the
// file); with tablesOf(), each where it is used.
struct PictureSample {
    uint64_t index = 0;   // 0-based, decode order
    uint64_t offset = 0;  // in the file
    uint32_t size = 0;
    int64_t decodeTime = 0;         // media units
    uint32_t duration = 0;          // media units
    int64_t compositionOffset = 0;  // presentation = decode + this
    bool sync = true;
    uint32_t description = 1;  // 1-based into stsd
};

class PictureSamples {
public:
    // The samples of `track` (the first enabled video track for a grab). Errors:
    // tables that disagree, a sample past the end of the file (Truncated),
    // more samples than kMaxSamples (TooLarge). The movie keeps the track's
    // samples in fragments once read (Movie::fragmentsOf).
    static Result<PictureSamples> of(Movie& movie, const Track& track);

    // A pass over every sample costs about 5 ns; 2^26 samples (a day at 600
    // fps) keep it below half a second.
    static constexpr uint64_t kMaxSamples = uint64_t{1} << 26;

    // The tables alone, checked as SampleTable::read checks them (their
    // counts agree) and held to kMaxSamples, but no sample against the file:
    // whoever uses a sample checks it with inFile. A grab reads only the
    // samples around its frame, not a long movie's whole tables.
    static Result<PictureSamples> tablesOf(Movie& movie, const Track& track);
    static bool inFile(const PictureSample& s, uint64_t fileSize) {
        return s.offset <= fileSize && s.size <= fileSize - s.offset;
    }

    // Whether the last sample in decode order lies whole inside the file,
    // read without ctts or stss: a file cut short loses it first.
    bool lastInFile(uint64_t fileSize) const;

    uint64_t count() const { return table_.sampleCount(); }
    const SampleTable& table() const { return table_; }

    // The sample whose decode span holds media unit t, passing samples of
    // duration 0: the first before the media, the last past it.
    Result<uint64_t> decodingAt(int64_t t) const;
    // The sync sample at or before sample i, `back` sync samples further
    // back; 0 where there are not as many. Every sample is one without stss.
    uint64_t syncAtOrBefore(uint64_t i, uint64_t back) const;
    // The `ahead`-th sync sample after sample i, count() past the last.
    uint64_t syncAfter(uint64_t i, uint64_t ahead) const;

    // Sample i (0-based, decode order); walks the tables from the start, so
    // visit in order with forEach where many are wanted.
    Result<PictureSample> at(uint64_t i) const;
    // Every sample in decode order; visit returns false to stop.
    template <typename Visit>
    Status forEach(Visit&& visit) const;
    // Samples from..to-1 (decode order), the tables read only there and
    // where they must be searched: stss by halves, ctts's counts up to
    // `from`. Visit returns false to stop.
    template <typename Visit>
    Status forEachIn(uint64_t from, uint64_t to, Visit&& visit) const;

private:
    explicit PictureSamples(SampleTable t) : table_(std::move(t)) {}
    Result<PictureSample> sampleAt(const SampleTable::Cursor& c, size_t& ctts, uint64_t& cttsLeft,
                                   size_t& stss) const;
    // Where sample `from` stands in ctts and stss, as a walk from the first
    // sample leaves sampleAt's positions there.
    void placeFlags(uint64_t from, size_t& ctts, uint64_t& cttsLeft, size_t& stss) const;
    // stss's entries up to sample number n (1-based), by halves.
    size_t syncsUpTo(uint64_t n) const;
    SampleTable table_;
};

template <typename Visit>
Status PictureSamples::forEach(Visit&& visit) const {
    uint64_t steps = 0;
    SampleTable::Cursor c(table_, &steps, ~uint64_t{0});
    size_t ctts = 0, stss = 0;
    uint64_t cttsLeft = table_.ctts && table_.ctts->size() ? (*table_.ctts)[0].count : 0;
    // A grab walks every sample two or three times: pages of tables passed are
    // given back, or tables of an entry a sample stay whole in memory (92 MB
    // for 2^21 samples).
    constexpr uint64_t kDropEvery = uint64_t{1} << 17;
    while (c.valid()) {
        auto s = sampleAt(c, ctts, cttsLeft, stss);
        if (!s) return s.error();
        if (!visit(*s)) break;
        MOVIE_TRY(c.next());
        if (c.index() % kDropEvery == 0) c.dropPassed();
    }
    return Ok{};
}

template <typename Visit>
Status PictureSamples::forEachIn(uint64_t from, uint64_t to, Visit&& visit) const {
    to = std::min(to, count());
    if (from >= to) return Ok{};
    uint64_t steps = 0;
    SampleTable::Cursor c(table_, &steps, ~uint64_t{0});
    MOVIE_TRY(c.skip(from));
    size_t ctts = 0, stss = 0;
    uint64_t cttsLeft = 0;
    placeFlags(from, ctts, cttsLeft, stss);
    while (c.valid() && c.index() < to) {
        auto s = sampleAt(c, ctts, cttsLeft, stss);
        if (!s) return s.error();
        if (!visit(*s)) break;
        MOVIE_TRY(c.next());
    }
    return Ok{};
}

}  // namespace movie
