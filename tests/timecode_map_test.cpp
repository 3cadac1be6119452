// "Fetchstamp -tcmap" as a caller reads it: the document parsed by Python's
// json module (strict: raw control characters and bytes that are not UTF-8
// are refused), checked against what each movie was built to show, and
// against ffprobe on movies from other writers.
#include "support/movie_builder.h"
#include "support/limits.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace mb = testmovie;
using testrun::run;

namespace {

const std::string kFetchstamp = FETCHSTAMP_BIN;
const std::string kFixtures = FIXTURE_DIR;
const std::string kPython = "/usr/bin/python3";

// Every leaf as PATH=VALUE, VALUE as json.dumps writes it (non-ASCII as
// \u escapes), and every list's length; duplicate members are refused.
const char kFlatten[] = R"(
import json, sys
def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)): raise ValueError('duplicate member')
    return dict(pairs)
doc = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'), object_pairs_hook=unique)
def walk(path, v):
    if isinstance(v, dict):
        for k, x in v.items(): walk(path + '.' + k if path else k, x)
    elif isinstance(v, list):
        print(path + '.length=' + str(len(v)))
        for i, x in enumerate(v): walk(path + '.' + str(i), x)
    else:
        print(path + '=' + json.dumps(v))
walk('', doc)
)";

using Flat = std::map<std::string, std::string>;

// What one list of segments says, one line each: "start-end first..last
// (first_frame..last_frame)".
std::vector<std::string> segmentsOf(const Flat& f, const std::string& track) {
    std::vector<std::string> out;
    const auto n = f.find(track + ".segments.length");
    if (n == f.end()) return {"no segments member"};
    for (int i = 0; i < std::stoi(n->second); ++i) {
        const std::string s = track + ".segments." + std::to_string(i) + ".";
        auto text = [&](const char* name) {
            const auto it = f.find(s + name);
            if (it == f.end()) return std::string("?");
            const std::string& v = it->second;
            return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
        };
        out.push_back(text("start") + "-" + text("end") + " " + text("first") + ".." + text("last") + " (" +
                      text("first_frame") + ".." + text("last_frame") + ")");
    }
    return out;
}

std::string at(const Flat& f, const std::string& path) {
    const auto it = f.find(path);
    return it == f.end() ? "(absent)" : it->second;
}

class TcMap : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing (tools/install-deps test)";
    }
    // "-tcmap" on the movie: status 0, nothing on standard error, one line.
    Flat map(const mb::Movie& m) {
        std::string name = std::to_string(count++);
        name += ".mov";  // not "m" + ...: GCC 12 warns of a memcpy there at -O3
        const std::string path = dir.file(name);
        m.writeFile(path);
        return mapOf(path);
    }
    Flat mapOf(const std::string& path) {
        const auto r = run(kFetchstamp, {"-tcmap", path});
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1)
            << "one line: " << r.out;
        const std::string json = dir.file("doc.json");
        std::ofstream(json, std::ios::binary) << r.out;
        const auto parsed = run(kPython, {"-c", kFlatten, json});
        EXPECT_EQ(parsed.status, 0) << "not JSON: " << parsed.err << "\n" << r.out;
        Flat f;
        size_t line = 0;
        while (line < parsed.out.size()) {
            const size_t end = parsed.out.find('\n', line);
            const std::string l = parsed.out.substr(line, end - line);
            const size_t eq = l.find('=');
            f[l.substr(0, eq)] = l.substr(eq + 1);
            line = end == std::string::npos ? parsed.out.size() : end + 1;
        }
        return f;
    }
    testrun::TempDir dir;
    int count = 0;
};

// A 25 fps track whose samples each last `seconds` (600 movie units each).
mb::Movie secondSamples(std::initializer_list<int32_t> frames, mb::TimecodeDef def = mb::kNdf25,
                        uint32_t seconds = 1) {
    mb::Movie m;
    m.tracks.push_back(mb::timecodeTrack(def, 0, 2500 * seconds));
    m.tracks.back().samples = mb::frameSamples(frames);
    return m;
}

