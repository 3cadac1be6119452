#include "timecode/timecode.h"

#include "base/int128.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Frames from 00:00:00:00 to the start of minute `minutes`, at `fps` whole frames
// per second with `drop` labels skipped in every minute that is no multiple of ten.
int64_t framesBeforeMinute(int64_t minutes, int64_t fps, int64_t drop) {
    return minutes * 60 * fps - drop * (minutes - minutes / 10);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// std::round, halves away from zero, exact for every double. Kept here because
// std::round and the floating-point to_chars/from_chars are all that would make
// the programs load libm at every start.
double roundHalfAway(double x) {
    const double a = std::fabs(x);
    if (!(a < 0x1p52)) return x;  // already whole, infinite or not a number
    double whole = static_cast<double>(static_cast<int64_t>(a));
    if (a - whole >= 0.5) whole += 1;  // exact: whole <= a < whole + 1
    return std::copysign(whole, x);
}

// The C locale as an object, for number text that must not follow the
// process's locale. glibc hands out its built-in one here.
locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

}  // namespace

// --- Frame numbers -------------------------------------------------------------

int dropFramesPerMinute(double rate) {
    // Only positive whole multiples of 30 drop labels; the bound keeps 2 * k in int.
    if (!(rate > 0) || !(rate <= 30.0 * (std::numeric_limits<int>::max() / 2))) return 0;
    const double k = rate / 30;
    if (k != std::floor(k)) return 0;
    return 2 * static_cast<int>(k);
}

// The two formulas keep their own order of operations: at a rate that is not
// whole, the order decides the last bit of the sum and so the rounding.
double getFrameNumber(const TimecodeRecord& tc, double rate) {
    const int hourUnits = tc.hours * 3600;
    const int minuteUnits = tc.minutes * 60;
    const double a = minuteUnits * rate;
    const double b = tc.seconds * rate;
    double c = tc.frames + b;
    c = c + a;
    const double d = hourUnits * rate;
    return roundHalfAway(d + c);
}

double getDropFrameNumber(const TimecodeRecord& tc, double rate) {
    const double p = 60 * rate;
    const double q = 3600 * rate;
    double s = tc.hours * q + tc.minutes * p;
    s = tc.seconds * rate + s;
    s = tc.frames + s;
    const int minutes = tc.hours * 60 + tc.minutes;
    const int dropped = dropFramesPerMinute(rate) * (minutes - minutes / 10);
    return roundHalfAway(s - static_cast<double>(dropped));
}

int countingRate(const TimecodeDefinition& def) {
    const int stored = def.framesPerSecond;
    if (def.timeScale <= 0 || def.frameDuration <= 0 || stored == 0) return stored;
    // Rate within 1/10000 of (stored + 1) * 1000/1001: 30000/1001 and Apple's
    // 2997/100 both pass for 29, 30/1 does not. Products stay below 2^53.
    const int64_t rounded = stored + 1;
    const int64_t exact = 1000 * rounded * def.frameDuration;
    const int64_t apart = 1001 * int64_t{def.timeScale} - exact;
    return (apart < 0 ? -apart : apart) * 10000 <= exact ? static_cast<int>(rounded) : stored;
}

int64_t frameNumberOf(const TimecodeRecord& tc, const TimecodeDefinition& def) {
    const bool negative = (tc.minutes & kTimecodeNegativeBit) != 0;
    TimecodeRecord magnitude = tc;
    magnitude.minutes = static_cast<uint8_t>(tc.minutes & ~kTimecodeNegativeBit);
    const double rate = countingRate(def);
    // Whole rate and 8-bit fields: the double result is an exact integer.
    const double n = (def.flags & kTimecodeDropFrame) ? getDropFrameNumber(magnitude, rate)
                                                      : getFrameNumber(magnitude, rate);
    const auto frames = static_cast<int64_t>(n);
    return negative ? -frames : frames;
}

bool countsDropFrame(const TimecodeDefinition& def) {
    return (def.flags & kTimecodeDropFrame) && dropFramesPerMinute(countingRate(def)) > 0;
}

int64_t framesPerDay(const TimecodeDefinition& def) { return frameNumberOf(TimecodeRecord{24, 0, 0, 0}, def); }

std::optional<TimecodeRecord> recordOfFrameNumber(int64_t frameNumber, const TimecodeDefinition& def) {
    const int64_t fps = countingRate(def);
    if (fps == 0) return std::nullopt;
    const int64_t drop = countsDropFrame(def) ? dropFramesPerMinute(static_cast<double>(fps)) : 0;

    const bool negTimesOK = (def.flags & kTimecodeNegativeOK) != 0;
    bool negative = frameNumber < 0;
    if (negative && !negTimesOK && !(def.flags & kTimecode24HourMax)) return std::nullopt;

    // Work on the magnitude; unsigned so that INT64_MIN has one.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(frameNumber) : static_cast<uint64_t>(frameNumber);
    if (def.flags & kTimecode24HourMax) {
        const auto day = static_cast<uint64_t>(framesPerDay(def));
        magnitude %= day;
        // A 24-hour clock without negative times runs backwards from midnight
        // (-1 is 23:59:59:xx). With negative times allowed the sign is kept and
        // only the magnitude wraps, so the count runs up through zero as it does
        // on a track that starts before it: -1 is -00:00:00:01.
        if (negative && !negTimesOK) {
            magnitude = magnitude == 0 ? 0 : day - magnitude;
            negative = false;
        }
    }
    if (magnitude == 0) negative = false;

    // Hours are 8 bits: 256:00:00:00 is the first frame no record holds.
    if (magnitude >= static_cast<uint64_t>(framesBeforeMinute(256 * 60, fps, drop))) {
        return std::nullopt;
    }

    // Drop-frame back to the label count: add back the labels skipped before this
    // frame. Every ten minutes skip 9 * drop; within them, the minutes after the
    // first skip `drop` each. For r < drop the last quotient truncates to 0.
    auto n = static_cast<int64_t>(magnitude);
    if (drop > 0) {
        const int64_t perTenMinutes = framesBeforeMinute(10, fps, drop);
        const int64_t perMinute = 60 * fps - drop;
        const int64_t q = n / perTenMinutes;
        const int64_t r = n % perTenMinutes;
        n += 9 * drop * q + drop * ((r - drop) / perMinute);
    }

    TimecodeRecord rec;
    rec.frames = static_cast<uint8_t>(n % fps);
    rec.seconds = static_cast<uint8_t>(n / fps % 60);
    rec.minutes = static_cast<uint8_t>(n / (60 * fps) % 60);
    rec.hours = static_cast<uint8_t>(n / (3600 * fps));
    if (negative) rec.minutes |= kTimecodeNegativeBit;
    return rec;
}

