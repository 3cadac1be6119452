#include "timecode/inverse.h"

#include <algorithm>

namespace {

__extension__ typedef unsigned __int128 uint128;

// Floor modulo: the result lies in [0, m) for m > 0.
int128 floorMod(int128 a, int128 m) {
    const int128 r = a % m;
    return r < 0 ? r + m : r;
}

int64_t floorMod64(int64_t a, int64_t m) {
    const int64_t r = a % m;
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

// What the modular search takes from a budget, in units of one of Euclid's
// levels: a candidate's test (a few 128-bit divisions), a loop a bit at a
// time (128 or 256 steps).
constexpr uint64_t kCandidateCost = 4;
constexpr uint64_t kBitLoopCost = 16;

// (a * b) mod m for a, b < m < 2^127, without the product: doubling and
// adding, every sum below 2m.
uint128 mulMod(uint128 a, uint128 b, uint128 m, SearchBudget& budget) {
    uint128 product;
    if (!__builtin_mul_overflow(a, b, &product)) return product % m;
    (void)budget.take(kBitLoopCost);
    uint128 r = 0;
    for (int bit = 127; bit >= 0; --bit) {
        r += r;
        if (r >= m) r -= m;
        if ((b >> bit) & 1) {
            r += a;
            if (r >= m) r -= m;
        }
    }
    return r;
}

// floor((a * b + c) / d) for d < 2^127 where the quotient fits 128 bits: the
// sum in 256 bits, then long division a bit at a time (remainder below d, so
// doubling it cannot overflow).
uint128 mulAddDiv(uint128 a, uint128 b, uint128 c, uint128 d, SearchBudget& budget) {
    uint128 product;
    if (!__builtin_mul_overflow(a, b, &product) && product <= ~c) return (product + c) / d;
    (void)budget.take(kBitLoopCost);
    const uint128 mask = ~uint64_t{0};
    const uint128 a0 = a & mask, a1 = a >> 64, b0 = b & mask, b1 = b >> 64;
    const uint128 low = a0 * b0, mid1 = a1 * b0, mid2 = a0 * b1;
    // high:lo = a * b, in four 64-bit limbs
    const uint128 middle = (low >> 64) + (mid1 & mask) + (mid2 & mask);
    uint128 lo = (low & mask) | (middle << 64);
    uint128 high = a1 * b1 + (mid1 >> 64) + (mid2 >> 64) + (middle >> 64);
    lo += c;
    high += lo < c;
    uint128 q = 0, r = 0;
    for (int bit = 255; bit >= 0; --bit) {
        const uint128 word = bit >= 128 ? high : lo;
        r = (r << 1) | ((word >> (bit & 127)) & 1);
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
    }
    return q;
}

// The least x >= 0 with l <= (a * x) mod m <= r, for 0 <= l <= r < m < 2^127
// and 0 <= a < m; nullopt when there is none, or when the budget runs out (a
// level each). Euclid's steps on (m, a), so at most some 185 levels; the
// answer is below m.
std::optional<uint128> leastInRange(uint128 a, uint128 m, uint128 l, uint128 r, SearchBudget& budget) {
    if (l == 0) return 0;
    a %= m;
    if (a == 0) return std::nullopt;
    const uint128 k = (l + a - 1) / a;  // l + a < 2m
    if (a * k <= r) return k;           // reached before the first wrap
    if (!budget.take(1)) return std::nullopt;
    // a * x - m * y in [l, r] for some y >= 1: then (m * y) mod a lies in
    // [-r mod a, -l mod a], an interval that does not wrap here because
    // [l, r] holds no multiple of a.
    const auto y = leastInRange(m % a, a, (a - r % a) % a, (a - l % a) % a, budget);
    if (!y) return std::nullopt;
    // ceil((l + m * y) / a), with m = q * a + rest so that no product passes 256 bits
    return m / a * *y + mulAddDiv(m % a, *y, l + a - 1, a, budget);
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

// floor(x / d) and its remainder for x >= 0, d > 0: in 64 bits where both
// fit, as they do for the runs of any real movie.
void divide(int128 x, int128 d, int128& q, int128& r) {
    if ((static_cast<uint128>(x) >> 64) == 0 && (static_cast<uint128>(d) >> 64) == 0) {
        const auto a = static_cast<uint64_t>(x), b = static_cast<uint64_t>(d);
        q = a / b;
        r = a % b;
        return;
    }
    q = x / d;
    r = x - q * d;
}

// Runs of up to this many units are read unit by unit, a few additions each:
// cheaper than one modular search, and a track of samples a few units long
// makes millions of them.
constexpr int64_t kUnitsByHand = 8;

const RunStride& strideOf(const TimecodeRun& run, int64_t period, RunStride& stride) {
    if (stride.step == run.step && stride.unit == run.unit && stride.period == period) return stride;
    stride.step = run.step;
    stride.unit = run.unit;
    stride.period = period;
    divide(run.step, run.unit, stride.whole, stride.rest);
    stride.wholeMod = period > 0 ? static_cast<int64_t>(floorMod(stride.whole, period)) : 0;
    return stride;
}

// The first unit of a short run that shows a wanted number: frame by frame
// from the first, whose quotient and remainder by the unit are q0 and r0.
std::optional<int64_t> firstUnitByHand(const TimecodeRun& run, const WantedFrames& w, const RunStride& stride,
                                       int128 q0, int128 r0) {
    const int64_t n = run.end - run.begin;
    const uint128 unit = static_cast<uint128>(run.unit);
    const uint128 rest = static_cast<uint128>(stride.rest);
    uint128 rem = static_cast<uint128>(r0);  // rem + rest < 2 * unit < 2^128
    int128 f = run.startFrame + q0;
    const int64_t P = w.period;
    int64_t fm = P > 0 ? floorMod64(static_cast<int64_t>(f), P) : 0;
    for (int64_t j = 0;;) {
        if (f >= w.minRaw && f <= w.maxRaw && (P > 0 ? fm == w.residue : f == w.shown)) return run.begin + j;
        if (P == 0 && f > w.shown) return std::nullopt;  // frames only grow
        if (++j == n) return std::nullopt;
        f += stride.whole;
        rem += rest;
        fm += stride.wholeMod;  // below 2P
        if (rem >= unit) {
            rem -= unit;
            ++f;
            ++fm;
        }
        while (fm >= P && P > 0) fm -= P;
    }
}

// Whether the frame at unit begin + j is at least k (0 <= j < units), by the
// product frameAt >= k holds for: phase + j * step >= (k - startFrame) * unit.
bool reaches(const TimecodeRun& run, int64_t k, int64_t j) {
    const int128 need = static_cast<int128>(k) - run.startFrame;
    if (need <= 0) return true;                                       // phase >= 0: no frame is below the start
    const int128 at = run.phase + static_cast<int128>(j) * run.step;  // fits: the run's contract
    constexpr int128 kSmall = int128{1} << 62;
    if (need < kSmall && run.unit < kSmall) return at >= need * run.unit;
    int128 bound;
    return !__builtin_mul_overflow(need, run.unit, &bound) && at >= bound;
}

}  // namespace

TimecodeStatus parseTypedTimecode(std::string_view text, TypedTimecode& typed) {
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
    TimecodeRecord fields;
    const TimecodeStatus status = parseTimecode(text, fields);
    if (status != TimecodeStatus::ok) return status;
    typed.fields = fields;
    typed.negative = negative;
    return TimecodeStatus::ok;
}

std::optional<int64_t> typedFrameNumber(const TypedTimecode& typed, const TimecodeDefinition& def) {
    if (typed.negative && !(def.flags & kTimecodeNegativeOK)) return std::nullopt;
    // The fields as typed: a minutes field with the top bit set (typed as a
    // negative number) is a count of minutes here, not the sign of a record.
    const double rate = countingRate(def);
    const double n = (def.flags & kTimecodeDropFrame) ? getDropFrameNumber(typed.fields, rate)
                                                      : getFrameNumber(typed.fields, rate);
    const auto frames = static_cast<int64_t>(n);
    return typed.negative ? -frames : frames;
}

std::optional<int64_t> shownFrameNumber(int64_t raw, const TimecodeDefinition& def) {
    const auto record = recordOfFrameNumber(raw, def);
    if (!record) return std::nullopt;
    return frameNumberOf(*record, def);
}

bool countsFrames(const TimecodeDefinition& def) {
    return def.timeScale > 0 && def.frameDuration > 0 && def.framesPerSecond > 0;
}

LabelledFrames labelledFrames(const TimecodeDefinition& def) {
    LabelledFrames l;
    if (!countsFrames(def)) return l;
    l.known = true;
    // Every raw number shows on a 24-hour clock; else one range around 0 up
    // to 255:59:59 and its last frame, on both sides with negative times.
    if (def.flags & kTimecode24HourMax) {
        l.all = true;
        return l;
    }
    const int rate = countingRate(def);
    const int64_t top = frameNumberOf(TimecodeRecord{255, 59, 59, static_cast<uint8_t>(rate - 1)}, def);
    const bool negative = (def.flags & kTimecodeNegativeOK) != 0;
    l.from = negative ? -top : 0;
    l.to = top;
    // Checked against the labels themselves, else the run's own units decide.
    l.known = shownFrameNumber(l.to, def) && !shownFrameNumber(l.to + 1, def) && shownFrameNumber(l.from, def) &&
              !shownFrameNumber(l.from - 1, def);
    return l;
}

bool runShowsTimecode(const TimecodeRun& run, const LabelledFrames& labelled) {
    if (!labelled.known || run.end <= run.begin) {
        return labelled.known ? false : runShowsTimecode(run);
    }
    if (labelled.all) return true;
    // By products: the frames only grow, so the first unit at or past the
    // range's start decides.
    const int64_t last = run.end - 1 - run.begin;
    if (!reaches(run, labelled.from, last) || reaches(run, labelled.to + 1, 0)) return false;
    if (reaches(run, labelled.from, 0)) return true;
    const int64_t T = firstUnitReaching(run, labelled.from);
    return !reaches(run, labelled.to + 1, T - run.begin);
}

bool runShowsTimecode(const TimecodeRun& run) {
    if (!countsFrames(run.def) || run.end <= run.begin) return false;
    const LabelledFrames labelled = labelledFrames(run.def);
    if (labelled.known) return runShowsTimecode(run, labelled);
    // The raw numbers a definition can label form one range around 0, so the
    // units on either side of where the run reaches the number nearest to 0
    // decide: a run that passes several frames a unit may jump over them all.
    const int64_t lo = frameAt(run, run.begin);
    const int64_t hi = frameAt(run, run.end - 1);
    const int64_t T = firstUnitReaching(run, std::clamp<int64_t>(0, lo, hi));
    if (shownFrameNumber(frameAt(run, T), run.def)) return true;
    return T > run.begin && shownFrameNumber(frameAt(run, T - 1), run.def);
}

WantedFrames wantedFrames(const TimecodeDefinition& def, int64_t shown) {
    WantedFrames w;
    w.shown = shown;
    if (!countsFrames(def) || shownFrameNumber(shown, def) != shown) return w;
    // Without the 24-hour flag the number is shown by itself alone. With it,
    // a day apart; when negative times keep their sign, each side of zero
    // shows its own labels: a positive one above zero, a negative one below.
    // Every number of that set shows the same label as `shown` does.
    if (def.flags & kTimecode24HourMax) {
        w.period = framesPerDay(def);
        if (w.period <= 0) return w;
        w.residue = floorMod64(shown, w.period);
        if ((def.flags & kTimecodeNegativeOK) && shown > 0) w.minRaw = 1;
        if ((def.flags & kTimecodeNegativeOK) && shown < 0) w.maxRaw = -1;
    }
    w.any = true;
    return w;
}

std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, int64_t shown) {
    RunStride stride;
    SearchBudget unlimited;
    return earliestUnitShowing(run, wantedFrames(run.def, shown), stride, unlimited);
}

std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, const WantedFrames& w, RunStride& stride,
                                           SearchBudget& budget) {
    if (!w.any || run.end <= run.begin) return std::nullopt;
    // Most runs of a track with a sample per frame lie apart from the number:
    // tell so by products, before a 128-bit division counts anything.
    if (w.period == 0 && !mayHold(run, w.shown)) return std::nullopt;
    int128 q0, r0;
    divide(run.phase, run.unit, q0, r0);
    if (run.end - run.begin <= kUnitsByHand)
        return firstUnitByHand(run, w, strideOf(run, w.period, stride), q0, r0);

    const int128 first = run.startFrame + q0;
    const int128 lo = std::max<int128>(first, w.minRaw);
    const int128 period = w.period;
    int128 raw = w.shown;
    if (period > 0) {
        const int128 apart = w.shown - lo;
        const bool narrow = apart >= INT64_MIN && apart <= INT64_MAX;
        raw = lo + (narrow ? floorMod64(static_cast<int64_t>(apart), w.period) : floorMod(apart, period));
    }
    // Whether the last unit reaches the number, by a product.
    if (raw < lo || raw > w.maxRaw || raw > INT64_MAX ||
        !reaches(run, static_cast<int64_t>(raw), run.end - 1 - run.begin))
        return std::nullopt;
    const int128 hi = std::min<int128>(frameAt(run, run.end - 1), w.maxRaw);
    // Frames of a unit or more: every number from the first to the last shows.
    if (run.step <= run.unit || raw == first) return firstUnitReaching(run, raw);

    // Several frames a unit. A raw number past the first is shown when its
    // frame starts less than a unit before the unit that follows: (-x) mod
    // step < unit, where x = (raw - startFrame) * unit - phase grows by
    // period * unit a day. The least such day is a modular search, in
    // Euclid's steps; every product is reduced by the step first.
    if (!budget.take(kCandidateCost)) return std::nullopt;
    const uint128 m = static_cast<uint128>(run.step);
    const uint128 unit = static_cast<uint128>(run.unit);             // < m
    const int128 x = (raw - run.startFrame) * run.unit - run.phase;  // > 0, inside the run
    const uint128 c = (m - static_cast<uint128>(x) % m) % m;         // (-x) mod m
    uint128 day = 0;
    if (c >= unit) {
        // (c - j * perDay) mod m < unit  <=>  (j * (m - perDay)) mod m in
        // [m - c, m - c + unit - 1], an interval that does not wrap
        const uint128 days = period > 0 ? static_cast<uint128>((hi - raw) / period) : 0;
        if (days == 0) return std::nullopt;
        const uint128 perDay = mulMod(static_cast<uint128>(period) % m, unit, m, budget);
        const auto j = leastInRange((m - perDay) % m, m, m - c, m - c + unit - 1, budget);
        if (!j || *j > days) return std::nullopt;
        day = *j;
    }
    const int128 hit = raw + static_cast<int128>(day) * period;
    return firstUnitReaching(run, hit);
}

