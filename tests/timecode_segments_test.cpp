// The segments of a track made from runs alone, and the reel's bytes as text:
// pure arithmetic, on runs written out for each case.
#include "base/utf8.h"
#include "timecode/segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr TimecodeDefinition kNdf25{0, 2500, 100, 25};
constexpr TimecodeDefinition kDay25{kTimecode24HourMax, 2500, 100, 25};
constexpr TimecodeDefinition kDf2997{kTimecodeDropFrame, 30000, 1001, 30};

// Units [begin, end) showing startFrame + floor((phase + (T - begin) * step) / unit).
TimecodeRun run(int64_t begin, int64_t end, int64_t startFrame, int64_t phase, int64_t step, int64_t unit,
                TimecodeDefinition def = kNdf25) {
    TimecodeRun r;
    r.begin = begin;
    r.end = end;
    r.startFrame = startFrame;
    r.phase = phase;
    r.step = step;
    r.unit = unit;
    r.def = def;
    return r;
}

struct Stretch {
    int64_t begin, end, first, last;
    bool operator==(const Stretch&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Stretch& s) {
    return os << "[" << s.begin << ", " << s.end << ") " << s.first << ".." << s.last;
}

std::vector<Stretch> stretchesOf(const std::vector<TimecodeRun>& runs) {
    StretchMaker maker;
    for (const TimecodeRun& r : runs) maker.add(r);
    std::vector<Stretch> out;
    for (const LabelledStretch& s : maker.stretches()) out.push_back({s.begin, s.end, s.firstFrame, s.lastFrame});
    return out;
}

}  // namespace

