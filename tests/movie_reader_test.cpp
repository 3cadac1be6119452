// The movie reader and the timecode track access, on movies built for each case.
#include "base/file_windows.h"
#include "movie/box.h"
#include "movie/sample_table.h"
#include "track/timecode_media.h"
#include "track/timecode_track.h"
#include "support/hostile_movies.h"
#include "support/movie_builder.h"
#include "support/run_program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using movie::Movie;
namespace mb = testmovie;

namespace {

using mb::kDf2997;
using mb::kNdf25;

class Reader : public ::testing::Test {
protected:
    movie::Result<Movie> open(const mb::Movie& m) {
        const std::string path = dir.file(std::string("m") + std::to_string(count++) + ".mov");
        m.writeFile(path);
        return Movie::open(path);
    }
    // A movie of `frames` frames at 25 fps from `start`, movie time scale 600.
    static mb::Movie movie25(int32_t start, uint32_t frames) {
        mb::Movie m;
        m.tracks.push_back(mb::timecodeTrack(kNdf25, start, frames * 100));
        return m;
    }
    testrun::TempDir dir;
    int count = 0;
};

// Why a movie did not open, for a failure's message.
std::string whyNot(const movie::Result<Movie>& m) {
    return m ? std::string("it opened") : std::string(movie::kindText(m.error().kind)) + " " + m.error().box;
}

// The first timecode track, as the modes read it.
movie::TimecodeTrack firstTrack(Movie& movie) { return movie::timecodeTracks(movie).at(0); }

// Text at a movie time, or "fail" when nothing can be read there.
std::string textAt(Movie& movie, int64_t t) {
    auto tracks = movie::timecodeTracks(movie);
    if (tracks.empty()) return "fail";
    auto shown = tracks.front().at({t, movie.duration().scale});
    return shown && *shown ? shown->text() : "fail";
}

}  // namespace

TEST_F(Reader, OpensWhatIsAMovieAndNothingElse) {
    EXPECT_FALSE(Movie::open(dir.file("missing.mov")));
    EXPECT_FALSE(Movie::open(dir.path().string()));
    std::ofstream(dir.file("empty.mov")).close();
    EXPECT_FALSE(Movie::open(dir.file("empty.mov")));
    std::ofstream(dir.file("text.mov")) << "this is not a movie at all, just some words";
    EXPECT_FALSE(Movie::open(dir.file("text.mov")));

    struct Case {
        const char* name;
        void (*change)(mb::Movie&);
        bool opens;
    };
    const Case cases[] = {
        {"ffmpeg order", [](mb::Movie&) {}, true},
        {"movie box first",
         [](mb::Movie& m) {
             m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::mdat};
         },
         true},
        {"no ftyp",
         [](mb::Movie& m) {
             m.topLevel = {mb::Part::mdat, mb::Part::moov};
         },
         true},
        {"64-bit mdat size", [](mb::Movie& m) { m.mdatLargeSize = true; }, true},
        {"last box runs to the end", [](mb::Movie& m) { m.lastBoxSizeZero = true; }, true},
        {"mdat size 0 before moov swallows it", [](mb::Movie& m) { m.setSizeField("mdat", 0); }, false},
        {"no movie box",
         [](mb::Movie& m) {
             m.topLevel = {mb::Part::ftyp, mb::Part::mdat};
         },
         false},
        {"no movie header",
         [](mb::Movie& m) {
             m.patch("moov/mvhd", 4, {'x', 'x', 'x', 'x'});
         },
         false},
        {"movie time scale 0", [](mb::Movie& m) { m.timeScale = 0; }, false},
        {"mvhd version 2", [](mb::Movie& m) { m.patch("moov/mvhd", 8, {2}); }, false},
        {"truncated movie box", [](mb::Movie& m) { m.truncateAt = m.layout().at("moov").offset + 40; }, false},
        {"track larger than the movie box", [](mb::Movie& m) { m.setSizeField("moov/trak", 1u << 30); }, false},
        {"box smaller than its header", [](mb::Movie& m) { m.setSizeField("moov/trak/mdia", 4); }, false},
    };
    for (const Case& c : cases) {
        mb::Movie m = movie25(0, 100);
        c.change(m);
        auto opened = open(m);
        EXPECT_EQ(opened.ok(), c.opens) << c.name << ": " << whyNot(opened);
    }
}

TEST_F(Reader, MovieTimeIsTheHeaderAsStored) {
    mb::Movie m = movie25(0, 100);
    m.duration = 2400;
    auto movie = open(m);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->duration().value, 2400);
    EXPECT_EQ(movie->duration().scale, 600);
    // Times are clamped into the movie, and converted exactly (down) from other scales.
    EXPECT_EQ(movie->unitsOf({-5, 600}), 0);
    EXPECT_EQ(movie->unitsOf({99999, 600}), 2400);
    EXPECT_EQ(movie->unitsOf({3, 2}), 900);  // 1.5 s
    EXPECT_EQ(movie->unitsOf({1, 1000}), 0);
    EXPECT_EQ(movie->unitsOf({INT64_MAX, 7}), 2400);
    EXPECT_EQ(movie->unitsOf({INT64_MIN, 7}), 0);
    EXPECT_EQ(movie->unitsOf({5, 0}), std::nullopt);
}

// Frame k of a 25 fps track starts at k * 24 units of 600: the frame shown is
// the one whose span holds the time, and the end shows the last frame.
TEST_F(Reader, TimecodeAtAPosition) {
    struct Case {
        int64_t t;
        const char* text;
    };
    const Case cases[] = {{0, "00:00:00:00"},    {23, "00:00:00:00"},   {24, "00:00:00:01"},  {600, "00:00:01:00"},
                          {1500, "00:00:02:12"}, {2399, "00:00:03:24"}, {2400, "00:00:03:24"}};
    // The same answers whether the media time scale equals the definition's or not.
    for (uint32_t mediaScale : {2500u, 600u, 90000u}) {
        mb::Movie m = movie25(0, 100);
        m.tracks[0].mediaTimeScale = mediaScale;
        m.tracks[0].stts = {{1, 100 * mediaScale / 25}};
        auto movie = open(m);
        ASSERT_TRUE(movie);
        ASSERT_EQ(movie->duration().value, 2400);
        for (const Case& c : cases) EXPECT_EQ(textAt(*movie, c.t), c.text) << "t=" << c.t << " M=" << mediaScale;
    }
}

TEST_F(Reader, DefinitionAndLabels) {
    struct Case {
        const char* name;
        mb::TimecodeDef def;
        int32_t start;
        uint32_t frames;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"25 from one hour", kNdf25, 90000, 100, "01:00:00:00", "01:00:03:24"},
        {"29.97 DF across a minute", kDf2997, 1798, 4, "00:00:59;28", "00:01:00;03"},
        {"59.94 DF drops four", {kTimecodeDropFrame, 60000, 1001, 60}, 3599, 2, "00:00:59;59", "00:01:00;04"},
        {"DF flag at 24 fps counts non-drop",
         {kTimecodeDropFrame, 24000, 1001, 24},
         86400,
         2,
         "01:00:00:00",
         "01:00:00:01"},
        {"24-hour flag wraps", {kTimecode24HourMax, 2500, 100, 25}, 2159950, 100, "23:59:58:00", "00:00:01:24"},
        {"no 24-hour flag counts on", kNdf25, 2159950, 100, "23:59:58:00", "24:00:01:24"},
        {"negative allowed", {kTimecodeNegativeOK, 2500, 100, 25}, -10, 20, "-00:00:00:10", "00:00:00:09"},
        {"negative not allowed", kNdf25, -10, 20, "fail", "00:00:00:09"},
    };
    for (const Case& c : cases) {
        mb::Movie m;
        m.tracks.push_back(mb::timecodeTrack(c.def, c.start, c.frames * uint32_t(c.def.frameDuration)));
        auto movie = open(m);
        ASSERT_TRUE(movie) << c.name;
        EXPECT_EQ(textAt(*movie, 0), c.first) << c.name;
        EXPECT_EQ(textAt(*movie, movie->duration().value), c.last) << c.name;
        auto read = firstTrack(*movie).definitionAt({0, 600});
        ASSERT_TRUE(read && *read) << c.name;
        const TimecodeDefinition def = **read;
        EXPECT_EQ(def.flags, c.def.flags);
        EXPECT_EQ(def.timeScale, c.def.timeScale);
        EXPECT_EQ(def.frameDuration, c.def.frameDuration);
        EXPECT_EQ(def.framesPerSecond, c.def.numberOfFrames);
    }
}

