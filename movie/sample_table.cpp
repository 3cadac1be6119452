/*
 * Checks a track's sample tables once, then walks them to tell where each sample lies, when it is
 * decoded and how big it is. SampleTable::read gathers the tables, rejects those that disagree
 * with each other, and leaves marks at regular entries. A Cursor then moves forward through the
 * movie box's samples and on into the fragment runs, keeping time, chunk and byte offset in step
 * and charging its work to a step counter the caller owns. PictureSamples builds on the cursor,
 * adding composition offsets and sync flags from tables that are followed separately. A cursor
 * goes back only through reset.
 */
#include "movie/sample_table.h"

#include "movie/box.h"
#include "movie/movie.h"

#include <algorithm>
#include <limits>

namespace movie {

namespace {

constexpr size_t kMaxChildren = 256;
constexpr const char* kStbl = "moov/trak/mdia/minf/stbl";
// An stts entry is a sample count and a delta; an stsc entry is a first chunk, samples per chunk
// and a description index, each a big-endian 32-bit field.
constexpr size_t kSttsEntry = 8, kStscEntry = 12;  // bytes

Error invalid(const char* box) { return {ErrorKind::Invalid, box}; }
constexpr uint32_t kSampleIsNonSync = 0x10000;  // sample flags, bit 16

// A table read front to back gives its pages back a few MiB at a time.
struct PagesBehind {
    std::span<const std::byte> bytes;
    size_t dropped = 0;
    // Drops the bytes from the last drop up to `upTo`, which must not shrink from call to call:
    // the subtraction is unsigned. With 8-byte entries, 4 MiB is 524288 entries between drops.
    void passed(size_t upTo) {
        constexpr size_t kEvery = size_t{4} << 20;
        // Reaching the end of the table drops the remainder however small it is.
        if (upTo - dropped < kEvery && upTo < bytes.size()) return;
        dropPages(bytes.subspan(dropped, upTo - dropped));
        dropped = upTo;
    }
};

}  // namespace

// Collects the boxes in whatever order they come, then checks them against each other. `fragments`
// is kept as a pointer, so it must outlive the table; `mapped` says whether there are file pages
// to give back.
Result<SampleTable> SampleTable::read(std::span<const std::byte> minf, const TrackFragments* fragments,
                                      bool mapped) {
    SampleTable t;
    // Fragments without samples count as none, so the code below can take a set fragments_ to mean
    // there are runs to look at.
    if (fragments && fragments->samples > 0) t.fragments_ = fragments;
    t.mapped_ = mapped;
    bool haveStbl = false, haveStsd = false, haveStts = false, haveStsc = false, haveStsz = false, haveStco = false;
    bool haveDref = false;
    bool haveCtts = false, haveStss = false;
    // The first copy of each table is the table; the chunk offsets come from
    // the first of stco and co64.
    auto take = [](bool& have, auto read, auto& into, Bytes p) -> Status {
        if (have) return Ok{};
        auto v = read(p);
        if (!v) return v.error();
        into = std::move(*v);
        have = true;
        return Ok{};
    };
    auto readStbl = [&](Bytes stbl) {
        return forEachBox(stbl, kMaxChildren, kStbl, [&](const BoxHeader& b, Bytes p) -> Status {
            switch (b.type) {
            case fourcc("stsd"): return take(haveStsd, readStsd, t.descriptions_, p);
            case fourcc("stts"): return take(haveStts, readStts, t.stts, p);
            case fourcc("ctts"): return take(haveCtts, readCtts, t.ctts, p);
            case fourcc("stss"): return take(haveStss, readStss, t.stss, p);
            case fourcc("stsc"): return take(haveStsc, readStsc, t.stsc, p);
            case fourcc("stsz"): return take(haveStsz, readStsz, t.stsz, p);
            case fourcc("stco"): return take(haveStco, readStco, t.chunks, p);
            case fourcc("co64"): return take(haveStco, readCo64, t.chunks, p);
            default: return Ok{};  // cslg, sdtp, sgpd, ...: nothing an answer needs
            }
        });
    };
    MOVIE_TRY(forEachBox(minf, kMaxChildren, "moov/trak/mdia/minf", [&](const BoxHeader& b, Bytes p) -> Status {
        if (b.type == fourcc("dinf")) {
            return forEachBox(p, kMaxChildren, "moov/trak/mdia/minf/dinf",
                              [&](const BoxHeader& d, Bytes dp) -> Status {
                                  // The first dref wins even across several dinf boxes. A track
                                  // without one is not refused here.
                                  if (d.type != fourcc("dref") || haveDref) return Ok{};
                                  auto refs = readDref(dp);
                                  if (!refs) return refs.error();
                                  t.dataRefs_ = std::move(*refs);
                                  haveDref = true;
                                  return Ok{};
                              });
        }
        if (b.type == fourcc("stbl") && !haveStbl) {
            // Set before the tables are read, so a second stbl is passed over and tables from two
            // of them never mix.
            haveStbl = true;
            return readStbl(p);
        }
        return Ok{};
    }));
    if (!haveStbl) return invalid(kStbl);
    if (!haveStsd || t.descriptions_.empty()) return invalid("moov/trak/mdia/minf/stbl/stsd");
    // For stsz the cap is on the sizes stored, not on the sample count: samples of one fixed size
    // need no entry each.
    for (size_t n : {t.stts.size(), t.stsc.size(), size_t(t.stsz.sizes.count), t.chunks.size()})
        if (n > kMaxEntries) return Error{ErrorKind::TooLarge, kStbl};
    if (t.fragments_) {
        // Description indices count from 1, so 0 is as wrong as one past the last description.
        for (const FragmentRun& r : t.fragments_->runs)
            if (r.description == 0 || r.description > t.descriptions_.size()) return invalid("moof/traf/tfhd");
        // Samples at one time twice: which one shows there is anyone's guess.
        if (t.fragments_->overlapping) return invalid("moof/traf/tfdt");
    }
    // The four tables come together or not at all. With none of them, the track's samples, if it
    // has some, are in fragments, and the media ends where those end.
    if (!haveStts || !haveStsc || !haveStsz || !haveStco) {
        // A track without samples needs no tables beyond its description.
        if (haveStts || haveStsz || haveStco || haveStsc) return invalid(kStbl);
        t.stsz = {};
        if (t.fragments_) t.mediaEnd_ = t.fragments_->end;
        return t;
    }
    // One pass over each table, leaving marks for the cursor to jump to and,
    // where the tables are mapped from the file, giving back the pages passed.
    // The fields are read from the bytes: tables at their caps hold millions.
    PagesBehind sttsPages{t.stts.t.entries}, stscPages{t.stsc.t.entries};
    const std::byte* const sttsBytes = t.stts.t.entries.data();
    uint64_t samples = 0;
    // One entry's count times delta fits 64 bits, but the sum over many entries may not, so it is
    // kept in 128 and judged after the pass.
    int128 end = 0;
    for (size_t i = 0; i < t.stts.size(); i += kMarkEvery) {
        // A mark holds the entry, the samples before it and the time at which it starts. The clamp
        // only keeps the cast in range: `end` never shrinks, so a clamped mark means the table is
        // refused below.
        t.sttsMarks_.push_back({i, samples, static_cast<uint64_t>(std::min<int128>(end, kI64Max))});
        if (mapped) sttsPages.passed(i * kSttsEntry);
        for (size_t j = i, stop = std::min(t.stts.size(), i + kMarkEvery); j < stop; ++j) {
            const uint64_t n = bigEndian32(sttsBytes + j * kSttsEntry);
            samples += n;
            end += static_cast<int128>(n * bigEndian32(sttsBytes + j * kSttsEntry + 4));
        }
    }
    if (mapped) sttsPages.passed(t.stts.t.entries.size());
    // stts and stsz must agree on the number of samples, or the time side and the chunk side of a
    // skip would part.
    if (samples != t.stsz.count) return invalid("moov/trak/mdia/minf/stbl/stts");
    if (end > kI64Max) return Error{ErrorKind::TooLarge, "moov/trak/mdia/minf/stbl/stts"};
    // moovEnd_ stays the end of the movie box's samples, where seek switches to fragments;
    // mediaEnd_ may grow to take the fragments in.
    t.mediaEnd_ = t.moovEnd_ = static_cast<uint64_t>(end);
    if (t.fragments_) {
        // Fragments may start after the movie box's samples end, but not before: seek picks the
        // side by comparing with moovEnd_ alone. With an end of 3000, a first run at 3100 passes
        // and one at 2900 does not.
        if (t.fragments_->runs.front().decodeStart < t.moovEnd_) return invalid("moof/traf/tfdt");
        t.mediaEnd_ = std::max(t.mediaEnd_, t.fragments_->end);
    }
    // With no samples to place, empty chunk tables are fine; past this point the first stsc entry
    // is read, so there must be one.
    if (t.stsz.count == 0) return t;
    if (t.stsc.size() == 0 || t.chunks.size() == 0) return invalid(kStbl);
    // Runs start at chunk 1, grow strictly and stay inside the chunk table;
    // each run ends where the next one starts, or with the chunk table.
    const std::byte* const stscBytes = t.stsc.t.entries.data();
    const uint64_t chunkCount = t.chunks.size();
    const uint64_t descriptions = t.descriptions_.size();
    uint64_t covered = 0;
    uint64_t first = bigEndian32(stscBytes);
    if (first != 1) return invalid("moov/trak/mdia/minf/stbl/stsc");
    // Counts the samples the runs can hold until all are placed; entries after that are not
    // examined. With 6 chunks, entries starting at chunk 1 with 3 samples and at chunk 5 with 2
    // cover 4 * 3 + 2 * 2 = 16 samples.
    for (size_t i = 0; i < t.stsc.size() && covered < t.stsz.count; ++i) {
        if (i % kMarkEvery == 0) {
            t.stscMarks_.push_back({i, covered});
            if (mapped) stscPages.passed(i * kStscEntry);
        }
        const std::byte* e = stscBytes + i * kStscEntry;
        const uint64_t perChunk = bigEndian32(e + 4), description = bigEndian32(e + 8);
        // Chunks count from 1, so the last run ends just before chunkCount + 1.
        const uint64_t next = i + 1 < t.stsc.size() ? bigEndian32(e + kStscEntry) : chunkCount + 1;
        if (next <= first || next > chunkCount + 1 || perChunk == 0 || description == 0 ||
            description > descriptions)
            return invalid("moov/trak/mdia/minf/stbl/stsc");
        covered += (next - first) * perChunk;
        first = next;
    }
    if (mapped) stscPages.passed(t.stsc.t.entries.size());
    // Covering more than the sample count is accepted: the last chunk may be declared fuller than
    // it is.
    if (covered < t.stsz.count) return invalid("moov/trak/mdia/minf/stbl/stsc");
    return t;
}

// ---- the cursor ----------------------------------------------------------------

SampleTable::Cursor::Cursor(const SampleTable& t, uint64_t* steps, uint64_t maxSteps)
    : t_(&t), steps_(steps), maxSteps_(maxSteps) {
    reset();
}

// Back to the first sample. The step counter is not cleared, so walking again still counts toward
// the same limit.
void SampleTable::Cursor::reset() {
    index_ = 0;
    start_ = 0;
    stts_ = 0;
    sttsLeft_ = t_->stts.size() ? t_->stts[0].count : 0;
    stsc_ = 0;
    chunk_ = 0;
    inChunk_ = 0;
    offset_ = t_->chunks.size() ? t_->chunks[0] : 0;
    // Leading stts entries with a count of 0 are passed at once, so stts_ names the entry of the
    // first sample.
    settleStts();
    // Without samples in the movie box the cursor starts in the fragments, and no skip would enter
    // the first run for it.
    if (t_->stsz.count == 0) enterRun(0);
}

// Null in the movie box's part, and also once the runs are used up. The accessors below read the
// movie box's tables on null, so they are for a valid cursor.
const FragmentRun* SampleTable::Cursor::fragmentRun() const {
    if (!inFragments() || !t_->fragments_ || run_ >= t_->fragments_->runs.size()) return nullptr;
    return &t_->fragments_->runs[run_];
}

uint64_t SampleTable::Cursor::delta() const {
    const FragmentRun* r = fragmentRun();
    if (!r) return t_->stts[stts_].delta;
    const uint32_t d = r->durationOf(inRun_);
    // The very last fragment sample may have a duration of its own, kept apart from its run; 0
    // means there is none and the run's value holds.
    const bool last = run_ + 1 == t_->fragments_->runs.size() && inRun_ + 1 == r->run.count;
    return last && t_->fragments_->lastSampleDuration != 0 ? t_->fragments_->lastSampleDuration : d;
}

uint32_t SampleTable::Cursor::description() const {
    const FragmentRun* r = fragmentRun();
    return r ? r->description : t_->stsc.descriptionIndex(stsc_);
}

uint32_t SampleTable::Cursor::size() const {
    const FragmentRun* r = fragmentRun();
    return r ? r->sizeOf(inRun_) : t_->stsz[index_];
}

// Goes to run `r` or the next one with samples. Time and offset are taken from the run, not
// carried on, so a gap between runs is jumped; index_ is the caller's to move. Past the last run
// both keep their old values.
void SampleTable::Cursor::enterRun(size_t r) {
    if (!t_->fragments_) return;
    const auto& runs = t_->fragments_->runs;
    while (r < runs.size() && runs[r].run.count == 0) ++r;
    run_ = r;
    inRun_ = 0;
    if (r < runs.size()) {
        start_ = runs[r].decodeStart;
        offset_ = runs[r].dataOffset;
    }
}

// Bytes from the current sample to the end of its chunk or fragment run, at most `cap`. Summing
// stops once the cap is reached, so a huge chunk costs no more than the answer needs. With 10
// samples of 100 bytes a chunk and 4 passed, that is 600, or 500 under a cap of 500.
uint64_t SampleTable::Cursor::restOfChunk(uint64_t cap) const {
    if (const FragmentRun* r = fragmentRun()) {
        uint64_t bytes = 0;
        for (size_t i = inRun_; i < r->run.count && bytes < cap; ++i) bytes += r->sizeOf(i);
        return std::min(bytes, cap);
    }
    const uint64_t left = t_->stsc.samplesPerChunk(stsc_) - inChunk_;
    if (t_->stsz.fixedSize) return std::min(cap, left * t_->stsz.fixedSize);
    uint64_t bytes = 0;
    // Also bounded by the sample count, since the last chunk may claim more samples than there are
    // sizes.
    for (uint64_t i = index_; i < index_ + left && i < t_->stsz.count && bytes < cap; ++i) bytes += t_->stsz[i];
    return std::min(bytes, cap);
}

// The work is added before the check, so once over the limit each further step fails too.
Status SampleTable::Cursor::step(uint64_t n) {
    *steps_ += n;
    if (*steps_ > maxSteps_) return Error{ErrorKind::TooLarge, kStbl};
    return Ok{};
}

// Moves past used-up and zero-count entries. At the end of the table it stays on the last entry
// with nothing left, which skip takes as its sign to stop.
void SampleTable::Cursor::settleStts() {
    while (sttsLeft_ == 0 && stts_ + 1 < t_->stts.size()) sttsLeft_ = t_->stts[++stts_].count;
}

// Moves forward to the sample whose time span holds `t`; a `t` before the current sample leaves
// the cursor where it is. Only a sample count is worked out here, on local copies, and skip does
// the moving. With entries of 2 samples of 100 and 3 of 50, t = 260 passes the first entry (n = 2,
// start = 200), adds 60 / 50 = 1, and lands on sample 3, which starts at 250.
Status SampleTable::Cursor::seek(uint64_t t) {
    if (inFragments() || t >= t_->moovEnd_) {
        // Skipping exactly the rest of the movie box's samples also enters the first run, which
        // seekInFragments needs to start from.
        if (!inFragments()) MOVIE_TRY(skip(t_->stsz.count - index_));
        return seekInFragments(t);
    }
    uint64_t n = 0;
    uint64_t start = start_;
    size_t e = stts_;
    uint64_t left = sttsLeft_;
    // from the last mark at or before t, when it lies ahead
    const auto& marks = t_->sttsMarks_;
    auto m = std::upper_bound(marks.begin(), marks.end(), t, [](uint64_t v, const Mark& k) { return v < k.time; });
    if (m != marks.begin() && (--m)->samples > index_) {
        // Marks count from the start of the track, the skip from the current sample.
        n = m->samples - index_;
        start = m->time;
        e = m->entry;
        left = t_->stts[e].count;
    }
    while (e < t_->stts.size()) {
        MOVIE_TRY(step());
        const uint64_t d = t_->stts[e].delta;
        // Entries with a delta of 0 span no time and cannot hold `t`; this also keeps the division
        // below from a zero divisor.
        if (left > 0 && d > 0 && t < start + left * d) {
            n += t < start ? 0 : (t - start) / d;
            break;
        }
        n += left;
        start += left * d;
        if (++e < t_->stts.size()) left = t_->stts[e].count;
    }
    return skip(n);
}

// A `t` in a gap lands on the sample after it: if one run ends at 100 and the next starts at 150,
// t = 120 gives the sample at 150. Past the last sample the cursor ends up invalid, without an
// error.
Status SampleTable::Cursor::seekInFragments(uint64_t t) {
    if (!t_->fragments_) return Ok{};
    const auto& runs = t_->fragments_->runs;
    // whole runs that end at or before t, then sample by sample
    while (run_ < runs.size() && inRun_ == 0 && run_ + 1 < runs.size() &&
           runs[run_].decodeStart + runs[run_].duration <= t) {
        // A run is passed whole only from its first sample, because its full count is added to
        // index_. The last run is left to the sample walk, which knows the last sample's own
        // duration.
        MOVIE_TRY(step());
        index_ += runs[run_].run.count;
        enterRun(run_ + 1);
    }
    while (valid() && start_ <= t && (delta() == 0 || t - start_ >= delta())) MOVIE_TRY(skip(1));
    return Ok{};
}

// Moves `n` samples on, or to the end if there are fewer, which is no error. The time side and the
// chunk side advance separately over the same number of samples, each from its own marks, then the
// rest of `n` goes to the fragments.
Status SampleTable::Cursor::skip(uint64_t n) {
    // One sample on, within the movie box's tables: what a walk does almost
    // every time, also where the sample starts a new stts entry or chunk (a
    // table of one entry a sample has nothing else).
    if (n == 1 && index_ + 1 < t_->stsz.count && sttsLeft_ > 0) {
        MOVIE_TRY(step());
        start_ += t_->stts[stts_].delta;
        if (--sttsLeft_ == 0) settleStts();
        if (inChunk_ + 1 < t_->stsc.samplesPerChunk(stsc_)) {
            // index_ still names the sample being left, and its size is what leads to the next
            // one, so the index moves last.
            offset_ += t_->stsz[index_];
            ++inChunk_;
        } else {
            ++chunk_;
            inChunk_ = 0;
            while (stsc_ + 1 < t_->stsc.size() && chunk_ + 1 >= t_->stsc.firstChunk(stsc_ + 1)) ++stsc_;
            if (chunk_ < t_->chunks.size()) offset_ = t_->chunks[chunk_];
        }
        ++index_;
        return Ok{};
    }
    // And within a fragment's run.
    if (n == 1 && inFragments() && run_ < t_->fragments_->runs.size()) {
        const FragmentRun& r = t_->fragments_->runs[run_];
        // Leaving a run's last sample needs enterRun and is left to the general path.
        if (inRun_ + 1 < r.run.count) {
            MOVIE_TRY(step());
            // Duration and size are those of the sample being left, so both are added before
            // inRun_ moves.
            start_ += delta();
            offset_ += r.sizeOf(inRun_);
            ++inRun_;
            ++index_;
            return Ok{};
        }
    }
    // Splits the skip at the end of the movie box's samples: at index 95 of 100, a skip of 8 takes
    // 5 here and leaves 3 for the fragments.
    const uint64_t inMoov = inFragments() ? 0 : std::min<uint64_t>(n, t_->stsz.count - index_);
    const uint64_t target = index_ + inMoov;
    // Time side: from a mark where one lies ahead, then whole stts entries.
    uint64_t k = inMoov;
    if (k > kMarkEvery) {
        const auto& marks = t_->sttsMarks_;
        auto m = std::upper_bound(marks.begin(), marks.end(), target,
                                  [](uint64_t v, const Mark& x) { return v < x.samples; });
        if (m != marks.begin() && (--m)->samples > index_) {
            stts_ = m->entry;
            sttsLeft_ = t_->stts[stts_].count;
            start_ = m->time;
            // Only the time side has jumped; index_ stays at the old sample because the chunk side
            // starts from it.
            k = target - m->samples;
            settleStts();
        }
    }
    for (uint64_t left = k; left > 0;) {
        MOVIE_TRY(step());
        const uint64_t c = std::min<uint64_t>(left, sttsLeft_);
        if (c == 0) break;  // past the last entry: the index ends below too
        start_ += c * t_->stts[stts_].delta;
        sttsLeft_ -= c;
        left -= c;
        settleStts();
    }
    // Chunk side: from a mark, then whole chunks and runs of chunks.
    k = inMoov;
    if (k > kMarkEvery) {
        const auto& marks = t_->stscMarks_;
        auto m = std::upper_bound(marks.begin(), marks.end(), target,
                                  [](uint64_t v, const ChunkMark& x) { return v < x.samples; });
        if (m != marks.begin() && (--m)->samples > index_) {
            stsc_ = m->entry;
            // chunk_ counts from 0 and stsc from 1. A first chunk of 0 would wrap to a huge
            // number, which the bound below catches.
            chunk_ = uint64_t{t_->stsc.firstChunk(stsc_)} - 1;
            // read again from the file, which may have changed since it was checked
            if (chunk_ >= t_->chunks.size()) return invalid("moov/trak/mdia/minf/stbl/stsc");
            inChunk_ = 0;
            index_ = m->samples;
            offset_ = t_->chunks[chunk_];
            k = target - index_;
        }
    }
    while (k > 0 && index_ < t_->stsz.count) {
        MOVIE_TRY(step());
        const uint64_t perChunk = t_->stsc.samplesPerChunk(stsc_);
        // Also rules out a perChunk of 0, which is divided by below.
        if (perChunk <= inChunk_) return invalid("moov/trak/mdia/minf/stbl/stsc");  // changed since checked
        const uint64_t inThis = perChunk - inChunk_;
        if (k < inThis) {
            if (t_->stsz.fixedSize) {
                offset_ += static_cast<int128>(k) * t_->stsz.fixedSize;
            } else {
                // Sizes inside the target chunk have to be added one by one, so they are charged
                // to the limit. Chunks passed whole need no sizes: the chunk table gives the next
                // offset.
                MOVIE_TRY(step(k));
                for (uint64_t i = 0; i < k; ++i) offset_ += t_->stsz[index_ + i];
            }
            inChunk_ += k;
            index_ += k;
            break;
        }
        k -= inThis;
        index_ += inThis;
        const uint64_t runEnd = stsc_ + 1 < t_->stsc.size() ? t_->stsc.firstChunk(stsc_ + 1) - 1
                                                            : t_->chunks.size();
        // After finishing this chunk, jumps the whole chunks left in the same stsc run. From
        // sample 1 of chunk 0, with 3 a chunk, 4 chunks in the run and k = 9: 2 samples finish the
        // chunk, 7 / 3 = 2 chunks are jumped, and the last sample of the skip is taken inside
        // chunk 3.
        const uint64_t whole = std::min<uint64_t>(k / perChunk, runEnd - (chunk_ + 1));
        chunk_ += 1 + whole;
        k -= whole * perChunk;
        index_ += whole * perChunk;
        inChunk_ = 0;
        while (stsc_ + 1 < t_->stsc.size() && chunk_ + 1 >= t_->stsc.firstChunk(stsc_ + 1)) ++stsc_;
        if (chunk_ < t_->chunks.size()) offset_ = t_->chunks[chunk_];
    }
    // Time and offset now come from the first run. Without the inMoov test, a cursor already in
    // the fragments could be thrown back to their start.
    if (inMoov > 0 && index_ == t_->stsz.count) enterRun(0);
    return skipInFragments(n - inMoov);
}

// A whole run costs one step. Inside a run each sample may have its own duration and size, so that
// part is walked and charged per sample.
Status SampleTable::Cursor::skipInFragments(uint64_t n) {
    if (!t_->fragments_) return Ok{};
    const auto& runs = t_->fragments_->runs;
    while (n > 0 && run_ < runs.size()) {
        MOVIE_TRY(step());
        const FragmentRun& r = runs[run_];
        const uint64_t left = r.run.count - inRun_;
        if (n >= left) {
            n -= left;
            index_ += left;
            enterRun(run_ + 1);
            continue;
        }
        MOVIE_TRY(step(n));
        for (; n > 0; --n) {
            start_ += delta();
            offset_ += r.sizeOf(inRun_);
            ++inRun_;
            ++index_;
        }
    }
    return Ok{};
}

// ---- the picture track's samples -----------------------------------------------

Result<PictureSamples> PictureSamples::tablesOf(Movie& movie, const Track& track) {
    if (!track.hasMinf) return invalid("moov/trak/mdia/minf");
    auto fragments = movie.fragmentsOf(track);
    if (!fragments) return fragments.error();
    // An inflated movie box lies in memory, so its tables have no file pages to give back.
    auto table = SampleTable::read(track.minf, *fragments, !movie.compressed());
    if (!table) return table.error();
    if (table->sampleCount() > kMaxSamples) return Error{ErrorKind::TooLarge, kStbl};
    return PictureSamples(std::move(*table));
}

// The checked way in: tablesOf only reads the tables, while this also walks every sample to see
// that it lies in the file.
Result<PictureSamples> PictureSamples::of(Movie& movie, const Track& track) {
    auto samples = tablesOf(movie, track);
    if (!samples) return samples.error();
    // Every sample inside the file before any is used: a sample past the end
    // is damage, never another frame.
    const uint64_t fileSize = movie.file().size();
    bool inside = true;
    // The visitor returns false at the first sample outside, which ends the walk without an error;
    // `inside` tells that apart from a walk that ran to its end.
    MOVIE_TRY(samples->forEach([&](const PictureSample& s) { return inside = inFile(s, fileSize); }));
    if (!inside) return Error{ErrorKind::Truncated, "mdat"};
    return samples;
}

// Tests the last sample alone, at the cost of one skip; it says nothing of the samples before. A
// track without samples passes, and a skip that fails counts as outside.
bool PictureSamples::lastInFile(uint64_t fileSize) const {
    if (count() == 0) return true;
    uint64_t steps = 0;
    SampleTable::Cursor c(table_, &steps, ~uint64_t{0});
    if (!c.skip(count() - 1) || !c.valid() || c.offset() < 0 || c.offset() > kI64Max) return false;
    PictureSample s;
    s.offset = static_cast<uint64_t>(c.offset());
    s.size = c.size();
    return inFile(s, fileSize);
}

// The index of the sample whose decode span holds media time `t`: the first for a time of 0 or
// below, the last for one past the end.
Result<uint64_t> PictureSamples::decodingAt(int64_t t) const {
    if (count() == 0) return Error{ErrorKind::Invalid, kStbl};
    if (t <= 0) return uint64_t{0};
    uint64_t steps = 0;
    SampleTable::Cursor c(table_, &steps, ~uint64_t{0});
    MOVIE_TRY(c.seek(static_cast<uint64_t>(t)));
    return c.valid() ? c.index() : count() - 1;
}

// How many stss entries are at most `n`, by binary search. Entries are sample numbers from 1: with
// 1, 31 and 61, n = 31 gives 2. The table must be there.
size_t PictureSamples::syncsUpTo(uint64_t n) const {
    // The format has stss grow; one that does not is searched all the same,
    // and only where its values are sample numbers does a grab use them.
    const StssTable& t = *table_.stss;
    size_t lo = 0, hi = t.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (t[mid] <= n) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The sync sample at or before index `i`, then `back` sync samples earlier, or 0 when there are
// not that many. With sync numbers 1, 31 and 61, i = 40 gives index 30, and back = 1 gives 0.
// Without stss each sample counts as a sync sample.
uint64_t PictureSamples::syncAtOrBefore(uint64_t i, uint64_t back) const {
    if (!table_.stss) return i > back ? i - back : 0;
    const size_t upTo = syncsUpTo(i + 1);
    if (upTo <= back) return 0;
    const uint64_t number = (*table_.stss)[upTo - 1 - back];
    // An entry that is no sample number up to i + 1 falls back to the start of the track.
    return number >= 1 && number <= i + 1 ? number - 1 : 0;
}

// The sync sample that is `ahead` places after `i`, or count() as an end when there is none. With
// sync numbers 1, 31 and 61, i = 30 and ahead = 1 give index 60, and ahead = 2 gives count().
uint64_t PictureSamples::syncAfter(uint64_t i, uint64_t ahead) const {
    if (ahead == 0) return i;
    if (!table_.stss) return std::min(count(), i + ahead);
    const size_t after = syncsUpTo(i + 1);
    if (after + ahead - 1 >= table_.stss->size()) return count();
    const uint64_t number = (*table_.stss)[after + ahead - 1];
    return number > i + 1 && number <= count() ? number - 1 : count();
}

// Sets the running state that sampleAt expects, as if a walk had just arrived at sample `from`.
void PictureSamples::placeFlags(uint64_t from, size_t& ctts, uint64_t& cttsLeft, size_t& stss) const {
    ctts = 0;
    cttsLeft = 0;
    stss = 0;
    if (table_.ctts && table_.ctts->size()) {
        // Run lengths, so no index: the counts are summed from the first
        // entry, 8 bytes an entry, fields read straight from the bytes.
        const std::byte* const bytes = table_.ctts->t.entries.data();
        const size_t entries = table_.ctts->size();
        uint64_t before = 0;
        size_t e = 0;
        for (; e < entries; ++e) {
            const uint64_t n = bigEndian32(bytes + e * 8);
            if (before + n > from) break;
            before += n;
        }
        if (e < entries) {
            ctts = e;
            // What is left of the entry, sample `from` included: counts of 3 and 4 with from = 5
            // leave 3 + 4 - 5 = 2, for samples 5 and 6.
            cttsLeft = before + bigEndian32(bytes + e * 8) - from;
        } else {
            ctts = entries - 1;  // past the table: offset 0, as a walk has it
        }
    }
    // Sample `from` has number from + 1, so counting entries up to `from` lands on the first one
    // not yet passed.
    if (table_.stss) stss = syncsUpTo(from);
}

// Uses up the ctts and stss state as it goes, so it is called once per sample and in order; a
// start elsewhere needs placeFlags first.
Result<PictureSample> PictureSamples::sampleAt(const SampleTable::Cursor& c, size_t& ctts, uint64_t& cttsLeft,
                                               size_t& stss) const {
    PictureSample s;
    s.index = c.index();
    if (c.offset() < 0 || c.offset() > kI64Max) return Error{ErrorKind::Truncated, "mdat"};
    s.offset = static_cast<uint64_t>(c.offset());
    s.size = c.size();
    s.decodeTime = static_cast<int64_t>(c.start());
    s.duration = c.delta();
    s.description = c.description();
    if (const FragmentRun* r = c.fragmentRun()) {
        const TrackRun::Sample f = r->run[c.inRun()];
        s.compositionOffset = f.compositionOffset.value_or(0);
        // The sample's own flags win over the run's default, and the sample is a sync sample when
        // the bit is clear.
        s.sync = !(f.flags.value_or(r->defaultFlags) & kSampleIsNonSync);
        return s;
    }
    if (table_.ctts) {
        const CttsTable& t = *table_.ctts;
        while (cttsLeft == 0 && ctts + 1 < t.size()) cttsLeft = t[++ctts].count;
        if (cttsLeft > 0) {
            s.compositionOffset = t[ctts].offset;
            --cttsLeft;
        }
    }
    if (table_.stss) {
        const StssTable& t = *table_.stss;
        while (stss < t.size() && t[stss] < s.index + 1) ++stss;
        s.sync = stss < t.size() && t[stss] == s.index + 1;
    }
    return s;
}

// Counts samples through a walk, so the cost grows with `i`; the visitor stops the walk once it
// has the sample.
Result<PictureSample> PictureSamples::at(uint64_t i) const {
    if (i >= count()) return Error{ErrorKind::Invalid, kStbl};
    std::optional<PictureSample> found;
    uint64_t n = 0;
    MOVIE_TRY(forEach([&](const PictureSample& s) {
        if (n++ < i) return true;
        found = s;
        return false;
    }));
    if (!found) return Error{ErrorKind::Invalid, kStbl};
    return *found;
}

// Gives back the table pages before the cursor, from the front of each table. The current entries
// stay, and ctts and stss are not touched.
void SampleTable::Cursor::dropPassed() const {
    if (!t_->mapped_) return;
    auto drop = [](const TableBytes& table, uint64_t upTo) {
        // Positions may lie past the stored entries, as index_ does where stsz holds one fixed
        // size, and first() must not be asked for more than the span has.
        const uint64_t n = std::min<uint64_t>(upTo, table.count);
        dropPages(table.entries.first(static_cast<size_t>(n) * table.entrySize));
    };
    drop(t_->stts.t, stts_);
    drop(t_->stsc.t, stsc_);
    drop(t_->stsz.sizes, std::min<uint64_t>(index_, t_->stsz.count));
    drop(t_->chunks.t, chunk_);
}

}  // namespace movie