// Which runs join the one before, and what each stretch shows at its ends.
// Unit 1 and step 1: a frame a unit; unit 3: a frame every three units.
TEST(TimecodeSegments, RunsJoinWhereTheCountingCarriesOn) {
    const struct {
        const char* name;
        std::vector<TimecodeRun> runs;
        std::vector<Stretch> expected;
    } cases[] = {
        {"the next sample takes the number after the last",
         {run(0, 10, 100, 0, 1, 1), run(10, 20, 110, 0, 1, 1)},
         {{0, 20, 100, 119}}},
        {"a break forward",
         {run(0, 10, 100, 0, 1, 1), run(10, 20, 111, 0, 1, 1)},
         {{0, 10, 100, 109}, {10, 20, 111, 120}}},
        {"a break back",
         {run(0, 10, 100, 0, 1, 1), run(10, 20, 50, 0, 1, 1)},
         {{0, 10, 100, 109}, {10, 20, 50, 59}}},
        {"the last frame again",
         {run(0, 10, 100, 0, 1, 1), run(10, 20, 109, 0, 1, 1)},
         {{0, 10, 100, 109}, {10, 20, 109, 118}}},
        {"a gap between",
         {run(0, 10, 100, 0, 1, 1), run(12, 20, 110, 0, 1, 1)},
         {{0, 10, 100, 109}, {12, 20, 110, 117}}},
        {"another definition",
         {run(0, 10, 100, 0, 1, 1), run(10, 20, 110, 0, 1, 1, kDf2997)},
         {{0, 10, 100, 109}, {10, 20, 110, 119}}},
        // A sample of 4/3 frames shows 100 and the start of 101: its frames
        // lead up to 102, not to 101 (which it has begun).
        {"a sample of a frame and a third",
         {run(0, 4, 100, 0, 1, 3), run(4, 10, 102, 0, 1, 3)},
         {{0, 10, 100, 103}}},
        {"after a frame and a third, its second frame again",
         {run(0, 4, 100, 0, 1, 3), run(4, 10, 101, 0, 1, 3)},
         {{0, 4, 100, 101}, {4, 10, 101, 102}}},
        // Samples shorter than a frame (20 media units where a frame is 20.02):
        // each shows one number, and the next takes the one after.
        {"samples a little shorter than a frame",
         {run(0, 1, 7, 0, 1000, 1001), run(1, 2, 8, 0, 1000, 1001), run(2, 3, 9, 0, 1000, 1001)},
         {{0, 3, 7, 9}}},
        // The same sample, its media played on by the next edit from where the
        // previous one stopped, in the middle of frame 101.
        {"the next edit plays the media on",
         {run(0, 4, 100, 0, 1, 3), run(4, 9, 100, 4, 1, 3)},
         {{0, 9, 100, 102}}},
        {"the next edit starts the media again",
         {run(0, 4, 100, 0, 1, 3), run(4, 9, 100, 0, 1, 3)},
         {{0, 4, 100, 101}, {4, 9, 100, 101}}},
        {"the next edit at another rate",
         {run(0, 4, 100, 0, 1, 3), run(4, 9, 100, 4, 2, 3)},
         {{0, 4, 100, 101}, {4, 9, 101, 104}}},
        // A sample a frame, two and a half frames a unit: the samples of 101,
        // 103 and 104 fall between two units, and the counting goes on.
        {"samples between two units",
         {run(0, 1, 100, 0, 5, 2), run(1, 2, 102, 1, 5, 2), run(2, 3, 105, 0, 5, 2)},
         {{0, 3, 100, 105}}},
        {"the last frame held", {run(0, 10, 100, 0, 1, 1), run(10, 15, 109, 0, 0, 1)}, {{0, 15, 100, 109}}},
        {"another frame held",
         {run(0, 10, 100, 0, 1, 1), run(10, 15, 200, 0, 0, 1)},
         {{0, 10, 100, 109}, {10, 15, 200, 200}}},
        {"counting after a held frame",
         {run(0, 5, 100, 0, 0, 1), run(5, 10, 101, 0, 1, 1)},
         {{0, 5, 100, 100}, {5, 10, 101, 105}}},
        // The one-unit tail of an edit whose sample ends inside it: its step
        // is chosen for the instant before the edit's end, not the rate.
        {"a sample's last unit, then the next edit",
         {run(0, 3, 100, 0, 1, 3), run(3, 4, 100, 3, 5, 3), run(4, 7, 102, 0, 1, 3)},
         {{0, 7, 100, 102}}},
        {"pieces no unit shows are no stretch",
         {run(0, 10, 100, 0, 1, 1), run(10, 10, 500, 0, 1, 1), run(10, 20, 110, 0, 1, 1)},
         {{0, 20, 100, 119}}},
        // Without negative times, frames below 0 show nothing.
        {"a run from below zero", {run(0, 10, -4, 0, 1, 1)}, {{4, 10, 0, 5}}},
        {"unlabelled units end a stretch", {run(0, 5, -9, 0, 1, 1), run(5, 10, 0, 0, 1, 1)}, {{5, 10, 0, 4}}},
        {"past midnight on a 24-hour clock, stored as 0",
         {run(0, 5, 2159995, 0, 1, 1, kDay25), run(5, 10, 0, 0, 1, 1, kDay25)},
         {{0, 10, 2159995, 4}}},
        {"past midnight without the 24-hour flag, stored as 0",
         {run(0, 5, 2159995, 0, 1, 1), run(5, 10, 0, 0, 1, 1)},
         {{0, 5, 2159995, 2159999}, {5, 10, 0, 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(stretchesOf(c.runs), c.expected) << c.name;
}

// The labelled units of one run, found by halving, not unit by unit: a run of
// 2^40 units costs a few dozen reads.
TEST(TimecodeSegments, LabelledUnitsOfALongRun) {
    const int64_t top = 255 * 90000 + 59 * 1500 + 59 * 25 + 24;  // 255:59:59:24
    const auto all = labelledUnits(run(0, int64_t{1} << 40, -1000, 0, 1, 1));
    EXPECT_EQ(all, (std::pair<int64_t, int64_t>{1000, 1000 + top + 1}));
    const auto negative = labelledUnits(run(0, 10, -12, 0, 1, 1, {kTimecodeNegativeOK, 2500, 100, 25}));
    EXPECT_EQ(negative, (std::pair<int64_t, int64_t>{0, 10}));
    // Jumping over every label: two units, frames far below and far above.
    const auto none = labelledUnits(run(0, 2, -(int64_t{1} << 40), 0, int64_t{1} << 41, 1));
    EXPECT_EQ(none.first, none.second);
    const auto nothingCounted = labelledUnits(run(0, 10, 0, 0, 1, 1, {0, 2500, 0, 25}));
    EXPECT_EQ(nothingCounted.first, nothingCounted.second);
}

// Each ill-formed sequence becomes one U+FFFD per maximal subpart, as in the
// Unicode standard's own table (chapter 3, "U+FFFD Substitution of Maximal
// Subparts") and as browsers decode.
TEST(ValidUtf8, MaximalSubpartsReplaced) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"A001C003", "A001C003"},
        {"", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
        {"\x80", R},
        {"\xBF\x80", R + R},
        {"\xC0\xAF", R + R},  // overlong '/'
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},          // overlong
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF", R},
        {"\xE2\x82", R},  // cut short: one
        {"\xF0\x9F\x8E", R},
        {"\xE2\x82(", R + "("},
        {"\xC3(B", R + "(B"},
        {"A\xFF\xC3(B\xE2\x82", "A" + R + R + "(B" + R},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {std::string("N\0L", 3), std::string("N\0L", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.text) << c.bytes;
}
