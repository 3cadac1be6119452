// "-tc2qt" as the exact inverse of "-qt2tc": the earliest whole movie unit whose
// read shows a timecode, found over the runs of a timecode track (timeline.h).
// Pure: the movie layer hands the runs over, nothing here reads a file.
#pragma once

#include "timecode/timeline.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Timecode text as "-tc2qt" takes it: the four fields as the parser reads them,
// and whether a '-' stood before the first number (the form "-qt2tc" prints
// for a negative timecode). The fields are then its magnitude.
struct TypedTimecode {
    TimecodeRecord fields;
    bool negative = false;
};

// parseTimecode's rules, except that a '-' before the first number names a
// negative timecode instead of a negative hours field. ok or badText.
TimecodeStatus parseTypedTimecode(std::string_view text, TypedTimecode& typed);

// The frame number the text names under `def`: its fields as they stand,
// counted as the definition counts, negated after a '-'. nullopt for a negative
// timecode on a definition without kTimecodeNegativeOK, which shows none.
std::optional<int64_t> typedFrameNumber(const TypedTimecode& typed, const TimecodeDefinition& def);

// What a read shows for a raw frame number: the frame number of the record that
// labels it (so a 24-hour track shows raw + k * day as raw), nullopt where no
// timecode shows (a negative without kTimecodeNegativeOK or kTimecode24HourMax, hours past 255).
std::optional<int64_t> shownFrameNumber(int64_t raw, const TimecodeDefinition& def);

// Whether a definition places and counts frames at all.
bool countsFrames(const TimecodeDefinition& def);

// Whether some unit of the run shows a timecode.
bool runShowsTimecode(const TimecodeRun& run);

// The raw numbers a definition labels: all of them, or [from, to]. Not known
// when the definition counts no frames (none shows) or its labels did not
// check out (then the run's units decide).
struct LabelledFrames {
    bool known = false;
    bool all = false;
    int64_t from = 0, to = -1;
};
LabelledFrames labelledFrames(const TimecodeDefinition& def);
// runShowsTimecode with the definition's labels made once.
bool runShowsTimecode(const TimecodeRun& run, const LabelledFrames& labelled);

// The earliest unit T in [run.begin, run.end) whose read shows frame number
// `shown`, nullopt when none does. Exact in integers for every run the
// contract of TimecodeRun allows. A 24-hour run that passes several frames
// per unit may show the number on some days and jump over it on others: the
// first day that shows it is a modular search, done in Euclid's steps.
std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, int64_t shown);

// The raw frame numbers that show one label under one definition: shown +
// k * period (period 0: shown alone) inside [minRaw, maxRaw]. Made once per
// definition, so a run costs integer arithmetic alone.
struct WantedFrames {
    bool any = false;
    int64_t shown = 0;
    int64_t period = 0;
    int64_t residue = 0;  // shown mod period
    int64_t minRaw = INT64_MIN, maxRaw = INT64_MAX;
};
WantedFrames wantedFrames(const TimecodeDefinition& def, int64_t shown);

// A run's step split by its unit, kept while runs share their step and unit
// (the runs of one edit and description do).
struct RunStride {
    int128 step = -1, unit = 0;
    int64_t period = -1;
    int128 whole = 0, rest = 0;  // step = whole * unit + rest
    int64_t wholeMod = 0;        // whole mod period
};

// What a search may spend on runs that need more than a few products: each
// modular test of a candidate and each of Euclid's levels takes one.
struct SearchBudget {
    uint64_t left = UINT64_MAX;
    bool exhausted = false;
    bool take(uint64_t n) {
        if (left < n) return !(exhausted = true);
        left -= n;
        return true;
    }
};

// earliestUnitShowing for a prepared label. nullopt with budget.exhausted when
// the budget ran out before the run was decided.
std::optional<int64_t> earliestUnitShowing(const TimecodeRun& run, const WantedFrames& wanted, RunStride& stride,
                                           SearchBudget& budget);

// The search of "-tc2qt": visit the runs in movie order, then the movie's end.
// The first unit that shows the text wins. The answer keeps the error order of
// the mode: nothing shown anywhere (noTimecode) before text that does not
// parse (badText) before a timecode that shows nowhere (outOfRange). A track
// whose runs need more modular searching than kSearchBudget before the answer
// is refused as damaged (noTimecode): only runs that jump over the label's number, more than a few
// units long, need any (on a 24-hour track, runs over several days of labels),
// and a budget's worth takes 0.1-0.2 s.
class TimecodeSearch {
public:
    // `typed` is nullopt when the text did not parse. With `asShownOnly`, a
    // definition looks for the text only where it spells the text's frame
    // number as typed (a frames field below its rate, no label that drop
    // frame skips); without it, for that frame number however it spells it.
    explicit TimecodeSearch(std::optional<TypedTimecode> typed, bool asShownOnly = false)
        : typed_(typed), asShownOnly_(asShownOnly) {}

    // False once the answer is known and later runs cannot change it.
    bool visit(const TimecodeRun& run);
    // visit() for each of n runs in turn, as the movie layer hands them over:
    // the runs that lie apart from the label cost a few 64-bit products each.
    bool visit(const TimecodeRun* runs, size_t n);
    // The unit T = duration, where the movie shows frame `frame` under `def`
    // (what it showed last, as the movie layer reads it).
    void visitEnd(int64_t duration, int64_t frame, const TimecodeDefinition& def);

    TimecodeStatus status() const;
    // The unit found; meaningful when status() is ok.
    int64_t unit() const { return unit_.value_or(0); }
    // The run the unit was found in; nullopt when it was the movie's end.
    const std::optional<TimecodeRun>& run() const { return run_; }
    // Whether a definition met spells the text's frame number otherwise, so
    // that a search without asShownOnly may answer where this one did not.
    bool spelledOtherwise() const { return spelledOtherwise_; }

    // In levels of Euclid's steps, some 20-40 ns each.
    static constexpr uint64_t kSearchBudget = uint64_t{1} << 22;

private:
    bool spelt(int64_t n, const TimecodeDefinition& def);

    std::optional<TypedTimecode> typed_;
    bool asShownOnly_;
    bool spelledOtherwise_ = false;
    // The text's frame numbers under the definition of the last run seen.
    std::optional<TimecodeDefinition> givenFor_;
    WantedFrames wanted_;
    RunStride stride_;
    SearchBudget budget_{kSearchBudget};
    // The last run searched in vain under this definition.
    std::optional<TimecodeRun> missed_;
    // The raw numbers the last definition seen labels.
    std::optional<TimecodeDefinition> labelledFor_;
    LabelledFrames labelled_;
    bool anyShown_ = false;
    std::optional<int64_t> unit_;
    std::optional<TimecodeRun> run_;
};

// The seconds "-tc2qt" prints for movie unit T at time scale S: "%f" of T / S,
// unless reading that text back (as "-qt2tc" does) gives a unit that does not
// show the same frame; then the microsecond above the exact time, which can.
// `showsSame(u)` says whether unit u shows what T shows.
template <typename ShowsSame>
std::string secondsText(int64_t T, int64_t S, ShowsSame showsSame);

// The exact microsecond at or above T / S, as "%f" would print it (S > 0, T >= 0).
std::string microsecondAbove(int64_t T, int64_t S);

template <typename ShowsSame>
std::string secondsText(int64_t T, int64_t S, ShowsSame showsSame) {
    std::string text = fixedText(static_cast<double>(T) / static_cast<double>(S), 6);
    const int64_t back = secondsToUnits(doubleValue(text), S);
    if (back == T || showsSame(back)) return text;
    return microsecondAbove(T, S);
}
