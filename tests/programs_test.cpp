// Fetchstamp and Reelpeek as their callers see them: the bytes printed and the
// exit status, on real movies made by ffmpeg and on movies built for a case.
#include "support/comma_locale.h"
#include "support/movie_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "modes/modes.h"
#include "track/timecode_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace mb = testmovie;
using testrun::run;

namespace {

const std::string kFetchstamp = FETCHSTAMP_BIN;
const std::string kReelpeek = REELPEEK_BIN;
const std::string kFixtures = FIXTURE_DIR;

using testrun::Printed;

// Each run also expects empty standard error, so callers compare just the text and the status.
// EXPECT_EQ doesn't stop the helper, so the caller's own comparison still runs after a failure
// here.
Printed fetchstamp(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    auto r = run(kFetchstamp, args, env);
    EXPECT_EQ(r.err, "") << "nothing goes to standard error";
    return testrun::printed(r);
}

// Movie A: time scale 600, 4 seconds, 25 fps from 00:00:00:00 to 00:00:03:24.
mb::Movie movieA(int32_t startFrame = 0) {
    mb::Movie m;
    m.timeScale = 600;
    // 100 frames of 100 units each make 10000 units at 2500 a second, which is 4 s. The duration
    // of 2400 at scale 600 is the same 4 s, so header and track end together.
    m.tracks.push_back(mb::timecodeTrack({0, 2500, 100, 25}, startFrame, 100 * 100));
    m.duration = 2400;
    return m;
}

// Movie B: time scale 30000, 17982 frames of 29.97 drop-frame from 00:00:00;00.
mb::Movie movieB() {
    mb::Movie m;
    m.timeScale = 30000;
    // 17982 is ten minutes of drop-frame counting: 18000 labels less two for each of nine minutes.
    // The last frame, 17981, is therefore 00:09:59;29.
    m.tracks.push_back(mb::timecodeTrack({kTimecodeDropFrame, 30000, 1001, 30}, 0, 17982 * 1001));
    // 17982 * 1001 again. Movie and track share the scale 30000, so each frame starts on a whole
    // movie unit.
    m.duration = 17999982;
    return m;
}

class Programs : public ::testing::Test {
protected:
    std::string write(const mb::Movie& m, const std::string& name = "") {
        // Unnamed movies become m0.mov, m1.mov and so on, so several movies in one test don't
        // overwrite each other. A given name is used as it stands and doesn't advance the counter.
        std::string path = dir.file(name.empty() ? std::string("m") + std::to_string(count++) + ".mov" : name);
        m.writeFile(path);
        return path;
    }
    testrun::TempDir dir;
    // GoogleTest builds a new fixture object for each test, so numbering starts again at 0.
    int count = 0;
};

}  // namespace

// First and last timecode as MediaInfo and ffprobe report them for the same
// files (tests/fixtures/EXPECTED.md), rate and mark from the track definition.
TEST(Fixtures, TcpropertiesAgreesWithMediaInfo) {
    // The drop-frame rows can be checked by counting. tc5994df.mov runs from 00:00:59;50 to
    // 00:01:01;53, which is 10 frames, then 56 because ;00 to ;03 are skipped at the minute, then
    // 54: 120 frames, about 2 s.
    const std::pair<const char*, const char*> cases[] = {
        {"tc25.mov", "25.00 NDF 01:00:00:00 01:00:03:24"},
        {"tc2997df.mov", "29.97 DF 00:59:59;28 01:00:01;27"},
        {"tc5994df.mov", "59.94 DF 00:00:59;50 00:01:01;53"},
        {"av25.mov", "25.00 NDF 00:10:00:00 00:10:02:24"},
        {"tc23976.mov", "23.98 NDF 12:34:56:12 12:34:58:11"},
        {"tc50.mp4", "50.00 NDF 10:00:00:00 10:00:01:49"},
        {"tc25delayed.mov", "25.00 NDF 01:00:00:00 01:00:01:24"},
    };
    for (auto [file, expected] : cases)
        EXPECT_EQ(fetchstamp({"-tcproperties", kFixtures + "/" + file}), (Printed{expected, 0})) << file;
}