bool TimecodeSearch::visit(const TimecodeRun& run) {
    const TimecodeDefinition& d = run.def;
    // Once something shows, only the search is left: a track of one sample
    // per frame comes here for every frame.
    if (!anyShown_) {
        if (!labelledFor_ || d != *labelledFor_) {
            labelledFor_ = d;
            labelled_ = labelledFrames(d);
        }
        if (!runShowsTimecode(run, labelled_)) return true;
        anyShown_ = true;
    }
    if (!typed_) return false;  // the answer is 4 whatever follows
    if (!givenFor_ || d != *givenFor_) {
        givenFor_ = d;
        const auto given = countsFrames(d) ? typedFrameNumber(*typed_, d) : std::nullopt;
        wanted_ = given && spelt(*given, d) ? wantedFrames(d, *given) : WantedFrames{};
        missed_.reset();
    }
    if (!wanted_.any) return true;
    // The common case, a run apart from the number, without a call.
    if (wanted_.period == 0 && !mayHold(run, wanted_.shown)) return true;
    // A run that repeats the last one a few units on shows what it showed:
    // nothing (samples that all hold one number, a replayed edit).
    const int64_t units = run.end - run.begin;
    if (missed_ && missed_->startFrame == run.startFrame && missed_->phase == run.phase &&
        missed_->end - missed_->begin == units && missed_->step == run.step && missed_->unit == run.unit)
        return true;
    if (auto T = earliestUnitShowing(run, wanted_, stride_, budget_)) {
        unit_ = T;
        run_ = run;
        return false;
    }
    // Past the budget the answer is not known: refused, not guessed.
    if (budget_.exhausted) return false;
    missed_ = run;
    return true;
}

