#include "timecode/inverse.h"

#include <algorithm>

namespace {

// Floor modulo: the result lies in [0, m) for m > 0.
int128 floorMod(int128 a, int128 m) {
    const int128 r = a % m;
    return r < 0 ? r + m : r;
}

// Earliest T in the run with frameAt(T) >= raw, for lo <= raw <= hi: the
// frame count reaches raw once phase + k * step >= (raw - startFrame) * unit.
// The contract of the run keeps that product inside 128 bits.
int64_t firstUnitReaching(const TimecodeRun& run, int128 raw) {
    const int128 need = (raw - run.startFrame) * run.unit - run.phase;
    if (need <= 0 || run.step == 0) return run.begin;
    const int128 k = (need + run.step - 1) / run.step;
    return run.begin + static_cast<int64_t>(k);
}

int128 gcd(int128 a, int128 b) {
    while (b != 0) {
        const int128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// The least x >= 0 with l <= (a * x) mod m <= r, for 0 <= l <= r < m and
// 0 <= a < m; nullopt when there is none. Euclid's steps on (m, a), so
// logarithmic in m; m * m must fit (m < 2^62).
std::optional<int128> leastInRange(int128 a, int128 m, int128 l, int128 r) {
    if (l == 0) return 0;
    a %= m;
    if (a == 0) return std::nullopt;
    const int128 k = (l + a - 1) / a;
    if (a * k <= r) return k;  // reached before the first wrap
    // a * x - m * y in [l, r] for some y >= 1: then (m * y) mod a lies in
    // [-r mod a, -l mod a], an interval that does not wrap here because
    // [l, r] holds no multiple of a.
    const auto y = leastInRange(m % a, a, (a - r % a) % a, (a - l % a) % a);
    if (!y) return std::nullopt;
    return (l + m * *y + a - 1) / a;
}

// Whether lo <= raw <= hi for the run's first and last unit, by the products
// floor(x / unit) = k holds for: k * unit <= x < (k + 1) * unit.
bool mayHold(const TimecodeRun& run, int64_t raw) {
    const int128 k = static_cast<int128>(raw) - run.startFrame;
    if (k < 0) return false;  // phase >= 0: the run starts at startFrame or later
    const int128 last = run.phase + static_cast<int128>(run.end - 1 - run.begin) * run.step;
    constexpr int128 kSmall = int128{1} << 62;
    if (k < kSmall && run.unit < kSmall) {
        // Products of two numbers below 2^62 fit: no overflow test (which
        // costs a call) for every run of a track with a sample per frame.
        return k * run.unit <= last && (k + 1) * run.unit > run.phase;
    }
    int128 atK, afterK;
    // A product past 128 bits lies beyond the run, whose numerator fits.
    if (__builtin_mul_overflow(k, run.unit, &atK) || atK > last) return false;
    return __builtin_mul_overflow(k + 1, run.unit, &afterK) || afterK > run.phase;
}

}  // namespace

int parseTypedTimecode(std::string_view text, TypedTimecode& typed) {
    // The scanner passes separators before the first number; a '-' there is
    // the sign of the timecode, so the magnitude is parsed in its place.
    const size_t first = text.find_first_not_of(":;");
    std::string magnitude;
    bool negative = false;
    if (first != std::string_view::npos && text[first] == '-') {
        magnitude.assign(text);
        magnitude[first] = '+';
        text = magnitude;
        negative = true;
    }
    TCRec fields;
    const int status = TCString2TCRec(text, fields);
    if (status != 0) return status;
    typed.fields = fields;
    typed.negative = negative;
    return 0;
}

std::optional<int64_t> typedFrameNumber(const TypedTimecode& typed, const TCDef& def) {
    if (typed.negative && !(def.flags & tcNegTimesOK)) return std::nullopt;
    // The fields as typed: a minutes field with the top bit set (typed as a
    // negative number) is a count of minutes here, not the sign of a record.
    const double rate = countingRate(def);
    const double n = (def.flags & tcDropFrame) ? getDropFrameNumber(typed.fields, rate)
                                               : getFrameNumber(typed.fields, rate);
    const auto frames = static_cast<int64_t>(n);
    return typed.negative ? -frames : frames;
}

std::optional<int64_t> shownFrameNumber(int64_t raw, const TCDef& def) {
    const auto record = recordOfFrameNumber(raw, def);
    if (!record) return std::nullopt;
    return frameNumberOf(*record, def);
}

bool countsFrames(const TCDef& def) {
    return def.timeScale > 0 && def.frameDuration > 0 && def.framesPerSecond > 0;
}

bool runShowsTimecode(const TimecodeRun& run) {
    if (!countsFrames(run.def) || run.end <= run.begin) return false;
    // The raw numbers a definition can label form one range around 0, so the
    // raw number of the run nearest to 0 decides.
    const int64_t lo = frameAt(run, run.begin);
    const int64_t hi = frameAt(run, run.end - 1);
    return shownFrameNumber(std::clamp<int64_t>(0, lo, hi), run.def).has_value();
}

std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, int64_t shown) {
    int64_t budget = kSearchBudget;
    return earliestUnitShowing(run, shown, budget);
}

std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, int64_t shown, int64_t& budget) {
    const TCDef& def = run.def;
    if (!countsFrames(def) || run.end <= run.begin) return std::nullopt;
    // Most runs of a track with a sample per frame lie apart from the number:
    // tell so by products, before a 128-bit division counts anything.
    const bool wraps = (def.flags & tc24HourMax) != 0;
    if (!wraps && !mayHold(run, shown)) return std::nullopt;
    int128 lo = frameAt(run, run.begin);
    int128 hi = frameAt(run, run.end - 1);

    // The raw numbers that show `shown` step by `period`: one of them without
    // the 24-hour flag, one a day apart with it. When negative times keep
    // their sign, a positive label shows only on the positive side (the
    // first candidate on the wrong side of a negative one fails the check).
    int128 period = 0;
    if (wraps) {
        period = framesPerDay(def);
        if (period <= 0) return std::nullopt;
        if ((def.flags & tcNegTimesOK) && shown > 0) lo = std::max<int128>(lo, 1);
    }
    int128 raw = shown;
    if (period > 0) raw = lo + floorMod(shown - lo, period);
    // All of them show the same, so one check says whether any does.
    if (raw > hi || shownFrameNumber(static_cast<int64_t>(raw), def) != shown) return std::nullopt;
    // Raw number raw0 + j * period is hit when its frame starts less than a
    // unit before the unit that follows: (-x_j) mod step < unit, where x_j =
    // (raw_j - startFrame) * unit - phase grows by period * unit a day. The
    // least such j is a modular search, found in Euclid's steps.
    constexpr int128 kSolvable = int128{1} << 62;
    if (period > 0 && run.step > run.unit && run.step < kSolvable) {
        const int64_t T0 = firstUnitReaching(run, raw);
        if (T0 < run.end && frameAt(run, T0) == raw) return T0;
        const int128 m = run.step;
        int128 perDay;
        if (!__builtin_mul_overflow(period, run.unit, &perDay)) {
            const int128 x1 = (raw + period - run.startFrame) * run.unit - run.phase;  // > 0
            const int128 a = floorMod(-perDay, m);
            const int128 b = floorMod(-x1, m);
            // (a * j + b) mod m < unit  <=>  (a * j) mod m in [-b, unit - 1 - b] mod m
            const int128 l = floorMod(-b, m), r = floorMod(run.unit - 1 - b, m);
            // An interval that wraps holds 0, so j = 0 is in it.
            const std::optional<int128> j = l <= r ? leastInRange(a, m, l, r) : std::optional<int128>(0);
            if (!j || *j > (hi - raw) / period - 1) return std::nullopt;
            const int128 hit = raw + (*j + 1) * period;
            const int64_t T = firstUnitReaching(run, hit);
            if (T < run.end && frameAt(run, T) == hit) return T;
            return std::nullopt;  // (cannot happen: the residue says it is hit)
        }
    }
    // Otherwise day by day. Whether a raw number is hit depends only on where
    // its frame starts within a unit, which repeats after `days` candidates.
    int128 days = 1;
    if (period > 0 && run.step > 0) {
        int128 shift;
        if (__builtin_mul_overflow(period, run.unit, &shift)) {
            days = hi;  // no real run; the budget bounds it
        } else if ((shift %= run.step) != 0) {
            days = run.step / gcd(run.step, shift);
        }
    }
    for (int128 tried = 0; raw <= hi && tried < days; ++tried) {
        if (--budget < 0) return std::nullopt;
        const int64_t T = firstUnitReaching(run, raw);
        // Every raw number of [lo, hi] is shown unless the run passes several
        // frames per unit; a raw number it jumps over shows nowhere.
        if (T < run.end && frameAt(run, T) == raw) return T;
        if (period == 0) break;
        raw += period;
    }
    return std::nullopt;
}

