// The timecode media handler: the sample tables of one 'tmcd' track, read once,
// and what the track shows over movie time as runs (timecode/timeline.h).
#pragma once

#include "base/error.h"
#include "base/int128.h"
#include "movie/edit_list.h"
#include "movie/movie.h"
#include "movie/sample_table.h"
#include "timecode/timecode.h"
#include "timecode/timeline.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace movie {

// The definition a 'tmcd' sample description stores.
inline TimecodeDefinition definitionOf(const TimecodeEntry& e) {
    return {e.flags, e.timeScale, e.frameDuration, e.framesPerSecond};
}

// What a read of the handler found.
enum class ReadStatus {
    Ok,
    NoDefinition,  // no usable sample description at the time
    NoTimecode,    // no sample at the time (an empty edit), or no record holds it
    BadTrack,      // the track's sample tables are damaged or unsupported
    ReadFailed,    // the sample's bytes could not be read
};

class TimecodeMediaHandler : public Movie::Attachment {
public:
    // Reads the track's sample tables. A damaged or unsupported table does not
    // fail here: every later read then reports it.
    TimecodeMediaHandler(const Movie& movie, const Track& track);

    // The run that shows movie unit T; nullopt where the track shows nothing
    // (an empty edit, before the track, after its last edit or its media, a
    // gap between fragments). At or after the movie's end (T >= duration):
    // the last run, whose frameBeforeEnd is what the movie shows there. Reads
    // only the one sample the run belongs to. Edits at any rate >= 0 (0: a
    // dwell); a negative rate is Unsupported.
    Result<std::optional<TimecodeRun>> runAt(int64_t T) const;