namespace {

// The numerator at a run's last unit, phase + (units - 1) * step, with its
// phase and unit, where all of them fit in 64 bits (else false).
bool narrowNumerators(const TimecodeRun& r, uint64_t& phase, uint64_t& unit, uint64_t& last) {
    // the high halves (also the sign) zero
    if (static_cast<uint64_t>(r.phase >> 64) | static_cast<uint64_t>(r.step >> 64) |
        static_cast<uint64_t>(r.unit >> 64))
        return false;
    phase = static_cast<uint64_t>(r.phase);
    unit = static_cast<uint64_t>(r.unit);
    const uint64_t units = static_cast<uint64_t>(r.end) - static_cast<uint64_t>(r.begin) - 1;
    return !__builtin_mul_overflow(units, static_cast<uint64_t>(r.step), &last) &&
           !__builtin_add_overflow(last, phase, &last);
}

}  // namespace

bool TimecodeSearch::visit(const TimecodeRun* runs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Where the label's numbers are known and only the search is left,
        // the runs of that definition that cannot hold them (most runs of a
        // track with a sample per frame) are passed in a tight loop, in 64
        // bits where the run's numerators fit there. Any other run goes
        // through visit(run).
        if (anyShown_ && typed_ && givenFor_) {
            const TimecodeDefinition given = *givenFor_;
            uint64_t phase, unit, last, atK;
            if (!wanted_.any) {
                while (i < n && runs[i].def == given) ++i;
            } else if (wanted_.period == 0) {
                // mayHold's test
                const int64_t raw = wanted_.shown;
                for (; i < n; ++i) {
                    const TimecodeRun& r = runs[i];
                    if (r.def != given || r.end <= r.begin) break;
                    if (r.startFrame > raw) continue;  // phase >= 0: no frame below startFrame
                    if (!narrowNumerators(r, phase, unit, last)) break;
                    // k * unit past 64 bits lies past the run's last numerator
                    const uint64_t k = static_cast<uint64_t>(raw) - static_cast<uint64_t>(r.startFrame);
                    if (__builtin_mul_overflow(k, unit, &atK) || atK > last) continue;
                    if (atK >= phase || phase - atK < unit) break;
                }
            } else {
                // A day apart: a run whose last frame comes before the first
                // wanted number at or after its startFrame holds none. Such
                // runs are searched in vain, so the last one is kept as
                // visit(run) keeps it.
                const int64_t period = wanted_.period;
                const TimecodeRun* missed = nullptr;
                int64_t known = 0, knownMod = -1;  // a startFrame and its residue, carried to the next
                for (; i < n; ++i) {
                    const TimecodeRun& r = runs[i];
                    if (r.def != given || r.end <= r.begin) break;
                    if (!narrowNumerators(r, phase, unit, last)) break;
                    const uint64_t ahead = static_cast<uint64_t>(r.startFrame) - static_cast<uint64_t>(known);
                    if (knownMod >= 0 && ahead < static_cast<uint64_t>(period)) {
                        knownMod += static_cast<int64_t>(ahead);
                        if (knownMod >= period) knownMod -= period;
                    } else {
                        knownMod = floorMod64(r.startFrame, period);
                    }
                    known = r.startFrame;
                    const int64_t d = wanted_.residue - knownMod + (wanted_.residue < knownMod ? period : 0);
                    int64_t raw;
                    if (__builtin_add_overflow(r.startFrame, d, &raw)) break;
                    if (raw <= wanted_.maxRaw && !__builtin_mul_overflow(static_cast<uint64_t>(d), unit, &atK) &&
                        atK <= last)
                        break;
                    missed = &r;
                }
                if (missed) missed_ = *missed;
            }
            if (i == n) break;
        }
        if (!visit(runs[i])) return false;
    }
    return true;
}