std::string timecodeText(const TimecodeDefinition& def, const TimecodeRecord& tc) {
    // Digits by hand: printf's "%02u" would do, but this is plainly locale-free.
    std::string text;
    const bool negative = (tc.minutes & kTimecodeNegativeBit) != 0;
    if (negative) text += '-';
    const auto field = [&text](unsigned value) {
        char digits[4];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        if (end - digits < 2) text += '0';
        text.append(digits, end);
    };
    field(tc.hours);
    text += ':';
    field(tc.minutes & 0x7Fu);
    text += ':';
    field(tc.seconds);
    text += countsDropFrame(def) ? ';' : ':';
    field(tc.frames);
    return text;
}

// --- Text ------------------------------------------------------------------------

TimecodeStatus parseTimecode(std::string_view text, TimecodeRecord& rec) {
    size_t pos = 0;
    // One number after a run of ':' or ';'. No white space is skipped, and the
    // value saturates to 32 bits while every digit is still consumed.
    const auto scan = [&](int32_t& value) {
        while (pos < text.size() && (text[pos] == ':' || text[pos] == ';')) ++pos;
        size_t p = pos;
        bool negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
            negative = text[p] == '-';
            ++p;
        }
        if (p >= text.size() || !isDigit(text[p])) return false;
        const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
        int64_t magnitude = 0;
        for (; p < text.size() && isDigit(text[p]); ++p) {
            magnitude = std::min(limit, magnitude * 10 + (text[p] - '0'));
        }
        value = static_cast<int32_t>(negative ? -magnitude : magnitude);
        pos = p;
        return true;
    };

    int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
    if (!scan(hours) || !scan(minutes) || !scan(seconds) || !scan(frames)) {
        return TimecodeStatus::badText;
    }
    const auto low8 = [](int32_t v) { return static_cast<uint8_t>(static_cast<uint32_t>(v)); };
    rec.hours = low8(hours);
    rec.minutes = low8(minutes);
    rec.seconds = low8(seconds);
    rec.frames = low8(frames);
    if (seconds > 60 || minutes > 60) return TimecodeStatus::badText;
    return TimecodeStatus::ok;
}

double doubleValue(std::string_view text) {
    size_t p = 0;
    const auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    while (at(p) == ' ' || at(p) == '\t' || at(p) == '\n' || at(p) == '\r' || at(p) == '\v' || at(p) == '\f') {
        ++p;
    }
    bool negative = false;
    if (at(p) == '+' || at(p) == '-') {
        negative = at(p) == '-';
        ++p;
    }

    // Find the extent of the number ourselves: strtod alone would take "inf",
    // "nan" and hexadecimal forms that are no number here.
    const size_t start = p;
    size_t digits = 0;
    for (; isDigit(at(p)); ++p) ++digits;
    if (at(p) == '.') {
        for (++p; isDigit(at(p)); ++p) ++digits;
    }
    if (digits == 0) return 0;
    if (at(p) == 'e' || at(p) == 'E') {
        size_t e = p + 1;
        if (at(e) == '+' || at(e) == '-') ++e;
        if (isDigit(at(e))) {
            while (isDigit(at(e))) ++e;
            p = e;
        }
    }

    // Correctly rounded; too large gives infinity and too small 0, as meant.
    const std::string number(text.substr(start, p - start));
    const double value = strtod_l(number.c_str(), nullptr, cLocale());
    return negative ? -value : value;
}

// --- Conversions -----------------------------------------------------------------

int64_t secondsToUnits(double seconds, TimeScale timeScale) {
    // The product is rounded to double before the halves rule: decimal input such
    // as 0.3 s at 5 units per second then lands on 1.5 and goes to 2, as meant.
    const double units = roundHalfAway(seconds * static_cast<double>(timeScale));
    if (std::isnan(units)) return 0;
    if (units >= 9223372036854775808.0) return kI64Max;
    if (units < -9223372036854775808.0) return kInt64Min;
    return static_cast<int64_t>(units);
}

std::string fixedText(double value, int decimals) {
    // glibc prints a NaN's sign bit ("-nan" for 0.0 / 0.0 on x86), which means nothing
    if (std::isnan(value)) return "nan";
    const locale_t saved = uselocale(cLocale());
    // Room for "%f" of the largest double: 309 digits, the point and the decimals.
    char text[340 + 32];
    const int n = std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 30), value);
    uselocale(saved);
    return n > 0 ? std::string(text, std::min<size_t>(size_t(n), sizeof text - 1)) : std::string();
}