// One sample of 100 frames from 01:00:00:00 (4 s of media), shown by `edits`.
mb::Movie editedSample(std::vector<mb::Edit> edits) {
    mb::Movie m;
    m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 90000, 10000));
    m.tracks.back().edits = std::move(edits);
    return m;
}

}  // namespace

// Segments worked out by hand for movies of time scale 600: where the labels
// break, which units show none, and what -tcproperties calls first and last.
TEST_F(TcMap, SegmentsOfBuiltMovies) {
    const struct {
        const char* name;
        mb::Movie movie;
        std::vector<std::string> segments;
        std::string first, last;
    } cases[] = {
        {"breaks forward and back, then the same labels again",
         secondSamples({90000, 90025, 180000, 90000, 90000}),
         {"0-1200 01:00:00:00..01:00:01:24 (90000..90049)", "1200-1800 02:00:00:00..02:00:00:24 (180000..180024)",
          "1800-2400 01:00:00:00..01:00:00:24 (90000..90024)", "2400-3000 01:00:00:00..01:00:00:24 (90000..90024)"},
         "\"01:00:00:00\"",
         "\"01:00:00:24\""},
        // A late start, a gap, then media played on by the next edit (joined),
        // and the end shows the last frame shown.
        {"empty edits, and an edit that plays the media on",
         editedSample({{300, -1}, {600, 0}, {300, -1}, {600, 5000}, {600, 7500}}),
         {"300-900 01:00:00:00..01:00:00:24 (90000..90024)", "1200-2400 01:00:02:00..01:00:03:24 (90050..90099)"},
         "null",
         "\"01:00:03:24\""},
        // The same, the last edit at twice the rate: 25 frames in 300 units.
        {"an edit at another rate",
         editedSample({{300, -1}, {600, 0}, {300, -1}, {600, 5000}, {300, 7500, 0x20000}}),
         {"300-900 01:00:00:00..01:00:00:24 (90000..90024)", "1200-1800 01:00:02:00..01:00:02:24 (90050..90074)",
          "1800-2100 01:00:03:00..01:00:03:24 (90075..90099)"},
         "null",
         "\"01:00:03:24\""},
        // 29.97 drop frame from 00:00:59;28 for 120 frames: 00:01:00;00 and ;01
        // are skipped. The media (2402.4 units) ends inside the last unit.
        {"drop frame across a minute",
         [] {
             mb::Movie m;
             m.tracks.push_back(mb::timecodeTrack(mb::kDf2997, 1798, 120 * 1001));
             return m;
         }(),
         {"0-2403 00:00:59;28..00:01:03;29 (1798..1917)"},
         "\"00:00:59;28\"",
         "\"00:01:03;29\""},
        // A frame per sample at 29.97 in time scale 600: 60 samples, one segment.
        {"a sample per frame",
         [] {
             mb::Movie m;
             m.tracks.push_back(mb::timecodeTrack(mb::kDf2997, 0, 1001));
             std::vector<mb::Bytes> samples;
             for (int32_t i = 0; i < 60; ++i) samples.push_back(mb::frameSamples({107890 + i})[0]);
             m.tracks.back().samples = samples;
             return m;
         }(),
         {"0-1202 00:59:59;28..01:00:01;27 (107890..107949)"},
         "\"00:59:59;28\"",
         "\"01:00:01;27\""},
        {"the 24-hour wrap in one sample",
         secondSamples({2159975, 2160000}, {0x2, 2500, 100, 25}),
         {"0-1200 23:59:59:00..00:00:00:24 (2159975..24)"},
         "\"23:59:59:00\"",
         "\"00:00:00:24\""},
        {"the 24-hour wrap stored as 0",
         secondSamples({2159975, 0}, {0x2, 2500, 100, 25}),
         {"0-1200 23:59:59:00..00:00:00:24 (2159975..24)"},
         "\"23:59:59:00\"",
         "\"00:00:00:24\""},
        {"past midnight without the 24-hour flag",
         secondSamples({2159975, 2160000}),
         {"0-1200 23:59:59:00..24:00:00:24 (2159975..2160024)"},
         "\"23:59:59:00\"",
         "\"24:00:00:24\""},
        {"stored as 0 without the 24-hour flag",
         secondSamples({2159975, 0}),
         {"0-600 23:59:59:00..23:59:59:24 (2159975..2159999)", "600-1200 00:00:00:00..00:00:00:24 (0..24)"},
         "\"23:59:59:00\"",
         "\"00:00:00:24\""},
        // Without negative times the first second shows nothing.
        {"from below zero",
         secondSamples({-25}, mb::kNdf25, 2),
         {"600-1200 00:00:00:00..00:00:00:24 (0..24)"},
         "null",
         "\"00:00:00:24\""},
        {"from below zero, negatives allowed",
         secondSamples({-25}, {0x4, 2500, 100, 25}, 2),
         {"0-1200 -00:00:01:00..00:00:00:24 (-25..24)"},
         "\"-00:00:01:00\"",
         "\"00:00:00:24\""},
    };
    for (const auto& c : cases) {
        const Flat f = map(c.movie);
        EXPECT_EQ(segmentsOf(f, "timecode_tracks.0"), c.segments) << c.name;
        EXPECT_EQ(at(f, "timecode_tracks.0.first"), c.first) << c.name;
        EXPECT_EQ(at(f, "timecode_tracks.0.last"), c.last) << c.name;
        EXPECT_EQ(at(f, "movie.time_scale"), "600") << c.name;
    }
}