    // Every run of the track in movie order, clipped to [0, duration);
    // visit(run) returns false to stop early. Linear in the samples shown, the
    // sample values read through windows of the file mapped as the walk goes;
    // the work is capped (TooLarge), and so is a run's frame count.
    template <typename Visit>
    Status forEachRun(Visit&& visit) const {
        return forEachBatch([&](const TimecodeRun* runs, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (!visit(runs[i])) return false;
            return true;
        });
    }
    // forEachRun a batch of runs at a time, as the walk makes them (a track
    // with a sample per frame has a run per frame): visit(runs, n) returns
    // false to stop early, and is called here, where it can be inlined.
    template <typename Visit>
    Status forEachBatch(Visit&& visit) const {
        using V = std::remove_reference_t<Visit>;
        RunSink sink([](void* v, const TimecodeRun* runs, size_t n) { return (*static_cast<V*>(v))(runs, n); },
                     const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
        return walkRuns(sink);
    }

    // The frame a run shows at T: inside it frameAt, at or after its end
    // frameBeforeEnd (the movie's end holds the last frame shown).
    static int64_t frameShown(const TimecodeRun& run, int64_t T);

    // The definition and record shown at movie unit T; either may be null.
    // Where no sample stands (an empty edit) the definition is the track's
    // first sample description and the record read fails. On failure, what
    // was not read is left as it was.
    ReadStatus read(int64_t T, TimecodeDefinition* def, TimecodeRecord* rec) const;

    // The track's first sample description; nullptr where the tables were
    // refused or hold none.
    const SampleDescription* firstDescription() const {
        return table_ && !table_->descriptions().empty() ? &table_->descriptions().front() : nullptr;
    }

    // Whether every sample description defines the same timecode (or none
    // does): a label's fields then name one frame number throughout.
    bool oneDefinition() const {
        if (!table_) return true;
        std::optional<TimecodeDefinition> first;
        for (const SampleDescription& d : table_->descriptions()) {
            if (!d.timecode) continue;
            if (!first) first = definitionOf(*d.timecode);
            else if (definitionOf(*d.timecode) != *first) return false;
        }
        return true;
    }

    // Why the tables were refused, empty when they were not.
    const std::string& damage() const { return damage_; }

private:
    using Cursor = SampleTable::Cursor;
    class ValueReader;

    // Runs on their way to the visitor, a batch at a time.
    class RunSink {
    public:
        using Visit = bool (*)(void* visitor, const TimecodeRun* runs, size_t n);
        RunSink(Visit visit, void* visitor) : visit_(visit), visitor_(visitor) {}
        // The next run to fill in, then commit() it.
        TimecodeRun& next() {
            if (n_ < shaped_) shaped_ = n_;
            return runs_[n_];
        }
        // For a loop that keeps its place in a local: the free slots from the
        // next one on, `room` of them, each holding the definition, step and
        // unit of `shape` (the runs of a segment and description share them,
        // so they are copied only into slots that lack them). Fill in the
        // rest of some, then commit(k) them. From reshape() to the next,
        // `shape` is one run, unchanged.
        TimecodeRun* shaped(const TimecodeRun& shape, size_t& room) {
            for (size_t i = std::max(n_, shaped_); i < kBatch; ++i) {
                runs_[i].step = shape.step;
                runs_[i].unit = shape.unit;
                runs_[i].def = shape.def;
            }
            if (n_ <= shaped_) shaped_ = kBatch;
            room = kBatch - n_;
            return runs_.data() + n_;
        }
        bool commit(size_t k) { return (n_ += k) < kBatch || drain(); }
        void reshape() { shaped_ = 0; }
        // false once the visitor has stopped.
        bool commit() { return ++n_ < kBatch || drain(); }
        bool push(const TimecodeRun& r) { return next() = r, commit(); }
        bool stopped() const { return stopped_; }
        bool drain() {
            const size_t n = n_;
            n_ = 0;
            if (!stopped_ && n > 0 && !visit_(visitor_, runs_.data(), n)) stopped_ = true;
            return !stopped_;
        }

    private:
        static constexpr size_t kBatch = 64;
        std::array<TimecodeRun, kBatch> runs_;
        size_t n_ = 0;
        size_t shaped_ = 0;  // runs_[0, shaped_) hold the shape's fields, a prefix
        bool stopped_ = false;
        Visit visit_;
        void* visitor_;
    };
    Status walkRuns(RunSink& sink) const;

    Status usable() const;
    Status walk(RunSink& sink) const;
    // What a walk keeps of the last sample it made runs of: a segment that
    // runs past the media holds that sample's last frame.
    struct Shown {
        uint64_t delta = 0;
        uint32_t description = 1;
        int32_t value = 0;
    };
    // What the runs of one segment share while the description stays.
    struct SegmentRuns;
    Status fastDefinition(const Segment& s, uint32_t description, SegmentRuns& fast) const;
    Status sampleRuns(const Segment& s, Cursor& c, uint64_t n, ValueReader& values, int64_t& begin,
                      SegmentRuns& fast, Shown& last, RunSink& sink, bool& more) const;
    Result<TimecodeRun> runOf(const Segment& s, const Cursor& c, int32_t value, std::optional<TimecodeRun>* tail,
                              std::optional<int64_t> begin) const;
    Result<TimecodeRun> holdRun(const Segment& s, int64_t begin, const Shown& last) const;
    Result<std::optional<TimecodeRun>> runOfSegmentAt(const Segment& s, int64_t T) const;
    int64_t unitReaching(const Segment& s, uint64_t mediaUnits) const;
    Result<TimecodeDefinition> usableDefinition(uint32_t descriptionIndex) const;
    uint64_t mediaEnd() const { return table_->mediaEnd(); }
    bool selfContained(const SampleDescription& description) const;

    const File& file_;
    std::optional<SampleTable> table_;
    Error tableError_;
    std::optional<Timeline> timeline_;
    Error timelineError_;
    std::string damage_;
};

// The timecode media handler of a timecode track of `movie`, parsed on first
// use and kept for the movie's life; nullptr when `track` is null or not a
// timecode track, or its tables did not fit in memory.
TimecodeMediaHandler* timecodeHandler(Movie& movie, const Track* track);

}  // namespace movie