TEST_F(Reader, EditListsPlaceTheTrack) {
    // One second of empty edit, then the track from its start.
    mb::Movie m = movie25(0, 100);
    m.tracks[0].edits = {{600, -1}, {2400, 0}};
    auto movie = open(m);
    ASSERT_TRUE(movie);
    EXPECT_EQ(textAt(*movie, 0), "fail");
    EXPECT_EQ(textAt(*movie, 599), "fail");
    EXPECT_EQ(textAt(*movie, 600), "00:00:00:00");
    EXPECT_EQ(textAt(*movie, 3000), "00:00:03:24");
    // In the empty edit the definition still reads, from the first description.
    TimecodeDefinition def;
    TimecodeRecord rec;
    EXPECT_EQ(movie::firstTimecodeHandler(*movie)->read(0, &def, &rec), movie::ReadStatus::NoTimecode);
    EXPECT_EQ(def.framesPerSecond, 25);

    // An edit that starts 2.5 frames into the media: frame 2 shows first.
    mb::Movie late = movie25(0, 100);
    late.tracks[0].edits = {{2340, 250}};
    movie = open(late);
    ASSERT_TRUE(movie);
    EXPECT_EQ(textAt(*movie, 0), "00:00:00:02");
    EXPECT_EQ(textAt(*movie, 12), "00:00:00:03");  // 0.5 frame in
    EXPECT_EQ(textAt(*movie, movie->duration().value), "00:00:03:24");

    // An edit longer than the media (writers round edit durations up) holds the last frame.
    mb::Movie longer = movie25(0, 100);
    longer.tracks[0].edits = {{2410, 0}};
    movie = open(longer);
    ASSERT_TRUE(movie);
    EXPECT_EQ(textAt(*movie, 2405), "00:00:03:24");
}

TEST_F(Reader, SeveralSamplesAndDescriptions) {
    // Two samples: a break from frame 10 to one hour, and the second sample
    // described drop-frame by a second description.
    mb::Movie m;
    mb::Track t = mb::timecodeTrack(kNdf25, 0, 0);
    t.sampleDescriptions = {mb::sampleEntry({kNdf25}), mb::sampleEntry({{kTimecodeDropFrame, 30000, 1001, 30}})};
    t.samples = mb::frameSamples({0, 107892});
    t.mediaTimeScale = 30000;
    t.stts = {{1, 12000}, {1, 30030}};  // 0.4 s, then 30 frames of 29.97
    t.stsc = {{1, 1, 1}, {2, 1, 2}};    // one sample per chunk
    m.tracks.push_back(t);
    auto movie = open(m);
    ASSERT_TRUE(movie);
    EXPECT_EQ(textAt(*movie, 0), "00:00:00:00");
    EXPECT_EQ(textAt(*movie, 239), "00:00:00:09");  // 0.398 s at 25 fps
    EXPECT_EQ(textAt(*movie, 240), "01:00:00;00");
    EXPECT_EQ(textAt(*movie, movie->duration().value), "01:00:00;29");
}

TEST_F(Reader, FirstTimecodeTrackInTrackOrder) {
    mb::Movie m;
    m.tracks.push_back(mb::videoTrack(2500, 100, 100));
    m.tracks.push_back(mb::timecodeTrack(kNdf25, 90000, 10000));  // disabled, as FFmpeg writes it
    m.tracks.push_back(mb::timecodeTrack(kNdf25, 0, 10000));
    auto movie = open(m);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->tracksOfMediaType(movie::QTMediaTypeTimeCode).size(), 2u);
    EXPECT_EQ(&firstTrack(*movie).track(), &movie->tracks()[1]);
    EXPECT_EQ(textAt(*movie, 0), "01:00:00:00");

    mb::Movie none;
    none.tracks.push_back(mb::videoTrack(2500, 100, 100));
    movie = open(none);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie::firstTimecodeHandler(*movie), nullptr);
    EXPECT_TRUE(movie::timecodeTracks(*movie).empty());
}

