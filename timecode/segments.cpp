#include "timecode/segments.h"

#include "timecode/inverse.h"

#include <cstdint>

namespace {

bool labelledAt(const TimecodeRun& run, int64_t T) {
    return shownFrameNumber(frameAt(run, T), run.def).has_value();
}

// Earliest T in the run with frameAt(T) >= raw, for frameAt(begin) <= raw <=
// frameAt(end - 1): the product then stays inside the run's contract.
int64_t firstUnitReaching(const TimecodeRun& run, int64_t raw) {
    const int128 need = (static_cast<int128>(raw) - run.startFrame) * run.unit - run.phase;
    if (need <= 0 || run.step == 0) return run.begin;
    return run.begin + static_cast<int64_t>((need + run.step - 1) / run.step);
}

// ceil(x / d) for d > 0, without x + d - 1.
int128 ceilDiv(int128 x, int128 d) {
    const int128 q = x / d;
    return x % d > 0 ? q + 1 : q;
}

// The numerator of `run`'s counting at unit T (T may be its end).
int128 countAt(const TimecodeRun& run, int64_t T) {
    return run.phase + static_cast<int128>(T - run.begin) * run.step;
}

// A one-unit run that carries on the counting of the same sample exactly: the
// last unit of an edit in which its sample ends, whose step the movie layer
// chose for the instant before the edit's end.
bool sampleTail(const TimecodeRun& run, const TimecodeRun& next) {
    return next.end - next.begin == 1 && next.startFrame == run.startFrame && next.unit == run.unit &&
           next.phase == countAt(run, run.end);
}

}  // namespace

std::pair<int64_t, int64_t> labelledUnits(const TimecodeRun& run) {
    const std::pair<int64_t, int64_t> none{run.begin, run.begin};
    if (run.end <= run.begin || !countsFrames(run.def)) return none;
    const int64_t last = run.end - 1;
    const bool atBegin = labelledAt(run, run.begin);
    const bool atEnd = labelledAt(run, last);
    if (atBegin && atEnd) return {run.begin, run.end};
    // A unit that shows a label; 0 has one under every definition that counts
    // frames, and the labelled numbers lie around it.
    int64_t inside = atBegin ? run.begin : last;
    if (!atBegin && !atEnd) {
        const int64_t lo = frameAt(run, run.begin);
        const int64_t hi = frameAt(run, last);
        if (lo > 0 || hi < 0) return none;
        inside = firstUnitReaching(run, 0);
        if (!labelledAt(run, inside)) {
            if (inside == run.begin || !labelledAt(run, inside - 1)) return none;
            --inside;
        }
    }
    int64_t lo = run.begin, hi = inside;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (labelledAt(run, mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const int64_t first = lo;
    lo = inside;
    hi = last;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (labelledAt(run, mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return {first, lo + 1};
}

bool continuesRun(const TimecodeRun& run, const TimecodeRun& next) {
    if (next.begin != run.end || run.end <= run.begin || run.def != next.def) return false;
    const int64_t shown = frameAt(next, next.begin);
    if (next.step == 0) return shown == frameAt(run, run.end - 1) || shown == frameBeforeEnd(run);
    // The runs of one definition share their unit; the step is the rate.
    if (run.step == 0 || next.unit != run.unit) return false;
    if (next.step != run.step) return sampleTail(run, next);
    // How far next's sample starts after run's, in the runs' terms: the span
    // of run's sample where next's follows it in the media (whole frames or
    // not), 0 where the two show one sample on, negative where the media
    // jumps forward. The frames before lead up to the number after the last
    // one begun.
    const int128 span = countAt(run, run.end) - next.phase;
    const int128 leadsTo = run.startFrame + ceilDiv(span, run.unit);
    if (leadsTo == next.startFrame) return true;
    // On a 24-hour clock a camera may store the number after midnight as 0.
    if (!(run.def.flags & kTimecode24HourMax) || leadsTo < INT64_MIN || leadsTo > INT64_MAX) return false;
    const auto label = shownFrameNumber(static_cast<int64_t>(leadsTo), run.def);
    return label && label == shownFrameNumber(next.startFrame, next.def);
}

void StretchMaker::add(const TimecodeRun& run) {
    if (run.end <= run.begin) return;  // a piece no whole unit shows
    const auto [b, e] = labelledUnits(run);
    if (b >= e) {
        open_.reset();
        return;
    }
    const bool joined = open_ && b == run.begin && continuesRun(*open_, run);
    if (joined) {
        out_.back().end = e;
        out_.back().lastFrame = frameAt(run, e - 1);
    } else {
        out_.push_back({b, e, frameAt(run, b), frameAt(run, e - 1), run.def});
    }
    if (e < run.end) {
        open_.reset();
    } else if (joined && run.step != 0 && open_->step != 0 && run.step != open_->step) {
        open_->end = run.end;  // a sample's tail: the counting is the run's before it
    } else {
        open_ = run;
    }
}
