// The timecode arithmetic on arbitrary values: frame numbers and labels, the
// timecode parser, the seconds reader and both conversions. The sanitizers
// catch undefined behaviour; the checks below catch wrong answers that a
// second computation can see without repeating the first:
// - recordOfFrameNumber and frameNumberOf are inverses (up to the 24-hour wrap);
// - the text of a record parses back to it;
// - doubleValue agrees with strtod on plain decimal text, and fixedText prints
//   what strtod reads back;
// - secondsToUnits never steps backwards as its input grows;
// - the inverse over a run finds the earliest unit that shows a number, as a
//   read of every unit does, and on a continuous track from the movie's start
//   it agrees with the linear map from frames to units.
#include "timecode/inverse.h"
#include "base/int128.h"
#include "timecode/timecode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "property broken: %s [%s]\n", what, detail.c_str());
    std::abort();
}

std::string show(const TimecodeDefinition& d, const TimecodeRecord& r) {
    char s[128];
    std::snprintf(s, sizeof s, "flags %u fps %u: %u:%u:%u:%u", d.flags, unsigned(d.framesPerSecond), r.hours,
                  r.minutes, r.seconds, r.frames);
    return s;
}

bool sameRecord(const TimecodeRecord& a, const TimecodeRecord& b) {
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.frames == b.frames;
}

// A label that the definition's counting gives to some frame.
bool isLabel(const TimecodeRecord& r, const TimecodeDefinition& def) {
    const unsigned minutes = r.minutes & 0x7Fu;
    if (r.frames >= countingRate(def) || r.seconds >= 60 || minutes >= 60) return false;
    if (countsDropFrame(def) && minutes % 10 != 0 && r.seconds == 0 &&
        r.frames < dropFramesPerMinute(countingRate(def)))
        return false;
    return true;
}

// The frame number a record of `n` must give back: n itself, or on a 24-hour
// clock n wrapped into one day (keeping its sign only with negative times).
int128 expectedFrameNumber(int64_t n, const TimecodeDefinition& def) {
    if (!(def.flags & kTimecode24HourMax)) return n;
    const int128 day = framesPerDay(def);
    const int128 magnitude = (n < 0 ? -static_cast<int128>(n) : static_cast<int128>(n)) % day;
    if (n >= 0) return magnitude;
    if (def.flags & kTimecodeNegativeOK) return -magnitude;
    return magnitude == 0 ? 0 : day - magnitude;
}

void labels(FuzzedDataProvider& in, const TimecodeDefinition& def) {
    const auto n = in.ConsumeIntegral<int64_t>();
    if (auto rec = recordOfFrameNumber(n, def)) {
        if (!isLabel(*rec, def)) broken("a frame number gets no valid label", show(def, *rec));
        if (frameNumberOf(*rec, def) != expectedFrameNumber(n, def))
            broken("the label of a frame number names another frame", std::to_string(n) + " " + show(def, *rec));
        const std::string text = timecodeText(def, *rec);
        TimecodeRecord back;
        if ((rec->minutes & kTimecodeNegativeBit) == 0 &&
            (parseTimecode(text, back) != TimecodeStatus::ok || !sameRecord(back, *rec)))
            broken("the text of a record does not parse back", text);
    }

    // And from a label to its frame number and back.
    TimecodeRecord rec;
    rec.hours = in.ConsumeIntegral<uint8_t>();
    rec.minutes = in.ConsumeIntegral<uint8_t>();
    rec.seconds = in.ConsumeIntegral<uint8_t>();
    rec.frames = in.ConsumeIntegral<uint8_t>();
    const int64_t f = frameNumberOf(rec, def);
    if (!isLabel(rec, def)) return;
    const bool negativeRec = (rec.minutes & kTimecodeNegativeBit) != 0;
    if (negativeRec && !(def.flags & kTimecodeNegativeOK)) return;
    auto back = recordOfFrameNumber(f, def);
    TimecodeRecord want = rec;
    if (def.flags & kTimecode24HourMax) want.hours %= 24;
    if (negativeRec && want.hours == 0 && (want.minutes & 0x7F) == 0 && want.seconds == 0 && want.frames == 0)
        want.minutes = 0;  // -00:00:00:00 is 00:00:00:00
    if (!back || !sameRecord(*back, want))
        broken("a label does not come back from its frame number", show(def, rec));
}

// Plain decimal text: no "inf", "nan" or hexadecimal, which strtod reads and
// doubleValue does not.
bool plainDecimal(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' || c == ' ' ||
              c == '\t'))
            return false;
    return true;
}

