#include "track/timecode_media.h"

#include "base/file_windows.h"
#include "movie/box.h"
#include "movie/boxes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace movie {

namespace {
constexpr uint32_t kTimecodeSampleSize = 4;
// The walk over every run visits each sample, stts entry, stsc run and chunk
// at most once per segment; a real track needs a few per frame. This caps
// what a hostile edit list times a sample table can cost (about 0.1 s).
constexpr uint64_t kMaxWalkSteps = uint64_t{1} << 24;
constexpr uint64_t kStepsPerEdit = 64;
// A run may count at most this many frames past its sample's start: 2^40
// frames at 1000 fps are 35 years. More is a table that lies.
constexpr int128 kMaxElapsed = int128{1} << 40;
constexpr const char* kTablesPath = "moov/trak/mdia/minf/stbl";
}  // namespace

TimecodeMediaHandler::TimecodeMediaHandler(const Movie& movie, const Track& track) : file_(movie.file()) {
    auto fail = [&](Error e) {
        tableError_ = e;
        damage_ = std::string(kindText(e.kind)) + " " + e.box;
    };
    if (!track.hasMinf) {
        fail({ErrorKind::Invalid, "moov/trak/mdia/minf"});
        return;
    }
    if (track.mediaTimeScale == 0) {
        fail({ErrorKind::Invalid, "moov/trak/mdia/mdhd"});
        return;
    }
    if (track.hasEditList && !track.editsRead) {
        // left unread at the open: damaged, or past what it reads of edit lists
        auto edits = readElst(track.editList);
        fail(edits ? Error{ErrorKind::TooLarge, "moov/trak/edts/elst"} : edits.error());
        return;
    }
    auto table = SampleTable::read(track.minf, &track.fragments, !movie.compressed());
    if (!table) {
        fail(table.error());
        return;
    }
    table_ = std::move(*table);
    const int64_t mediaEnd = static_cast<int64_t>(std::min<uint64_t>(table_->mediaEnd(), kI64Max));
    auto timeline = Timeline::of(track.edits, track.hasEditList, MediaTime{mediaEnd, track.mediaTimeScale},
                                 movie.duration());
    if (timeline) {
        timeline_ = std::move(*timeline);
    } else {
        timelineError_ = timeline.error();
    }
}

bool TimecodeMediaHandler::selfContained(const SampleDescription& description) const {
    const auto& refs = table_->dataReferences();
    const uint16_t ref = description.dataReference;
    // Without a dref the data is taken to be here (reference 1 only).
    return refs.selfContained.empty() ? ref == 1 : refs.isSelf(ref);
}

// Sample values. The walk reads them through a few windows of the file mapped
// as it goes: the samples of a long track lie spread between other tracks'
// data, and a mapping touches each page once without a read per chunk or a
// copy. A window is mapped only where the values have come often enough to
// pay for it (64 positioned reads where its window would be), so values that
// jump between a few places reuse their windows and scattered values are read
// one by one; either way the walk pays no more than twice what the better of
// the two would have cost. Every read and mapping counts against the walk's
// steps. A single read only reads.
class TimecodeMediaHandler::ValueReader {
public:
    // `steps`, `maxSteps`: the walk's count and cap (null for a single read).
    ValueReader(const File& file, bool walk, uint64_t* steps = nullptr, uint64_t maxSteps = 0)
        : windows_(file, kWindows, Mapping::Pages::Scattered), walk_(walk), steps_(steps), maxSteps_(maxSteps) {}

    Result<int32_t> value(const Cursor& c) {
        if (c.size() != kTimecodeSampleSize) return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/stbl/stsz"};
        if (c.offset() < 0 || c.offset() > kI64Max) return Error{ErrorKind::Truncated, "mdat"};
        const uint64_t at = static_cast<uint64_t>(c.offset());
        if (at > fileSize() || fileSize() - at < kTimecodeSampleSize) return Error{ErrorKind::Truncated, "mdat"};
        if (const std::byte* p = lookup(at)) return static_cast<int32_t>(bigEndian32(p));
        if (overBudget_) return Error{ErrorKind::TooLarge, "mdat"};
        return Error{ErrorKind::IO, "mdat"};
    }