bool TimecodeSearch::visit(const TimecodeRun& run) {
    // Once something shows, only the search is left: a track of one sample
    // per frame comes here for every frame.
    if (!anyShown_) {
        if (!runShowsTimecode(run)) return true;
        anyShown_ = true;
    }
    if (!typed_) return false;  // the answer is 4 whatever follows
    const TCDef& d = run.def;
    if (!givenFor_ || d.flags != givenFor_->flags || d.timeScale != givenFor_->timeScale ||
        d.frameDuration != givenFor_->frameDuration || d.framesPerSecond != givenFor_->framesPerSecond) {
        givenFor_ = d;
        given_ = countsFrames(d) ? typedFrameNumber(*typed_, d) : std::nullopt;
    }
    const auto given = given_;
    if (!given || run.end <= run.begin) return true;
    // The common case, a run apart from the number, without a call.
    if (!(d.flags & tc24HourMax) && !mayHold(run, *given)) return true;
    if (auto T = earliestUnitShowing(run, *given, budget_)) {
        unit_ = T;
        run_ = run;
        return false;
    }
    return budget_ >= 0;
}

void TimecodeSearch::visitEnd(int64_t duration, int64_t frame, const TCDef& def) {
    if (unit_ || budget_ < 0 || !countsFrames(def)) return;
    const auto shown = shownFrameNumber(frame, def);
    if (!shown) return;
    anyShown_ = true;
    if (!typed_) return;
    if (typedFrameNumber(*typed_, def) == shown) unit_ = duration;
}

int TimecodeSearch::status() const {
    if (!anyShown_ || budget_ < 0) return BAD_TIMECODE_TRACK;
    if (!typed_) return BAD_TIMECODE_STRING;
    return unit_ ? 0 : OUT_OF_RANGE;
}

std::string microsecondAbove(int64_t T, int64_t S) {
    const int128 micro = (static_cast<int128>(T) * 1000000 + S - 1) / S;
    const auto whole = static_cast<uint64_t>(micro / 1000000);
    const auto fraction = static_cast<unsigned>(micro % 1000000);
    std::string text = std::to_string(whole) + ".";
    const std::string digits = std::to_string(fraction);
    text.append(6 - digits.size(), '0');
    return text + digits;
}
