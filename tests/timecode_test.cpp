// Timecode arithmetic on its own: frame numbers both ways, labels, the parser,
// the seconds reader and the two conversions.
#include "timecode/inverse.h"
#include "timecode/timecode.h"
#include "support/comma_locale.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

TimecodeDefinition makeDef(uint8_t fps, uint32_t flags, int32_t timeScale = 0, int32_t frameDuration = 0) {
    TimecodeDefinition def;
    def.flags = flags;
    def.timeScale = timeScale;
    def.frameDuration = frameDuration;
    def.framesPerSecond = fps;
    return def;
}

TimecodeRecord rec(int h, int m, int s, int f) {
    return TimecodeRecord{static_cast<uint8_t>(h), static_cast<uint8_t>(m), static_cast<uint8_t>(s),
                          static_cast<uint8_t>(f)};
}

std::array<int, 4> fields(const TimecodeRecord& tc) { return {tc.hours, tc.minutes, tc.seconds, tc.frames}; }

TimecodeRecord parsed(const std::string& text) {
    TimecodeRecord tc;
    EXPECT_EQ(parseTimecode(text, tc), TimecodeStatus::ok) << text;
    return tc;
}

// --- Frame numbers -------------------------------------------------------------

TEST(FrameNumber, FormulasTable) {
    struct Case {
        TimecodeRecord tc;
        double rate;
        double nonDrop;
        double drop;
    };
    const Case cases[] = {
        {rec(0, 0, 0, 0), 30, 0, 0},
        // Around the first dropped minute at 30: ;00 and ;01 count like the two before.
        {rec(0, 0, 59, 28), 30, 1798, 1798},
        {rec(0, 0, 59, 29), 30, 1799, 1799},
        {rec(0, 1, 0, 0), 30, 1800, 1798},
        {rec(0, 1, 0, 1), 30, 1801, 1799},
        {rec(0, 1, 0, 2), 30, 1802, 1800},
        {rec(0, 9, 59, 29), 30, 17999, 17981},
        {rec(0, 10, 0, 0), 30, 18000, 17982},  // minute 10 drops nothing
        {rec(1, 0, 0, 0), 30, 108000, 107892},
        {rec(23, 59, 59, 29), 30, 2591999, 2589407},
        // Fields out of their usual range count as they stand.
        {rec(0, 0, 0, 45), 30, 45, 45},
        {rec(0, 75, 0, 0), 30, 135000, 134864},
        {rec(0, 60, 0, 0), 30, 108000, 107892},
        // 60 drops four labels a minute.
        {rec(0, 1, 0, 0), 60, 3600, 3596},
        {rec(0, 1, 0, 4), 60, 3604, 3600},
        {rec(1, 0, 0, 0), 60, 216000, 215784},
        // Rates that are no multiple of 30 drop nothing.
        {rec(1, 0, 0, 0), 24, 86400, 86400},
        {rec(1, 0, 0, 0), 25, 90000, 90000},
        {rec(255, 255, 255, 255), 255, 238056780, 238056780},
        {rec(0, 1, 0, 1), 0, 1, 1},
        // Fractional rates round at the end, halves away from zero.
        {rec(0, 0, 1, 0), 0.5, 1, 1},
        {rec(0, 0, 1, 0), 29.97, 30, 30},
        // 13486.5 exactly; the two orders of summing land on either side of it.
        {rec(0, 7, 30, 0), 29.97, 13487, 13486},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(timecodeText(TimecodeDefinition{}, c.tc) + " at " + std::to_string(c.rate));
        EXPECT_EQ(getFrameNumber(c.tc, c.rate), c.nonDrop);
        EXPECT_EQ(getDropFrameNumber(c.tc, c.rate), c.drop);
        if (c.rate == std::floor(c.rate) && !(c.tc.minutes & kTimecodeNegativeBit)) {
            const auto fps = static_cast<uint8_t>(c.rate);
            EXPECT_EQ(frameNumberOf(c.tc, makeDef(fps, 0)), c.nonDrop);
            EXPECT_EQ(frameNumberOf(c.tc, makeDef(fps, kTimecodeDropFrame)), c.drop);
        }
    }
}

TEST(FrameNumber, DropFramesPerMinute) {
    const std::pair<double, int> cases[] = {
        {30, 2},    {60, 4}, {90, 6}, {120, 8}, {240, 16},         {0, 0},    {15, 0},    {24, 0}, {25, 0},
        {29.97, 0}, {45, 0}, {50, 0}, {-30, 0}, {std::nan(""), 0}, {kInf, 0}, {1e300, 0},
    };
    for (const auto& [rate, drop] : cases) EXPECT_EQ(dropFramesPerMinute(rate), drop) << rate;

    EXPECT_TRUE(countsDropFrame(makeDef(30, kTimecodeDropFrame)));
    EXPECT_TRUE(countsDropFrame(makeDef(60, kTimecodeDropFrame | kTimecode24HourMax)));
    EXPECT_FALSE(countsDropFrame(makeDef(24, kTimecodeDropFrame)));
    EXPECT_FALSE(countsDropFrame(makeDef(30, 0)));
}

TEST(FrameNumber, NegativeFlagNegatesTheMagnitude) {
    const TimecodeDefinition df30 = makeDef(30, kTimecodeDropFrame | kTimecodeNegativeOK);
    EXPECT_EQ(frameNumberOf(rec(0, kTimecodeNegativeBit | 1, 0, 2), df30), -1800);
    EXPECT_EQ(frameNumberOf(rec(1, kTimecodeNegativeBit, 0, 0), df30), -107892);
    // The flag is part of the record, not of the definition.
    EXPECT_EQ(frameNumberOf(rec(0, kTimecodeNegativeBit, 1, 0), makeDef(25, 0)), -25);
}

// --- Labels ----------------------------------------------------------------------

// Labels at the drop-frame boundaries, from label to number and back to label.
TEST(Labels, BoundariesBothWays) {
    const TimecodeDefinition ndf25 = makeDef(25, 0);
    const TimecodeDefinition df30 = makeDef(30, kTimecodeDropFrame);
    const TimecodeDefinition df60 = makeDef(60, kTimecodeDropFrame);
    const TimecodeDefinition df24 = makeDef(24, kTimecodeDropFrame);
    const TimecodeDefinition df30day = makeDef(30, kTimecodeDropFrame | kTimecode24HourMax);
    const std::tuple<TimecodeDefinition, const char*, int64_t> cases[] = {
        {ndf25, "00:00:00:24", 24},
        {ndf25, "00:00:01:00", 25},
        {ndf25, "23:59:59:24", 2159999},
        {ndf25, "255:59:59:24", 256 * 90000 - 1},
        {df30, "00:00:00;00", 0},
        {df30, "00:00:59;29", 1799},
        {df30, "00:01:00;02", 1800},
        {df30, "00:01:59;29", 3597},
        {df30, "00:02:00;02", 3598},
        {df30, "00:09:59;29", 17981},
        {df30, "00:10:00;00", 17982},
        {df30, "00:10:00;01", 17983},
        {df30, "00:11:00;02", 17982 + 1800},
        {df30, "01:00:00;00", 107892},
        {df30, "23:59:59;29", 2589407},
        {df30, "24:00:00;00", 2589408},
        {df30day, "23:59:59;29", 2589407},
        {df60, "00:00:59;59", 3599},
        {df60, "00:01:00;04", 3600},
        {df60, "00:09:59;59", 35963},
        {df60, "00:10:00;00", 35964},
        {df60, "01:00:00;00", 215784},
        {df24, "00:01:00:00", 1440},
        {df24, "01:00:00:00", 86400},
    };
    for (const auto& [def, label, number] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(frameNumberOf(parsed(label), def), number);
        const auto back = recordOfFrameNumber(number, def);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(timecodeText(def, *back), label);
    }
}