    // The bytes of `n` values from `at` on where the window used last holds
    // them all, else of the first alone (n becomes 1); valid until the next
    // call; nullptr where there are none (value() says why).
    const std::byte* mapped(int128 at, uint64_t& n) {
        const uint64_t low = static_cast<uint64_t>(at);
        if ((at >> 64) == 0) {
            if (n <= kWindow / kTimecodeSampleSize)
                if (const std::byte* p = windows_.inLast(low, n * kTimecodeSampleSize)) {
                    sinceMapping_ += n;
                    return p;
                }
            n = 1;
            if (const std::byte* p = windows_.inLast(low, kTimecodeSampleSize)) {
                ++sinceMapping_;
                return p;
            }
        }
        n = 1;
        if (at < 0 || at > kI64Max) return nullptr;
        if (low > fileSize() || fileSize() - low < kTimecodeSampleSize) return nullptr;
        return lookup(low);
    }

private:
    // A place read but not mapped, and how many of its values were read.
    struct Place {
        uint64_t window = ~uint64_t{0};  // its window's start
        uint64_t reads = 0, used = 0;
    };
    static constexpr uint64_t kWindow = uint64_t{4} << 20;  // a multiple of any page size
    static constexpr size_t kWindows = 4, kPlaces = 8;
    // A read costs what 128 steps do (0.4 to 2 us: a system call, and a page
    // of the file's cache where none was read before); a mapping what 64 reads do.
    static constexpr uint64_t kStepsPerRead = 128, kReadsPerMapping = 64;

    uint64_t fileSize() const { return windows_.file().size(); }

    // `at` holds a whole value inside the file.
    const std::byte* lookup(uint64_t at) {
        ++clock_;
        if (const std::byte* p = windows_.find(at, kTimecodeSampleSize)) {
            ++sinceMapping_;
            return p;
        }
        if (walk_) {
            const uint64_t start = at / kWindow * kWindow;
            Place* place = &places_[0];
            for (Place& p : places_) {
                if (p.window == start) {
                    place = &p;
                    break;
                }
                if (p.used < place->used) place = &p;
            }
            if (place->window != start) *place = {start, 0, 0};
            place->used = clock_;
            // The window after the one mapped last, where that one has paid
            // for itself, is mapped at once: a walk through a long track's
            // values goes on there (it spared 512 of the 586 reads of a
            // two-hour track with a sample per frame).
            const bool next = mappedLast_ && start == *mappedLast_ + kWindow && sinceMapping_ >= kReadsPerMapping;
            if (++place->reads > kReadsPerMapping || next) {
                *place = {};
                if (charge(kStepsPerRead * kReadsPerMapping)) return nullptr;
                // one page more, for a value across the window's end
                const uint64_t size = std::min(kWindow + 4096, fileSize() - start);
                mappedLast_ = start;
                sinceMapping_ = 0;
                if (const std::byte* p = windows_.map(start, size)) return p + (at - start);
            }
        }
        if (charge(kStepsPerRead)) return nullptr;
        auto read = windows_.read(at, kTimecodeSampleSize);
        return read ? read->data() : nullptr;
    }

    // true when the walk is past its cap
    bool charge(uint64_t n) {
        if (!steps_) return false;
        *steps_ += n;
        overBudget_ = *steps_ > maxSteps_;
        return overBudget_;
    }

    FileWindows windows_;
    bool walk_;
    uint64_t* steps_;
    uint64_t maxSteps_;
    bool overBudget_ = false;
    std::array<Place, kPlaces> places_;
    uint64_t clock_ = 0;
    std::optional<uint64_t> mappedLast_;  // the start of the window mapped last
    uint64_t sinceMapping_ = 0;           // values taken from windows since it
};

Result<TimecodeDefinition> TimecodeMediaHandler::usableDefinition(uint32_t descriptionIndex) const {
    const SampleDescription* description = table_->description(descriptionIndex);
    if (!description) return Error{ErrorKind::Invalid, "moov/trak/mdia/minf/stbl/stsc"};
    const auto& def = description->timecode;
    if (!def) return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/stbl/stsd"};
    if (def->timeScale <= 0 || def->frameDuration <= 0 || def->framesPerSecond == 0)
        return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/stbl/stsd/tmcd"};
    if (!selfContained(*description)) return Error{ErrorKind::Unsupported, "moov/trak/mdia/minf/dinf/dref"};
    return definitionOf(*def);
}

