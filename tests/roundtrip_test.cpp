// "-tc2qt" as the exact inverse of "-qt2tc", unit by unit: for every whole time
// unit of a movie, "-qt2tc" shows a label, "-tc2qt" of that label gives the
// earliest unit that shows it, and "-qt2tc" there gives the label back. On
// movies built for the case (breaks, edits, negatives, midnight, rates) and on
// movies from libquicktime and GStreamer. In process through the mode functions
// the programs call, each call on a freshly opened movie as each run has; a few
// through the programs themselves.
#include "support/movie_builder.h"
#include "support/png_reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "timecode/inverse.h"
#include "modes/modes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mb = testmovie;

namespace {

const std::string kFetchstamp = FETCHSTAMP_BIN;
const std::string kFixtures = FIXTURE_DIR;

// A text of seconds that "-qt2tc" reads as exactly unit T.
std::string secondsOf(int64_t T, int64_t S) {
    for (int decimals : {6, 9, 12, 15}) {
        std::string text = fixedText(static_cast<double>(T) / static_cast<double>(S), decimals);
        if (secondsToUnits(doubleValue(text), S) == T) return text;
    }
    ADD_FAILURE() << "no text for unit " << T << " at " << S;
    return "nan";
}

struct Sample {
    int32_t frame;
    uint32_t duration;  // media units
};

// A movie with one timecode track of the given samples, in the definition's
// time scale unless `mediaScale` says otherwise.
struct Built {
    const char* name;
    uint32_t movieScale;
    mb::TimecodeDef def;
    std::vector<Sample> samples;
    std::vector<mb::Edit> edits = {};
    std::optional<uint64_t> duration = {};  // movie units; default: the track's
    std::vector<const char*> nowhere = {};  // labels the movie never shows
};

void PrintTo(const Built& c, std::ostream* os) { *os << c.name; }

mb::Movie build(const Built& c) {
    mb::Movie m;
    m.timeScale = c.movieScale;
    mb::Track t = mb::timecodeTrack(c.def, 0, 1);
    t.samples.clear();
    for (const Sample& s : c.samples) {
        t.samples.push_back(mb::be32(static_cast<uint32_t>(s.frame)));
        t.stts.push_back({1, s.duration});
    }
    t.edits = c.edits;
    m.tracks.push_back(t);
    m.duration = c.duration;
    return m;
}

// The units to read: every one of a movie of up to 40000, else a few around
// each frame start of `frameRate` (num / den frames a second) and a stride.
std::vector<int64_t> probes(int64_t units, int64_t S, int64_t num, int64_t den) {
    std::set<int64_t> out;
    if (units <= 40000) {
        for (int64_t u = 0; u <= units; ++u) out.insert(u);
    } else {
        for (int64_t k = 0;; ++k) {
            const int64_t b = (k * den * S + num - 1) / num;  // frame k's first unit
            if (b - 1 > units) break;
            for (int64_t u : {b - 1, b, b + 1})
                if (u >= 0 && u <= units) out.insert(u);
        }
        for (int64_t u = 0; u <= units; u += units / 1000 + 1) out.insert(u);
        out.insert(units);
    }
    return {out.begin(), out.end()};
}

// The whole round trip on one movie file. Returns the labels in the order
// they first show, for the callers' own checks.
std::vector<std::string> roundTrip(const std::string& path, int64_t rateNum, int64_t rateDen,
                                   const std::vector<const char*>& nowhere = {}) {
    auto open = [&] { return movie::Movie::open(path); };
    const auto probe = open();
    if (!probe) {
        ADD_FAILURE() << path << " does not open";
        return {};
    }
    const int64_t S = probe->duration().scale;
    const int64_t units = probe->duration().value;

    std::map<std::string, int64_t> first;  // label -> earliest unit read
    std::vector<std::string> order;
    for (int64_t T : probes(units, S, rateNum, rateDen)) {
        const ModeResult shown = qt2tcMode(*open(), secondsOf(T, S));
        if (shown.status != 0) {
            EXPECT_EQ(shown.status, BAD_TIMECODE_TRACK) << "unit " << T;
            continue;
        }
        if (first.emplace(shown.text, T).second) order.push_back(shown.text);
    }
    EXPECT_FALSE(first.empty()) << "no unit shows a timecode";

    const bool everyUnit = units <= 40000;
    int failures = 0;
    for (const auto& [label, earliest] : first) {
        if (failures > 5) break;
        const ModeResult at = tc2qtMode(*open(), label);
        if (at.status != 0) {
            ADD_FAILURE() << label << " shows at unit " << earliest << " but -tc2qt says ERROR " << at.status;
            ++failures;
            continue;
        }
        const int64_t found = secondsToUnits(doubleValue(at.text), S);
        const ModeResult back = qt2tcMode(*open(), at.text);
        if (back.text != label) {
            ADD_FAILURE() << label << ": -tc2qt prints " << at.text << " where -qt2tc shows " << back.text;
            ++failures;
        }
        // Every unit read: the answer is the earliest exactly. Otherwise no
        // later than the earliest read, and (with "%f") the unit before shows
        // something else.
        const bool exact = S <= 1000000;
        if (everyUnit && exact && found != earliest) {
            ADD_FAILURE() << label << ": -tc2qt gives unit " << found << ", first shown at " << earliest;
            ++failures;
        }
        if (!everyUnit && found > earliest + S / 1000000) {
            ADD_FAILURE() << label << ": -tc2qt gives unit " << found << ", shown already at " << earliest;
            ++failures;
        }
        if (!everyUnit && exact && found > 0 && qt2tcMode(*open(), secondsOf(found - 1, S)).text == label) {
            ADD_FAILURE() << label << " shows before unit " << found;
            ++failures;
        }
    }
    for (const char* label : nowhere) {
        EXPECT_EQ(first.count(label), 0u) << label;
        EXPECT_EQ(tc2qtMode(*open(), label).status, OUT_OF_RANGE) << label;
    }
    return order;
}

class RoundTrip : public ::testing::TestWithParam<Built> {
protected:
    testrun::TempDir dir;
};

TEST_P(RoundTrip, EveryUnit) {
    const Built& c = GetParam();
    const std::string path = dir.file(std::string(c.name) + ".mov");
    build(c).writeFile(path);
    const auto labels = roundTrip(path, c.def.timeScale, c.def.frameDuration, c.nowhere);
    ASSERT_FALSE(labels.empty());
    // A few through the programs: the first label, one from the middle, the last.
    for (const std::string& label : {labels.front(), labels[labels.size() / 2], labels.back()}) {
        const auto seconds = testrun::run(kFetchstamp, {"-tc2qt", path, label});
        ASSERT_EQ(seconds.status, 0) << label << ": " << seconds.out;
        const auto back = testrun::run(kFetchstamp, {"-qt2tc", path, seconds.out});
        EXPECT_EQ(back.out, label);
        EXPECT_EQ(back.status, 0);
    }
}

constexpr mb::TimecodeDef k25{0, 25, 1, 25};
constexpr int32_t kTen = 900000, kTwelve = 1080000;  // 10:00:00:00 and 12:00:00:00 at 25
constexpr uint32_t kDay25 = 2160000;

std::vector<Sample> perFrame(int32_t from, int count, uint32_t duration = 1) {
    std::vector<Sample> s;
    for (int i = 0; i < count; ++i) s.push_back({from + i, duration});
    return s;
}
std::vector<Sample> joined(std::vector<Sample> a, const std::vector<Sample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Built, RoundTrip,
    ::testing::Values(
        // The issue's movie: 10:00:00:00 for 2 s, then 12:00:00:00, in 4 s.
        Built{"breakForward", 600, k25, {{kTen, 50}, {kTwelve, 50}}, {}, {}, {"11:00:00:00", "10:00:02:00"}},
        Built{"breakBack", 600, k25, {{kTwelve, 50}, {kTen, 50}}, {}, {}, {"12:00:02:00", "09:59:59:24"}},
        // The same labels twice: the first showing wins.
        Built{"repeatedLabels", 600, k25, {{kTen, 25}, {kTen, 25}, {kTen + 10, 25}}},
        Built{"perFrameWithJump", 600, k25, joined(perFrame(kTen, 50), perFrame(kTwelve, 50))},
        Built{"emptyEditFirst", 600, k25, {{kTen, 100}}, {{600, -1}, {2400, 0}}},
        // 2 s of media from 0, 1 s of nothing, 2 s from media 3 s: 2 s to 3 s never show.
        Built{"emptyEditInTheMiddle",
              600,
              k25,
              {{kTen, 150}},
              {{1200, 0}, {600, -1}, {1200, 75}},
              {},
              {"10:00:02:00", "10:00:02:24"}},
        // The same media played twice: its labels show first in the first edit.
        Built{"sameMediaTwice", 600, k25, {{kTen, 50}}, {{1200, 0}, {1200, 0}}},
        // A 2 s track in a 4 s movie: nothing shows after it.
        Built{"trackEndsEarly", 600, k25, {{kTen, 50}}, {}, 2400, {"10:00:02:00"}},
        Built{"mediaOffset", 600, k25, {{kTen, 150}}, {{2400, 25}}, {}, {"10:00:00:24", "10:00:05:00"}},
        // No edit list, 6 s of media in a 4 s movie: what lies past the end never shows.
        Built{"trackLongerThanMovie", 600, k25, {{kTen, 150}}, {}, 2400, {"10:00:04:01", "10:00:05:00"}},
        Built{"negativeLabels", 600, {kTimecodeNegativeOK, 25, 1, 25}, {{-50, 100}}, {}, {}, {"00:00:02:00"}},
        // From 23:59:59:00 past midnight on a 24-hour clock, then a break to 00:00:10:00.
        Built{"breakAfterMidnight",
              600,
              {kTimecode24HourMax, 25, 1, 25},
              {{int32_t(kDay25) - 25, 50}, {250, 50}},
              {},
              {},
              {"24:00:00:00", "00:00:01:00"}},
        Built{"df2997WithBreak",
              600,
              {kTimecodeDropFrame, 30000, 1001, 30},
              {{107890, 30 * 1001}, {17972, 30 * 1001}},
              {},
              {},
              {"01:00:01;00", "00:09:59;19"}},
        // 29.97 in 21 units of 1/600 s: frame 1 starts at 20.02, so only the
        // end shows it (what the movie showed last).
        Built{"frameOnlyAtTheEnd",
              600,
              {kTimecodeDropFrame, 30000, 1001, 30},
              {{0, 60 * 1001}},
              {},
              21,
              {"00:00:00;02"}},
        // A camera's 29 for 29.97: labels count at 30.
        Built{"camera29", 600, {0, 30000, 1001, 29}, {{107970, 60 * 1001}}, {}, {}, {"01:00:01:00"}},
        // 10^7 units a second: "%f" of a frame's first unit can read back into the frame before.
        Built{"movieScale1e7",
              10000000,
              {kTimecodeDropFrame, 30000, 1001, 30},
              {{107890, 30 * 1001}, {0, 30 * 1001}}}),
    [](const ::testing::TestParamInfo<Built>& p) { return std::string(p.param.name); });

// Answers of the issue's movies, before and after the inverse became exact.
TEST(RoundTripAnswers, IssueMovies) {
    testrun::TempDir dir;
    const std::string breaks = dir.file("breaks.mov");
    build(Built{"", 600, k25, {{kTen, 50}, {kTwelve, 50}}}).writeFile(breaks);
    const std::string delayed = dir.file("delayed.mov");
    build(Built{"", 600, k25, {{kTen, 100}}, {{600, -1}, {2400, 0}}}).writeFile(delayed);
    const std::string negative = dir.file("negative.mov");
    build(Built{"", 600, {kTimecodeNegativeOK, 25, 1, 25}, {{-50, 100}}}).writeFile(negative);
    struct Case {
        const std::string* movie;
        const char* text;
        const char* out;
    };
    const Case cases[] = {
        {&breaks, "12:00:00:00", "2.000000"},   {&breaks, "11:00:00:00", "ERROR 5"},
        {&breaks, "10:00:01:24", "1.960000"},   {&delayed, "10:00:00:00", "1.000000"},
        {&delayed, "abc", "ERROR 4"},           {&negative, "-00:00:01:00", "1.000000"},
        {&negative, "00:00:01:00", "3.000000"}, {&negative, "-00:00:02:00", "0.000000"},
        {&breaks, "-10:00:00:00", "ERROR 5"},
    };
    for (const Case& c : cases) {
        const auto r = testrun::run(kFetchstamp, {"-tc2qt", *c.movie, c.text});
        EXPECT_EQ(r.out, c.out) << c.text;
        EXPECT_EQ(r.status, std::string(c.out).rfind("ERROR", 0) == 0 ? c.out[6] - '0' : 0) << c.text;
    }
}

// Two rates in one track: the same fields name another frame number under
// each, and the label is found where the movie shows it spelt so. A text no
// unit shows as typed (a frames field past the rate) still finds the frame
// number it makes, as on a track of one rate.
TEST(RoundTripAnswers, TwoRatesFindTheLabelAsShown) {
    testrun::TempDir dir;
    const std::string path = dir.file("two-rates.mov");
    mb::Movie m;
    m.timeScale = 600;
    mb::Track t = mb::timecodeTrack(k25, 0, 1);
    const mb::TimecodeDef ten{0, 2500, 250, 10};
    t.sampleDescriptions = {mb::sampleEntry({k25}), mb::sampleEntry({ten})};
    // 1 s at 10 fps from frame 22 (00:00:02:02), then 1 s at 25 fps from
    // frame 37 (00:00:01:12)
    t.samples = mb::frameSamples({22, 37});
    t.mediaTimeScale = 2500;
    t.stts = {{2, 2500}};
    t.stsc = {{1, 1, 2}, {2, 1, 1}};
    m.tracks.push_back(t);
    m.writeFile(path);
    roundTrip(path, 25, 1);

    struct Case {
        const char* text;
        const char* out;
    };
    const Case cases[] = {
        {"00:00:01:12", "1.000000"},  // at 10 fps these fields make frame 22, shown as 00:00:02:02
        {"00:00:02:02", "0.000000"},  // at 25 fps frame 52, shown at 1.6 s: the earlier wins
        {"00:00:02:05", "0.300000"},
        {"00:00:00:30", "0.800000"},  // as typed nowhere: frame 30, shown at 10 fps as 00:00:03:00
        {"00:00:00:12", "ERROR 5"},
    };
    for (const Case& c : cases) {
        const auto r = testrun::run(kFetchstamp, {"-tc2qt", path, c.text});
        EXPECT_EQ(r.out, c.out) << c.text;
    }
}

// --- 24-hour clocks and negative times, every unit read -------------------------

TimecodeDefinition definitionOf(const mb::TimecodeDef& d) {
    TimecodeDefinition def;
    def.flags = d.flags;
    def.timeScale = d.timeScale;
    def.frameDuration = d.frameDuration;
    def.framesPerSecond = d.numberOfFrames;
    return def;
}

// Each label a movie shows with the first unit that shows it, every unit read
// on one open movie ("-qt2tc" sets the position it reads from).
std::map<std::string, int64_t> firstUnitsOf(const std::string& path) {
    std::map<std::string, int64_t> first;
    auto movie = movie::Movie::open(path);
    if (!movie) {
        ADD_FAILURE() << path << " does not open";
        return first;
    }
    const int64_t S = movie->duration().scale;
    for (int64_t T = 0; T <= movie->duration().value; ++T) {
        const ModeResult shown = qt2tcMode(*movie, secondsOf(T, S));
        if (shown.status == 0) first.emplace(shown.text, T);
    }
    return first;
}

// "-tc2qt" of each label against the readings: the first unit that shows
// it, or ERROR 5 where none does (ERROR 3 where nothing shows at all).
// Returns the number of labels that disagree.
int disagreements(const std::string& path, const std::map<std::string, int64_t>& first,
                  const std::vector<std::string>& labels) {
    // One open movie: "-tc2qt" reads the track's runs, not the position.
    auto movie = movie::Movie::open(path);
    const int64_t S = movie->duration().scale;
    int wrong = 0;
    for (const std::string& label : labels) {
        const ModeResult at = tc2qtMode(*movie, label);
        const auto it = first.find(label);
        const int expectedStatus = first.empty() ? BAD_TIMECODE_TRACK : it == first.end() ? OUT_OF_RANGE : 0;
        const bool agrees = at.status == expectedStatus &&
                            (at.status != 0 || secondsToUnits(doubleValue(at.text), S) == it->second);
        if (!agrees && ++wrong <= 3)
            ADD_FAILURE() << label << ": -tc2qt says "
                          << (at.status ? "ERROR " + std::to_string(at.status) : at.text)
                          << ", first shown at unit "
                          << (it == first.end() ? std::string("none") : std::to_string(it->second));
    }
    return wrong;
}

// The labels to ask for: those shown (every one up to a few thousand), the
// numbers next to them, each with the other sign, and every number around
// zero and midnight, shown or not.
std::vector<std::string> labelsToAsk(const std::map<std::string, int64_t>& first, const TimecodeDefinition& def) {
    std::set<std::string> out;
    const auto add = [&](int64_t n) {
        if (auto r = recordOfFrameNumber(n, def)) out.insert(timecodeText(def, *r));
        // The same fields with the other sign, as a user may type them
        // (negative zero stands for zero, so it is left out).
        if (n != 0 && n > -framesPerDay(def) && n < framesPerDay(def)) {
            TimecodeDefinition both = def;
            both.flags |= kTimecodeNegativeOK;
            both.flags &= ~kTimecode24HourMax;
            if (auto r = recordOfFrameNumber(-n, both)) out.insert(timecodeText(def, *r));
        }
    };
    const int64_t day = framesPerDay(def);
    for (int64_t n = -40; n <= 40; ++n) {
        add(n);
        add(day + n);
    }
    const size_t stride = first.size() / 2000 + 1;
    size_t i = 0;
    for (const auto& [label, T] : first) {
        if (i++ % stride != 0) continue;
        TypedTimecode typed;
        if (parseTypedTimecode(label, typed) != TimecodeStatus::ok) continue;
        const auto n = typedFrameNumber(typed, def);
        if (!n) continue;
        for (int64_t d : {-1, 0, 1}) add(*n + d);
    }
    return {out.begin(), out.end()};
}

// Every combination of the 24-hour and negative-times flags, at 25 fps, at
// 29.97 drop-frame and at 1 fps, starting around zero and midnight on either
// side, at frames of many units, a few frames a unit, and days of frames a
// unit (edits faster than real time). Checked against every unit read.
TEST(RoundTripSweep, TwentyFourHourAndNegativeTimes) {
    struct Rate {
        mb::TimecodeDef def;
        uint32_t mediaScale;
    };
    const Rate rates[] = {{{0, 25, 1, 25}, 25}, {{kTimecodeDropFrame, 30000, 1001, 30}, 30000}, {{0, 1, 1, 1}, 1}};
    struct Shape {
        const char* name;
        uint32_t movieScale;
        uint32_t mediaSeconds;
        int64_t movieUnits;
        int32_t editRate;  // 16.16
        bool slowRate;     // only for a rate of a few frames a second
    };
    const Shape shapes[] = {
        {"600 units a second", 600, 4, 2400, 0x10000, false},
        {"7 units a second", 7, 60, 420, 0x10000, false},
        {"days a unit", 1, 3 * 86400 / 30, 130, 2000 << 16, false},
        // 2.625 frames a unit for 1.2 days: a day is no whole number of 21
        // frames, so labels missed on one day show on the next.
        {"frames a unit for days", 1, 103680, 103680 * 8 / 21, 0x2A000, true},
    };
    int configurations = 0, failing = 0;
    testrun::TempDir dir;
    for (const Rate& rate : rates) {
        for (uint32_t flags :
             {0u, kTimecodeNegativeOK, kTimecode24HourMax, kTimecode24HourMax | kTimecodeNegativeOK}) {
            mb::TimecodeDef d = rate.def;
            d.flags |= flags;
            const TimecodeDefinition def = definitionOf(d);
            const int32_t day = static_cast<int32_t>(framesPerDay(def));
            for (int32_t start : {-100, -1, 0, day - 50, -day - 3}) {
                for (const Shape& shape : shapes) {
                    if (shape.slowRate != (d.timeScale == 1) || (shape.slowRate && start >= -1 && start <= 0))
                        continue;
                    const std::string path = dir.file("sweep.mov");
                    mb::Movie m;
                    m.timeScale = shape.movieScale;
                    mb::Track t = mb::timecodeTrack(d, start, 1);
                    t.mediaTimeScale = rate.mediaScale;
                    t.stts = {{1, shape.mediaSeconds * rate.mediaScale}};
                    t.edits = {{shape.movieUnits, 0, shape.editRate}};
                    m.tracks.push_back(t);
                    m.writeFile(path);
                    SCOPED_TRACE(::testing::Message()
                                 << "flags " << d.flags << " from " << start << ", " << shape.name);
                    const auto first = firstUnitsOf(path);
                    ++configurations;
                    failing += disagreements(path, first, labelsToAsk(first, def)) > 0;
                }
            }
        }
    }
    EXPECT_EQ(failing, 0) << "of " << configurations << " configurations";
}

// The two 24-hour movies of the issue. 29.97 drop-frame with 24-hour and
// negative times, from frame -100 for three days at one unit a second: a
// negative label that no unit shows used to be found a day later, where the
// same raw number shows a positive label. A frame of 2.5 days on a 24-hour
// clock, at scales where a day of frames times a frame's units passes 128
// bits: 00:00:00:00 shows at 0 and used to be found only at the end.
TEST(RoundTripAnswers, TwentyFourHourMovies) {
    testrun::TempDir dir;
    const std::string negative = dir.file("negative-days.mov");
    const mb::TimecodeDef dfNegDays{kTimecodeDropFrame | kTimecode24HourMax | kTimecodeNegativeOK, 30000, 1001, 30};
    {
        mb::Movie m;
        m.timeScale = 1;
        mb::Track t = mb::timecodeTrack(dfNegDays, -100, 3 * 86400 * 600);
        t.mediaTimeScale = 600;
        m.tracks.push_back(t);
        m.writeFile(negative);
    }
    const std::string huge = dir.file("huge-scales.mov");
    {
        mb::Movie m;
        m.timeScale = 1895877976;
        mb::Track t = mb::timecodeTrack({kTimecode24HourMax, 2500, 536871012, 25}, 0, 4177524283u);
        t.mediaTimeScale = 4177524283u;
        m.tracks.push_back(t);
        m.writeFile(huge);
    }
    struct Case {
        const std::string* movie;
        const char* mode;
        const char* arg;
        const char* out;
    };
    const Case cases[] = {
        {&negative, "-tc2qt", "-00:00:00;08", "ERROR 5"},  // was 86403.000000, which reads 23:59:59;22
        {&negative, "-tc2qt", "-00:00:03;10", "0.000000"}, {&negative, "-tc2qt", "-00:00:00;11", "3.000000"},
        {&negative, "-tc2qt", "00:00:00;19", "4.000000"},  {&negative, "-tc2qt", "23:59:59;22", "86403.000000"},
        {&negative, "-qt2tc", "86403", "23:59:59;22"},     {&huge, "-qt2tc", "0", "00:00:00:00"},
        {&huge, "-tc2qt", "00:00:00:00", "0.000000"},  // was 1.000000
    };
    for (const Case& c : cases) {
        const auto r = testrun::run(kFetchstamp, {c.mode, *c.movie, c.arg});
        EXPECT_EQ(r.out, c.out) << c.mode << " " << c.arg;
    }
    // Against every unit of the three days.
    const auto first = firstUnitsOf(negative);
    EXPECT_EQ(first.size(), 259201u);
    EXPECT_EQ(disagreements(negative, first, labelsToAsk(first, definitionOf(dfNegDays))), 0);
}

// A timecode track in fragments only, one sample a fragment, the fragments
// in file order with the decode times given.
struct FragmentSample {
    int32_t frame;
    uint64_t decodeTime;  // media units (25 a second)
    uint32_t duration;
};

mb::Movie fragmented(const std::vector<FragmentSample>& fragments) {
    mb::Movie m;
    m.timeScale = 100;
    m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::fragments};
    mb::Track t = mb::timecodeTrack(k25, 0, 1);
    t.samples.clear();
    m.tracks.push_back(t);
    m.mvex = mb::MovieExtends{};
    for (const FragmentSample& f : fragments) {
        mb::TrackFragment traf;
        traf.trackID = 1;
        traf.decodeTime = f.decodeTime;
        traf.runs = {mb::timecodeRun({f.frame}, f.duration)};
        m.fragments.push_back({0, {traf}});
    }
    return m;
}

