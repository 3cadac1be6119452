#include "movie/timecode_media.h"

#include "movie/box.h"

#include <algorithm>
#include <array>
#include <limits>

namespace movie {

namespace {

// A timecode track holds one sample per timecode break; even one sample per
// frame of a ten-hour movie stays below this. Tables that claim more are damage.
constexpr uint64_t kMaxTableEntries = 1u << 22;
constexpr uint64_t kMaxDescriptions = 1024;
constexpr size_t kMaxChildren = 256;
// A 'tmcd' entry: 16-byte sample entry header, then reserved u32, flags u32,
// time scale s32, frame duration s32, number of frames u8, reserved u8.
constexpr uint32_t kTimecodeEntryMin = 34;
constexpr uint32_t kTimecodeSampleSize = 4;

constexpr int128 kI64Max = std::numeric_limits<int64_t>::max();

// Payload of a full box with a table, refused when it could hold more entries
// than any timecode track needs.
std::optional<std::vector<std::byte>> readTable(const File& file, const BoxHeader& box, uint64_t headBytes,
                                                uint64_t entrySize) {
    return readPayload(file, box, headBytes + kMaxTableEntries * entrySize);
}

// A full box holding a u32 count and `count` entries of `entrySize` bytes: the
// count is checked against the bytes the box holds before anything is kept.
template <typename Entry, typename ReadEntry>
bool readCountedTable(const File& file, const BoxHeader& box, size_t entrySize, std::vector<Entry>& out,
                      ReadEntry readEntry) {
    auto data = readTable(file, box, 8, entrySize);
    if (!data) return false;
    Reader r(*data);
    uint32_t versionFlags, count;
    if (!r.u32(versionFlags) || !r.u32(count) || count > r.remaining() / entrySize) return false;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Entry e{};
        if (!readEntry(r, e)) return false;
        out.push_back(e);
    }
    return true;
}

}  // namespace

TimecodeMediaHandler::TimecodeMediaHandler(const Movie& movie, const Track& track)
    : movie_(movie), track_(track) {
    if (!parse(track)) {
        if (damage_.empty()) damage_ = "malformed sample table";
        descriptions_.clear();
        return;
    }
    const QTTime d = movie.duration();
    auto timeline = Timeline::of(track.edits, track.hasEditList, track.mediaTimeScale, mediaEnd_, d.timeScale,
                                 d.timeValue);
    if (timeline) {
        timeline_ = std::move(*timeline);
    } else {
        timelineError_ = timeline.error();
    }
}

bool TimecodeMediaHandler::parse(const Track& track) {
    if (!track.minf) return damage_ = "no media information", false;
    if (track.mediaTimeScale == 0) return damage_ = "media time scale 0", false;
    const File& file = movie_.file();
    const uint64_t begin = track.minf->payloadOffset;
    const uint64_t end = begin + track.minf->payloadSize;
    bool haveStbl = false;
    bool ok = forEachChild(file, begin, end, kMaxChildren, [&](const BoxHeader& b) {
        if (b.type == fourcc("dinf")) {
            return forEachChild(file, b.payloadOffset(), b.end(), kMaxChildren, [&](const BoxHeader& d) {
                if (d.type != fourcc("dref") || !dataRefSelf_.empty()) return true;
                // dref: v/flags, count, then full-box entries; flag 1 = data in this file.
                auto data = readTable(file, d, 8, 12);
                if (!data) return false;
                Reader r(*data);
                uint32_t vf, count;
                if (!r.u32(vf) || !r.u32(count) || count > r.remaining() / 12) return false;
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t size, type, flags;
                    if (!r.u32(size) || !r.u32(type) || !r.u32(flags) || size < 12) return false;
                    dataRefSelf_.push_back((flags & 0xffffff & 1) != 0);
                    if (!r.skip(size - 12)) return false;
                }
                return true;
            });
        }
        if (b.type == fourcc("stbl")) {
            if (haveStbl) return true;
            haveStbl = true;
            return parseSampleTable(b.payloadOffset(), b.end());
        }
        return true;
    });
    if (!ok) return false;
    if (!haveStbl) return damage_ = "no sample table", false;
    return check();
}