TEST(Fixtures, ReelpeekShowsTheDefinition) {
    // "Frame rate" is the stored whole count, 30 for 29.97, whereas "-tcproperties" shows time
    // scale divided by frame duration, 30000 / 1001 = 29.97.
    const std::pair<const char*, const char*> cases[] = {
        {"tc25.mov", "Dropframe: no\nTimescale: 12800\nFrame duration: 512\nFrame rate: 25\n"},
        {"tc2997df.mov", "Dropframe: yes\nTimescale: 30000\nFrame duration: 1001\nFrame rate: 30\n"},
        {"tc5994df.mov", "Dropframe: yes\nTimescale: 60000\nFrame duration: 1001\nFrame rate: 60\n"},
    };
    for (auto [file, expected] : cases) {
        // The two extra arguments must leave the output and the status unchanged.
        auto r = run(kReelpeek, {kFixtures + "/" + file, "ignored", "arguments"});
        EXPECT_EQ(r.out, expected) << file;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Programs, UsageAndOpenErrors) {
    const std::string good = write(movieA());
    // The lambda runs on the spot, so the path can be const. The movie opens but has just a video
    // track, which separates status 3 (no timecode) from status 2 (no movie).
    const std::string noTimecode = [&] {
        mb::Movie m;
        m.tracks.push_back(mb::videoTrack(2500, 100, 100));
        return write(m);
    }();
    struct Case {
        std::vector<std::string> args;
        Printed expected;
    };
    // The rows also fix the order of the checks. An unknown mode with a missing file gives 2, so
    // opening the movie comes before judging the mode name; "abc" on a movie without timecode
    // gives 3, not 4, so the track is looked for before the text is judged. Too few arguments give
    // 1 even when the movie is good.
    const Case cases[] = {
        {{}, {"ERROR 1", 1}},
        {{"-tcproperties"}, {"ERROR 1", 1}},
        {{"-TCPROPERTIES", good}, {"ERROR 1", 1}},
        {{"tcproperties", good}, {"ERROR 1", 1}},
        {{"-tcproperties ", good}, {"ERROR 1", 1}},
        {{"-qt2tc", good}, {"ERROR 1", 1}},
        {{"-tc2qt", good}, {"ERROR 1", 1}},
        {{"-framegrab", good, "1"}, {"ERROR 1", 1}},
        {{"-qt2tc", dir.file("missing.mov"), "1"}, {"ERROR 2", 2}},
        {{"-nonsense", dir.file("missing.mov")}, {"ERROR 2", 2}},
        {{"-tcproperties", dir.path().string()}, {"ERROR 2", 2}},
        {{"-tcproperties", kFixtures + "/make-fixtures.sh"}, {"ERROR 2", 2}},
        {{"-tcproperties", noTimecode}, {"ERROR 3", 3}},
        {{"-qt2tc", noTimecode, "1"}, {"ERROR 3", 3}},
        {{"-tc2qt", noTimecode, "abc"}, {"ERROR 3", 3}},
        {{"-tcproperties", good, "extra", "args"}, {"25.00 NDF 00:00:00:00 00:00:03:24", 0}},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Brackets make the trailing space in "-tcproperties " visible in a failure message.
        for (auto& a : c.args) shown += "[" + a + "] ";
        EXPECT_EQ(fetchstamp(c.args), c.expected) << shown;
    }

    auto r = run(kReelpeek, {});
    EXPECT_EQ(testrun::printed(r), (Printed{"Invalid movie file\n", 1}));
    r = run(kReelpeek, {kFixtures + "/make-fixtures.sh"});
    EXPECT_EQ(testrun::printed(r), (Printed{"Invalid movie file\n", 1}));
    // For Reelpeek a movie without a timecode track is no error: it prints zeros and exits with 0,
    // where Fetchstamp answers ERROR 3.
    r = run(kReelpeek, {noTimecode});
    EXPECT_EQ(testrun::printed(r), (Printed{"Dropframe: no\nTimescale: 0\nFrame duration: 0\nFrame rate: 0\n", 0}));
}

TEST_F(Programs, DefinitionsAsStored) {
    struct Case {
        mb::TimecodeDef def;
        const char* reelpeek;
        const char* tcproperties;
    };
    // Rate text comes from the division and not from the stored count: 600 / 25 = 24.00 beside a
    // stored 255, 600 / 7 = 85.71 beside 85. Two negatives still give 24.00, and a frame duration
    // of 0 gives "inf". In those last two rows no timecode can be named, so "(null)" stands in
    // both places, still with status 0.
    const Case cases[] = {
        {{0x6, 600, 25, 255}, "Dropframe: no\nTimescale: 600\nFrame duration: 25\nFrame rate: 255\n", "24.00 NDF"},
        {{0xffff'fffe, 600, 7, 85},
         "Dropframe: no\nTimescale: 600\nFrame duration: 7\nFrame rate: 85\n",
         "85.71 NDF"},
        {{kTimecodeDropFrame, 24000, 1001, 24},
         "Dropframe: yes\nTimescale: 24000\nFrame duration: 1001\nFrame rate: 24\n",
         "23.98 DF"},
        {{0, -600, -25, 24},
         "Dropframe: no\nTimescale: -600\nFrame duration: -25\nFrame rate: 24\n",
         "24.00 NDF (null) (null)"},
        {{0, 600, 0, 24},
         "Dropframe: no\nTimescale: 600\nFrame duration: 0\nFrame rate: 24\n",
         "inf NDF (null) (null)"},
    };
    for (const Case& c : cases) {
        mb::Movie m;
        m.tracks.push_back(mb::timecodeTrack(c.def, 0, 1000));
        const std::string path = write(m);
        auto r = run(kReelpeek, {path});
        EXPECT_EQ(r.out, c.reelpeek);
        auto p = fetchstamp({"-tcproperties", path});
        // Compares just the beginning, as long as the expected text. The first three rows thus
        // check rate and mark and leave the timecodes open; the last two spell out "(null) (null)"
        // and so check the whole line.
        EXPECT_EQ(p.out.substr(0, std::string(c.tcproperties).size()), c.tcproperties) << p.out;
        EXPECT_EQ(p.status, 0);
    }
}

TEST_F(Programs, MovieTimeToTimecode) {
    const std::string a = write(movieA());
    // 90000 frames at 25 a second are one hour, so this movie starts at 01:00:00:00.
    const std::string a1h = write(movieA(90000));
    const std::string b = write(movieB());
    struct Case {
        const std::string* movie;
        const char* seconds;
        const char* expected;
    };
    // A time inside a frame shows that frame: 2.5 s * 25 = 62.5, so frame 62, 00:00:02:12. Times
    // before the start, text without a number and "nan" show the first frame; the end and beyond,
    // even 1e999, show the last. In the drop-frame movie 60.06 s is exactly frame 1800, labelled
    // 00:01:00;02.
    const Case cases[] = {
        {&a, "0", "00:00:00:00"},      {&a, "1", "00:00:01:00"},         {&a, "2.5", "00:00:02:12"},
        {&a, "4", "00:00:03:24"},      {&a, "99", "00:00:03:24"},        {&a, "-1", "00:00:00:00"},
        {&a, "abc", "00:00:00:00"},    {&a, " \t1.5xyz", "00:00:01:12"}, {&a, "1e0", "00:00:01:00"},
        {&a, "nan", "00:00:00:00"},    {&a, "1e999", "00:00:03:24"},     {&a, "0.0199", "00:00:00:00"},
        {&a, "0.02", "00:00:00:00"},   {&a, "0.04", "00:00:00:01"},      {&a1h, "2.5", "01:00:02:12"},
        {&b, "1", "00:00:00;29"},      {&b, "1.001", "00:00:01;00"},     {&b, "60.06", "00:01:00;02"},
        {&b, "599.99", "00:09:59;29"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetchstamp({"-qt2tc", *c.movie, c.seconds}), (Printed{c.expected, 0})) << c.seconds;
}

TEST_F(Programs, TimecodeToMovieTime) {
    const std::string a = write(movieA());
    const std::string a1h = write(movieA(90000));
    const std::string b = write(movieB());
    mb::Movie same = movieA(90000);
    same.tracks[0].stts = {{1, 100}};  // one frame: first and last timecode are equal
    // One frame of 100 / 2500 s is 0.04 s, or 24 units at scale 600; keeping movieA's 2400 would
    // leave the movie running long after its track.
    same.duration = 24;
    const std::string one = write(same);
    struct Case {
        const std::string* movie;
        const char* text;
        Printed expected;
    };
    // Status 4 is for text that is no timecode (a minute of 61, three fields), 5 for a valid one
    // the movie doesn't show. 00:05:00;00 is a label drop-frame skips, yet it is counted: 9000 -
    // 10 = 8990 frames, * 1001 / 30000 = 299.966333 s. Typing ":" for ";" gives the same answer,
    // as the track decides the counting.
    const Case cases[] = {
        {&a, "00:00:00:00", {"0.000000", 0}},   {&a, "00:00:02:00", {"2.000000", 0}},
        {&a, "00:00:03:24", {"3.960000", 0}},   {&a, "00:00:04:00", {"ERROR 5", 5}},
        {&a, "00:01:00:00", {"ERROR 5", 5}},    {&a, "abc", {"ERROR 4", 4}},
        {&a, "00:61:00:00", {"ERROR 4", 4}},    {&a, "01:00:00", {"ERROR 4", 4}},
        {&a1h, "01:00:02:00", {"2.000000", 0}}, {&a1h, "00:59:59:24", {"ERROR 5", 5}},
        {&b, "00:05:00;00", {"299.966333", 0}}, {&b, "00:05:00:00", {"299.966333", 0}},
        {&b, "00:09:59;29", {"599.966033", 0}}, {&b, "00:00:00;00", {"0.000000", 0}},
        {&one, "01:00:00:00", {"0.000000", 0}}, {&one, "01:00:00:01", {"ERROR 5", 5}},
    };
    for (const Case& c : cases) EXPECT_EQ(fetchstamp({"-tc2qt", *c.movie, c.text}), c.expected) << c.text;

    // 29.97 at time scale 600: frame 1 first shows at unit 21.
    mb::Movie coarse;
    coarse.timeScale = 600;
    coarse.tracks.push_back(mb::timecodeTrack({kTimecodeDropFrame, 30000, 1001, 30}, 0, 300 * 1001));
    // Frame 1 starts at 1001 * 600 / 30000 = 20.02 units, so unit 20 still shows frame 0. The
    // answer has to round up: 21 / 600 = 0.035000.
    EXPECT_EQ(fetchstamp({"-tc2qt", write(coarse), "00:00:00;01"}), (Printed{"0.035000", 0}));
}

// The frame number a track shows, in the same counting as the modes.
TEST_F(Programs, FrameNumberAtATime) {
    // Gives -1 both when there is no timecode track and when nothing is shown at the time. The
    // movies read here start at 0 or later, so -1 can't be mistaken for a real frame number.
    auto frameAt = [](movie::Movie& m, movie::MovieTime t) -> int64_t {
        auto tracks = movie::timecodeTracks(m);
        if (tracks.empty()) return -1;
        auto shown = tracks.front().at(t);
        return shown && *shown ? shown->frameNumber() : -1;
    };
    auto a = movie::Movie::open(write(movieA(90000)));
    // 1500 / 600 = 2.5 s, which is 62 whole frames after 90000.
    EXPECT_EQ(frameAt(*a, {1500, 600}), 90062);
    auto b = movie::Movie::open(write(movieB()));
    EXPECT_EQ(frameAt(*b, {1800 * 1001, 30000}), 1800);  // 00:01:00;02
    mb::Movie empty = movieA();
    // A media time of -1 marks an empty edit: one second of nothing, then the media from its
    // start.
    empty.tracks[0].edits = {{600, -1}, {2400, 0}};
    auto e = movie::Movie::open(write(empty));
    EXPECT_EQ(frameAt(*e, {0, 600}), -1) << "nothing is shown in an empty edit";
    mb::Movie none;
    none.tracks.push_back(mb::videoTrack(2500, 100, 100));
    EXPECT_EQ(frameAt(*movie::Movie::open(write(none)), {0, 600}), -1);
}

// A comma-decimal locale changes nothing: the programs print and read '.'.
TEST_F(Programs, OutputIsTheSameUnderEveryLocale) {
    const std::string locales = dir.file("locales");
    std::filesystem::create_directory(locales);
    // Skips instead of failing, since the system's localedef may be unable to build the locale.
    if (!testrun::makeCommaLocale(locales)) GTEST_SKIP() << "localedef cannot make a comma locale here";
    // LOCPATH makes glibc look for locales in the test's own directory, so none has to be
    // installed. LC_ALL overrides the other locale variables.
    const std::map<std::string, std::string> env = {{"LOCPATH", locales},
                                                    {"LC_ALL", testrun::kCommaLocale},
                                                    {"LANG", testrun::kCommaLocale}};
    const std::string b = write(movieB());
    EXPECT_EQ(fetchstamp({"-tcproperties", b}, env), (Printed{"29.97 DF 00:00:00;00 00:09:59;29", 0}));
    EXPECT_EQ(fetchstamp({"-tc2qt", b, "00:05:00;00"}, env), (Printed{"299.966333", 0}));
    // Were "." not read as the decimal point, the number would end at 1 and the answer would be
    // 00:00:00;29.
    EXPECT_EQ(fetchstamp({"-qt2tc", b, "1.001"}, env), (Printed{"00:00:01;00", 0}));
    // A comma read as a decimal point would give 1.5 s, frame 44, shown as 00:00:01;14.
    EXPECT_EQ(fetchstamp({"-qt2tc", b, "1,5"}, env), (Printed{"00:00:00;29", 0}));  // "," ends the number
}

// For every frame, "-tc2qt" then "-qt2tc" gives the frame back; for every time
// unit, "-qt2tc" then "-tc2qt" gives a time at or before it, in the same frame.
// In one process with a freshly opened movie per call, as each program run has;
// a sample of the same checks runs through the programs themselves.
struct RoundTrip {
    const char* name;
    uint32_t movieScale;
    mb::TimecodeDef def;
    int32_t start;
    // Sets the track's length and is also the number of different labels the test expects to see.
    uint32_t frames;
};
// Programs already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ConversionsUndoEachOther : public Programs, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ConversionsUndoEachOther, OverEveryFrame) {
    const RoundTrip& c = GetParam();
    mb::Movie m;
    m.timeScale = c.movieScale;
    m.tracks.push_back(mb::timecodeTrack(c.def, c.start, c.frames * uint32_t(c.def.frameDuration)));
    const std::string path = write(m);
    auto fresh = [&] { return movie::Movie::open(path); };
    const int64_t S = c.movieScale;
    // The header duration isn't set above, so the length is taken from the movie as opened.
    const int64_t units = fresh()->duration().value;
    // Every unit of a short movie; around every frame start of a long one.
    std::vector<int64_t> probes;
    // Of the tracks below, df2997AcrossMinutes takes the second branch, with 2000 * 1001 = 2002000
    // units; the others have at most about 12000 and are read unit by unit.
    if (units <= 30000) {
        for (int64_t u = 0; u <= units; ++u) probes.push_back(u);
    } else {
        for (int64_t k = 0; k < int64_t(c.frames); ++k) {
            const int64_t num = k * c.def.frameDuration * S, den = c.def.timeScale;
            // Rounds up to the first whole unit at or after the start of frame k, the earliest
            // that can show it.
            const int64_t b = (num + den - 1) / den;
            // Takes the unit before the frame, its first two and one near its middle. For frame 2
            // of the 29.97 track these are 2001, 2002, 2003 and 2502.
            for (int64_t u : {b - 1, b, b + 1, b + (c.def.frameDuration * S / den) / 2})
                if (u >= 0 && u <= units && (probes.empty() || u > probes.back())) probes.push_back(u);
        }
    }
    std::vector<std::string> labels;
    for (int64_t u : probes) {
        auto at = qt2tcMode(*fresh(), std::to_string(double(u) / double(S)));
        ASSERT_EQ(at.status, 0);
        auto back = tc2qtMode(*fresh(), at.text);
        ASSERT_EQ(back.status, 0) << at.text;
        // The text has six decimals, so the product can fall just short of a unit: 299.966333 *
        // 30000 = 8998989.99. Rounding gives 8998990, where truncation would give the unit before.
        const int64_t v = std::llround(std::stod(back.text) * double(S));
        ASSERT_LE(v, u) << at.text;
        ASSERT_EQ(qt2tcMode(*fresh(), back.text).text, at.text) << "unit " << u;
        // Comparing with the last label is enough because the probes ascend. A label that came
        // back after another would be added twice and upset the count below.
        if (labels.empty() || labels.back() != at.text) labels.push_back(at.text);
    }
    ASSERT_EQ(labels.size(), c.frames) << "every frame shows at some unit";
    // Through the programs, for a sample of the frames.
    for (size_t i = 0; i < labels.size(); i += 97) {
        auto seconds = fetchstamp({"-tc2qt", path, labels[i]});
        ASSERT_EQ(seconds.status, 0);
        // Fetchstamp prints no newline, so its output can be passed straight back as an argument.
        EXPECT_EQ(fetchstamp({"-qt2tc", path, seconds.out}), (Printed{labels[i], 0}));
    }
}

// Start frames are chosen to cross the hard places. 1798 * 9 - 100 = 16082 passes minute nine,
// where two labels drop, and minute ten at frame 17982, where none do. 3596 - 300 passes the first
// minute at 59.94. 2159950 is 50 frames before midnight, with 150 frames after it.
// "scaleEqualsRate" gives each frame a single unit, so being off by one unit shows another label.
INSTANTIATE_TEST_SUITE_P(
    Tracks, ConversionsUndoEachOther,
    ::testing::Values(
        RoundTrip{"r25", 600, {0, 2500, 100, 25}, 0, 500},
        RoundTrip{"df2997AcrossMinutes", 30000, {kTimecodeDropFrame, 30000, 1001, 30}, 1798 * 9 - 100, 2000},
        RoundTrip{"df5994AtScale600", 600, {kTimecodeDropFrame, 60000, 1001, 60}, 3596 - 300, 900},
        RoundTrip{"r23976AtScale600", 600, {0, 24000, 1001, 24}, 86400, 400},
        RoundTrip{"scaleEqualsRate", 25, {0, 25, 1, 25}, 0, 300},
        RoundTrip{"wrap24hFrom235958", 1000, {kTimecode24HourMax, 2500, 100, 25}, 2159950, 200}),
    [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });
