#include "movie/sample_table.h"

#include "movie/box.h"
#include "movie/movie.h"

#include <algorithm>
#include <limits>

namespace movie {

namespace {

constexpr size_t kMaxChildren = 256;
constexpr int128 kI64Max = std::numeric_limits<int64_t>::max();
constexpr const char* kStbl = "moov/trak/mdia/minf/stbl";

Error invalid(const char* box) { return {ErrorKind::Invalid, box}; }

}  // namespace

Result<SampleTable> SampleTable::read(std::span<const std::byte> minf) {
    SampleTable t;
    bool haveStbl = false, haveStsd = false, haveStts = false, haveStsc = false, haveStsz = false, haveStco = false;
    bool haveDref = false;
    auto readStbl = [&](Bytes stbl) {
        return forEachBox(stbl, kMaxChildren, kStbl, [&](const BoxHeader& b, Bytes p) -> Status {
            // The first copy of each table is the table; the chunk offsets come
            // from the first of stco and co64.
            switch (b.type) {
            case fourcc("stsd"):
                if (!haveStsd) {
                    auto d = readStsd(p);
                    if (!d) return d.error();
                    t.descriptions_ = std::move(*d);
                    haveStsd = true;
                }
                break;
            case fourcc("stts"):
                if (!haveStts) {
                    auto v = readStts(p);
                    if (!v) return v.error();
                    t.stts = *v;
                    haveStts = true;
                }
                break;
            case fourcc("ctts"):
                if (!t.ctts) {
                    auto v = readCtts(p);
                    if (!v) return v.error();
                    t.ctts = *v;
                }
                break;
            case fourcc("stss"):
                if (!t.stss) {
                    auto v = readStss(p);
                    if (!v) return v.error();
                    t.stss = *v;
                }
                break;
            case fourcc("stsc"):
                if (!haveStsc) {
                    auto v = readStsc(p);
                    if (!v) return v.error();
                    t.stsc = *v;
                    haveStsc = true;
                }
                break;
            case fourcc("stsz"):
                if (!haveStsz) {
                    auto v = readStsz(p);
                    if (!v) return v.error();
                    t.stsz = *v;
                    haveStsz = true;
                }
                break;
            case fourcc("stco"):
            case fourcc("co64"):
                if (!haveStco) {
                    auto v = b.type == fourcc("stco") ? readStco(p) : readCo64(p);
                    if (!v) return v.error();
                    t.chunks = *v;
                    haveStco = true;
                }
                break;
            default:
                break;  // cslg, sdtp, sgpd, ...: nothing an answer needs
            }
            return Ok{};
        });
    };
    MOVIE_TRY(forEachBox(minf, kMaxChildren, "moov/trak/mdia/minf", [&](const BoxHeader& b, Bytes p) -> Status {
        if (b.type == fourcc("dinf")) {
            return forEachBox(p, kMaxChildren, "moov/trak/mdia/minf/dinf", [&](const BoxHeader& d, Bytes dp) -> Status {
                if (d.type != fourcc("dref") || haveDref) return Ok{};
                auto refs = readDref(dp);
                if (!refs) return refs.error();
                t.dataRefs_ = std::move(*refs);
                haveDref = true;
                return Ok{};
            });
        }
        if (b.type == fourcc("stbl") && !haveStbl) {
            haveStbl = true;
            return readStbl(p);
        }
        return Ok{};
    }));
    if (!haveStbl) return invalid(kStbl);
    if (!haveStsd || t.descriptions_.empty()) return invalid("moov/trak/mdia/minf/stbl/stsd");
    for (size_t n : {t.stts.size(), t.stsc.size(), size_t(t.stsz.sizes.count), t.chunks.size()})
        if (n > kMaxEntries) return Error{ErrorKind::TooLarge, kStbl};
    if (!haveStts || !haveStsc || !haveStsz || !haveStco) {
        // A track without samples needs no tables beyond its description.
        if (haveStts || haveStsz || haveStco || haveStsc) return invalid(kStbl);
        return t;
    }
    uint64_t samples = 0;
    int128 end = 0;
    for (size_t i = 0; i < t.stts.size(); ++i) {
        const TimeToSample e = t.stts[i];
        samples += e.count;
        end += static_cast<int128>(e.count) * e.delta;
    }
    if (samples != t.stsz.count) return invalid("moov/trak/mdia/minf/stbl/stts");
    if (end > kI64Max) return Error{ErrorKind::TooLarge, "moov/trak/mdia/minf/stbl/stts"};
    t.mediaEnd_ = static_cast<uint64_t>(end);
    if (t.stsz.count == 0) return t;
    if (t.stsc.size() == 0 || t.chunks.size() == 0) return invalid(kStbl);
    // Runs start at chunk 1, grow strictly and stay inside the chunk table.
    const uint64_t chunkCount = t.chunks.size();
    uint64_t covered = 0;
    uint32_t previous = 0;
    for (size_t i = 0; i < t.stsc.size(); ++i) {
        const SampleToChunk e = t.stsc[i];
        if (i == 0 ? e.firstChunk != 1 : e.firstChunk <= previous) return invalid("moov/trak/mdia/minf/stbl/stsc");
        previous = e.firstChunk;
        if (e.firstChunk > chunkCount || e.samplesPerChunk == 0) return invalid("moov/trak/mdia/minf/stbl/stsc");
        if (e.descriptionIndex == 0 || e.descriptionIndex > t.descriptions_.size())
            return invalid("moov/trak/mdia/minf/stbl/stsc");
        const uint64_t last = i + 1 < t.stsc.size() ? t.stsc[i + 1].firstChunk : chunkCount + 1;
        // The run ends where the next one starts; the loop may stop at this run,
        // so its end is checked here, not with the next entry.
        if (last <= e.firstChunk || last > chunkCount + 1) return invalid("moov/trak/mdia/minf/stbl/stsc");
        covered += (last - e.firstChunk) * e.samplesPerChunk;
        if (covered >= t.stsz.count) break;
    }
    if (covered < t.stsz.count) return invalid("moov/trak/mdia/minf/stbl/stsc");
    return t;
}

// ---- the cursor ----------------------------------------------------------------

SampleTable::Cursor::Cursor(const SampleTable& t, uint64_t* steps, uint64_t maxSteps)
    : t_(&t), steps_(steps), maxSteps_(maxSteps) {
    reset();
}

void SampleTable::Cursor::reset() {
    index_ = 0;
    start_ = 0;
    stts_ = 0;
    sttsLeft_ = t_->stts.size() ? t_->stts[0].count : 0;
    stsc_ = 0;
    chunk_ = 0;
    inChunk_ = 0;
    offset_ = t_->chunks.size() ? t_->chunks[0] : 0;
    settleStts();
}

uint64_t SampleTable::Cursor::restOfChunk(uint64_t cap) const {
    const uint64_t left = t_->stsc[stsc_].samplesPerChunk - inChunk_;
    if (t_->stsz.fixedSize) return std::min(cap, left * t_->stsz.fixedSize);
    uint64_t bytes = 0;
    for (uint64_t i = index_; i < index_ + left && i < t_->sampleCount() && bytes < cap; ++i) bytes += t_->stsz[i];
    return std::min(bytes, cap);
}

Status SampleTable::Cursor::step(uint64_t n) {
    *steps_ += n;
    if (*steps_ > maxSteps_) return Error{ErrorKind::TooLarge, kStbl};
    return Ok{};
}

void SampleTable::Cursor::settleStts() {
    while (sttsLeft_ == 0 && stts_ + 1 < t_->stts.size()) sttsLeft_ = t_->stts[++stts_].count;
}

Status SampleTable::Cursor::seek(uint64_t t) {
    uint64_t n = 0;
    uint64_t start = start_;
    size_t e = stts_;
    uint64_t left = sttsLeft_;
    while (e < t_->stts.size()) {
        MOVIE_TRY(step());
        const uint64_t d = t_->stts[e].delta;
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

Status SampleTable::Cursor::skip(uint64_t n) {
    // Time side: whole stts entries at a time.
    for (uint64_t left = n; left > 0;) {
        MOVIE_TRY(step());
        const uint64_t k = std::min<uint64_t>(left, sttsLeft_);
        if (k == 0) break;  // past the last entry: the index ends below too
        start_ += k * t_->stts[stts_].delta;
        sttsLeft_ -= k;
        left -= k;
        settleStts();
    }
    // Chunk side: whole chunks, and whole runs of chunks, at a time.
    while (n > 0 && valid()) {
        MOVIE_TRY(step());
        const uint64_t perChunk = t_->stsc[stsc_].samplesPerChunk;
        const uint64_t inThis = perChunk - inChunk_;
        if (n < inThis) {
            if (t_->stsz.fixedSize) {
                offset_ += static_cast<int128>(n) * t_->stsz.fixedSize;
            } else {
                MOVIE_TRY(step(n));
                for (uint64_t i = 0; i < n; ++i) offset_ += t_->stsz[index_ + i];
            }
            inChunk_ += n;
            index_ += n;
            break;
        }
        n -= inThis;
        index_ += inThis;
        const uint64_t runEnd = stsc_ + 1 < t_->stsc.size() ? t_->stsc[stsc_ + 1].firstChunk - 1 : t_->chunks.size();
        const uint64_t whole = std::min<uint64_t>(n / perChunk, runEnd - (chunk_ + 1));
        chunk_ += 1 + whole;
        n -= whole * perChunk;
        index_ += whole * perChunk;
        inChunk_ = 0;
        while (stsc_ + 1 < t_->stsc.size() && chunk_ + 1 >= t_->stsc[stsc_ + 1].firstChunk) ++stsc_;
        if (chunk_ < t_->chunks.size()) offset_ = t_->chunks[chunk_];
    }
    return Ok{};
}

// ---- the picture track's samples -----------------------------------------------

Result<PictureSamples> PictureSamples::of(const Movie& movie, const Track& track) {
    if (!track.hasMinf) return invalid("moov/trak/mdia/minf");
    auto table = SampleTable::read(track.minf);
    if (!table) return table.error();
    if (table->sampleCount() > kMaxSamples) return Error{ErrorKind::TooLarge, kStbl};
    PictureSamples samples(std::move(*table));
    // Every sample inside the file before any is used: a sample past the end
    // is damage, never another frame.
    const uint64_t fileSize = movie.file().size();
    bool inside = true;
    MOVIE_TRY(samples.forEach([&](const PictureSample& s) {
        inside = s.offset <= fileSize && s.size <= fileSize - s.offset;
        return inside;
    }));
    if (!inside) return Error{ErrorKind::Truncated, "mdat"};
    return samples;
}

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

}  // namespace movie