bool TimecodeMediaHandler::parseSampleTable(uint64_t begin, uint64_t end) {
    const File& file = movie_.file();
    return forEachChild(file, begin, end, kMaxChildren, [&](const BoxHeader& b) {
        switch (b.type) {
        case fourcc("stsd"): {
            if (haveStsd_) return true;
            haveStsd_ = true;
            auto data = readPayload(file, b, kMaxDescriptions * 256);
            if (!data) return damage_ = "stsd", false;
            Reader r(*data);
            uint32_t vf, count;
            if (!r.u32(vf) || !r.u32(count) || count > r.remaining() / 16 || count > kMaxDescriptions)
                return damage_ = "stsd count", false;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t size, format;
                if (!r.u32(size) || size < 16) return damage_ = "stsd entry", false;
                auto entry = r.take(size - 4);
                if (!entry || !entry->u32(format)) return damage_ = "stsd entry", false;
                uint16_t dataRef;
                if (!entry->skip(6) || !entry->u16(dataRef)) return damage_ = "stsd entry", false;
                Description d;
                d.selfContained = dataRef >= 1 && (dataRefSelf_.empty()
                                                       ? dataRef == 1
                                                       : dataRef <= dataRefSelf_.size() && dataRefSelf_[dataRef - 1]);
                if (format == fourcc("tmcd") && size >= kTimecodeEntryMin) {
                    TCDef def;
                    uint32_t reserved;
                    if (!entry->u32(reserved) || !entry->u32(def.flags) || !entry->i32(def.timeScale) ||
                        !entry->i32(def.frameDuration) || !entry->u8(def.framesPerSecond))
                        return damage_ = "tmcd entry", false;
                    d.def = def;
                }
                descriptions_.push_back(d);
            }
            return true;
        }
        case fourcc("stts"):
            if (haveStts_) return true;
            haveStts_ = true;
            return readCountedTable(file, b, 8, stts_, [](Reader& r, TimeToSample& e) {
                       return r.u32(e.count) && r.u32(e.delta);
                   }) || (damage_ = "stts", false);
        case fourcc("stsc"):
            if (haveStsc_) return true;
            haveStsc_ = true;
            return readCountedTable(file, b, 12, stsc_, [](Reader& r, SampleToChunk& e) {
                       return r.u32(e.firstChunk) && r.u32(e.samplesPerChunk) && r.u32(e.descriptionIndex);
                   }) || (damage_ = "stsc", false);
        case fourcc("stsz"): {
            if (haveStsz_) return true;
            haveStsz_ = true;
            auto data = readTable(file, b, 12, 4);
            if (!data) return damage_ = "stsz size", false;
            Reader r(*data);
            uint32_t vf, fixed, count;
            if (!r.u32(vf) || !r.u32(fixed) || !r.u32(count)) return damage_ = "stsz", false;
            fixedSampleSize_ = fixed;
            sampleCount_ = count;
            if (fixed == 0) {
                if (count > r.remaining() / 4) return damage_ = "stsz count", false;
                sampleSizes_.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t s;
                    if (!r.u32(s)) return false;
                    sampleSizes_.push_back(s);
                }
            }
            return true;
        }
        case fourcc("stco"):
            if (haveStco_) return true;
            haveStco_ = true;
            return readCountedTable(file, b, 4, chunkOffsets_, [](Reader& r, uint64_t& o) {
                       uint32_t o32;
                       if (!r.u32(o32)) return false;
                       o = o32;
                       return true;
                   }) || (damage_ = "stco", false);
        case fourcc("co64"):
            if (haveStco_) return true;
            haveStco_ = true;
            return readCountedTable(file, b, 8, chunkOffsets_, [](Reader& r, uint64_t& o) { return r.u64(o); }) ||
                   (damage_ = "co64", false);
        default:
            return true;  // ctts, stss, sgpd, ...: nothing a timecode needs
        }
    });
}