TEST(Labels, FramesPerDay) {
    EXPECT_EQ(framesPerDay(makeDef(25, 0)), 2160000);
    EXPECT_EQ(framesPerDay(makeDef(30, 0)), 2592000);
    EXPECT_EQ(framesPerDay(makeDef(30, kTimecodeDropFrame)), 2589408);
    EXPECT_EQ(framesPerDay(makeDef(60, kTimecodeDropFrame)), 5178816);
    EXPECT_EQ(framesPerDay(makeDef(24, kTimecodeDropFrame)), 2073600);
}

TEST(Labels, RecordLimitsSignsAndWrap) {
    const TimecodeDefinition df30 = makeDef(30, kTimecodeDropFrame);
    const int64_t day = framesPerDay(df30);
    const auto text = [](int64_t n, const TimecodeDefinition& def) {
        const auto tc = recordOfFrameNumber(n, def);
        return tc ? timecodeText(def, *tc) : std::string("none");
    };

    EXPECT_EQ(text(0, makeDef(0, 0)), "none");
    EXPECT_EQ(text(-1, df30), "none");
    EXPECT_EQ(text(kMin, df30), "none");
    EXPECT_EQ(text(kMax, df30), "none");
    // Hours stop at 255.
    const int64_t limit = 256 * 107892;
    EXPECT_EQ(text(limit - 1, df30), "255:59:59;29");
    EXPECT_EQ(text(limit, df30), "none");
    EXPECT_EQ(text(256 * 90000, makeDef(25, 0)), "none");

    const TimecodeDefinition neg = makeDef(30, kTimecodeDropFrame | kTimecodeNegativeOK);
    EXPECT_EQ(text(-1, neg), "-00:00:00;01");
    EXPECT_EQ(text(-1800, neg), "-00:01:00;02");
    EXPECT_EQ(text(-(limit - 1), neg), "-255:59:59;29");
    EXPECT_EQ(text(-limit, neg), "none");
    EXPECT_EQ(text(kMin, neg), "none");
    const auto minusOne = recordOfFrameNumber(-1, neg);
    ASSERT_TRUE(minusOne);
    EXPECT_EQ(fields(*minusOne), (std::array<int, 4>{0, kTimecodeNegativeBit, 0, 1}));
    EXPECT_EQ(frameNumberOf(*minusOne, neg), -1);

    // A 24-hour clock wraps at midnight both ways.
    const TimecodeDefinition wrap = makeDef(30, kTimecodeDropFrame | kTimecode24HourMax);
    EXPECT_EQ(text(day, wrap), "00:00:00;00");
    EXPECT_EQ(text(day + 1800, wrap), "00:01:00;02");
    EXPECT_EQ(text(-1, wrap), "23:59:59;29");
    EXPECT_EQ(text(-day, wrap), "00:00:00;00");
    EXPECT_EQ(text(kMax, wrap), text(kMax % day, wrap));
    EXPECT_EQ(text(kMin, wrap), text(day - static_cast<int64_t>(-(kMin + day) % day), wrap));

    // With negative times too the sign stays and only the magnitude wraps.
    const TimecodeDefinition both = makeDef(30, kTimecodeDropFrame | kTimecode24HourMax | kTimecodeNegativeOK);
    EXPECT_EQ(text(-1, both), "-00:00:00;01");
    EXPECT_EQ(text(-(day + 1), both), "-00:00:00;01");
    EXPECT_EQ(text(-day, both), "00:00:00;00");
    EXPECT_EQ(text(kMin, both), std::string("-") + text(-(kMin + day) % day, wrap));
}

bool isDroppedLabel(const TimecodeRecord& tc, int drop) {
    return tc.seconds == 0 && tc.minutes % 10 != 0 && tc.frames < drop;
}

// Frames of a day and past it map to valid labels and back, in order: every
// frame in the first two hours and in the last hour through midnight, every
// seventh between them.
TEST(Labels, RoundTripSweep) {
    const TimecodeDefinition defs[] = {
        makeDef(25, 0),
        makeDef(30, kTimecodeDropFrame),
        makeDef(60, kTimecodeDropFrame),
        makeDef(24, kTimecodeDropFrame),
        makeDef(30, kTimecodeDropFrame | kTimecode24HourMax),
    };
    for (const TimecodeDefinition& def : defs) {
        SCOPED_TRACE(std::to_string(def.framesPerSecond) + " flags " + std::to_string(def.flags));
        const int drop = countsDropFrame(def) ? dropFramesPerMinute(def.framesPerSecond) : 0;
        const int64_t day = framesPerDay(def);
        std::array<int, 4> previous{-1, 0, 0, 0};
        int64_t failures = 0;
        const int64_t hour = frameNumberOf(rec(1, 0, 0, 0), def);
        for (int64_t n = 0; n < day + 1000 && failures < 5; n += (n < 2 * hour || n >= day - hour) ? 1 : 7) {
            const auto tc = recordOfFrameNumber(n, def);
            if (!tc) {
                ADD_FAILURE() << "no record for " << n;
                ++failures;
                continue;
            }
            const bool valid = tc->minutes < 60 && tc->seconds < 60 && tc->frames < def.framesPerSecond &&
                               !isDroppedLabel(*tc, drop);
            const int64_t expected = (def.flags & kTimecode24HourMax) ? n % day : n;
            const bool inOrder = n >= day || fields(*tc) > previous;
            if (!valid || !inOrder || frameNumberOf(*tc, def) != expected) {
                ADD_FAILURE() << n << " gives " << timecodeText(def, *tc) << " which counts as "
                              << frameNumberOf(*tc, def);
                ++failures;
            }
            previous = fields(*tc);
        }
    }
}

TEST(Labels, NegativeSweep) {
    const TimecodeDefinition def = makeDef(30, kTimecodeDropFrame | kTimecodeNegativeOK);
    const int64_t day = framesPerDay(def);
    int64_t failures = 0;
    for (int64_t n = -day; n < 0 && failures < 5; n += 7) {
        const auto tc = recordOfFrameNumber(n, def);
        if (!tc || !(tc->minutes & kTimecodeNegativeBit) || frameNumberOf(*tc, def) != n) {
            ADD_FAILURE() << n;
            ++failures;
        }
    }
}