void seconds(FuzzedDataProvider& in, const std::string& text) {
    const double v = doubleValue(text);
    if (plainDecimal(text)) {
        const double want = std::strtod(text.c_str(), nullptr);
        // Below the normal range strtod may keep a subnormal where doubleValue says 0.
        const bool tiny = std::fabs(want) < DBL_MIN;
        if (!(v == want || (tiny && v == 0) || (std::isnan(v) && std::isnan(want))))
            broken("doubleValue and strtod disagree", text);
    }

    // "%f" and "%.2f" as the programs print them: a number that strtod reads
    // back to the value rounded to those decimals.
    for (int decimals : {2, 6}) {
        const std::string printed = fixedText(v, decimals);
        if (std::isfinite(v)) {
            char* end = nullptr;
            const double back = std::strtod(printed.c_str(), &end);
            if (*end != '\0' ||
                std::fabs(back - v) > 0.5 * std::pow(10.0, -decimals) * (1 + 1e-9) + std::fabs(v) * 1e-15)
                broken("fixedText does not print the value", printed);
        }
    }

    const auto scale = in.ConsumeIntegral<TimeScale>();
    const double raw = in.ConsumeFloatingPoint<double>();
    for (double s : {v, raw}) {
        const int64_t u = secondsToUnits(s, scale);
        if (!std::isnan(s) && scale > 0) {
            const double next = std::nextafter(s, HUGE_VAL);
            if (secondsToUnits(next, scale) < u) broken("secondsToUnits steps backwards", text);
        }
    }
}

// A short run of any shape: every unit read, then the inverse asked for the
// number shown at one of them and for one nearby.
void inverse(FuzzedDataProvider& in, const TimecodeDefinition& def) {
    TimecodeRun run;
    run.def = def;
    run.begin = in.ConsumeIntegralInRange<int64_t>(-1000, 1000);
    run.end = run.begin + in.ConsumeIntegralInRange<int64_t>(1, 300);
    run.startFrame = in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), int64_t{1} << 40);
    run.unit = in.ConsumeIntegralInRange<int64_t>(1, int64_t{1} << 40);
    run.step = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40);
    run.phase = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40);
    const int64_t pick = run.begin + in.ConsumeIntegralInRange<int64_t>(0, run.end - run.begin - 1);
    const int64_t nudge = in.ConsumeIntegralInRange<int64_t>(-2, 2);
    std::optional<int64_t> firstShowing[2];
    std::optional<int64_t> wanted[2];
    if (const auto shown = shownFrameNumber(frameAt(run, pick), def)) {
        wanted[0] = *shown;
        wanted[1] = *shown + nudge;
    }
    if (!countsFrames(def) || !wanted[0]) return;
    for (int64_t T = run.begin; T < run.end; ++T) {
        const auto shown = shownFrameNumber(frameAt(run, T), def);
        for (int i = 0; i < 2; ++i)
            if (shown == wanted[i] && !firstShowing[i]) firstShowing[i] = T;
    }
    for (int i = 0; i < 2; ++i) {
        const auto found = earliestUnitShowing(run, *wanted[i]);
        if (found != firstShowing[i])
            broken("the inverse is not the earliest unit",
                   show(def, TimecodeRecord{}) + " run " + std::to_string(run.begin) + ".." +
                       std::to_string(run.end) + " from " + std::to_string(run.startFrame) + " phase " +
                       std::to_string(static_cast<int64_t>(run.phase)) + " step " +
                       std::to_string(static_cast<int64_t>(run.step)) + " unit " +
                       std::to_string(static_cast<int64_t>(run.unit)) + ": " + std::to_string(*wanted[i]) +
                       " first at " + (firstShowing[i] ? std::to_string(*firstShowing[i]) : "none"));
    }
    if (!runShowsTimecode(run)) broken("a run that shows a timecode says it shows none");

    // The same definition as a continuous track from the movie's start, at
    // movie time scale S: frames of frameDuration * S / timeScale units.
    if ((def.flags & kTimecode24HourMax) || def.timeScale <= 0 || def.frameDuration <= 0) return;
    const int64_t movieTimeScale = in.ConsumeIntegralInRange<int64_t>(1, 1000000);
    const int64_t first = in.ConsumeIntegralInRange<int64_t>(0, 1000000);
    const int64_t last = first + in.ConsumeIntegralInRange<int64_t>(0, 1000);
    TimecodeRun track;
    track.def = def;
    track.startFrame = first;
    track.step = def.timeScale;
    track.unit = static_cast<int128>(movieTimeScale) * def.frameDuration;
    const int128 past = (static_cast<int128>(last - first + 1) * track.unit + track.step - 1) / track.step;
    track.end = static_cast<int64_t>(past);
    const int64_t g = first + in.ConsumeIntegralInRange<int64_t>(0, last - first);
    // With several frames a unit the linear map names units that show a later
    // frame, where the inverse rightly finds none.
    if (track.step > track.unit || shownFrameNumber(g, def) != g) return;
    // The linear map: ceil((G - F) * frameDuration * S / timeScale).
    const int128 n = static_cast<int128>(g - first) * def.frameDuration * movieTimeScale;
    const int64_t linear = static_cast<int64_t>((n + def.timeScale - 1) / def.timeScale);
    if (earliestUnitShowing(track, g) != linear)
        broken("the inverse and the linear map disagree on a continuous track", std::to_string(g));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TimecodeDefinition def;
    def.flags = in.ConsumeIntegral<uint32_t>();
    def.timeScale = in.ConsumeIntegral<int32_t>();
    def.frameDuration = in.ConsumeIntegral<int32_t>();
    def.framesPerSecond = in.ConsumeIntegral<uint8_t>();
    labels(in, def);
    inverse(in, def);
    const std::string text = in.ConsumeRandomLengthString(256);
    TimecodeRecord rec{1, 2, 3, 4};
    (void)parseTimecode(text, rec);
    seconds(in, text);
    return 0;
}