// The tables must agree before any position is looked up in them.
bool TimecodeMediaHandler::check() {
    if (!haveStsd_ || descriptions_.empty()) return damage_ = "no sample description", false;
    if (!haveStts_ || !haveStsc_ || !haveStsz_ || !haveStco_) {
        // A track without samples needs no tables beyond its description.
        if (haveStts_ || haveStsz_ || haveStco_ || haveStsc_) return damage_ = "incomplete sample table", false;
        return true;
    }
    uint64_t samples = 0;
    int128 end = 0;
    for (const auto& e : stts_) {
        samples += e.count;
        end += static_cast<int128>(e.count) * e.delta;
    }
    if (samples != sampleCount_) return damage_ = "stts and stsz disagree", false;
    if (end > kI64Max) return damage_ = "media too long", false;
    mediaEnd_ = static_cast<uint64_t>(end);
    if (sampleCount_ == 0) return true;
    if (stsc_.empty() || chunkOffsets_.empty()) return damage_ = "samples without chunks", false;
    // Runs start at chunk 1, grow strictly and stay inside the chunk table.
    uint64_t covered = 0;
    for (size_t i = 0; i < stsc_.size(); ++i) {
        const auto& e = stsc_[i];
        if (i == 0 ? e.firstChunk != 1 : e.firstChunk <= stsc_[i - 1].firstChunk)
            return damage_ = "stsc order", false;
        if (e.firstChunk > chunkOffsets_.size()) return damage_ = "stsc past the chunks", false;
        if (e.samplesPerChunk == 0) return damage_ = "stsc empty run", false;
        if (e.descriptionIndex == 0 || e.descriptionIndex > descriptions_.size())
            return damage_ = "stsc description", false;
        const uint64_t last = i + 1 < stsc_.size() ? stsc_[i + 1].firstChunk : chunkOffsets_.size() + 1;
        // The run ends where the next one starts; the loop may stop at this run,
        // so its end is checked here, not with the next entry.
        if (last <= e.firstChunk || last > chunkOffsets_.size() + 1) return damage_ = "stsc order", false;
        covered += (last - e.firstChunk) * e.samplesPerChunk;
        if (covered >= sampleCount_) break;
    }
    if (covered < sampleCount_) return damage_ = "chunks hold fewer samples than stsz", false;
    return true;
}

namespace {
// The walk over every run visits each sample, stts entry, stsc run and chunk
// at most once per segment; a real track needs a few per frame. This caps
// what a hostile edit list times a sample table can cost (about 0.1 s).
constexpr uint64_t kMaxWalkSteps = uint64_t{1} << 24;
// A run may count at most this many frames past its sample's start: 2^40
// frames at 1000 fps are 35 years. More is a table that lies.
constexpr int128 kMaxElapsed = int128{1} << 40;
// Read-ahead of sample values in the walk: the rest of the chunk, at least a
// page (adjacent chunks come along), at most this.
constexpr uint64_t kMinReadAhead = 4096;
constexpr uint64_t kMaxReadAhead = 64 << 10;
constexpr const char* kTablesPath = "moov/trak/mdia/minf/stbl";
}  // namespace

// A position in the sample tables: sample `index`, its decode time and
// duration (stts), its chunk and file offset (stsc, stco, stsz). Moves only
// forward; every step is counted against a budget.
class TimecodeMediaHandler::Cursor {
public:
    Cursor(const TimecodeMediaHandler& h, uint64_t* steps) : h_(h), steps_(steps) { reset(); }

    void reset() {
        index_ = 0;
        start_ = 0;
        stts_ = 0;
        sttsLeft_ = h_.stts_.empty() ? 0 : h_.stts_[0].count;
        stsc_ = 0;
        chunk_ = 0;
        inChunk_ = 0;
        offset_ = h_.chunkOffsets_.empty() ? 0 : h_.chunkOffsets_[0];
        settleStts();
    }
    bool valid() const { return index_ < h_.sampleCount_; }
    uint64_t start() const { return start_; }
    uint32_t delta() const { return h_.stts_[stts_].delta; }
    uint32_t description() const { return h_.stsc_[stsc_].descriptionIndex; }
    int128 offset() const { return offset_; }
    uint32_t size() const { return sizeOf(index_); }
    // Bytes from this sample to the end of its chunk.
    uint64_t restOfChunk() const {
        const uint64_t left = h_.stsc_[stsc_].samplesPerChunk - inChunk_;
        if (h_.fixedSampleSize_) return left * h_.fixedSampleSize_;
        uint64_t bytes = 0;
        for (uint64_t i = index_; i < index_ + left && i < h_.sampleCount_ && bytes < kMaxReadAhead; ++i)
            bytes += sizeOf(i);
        return bytes;
    }

    // To the sample holding media unit t (start <= t < start + delta), passing
    // samples of duration 0; invalid when t lies past the media.
    Status seek(uint64_t t) {
        uint64_t n = 0;
        uint64_t start = start_;
        size_t e = stts_;
        uint64_t left = sttsLeft_;
        while (e < h_.stts_.size()) {
            MOVIE_TRY(step());
            const uint64_t d = h_.stts_[e].delta;
            if (left > 0 && d > 0 && t < start + left * d) {
                const uint64_t j = t < start ? 0 : (t - start) / d;
                n += j;
                break;
            }
            n += left;
            start += left * d;
            if (++e < h_.stts_.size()) left = h_.stts_[e].count;
        }
        return skip(n);
    }