// Reads that cannot be answered fail; the definition still reads where it can.
TEST_F(Reader, UnreadableTimecodes) {
    struct Case {
        const char* name;
        void (*change)(mb::Movie&);
        bool definitionReads;
    };
    const Case cases[] = {
        {"sample data in another file", [](mb::Movie& m) { m.tracks[0].selfContained = false; }, true},
        {"frame duration 0",
         [](mb::Movie& m) {
             m.tracks[0].sampleDescriptions = {mb::sampleEntry({{0, 2500, 0, 25}})};
         },
         true},
        {"frames per second 0",
         [](mb::Movie& m) {
             m.tracks[0].sampleDescriptions = {mb::sampleEntry({{0, 2500, 100, 0}})};
         },
         true},
        {"negative time scale",
         [](mb::Movie& m) {
             m.tracks[0].sampleDescriptions = {mb::sampleEntry({{0, -2500, 100, 25}})};
         },
         true},
        {"sample of 8 bytes",
         [](mb::Movie& m) {
             m.tracks[0].samples = {mb::concat({mb::be32(0), mb::be32(0)})};
         },
         true},
        {"chunk offset past the file",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stco", 16, 0x7fffffff); }, true},
        {"entry too short for a definition",
         [](mb::Movie& m) {
             mb::Bytes entry = mb::sampleEntry({kNdf25});
             entry.resize(30);
             entry[3] = 30;  // a size that tells the truth about a short entry
             m.tracks[0].sampleDescriptions = {entry};
         },
         false},
        {"sample tables disagree",
         [](mb::Movie& m) {
             m.tracks[0].stts = {{2, 5000}};
         },
         false},
        {"stsc description 0",
         [](mb::Movie& m) {
             m.tracks[0].stsc = {{1, 1, 0}};
         },
         false},
        {"absurd sample count", [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stsz", 16, 0xffffffff); },
         false},
        {"absurd description count",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stsd", 12, 0x40000000); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Movie m = movie25(0, 100);
        c.change(m);
        auto movie = open(m);
        ASSERT_TRUE(movie) << c.name;
        auto* handler = movie::firstTimecodeHandler(*movie);
        ASSERT_NE(handler, nullptr) << c.name;
        TimecodeDefinition def;
        TimecodeRecord rec;
        EXPECT_NE(handler->read(0, &def, &rec), movie::ReadStatus::Ok) << c.name;
        EXPECT_EQ(handler->read(0, &def, nullptr) == movie::ReadStatus::Ok, c.definitionReads) << c.name;
        EXPECT_EQ(textAt(*movie, 0), "fail") << c.name;
    }
}

// Other tracks' sample tables are skipped by their sizes, never read.
TEST_F(Reader, ReadsOnlyWhatTheAnswerNeeds) {
    mb::Movie m = movie25(0, 180000);
    m.tracks.push_back(mb::videoTrack(2500, 180000, 100));  // ~1.4 MB of tables
    for (int i = 0; i < 4; ++i) m.tracks.push_back(mb::soundTrack(48000, 140000, 1024));
    const std::string path = dir.file("long.mov");
    m.writeFile(path);
    ASSERT_GT(std::filesystem::file_size(path), 4u << 20);
    auto movie = Movie::open(path);
    ASSERT_TRUE(movie);
    EXPECT_EQ(textAt(*movie, 0), "00:00:00:00");
    EXPECT_EQ(textAt(*movie, movie->duration().value), "01:59:59:24");
    EXPECT_LT(movie->file().bytesRead(), 16u << 10);
}

// Track headers come from a window read at each track, not a read a box
// (11 a track made 1,000 tracks 9.7 x the empty program): small tracks one
// after the other come many to a read, a track past large tables costs one,
// and one whose edit list lies between its header boxes two. The windows'
// ends fall anywhere in the small tracks, so every track is checked.
TEST_F(Reader, TrackHeadersInFewReads) {
    struct Case {
        const char* name;
        mb::Movie movie;
        uint64_t mediaDuration;  // of each sound track
        uint64_t maxReads;
    };
    auto largeTables = [] {
        mb::Movie m = mb::manyTracks(0);
        for (int i = 0; i < 64; ++i) {
            mb::Track t = mb::soundTrack(48000, 16384, 1024);  // 128 KiB of tables
            t.edits = {mb::Edit{600, 0}};
            m.tracks.insert(m.tracks.begin(), std::move(t));
        }
        return m;
    };
    Case cases[] = {
        {"1,000 small tracks", mb::manyTracks(1000), 16 * 12000, 48},
        {"large tables", largeTables(), 16384 * 1024, 64 + 16},
        {"long edit lists", mb::manyLongEditLists(64, 20000), 1024, 2 * 64 + 16},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sound = c.movie.tracks.size() - 1;
        auto movie = open(c.movie);
        ASSERT_TRUE(movie) << whyNot(movie);
        EXPECT_LE(movie->file().reads(), c.maxReads);
        ASSERT_EQ(movie->tracks().size(), sound + 1);
        for (size_t i = 0; i < sound; ++i) {
            const movie::Track& t = movie->tracks()[i];
            ASSERT_EQ(t.trackID, i + 1) << i;
            ASSERT_EQ(t.handlerType, mb::fourcc("soun")) << i;
            ASSERT_EQ(t.mediaTimeScale, 48000u) << i;
            ASSERT_EQ(t.mediaDuration, c.mediaDuration) << i;
            ASSERT_TRUE(t.hasEditList) << i;
            ASSERT_TRUE(t.hasMinf) << i;
        }
        EXPECT_EQ(movie->tracks().back().handlerType, mb::fourcc("tmcd"));
        EXPECT_EQ(textAt(*movie, 1500), "01:00:02:12");
    }
}

TEST_F(Reader, FilesOver4GiB) {
    mb::Movie m = movie25(90000, 100);
    m.mdatPadding = 5ull << 30;  // a hole: costs no disk
    const std::string path = dir.file("big.mov");
    m.writeFile(path);
    ASSERT_GT(std::filesystem::file_size(path), 5ull << 30);
    auto movie = Movie::open(path);
    ASSERT_TRUE(movie);
    EXPECT_EQ(textAt(*movie, 0), "01:00:00:00");
    EXPECT_EQ(textAt(*movie, 2400), "01:00:03:24");
}

TEST(BoxHeader, Rules) {
    testrun::TempDir dir;
    struct Case {
        const char* name;
        mb::Bytes bytes;
        uint64_t parentEnd;
        std::optional<uint64_t> size;  // nullopt: refused
        uint64_t headerSize;
    };
    const Case cases[] = {
        {"plain", mb::box(mb::fourcc("free"), mb::Bytes(8)), 16, 16, 8},
        {"64-bit size", mb::concat({mb::be32(1), mb::be32(mb::fourcc("free")), mb::be64(24), mb::Bytes(8)}), 24, 24,
         16},
        {"64-bit size cut off", mb::concat({mb::be32(1), mb::be32(mb::fourcc("free")), mb::be32(0)}), 12, {}, 0},
        {"size 0 runs to the parent's end", mb::concat({mb::be32(0), mb::be32(mb::fourcc("mdat")), mb::Bytes(20)}),
         28, 28, 8},
        {"smaller than its header", mb::concat({mb::be32(7), mb::be32(mb::fourcc("free"))}), 8, {}, 0},
        {"larger than its parent",
         mb::concat({mb::be32(64), mb::be32(mb::fourcc("free")), mb::Bytes(8)}),
         16,
         {},
         0},
        {"64-bit size larger than the file",
         mb::concat({mb::be32(1), mb::be32(mb::fourcc("free")), mb::be64(~0ull), mb::Bytes(8)}),
         24,
         {},
         0},
        {"fewer than 8 bytes left", mb::Bytes{0, 0, 0, 0}, 4, {}, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("box");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        auto file = movie::File::open(path);
        ASSERT_TRUE(file);
        // The same rules for a header read from a file and from bytes in memory.
        const mb::Bytes parent(c.bytes.begin(),
                               c.bytes.begin() + long(std::min<uint64_t>(c.parentEnd, c.bytes.size())));
        for (auto h : {movie::readBoxHeader(*file, 0, c.parentEnd),
                       movie::readBoxHeader(std::as_bytes(std::span(parent)), 0)}) {
            ASSERT_EQ(h.has_value(), c.size.has_value()) << c.name;
            if (h) {
                EXPECT_EQ(h->size, *c.size) << c.name;
                EXPECT_EQ(h->headerSize, c.headerSize) << c.name;
            }
        }
    }
}

namespace {

// A timecode track of several samples, each `delta` media units long.
mb::Track samplesTrack(const mb::TimecodeDef& def, std::vector<int32_t> frames, uint32_t delta) {
    mb::Track t = mb::timecodeTrack(def, 0, delta);
    t.samples.clear();
    for (int32_t f : frames) t.samples.push_back(mb::be32(uint32_t(f)));
    t.stts = {{uint32_t(frames.size()), delta}};
    return t;
}

std::vector<TimecodeRun> allRuns(const movie::TimecodeMediaHandler& h) {
    std::vector<TimecodeRun> runs;
    auto status = h.forEachRun([&](const TimecodeRun& r) {
        runs.push_back(r);
        return true;
    });
    EXPECT_TRUE(status.ok()) << movie::kindText(status.error().kind) << " " << status.error().box;
    return runs;
}

std::string textOf(int64_t frame, const TimecodeDefinition& def) {
    auto rec = recordOfFrameNumber(frame, def);
    return rec ? timecodeText(def, *rec) : "fail";
}

}  // namespace

// The walk over all runs and the forward read agree at every unit of the
// movie, its end included, on tracks cut up by samples and edits.
TEST_F(Reader, RunsAreWhatTheForwardReadShows) {
    struct Case {
        const char* name;
        std::function<void(mb::Movie&)> make;
        std::vector<std::pair<int64_t, const char*>> spots;  // (movie unit, text shown)
    };
    const auto one = [](mb::Movie& m) { m.tracks.push_back(mb::timecodeTrack(kNdf25, 0, 2500)); };
    const auto entryASample = [](mb::Movie& m) {
        std::vector<int32_t> frames;
        for (int32_t i = 0; i < 400; ++i) frames.push_back(i % 90 < 60 ? 1000 + i : 90000 + 3 * i);
        mb::Track t = samplesTrack(kNdf25, frames, 100);
        t.sampleDescriptions.push_back(mb::sampleEntry({{0, 3000, 100, 30}}));
        t.stts.clear();
        for (uint32_t i = 0; i < 400; ++i)
            t.stts.push_back({1, i == 399 || i % 37 == 5 ? 0u : i % 11 == 0 ? 50u : i % 13 == 0 ? 170u : 100u});
        t.stsc = {{1, 1, 1}, {150, 3, 1}, {170, 2, 2}, {200, 1, 2}, {230, 1, 1}};
        t.sampleSizeTable = true;
        t.chunkGap = 8;
        m.tracks.push_back(t);
    };
    const Case cases[] = {
        {"a break forward",
         [](mb::Movie& m) {
             m.tracks.push_back(samplesTrack(kNdf25, {0, 90000}, 2500));
         },
         {{599, "00:00:00:24"}, {600, "01:00:00:00"}, {1200, "01:00:00:24"}}},
        {"back, and a label shown twice",
         [](mb::Movie& m) {
             m.tracks.push_back(samplesTrack(kNdf25, {100, 50, 100}, 500));
         },
         {{0, "00:00:04:00"}, {120, "00:00:02:00"}, {240, "00:00:04:00"}, {360, "00:00:04:04"}}},
        {"empty edits first and between",
         [&](mb::Movie& m) {
             one(m);
             m.tracks[0].edits = {{300, -1}, {300, 0}, {300, -1}, {300, 1250}};
         },
         {{299, "fail"},
          {300, "00:00:00:00"},
          {599, "00:00:00:12"},
          {600, "fail"},
          {900, "00:00:00:12"},
          {1200, "00:00:00:24"}}},
        {"a dwell, then the media",
         [&](mb::Movie& m) {
             one(m);
             m.tracks[0].edits = {{600, 1250, 0}, {600, 0}};
         },
         {{0, "00:00:00:12"}, {599, "00:00:00:12"}, {600, "00:00:00:00"}}},
        {"double speed",
         [&](mb::Movie& m) {
             one(m);
             m.tracks[0].edits = {{300, 0, 0x20000}};
         },
         {{12, "00:00:00:01"}, {150, "00:00:00:12"}, {300, "00:00:00:24"}}},
        {"half speed",
         [&](mb::Movie& m) {
             one(m);
             m.tracks[0].edits = {{1200, 0, 0x8000}};
         },
         {{47, "00:00:00:00"}, {48, "00:00:00:01"}, {1200, "00:00:00:24"}}},
        {"an edit past its media holds the last frame",
         [&](mb::Movie& m) {
             one(m);
             m.tracks[0].edits = {{900, 0}};
         },
         {{599, "00:00:00:24"}, {600, "00:00:00:24"}, {900, "00:00:00:24"}}},
        {"the track ends before the movie",
         [&](mb::Movie& m) {
             one(m);
             m.duration = 1200;
         },
         {{599, "00:00:00:24"}, {600, "fail"}, {1200, "00:00:00:24"}}},
        {"media past the movie's end is never shown",
         [&](mb::Movie& m) {
             m.tracks.push_back(mb::timecodeTrack(kNdf25, 0, 5000));
             m.duration = 300;
         },
         {{299, "00:00:00:12"}, {300, "00:00:00:12"}}},
        {"the same media twice",
         [&](mb::Movie& m) {
             one(m);
             m.tracks[0].edits = {{600, 0}, {600, 0}};
         },
         {{599, "00:00:00:24"}, {600, "00:00:00:00"}, {1200, "00:00:00:24"}}},
        // 4 frames of 29.97 end at 80.08 units of 600: the last unit, 80, lies
        // past them, and the end shows frame 3, not a fifth frame.
        {"frames that end between two movie units",
         [](mb::Movie& m) { m.tracks.push_back(mb::timecodeTrack(kDf2997, 1798, 4 * 1001)); },
         {{60, "00:01:00;02"}, {80, "00:01:00;03"}, {81, "00:01:00;03"}}},
        {"one sample per frame with a jump",
         [](mb::Movie& m) {
             std::vector<int32_t> frames;
             for (int32_t i = 0; i < 50; ++i) frames.push_back(i < 25 ? i : 1000 + i);
             m.tracks.push_back(samplesTrack(kNdf25, frames, 100));
             m.tracks[0].stsc = {{1, 7, 1}};  // chunks of 7 samples
         },
         {{599, "00:00:00:24"}, {600, "00:00:41:00"}, {1200, "00:00:41:24"}}},
        {"one sample per frame, an edit past them",
         [](mb::Movie& m) {
             std::vector<int32_t> frames;
             for (int32_t i = 0; i < 50; ++i) frames.push_back(100 + i);
             m.tracks.push_back(samplesTrack(kNdf25, frames, 100));
             m.tracks[0].edits = {{1500, 0}};
         },
         {{1199, "00:00:05:24"}, {1200, "00:00:05:24"}, {1500, "00:00:05:24"}}},
        // Stretches of equal samples in a chunk, where a run's end is carried
        // from sample to sample: several samples to a movie unit, a change of
        // delta and a jump inside a chunk.
        {"one sample per frame, several to a movie unit",
         [](mb::Movie& m) {
             std::vector<int32_t> frames;
             for (int32_t i = 0; i < 80; ++i) frames.push_back(i < 40 ? i : 1000 + i);
             m.timeScale = 10;
             m.tracks.push_back(samplesTrack(kNdf25, frames, 100));
             m.tracks[0].stts = {{37, 100}, {43, 50}};
             m.tracks[0].stsc = {{1, 16, 1}};
         },
         {}},
        {"one sample per frame at 1.5 times from a media offset, past the media",
         [](mb::Movie& m) {
             std::vector<int32_t> frames;
             for (int32_t i = 0; i < 60; ++i) frames.push_back(1798 + i);
             m.tracks.push_back(samplesTrack(kDf2997, frames, 1001));
             m.tracks[0].stsc = {{1, 16, 1}};
             m.tracks[0].edits = {{800, 5005, 0x18000}};
         },
         {{0, "00:01:00;05"}, {800, "00:01:01;29"}}},
        // Tables of an entry a sample, as the walk's fast path reads them
        // (more samples than it reads one by one), whose entries change among
        // the samples: deltas, samples of duration 0 (the last one too),
        // chunks of one and of several samples, a second definition, sizes
        // from a table, gaps between chunks; edits cut them, one at 1.5
        // times, the last past the media. Then several samples to a unit.
        {"an entry a sample, and what changes among them",
         [&](mb::Movie& m) {
             entryASample(m);
             m.tracks[0].edits = {{3000, 0}, {2400, 15000, 0x18000}, {4000, 26000}};
         },
         {}},
        {"an entry a sample, several to a movie unit",
         [&](mb::Movie& m) {
             m.timeScale = 10;
             entryASample(m);
             m.tracks[0].edits = {{50, 0}, {40, 15000, 0x18000}, {70, 26000}};
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Movie m;
        c.make(m);
        auto movie = open(m);
        ASSERT_TRUE(movie);
        const auto* h = movie::firstTimecodeHandler(*movie);
        ASSERT_NE(h, nullptr);
        const int64_t duration = movie->duration().value;
        const auto runs = allRuns(*h);
        ASSERT_FALSE(runs.empty());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_LT(runs[i].begin, runs[i].end);
            EXPECT_GE(runs[i].begin, i ? runs[i - 1].end : 0);
        }
        EXPECT_LE(runs.back().end, duration);
        size_t k = 0;
        for (int64_t T = 0; T <= duration; ++T) {
            while (k < runs.size() && runs[k].end <= T) ++k;
            const bool atEnd = T == duration;
            const TimecodeRun* expected = atEnd                                   ? &runs.back()
                                          : k < runs.size() && runs[k].begin <= T ? &runs[k]
                                                                                  : nullptr;
            auto got = h->runAt(T);
            ASSERT_TRUE(got.ok()) << T;
            ASSERT_EQ(got->has_value(), expected != nullptr) << T;
            const std::string text = textAt(*movie, T);
            if (!expected) {
                EXPECT_EQ(text, "fail") << T;
                continue;
            }
            EXPECT_EQ((*got)->begin, expected->begin) << T;
            EXPECT_EQ((*got)->end, expected->end) << T;
            const int64_t frame = atEnd ? frameBeforeEnd(*expected) : frameAt(*expected, T);
            EXPECT_EQ(movie::TimecodeMediaHandler::frameShown(**got, T), frame) << T;
            EXPECT_EQ(text, textOf(frame, expected->def)) << T;
        }
        for (const auto& [T, text] : c.spots) EXPECT_EQ(textAt(*movie, T), text) << T;
    }
}

// The walk reads sample values chunk by chunk, and a walk that would cost more
// than any real track is refused.
TEST_F(Reader, RunWalkIsBulkAndBounded) {
    std::vector<int32_t> frames(180000);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = int32_t(i * 3);  // a jump at every frame
    mb::Movie m;
    m.tracks.push_back(samplesTrack(kNdf25, frames, 100));
    auto movie = open(m);
    ASSERT_TRUE(movie);
    const auto* h = movie::firstTimecodeHandler(*movie);
    const uint64_t before = movie->file().reads();
    size_t seen = 0;
    ASSERT_TRUE(h->forEachRun([&](const TimecodeRun& r) {
                     EXPECT_EQ(r.startFrame, int64_t(seen) * 3);
                     ++seen;
                     return true;
                 }).ok());
    EXPECT_EQ(seen, frames.size());
    EXPECT_LT(movie->file().reads() - before, frames.size() * 4 / 4096 + 16);

    // Stopping early stops.
    seen = 0;
    ASSERT_TRUE(h->forEachRun([&](const TimecodeRun&) { return ++seen < 3; }).ok());
    EXPECT_EQ(seen, 3u);

    // 60,000 edits each replaying the whole 180,000-sample table.
    mb::Movie hostile = m;
    hostile.tracks[0].edits.assign(60000, mb::Edit{7200 * 600, 0});
    movie = open(hostile);
    ASSERT_TRUE(movie);
    auto status = movie::firstTimecodeHandler(*movie)->forEachRun([](const TimecodeRun&) { return true; });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, movie::ErrorKind::TooLarge);
}

// The walk takes the values of a chunk many at a time from the window that
// holds them: where a chunk runs on past the window's end (5 MiB of values in
// one chunk, or chunks of 7 apart), each value still comes from its sample.
TEST_F(Reader, ChunksAcrossTheEndOfAWindow) {
    std::vector<int32_t> frames((5u << 20) / 4);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = int32_t(i * 3);
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "chunks of 7 apart" : "one chunk");
        mb::Movie m;
        m.tracks.push_back(samplesTrack(kNdf25, frames, 100));
        if (apart) {
            m.tracks[0].stsc = {{1, 7, 1}};
            m.tracks[0].chunkGap = 5;
        }
        auto movie = open(m);
        ASSERT_TRUE(movie);
        size_t seen = 0, wrong = 0;
        ASSERT_TRUE(movie::firstTimecodeHandler(*movie)
                        ->forEachRun([&](const TimecodeRun& r) {
                            if (r.startFrame != int64_t(seen) * 3 && wrong++ == 0) ADD_FAILURE() << "run " << seen;
                            ++seen;
                            return true;
                        })
                        .ok());
        EXPECT_EQ(seen, frames.size());
        EXPECT_EQ(wrong, 0u);
    }
}

// Values that jump between two places reuse their windows; scattered ones are
// read one by one, with no window mapped for them.
TEST_F(Reader, SampleValuesThroughWindowsThatDoNotThrash) {
    constexpr uint32_t kSamples = 1u << 16;
    struct Case {
        mb::Spread spread;
        uint64_t span;
        uint64_t maxMappings;  // the movie box's, and the windows'
    } cases[] = {{mb::Spread::alternating, 16u << 20, 1 + 2}, {mb::Spread::scattered, 4ull << 30, 1 + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spread == mb::Spread::scattered ? "scattered" : "alternating");
        auto movie = open(mb::spreadSamples(kSamples, c.span, c.spread));
        ASSERT_TRUE(movie);
        const auto runs = allRuns(*movie::firstTimecodeHandler(*movie));
        ASSERT_EQ(runs.size(), kSamples);
        for (uint32_t i = 0; i < kSamples; i += 997) {
            const bool held = c.spread == mb::Spread::alternating && i % 2 == 0;
            ASSERT_EQ(runs[i].startFrame, held ? 90000 : 0) << i;
        }
        EXPECT_LE(movie->file().mappings(), c.maxMappings);
        EXPECT_LE(movie->file().reads(), c.spread == mb::Spread::scattered ? kSamples + 64 : 2 * 64 + 64);
    }
}

namespace {

// Writes `value` over field `at` (byte 0, 4 or 8) of every stsc entry of the
// movie's first track, in the file itself.
void rewriteStsc(const std::string& path, const mb::Movie& m, size_t at, uint32_t value) {
    const mb::BoxPos stsc = m.layout().at("moov/trak/mdia/minf/stbl/stsc");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const mb::Bytes v = mb::be32(value);
    for (uint64_t e = stsc.offset + 16; e + 12 <= stsc.end(); e += 12)
        ASSERT_EQ(::pwrite(fd, v.data(), 4, off_t(e + at)), 4);
    ::close(fd);
}

}  // namespace

// A file rewritten after its tables were checked: the fields read again from
// it (stsc's, here) give errors where they are used, never an index past the
// descriptions, a division by zero or a chunk past the table.
TEST_F(Reader, TablesRewrittenAfterTheirCheckGiveErrors) {
    std::vector<int32_t> frames(10000);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = int32_t(i * 25);
    mb::Movie m;
    m.tracks.push_back(samplesTrack(kNdf25, frames, 2500));
    for (uint32_t c = 1; c <= frames.size(); ++c) m.tracks[0].stsc.push_back({c, 1, 1});  // an entry a chunk
    struct Rewrite {
        const char* name;
        size_t field;
        uint32_t value;
        bool readsFail;  // where every read needs the field
    };
    const Rewrite rewrites[] = {
        {"description indexes 0x7fffffff", 8, 0x7fffffff, true},
        {"description indexes 0", 8, 0, true},
        {"samples per chunk 0", 4, 0, false},
        {"first chunks 0", 0, 0, false},
        {"first chunks past the table", 0, 0xffffffff, false},
    };
    for (const Rewrite& r : rewrites) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(std::string("rewritten") + std::to_string(count++) + ".mov");
        m.writeFile(path);
        auto movie = Movie::open(path);
        ASSERT_TRUE(movie);
        const auto* h = movie::firstTimecodeHandler(*movie);
        ASSERT_EQ(textAt(*movie, 0), "00:00:00:00");  // the tables checked
        rewriteStsc(path, m, r.field, r.value);
        for (int64_t T : {int64_t{0}, int64_t{600} * 5000 + 300, movie->duration().value}) {
            const std::string text = textAt(*movie, T);
            if (r.readsFail) {
                EXPECT_EQ(text, "fail") << T;
            }
            (void)h->runAt(T);
        }
        const auto walk = h->forEachRun([](const TimecodeRun&) { return true; });
        if (r.readsFail) {
            EXPECT_FALSE(walk.ok());
        }
    }
}

// A file cut short under its mappings reads as zeros there and says so; a
// SIGBUS that is no fault in a mapping of ours kills as it did.
TEST_F(Reader, FileCutShortWhileReadSaysSo) {
    const mb::Movie m = mb::spreadSamples(1u << 16, 1u << 20, mb::Spread::alternating);
    auto movie = open(m);
    ASSERT_TRUE(movie);
    const auto* h = movie::firstTimecodeHandler(*movie);
    ASSERT_EQ(textAt(*movie, 600 + 300), "00:00:00:12");
    EXPECT_FALSE(movie->file().changed());
    // the movie box (its chunk offsets) and the samples after the first MiB gone
    ASSERT_EQ(::truncate(movie->path().c_str(), off_t(m.layout().at("moov").offset + 4096)), 0);
    (void)h->forEachRun([](const TimecodeRun&) { return true; });
    (void)textAt(*movie, 60000 * 600);
    EXPECT_TRUE(movie->file().changed());

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // the sanitizers' own handler reports a SIGBUS and exits
    auto diedOfBusError = [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
               (testrun::kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0);
    };
    const std::string other = dir.file("not-a-movie");
    EXPECT_EXIT(
        {
            auto again = Movie::open(movie->path());  // the handler in place
            const int fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, 8192) != 0) std::_Exit(2);
            auto* p = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
            if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(2);
            std::_Exit(p[4096] == 0 ? 0 : 3);
        },
        diedOfBusError, "");
    EXPECT_EXIT(
        {
            auto again = Movie::open(movie->path());
            ::raise(SIGBUS);
            std::_Exit(0);
        },
        diedOfBusError, "");
}