// Two timecode tracks, the first disabled, with a picture track between
// them: each described on its own, the first marked as the one the modes read.
TEST_F(TcMap, EveryTrackWithItsDefinition) {
    mb::Movie m;
    m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 90000, 100 * 100));
    m.tracks.back().trackID = 7;
    m.tracks.back().tkhdFlags = 0x2;
    m.tracks.back().sampleDescriptions = {
        mb::sampleEntry({.def = mb::kNdf25, .trailing = mb::nameAtom("A001C003")})};
    m.tracks.push_back(mb::videoTrack(600, 10, 60));
    // A camera's 29 for 29.97, with the 24-hour and counter flags.
    const mb::TimecodeDef camera{0xA, 30000, 1001, 29};
    m.tracks.push_back(mb::timecodeTrack(camera, 1798, 30 * 1001));
    m.tracks.back().trackID = 3;
    m.tracks.back().tkhdFlags = 0x3;
    const Flat f = map(m);
    const Flat expected = {
        {"movie.time_scale", "600"},
        {"movie.duration", "2400"},
        {"timecode_tracks.length", "2"},
        {"timecode_tracks.0.track_id", "7"},
        {"timecode_tracks.0.enabled", "false"},
        {"timecode_tracks.0.used", "true"},
        {"timecode_tracks.0.reel", "\"A001C003\""},
        {"timecode_tracks.0.definition.time_scale", "2500"},
        {"timecode_tracks.0.definition.frame_duration", "100"},
        {"timecode_tracks.0.definition.frames_per_second", "25"},
        {"timecode_tracks.0.definition.counting_rate", "25"},
        {"timecode_tracks.0.definition.drop_frame", "false"},
        {"timecode_tracks.0.definition.wraps_24h", "false"},
        {"timecode_tracks.0.first", "\"01:00:00:00\""},
        {"timecode_tracks.0.last", "\"01:00:03:24\""},
        {"timecode_tracks.1.track_id", "3"},
        {"timecode_tracks.1.enabled", "true"},
        {"timecode_tracks.1.used", "false"},
        {"timecode_tracks.1.reel", "null"},
        {"timecode_tracks.1.definition.time_scale", "30000"},
        {"timecode_tracks.1.definition.frame_duration", "1001"},
        {"timecode_tracks.1.definition.frames_per_second", "29"},
        {"timecode_tracks.1.definition.counting_rate", "30"},
        {"timecode_tracks.1.definition.drop_frame", "false"},
        {"timecode_tracks.1.definition.wraps_24h", "true"},
        {"timecode_tracks.1.definition.negative", "false"},
        {"timecode_tracks.1.definition.counter", "true"},
        {"timecode_tracks.1.definition.flags", "10"},
        // 30 frames of 1001/30000 s: 600.6 units, the last one shown in part.
        {"timecode_tracks.1.first", "\"00:00:59:28\""},
        {"timecode_tracks.1.last", "\"00:01:00:27\""},
    };
    for (const auto& [path, value] : expected) EXPECT_EQ(at(f, path), value) << path;
    EXPECT_EQ(segmentsOf(f, "timecode_tracks.0"),
              (std::vector<std::string>{"0-2400 01:00:00:00..01:00:03:24 (90000..90099)"}));
    EXPECT_EQ(segmentsOf(f, "timecode_tracks.1"),
              (std::vector<std::string>{"0-601 00:00:59:28..00:01:00:27 (1798..1827)"}));
    EXPECT_EQ(at(f, "timecode_tracks.0.error"), "(absent)");
}