    // To the next sample of non-zero duration.
    Status next() {
        MOVIE_TRY(skip(1));
        while (valid() && delta() == 0) MOVIE_TRY(skip(1));
        return Ok{};
    }

private:
    uint32_t sizeOf(uint64_t i) const { return h_.fixedSampleSize_ ? h_.fixedSampleSize_ : h_.sampleSizes_[i]; }
    Status step(uint64_t n = 1) {
        *steps_ += n;
        if (*steps_ > kMaxWalkSteps) return Error{ErrorKind::TooLarge, kTablesPath};
        return Ok{};
    }
    void settleStts() {
        while (sttsLeft_ == 0 && stts_ + 1 < h_.stts_.size()) sttsLeft_ = h_.stts_[++stts_].count;
    }

    Status skip(uint64_t n) {
        // Time side: whole stts entries at a time.
        for (uint64_t left = n; left > 0;) {
            MOVIE_TRY(step());
            const uint64_t k = std::min<uint64_t>(left, sttsLeft_);
            if (k == 0) break;  // past the last entry: the index ends below too
            start_ += k * h_.stts_[stts_].delta;
            sttsLeft_ -= k;
            left -= k;
            settleStts();
        }
        // Chunk side: whole chunks, and whole runs of chunks, at a time.
        while (n > 0 && valid()) {
            MOVIE_TRY(step());
            const uint64_t perChunk = h_.stsc_[stsc_].samplesPerChunk;
            const uint64_t inThis = perChunk - inChunk_;
            if (n < inThis) {
                if (h_.fixedSampleSize_) {
                    offset_ += static_cast<int128>(n) * h_.fixedSampleSize_;
                } else {
                    MOVIE_TRY(step(n));
                    for (uint64_t i = 0; i < n; ++i) offset_ += sizeOf(index_ + i);
                }
                inChunk_ += n;
                index_ += n;
                break;
            }
            n -= inThis;
            index_ += inThis;
            const uint64_t runEnd = stsc_ + 1 < h_.stsc_.size() ? h_.stsc_[stsc_ + 1].firstChunk - 1
                                                                 : h_.chunkOffsets_.size();
            uint64_t whole = std::min<uint64_t>(n / perChunk, runEnd - (chunk_ + 1));
            chunk_ += 1 + whole;
            n -= whole * perChunk;
            index_ += whole * perChunk;
            inChunk_ = 0;
            while (stsc_ + 1 < h_.stsc_.size() && chunk_ + 1 >= h_.stsc_[stsc_ + 1].firstChunk) ++stsc_;
            if (chunk_ < h_.chunkOffsets_.size()) offset_ = h_.chunkOffsets_[chunk_];
        }
        return Ok{};
    }

    const TimecodeMediaHandler& h_;
    uint64_t* steps_;
    uint64_t index_, start_;
    size_t stts_;
    uint64_t sttsLeft_;
    size_t stsc_;
    uint64_t chunk_, inChunk_;
    int128 offset_;
};

// Sample values, read ahead in blocks so that a walk costs one read per chunk
// (or per page of adjacent chunks), not one per sample.
class TimecodeMediaHandler::ValueReader {
public:
    ValueReader(const File& file, bool readAhead) : file_(file), readAhead_(readAhead) {}

    Result<int32_t> value(const Cursor& c) {
        if (c.size() != kTimecodeSampleSize) return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/stbl/stsz"};
        if (c.offset() < 0 || c.offset() > kI64Max) return Error{ErrorKind::Truncated, "mdat"};
        const uint64_t at = static_cast<uint64_t>(c.offset());
        if (at < begin_ || at - begin_ + kTimecodeSampleSize > buffer_.size()) {
            if (at > file_.size() || file_.size() - at < kTimecodeSampleSize) return Error{ErrorKind::Truncated, "mdat"};
            uint64_t n = kTimecodeSampleSize;
            if (readAhead_) n = std::clamp(c.restOfChunk(), kMinReadAhead, kMaxReadAhead);
            n = std::min(n, file_.size() - at);
            buffer_.resize(static_cast<size_t>(n));
            begin_ = at;
            if (!file_.readAt(at, buffer_)) {
                buffer_.clear();
                return Error{ErrorKind::IO, "mdat"};
            }
        }
        Reader r(std::span<const std::byte>(buffer_).subspan(static_cast<size_t>(at - begin_)));
        int32_t v = 0;
        if (!r.i32(v)) return Error{ErrorKind::Truncated, "mdat"};
        return v;
    }

private:
    const File& file_;
    bool readAhead_;
    uint64_t begin_ = 0;
    std::vector<std::byte> buffer_;
};