TEST(Labels, Text) {
    const std::tuple<TimecodeDefinition, TimecodeRecord, const char*> cases[] = {
        {makeDef(25, 0), rec(1, 2, 3, 4), "01:02:03:04"},
        {makeDef(30, kTimecodeDropFrame), rec(1, 2, 3, 4), "01:02:03;04"},
        {makeDef(60, kTimecodeDropFrame), rec(0, 0, 0, 0), "00:00:00;00"},
        {makeDef(24, kTimecodeDropFrame), rec(1, 2, 3, 4), "01:02:03:04"},
        {makeDef(30, 0), rec(0, kTimecodeNegativeBit | 5, 0, 0), "-00:05:00:00"},
        {makeDef(30, kTimecodeDropFrame), rec(0, kTimecodeNegativeBit, 0, 1), "-00:00:00;01"},
        {makeDef(255, 0), rec(255, 59, 59, 200), "255:59:59:200"},
        {makeDef(30, 0), rec(10, 75, 9, 99), "10:75:09:99"},
    };
    for (const auto& [def, tc, expected] : cases) EXPECT_EQ(timecodeText(def, tc), expected);
}

// --- Parser ----------------------------------------------------------------------

TEST(Parse, Table) {
    constexpr TimecodeStatus kBad = TimecodeStatus::badText;
    constexpr TimecodeStatus kOk = TimecodeStatus::ok;
    const std::array<int, 4> untouched{7, 7, 7, 7};
    const std::array<int, 4> oneHour{1, 0, 0, 0};
    struct Case {
        std::string text;
        TimecodeStatus result;
        std::array<int, 4> fields;
    };
    const Case cases[] = {
        {"01:00:00:00", kOk, oneHour},
        // Separators carry no meaning, and runs of them are passed over.
        {"01:00:00;00", kOk, oneHour},
        {"01;00;00;00", kOk, oneHour},
        {"01:00;00:00", kOk, oneHour},
        {"::01:00:00:00", kOk, oneHour},
        {"01::00:;:00:00", kOk, oneHour},
        {"1:2:3:4", kOk, {1, 2, 3, 4}},
        {"+1:+2:+3:+4", kOk, {1, 2, 3, 4}},
        // Only minutes and seconds are limited, and 60 passes.
        {"10:60:60:99", kOk, {10, 60, 60, 99}},
        {"10:61:00:00", kBad, {10, 61, 0, 0}},
        {"00:00:61:00", kBad, {0, 0, 61, 0}},
        {"00:00:00:61", kOk, {0, 0, 0, 61}},
        // Low 8 bits are stored; the limit sees the full value.
        {"300:00:00:00", kOk, {44, 0, 0, 0}},
        {"00:00:00:300", kOk, {0, 0, 0, 44}},
        {"00:00:316:00", kBad, {0, 0, 60, 0}},
        {"-1:00:00:00", kOk, {255, 0, 0, 0}},
        {"00:-5:00:00", kOk, {0, 251, 0, 0}},
        {"00:00:00:-1", kOk, {0, 0, 0, 255}},
        // Numbers saturate to 32 bits rather than wrap.
        {"99999999999:00:00:00", kOk, {255, 0, 0, 0}},
        {"4294967296:00:00:00", kOk, {255, 0, 0, 0}},
        {"00:4294967296:00:00", kBad, {0, 255, 0, 0}},
        {"00:99999999999:00:00", kBad, {0, 255, 0, 0}},
        {"00:-99999999999:00:00", kOk, {0, 0, 0, 0}},
        {"-2147483648:0:0:0", kOk, {0, 0, 0, 0}},
        {"2147483647:0:0:0", kOk, {255, 0, 0, 0}},
        // Whatever follows the fourth number is ignored.
        {"01:00:00:00:12", kOk, oneHour},
        {"01:00:00:00.25", kOk, oneHour},
        {"01:00:00:00abc", kOk, oneHour},
        {"01:00:00:00 ", kOk, oneHour},
        // A missing number leaves the record as it was.
        {"", kBad, untouched},
        {":::", kBad, untouched},
        {"01:00:00", kBad, untouched},
        {"01:00:00:", kBad, untouched},
        {" 01:00:00:00", kBad, untouched},
        {"\t01:00:00:00", kBad, untouched},
        {"01: 00:00:00", kBad, untouched},
        {"01 :00:00:00", kBad, untouched},
        {"01:00:00.00", kBad, untouched},
        {"01.00.00.00", kBad, untouched},
        {"01:00:00:-", kBad, untouched},
        {"01:00:+:00:00", kBad, untouched},
        {"abc", kBad, untouched},
        // A failed scan after a bad minute still leaves the record alone.
        {"00:99:00", kBad, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        TimecodeRecord tc = rec(7, 7, 7, 7);
        EXPECT_EQ(parseTimecode(c.text, tc), c.result);
        EXPECT_EQ(fields(tc), c.fields);
    }
}

// The parser stops at the end of the view it is given.
TEST(Parse, StopsAtTheEndOfTheView) {
    TimecodeRecord tc;
    EXPECT_EQ(parseTimecode(std::string_view("01:02:03:04", 8), tc), TimecodeStatus::badText);
    EXPECT_EQ(parseTimecode(std::string_view("01:02:03:45", 10), tc), TimecodeStatus::ok);
    EXPECT_EQ(fields(tc), (std::array<int, 4>{1, 2, 3, 4}));
}

// --- Seconds ---------------------------------------------------------------------

TEST(DoubleValue, Table) {
    const std::pair<const char*, double> cases[] = {
        {"2.5", 2.5},
        {"0", 0},
        {"-1.5", -1.5},
        {"+3", 3},
        {"+.5", 0.5},
        {".5", 0.5},
        {"-.25", -0.25},
        {"5.", 5},
        {"007", 7},
        {"1e3", 1000},
        {"1E3", 1000},
        {"1e+3", 1000},
        {"2.5e-1", 0.25},
        {"1e", 1},
        {"1e+", 1},
        {"1ex", 1},
        {"3.14159265358979323846264338327950288", 3.14159265358979323846},
        {"  \t\n\r\v\f2.5", 2.5},
        {"12abc", 12},
        {"1.2.3", 1.2},
        {"1,5", 1},
        {"4 s", 4},
        {"0x10", 0},
        {"1e999", kInf},
        {"-1e999", -kInf},
        {"100000e305", kInf},
        {"0.0001e312", 1e308},
        {"1e99999999999999999999", kInf},
        {"1e-999", 0},
        {"0.00001e-320", 0},
        {"0e99999", 0},
        {"000.000e999", 0},
        // Nothing that begins like a number.
        {"", 0},
        {"abc", 0},
        {".", 0},
        {"-", 0},
        {"+", 0},
        {"-.", 0},
        {"e5", 0},
        {"inf", 0},
        {"-inf", 0},
        {"infinity", 0},
        {"nan", 0},
        {"NAN", 0},
        {"- 1", 0},
        {"+-1", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(doubleValue(text), expected) << "\"" << text << "\"";
    }
    EXPECT_TRUE(std::signbit(doubleValue("-0")));
    EXPECT_TRUE(std::signbit(doubleValue("-1e-999")));
    EXPECT_FALSE(std::signbit(doubleValue("-abc")));
}

// '.' is the decimal separator even where the C locale says ','.
TEST(DoubleValue, CommaLocale) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",       "fr_FR.UTF-8", "fr_FR.utf8",
                           "fr_FR",       "nl_NL.UTF-8", "ru_RU.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"};
    const char* found = nullptr;
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') {
            found = name;
            break;
        }
    }
    testrun::TempDir dir;
    if (!found && testrun::makeCommaLocale(dir.path().string())) {
        setenv("LOCPATH", dir.path().c_str(), 1);
        if (std::setlocale(LC_ALL, testrun::kCommaLocale) && std::localeconv()->decimal_point[0] == ',')
            found = testrun::kCommaLocale;
    }
    if (!found) {
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma on this machine, and localedef cannot make one";
    }
    SCOPED_TRACE(found);
    const double point = doubleValue("2.5");
    const double comma = doubleValue("2,5");
    const std::string text = timecodeText(makeDef(30, kTimecodeDropFrame), rec(1, 2, 3, 4));
    const std::string fixed = fixedText(29.97002997002997, 2);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(point, 2.5);
    EXPECT_EQ(comma, 2.0);
    EXPECT_EQ(text, "01:02:03;04");
    EXPECT_EQ(fixed, "29.97");
}