// The picture track's samples as ffprobe lists its packets (without edit
// lists: raw decode and composition times), on movies other writers made.
TEST(PictureSamples, AgreeWithFfprobe) {
    for (const char* name :
         {"grab-h264.mov", "grab-prores.mov", "grab-mjpeg.mov", "grab-cut.mov", "grab-offset.mov"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(FIXTURE_DIR) + "/" + name;
        auto movie = Movie::open(path);
        ASSERT_TRUE(movie);
        const movie::Track* video = nullptr;
        for (const auto& t : movie->tracks())
            if (t.handlerType == movie::QTMediaTypeVideo && t.enabled() && !video) video = &t;
        ASSERT_NE(video, nullptr);
        auto samples = movie::PictureSamples::of(*movie, *video);
        ASSERT_TRUE(samples.ok());
        const auto probe = testrun::run("/usr/bin/ffprobe",
                                        {"-v", "error", "-ignore_editlist", "1", "-select_streams", "v:0",
                                         "-show_entries", "packet=pts,dts,size,pos,flags", "-of", "csv=p=0", path});
        ASSERT_EQ(probe.status, 0);
        std::istringstream lines(probe.out);
        std::string line;
        std::vector<movie::PictureSample> ours;
        ASSERT_TRUE(samples
                        ->forEach([&](const movie::PictureSample& s) {
                            ours.push_back(s);
                            return true;
                        })
                        .ok());
        size_t i = 0;
        for (; std::getline(lines, line); ++i) {
            ASSERT_LT(i, ours.size());
            long long pts, dts, size, pos;
            char key;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%c", &pts, &dts, &size, &pos, &key), 5)
                << line;
            const auto& s = ours[i];
            EXPECT_EQ(s.decodeTime, dts) << i;
            EXPECT_EQ(s.decodeTime + s.compositionOffset, pts) << i;
            EXPECT_EQ(s.size, size) << i;
            EXPECT_EQ(int64_t(s.offset), pos) << i;
            EXPECT_EQ(s.sync, key == 'K') << i;
        }
        EXPECT_EQ(i, ours.size());
        EXPECT_EQ(samples->count(), ours.size());
        auto last = samples->at(ours.size() - 1);
        ASSERT_TRUE(last.ok());
        EXPECT_EQ(last->offset, ours.back().offset);
    }
}

// A sample whose bytes lie past the end of the file is an error, never
// another frame; so is a table that contradicts itself.
TEST_F(Reader, PictureSamplesRefuseWhatTheFileDoesNotHold) {
    struct Case {
        const char* name;
        std::function<void(mb::Movie&)> change;
        movie::ErrorKind kind;
    };
    const Case cases[] = {
        {"chunk past the end",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stco", 16 + 4 * 9, 0x7fffff00); },
         movie::ErrorKind::Truncated},
        {"sample larger than the file",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stsz", 20 + 4 * 3, 0xfffffff0); },
         movie::ErrorKind::Truncated},
        {"stsz counts more samples than stts",
         [](mb::Movie& m) {
             m.tracks[0].stts = {{9, 100}};
         },
         movie::ErrorKind::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Movie m;
        m.tracks.push_back(mb::videoTrack(2500, 10, 100));
        c.change(m);
        auto movie = open(m);
        ASSERT_TRUE(movie);
        auto samples = movie::PictureSamples::of(*movie, movie->tracks()[0]);
        ASSERT_FALSE(samples.ok());
        EXPECT_EQ(samples.error().kind, c.kind);
    }
    mb::Movie good;
    good.tracks.push_back(mb::videoTrack(2500, 10, 100));
    auto movie = open(good);
    ASSERT_TRUE(movie);
    EXPECT_TRUE(movie::PictureSamples::of(*movie, movie->tracks()[0]).ok());
}

namespace {

// The samples of the first enabled video track, in decode order.
std::vector<movie::PictureSample> pictureSamples(Movie& m) {
    std::vector<movie::PictureSample> out;
    for (const auto& t : m.tracks()) {
        if (t.handlerType != movie::QTMediaTypeVideo || !t.enabled()) continue;
        auto s = movie::PictureSamples::of(m, t);
        EXPECT_TRUE(s.ok());
        if (!s) break;
        EXPECT_TRUE(s->forEach([&](const movie::PictureSample& p) {
                         out.push_back(p);
                         return true;
                     }).ok());
        break;
    }
    return out;
}

}  // namespace

// The same pictures and timecode written by ffmpeg plainly and as fragments
// (one moof per key frame, with and without separate moofs per track, with
// the moof as the base of data offsets): every answer the same, and the
// fragments' samples where ffprobe finds its packets.
TEST(Fragments, AnswerAsThePlainMovieDoes) {
    testrun::TempDir dir;
    auto make = [&](const std::string& name, std::vector<std::string> flags) {
        std::vector<std::string> args =
            {"-v",   "error", "-y", "-f", "lavfi",     "-i",         "testsrc=size=64x36:rate=25:duration=3.2",
             "-c:v", "mpeg4", "-g", "10", "-timecode", "10:00:00:00"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(dir.file(name));
        EXPECT_EQ(testrun::run("/usr/bin/ffmpeg", args).status, 0) << name;
        return dir.file(name);
    };
    const std::string plain = make("plain.mov", {});
    auto reference = Movie::open(plain);
    ASSERT_TRUE(reference);
    const auto referenceSamples = pictureSamples(*reference);
    ASSERT_EQ(referenceSamples.size(), 80u);
    for (const auto& [name, flags] : std::vector<std::pair<std::string, std::string>>{
             {"frag.mov", "frag_keyframe+empty_moov"},
             {"separate.mov", "frag_keyframe+empty_moov+separate_moof"},
             {"base.mp4", "frag_keyframe+empty_moov+default_base_moof"}}) {
        // The same file without its index at the end (mfro cut off), as
        // writers that write no index leave it: the same answers.
        const std::string indexed = make(name, {"-movflags", flags});
        const std::string walked = dir.file("walked-" + name);
        std::filesystem::copy_file(indexed, walked);
        std::filesystem::resize_file(walked, std::filesystem::file_size(walked) - 16);
        for (const std::string& path : {indexed, walked}) {
            SCOPED_TRACE(path);
            auto movie = Movie::open(path);
            ASSERT_TRUE(movie);
            EXPECT_TRUE(movie->fragmented());
            EXPECT_EQ(movie->duration().value * reference->duration().scale,
                      reference->duration().value * movie->duration().scale);
            for (int64_t ms : {0, 399, 400, 1999, 3199, 3200, 9999}) {
                const int64_t t = ms * movie->duration().scale / 1000;
                const int64_t r = ms * reference->duration().scale / 1000;
                EXPECT_EQ(textAt(*movie, t), textAt(*reference, r)) << ms << " ms";
            }
            const auto samples = pictureSamples(*movie);
            ASSERT_EQ(samples.size(), referenceSamples.size());
            for (size_t i = 0; i < samples.size(); ++i) {
                EXPECT_EQ(samples[i].size, referenceSamples[i].size) << i;
                EXPECT_EQ(samples[i].decodeTime, referenceSamples[i].decodeTime) << i;
                EXPECT_EQ(samples[i].sync, referenceSamples[i].sync) << i;
            }
            const auto probe = testrun::run("/usr/bin/ffprobe",
                                            {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos",
                                             "-of", "csv=p=0", path});
            std::istringstream lines(probe.out);
            std::string line;
            for (size_t i = 0; std::getline(lines, line) && i < samples.size(); ++i)
                EXPECT_EQ(std::to_string(samples[i].offset), line) << i;
        }
    }
}

namespace {

// A fragmented movie as a recorder writes one: the movie box with empty
// tables and mvex, then a moof and its mdat per second. Track 1 is the
// timecode (a sample of 1 s per fragment: 01:00:00:00, 01:00:01:00, ...),
// track 2 video (5 samples of 8 bytes per fragment); each mdat holds the
// timecode sample first. Data offsets count from the moof.
mb::Movie recordedMovie(uint32_t seconds, uint32_t lastVideoOffsetShift = 0, uint32_t mdatPadding = 0) {
    mb::Movie m;
    m.topLevel = {mb::Part::ftyp, mb::Part::moov};
    mb::Track tc = mb::timecodeTrack(kNdf25, 0, 2500);
    tc.samples.clear();
    m.tracks.push_back(tc);
    m.tracks.push_back(mb::videoTrack(2500, 0, 500));
    auto trex = [](uint32_t id) {
        return mb::fullBox(mb::fourcc("trex"), 0, 0,
                           mb::concat({mb::be32(id), mb::be32(1), mb::be32(0), mb::be32(0), mb::be32(0)}));
    };
    m.extraMoovBoxes.push_back({mb::fourcc("mvex"), mb::concat({trex(1), trex(2)})});
    // tfhd: default-base-is-moof, a default duration and size; tfdt; trun with a data offset.
    auto traf = [](uint32_t id, uint32_t duration, uint32_t size, uint64_t decode, uint32_t count,
                   uint32_t offset) {
        return mb::box(mb::fourcc("traf"),
                       mb::concat({mb::fullBox(mb::fourcc("tfhd"), 0, 0x020018,
                                               mb::concat({mb::be32(id), mb::be32(duration), mb::be32(size)})),
                                   mb::fullBox(mb::fourcc("tfdt"), 1, 0, mb::be64(decode)),
                                   mb::fullBox(mb::fourcc("trun"), 0, 0x1,
                                               mb::concat({mb::be32(count), mb::be32(offset)}))}));
    };
    for (uint32_t f = 0; f < seconds; ++f) {
        auto moof = [&](uint32_t size) {
            const uint32_t data = size + 8;  // the mdat's payload
            const uint32_t shift = f + 1 == seconds ? lastVideoOffsetShift : 0;
            return mb::concat({mb::fullBox(mb::fourcc("mfhd"), 0, 0, mb::be32(f + 1)),
                               traf(1, 2500, 4, 2500 * f, 1, data),
                               traf(2, 500, 8, 2500 * f, 5, data + 4 + shift)});
        };
        const mb::Bytes payload = moof(uint32_t(moof(0).size() + 8));
        mb::Bytes mdat = mb::be32(uint32_t(25 * 3600 + 25 * f));
        mdat.resize(4 + 5 * 8 + mdatPadding, uint8_t(f));
        m.topLevel.push_back(mb::RawBox{mb::fourcc("moof"), payload});
        m.topLevel.push_back(mb::RawBox{mb::fourcc("mdat"), mdat});
    }
    return m;
}

}  // namespace

// The boxes after the movie box are walked by their headers, read: none is
// mapped (a map and an unmap a box cost 4.4 s on a million boxes a mapping
// window apart), and a box costs a read.
TEST_F(Reader, TopLevelBoxesAfterTheMovieBoxAreReadNotMapped) {
    const std::string path = dir.file("spread.mov");
    constexpr uint32_t kBoxes = 4096;
    mb::writeManyTopLevelBoxes(path, kBoxes, uint64_t{1} << 20);
    auto movie = Movie::open(path);
    ASSERT_TRUE(movie);
    EXPECT_LE(movie->file().mappings(), 1u) << "the movie box's only";
    EXPECT_LE(movie->file().reads(), kBoxes + 64);
    EXPECT_EQ(textAt(*movie, 900), "01:00:01:12");
}

// Boxes close together, as writers lay out their fragments, come through a
// few windows mapped over the file, not a read a fragment (5.3 x the empty
// program on ffmpeg's two-hour movie). 1,200 fragments 8 KiB apart span
// several windows, so moofs lie across their ends; both passes, the timecode
// track's and the pictures', see every fragment where it is.
TEST_F(Reader, FragmentsCloseTogetherComeThroughMappedWindows) {
    constexpr uint32_t kSeconds = 1200;
    const mb::Movie m = recordedMovie(kSeconds, 0, 8 << 10);
    const mb::Output out = m.layout();
    ASSERT_GT(out.fileSize(), 8u << 20);
    const std::string path = dir.file("close.mov");
    m.writeFile(path);
    auto movie = Movie::open(path);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->duration().value, int64_t{kSeconds} * 600);
    auto two = [](uint32_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    for (uint32_t s : {0u, 1u, 599u, 1000u, kSeconds - 1})
        EXPECT_EQ(textAt(*movie, int64_t{s} * 600 + 300),
                  two(1 + s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60) + ":12")
            << s;
    const auto samples = pictureSamples(*movie);
    ASSERT_EQ(samples.size(), size_t{kSeconds} * 5);
    for (uint32_t f : {0u, 511u, 512u, kSeconds - 1}) {
        const uint64_t data = out.at("mdat[" + std::to_string(f) + "]").payloadOffset() + 4;
        EXPECT_EQ(samples[size_t{f} * 5].offset, data) << f;
        EXPECT_EQ(samples[size_t{f} * 5 + 4].offset, data + 32) << f;
    }
    EXPECT_LE(movie->file().reads(), 64u);
    EXPECT_GE(movie->file().mappings(), 2u);
    EXPECT_LE(movie->file().mappings(), 16u);
}

// Boxes in groups close together, each group a MiB from the next: a window
// is mapped only after a run of close reads, and a window that serves a few
// boxes only makes the next run longer, so the groups stop bringing mappings
// after a few (a map and an unmap a group of ten made 2^19 boxes cost 0.66 s).
TEST_F(Reader, BoxesCloseInGroupsFarApartBringAFewMappings) {
    constexpr uint32_t kBoxes = 4096;
    struct Case {
        uint32_t together;
        uint64_t maxMappings;  // the movie box's included
    };
    const Case cases[] = {{2, 1}, {8, 1}, {10, 4}, {16, 4}, {64, 6}, {512, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.together);
        const std::string path = dir.file("groups.mov");
        mb::writeManyTopLevelBoxes(path, kBoxes, uint64_t{1} << 20, c.together);
        auto movie = Movie::open(path);
        ASSERT_TRUE(movie);
        EXPECT_LE(movie->file().mappings(), c.maxMappings);
        EXPECT_LE(movie->file().reads(), kBoxes + 64);
        EXPECT_EQ(textAt(*movie, 900), "01:00:01:12");
    }
}

// A recorder's power cut: the file ends in its last fragment. A moof that is
// whole still says how long its samples last (ffprobe reads such a file to
// its end); a sample whose bytes were lost is an error where it is read; a
// moof that is cut says nothing, and the movie ends with the fragment before.
TEST_F(Reader, FragmentedMovieCutInItsLastFragment) {
    const mb::Movie whole = recordedMovie(3);
    const mb::Output out = whole.layout();
    const mb::BoxPos moof = out.at("moof[2]"), mdat = out.at("mdat[2]");
    struct Case {
        const char* name;
        uint64_t cutAt;
        int64_t duration;                          // units of 600
        const char* at1500;                        // 2.5 s: the last fragment's timecode sample
        const char* at900;                         // 1.5 s
        std::optional<movie::ErrorKind> pictures;  // the picture index's refusal
    };
    const Case cases[] = {
        {"whole", out.fileSize(), 1800, "01:00:02:12", "01:00:01:12", std::nullopt},
        {"in the last mdat's pictures", mdat.payloadOffset() + 4 + 12, 1800, "01:00:02:12", "01:00:01:12",
         movie::ErrorKind::Truncated},
        {"in the last timecode sample", mdat.payloadOffset() + 2, 1800, "fail", "01:00:01:12",
         movie::ErrorKind::Truncated},
        {"in the last mdat's header", mdat.offset + 5, 1800, "fail", "01:00:01:12", movie::ErrorKind::Truncated},
        {"right after the last moof", mdat.offset, 1800, "fail", "01:00:01:12", movie::ErrorKind::Truncated},
        // the position clamped to the end, 2 s: the frame before it
        {"in the last moof", moof.offset + moof.size / 2, 1200, "01:00:01:24", "01:00:01:12", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Movie m = whole;
        m.truncateAt = c.cutAt;
        auto movie = open(m);
        ASSERT_TRUE(movie) << whyNot(movie);
        EXPECT_EQ(movie->duration().value, c.duration);
        EXPECT_EQ(textAt(*movie, 1500), c.at1500);
        EXPECT_EQ(textAt(*movie, 900), c.at900);
        auto pictures = movie::PictureSamples::of(*movie, movie->tracks()[1]);
        EXPECT_EQ(pictures.ok() ? std::nullopt : std::optional(pictures.error().kind), c.pictures);
    }
    // Not a cut: data past the end of a file whose last fragment is whole is
    // damage, and so is a movie box cut short.
    EXPECT_FALSE(open(recordedMovie(3, 1000)));
    mb::Movie cutMovieBox = whole;
    cutMovieBox.truncateAt = out.at("moov").offset + out.at("moov").size - 4;
    EXPECT_FALSE(open(cutMovieBox));
}

// The one rescale: exact, rounded as asked, nothing past 64 bits.
TEST(Rescale, ExactWithItsRounding) {
    using movie::Rounding;
    struct Case {
        int64_t value, from, to;
        Rounding rounding;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {61061, 30000, 1000, Rounding::Up, 2036},  // an edit rounded up, as FFmpeg writes it
        {61061, 30000, 1000, Rounding::Down, 2035},
        {-1, 600, 1000, Rounding::Down, -2},  // toward negative infinity
        {-1, 600, 1000, Rounding::Up, -1},
        {INT64_MAX, 1, 2, Rounding::Down, std::nullopt},
        {INT64_MAX, 0x7fffffff, 0x7fffffff, Rounding::Down, INT64_MAX},  // the product needs 94 bits
        {5, 0, 1, Rounding::Down, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(movie::rescale(c.value, c.from, c.to, c.rounding), c.expected)
            << c.value << " " << c.from << "->" << c.to;
}

// Windows over a file (here 64 bytes that count 0, 1, 2, ...): bytes are found
// only where a window holds them whole, the window used longest ago goes
// first, and a read holds what it took ahead until the next.
TEST(FileWindows, HoldWhatTheyMapAndGiveUpTheOldest) {
    std::array<std::byte, 64> bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i);
    const auto file = movie::File::inMemory(bytes);
    movie::FileWindows w(*file, 2, movie::Mapping::Pages::Scattered);
    auto at = [](const std::byte* p) { return p ? int(*p) : -1; };

    EXPECT_EQ(at(w.inLast(0, 1)), -1) << "nothing mapped";
    ASSERT_EQ(at(w.map(0, 16)), 0);
    ASSERT_EQ(at(w.map(32, 16)), 32);
    const struct {
        uint64_t at, n;
        int last, found;  // the first byte inLast and find give, -1 none
    } cases[] = {
        {40, 8, 40, 40},  // to the window's end
        {44, 8, -1, -1},  // across it
        {12, 4, -1, 12},  // in the other window, which becomes the last used
        {13, 4, -1, -1},  // across its end
        {16, 1, -1, -1},  // between them
        {48, 0, -1, -1},  // just past the end
        {~uint64_t{0}, 2, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at(w.inLast(c.at, c.n)), c.last) << c.at << "+" << c.n;
        EXPECT_EQ(at(w.find(c.at, c.n)), c.found) << c.at << "+" << c.n;
    }
    // [0, 16) was used last: the window at 32 goes.
    ASSERT_EQ(at(w.map(48, 16)), 48);
    EXPECT_EQ(at(w.find(32, 1)), -1);
    EXPECT_EQ(at(w.find(0, 1)), 0);
    EXPECT_EQ(at(w.map(60, 8)), -1) << "past the file's end";
    EXPECT_EQ(at(w.find(48, 1)), -1) << "given up for it, used longest ago";
    EXPECT_EQ(at(w.find(0, 1)), 0);
    w.unmap();
    EXPECT_FALSE(w.anyMapped());
    EXPECT_EQ(at(w.find(48, 1)), -1);

    auto read = w.read(8, 4, 32);  // 32 bytes read, 4 asked for
    ASSERT_TRUE(read && read->size() == 4);
    EXPECT_EQ(int((*read)[0]), 8);
    auto held = w.buffered(36, 4);
    ASSERT_TRUE(held);
    EXPECT_EQ(int((*held)[3]), 39);
    EXPECT_FALSE(w.buffered(37, 4)) << "past what was read";
    EXPECT_FALSE(w.buffered(4, 4));
    EXPECT_FALSE(w.read(62, 4)) << "past the file's end";
    EXPECT_TRUE(w.read(60, 4, 100)) << "as far ahead as the file goes";
    EXPECT_FALSE(w.buffered(8, 4)) << "the bytes read before are gone";
    EXPECT_TRUE(w.buffered(60, 4));
}