Result<TCDef> TimecodeMediaHandler::usableDefinition(uint32_t descriptionIndex) const {
    const Description& d = descriptions_[descriptionIndex - 1];
    if (!d.def) return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/stbl/stsd"};
    const TCDef& td = *d.def;
    if (td.timeScale <= 0 || td.frameDuration <= 0 || td.framesPerSecond == 0)
        return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/stbl/stsd/tmcd"};
    if (!d.selfContained) return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/dinf/dref"};
    return td;
}

int64_t TimecodeMediaHandler::unitReaching(const Segment& s, uint64_t mediaUnits) const {
    if (mediaUnits <= static_cast<uint64_t>(s.mediaTime) || s.rate == 0) return s.begin;
    const int128 den = static_cast<int128>(timeline_->movieScale()) * kUnitRate;
    const int128 perUnit = static_cast<int128>(s.rate) * timeline_->mediaScale();
    const int128 num = static_cast<int128>(mediaUnits - static_cast<uint64_t>(s.mediaTime)) * den + perUnit - 1;
    // 64-bit division where it suffices: the walk does one per sample
    const int128 need = num <= std::numeric_limits<uint64_t>::max() && perUnit <= std::numeric_limits<uint64_t>::max()
                            ? static_cast<int128>(static_cast<uint64_t>(num) / static_cast<uint64_t>(perUnit))
                            : num / perUnit;
    return need > kI64Max - s.begin ? std::numeric_limits<int64_t>::max() : s.begin + static_cast<int64_t>(need);
}

// The runs of the cursor's sample inside segment s: frames counted from the
// sample's start, exact, through the media time the segment maps to. Where the
// segment ends inside the movie unit in which the sample ends, that last unit
// is a run of its own, `tail`, whose frameBeforeEnd is the sample's last frame
// (the instant before the segment's end lies past the sample).
Result<TimecodeRun> TimecodeMediaHandler::runOf(const Segment& s, const Cursor& c, int32_t value,
                                                std::optional<TimecodeRun>* tail, std::optional<int64_t> begin) const {
    auto def = usableDefinition(c.description());
    if (!def) return def.error();
    TimecodeRun run;
    run.begin = s.rate == 0 ? s.begin : begin ? *begin : std::max(s.begin, unitReaching(s, c.start()));
    run.end = s.rate == 0 ? s.end : std::min(s.end, unitReaching(s, c.start() + c.delta()));
    run.startFrame = value;
    run.def = *def;
    if (run.begin >= run.end) return run;  // the sample falls between two units
    const MediaPoint p = timeline_->mediaAt(s, run.begin);
    const int128 M = timeline_->mediaScale();
    // den * M * frameDuration < 2^47 * 2^32 * 2^31; the numerator stays below
    // the sample's span in the same units, times the definition's scale.
    run.phase = (p.num - static_cast<int128>(c.start()) * p.den) * def->timeScale;
    run.step = static_cast<int128>(s.rate) * M * def->timeScale;
    run.unit = p.den * M * def->frameDuration;
    const int128 last = run.phase + static_cast<int128>(run.end - run.begin) * run.step;
    // (a product where it cannot overflow: a division costs more than the rest of a run)
    if (run.unit < (int128{1} << 86) ? last > kMaxElapsed * run.unit : last / run.unit > kMaxElapsed)
        return Error{ErrorKind::TooLarge, "moov/trak/mdia/minf/stbl/stts"};
    const int128 sampleEnd = static_cast<int128>(c.start() + c.delta()) * p.den * def->timeScale;
    const int128 atEnd = p.num * def->timeScale + static_cast<int128>(run.end - run.begin) * run.step;
    if (tail && s.rate != 0 && run.end == s.end && atEnd > sampleEnd) {
        // frames of the whole sample: its last one is ceil(span / unit) - 1
        const int128 span = static_cast<int128>(c.delta()) * p.den * def->timeScale;
        const int128 lastFrame = std::max<int128>((span + run.unit - 1) / run.unit - 1, 0);
        TimecodeRun t = run;
        t.begin = run.end - 1;
        t.phase = run.phase + static_cast<int128>(t.begin - run.begin) * run.step;
        // chosen so that frameAt(begin) is the unit's frame and frameBeforeEnd the last one
        t.step = (lastFrame + 1) * run.unit - t.phase;
        if (t.step < 0) t.step = 0;
        run.end = t.begin;
        *tail = t;
    }
    return run;
}