// The fragments' decode times say where their samples are, in whatever order
// the file has them; between fragments nothing is shown (QuickTime's rule for
// a gap in a track), as in an empty edit. Both ways agree on every unit.
TEST(RoundTripFragments, DecodeTimesPlaceTheSamples) {
    struct Case {
        const char* name;
        std::vector<FragmentSample> fragments;
        std::vector<const char*> nowhere;
        std::vector<std::pair<std::string, std::string>> qt2tc, tc2qt;  // argument, printed
    };
    const Case cases[] = {
        {"gap between fragments",
         {{kTen, 0, 250}, {kTwelve, 500, 250}},
         {"10:00:10:00", "11:59:55:00", "11:59:59:24"},
         {{"9.99", "10:00:09:24"}, {"15", "ERROR 3"}, {"20", "12:00:00:00"}},
         {{"11:59:55:00", "ERROR 5"}, {"12:00:00:00", "20.000000"}}},
        {"fragments in reverse and shuffled order",
         {{kTen + 500, 500, 250}, {kTen, 0, 250}, {kTen + 250, 250, 250}},
         {"10:00:30:00"},
         {{"0", "10:00:00:00"}, {"12", "10:00:12:00"}, {"25", "10:00:25:00"}},
         {{"10:00:00:00", "0.000000"}, {"10:00:20:00", "20.000000"}}},
        {"gap before the first fragment",
         {{kTwelve, 250, 250}, {kTen, 750, 100}},
         {"11:59:59:24", "12:00:10:00"},
         {{"5", "ERROR 3"}, {"10", "12:00:00:00"}, {"25", "ERROR 3"}},
         {{"12:00:00:00", "10.000000"}, {"10:00:00:00", "30.000000"}}},
    };
    testrun::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("fragmented.mov");
        fragmented(c.fragments).writeFile(path);
        roundTrip(path, k25.timeScale, k25.frameDuration, c.nowhere);
        for (const auto& [seconds, out] : c.qt2tc)
            EXPECT_EQ(testrun::run(kFetchstamp, {"-qt2tc", path, seconds}).out, out) << "-qt2tc " << seconds;
        for (const auto& [label, out] : c.tc2qt)
            EXPECT_EQ(testrun::run(kFetchstamp, {"-tc2qt", path, label}).out, out) << "-tc2qt " << label;
    }
}