int64_t TimecodeMediaHandler::unitReaching(const Segment& s, uint64_t mediaUnits) const {
    if (mediaUnits <= static_cast<uint64_t>(s.mediaTime) || s.rate == 0) return s.begin;
    const int128 den = static_cast<int128>(timeline_->movieScale()) * kUnitRate;
    const int128 perUnit = static_cast<int128>(s.rate) * timeline_->mediaScale();
    const int128 num = static_cast<int128>(mediaUnits - static_cast<uint64_t>(s.mediaTime)) * den + perUnit - 1;
    // 64-bit division where it suffices: the walk does one per sample
    const int128 need = num <= std::numeric_limits<uint64_t>::max() &&
                                perUnit <= std::numeric_limits<uint64_t>::max()
                            ? static_cast<int128>(static_cast<uint64_t>(num) / static_cast<uint64_t>(perUnit))
                            : num / perUnit;
    return need > static_cast<int128>(kI64Max) - s.begin ? kI64Max : s.begin + static_cast<int64_t>(need);
}

// The runs of the cursor's sample inside segment s: frames counted from the
// sample's start, exact, through the media time the segment maps to. Where the
// segment ends inside the movie unit in which the sample ends, that last unit
// is a run of its own, `tail`, whose frameBeforeEnd is the sample's last frame
// (the instant before the segment's end lies past the sample).
Result<TimecodeRun> TimecodeMediaHandler::runOf(const Segment& s, const Cursor& c, int32_t value,
                                                std::optional<TimecodeRun>* tail,
                                                std::optional<int64_t> begin) const {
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
Result<TimecodeRun> TimecodeMediaHandler::holdRun(const Segment& s, int64_t begin, const Shown& last) const {
    auto def = usableDefinition(last.description);
    if (!def) return def.error();
    const int128 span = static_cast<int128>(last.delta) * def->timeScale;
    const int128 frame = static_cast<int128>(timeline_->mediaScale()) * def->frameDuration;
    int128 elapsed = (span + frame - 1) / frame - 1;
    if (elapsed < 0) elapsed = 0;
    if (elapsed > kMaxElapsed) return Error{ErrorKind::TooLarge, "moov/trak/mdia/minf/stbl/stts"};
    TimecodeRun run;
    run.begin = begin;
    run.end = s.end;
    run.startFrame = last.value;
    run.phase = elapsed;
    run.step = 0;
    run.unit = 1;
    run.def = *def;
    return run;
}

Result<std::optional<TimecodeRun>> TimecodeMediaHandler::runOfSegmentAt(const Segment& s, int64_t T) const {
    uint64_t steps = 0;
    Cursor c(*table_, &steps, kMaxWalkSteps);
    ValueReader values(file_, false);
    const auto media = timeline_->mediaAt(s, T).floor();
    const bool pastMedia = !media || static_cast<uint64_t>(*media) >= mediaEnd();
    MOVIE_TRY(c.seek(pastMedia ? mediaEnd() - 1 : static_cast<uint64_t>(*media)));
    if (!c.valid()) return Error{ErrorKind::Invalid, kTablesPath};
    // Media between fragments has no sample: nothing is shown there, as
    // QuickTime shows nothing in a gap in a track.
    if (!pastMedia && c.start() > static_cast<uint64_t>(*media)) return std::optional<TimecodeRun>();
    auto value = values.value(c);
    if (!value) return value.error();
    std::optional<TimecodeRun> tail;
    auto run = pastMedia ? holdRun(s, unitReaching(s, mediaEnd()), {c.delta(), c.description(), *value})
                         : runOf(s, c, *value, &tail, {});
    if (!run) return run.error();
    if (tail && T >= tail->begin) return tail;
    return std::optional<TimecodeRun>(*run);
}

Status TimecodeMediaHandler::usable() const {
    if (!table_) return tableError_;
    if (!timeline_) return timelineError_;
    return Ok{};
}

Result<std::optional<TimecodeRun>> TimecodeMediaHandler::runAt(int64_t T) const {
    MOVIE_TRY(usable());
    if (table_->sampleCount() == 0 || mediaEnd() == 0) return std::optional<TimecodeRun>();
    auto shown = timeline_->shownAt(T);
    if (!shown) return std::optional<TimecodeRun>();
    // At the end, the run holding the last unit is the one the end shows.
    return runOfSegmentAt(*shown->segment, shown->atEnd ? shown->segment->end - 1 : T);
}

// The runs made before a failure or a stop are visited first, as if one by one.
Status TimecodeMediaHandler::walkRuns(RunSink& sink) const {
    const Status s = walk(sink);
    if (!sink.drain()) return Ok{};
    return s;
}

// What the runs the walk makes in one segment share while the description
// stays: its definition, step and unit.
struct TimecodeMediaHandler::SegmentRuns {
    uint32_t description = 0;  // run's definition is this description's; 0 none yet
    TimecodeRun run;
};

Status TimecodeMediaHandler::walk(RunSink& sink) const {
    MOVIE_TRY(usable());
    if (table_->sampleCount() == 0 || mediaEnd() == 0) return Ok{};
    uint64_t steps = 0;
    Cursor c(*table_, &steps, kMaxWalkSteps);
    // A few samples are read one by one (a window costs more), as the reader
    // finds: also one sample that many edits show again, which it then maps.
    ValueReader values(file_, true, &steps, kMaxWalkSteps);
    // The tables' pages behind the cursor go back every so many samples: at
    // most 32 bytes of entries a sample, so a few MiB stay mapped.
    constexpr uint64_t kDropEvery = uint64_t{1} << 17;
    uint64_t nextDrop = kDropEvery;
    for (const Segment& s : timeline_->segments()) {
        // An edit costs what some 64 samples do (its seek, its first sample
        // made the general way), whether it shows many samples or none.
        if ((steps += kStepsPerEdit) > kMaxWalkSteps) return Error{ErrorKind::TooLarge, "moov/trak/edts/elst"};
        if (s.rate == 0) {
            auto run = runOfSegmentAt(s, s.begin);
            if (!run) return run.error();
            if (!sink.push(**run)) return Ok{};
            continue;
        }
        const auto first = timeline_->mediaAt(s, s.begin).floor();
        if (!first || static_cast<uint64_t>(*first) >= mediaEnd()) {
            auto run = runOfSegmentAt(s, s.begin);
            if (!run) return run.error();
            if (!sink.push(**run)) return Ok{};
            continue;
        }
        // The same media played again, or earlier media: start over.
        if (!c.valid() || c.start() > static_cast<uint64_t>(*first)) c.reset();
        MOVIE_TRY(c.seek(static_cast<uint64_t>(*first)));
        std::optional<int64_t> begin;  // where the previous sample's run ended
        // The common case, a sample that ends before the segment does, is
        // made without the general path's checks: many at a time in the
        // sample table (sampleRuns), else here, one by one.
        const MediaPoint atBegin = timeline_->mediaAt(s, s.begin);
        const int128 den = atBegin.den;
        const int128 perUnit = static_cast<int128>(s.rate) * timeline_->mediaScale();
        SegmentRuns fast;
        Shown last;
        // To the next sample that lasts; past the media, the last sample's
        // last frame is held, and the segment is done (false).
        // Where samples stop before a gap between fragments, the run of the
        // next one starts where its sample does (nothing shows in between).
        auto nextShown = [&]() -> Result<bool> {
            const uint64_t until = c.valid() ? c.start() : 0;
            while (c.valid() && c.delta() == 0) MOVIE_TRY(c.next());
            if (c.valid()) {
                if (c.start() > until) begin.reset();
                return true;
            }
            auto hold = holdRun(s, unitReaching(s, mediaEnd()), last);
            if (!hold) return hold.error();
            if (hold->begin < hold->end) sink.push(*hold);
            return false;
        };
        while (true) {
            if (!c.valid()) return Error{ErrorKind::Invalid, kTablesPath};
            if (c.index() >= nextDrop) {
                c.dropPassed();
                nextDrop = c.index() + kDropEvery;
            }
            if (begin) {
                bool more = false;
                MOVIE_TRY(sampleRuns(s, c, nextDrop - c.index(), values, *begin, fast, last, sink, more));
                if (sink.stopped()) return Ok{};
                if (more) continue;
                auto shown = nextShown();
                if (!shown) return shown.error();
                if (sink.stopped()) return Ok{};
                if (!*shown) break;
            }
            auto value = values.value(c);
            if (!value) return value.error();
            last = {c.delta(), c.description(), *value};
            const int64_t end = unitReaching(s, c.start() + c.delta());
            std::optional<TimecodeRun> tail;
            if (end < s.end && begin) {
                MOVIE_TRY(fastDefinition(s, c.description(), fast));
                if (*begin < end) {
                    TimecodeRun& r = fast.run;
                    r.begin = *begin;
                    r.end = end;
                    r.startFrame = *value;
                    const int128 num = atBegin.num + static_cast<int128>(*begin - s.begin) * perUnit;
                    r.phase = (num - static_cast<int128>(c.start()) * den) * r.def.timeScale;
                    const int128 at = r.phase + static_cast<int128>(end - *begin) * r.step;
                    if (r.unit < (int128{1} << 86) ? at > kMaxElapsed * r.unit : at / r.unit > kMaxElapsed)
                        return Error{ErrorKind::TooLarge, "moov/trak/mdia/minf/stbl/stts"};
                    if (!sink.push(r)) return Ok{};
                    begin = end;
                }
            } else {
                auto run = runOf(s, c, *value, &tail, begin);
                if (!run) return run.error();
                if (run->begin < run->end && !sink.push(*run)) return Ok{};
                begin = std::max(run->begin, run->end);
                if (tail) {
                    if (!sink.push(*tail)) return Ok{};
                    break;
                }
                if (run->end >= s.end) break;
            }
            const uint64_t until = c.start() + c.delta();
            MOVIE_TRY(c.next());
            if (c.valid() && c.start() > until) begin.reset();
            auto shown = nextShown();
            if (!shown) return shown.error();
            if (sink.stopped()) return Ok{};
            if (!*shown) break;
        }
    }
    return Ok{};
}

// The definition, step and unit of the runs the walk makes in segment s for
// sample description `description`, kept in `fast` while the description stays.
Status TimecodeMediaHandler::fastDefinition(const Segment& s, uint32_t description, SegmentRuns& fast) const {
    if (description == fast.description && description != 0) return Ok{};
    auto def = usableDefinition(description);
    if (!def) return def.error();
    fast.description = description;
    fast.run.def = *def;
    fast.run.step = static_cast<int128>(s.rate) * timeline_->mediaScale() * def->timeScale;
    fast.run.unit = static_cast<int128>(timeline_->movieScale()) * kUnitRate * timeline_->mediaScale() *
                    def->frameDuration;
    return Ok{};
}

// The runs of the samples ahead in the sample table that end before the
// segment does, up to n samples, without a division a sample: where each
// sample's run ends is carried from the one before. Stops at the first sample
// the general path must make (the segment's last, one whose value or
// definition that path reads or refuses, one whose run may pass the cap) and
// leaves the cursor there; `more` says it made runs and stopped at none.
// `begin` is where the previous run ended, `last` the sample it belongs to.
//
// Sample k starts at media unit start_k: N_k = (start_k - s.mediaTime) * den,
// its run ends at s.begin + ceil(N_{k+1} / perUnit) (as unitReaching has it),
// and its phase is ((begin - s.begin) * perUnit - N_k) times the definition's
// scale, which stays below (delta * den + perUnit) times that scale.
Status TimecodeMediaHandler::sampleRuns(const Segment& s, Cursor& c, uint64_t n, ValueReader& values,
                                        int64_t& begin, SegmentRuns& fast, Shown& last, RunSink& sink,
                                        bool& more) const {
    more = false;
    if (c.start() <= static_cast<uint64_t>(s.mediaTime)) return Ok{};
    const int128 den = static_cast<int128>(timeline_->movieScale()) * kUnitRate;
    const int128 perUnit = static_cast<int128>(s.rate) * timeline_->mediaScale();
    const int128 N = static_cast<int128>(c.start() - static_cast<uint64_t>(s.mediaTime)) * den;
    const uint64_t from = c.index();
    bool refused = false;
    // In 64 bits where every numerator of the segment's media fits (any real
    // movie), else in 128.
    auto make = [&](auto zero) -> Status {
        using Int = decltype(zero);
        const Int P = static_cast<Int>(perUnit);
        const Int room = static_cast<Int>(s.end - s.begin);
        Int X = static_cast<Int>(static_cast<int128>(begin - s.begin) * perUnit - N);
        // ceil(N / perUnit) = Q, Q * perUnit - N = R in [0, perUnit): where the
        // sample before ends
        const int128 q0 = (N + perUnit - 1) / perUnit;
        Int Q = static_cast<Int>(q0), R = static_cast<Int>(q0 * perUnit - N);
        // for one delta: delta * den = D = dq * perUnit + dr
        uint32_t delta = 0;
        Int D = 0, dq = 0, dr = 0;
        uint32_t description = fast.description;
        auto takeDelta = [&](uint32_t d) {
            const int128 wide = static_cast<int128>(d) * den;
            const int128 bound = (wide + perUnit) * fast.run.def.timeScale;
            const int128 unit = fast.run.unit;
            if (unit < (int128{1} << 86) ? bound > kMaxElapsed * unit : bound / unit > kMaxElapsed) return false;
            delta = d;
            D = static_cast<Int>(wide);
            dq = D / P;
            dr = D % P;
            return true;
        };
        // in locals: the runs' stores cannot touch them
        Shown shown = last;
        int64_t at = begin;
        const int64_t segmentBegin = s.begin;
        int64_t timeScale = fast.run.def.timeScale;
        // the runs go straight into the sink's slots
        sink.reshape();
        size_t slots = 0, made = 0;
        TimecodeRun* out = sink.shaped(fast.run, slots);
        // The samples of a stretch share their description, delta and size:
        // those are looked at once, then each sample costs its own value and
        // the carried end of its run, in locals the runs' stores cannot touch.
        const Status status = c.pass(n, [&](const Cursor::Samples& x) -> uint64_t {
            if (sink.stopped()) return 0;
            if (x.delta == 0) return x.count;
            if (x.description != description || x.description == 0) {
                if (!sink.commit(std::exchange(made, 0))) return 0;
                if (!fastDefinition(s, x.description, fast)) return refused = true, 0;
                description = x.description;
                delta = 0;  // its bound is the definition's
                timeScale = fast.run.def.timeScale;
                sink.reshape();
                out = sink.shaped(fast.run, slots);
            }
            if (x.delta != delta && !takeDelta(x.delta)) return refused = true, 0;
            if (x.size != kTimecodeSampleSize) return refused = true, 0;
            uint64_t took = 0;
            while (took < x.count) {
                uint64_t k = x.count - took;
                const std::byte* bytes = values.mapped(x.offset + static_cast<int128>(took) * kTimecodeSampleSize,
                                                       k);
                if (!bytes) return refused = true, took;
                // copies: a run's fields are of the same types as these
                Int q = Q, r = R, xr = X;
                const Int p = P, most = room, dQ = dq, dR = dr, whole = D;
                const int64_t first = segmentBegin, scale = timeScale;
                int64_t a = at;
                size_t m = made, vacant = slots;
                TimecodeRun* o = out;
                int32_t value = 0;
                uint64_t j = 0;
                for (; j < k; ++j) {
                    Int nq = q + dQ, nr = r - dR;
                    if (nr < 0) {
                        nr += p;
                        ++nq;
                    }
                    if (nq >= most) {
                        refused = true;
                        break;
                    }
                    value = static_cast<int32_t>(bigEndian32(bytes + j * kTimecodeSampleSize));
                    const int64_t end = first + static_cast<int64_t>(nq);
                    q = nq;
                    r = nr;
                    if (a < end) {
                        TimecodeRun& run = o[m];
                        run.begin = a;
                        run.end = end;
                        run.startFrame = value;
                        run.phase = static_cast<int128>(xr) * scale;
                        a = end;
                        xr = r;
                        if (++m == vacant) {
                            if (!sink.commit(std::exchange(m, 0))) {
                                ++j;
                                break;
                            }
                            o = sink.shaped(fast.run, vacant);
                        }
                    } else {
                        xr -= whole;
                    }
                }
                Q = q;
                R = r;
                X = xr;
                at = a;
                made = m;
                slots = vacant;
                out = o;
                if (j > 0) shown = {x.delta, x.description, value};
                took += j;
                if (j < k || sink.stopped()) return took;
            }
            return took;
        });
        last = shown;
        begin = at;
        if (!sink.commit(made)) return Ok{};
        return status;
    };
    const int128 widest = (static_cast<int128>(mediaEnd()) - s.mediaTime + (int128{1} << 32)) * den + 2 * perUnit;
    MOVIE_TRY(widest < (int128{1} << 62) ? make(int64_t{0}) : make(int128{0}));
    more = !refused && c.index() > from;
    return Ok{};
}

int64_t TimecodeMediaHandler::frameShown(const TimecodeRun& run, int64_t T) {
    return T < run.end ? frameAt(run, T) : frameBeforeEnd(run);
}

ReadStatus TimecodeMediaHandler::read(int64_t T, TimecodeDefinition* def, TimecodeRecord* rec) const {
    if (!usable()) return ReadStatus::BadTrack;
    auto emptyAnswer = [&]() -> ReadStatus {
        const auto& first = table_->descriptions().front().timecode;
        if (def) {
            if (!first) return ReadStatus::NoDefinition;
            *def = definitionOf(*first);
        }
        return rec ? ReadStatus::NoTimecode : ReadStatus::Ok;
    };
    if (table_->sampleCount() == 0 || mediaEnd() == 0) return emptyAnswer();
    auto shown = timeline_->shownAt(T);
    if (!shown) return emptyAnswer();

    // The description first: the definition reads even where the record cannot.
    const Segment& s = *shown->segment;
    const int64_t at = shown->atEnd ? s.end - 1 : T;
    uint64_t steps = 0;
    Cursor c(*table_, &steps, kMaxWalkSteps);
    const auto media = timeline_->mediaAt(s, at).floor();
    const bool pastMedia = !media || static_cast<uint64_t>(*media) >= mediaEnd();
    if (!c.seek(pastMedia ? mediaEnd() - 1 : static_cast<uint64_t>(*media)) || !c.valid())
        return ReadStatus::BadTrack;
    const SampleDescription* description = table_->description(c.description());
    if (!description) return ReadStatus::BadTrack;
    const auto& d = description->timecode;
    if (!d) return ReadStatus::NoDefinition;
    if (def) *def = definitionOf(*d);
    if (!rec) return ReadStatus::Ok;

    auto run = runAt(T);
    if (!run) {
        switch (run.error().kind) {
        case ErrorKind::IO:
        case ErrorKind::Truncated: return ReadStatus::ReadFailed;
        case ErrorKind::Unsupported:
            // A definition that cannot count frames, else data we cannot read.
            return d->timeScale > 0 && d->frameDuration > 0 && d->framesPerSecond > 0 ? ReadStatus::ReadFailed
                                                                                      : ReadStatus::NoTimecode;
        case ErrorKind::TooLarge: return ReadStatus::NoTimecode;
        default: return ReadStatus::BadTrack;
        }
    }
    if (!*run) return ReadStatus::NoTimecode;
    auto record = recordOfFrameNumber(frameShown(**run, T), (*run)->def);
    if (!record) return ReadStatus::NoTimecode;
    *rec = *record;
    return ReadStatus::Ok;
}
TimecodeMediaHandler* timecodeHandler(Movie& movie, const Track* track) {
    if (!track || track->handlerType != QTMediaTypeTimeCode) return nullptr;
    // Only this layer attaches to a timecode track.
    if (Movie::Attachment* a = movie.attachment(*track)) return static_cast<TimecodeMediaHandler*>(a);
    return &static_cast<TimecodeMediaHandler&>(
        movie.attach(*track, std::make_unique<TimecodeMediaHandler>(movie, *track)));
}

}  // namespace movie