// Where an edit runs past its media (writers round edit durations up), the
// media's last frame (the cursor's sample's) is held until the segment ends.
Result<TimecodeRun> TimecodeMediaHandler::holdRun(const Segment& s, int64_t begin, const Cursor& c,
                                                  int32_t value) const {
    auto def = usableDefinition(c.description());
    if (!def) return def.error();
    const int128 span = static_cast<int128>(c.delta()) * def->timeScale;
    const int128 frame = static_cast<int128>(timeline_->mediaScale()) * def->frameDuration;
    int128 elapsed = (span + frame - 1) / frame - 1;
    if (elapsed < 0) elapsed = 0;
    if (elapsed > kMaxElapsed) return Error{ErrorKind::TooLarge, "moov/trak/mdia/minf/stbl/stts"};
    TimecodeRun run;
    run.begin = begin;
    run.end = s.end;
    run.startFrame = value;
    run.phase = elapsed;
    run.step = 0;
    run.unit = 1;
    run.def = *def;
    return run;
}

Result<std::optional<TimecodeRun>> TimecodeMediaHandler::runOfSegmentAt(const Segment& s, int64_t T) const {
    uint64_t steps = 0;
    Cursor c(*this, &steps);
    ValueReader values(movie_.file(), false);
    const auto media = timeline_->mediaAt(s, T).floor();
    const bool pastMedia = !media || static_cast<uint64_t>(*media) >= mediaEnd_;
    MOVIE_TRY(c.seek(pastMedia ? mediaEnd_ - 1 : static_cast<uint64_t>(*media)));
    if (!c.valid()) return Error{ErrorKind::Invalid, kTablesPath};
    auto value = values.value(c);
    if (!value) return value.error();
    std::optional<TimecodeRun> tail;
    auto run = pastMedia ? holdRun(s, unitReaching(s, mediaEnd_), c, *value) : runOf(s, c, *value, &tail, {});
    if (!run) return run.error();
    if (tail && T >= tail->begin) return tail;
    return std::optional<TimecodeRun>(*run);
}

Status TimecodeMediaHandler::usable() const {
    if (descriptions_.empty()) return Error{ErrorKind::Invalid, kTablesPath};
    if (!timeline_) return timelineError_;
    return Ok{};
}

Result<std::optional<TimecodeRun>> TimecodeMediaHandler::runAt(int64_t T) const {
    MOVIE_TRY(usable());
    if (sampleCount_ == 0 || mediaEnd_ == 0) return std::optional<TimecodeRun>();
    auto shown = timeline_->shownAt(T);
    if (!shown) return std::optional<TimecodeRun>();
    // At the end, the run holding the last unit is the one the end shows.
    return runOfSegmentAt(*shown->segment, shown->atEnd ? shown->segment->end - 1 : T);
}