// The reel name as text: absent, empty, ill-formed UTF-8 (one U+FFFD per
// maximal subpart), characters JSON must escape, a name cut at its NUL.
TEST_F(TcMap, ReelNamesAsText) {
    const struct {
        const char* name;
        mb::Bytes trailing;
        std::string reel;  // as json.dumps writes it
    } cases[] = {
        {"present", mb::nameAtom("A001C003"), "\"A001C003\""},
        {"absent (FFmpeg's two zero bytes)", {0, 0}, "null"},
        {"cut in its header", {0, 0, 0, 16, 'n', 'a'}, "null"},
        {"empty", mb::nameAtom(""), "\"\""},
        {"odd bytes", mb::nameAtom("A\xFF\xC3(B\xE2\x82"), "\"A\\ufffd\\ufffd(B\\ufffd\""},
        {"Mac Roman, not UTF-8", mb::nameAtom("Caf\x8E"), "\"Caf\\ufffd\""},
        {"UTF-8", mb::nameAtom("Bobine \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC"),
         "\"Bobine \\u00e9t\\u00e9 \\ud83c\\udfac\""},
        {"quotes, backslashes, control characters", mb::nameAtom("a\"b\\c\x01\td\x1F\n\x7F"),
         "\"a\\\"b\\\\c\\u0001\\td\\u001f\\n\\u007f\""},
        {"not terminated: its length alone ends it", mb::nameAtom("TAPE7"), "\"TAPE7\""},
        {"ended by a NUL before its length", mb::nameAtom(std::string("TAPE\0\x01\x02", 7)), "\"TAPE\""},
    };
    for (const auto& c : cases) {
        mb::Movie m;
        m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 25, 2500));
        m.tracks.back().sampleDescriptions = {mb::sampleEntry({.def = mb::kNdf25, .trailing = c.trailing})};
        const Flat f = map(m);
        EXPECT_EQ(at(f, "timecode_tracks.0.reel"), c.reel) << c.name;
        EXPECT_EQ(at(f, "timecode_tracks.0.first"), "\"00:00:01:00\"") << c.name;
    }
}

// A track that cannot be read says why and has no segments; the others and
// the document stand. No timecode track: an empty list. No movie: ERROR 2.
TEST_F(TcMap, ErrorsStayInTheirTrack) {
    mb::Movie m;
    m.tracks.push_back(mb::timecodeTrack({0, 2500, 0, 25}, 0, 2500));  // frame duration 0
    m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 0, 2500));
    m.tracks.back().stsc = {{1, 1, 2}};  // a description that is not there
    m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 250, 2500));
    const Flat f = map(m);
    EXPECT_EQ(at(f, "timecode_tracks.length"), "3");
    for (const char* t : {"timecode_tracks.0", "timecode_tracks.1"}) {
        EXPECT_NE(at(f, std::string(t) + ".error"), "(absent)") << t;
        EXPECT_EQ(at(f, std::string(t) + ".segments.length"), "0") << t;
    }
    EXPECT_EQ(at(f, "timecode_tracks.0.definition"), "null");
    EXPECT_EQ(at(f, "timecode_tracks.0.first"), "null");
    EXPECT_EQ(segmentsOf(f, "timecode_tracks.2"),
              (std::vector<std::string>{"0-600 00:00:10:00..00:00:10:24 (250..274)"}));

    mb::Movie none;
    none.tracks.push_back(mb::videoTrack(600, 10, 60));
    const Flat empty = map(none);
    EXPECT_EQ(at(empty, "timecode_tracks.length"), "0");
    EXPECT_EQ(at(empty, "movie.duration"), "600");

    const std::string junk = dir.file("junk.mov");
    std::ofstream(junk) << "not a movie";
    const auto r = run(kFetchstamp, {"-tcmap", junk});
    EXPECT_EQ(r.out, "ERROR 2");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(run(kFetchstamp, {"-tcmap"}).out, "ERROR 1");
}

