// The timecode-track API: every tmcd track of a movie, each read by value.
#include "modes/modes.h"
#include "track/timecode_track.h"
#include "support/movie_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

namespace mb = testmovie;

namespace {

using mb::kDf2997;
using mb::kNdf25;

class TimecodeTracks : public ::testing::Test {
protected:
    movie::Result<movie::Movie> open(const mb::Movie& m) {
        std::string name = std::to_string(count++);
        name += ".mov";
        const std::string path = dir.file(name);
        m.writeFile(path);
        return movie::Movie::open(path);
    }
    testrun::TempDir dir;
    int count = 0;
};

// The label read, or why there is none ("error", "nothing").
std::string readingOf(const movie::Result<movie::Shown>& shown) {
    if (!shown) return "error";
    return *shown ? shown->text() : "nothing";
}

}  // namespace

// Two timecode tracks with a picture track between them, the first disabled:
// each is listed and read from its own tables, and the modes still answer
// from the first.
TEST_F(TimecodeTracks, EveryTrackInFileOrderEachReadOnItsOwn) {
    mb::Movie m;
    m.tracks.push_back(mb::timecodeTrack(kNdf25, 90000, 100 * 100));  // 4 s at 25 fps from 01:00:00:00
    m.tracks.back().trackID = 7;
    m.tracks.back().tkhdFlags = 0x2;
    m.tracks.push_back(mb::videoTrack(600, 10, 60));
    m.tracks.push_back(mb::timecodeTrack(kDf2997, 1798, 120 * 1001));  // 00:00:59;28, 120 frames
    m.tracks.back().trackID = 3;
    m.tracks.back().tkhdFlags = 0x3;
    auto movie = open(m);
    ASSERT_TRUE(movie);

    const auto tracks = movie::timecodeTracks(*movie);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].trackID(), 7u);
    EXPECT_FALSE(tracks[0].enabled());
    EXPECT_EQ(tracks[1].trackID(), 3u);
    EXPECT_TRUE(tracks[1].enabled());
    ASSERT_TRUE(tracks[0].definition() && tracks[1].definition());
    EXPECT_EQ(tracks[0].definition()->timeScale, 2500);
    EXPECT_EQ(tracks[1].definition()->flags, kTimecodeDropFrame);
    EXPECT_EQ(countingRate(*tracks[1].definition()), 30);

    // At 2 s (1200 units of 600): 50 frames into the first, 59.94 into the second,
    // past the drop-frame minute (00:00:59;28 + 59 frames, 2 labels dropped).
    EXPECT_EQ(readingOf(tracks[0].at({1200, 600})), "01:00:02:00");
    EXPECT_EQ(readingOf(tracks[1].at({2, 1})), "00:01:01;29");
    EXPECT_EQ(readingOf(tracks[0].first()), "01:00:00:00");
    EXPECT_EQ(readingOf(tracks[1].first()), "00:00:59;28");
    // The movie ends with the second track (2403 units); the first holds its last frame.
    EXPECT_EQ(readingOf(tracks[0].last()), "01:00:03:24");
    EXPECT_EQ(readingOf(tracks[1].last()), "00:01:03;29");
    EXPECT_EQ(tracks[1].at({2, 1})->frameNumber(), 1798 + 59);

    // The inverse on each track, and a frame neither shows.
    auto a = tracks[0].earliest(90000 + 50);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, (movie::MovieTime{1200, 600}));
    auto b = tracks[1].earliest(1800);  // 00:01:00;02, two frames in
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->value, 41);  // ceil(2 * 1001 * 600 / 30000)
    auto none = tracks[1].earliest(90000);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    EXPECT_EQ(tcpropertiesMode(*movie).text, "25.00 NDF 01:00:00:00 01:00:03:24");
}

TEST_F(TimecodeTracks, NoTimecodeTrackAndABadScale) {
    mb::Movie m;
    m.tracks.push_back(mb::videoTrack(600, 10, 60));
    auto movie = open(m);
    ASSERT_TRUE(movie);
    EXPECT_TRUE(movie::timecodeTracks(*movie).empty());

    auto withTrack = open([] {
        mb::Movie t;
        t.tracks.push_back(mb::timecodeTrack(kNdf25, 0, 2500));
        return t;
    }());
    ASSERT_TRUE(withTrack);
    const auto tracks = movie::timecodeTracks(*withTrack);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_FALSE(tracks[0].at({1, 0})) << "a time of scale 0 is no time";
    EXPECT_EQ(readingOf(tracks[0].at({-5, 600})), "00:00:00:00") << "clamped to the start";
}