Status TimecodeMediaHandler::forEachRun(const std::function<bool(const TimecodeRun&)>& visit) const {
    MOVIE_TRY(usable());
    if (sampleCount_ == 0 || mediaEnd_ == 0) return Ok{};
    uint64_t steps = 0;
    Cursor c(*this, &steps);
    ValueReader values(movie_.file(), true);
    for (const Segment& s : timeline_->segments()) {
        if (s.rate == 0) {
            auto run = runOfSegmentAt(s, s.begin);
            if (!run) return run.error();
            if (!visit(**run)) return Ok{};
            continue;
        }
        const auto first = timeline_->mediaAt(s, s.begin).floor();
        if (!first || static_cast<uint64_t>(*first) >= mediaEnd_) {
            auto run = runOfSegmentAt(s, s.begin);
            if (!run) return run.error();
            if (!visit(**run)) return Ok{};
            continue;
        }
        // The same media played again, or earlier media: start over.
        if (!c.valid() || c.start() > static_cast<uint64_t>(*first)) c.reset();
        MOVIE_TRY(c.seek(static_cast<uint64_t>(*first)));
        std::optional<int64_t> begin;  // where the previous sample's run ended
        while (true) {
            if (!c.valid()) return Error{ErrorKind::Invalid, kTablesPath};
            auto value = values.value(c);
            if (!value) return value.error();
            std::optional<TimecodeRun> tail;
            auto run = runOf(s, c, *value, &tail, begin);
            if (!run) return run.error();
            if (run->begin < run->end && !visit(*run)) return Ok{};
            begin = std::max(run->begin, run->end);
            if (tail) {
                if (!visit(*tail)) return Ok{};
                break;
            }
            if (run->end >= s.end) break;
            const Cursor last = c;
            MOVIE_TRY(c.next());
            if (!c.valid()) {
                auto hold = holdRun(s, unitReaching(s, mediaEnd_), last, *value);
                if (!hold) return hold.error();
                if (hold->begin < hold->end && !visit(*hold)) return Ok{};
                break;
            }
        }
    }
    return Ok{};
}

int64_t TimecodeMediaHandler::frameShown(const TimecodeRun& run, int64_t T) {
    return T < run.end ? frameAt(run, T) : frameBeforeEnd(run);
}

int TimecodeMediaHandler::read(int64_t T, TCDef* def, TCRec* rec) const {
    if (!usable()) return tcBadTrack;
    auto emptyAnswer = [&]() -> int {
        const auto& first = descriptions_.front().def;
        if (def) {
            if (!first) return tcNoDefinition;
            *def = *first;
        }
        return rec ? tcNoTimecode : tcNoErr;
    };
    if (sampleCount_ == 0 || mediaEnd_ == 0) return emptyAnswer();
    auto shown = timeline_->shownAt(T);
    if (!shown) return emptyAnswer();

    // The description first: the definition reads even where the record cannot.
    const Segment& s = *shown->segment;
    const int64_t at = shown->atEnd ? s.end - 1 : T;
    uint64_t steps = 0;
    Cursor c(*this, &steps);
    const auto media = timeline_->mediaAt(s, at).floor();
    const bool pastMedia = !media || static_cast<uint64_t>(*media) >= mediaEnd_;
    if (!c.seek(pastMedia ? mediaEnd_ - 1 : static_cast<uint64_t>(*media)) || !c.valid()) return tcBadTrack;
    const Description& d = descriptions_[c.description() - 1];
    if (!d.def) return tcNoDefinition;
    if (def) *def = *d.def;
    if (!rec) return tcNoErr;

    auto run = runAt(T);
    if (!run) {
        switch (run.error().kind) {
        case ErrorKind::IO:
        case ErrorKind::Truncated:
            return tcReadFailed;
        case ErrorKind::Unsupported:
            // A definition that cannot count frames, else data we cannot read.
            return d.def->timeScale > 0 && d.def->frameDuration > 0 && d.def->framesPerSecond > 0 ? tcReadFailed
                                                                                                 : tcNoTimecode;
        case ErrorKind::TooLarge:
            return tcNoTimecode;
        default:
            return tcBadTrack;
        }
    }
    if (!*run) return tcNoTimecode;
    auto record = recordOfFrameNumber(frameShown(**run, T), (*run)->def);
    if (!record) return tcNoTimecode;
    *rec = *record;
    return tcNoErr;
}
int TCGetCurrentTimeCode(TimecodeMediaHandler* handler, TCDef* def, TCRec* rec) {
    if (!handler) return tcBadTrack;
    return handler->read(handler->movie().currentTime().timeValue, def, rec);
}

int TCTimeCodeToString(TimecodeMediaHandler* handler, const TCDef& def, const TCRec& rec,
                       unsigned char (&buf)[256]) {
    if (!handler) return tcBadTrack;
    const std::string text = timecodeText(def, rec);
    if (text.size() > 255) return tcBufferTooSmall;
    buf[0] = static_cast<unsigned char>(text.size());
    for (size_t i = 0; i < text.size(); ++i) buf[i + 1] = static_cast<unsigned char>(text[i]);
    return tcNoErr;
}

std::optional<std::string> CFStringCreateWithPascalString(const unsigned char (&buf)[256]) {
    // The length byte can claim at most 255 bytes, which the buffer always holds.
    return std::string(reinterpret_cast<const char*>(buf + 1), buf[0]);
}

}  // namespace movie