void TimecodeSearch::visitEnd(int64_t duration, int64_t frame, const TimecodeDefinition& def) {
    if (unit_ || budget_.exhausted || !countsFrames(def)) return;
    const auto shown = shownFrameNumber(frame, def);
    if (!shown) return;
    anyShown_ = true;
    if (!typed_) return;
    if (typedFrameNumber(*typed_, def) == shown && spelt(*shown, def)) unit_ = duration;
}

// Whether `def` spells frame number n as the text was typed; false (and noted)
// where it spells it otherwise and the search looks for the text as shown.
bool TimecodeSearch::spelt(int64_t n, const TimecodeDefinition& def) {
    if (!asShownOnly_) return true;
    const auto r = recordOfFrameNumber(n, def);
    const TimecodeRecord& t = typed_->fields;
    const bool same = r && ((r->minutes & kTimecodeNegativeBit) != 0) == typed_->negative && r->hours == t.hours &&
                      (r->minutes & ~kTimecodeNegativeBit) == t.minutes && r->seconds == t.seconds &&
                      r->frames == t.frames;
    if (!same) spelledOtherwise_ = true;
    return same;
}

TimecodeStatus TimecodeSearch::status() const {
    if (!anyShown_) return TimecodeStatus::noTimecode;
    if (!typed_) return TimecodeStatus::badText;
    if (unit_) return TimecodeStatus::ok;  // exact, even where the budget ran out while it was found
    return budget_.exhausted ? TimecodeStatus::noTimecode : TimecodeStatus::outOfRange;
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