// The reel name, the 'name' item after the timecode fields of the first
// sample description. A name that cannot be read is absent; the track still
// reads.
TEST_F(TimecodeTracks, ReelNames) {
    auto lying = [](uint32_t atOffset, mb::Bytes value) {
        mb::Bytes atom = mb::nameAtom("REEL");
        std::copy(value.begin(), value.end(), atom.begin() + atOffset);
        return atom;
    };
    const struct {
        const char* name;
        mb::Bytes trailing;
        std::optional<std::string> reel;
    } cases[] = {
        {"present", mb::nameAtom("A001C003"), "A001C003"},
        {"FFmpeg's two zero bytes", {0, 0}, std::nullopt},
        {"nothing after the fields", {}, std::nullopt},
        {"empty", mb::nameAtom(""), ""},
        {"padded with NULs", mb::nameAtom(std::string("TAPE\0\0\0", 7)), "TAPE"},
        {"another item", mb::box(mb::fourcc("nome"), {0, 4, 0, 0, 'R', 'E', 'E', 'L'}), std::nullopt},
        {"text longer than the item", lying(8, mb::be16(5)), std::nullopt},
        {"item longer than the entry", lying(0, mb::be32(17)), std::nullopt},
        {"item shorter than its header", lying(0, mb::be32(11)), std::nullopt},
        {"cut in its header", mb::Bytes{0, 0, 0, 16, 'n', 'a'}, std::nullopt},
    };
    for (const auto& c : cases) {
        mb::Movie m;
        m.tracks.push_back(mb::timecodeTrack(kNdf25, 25, 2500));
        m.tracks.back().sampleDescriptions = {mb::sampleEntry({.def = kNdf25, .trailing = c.trailing})};
        auto movie = open(m);
        ASSERT_TRUE(movie) << c.name;
        const auto tracks = movie::timecodeTracks(*movie);
        ASSERT_EQ(tracks.size(), 1u) << c.name;
        EXPECT_EQ(tracks[0].reelName(), c.reel) << c.name;
        EXPECT_EQ(readingOf(tracks[0].first()), "00:00:01:00") << c.name;
    }
}

// A movie read from memory answers as the same movie read from its file:
// plain, fragmented and with a compressed movie box. Bytes that are no movie
// are an error, not a crash.
TEST_F(TimecodeTracks, FromMemoryAsFromTheFile) {
    for (const char* name : {"tc2997df.mov", "frag25.mov", "cmov25.mov", "lqt-25-break.mov"}) {
        const std::string path = std::string(FIXTURE_DIR) + "/" + name;
        std::ifstream in(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(data.empty()) << name;
        auto fromFile = movie::Movie::open(path);
        auto fromMemory = movie::Movie::open(std::as_bytes(std::span(data.data(), data.size())));
        ASSERT_TRUE(fromFile && fromMemory) << name;
        ASSERT_EQ(tcpropertiesMode(*fromFile).status, 0) << name;
        EXPECT_EQ(tcpropertiesMode(*fromMemory).text, tcpropertiesMode(*fromFile).text) << name;
        for (const char* at : {"0.5", "1e9"})
            EXPECT_EQ(qt2tcMode(*fromMemory, at).text, qt2tcMode(*fromFile, at).text) << name << " at " << at;
        EXPECT_EQ(tc2qtMode(*fromMemory, "00:00:01:00").text, tc2qtMode(*fromFile, "00:00:01:00").text) << name;
    }
    const std::byte junk[64] = {};
    EXPECT_FALSE(movie::Movie::open(std::span(junk)));
    EXPECT_FALSE(movie::Movie::open(std::span<const std::byte>()));
}

// An edit list that cannot be read: in the first timecode track the movie
// does not open, as before; in a later one that track alone refuses.
TEST_F(TimecodeTracks, ADamagedEditListOfALaterTrackRefusesThatTrackAlone) {
    for (const char* damaged : {"moov/trak[0]/edts/elst", "moov/trak[2]/edts/elst"}) {
        mb::Movie m;
        m.tracks.push_back(mb::timecodeTrack(kNdf25, 90000, 100 * 100));
        m.tracks.push_back(mb::videoTrack(600, 10, 60));
        m.tracks.push_back(mb::timecodeTrack(kNdf25, 25, 100 * 100));
        m.tracks[0].edits = m.tracks[2].edits = {{2400, 0}};
        m.patchU32(damaged, 8, 0x02000000);  // elst version 2
        auto movie = open(m);
        if (damaged == std::string("moov/trak[0]/edts/elst")) {
            EXPECT_FALSE(movie);
            continue;
        }
        ASSERT_TRUE(movie);
        const auto tracks = movie::timecodeTracks(*movie);
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(readingOf(tracks[0].at({1200, 600})), "01:00:02:00");
        const auto refused = tracks[1].at({1200, 600});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, movie::ErrorKind::Invalid);
        EXPECT_EQ(tcpropertiesMode(*movie).text, "25.00 NDF 01:00:00:00 01:00:03:24");
    }
}

