#include "timecode/inverse.h"

#include <algorithm>

namespace {

__extension__ typedef unsigned __int128 uint128;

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

// (a * b) mod m for a, b < m < 2^127, without the product: doubling and
// adding, every sum below 2m.
uint128 mulMod(uint128 a, uint128 b, uint128 m) {
    uint128 product;
    if (!__builtin_mul_overflow(a, b, &product)) return product % m;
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
uint128 mulAddDiv(uint128 a, uint128 b, uint128 c, uint128 d) {
    uint128 product;
    if (!__builtin_mul_overflow(a, b, &product) && product <= ~c) return (product + c) / d;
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
// and 0 <= a < m; nullopt when there is none. Euclid's steps on (m, a), so
// at most some 185 levels; the answer is below m.
std::optional<uint128> leastInRange(uint128 a, uint128 m, uint128 l, uint128 r) {
    if (l == 0) return 0;
    a %= m;
    if (a == 0) return std::nullopt;
    const uint128 k = (l + a - 1) / a;  // l + a < 2m
    if (a * k <= r) return k;           // reached before the first wrap
    // a * x - m * y in [l, r] for some y >= 1: then (m * y) mod a lies in
    // [-r mod a, -l mod a], an interval that does not wrap here because
    // [l, r] holds no multiple of a.
    const auto y = leastInRange(m % a, a, (a - r % a) % a, (a - l % a) % a);
    if (!y) return std::nullopt;
    // ceil((l + m * y) / a), with m = q * a + rest so that no product passes 256 bits
    return m / a * *y + mulAddDiv(m % a, *y, l + a - 1, a);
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
    // units on either side of where the run reaches the number nearest to 0
    // decide: a run that passes several frames a unit may jump over them all.
    const int64_t lo = frameAt(run, run.begin);
    const int64_t hi = frameAt(run, run.end - 1);
    const int64_t T = firstUnitReaching(run, std::clamp<int64_t>(0, lo, hi));
    if (shownFrameNumber(frameAt(run, T), run.def)) return true;
    return T > run.begin && shownFrameNumber(frameAt(run, T - 1), run.def);
}

std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, int64_t shown) {
    const TCDef& def = run.def;
    if (!countsFrames(def) || run.end <= run.begin) return std::nullopt;
    // Most runs of a track with a sample per frame lie apart from the number:
    // tell so by products, before a 128-bit division counts anything.
    const bool wraps = (def.flags & tc24HourMax) != 0;
    if (!wraps && !mayHold(run, shown)) return std::nullopt;
    const int128 first = frameAt(run, run.begin);
    int128 lo = first;
    int128 hi = frameAt(run, run.end - 1);

    // The raw numbers that show `shown` step by `period`: one of them without
    // the 24-hour flag, one a day apart with it. When negative times keep
    // their sign, each side of zero shows its own labels: a positive one a
    // day apart above zero, a negative one a day apart below it.
    int128 period = 0;
    if (wraps) {
        period = framesPerDay(def);
        if (period <= 0) return std::nullopt;
        if ((def.flags & tcNegTimesOK) && shown > 0) lo = std::max<int128>(lo, 1);
        if ((def.flags & tcNegTimesOK) && shown < 0) hi = std::min<int128>(hi, -1);
    }
    int128 raw = shown;
    if (period > 0) raw = lo + floorMod(shown - lo, period);
    // All of them show the same, so one check says whether any does.
    if (raw < lo || raw > hi || shownFrameNumber(static_cast<int64_t>(raw), def) != shown) return std::nullopt;
    // Frames of a unit or more: every number from the first to the last shows.
    if (run.step <= run.unit || raw == first) return firstUnitReaching(run, raw);

    // Several frames a unit. A raw number past the first is shown when its
    // frame starts less than a unit before the unit that follows: (-x) mod
    // step < unit, where x = (raw - startFrame) * unit - phase grows by
    // period * unit a day. The least such day is a modular search, in
    // Euclid's steps; every product is reduced by the step first.
    const uint128 m = static_cast<uint128>(run.step);
    const uint128 unit = static_cast<uint128>(run.unit);  // < m
    const int128 x = (raw - run.startFrame) * run.unit - run.phase;  // > 0, inside the run
    const uint128 c = (m - static_cast<uint128>(x) % m) % m;        // (-x) mod m
    uint128 day = 0;
    if (c >= unit) {
        // (c - j * perDay) mod m < unit  <=>  (j * (m - perDay)) mod m in
        // [m - c, m - c + unit - 1], an interval that does not wrap
        const uint128 days = period > 0 ? static_cast<uint128>((hi - raw) / period) : 0;
        if (days == 0) return std::nullopt;
        const uint128 perDay = mulMod(static_cast<uint128>(period) % m, unit, m);
        const auto j = leastInRange((m - perDay) % m, m, m - c, m - c + unit - 1);
        if (!j || *j > days) return std::nullopt;
        day = *j;
    }
    const int128 hit = raw + static_cast<int128>(day) * period;
    return firstUnitReaching(run, hit);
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
    if (auto T = earliestUnitShowing(run, *given)) {
        unit_ = T;
        run_ = run;
        return false;
    }
    return true;
}

void TimecodeSearch::visitEnd(int64_t duration, int64_t frame, const TCDef& def) {
    if (unit_ || !countsFrames(def)) return;
    const auto shown = shownFrameNumber(frame, def);
    if (!shown) return;
    anyShown_ = true;
    if (!typed_) return;
    if (typedFrameNumber(*typed_, def) == shown) unit_ = duration;
}

int TimecodeSearch::status() const {
    if (!anyShown_) return BAD_TIMECODE_TRACK;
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