// "%.2f" and "%f" as printf prints them: exact decimal expansion, binary ties
// to even, nothing cut from the longest value.
TEST(FixedText, Table) {
    const std::tuple<double, int, const char*> cases[] = {
        {25, 2, "25.00"},         {30000.0 / 1001, 2, "29.97"},
        {3600, 6, "3600.000000"}, {2.002, 6, "2.002000"},
        {0.125, 2, "0.12"},       {0.375, 2, "0.38"},
        {2.675, 2, "2.67"},       {-0.0, 6, "-0.000000"},
        {-1.5, 0, "-2"},          {1e21, 0, "1000000000000000000000"},
        {kInf, 2, "inf"},         {-kInf, 6, "-inf"},
        {std::nan(""), 2, "nan"}, {-std::nan(""), 2, "nan"},  // 0.0 / 0.0 on x86
    };
    for (const auto& [value, decimals, text] : cases) {
        EXPECT_EQ(fixedText(value, decimals), text) << value << " with " << decimals;
    }
    const std::string longest = fixedText(std::numeric_limits<double>::max(), 6);
    EXPECT_EQ(longest.size(), 309u + 7u);
    EXPECT_EQ(longest.substr(0, 10), "1797693134");
    EXPECT_EQ(longest.substr(longest.size() - 7), ".000000");
}

TEST(SecondsToUnits, Table) {
    const std::tuple<double, int64_t, int64_t> cases[] = {
        {0, 600, 0},
        {1, 600, 600},
        {2.5, 600, 1500},
        {1.001, 30000, 30030},
        {-1, 600, -600},
        {-0.1, 600, -60},
        // Halves go away from zero, not to even.
        {0.5, 1, 1},
        {1.5, 1, 2},
        {2.5, 1, 3},
        {-0.5, 1, -1},
        {-2.5, 1, -3},
        {0.49999999999999994, 1, 0},
        // A decimal half stays a half.
        {0.3, 5, 2},
        // Not a number reads as nothing; beyond 64 bits clamps.
        {std::nan(""), 600, 0},
        {kInf, 600, kMax},
        {-kInf, 600, kMin},
        {1e300, 600, kMax},
        {-1e300, 600, kMin},
        {9223372036854775808.0, 1, kMax},
        {-9223372036854775808.0, 1, kMin},
        {9223372036854774784.0, 1, 9223372036854774784},
        {1e10, 1000000000, kMax},
    };
    for (const auto& [seconds, scale, units] : cases) {
        EXPECT_EQ(secondsToUnits(seconds, scale), units) << seconds << " s at " << scale;
    }
}

// --- A camera's rate -------------------------------------------------------------

TEST(CameraRate, FloorOfA1001RateCountsAtTheRoundedRate) {
    const std::tuple<TimecodeDefinition, int> cases[] = {
        {makeDef(29, 0, 30000, 1001), 30},
        {makeDef(29, kTimecodeDropFrame, 2997, 100), 30},  // Apple's way of writing 29.97
        {makeDef(23, 0, 24000, 1001), 24},
        {makeDef(59, kTimecodeDropFrame, 60000, 1001), 60},
        {makeDef(59, 0, 120000, 2002), 60},
        // Stored as the rounded rate, or a rate that is whole: as stored.
        {makeDef(30, kTimecodeDropFrame, 30000, 1001), 30},
        {makeDef(24, 0, 24000, 1001), 24},
        {makeDef(29, 0, 29, 1), 29},
        {makeDef(29, 0, 30, 1), 29},
        {makeDef(25, 0, 2500, 100), 25},
        {makeDef(28, 0, 30000, 1001), 28},
        // Nothing to compare with.
        {makeDef(29, 0, 0, 1001), 29},
        {makeDef(29, 0, 30000, 0), 29},
        {makeDef(29, 0, -30000, -1001), 29},
        {makeDef(0, 0, 1000, 1001), 0},
        {makeDef(255, 0, 256000, 1001), 256},
    };
    for (const auto& [def, rate] : cases) {
        EXPECT_EQ(countingRate(def), rate)
            << int(def.framesPerSecond) << " at " << def.timeScale << "/" << def.frameDuration;
    }
}

// Labels of samples and typed text count at the camera's rate, both ways.
TEST(CameraRate, LabelsBothWays) {
    const TimecodeDefinition ndf = makeDef(29, 0, 30000, 1001);
    const TimecodeDefinition df = makeDef(29, kTimecodeDropFrame, 30000, 1001);
    const TimecodeDefinition hd = makeDef(59, kTimecodeDropFrame, 60000, 1001);
    const std::tuple<TimecodeDefinition, const char*, int64_t> cases[] = {
        {ndf, "00:00:00:29", 29},
        {ndf, "00:00:01:00", 30},
        {ndf, "01:00:00:00", 108000},
        {df, "00:01:00;02", 1800},
        {df, "00:10:00;00", 17982},
        {df, "01:00:00;00", 107892},
        {hd, "00:01:00;04", 3600},
        {makeDef(23, 0, 24000, 1001), "12:34:56:12", 1087116},  // tc23976.mov's sample
    };
    for (const auto& [def, label, number] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(frameNumberOf(parsed(label), def), number);
        TypedTimecode typed;
        ASSERT_EQ(parseTypedTimecode(label, typed), TimecodeStatus::ok);
        EXPECT_EQ(typedFrameNumber(typed, def), number);
        const auto back = recordOfFrameNumber(number, def);
        ASSERT_TRUE(back);
        EXPECT_EQ(timecodeText(def, *back), label);
    }
    EXPECT_EQ(framesPerDay(df), 2589408);
}