// Movies from FFmpeg, libquicktime and GStreamer: the reel and the first label
// of each timecode track as ffprobe reads them (its reel_name and timecode
// tags of the data streams, in order).
TEST_F(TcMap, AgreesWithFfprobe) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
    for (const char* name : {"tc25reel.mov", "tc25.mov", "tc2997df.mov", "tc5994df.mov", "av25.mov", "gst-25.mov",
                             "lqt-25-break.mov", "lqt-25-negative.mov"}) {
        const std::string path = kFixtures + "/" + name;
        const Flat f = mapOf(path);
        const auto probe = run("/usr/bin/ffprobe", {"-v", "quiet", "-select_streams", "d", "-show_entries",
                                                    "stream_tags=reel_name,timecode", "-of", "json", path});
        const std::string probed = dir.file("probe.json");
        std::ofstream(probed) << probe.out;
        const auto tags = run(kPython,
                              {"-c",
                               "import json, sys\n"
                               "for s in json.load(open(sys.argv[1]))['streams']:\n"
                               "    t = s.get('tags', {})\n"
                               "    print(json.dumps(t.get('reel_name')), json.dumps(t.get('timecode')))\n",
                               probed});
        ASSERT_EQ(tags.status, 0) << name;
        std::string ours;
        for (int i = 0; i < std::stoi(at(f, "timecode_tracks.length")); ++i) {
            std::string t = "timecode_tracks.";
            t += std::to_string(i);
            ours += at(f, t + ".reel") + " " + at(f, t + ".segments.0.first") + "\n";
        }
        EXPECT_EQ(ours, tags.out) << name;
    }
}

// A track that breaks at every sample, one frame each: a segment a sample,
// within the budget of a two-hour movie; past 2^18 segments the track says it
// is too large and the document still stands.
TEST_F(TcMap, ASegmentEverySampleWithinBounds) {
    for (const uint32_t samples : {200000u, (1u << 18) + 1}) {
        mb::Movie m;
        m.timeScale = 25;  // a unit a frame
        m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 0, 100));
        m.tracks.back().samples.clear();
        for (uint32_t i = 0; i < samples; ++i) m.tracks.back().samples.push_back(mb::be32(i % 2 ? 90000 : 0));
        const std::string path = dir.file("breaks.mov");
        m.writeFile(path);
        const auto r = testrun::runLimited(kFetchstamp, {"-tcmap", path});
        ASSERT_EQ(r.status, 0) << samples;
        EXPECT_EQ(r.err, "");
        size_t segments = 0;
        for (size_t at = r.out.find("\"first_frame\""); at != std::string::npos;
             at = r.out.find("\"first_frame\"", at + 1))
            ++segments;
        if (samples < (1u << 18)) {
            EXPECT_EQ(segments, samples);
            EXPECT_NE(r.out.find("{\"start\": 199999, \"end\": 200000, \"first\": \"01:00:00:00\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(segments, 0u);
            EXPECT_NE(r.out.find("\"error\": \"too large: more than 262144 segments"), std::string::npos);
        }
        if (testrun::kSanitized) continue;
        EXPECT_LE(r.maxResidentKiB, 64 << 10) << samples;
        EXPECT_LE(r.cpuSeconds, 0.5) << samples;
        std::printf("%u samples: %.3f s CPU, %ld KiB peak\n", samples, r.cpuSeconds, r.maxResidentKiB);
    }
}