// Fragments whose decode times overlap cannot say which sample shows where:
// the track is refused in both directions, not read one way and searched another.
TEST(RoundTripFragments, OverlappingDecodeTimesAreDamage) {
    testrun::TempDir dir;
    const std::string path = dir.file("overlap.mov");
    fragmented({{kTen, 0, 250}, {kTwelve, 100, 250}}).writeFile(path);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-qt2tc", path, "5"}, {"-tc2qt", path, "10:00:00:00"}, {"-tcproperties", path}})
        EXPECT_EQ(testrun::run(kFetchstamp, args).out, "ERROR 3") << args.front();
}

// Movies from libquicktime and GStreamer (tests/fixtures/EXPECTED.md).
TEST(RoundTripFixtures, OtherWriters) {
    struct Case {
        const char* file;
        int64_t rateNum, rateDen;
        std::vector<const char*> nowhere;
    };
    const Case cases[] = {
        {"lqt-25-break.mov", 25, 1, {"11:00:00:00", "10:00:02:00"}},
        {"lqt-2997df-back.mov", 30000, 1001, {"01:00:00;28"}},
        {"lqt-25-midnight.mov", 25, 1, {"24:00:00:00"}},
        {"lqt-25-negative.mov", 25, 1, {"00:00:01:00"}},
        {"lqt-29-for-2997.mov", 30000, 1001, {"01:02:03:03"}},
        {"lqt-25-short-header.mov", 25, 1, {"01:00:02:00"}},
        {"gst-25.mov", 25, 1, {"01:00:02:00"}},
        {"gst-2997df-1e7.mov", 30000, 1001, {"01:00:01;28"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        roundTrip(kFixtures + "/" + c.file, c.rateNum, c.rateDen, c.nowhere);
    }
}

// What each fixture shows at its start and end, and its first and last label
// found back ("-tcproperties" and "-tc2qt" of them).
TEST(RoundTripFixtures, PropertiesAndEnds) {
    struct Case {
        const char* file;
        const char* tcproperties;
        const char* lastAt;  // "-tc2qt" of the last timecode
    };
    const Case cases[] = {
        {"lqt-25-break.mov", "25.00 NDF 10:00:00:00 12:00:01:24", "3.960000"},
        {"lqt-2997df-back.mov", "29.97 DF 00:59:59;28 00:00:10;28", "1.968633"},
        {"lqt-25-midnight.mov", "25.00 NDF 23:59:59:00 01:00:00:24", "2.960000"},
        {"lqt-25-negative.mov", "25.00 NDF -00:00:01:00 00:00:00:24", "1.960000"},
        {"lqt-29-for-2997.mov", "29.97 NDF 00:59:59:00 01:00:00:29", "1.968633"},
        {"lqt-25-short-header.mov", "25.00 NDF 01:00:00:00 01:00:01:24", "1.960000"},
        {"gst-25.mov", "25.00 NDF 01:00:00:00 01:00:01:24", "1.960000"},
        // Frame 59 starts at unit 19686334 of 10^7: "%f" would say 1.968633, a
        // unit of frame 58, so the microsecond above.
        {"gst-2997df-1e7.mov", "29.97 DF 00:59:59;28 01:00:01;27", "1.968634"},
    };
    for (const Case& c : cases) {
        const std::string path = kFixtures + "/" + c.file;
        const auto props = testrun::run(kFetchstamp, {"-tcproperties", path});
        EXPECT_EQ(props.out, c.tcproperties) << c.file;
        const std::string last = props.out.substr(props.out.rfind(' ') + 1);
        if (std::string(c.file) == "lqt-29-for-2997.mov") {
            // Counted at 30, shown as stored.
            EXPECT_EQ(testrun::run(REELPEEK_BIN, {path}).out,
                      "Dropframe: no\nTimescale: 30000\nFrame duration: 1001\nFrame rate: 29\n");
        }
        EXPECT_EQ(testrun::run(kFetchstamp, {"-tc2qt", path, last}).out, c.lastAt) << c.file;
    }
}

// The frame grab at and past the end of a movie whose tracks run a second
// past its header: the last frame shown, the one "-qt2tc" names, as ffmpeg
// decodes it. lqt-timecode.c paints frame i with red 2i.
TEST(RoundTripFixtures, GrabAtTheEndShowsTheLastFrameShown) {
    testrun::TempDir dir;
    const std::string movie = kFixtures + "/lqt-25-short-header.mov";
    const std::string reference = dir.file("ffmpeg.png");
    // Frame 49, the last that starts before the header's 2 s.
    const auto ff = testrun::run("/usr/bin/ffmpeg", {"-v", "error", "-i", movie, "-vf", "select=eq(n\\,49)",
                                                     "-frames:v", "1", "-y", reference});
    ASSERT_EQ(ff.status, 0) << ff.err;
    auto redOf = [](const std::string& png) -> int {
        std::ifstream in(png, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const auto picture = pngref::decode(bytes, pngref::Depth::EightBits);
        return picture && !picture->rows.empty() ? picture->rows[0][0] : -1;
    };
    ASSERT_EQ(redOf(reference), 98);
    for (const char* seconds : {"1.96", "2", "2.5", "99"}) {
        EXPECT_EQ(testrun::run(kFetchstamp, {"-qt2tc", movie, seconds}).out, "01:00:01:24") << seconds;
        const std::string png = dir.file(std::string("grab-") + seconds + ".png");
        const auto grab = testrun::run(kFetchstamp, {"-framegrab", movie, seconds, png});
        ASSERT_EQ(grab.status, 0) << seconds << grab.out;
        EXPECT_EQ(redOf(png), redOf(reference)) << seconds;
    }
}

}  // namespace