namespace {

// A fragmented movie as FFmpeg lays one out (empty tables, mvex, a fragment
// a second at 2500 units a second): a video track, then two timecode tracks
// of a sample a fragment. The first shows 01:00:00:00, 02:00:00:00, ...; the
// second 10:00:00:00, 10:00:40:00, 10:01:20:00, 10:02:00:00, through an
// edit that starts a second into its media and, lasting 0, runs to its end.
// No traf names a base: each one's data starts where the traf before it
// ends, so a run of the second track read from the first's place shows.
mb::Movie twoFragmentedTimecodeTracks() {
    constexpr mb::TimecodeDef k25{0, 2500, 100, 25};
    constexpr int32_t kHour = 25 * 3600;
    mb::Movie m;
    m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::fragments};
    m.tracks.push_back(mb::videoTrack(2500, 0, 100));
    for (int32_t start : {kHour, 10 * kHour}) {
        m.tracks.push_back(mb::timecodeTrack(k25, start, 2500));
        m.tracks.back().samples.clear();
    }
    m.tracks[2].edits = {{0, 2500}};
    m.mvex = mb::MovieExtends{};
    for (uint32_t s = 0; s < 4; ++s) {
        mb::Fragment fragment;
        mb::TrackFragment video;
        video.trackID = 1;
        video.tfhdFlags = 0;
        video.decodeTime = 2500 * s;
        mb::TrackRun pictures;
        pictures.flags = mb::kRunDataOffset | mb::kRunSampleDuration | mb::kRunSampleSize;
        for (uint32_t i = 0; i < 25; ++i) pictures.samples.push_back(mb::RunSample{100, mb::Bytes(10, 0), 0, 0});
        video.runs = {pictures};
        fragment.trafs.push_back(video);
        for (uint32_t t : {2u, 3u}) {
            mb::TrackFragment timecode;
            timecode.trackID = t;
            timecode.tfhdFlags = 0;
            timecode.decodeTime = 2500 * s;
            const int32_t label = t == 2 ? kHour * int32_t(s + 1) : 10 * kHour + 1000 * int32_t(s);
            timecode.runs = {mb::timecodeRun({label}, 2500)};
            fragment.trafs.push_back(timecode);
        }
        m.fragments.push_back(fragment);
    }
    return m;
}

}  // namespace

// Every timecode track of a fragmented movie keeps its own runs at the open
// and reads as the first does; the picture track's samples are read when
// asked for, once.
TEST_F(TimecodeTracks, EveryTrackOfAFragmentedMovie) {
    auto movie = open(twoFragmentedTimecodeTracks());
    ASSERT_TRUE(movie);
    const auto tracks = movie::timecodeTracks(*movie);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1].trackID(), 3u);

    EXPECT_EQ(readingOf(tracks[0].at({3, 2})), "02:00:00:12");
    EXPECT_EQ(readingOf(tracks[0].last()), "04:00:00:24");
    // The second through its edit: a second into its media.
    EXPECT_EQ(readingOf(tracks[1].first()), "10:00:40:00");
    EXPECT_EQ(readingOf(tracks[1].at({1, 2})), "10:00:40:12");
    EXPECT_EQ(readingOf(tracks[1].at({5, 2})), "10:02:00:12");
    EXPECT_EQ(readingOf(tracks[1].at({7, 2})), "nothing") << "past the end of its edit";
    EXPECT_EQ(readingOf(tracks[1].last()), "10:02:00:24");
    auto early = tracks[1].earliest(10 * 25 * 3600 + 2000 + 5);  // 10:01:20:05, media 2.2 s
    ASSERT_TRUE(early && *early);
    EXPECT_EQ(**early, (movie::MovieTime{720, 600}));
    EXPECT_EQ(tcpropertiesMode(*movie).text, "25.00 NDF 01:00:00:00 04:00:00:24");

    const movie::Track& video = movie->tracks()[0];
    EXPECT_EQ(video.fragments.samples, 0u) << "not read at the open";
    auto pictures = movie->fragmentsOf(video);
    ASSERT_TRUE(pictures);
    EXPECT_EQ((*pictures)->samples, 100u);
    EXPECT_EQ((*pictures)->end, 10000u);
    auto again = movie->fragmentsOf(video);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *pictures) << "kept with the movie";
    auto timecode = movie->fragmentsOf(movie->tracks()[2]);
    ASSERT_TRUE(timecode);
    EXPECT_EQ(*timecode, &movie->tracks()[2].fragments);
    EXPECT_EQ((*timecode)->samples, 4u);
}