// --- Typed timecodes ---------------------------------------------------------------

TEST(TypedTimecode, SignBeforeTheFirstNumber) {
    struct Case {
        const char* text;
        TimecodeStatus result;
        bool negative;
        std::array<int, 4> fields;
    };
    constexpr TimecodeStatus kBad = TimecodeStatus::badText;
    constexpr TimecodeStatus kOk = TimecodeStatus::ok;
    const Case cases[] = {
        {"-00:00:01:00", kOk, true, {0, 0, 1, 0}},
        {"-1:00:00:00", kOk, true, {1, 0, 0, 0}},
        {"::-01:02:03:04", kOk, true, {1, 2, 3, 4}},
        {"-300:00:00:00", kOk, true, {44, 0, 0, 0}},
        {"+01:00:00:00", kOk, false, {1, 0, 0, 0}},
        // Signs of the other numbers are what the parser makes of them.
        {"00:-5:00:00", kOk, false, {0, 251, 0, 0}},
        {"-00:-5:00:00", kOk, true, {0, 251, 0, 0}},
        {"-00:61:00:00", kBad, false, {0, 0, 0, 0}},
        {"-", kBad, false, {0, 0, 0, 0}},
        {"-:00:00:00:00", kBad, false, {0, 0, 0, 0}},
        {"--1:00:00:00", kBad, false, {0, 0, 0, 0}},
        {"- 1:00:00:00", kBad, false, {0, 0, 0, 0}},
        {" -1:00:00:00", kBad, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TypedTimecode typed;
        EXPECT_EQ(parseTypedTimecode(c.text, typed), c.result);
        EXPECT_EQ(typed.negative, c.negative);
        EXPECT_EQ(fields(typed.fields), c.fields);
    }
}

TEST(TypedTimecode, FrameNumberUnderADefinition) {
    TypedTimecode minusSecond;
    ASSERT_EQ(parseTypedTimecode("-00:00:01:00", minusSecond), TimecodeStatus::ok);
    EXPECT_EQ(typedFrameNumber(minusSecond, makeDef(25, kTimecodeNegativeOK)), -25);
    EXPECT_EQ(typedFrameNumber(minusSecond, makeDef(25, 0)), std::nullopt);
    EXPECT_EQ(typedFrameNumber(minusSecond, makeDef(25, kTimecode24HourMax)), std::nullopt);
    // A skipped drop-frame label stands for the number its formula gives.
    TypedTimecode skipped;
    ASSERT_EQ(parseTypedTimecode("00:05:00;00", skipped), TimecodeStatus::ok);
    EXPECT_EQ(typedFrameNumber(skipped, makeDef(30, kTimecodeDropFrame)), 8990);
    // A negative minutes field is a count of minutes, not the record's sign.
    TypedTimecode minutes;
    ASSERT_EQ(parseTypedTimecode("00:-5:00:00", minutes), TimecodeStatus::ok);
    EXPECT_EQ(typedFrameNumber(minutes, makeDef(25, kTimecodeNegativeOK)), 251 * 60 * 25);
}

// --- The inverse over runs ---------------------------------------------------------

TimecodeRun makeRun(int64_t begin, int64_t end, int64_t startFrame, int128 step, int128 unit,
                    const TimecodeDefinition& def, int128 phase = 0) {
    TimecodeRun run;
    run.begin = begin;
    run.end = end;
    run.startFrame = startFrame;
    run.phase = phase;
    run.step = step;
    run.unit = unit;
    run.def = def;
    return run;
}

// The earliest unit of every shown frame number, by reading every unit.
std::map<int64_t, int64_t> firstUnitsByReading(const TimecodeRun& run) {
    std::map<int64_t, int64_t> first;
    for (int64_t T = run.begin; T < run.end; ++T) {
        if (auto shown = shownFrameNumber(frameAt(run, T), run.def)) first.emplace(*shown, T);
    }
    return first;
}

// Against a reading of every unit: each shown number is found at its first
// unit, and every other number in and around the run is found nowhere.
TEST(Inverse, EarliestUnitAgreesWithReadingEveryUnit) {
    const TimecodeDefinition ndf25 = makeDef(25, 0, 2500, 100);
    const TimecodeDefinition df2997 = makeDef(30, kTimecodeDropFrame, 30000, 1001);
    const TimecodeDefinition wrap25 = makeDef(25, kTimecode24HourMax, 25, 1);
    const TimecodeDefinition wrapDf = makeDef(30, kTimecodeDropFrame | kTimecode24HourMax, 30000, 1001);
    const TimecodeDefinition neg25 = makeDef(25, kTimecodeNegativeOK, 25, 1);
    const TimecodeDefinition negWrap25 = makeDef(25, kTimecodeNegativeOK | kTimecode24HourMax, 25, 1);
    const int64_t day25 = 2160000, dayDf = 2589408;
    const int64_t hour256 = int64_t{256} * 90000;
    struct Case {
        const char* name;
        TimecodeRun run;
    };
    const Case cases[] = {
        // 25 fps at 600 units a second: 24 units a frame.
        {"frames of 24 units", makeRun(0, 2400, 90000, 1, 24, ndf25)},
        {"begins later, mid-frame", makeRun(300, 1000, 10, 1, 24, ndf25, 13)},
        // 29.97 at 600: frames start between units.
        {"29.97 at 600", makeRun(0, 3000, 1790, 30000, 600600, df2997)},
        // Several frames a unit: some frame numbers are passed over.
        {"25 fps at 1 unit a second", makeRun(0, 40, 0, 25, 1, ndf25)},
        {"29.97 at 7 units a second", makeRun(5, 400, 1700, 30000, 7007, df2997, 3000)},
        {"dwell", makeRun(0, 500, 77, 0, 1, ndf25, 0)},
        // Across midnight: raw numbers a day on show the day's labels.
        {"midnight 25", makeRun(0, 100, day25 - 50, 1, 1, wrap25)},
        {"midnight DF at 600", makeRun(0, 1200, dayDf - 40, 30000, 600600, wrapDf)},
        {"two midnights", makeRun(0, 60, day25 - 5, day25 / 4, 1, wrap25)},
        {"days of passed-over frames", makeRun(0, 400, dayDf - 3, 30000 * 1000, 1001, wrapDf)},
        {"many days a unit", makeRun(0, 1 << 16, 0, (int128{1} << 30) + 7, 3, wrap25)},
        {"raw numbers below zero on a 24-hour clock", makeRun(0, 80, -40, 1, 1, wrap25)},
        // Negative labels: with the flag they keep their sign, without it none shows.
        {"through zero", makeRun(0, 80, -40, 1, 1, neg25)},
        {"through zero on a 24-hour clock", makeRun(0, 80, -40, 1, 1, negWrap25)},
        {"negative days", makeRun(0, 20, -day25 - 10, 1, 1, negWrap25)},
        {"through zero a day at a time", makeRun(0, 40, -2 * day25 - 5, day25 / 8 + 1, 1, negWrap25)},
        {"below zero without the flag", makeRun(0, 80, -40, 1, 1, ndf25)},
        {"past hour 255", makeRun(0, 60, hour256 - 30, 1, 1, ndf25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = firstUnitsByReading(c.run);
        EXPECT_EQ(runShowsTimecode(c.run), !first.empty());
        const int64_t lo = frameAt(c.run, c.run.begin), hi = frameAt(c.run, c.run.end - 1);
        std::vector<int64_t> probes;
        // Every number of a short run; around each shown one of a run that
        // passes over most.
        if (hi - lo < 10000) {
            for (int64_t g = lo - 3; g <= hi + 3; ++g) probes.push_back(g);
        }
        for (int64_t g : {int64_t{0}, int64_t{1}, int64_t{-1}, day25, dayDf, -day25, hour256 - 1, hour256})
            probes.push_back(g);
        for (auto [shown, T] : first)
            for (int64_t d : {-1, 0, 1}) probes.push_back(shown + d);
        for (int64_t g : probes) {
            const auto it = first.find(g);
            const std::optional<int64_t> expected = it == first.end() ? std::nullopt
                                                                      : std::optional<int64_t>(it->second);
            EXPECT_EQ(earliestUnitShowing(c.run, g), expected) << "frame number " << g;
        }
    }
}

// Random runs of the shapes the run contract allows, each read unit by unit:
// every flag combination, starts around zero and around midnight on both
// sides, frames of many units down to days of frames a unit, numbers up to
// 127 bits. The inverse must name the earliest unit of each shown number and
// nothing for the numbers next to them that no unit shows.
struct RandomRuns {
    std::mt19937_64 rng{20};

    uint64_t below(uint64_t n) { return rng() % n; }
    int64_t between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(uint64_t(hi - lo) + 1)); }
    // A number of about `bits` bits, at least 1.
    int128 sized(int bits) {
        const int128 top = int128{1} << std::max(bits - 1, 0);
        const int128 r = (static_cast<int128>(rng() & 0x7FFFFFFFFFFFFFFF) << 64) | rng();
        return top + r % top;
    }

    TimecodeDefinition def() {
        static const std::array<TimecodeDefinition, 8> rates =
            {makeDef(25, 0, 25, 1),       makeDef(30, 0, 30000, 1001), makeDef(60, 0, 60000, 1001),
             makeDef(29, 0, 30000, 1001), makeDef(24, 0, 24, 1),       makeDef(1, 0, 1, 1),
             makeDef(255, 0, 255, 1),     makeDef(7, 0, 2500, 357)};
        TimecodeDefinition d = rates[below(rates.size())];
        d.flags = static_cast<uint32_t>(below(16));  // drop-frame, 24-hour, negative, counter
        return d;
    }

    TimecodeRun run(const TimecodeDefinition& d, int64_t begin) {
        const int64_t day = framesPerDay(d);
        const int64_t units = between(1, 300);
        TimecodeRun r;
        r.def = d;
        r.begin = begin;
        r.end = begin + units;
        // Frames per unit: below one, a few, around a day, several days.
        const int128 perUnit[] = {0, 1, 2 + int128(below(40)), day - 3 + int128(below(7)), int128(below(4 * day))};
        const int128 frames = perUnit[below(5)];
        // Up to 2^113 units a frame: a day of them passes 128 bits. The
        // numerator stays below 2^127.
        r.unit = sized(static_cast<int>(between(1, 115 - std::bit_width(static_cast<uint64_t>(frames + 1)))));
        r.step = frames == 0 ? r.unit / int128(between(1, 100))
                             : frames * r.unit + r.unit * int128(below(1000)) / 1000;
        if (below(8) == 0) r.step = 0;  // a dwell
        r.phase = r.unit * int128(below(1000)) / 1000 + r.unit * int128(below(3));
        const int64_t anchors[] = {0, day, -day, 2 * day, -2 * day, 3 * day};
        const int64_t reach = static_cast<int64_t>((r.phase + units * r.step) / r.unit);
        r.startFrame = anchors[below(6)] - between(0, reach + 3) + between(-3, 3);
        return r;
    }

    // A run as a movie's are: unit below 2^64, phase up to a few units, a
    // frame of many units down to a few frames a unit (fields past 2^64 now
    // and then), so that a label's distance times the unit passes 64 bits or
    // stays below.
    TimecodeRun narrowRun(const TimecodeDefinition& d, int64_t begin) {
        TimecodeRun r;
        r.def = d;
        r.begin = begin;
        r.end = begin + between(1, 40);
        r.unit = sized(static_cast<int>(between(1, 64)));
        const int128 frames = below(3) == 0 ? int128(below(4)) : 0;
        r.step = frames * r.unit + r.unit * int128(below(1001)) / 1000;
        r.phase = r.unit * int128(below(3)) + (below(4) ? r.unit * int128(below(1000)) / 1000 : 0);
        const int64_t day = framesPerDay(d);
        r.startFrame = std::array<int64_t, 4>{0, day, -day, 900000}[below(4)] + between(-300, 300);
        return r;
    }
};

std::optional<int64_t> firstUnitByReading(const std::map<int64_t, int64_t>& first, int64_t g) {
    const auto it = first.find(g);
    return it == first.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

TEST(Inverse, RandomRunsAgreeWithReadingEveryUnit) {
    RandomRuns random;
    for (int i = 0; i < 3000; ++i) {
        const TimecodeRun run = random.run(random.def(), random.between(-1000, 1000));
        const auto first = firstUnitsByReading(run);
        const int64_t day = framesPerDay(run.def);
        std::vector<int64_t> probes = {0, 1, -1, day - 1, 1 - day, day, -day};
        for (auto [shown, T] : first)
            for (int64_t d : {int64_t{0}, int64_t{1}, int64_t{-1}, day, -day}) probes.push_back(shown + d);
        const auto trace = [&] {
            return ::testing::Message()
                   << "case " << i << ": flags " << run.def.flags << " fps " << int(run.def.framesPerSecond)
                   << " units " << run.begin << ".." << run.end << " from " << run.startFrame << " step/unit "
                   << double(run.step) / double(run.unit) << " unit 2^" << std::log2(double(run.unit));
        };
        ASSERT_EQ(runShowsTimecode(run), !first.empty()) << trace();
        for (int64_t g : probes)
            ASSERT_EQ(earliestUnitShowing(run, g), firstUnitByReading(first, g)) << trace() << " number " << g;
    }
}

// The search handed runs a batch at a time, as "-tc2qt" hands them, answers
// as it does run by run: runs whose fields fit in 64 bits and runs past them,
// products past 64 bits, a definition that changes inside a batch, labels at
// either end of a run and next to them, and text that does not parse.
TEST(Inverse, SearchInBatchesAnswersAsRunByRun) {
    RandomRuns random;
    for (int i = 0; i < 300; ++i) {
        std::vector<TimecodeRun> runs;
        TimecodeDefinition d = random.def();
        int64_t begin = random.between(0, 100);
        for (uint64_t k = random.below(200) + 1; k > 0; --k) {
            if (random.below(40) == 0) d = random.def();
            runs.push_back(random.below(5) == 0 ? random.run(d, begin) : random.narrowRun(d, begin));
            begin = runs.back().end + random.between(0, 2);
        }
        std::vector<std::string> texts = {"abc"};
        for (int p = 0; p < 4; ++p) {
            const TimecodeRun& r = runs[random.below(runs.size())];
            const int64_t first = frameAt(r, r.begin), last = frameAt(r, r.end - 1);
            for (int64_t f : {first - 1, first, last, last + 1})
                if (const auto record = recordOfFrameNumber(f, r.def))
                    texts.push_back(timecodeText(r.def, *record));
        }
        for (const std::string& text : texts) {
            TypedTimecode typed;
            std::optional<TypedTimecode> given;
            if (parseTypedTimecode(text, typed) == TimecodeStatus::ok) given = typed;
            TimecodeSearch one(given), batched(given);
            for (const TimecodeRun& r : runs)
                if (!one.visit(r)) break;
            for (size_t at = 0; at < runs.size();) {
                const size_t n = std::min<size_t>(random.below(70) + 1, runs.size() - at);
                if (!batched.visit(runs.data() + at, n)) break;
                at += n;
            }
            ASSERT_EQ(batched.status(), one.status()) << "case " << i << " " << text;
            ASSERT_EQ(batched.unit(), one.unit()) << "case " << i << " " << text;
        }
    }
}

// Runs of ten units at a day and 7 frames a unit, each passing over ten days
// of labels and needing a modular search: enough of them to spend the search's
// budget, then one whose first unit shows the label. Past the budget the
// track is refused (3), never answered 5 or with a unit found by luck; a
// run that repeats the one before costs nothing, so the label is found.
TEST(Inverse, SearchBudgetRefusesRatherThanGuesses) {
    const TimecodeDefinition wrap = makeDef(25, kTimecode24HourMax, 25, 1);
    const int128 step = 2160000 + 7;
    const int64_t costly = static_cast<int64_t>(TimecodeSearch::kSearchBudget / 4) + 1;
    const auto search = [&](bool alike, bool labelFirst) {
        TypedTimecode typed;
        EXPECT_EQ(parseTypedTimecode("00:00:00:01", typed), TimecodeStatus::ok);
        TimecodeSearch s(typed);
        const auto run = [&](int64_t i, int64_t startFrame) {
            return makeRun(10 * i, 10 * i + 10, startFrame, step, 1, wrap);
        };
        const auto outcome = [&] {
            return std::pair{s.status(), s.status() == TimecodeStatus::ok ? s.unit() : -1};
        };
        if (labelFirst && !s.visit(run(0, 1))) return outcome();
        for (int64_t i = 1; i <= costly; ++i)  // frames 100 + i % 1000 on, 7 more each day: never 1
            if (!s.visit(run(i, alike ? 100 : 100 + i % 1000))) return outcome();
        s.visit(run(costly + 1, 1));
        return outcome();
    };
    EXPECT_EQ(search(false, false), std::pair(TimecodeStatus::noTimecode, int64_t{-1}));
    EXPECT_EQ(search(false, true), std::pair(TimecodeStatus::ok, int64_t{0}));
    EXPECT_EQ(search(true, false), std::pair(TimecodeStatus::ok, 10 * (costly + 1)));

    // Alike runs with a run between each two that holds no day's number 1
    // (frames 2 to 11): not repeats of the run before, so each costs, in
    // batches as run by run.
    std::vector<TimecodeRun> runs;
    for (int64_t i = 0; i < costly; ++i) {
        runs.push_back(makeRun(20 * i, 20 * i + 10, 100, step, 1, wrap));
        runs.push_back(makeRun(20 * i + 10, 20 * i + 20, 2, 1, 1, wrap));
    }
    runs.push_back(makeRun(20 * costly, 20 * costly + 10, 1, step, 1, wrap));
    TypedTimecode typed;
    ASSERT_EQ(parseTypedTimecode("00:00:00:01", typed), TimecodeStatus::ok);
    TimecodeSearch one(typed), batched(typed);
    for (const TimecodeRun& r : runs)
        if (!one.visit(r)) break;
    for (size_t at = 0; at < runs.size(); at += 64)
        if (!batched.visit(runs.data() + at, std::min<size_t>(64, runs.size() - at))) break;
    EXPECT_EQ(one.status(), TimecodeStatus::noTimecode);
    EXPECT_EQ(batched.status(), TimecodeStatus::noTimecode);
}

TEST(Inverse, DefinitionsThatCountNoFrames) {
    for (const TimecodeDefinition& def :
         {makeDef(25, 0, 0, 100), makeDef(25, 0, 2500, 0), makeDef(0, 0, 2500, 100), makeDef(25, 0, -2500, 100)}) {
        const TimecodeRun run = makeRun(0, 100, 0, 1, 4, def);
        EXPECT_FALSE(runShowsTimecode(run));
        EXPECT_EQ(earliestUnitShowing(run, 0), std::nullopt);
    }
}

// The search over runs in movie order: first hit wins, the end counts last,
// and the errors come in the order 3, 4, 5.
TEST(Inverse, SearchOverRuns) {
    const TimecodeDefinition ndf25 = makeDef(25, 0, 25, 1);
    const TimecodeDefinition neg25 = makeDef(25, kTimecodeNegativeOK, 25, 1);
    const TimecodeDefinition none = makeDef(25, 0, 0, 1);
    constexpr TimecodeStatus kOk = TimecodeStatus::ok, kNoTimecode = TimecodeStatus::noTimecode,
                             kBadText = TimecodeStatus::badText, kOutOfRange = TimecodeStatus::outOfRange;
    struct Outcome {
        TimecodeStatus status;
        int64_t unit;
        bool operator==(const Outcome&) const = default;
    };
    const auto search = [](const std::vector<TimecodeRun>& runs, const char* text,
                           std::optional<std::pair<int64_t, TimecodeDefinition>> end = std::nullopt,
                           int64_t duration = 0) {
        TypedTimecode typed;
        std::optional<TypedTimecode> given;
        if (parseTypedTimecode(text, typed) == TimecodeStatus::ok) given = typed;
        TimecodeSearch s(given);
        for (const TimecodeRun& r : runs)
            if (!s.visit(r)) break;
        if (end) s.visitEnd(duration, end->first, end->second);
        return Outcome{s.status(), s.status() == TimecodeStatus::ok ? s.unit() : -1};
    };
    // 10:00:00:00 for 2 s, then 12:00:00:00 for 2 s, then 10:00:00:00 again.
    const int64_t ten = 900000, twelve = 1080000;
    const std::vector<TimecodeRun> breaks = {makeRun(0, 50, ten, 1, 1, ndf25),
                                             makeRun(50, 100, twelve, 1, 1, ndf25),
                                             makeRun(100, 150, ten, 1, 1, ndf25)};
    const std::vector<TimecodeRun> negative = {makeRun(10, 60, -25, 1, 1, neg25)};
    const std::vector<TimecodeRun> dark = {makeRun(0, 50, 0, 1, 1, none)};
    const std::tuple<const std::vector<TimecodeRun>*, const char*, Outcome> cases[] = {
        {&breaks, "10:00:00:00", {kOk, 0}},
        {&breaks, "10:00:01:24", {kOk, 49}},
        {&breaks, "12:00:00:00", {kOk, 50}},
        {&breaks, "12:00:01:24", {kOk, 99}},
        {&breaks, "11:00:00:00", {kOutOfRange, -1}},
        {&breaks, "12:00:02:00", {kOutOfRange, -1}},
        {&breaks, "abc", {kBadText, -1}},
        {&breaks, "-10:00:00:00", {kOutOfRange, -1}},
        {&negative, "-00:00:01:00", {kOk, 10}},
        {&negative, "-00:00:00:01", {kOk, 34}},
        {&negative, "00:00:00:00", {kOk, 35}},
        {&negative, "00:00:01:00", {kOutOfRange, -1}},
        {&negative, "-00:00:01:01", {kOutOfRange, -1}},
        {&dark, "00:00:00:00", {kNoTimecode, -1}},
        {&dark, "abc", {kNoTimecode, -1}},
    };
    for (const auto& [runs, text, outcome] : cases) EXPECT_EQ(search(*runs, text), outcome) << text;

    // Nothing before the end: the end alone shows a timecode.
    EXPECT_EQ(search({}, "abc"), (Outcome{kNoTimecode, -1}));
    EXPECT_EQ(search({}, "abc", std::pair{int64_t{7}, ndf25}, 0), (Outcome{kBadText, -1}));
    EXPECT_EQ(search({}, "00:00:00:07", std::pair{int64_t{7}, ndf25}, 0), (Outcome{kOk, 0}));
    // A frame that starts after the last whole unit shows only at the end.
    const TimecodeRun coarse = makeRun(0, 3, 0, 30000, 600600, makeDef(30, kTimecodeDropFrame, 30000, 1001));
    ASSERT_EQ(frameAt(coarse, 2), 0);
    ASSERT_EQ(frameBeforeEnd(coarse), 0);
    const TimecodeRun coarse2 = makeRun(0, 21, 0, 30000, 600600, makeDef(30, kTimecodeDropFrame, 30000, 1001));
    ASSERT_EQ(frameBeforeEnd(coarse2), 1);
    // The instant before the end of a run whose numerator there is 2^126.
    EXPECT_EQ(frameBeforeEnd(makeRun(0, 1, 5, int128{1} << 126, int128{3} << 125, coarse.def)), 5);
    EXPECT_EQ(search({coarse2}, "00:00:00;01", std::pair{frameBeforeEnd(coarse2), coarse2.def}, 21),
              (Outcome{kOk, 21}));
    EXPECT_EQ(search({coarse2}, "00:00:00;01"), (Outcome{kOutOfRange, -1}));
    // A 24-hour run of 2^40 frames a unit shows one frame number in 2^40:
    // 00:00:00:01 on no day of its 2^20 units (a reading of every unit agrees).
    const TimecodeDefinition wrap = makeDef(25, kTimecode24HourMax, 25, 1);
    const TimecodeRun sparse = makeRun(0, 1 << 20, 0, int128{1} << 40, 1, wrap);
    EXPECT_EQ(search({sparse}, "00:00:00:01"), (Outcome{kOutOfRange, -1}));
    EXPECT_EQ(search({sparse}, "00:00:00:00"), (Outcome{kOk, 0}));
    // 2^40 days and a frame a unit, in steps past 2^63: found exactly.
    const TimecodeRun days = makeRun(0, 3, 0, (int128{2160000} << 42) + 5, 4, wrap);
    EXPECT_EQ(search({days}, "00:00:00:01"), (Outcome{kOk, 1}));
    EXPECT_EQ(search({days}, "00:00:00:02"), (Outcome{kOk, 2}));
    EXPECT_EQ(search({days}, "00:00:00:03"), (Outcome{kOutOfRange, -1}));
    // The end does not replace an earlier unit.
    EXPECT_EQ(search(breaks, "10:00:00:00", std::pair{ten, ndf25}, 150), (Outcome{kOk, 0}));
}

// "%f" unless it reads back into another frame, as at 10^7 units a second.
TEST(Inverse, SecondsThatReadBack) {
    const int64_t S = 10000000;
    // 29.97: frame k starts at ceil(k * 1001 * S / 30000).
    const auto frameStart = [&](int64_t k) { return (k * 1001 * S + 29999) / 30000; };
    const auto frameOf = [&](int64_t T) { return T * 30000 / (1001 * S); };
    const std::tuple<int64_t, const char*> cases[] = {
        {frameStart(1), "0.033367"},  // 333667: %f rounds up, into the same frame
        {frameStart(2), "0.066734"},  // 667334: %f's 0.066733 is frame 1, so the microsecond above
        {frameStart(30), "1.001000"},
        {0, "0.000000"},
    };
    for (const auto& [units, text] : cases) {
        const int64_t T = units;  // clang before 16 refuses to capture a structured binding
        const std::string printed = secondsText(T, S, [&](int64_t u) { return frameOf(u) == frameOf(T); });
        EXPECT_EQ(printed, text) << T;
        EXPECT_EQ(frameOf(secondsToUnits(doubleValue(printed), S)), frameOf(T)) << printed;
    }
    EXPECT_EQ(fixedText(double(frameStart(2)) / double(S), 6), "0.066733");
    // At or below 10^6 units a second "%f" always reads back.
    for (int64_t T : {int64_t{1}, int64_t{999999}, int64_t{123456789}})
        EXPECT_EQ(secondsText(T, 1000000, [](int64_t) { return false; }), fixedText(double(T) / 1e6, 6));
    EXPECT_EQ(microsecondAbove(1, 3), "0.333334");
    EXPECT_EQ(microsecondAbove(30, 30), "1.000000");
    EXPECT_EQ(microsecondAbove(int64_t{1} << 62, 1), "4611686018427387904.000000");
}

}  // namespace
