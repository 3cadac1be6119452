// The movie layer through the real programs: fragmented and compressed movies
// from other writers (answers checked against MediaInfo and ffprobe, frames
// against ffmpeg's decode), the same built box by box with every way the
// format allows to say it and with lies, movies whose size comes from parts no
// answer needs (bounded in time and memory), paths that are not movie files,
// and the programs short of memory.
#include "support/files.h"
#include "support/hostile_movies.h"
#include "support/limits.h"
#include "support/movie_builder.h"
#include "support/png_reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

namespace mb = testmovie;
namespace fs = std::filesystem;

using testrun::fixture;
using testrun::readFile;

namespace {

const std::string kFetchstamp = FETCHSTAMP_BIN;
const std::string kReelpeek = REELPEEK_BIN;

using testrun::Printed;
const Printed kBadMovie{"ERROR 2", 2};
const Printed kInvalidMovie{"Invalid movie file\n", 1};

// A program's own answer: status 0 and no error text, or "ERROR n" with n its
// status (Reelpeek: its four lines, or "Invalid movie file" with status 1).
bool ownAnswer(const std::string& program, const Printed& p) {
    if (program == kReelpeek) return (p.status == 0 && p.out.rfind("Dropframe: ", 0) == 0) || p == kInvalidMovie;
    if (p.status == 0) return p.out.rfind("ERROR", 0) != 0;
    return p.status >= 1 && p.status <= 6 && p.out == std::string("ERROR ").append(std::to_string(p.status));
}

// One call under the given limits; nothing may reach standard error (a
// sanitizer's report, an uncaught exception's text).
testrun::Result call(const std::string& program, const std::vector<std::string>& args,
                     const testrun::Limits& limits = {}) {
    testrun::Result r = testrun::runLimited(program, args, limits);
    EXPECT_EQ(r.err, "") << program << " " << args.front();
    EXPECT_EQ(r.signal, 0) << program << " " << args.front();
    return r;
}
using testrun::printed;

std::string reelpeekText(bool dropFrame, int scale, int frameDuration, int fps) {
    return std::string("Dropframe: ") + (dropFrame ? "yes" : "no") + "\nTimescale: " + std::to_string(scale) +
           "\nFrame duration: " + std::to_string(frameDuration) + "\nFrame rate: " + std::to_string(fps) + "\n";
}
const std::string k25Def = reelpeekText(false, 2500, 100, 25);  // every built movie's definition
const std::string kFfmpeg25 = reelpeekText(false, 12800, 512, 25);

// What every mode says about one movie. Empty lists ask nothing.
struct Expected {
    std::string tcproperties;
    std::vector<std::pair<std::string, std::string>> qt2tc;  // seconds, printed text
    std::vector<std::pair<std::string, std::string>> tc2qt;  // timecode, printed text
    std::string reelpeek;
};

Printed answer(const std::string& text) {
    if (text.rfind("ERROR ", 0) == 0) return {text, std::stoi(text.substr(6))};
    return {text, 0};
}
Printed reelpeekAnswer(const std::string& text) { return {text, text == kInvalidMovie.out ? 1 : 0}; }

// What one call may spend on a movie whose size is in parts no answer needs,
// whatever their size: the cost of the answer, not of the file. The
// sanitizers' own memory and slower code are not the program's: an
// unoptimised sanitizer build walks tables at their caps 30 times slower.
constexpr double kCpuBudget = testrun::kSanitized ? 15 : 0.5;  // seconds
constexpr long kPeakBudgetKiB = 64 << 10;

void expectWithinBudget(const testrun::Result& r, const std::string& what) {
    EXPECT_LE(r.cpuSeconds, kCpuBudget) << what;
    if (!testrun::kSanitized) {
        EXPECT_LE(r.maxResidentKiB, kPeakBudgetKiB) << what;
    }
}

enum class Budget { none, small };

// Every timecode mode and Reelpeek, with their answers and, on request, their
// cost.
void expectAnswers(const std::string& path, const Expected& e, Budget budget = Budget::none) {
    auto checked = [&](const std::string& program, const std::vector<std::string>& args) {
        const testrun::Result r = call(program, args,
                                       {.cpuSeconds = testrun::kSanitized       ? 30
                                                      : budget == Budget::small ? 5
                                                                                : 10});
        if (budget == Budget::small) expectWithinBudget(r, program + " " + args.front());
        return printed(r);
    };
    EXPECT_EQ(checked(kFetchstamp, {"-tcproperties", path}), answer(e.tcproperties));
    for (const auto& [seconds, text] : e.qt2tc)
        EXPECT_EQ(checked(kFetchstamp, {"-qt2tc", path, seconds}), answer(text)) << "-qt2tc " << seconds;
    for (const auto& [label, text] : e.tc2qt)
        EXPECT_EQ(checked(kFetchstamp, {"-tc2qt", path, label}), answer(text)) << "-tc2qt " << label;
    EXPECT_EQ(checked(kReelpeek, {path}), reelpeekAnswer(e.reelpeek));
}

class MovieLayer : public ::testing::Test {
protected:
    std::string write(const mb::Movie& m) {
        const std::string path = dir.file(std::string("m").append(std::to_string(made++)).append(".mov"));
        m.writeFile(path);
        return path;
    }
    testrun::TempDir dir;
    int made = 0;
};

}  // namespace

// ---- Fragmented and compressed movies from other writers ---------------------------

namespace {

struct WriterCase {
    const char* file;
    Expected expected;
    std::vector<std::pair<const char*, int>> grabs;  // seconds, index of the frame shown
};

// tests/fixtures/EXPECTED.md has where each answer comes from. MediaInfo gives
// no last timecode for the fragmented files with their timecode sample in a
// fragment (ffmpeg writes it with a duration of 0, as it does not know the
// length yet): the track runs on to the movie's end, which the video fragments
// give (ffprobe's duration).
const WriterCase kWriterCases[] = {
    {"frag25.mov",
     {"25.00 NDF 01:00:00:00 01:00:03:24",
      {{"0", "01:00:00:00"},
       {"1", "01:00:01:00"},
       {"2.5", "01:00:02:12"},
       {"3.99", "01:00:03:24"},
       {"4", "01:00:03:24"}},
      {{"01:00:02:00", "2.000000"}, {"01:00:03:24", "3.960000"}, {"01:00:04:00", "ERROR 5"}},
      kFfmpeg25},
     {{"0", 0}, {"1.5", 37}, {"3.99", 99}}},
    {"frag2997df.mov",
     {"29.97 DF 00:59:59;28 01:00:02;27",
      {{"0", "00:59:59;28"}, {"1", "01:00:00;27"}, {"2", "01:00:01;27"}, {"3.003", "01:00:02;27"}},
      {{"00:59:59;29", "0.034000"}, {"01:00:01;00", "1.068000"}},
      reelpeekText(true, 30000, 1001, 30)},
     {{"1.5", 44}, {"2.99", 89}}},
    {"frag25base.mp4",
     {"25.00 NDF 10:00:00:00 10:00:03:24",
      {{"0.5", "10:00:00:12"}, {"3", "10:00:03:00"}},
      {{"10:00:01:12", "1.480000"}},
      kFfmpeg25},
     {{"2", 50}}},
    // The first second in the movie box, the rest in fragments: the timecode
    // track (one sample of 1 s) ends where the movie header's duration does,
    // the video 3 s later.
    {"frag25moov.mov",
     {"25.00 NDF 01:00:00:00 01:00:00:24",
      {{"0.5", "01:00:00:12"}, {"0.99", "01:00:00:24"}},
      {{"01:00:00:10", "0.400000"}},
      kFfmpeg25},
     {{"0.5", 12}, {"3", 75}, {"3.99", 99}}},
    // An empty movie box written with the first fragment: edit lists of
    // duration 0 give the offsets and run to the media's end, the timecode
    // sample (the first fragment's 1 s) on with the pictures, the last two
    // frames shown past the last decode time.
    {"frag25delay.mov",
     {"25.00 NDF 01:00:00:00 01:00:02:24",
      {{"0", "01:00:00:00"}, {"1.5", "01:00:01:12"}, {"2.99", "01:00:02:24"}, {"3", "01:00:02:24"}},
      {{"01:00:00:01", "0.040000"}, {"01:00:02:24", "2.960000"}, {"01:00:03:00", "ERROR 5"}},
      kFfmpeg25},
     {{"0", 0}, {"0.99", 24}, {"1.5", 37}, {"2.95", 73}, {"2.99", 74}, {"3", 74}}},
    {"cmov25.mov",
     {"25.00 NDF 00:10:00:00 00:10:03:24",
      {{"2", "00:10:02:00"}, {"3.5", "00:10:03:12"}},
      {{"00:10:01:00", "1.000000"}, {"00:10:04:00", "ERROR 5"}},
      kFfmpeg25},
     {{"2", 50}}},
    {"cmovfrag25base.mp4",
     {"25.00 NDF 10:00:00:00 10:00:03:24",
      {{"0.5", "10:00:00:12"}, {"3", "10:00:03:00"}},
      {{"10:00:01:12", "1.480000"}},
      kFfmpeg25},
     {{"2", 50}}},
};

int largestDifference(const pngref::Picture& a, const pngref::Picture& b) {
    if (a.width != b.width || a.height != b.height || a.channels() != b.channels()) return 256;
    int largest = 0;
    for (size_t y = 0; y < a.rows.size(); ++y)
        for (size_t i = 0; i < a.rows[y].size(); ++i)
            largest = std::max(largest, std::abs(int{a.rows[y][i]} - int{b.rows[y][i]}));
    return largest;
}

}  // namespace

TEST(OtherWriters, EveryModeReadsFragmentedAndCompressedMovies) {
    for (const WriterCase& c : kWriterCases) {
        SCOPED_TRACE(c.file);
        expectAnswers(fixture(c.file), c.expected);
    }
}

// The frame shown, as ffmpeg decodes the same frame of the same file; its
// neighbours differ from it by a whole cell of the index pattern.
TEST(OtherWriters, FrameGrabFindsItsSampleInAFragment) {
    testrun::TempDir dir;
    const std::string ours = dir.file("ours.png"), theirs = dir.file("theirs.png");
    for (const WriterCase& c : kWriterCases) {
        for (const auto& [seconds, index] : c.grabs) {
            SCOPED_TRACE(std::string(c.file) + " at " + seconds + " s");
            fs::remove(ours);
            EXPECT_EQ(printed(call(kFetchstamp, {"-framegrab", fixture(c.file), seconds, ours})), (Printed{"", 0}));
            const std::string select = std::string("select=eq(n\\,").append(std::to_string(index)).append(")");
            EXPECT_EQ(testrun::run("/usr/bin/ffmpeg", {"-v", "error", "-i", fixture(c.file), "-vf", select,
                                                       "-frames:v", "1", "-y", theirs})
                          .status,
                      0);
            const auto a = pngref::decode(readFile(ours), pngref::Depth::EightBits);
            const auto b = pngref::decode(readFile(theirs), pngref::Depth::EightBits);
            // Every grab is checked, whatever the one before it did.
            if (!a || !b) {
                ADD_FAILURE() << (b ? "no PNG written" : "ffmpeg wrote no frame");
                continue;
            }
            EXPECT_LE(largestDifference(*a, *b), 1);
        }
    }
}

// A recorder's power cut, the case fragments exist for: frag25.mov cut inside
// its last fragment. A moof that is whole still says how long its samples
// last (ffprobe: 4.000 s, 92 frames read), though its media data is cut
// short; a moof that is cut says nothing, and the movie ends with the
// fragment before it (ffprobe refuses that file altogether).
TEST(OtherWriters, FragmentedMovieCutInsideItsLastFragment) {
    testrun::TempDir dir;
    const std::string whole = readFile(fixture("frag25.mov"));
    struct Cut {
        size_t at;
        const char* where;
        const char* last;  // the last timecode
    };
    // moof 4 at 4258 (212 bytes), its mdat at 4470 (744), mfra at 5214.
    const Cut cuts[] = {{5000, "in the last mdat", "01:00:03:24"}, {4300, "in the last moof", "01:00:02:24"}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.where);
        const std::string path = dir.file("cut.mov");
        std::ofstream(path, std::ios::binary).write(whole.data(), std::streamsize(c.at));
        expectAnswers(path, {std::string("25.00 NDF 01:00:00:00 ").append(c.last),
                             {{"1", "01:00:01:00"}, {"2.5", "01:00:02:12"}},
                             {{"01:00:02:00", "2.000000"}},
                             kFfmpeg25});
    }
}

// ---- Fragmented movies, built -----------------------------------------------------

namespace {

constexpr mb::TimecodeDef k25{0, 2500, 100, 25};
constexpr int32_t kHour = 25 * 3600;  // frame number of 01:00:00:00

// A fragmented movie laid out as ffmpeg writes one: the movie box with empty
// tables and mvex, then one fragment per second. Track 1 is video (25 samples
// of 100 units at 2500 a second per fragment), track 2 the timecode: one
// sample per fragment, 01:00:00:00, 02:00:00:00, 03:00:00:00, 04:00:00:00, so
// that a sample read from the wrong place shows.
struct FragmentedMovie {
    mb::Movie movie;
    // Fragment f's trafs: [0] video, [1] timecode.
    mb::TrackFragment& video(size_t f) { return movie.fragments.at(f).trafs.at(0); }
    mb::TrackFragment& timecode(size_t f) { return movie.fragments.at(f).trafs.at(1); }
};

mb::TrackRun videoRun(uint32_t samples) {
    mb::TrackRun run;
    run.flags = mb::kRunDataOffset | mb::kRunSampleDuration | mb::kRunSampleSize | mb::kRunFirstSampleFlags;
    run.firstSampleFlags = 0x02000000;  // an I frame
    for (uint32_t i = 0; i < samples; ++i)
        run.samples.push_back(mb::RunSample{100, mb::Bytes(10, uint8_t(i)), 0, 0});
    return run;
}

FragmentedMovie fragmentedMovie(uint32_t seconds = 4) {
    FragmentedMovie f;
    mb::Movie& m = f.movie;
    m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::fragments};
    m.tracks.push_back(mb::videoTrack(2500, 0, 100));
    mb::Track tc = mb::timecodeTrack(k25, kHour, 2500);
    tc.samples.clear();
    m.tracks.push_back(tc);
    m.mvex = mb::MovieExtends{};
    for (uint32_t s = 0; s < seconds; ++s) {
        mb::Fragment fragment;
        mb::TrackFragment video;
        video.trackID = 1;
        video.decodeTime = 2500 * s;
        video.runs = {videoRun(25)};
        fragment.trafs.push_back(video);
        if (s < 4) {
            mb::TrackFragment timecode;
            timecode.trackID = 2;
            timecode.decodeTime = 2500 * s;
            timecode.runs = {mb::timecodeRun({kHour * int32_t(s + 1)}, 2500)};
            fragment.trafs.push_back(timecode);
        }
        m.fragments.push_back(fragment);
    }
    return f;
}

const Expected kFourHours{"25.00 NDF 01:00:00:00 04:00:00:24",
                          {{"0.5", "01:00:00:12"},
                           {"1.5", "02:00:00:12"},
                           {"2.5", "03:00:00:12"},
                           {"3.5", "04:00:00:12"}},
                          {{"03:00:00:10", "2.400000"}, {"04:00:00:24", "3.960000"}},
                          k25Def};

// Drops the fields a run states for each sample and asks for them elsewhere.
void withoutSampleFields(mb::TrackFragment& t) {
    for (mb::TrackRun& r : t.runs) r.flags &= ~(mb::kRunSampleDuration | mb::kRunSampleSize);
}

}  // namespace

// One set of samples, said in each of the ways the format allows: the answers
// stay those of the four breaks.
TEST_F(MovieLayer, FragmentsSayTheirSamplesEveryWayTheFormatAllows) {
    struct Way {
        const char* name;
        std::function<void(FragmentedMovie&)> say;
    };
    auto eachFragment = [](const std::function<void(FragmentedMovie&, size_t)>& f) {
        return [f](FragmentedMovie& m) {
            for (size_t i = 0; i < m.movie.fragments.size(); ++i) f(m, i);
        };
    };
    const Way ways[] = {
        {"per-sample fields, base at the moof", [](FragmentedMovie&) {}},
        {"durations and sizes from tfhd", eachFragment([](FragmentedMovie& m, size_t i) {
             for (auto [traf, duration, size] : {std::tuple{&m.video(i), 100u, 10u}, {&m.timecode(i), 2500u, 4u}}) {
                 withoutSampleFields(*traf);
                 traf->tfhdFlags |= mb::kTfhdDefaultDuration | mb::kTfhdDefaultSize;
                 traf->defaultDuration = duration;
                 traf->defaultSize = size;
             }
         })},
        {"durations and sizes from trex",
         [](FragmentedMovie& m) {
             m.movie.mvex->trex = {{1, 1, 100, 10, 0}, {2, 1, 2500, 4, 0}};
             for (size_t i = 0; i < m.movie.fragments.size(); ++i) {
                 withoutSampleFields(m.video(i));
                 withoutSampleFields(m.timecode(i));
             }
         }},
        {"tfhd's own defaults over trex's",
         [](FragmentedMovie& m) {
             m.movie.mvex->trex = {{1, 1, 7, 3, 0}, {2, 1, 7, 3, 0}};
             for (size_t i = 0; i < m.movie.fragments.size(); ++i) {
                 withoutSampleFields(m.timecode(i));
                 m.timecode(i).tfhdFlags |= mb::kTfhdDefaultDuration | mb::kTfhdDefaultSize;
                 m.timecode(i).defaultDuration = 2500;
                 m.timecode(i).defaultSize = 4;
             }
         }},
        {"explicit base data offsets (ffmpeg)", eachFragment([](FragmentedMovie& m, size_t i) {
             m.video(i).tfhdFlags = mb::kTfhdBaseDataOffset;
             m.timecode(i).tfhdFlags = mb::kTfhdBaseDataOffset;
         })},
        {"base at the data, runs without data offsets", eachFragment([](FragmentedMovie& m, size_t i) {
             for (mb::TrackFragment* t : {&m.video(i), &m.timecode(i)}) {
                 t->tfhdFlags = mb::kTfhdBaseDataOffset;
                 t->baseAtData = true;
                 for (mb::TrackRun& r : t->runs) r.flags &= ~mb::kRunDataOffset;
             }
         })},
        // No base flag at all: the second traf's base is where the first
        // traf's data ends, not the moof.
        {"no base flags: the timecode's base is the end of the video's data",
         eachFragment([](FragmentedMovie& m, size_t i) {
             m.video(i).tfhdFlags = 0;
             m.timecode(i).tfhdFlags = 0;
         })},
        {"no tfdt: decode times run on", eachFragment([](FragmentedMovie& m, size_t i) {
             m.video(i).decodeTime.reset();
             m.timecode(i).decodeTime.reset();
         })},
        {"32-bit tfdt", eachFragment([](FragmentedMovie& m, size_t i) {
             m.video(i).tfdtVersion = 0;
             m.timecode(i).tfdtVersion = 0;
         })},
        {"all four timecode samples in the first fragment, in two runs",
         [](FragmentedMovie& m) {
             mb::TrackRun second = mb::timecodeRun({3 * kHour, 4 * kHour}, 2500);
             second.flags &= ~mb::kRunDataOffset;  // its data follows the first run's
             m.timecode(0).runs = {mb::timecodeRun({kHour, 2 * kHour}, 2500), second};
             for (size_t i = 1; i < m.movie.fragments.size(); ++i) m.movie.fragments[i].trafs.resize(1);
         }},
        {"each track's fragment in a moof of its own (timecode first)",
         [](FragmentedMovie& m) {
             std::vector<mb::Fragment> split;
             for (mb::Fragment& f : m.movie.fragments) {
                 split.push_back({0, {f.trafs[1]}});
                 split.push_back({0, {f.trafs[0]}});
             }
             m.movie.fragments = split;
         }},
        // Trafs name their track by ID, in any order, each the first track
        // of that ID.
        {"trafs in another order every other fragment, after one of no track",
         eachFragment([](FragmentedMovie& m, size_t i) {
             std::vector<mb::TrackFragment>& trafs = m.movie.fragments[i].trafs;
             if (i % 2) std::swap(trafs[0], trafs[1]);
             mb::TrackFragment stray = trafs[0];
             stray.trackID = 9;
             trafs.insert(trafs.begin(), stray);
         })},
        {"the timecode track first, a sound track of its ID after the video",
         [](FragmentedMovie& m) {
             std::vector<mb::Track>& t = m.movie.tracks;
             t[0].trackID = 1;
             t[1].trackID = 2;
             mb::Track sound = mb::soundTrack(2500, 0, 100);
             sound.trackID = 2;
             t = {t[1], t[0], sound};
         }},
        {"a description index from tfhd", eachFragment([](FragmentedMovie& m, size_t i) {
             m.timecode(i).tfhdFlags |= mb::kTfhdDescriptionIndex;
             m.timecode(i).descriptionIndex = 1;
         })},
        // The tables of the movie box hold the first two seconds; the movie
        // header says 2 s, the fragments run to 4 s.
        {"the first samples in the movie box",
         [](FragmentedMovie& m) {
             m.movie.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::mdat, mb::Part::fragments};
             mb::Track& tc = m.movie.tracks[1];
             tc.samples = mb::frameSamples({kHour, 2 * kHour});
             tc.stts = {{2, 2500}};
             mb::Track& video = m.movie.tracks[0];
             video.fakeSampleCount = 50;
             video.fakeSampleSize = 10;
             m.movie.fragments.erase(m.movie.fragments.begin(), m.movie.fragments.begin() + 2);
             for (size_t i = 0; i < m.movie.fragments.size(); ++i) {
                 m.video(i).decodeTime.reset();  // runs on from the movie box's samples
                 m.timecode(i).decodeTime.reset();
             }
         }},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        FragmentedMovie m = fragmentedMovie();
        w.say(m);
        expectAnswers(write(m.movie), kFourHours);
    }
}

// The movie's end: the movie header's duration, else mehd's, else where the
// fragments end. ffmpeg's timecode sample has a duration of 0 and holds to
// the end; video fragments for 5 s here.
TEST_F(MovieLayer, FragmentedMovieEndsAtMehdOrWhereTheFragmentsEnd) {
    struct EndCase {
        const char* name;
        std::optional<uint64_t> mehd;  // movie units (600 a second)
        uint8_t mehdVersion;
        Expected expected;
    };
    const EndCase cases[] = {
        {"no mehd: the fragments' end",
         std::nullopt,
         0,
         {"25.00 NDF 01:00:00:00 01:00:04:24",
          {{"4.5", "01:00:04:12"}, {"5", "01:00:04:24"}},
          {{"01:00:04:00", "4.000000"}},
          k25Def}},
        {"mehd shorter than the fragments",
         1800,
         0,
         {"25.00 NDF 01:00:00:00 01:00:02:24",
          {{"2.5", "01:00:02:12"}, {"4", "01:00:02:24"}},
          {{"01:00:03:00", "ERROR 5"}},
          k25Def}},
        {"mehd of 64 bits", 3000, 1, {"25.00 NDF 01:00:00:00 01:00:04:24", {{"4.5", "01:00:04:12"}}, {}, k25Def}},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentedMovie m = fragmentedMovie(5);
        for (size_t i = 1; i < m.movie.fragments.size(); ++i) m.movie.fragments[i].trafs.resize(1);  // video only
        m.timecode(0).runs = {mb::timecodeRun({kHour}, 0)};
        m.movie.mvex->fragmentDuration = c.mehd;
        m.movie.mvex->mehdVersion = c.mehdVersion;
        expectAnswers(write(m.movie), c.expected);
    }
}

// The last edit of a fragmented movie may last 0 (ISO/IEC 14496-12 8.6.6):
// it gives the offset into the media and runs to the media's end. Elsewhere
// an edit of duration 0 spans nothing, as QuickTime plays it. Edits in movie
// units (600 a second); the timecode's four samples are the four breaks.
TEST_F(MovieLayer, EditsOfDurationZero) {
    struct ZeroCase {
        const char* name;
        bool fragmented;
        std::vector<mb::Edit> video, timecode;
        Expected expected;
    };
    const ZeroCase cases[] = {
        {"both tracks, no offset", true, {{0, 0}}, {{0, 0}}, kFourHours},
        {"after an empty edit",
         true,
         {{600, -1}, {0, 0}},
         {{600, -1}, {0, 0}},
         {"25.00 NDF (null) 04:00:00:24",
          {{"0.5", "ERROR 3"}, {"1.5", "01:00:00:12"}, {"4.5", "04:00:00:12"}, {"5", "04:00:00:24"}},
          {{"01:00:00:00", "1.000000"}, {"04:00:00:24", "4.960000"}},
          k25Def}},
        {"an offset half a second in",
         true,
         {{0, 0}},
         {{0, 1250}},
         {"25.00 NDF 01:00:00:12 04:00:00:24",
          {{"0", "01:00:00:12"}, {"3.49", "04:00:00:24"}, {"3.5", "ERROR 3"}},
          {{"01:00:00:11", "ERROR 5"}, {"02:00:00:00", "0.500000"}},
          k25Def}},
        {"not the last edit",
         true,
         {{0, 0}},
         {{0, 0}, {1200, 0}},
         {"25.00 NDF 01:00:00:00 02:00:00:24", {{"1.5", "02:00:00:12"}, {"2.5", "ERROR 3"}}, {}, k25Def}},
        {"not fragmented: spans nothing",
         false,
         {},
         {{0, 0}},
         {"25.00 NDF (null) (null)", {{"1", "ERROR 3"}}, {{"01:00:00:00", "ERROR 3"}}, k25Def}},
    };
    for (const ZeroCase& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Movie movie;
        if (c.fragmented) {
            movie = fragmentedMovie().movie;
        } else {
            movie.tracks.push_back(mb::videoTrack(2500, 100, 100));
            movie.tracks.push_back(mb::timecodeTrack(k25, kHour, 10000));
            movie.duration = 2400;
        }
        movie.tracks[0].edits = c.video;
        movie.tracks[1].edits = c.timecode;
        expectAnswers(write(movie), c.expected);
    }
}

// Counts and offsets that lie, in the timecode track's fragments and around
// them: each mode gives one of its own answers, within the limits, and never
// a frame from the wrong bytes.
TEST_F(MovieLayer, FragmentsThatLie) {
    const std::string trun = "moof/traf[1]/trun";  // the first timecode run
    const std::string tfhd = "moof/traf[1]/tfhd";
    struct Lie {
        const char* name;
        std::function<void(FragmentedMovie&)> tell;
    };
    const Lie lies[] = {
        {"run of 2^32 - 1 samples", [=](FragmentedMovie& m) { m.movie.patchU32(trun, 12, 0xFFFFFFFF); }},
        {"run of one sample more than it holds", [=](FragmentedMovie& m) { m.movie.patchU32(trun, 12, 2); }},
        {"video run of 2^31 samples",
         [](FragmentedMovie& m) { m.movie.patchU32("moof/traf/trun", 12, 0x80000000); }},
        {"data offset past the file", [=](FragmentedMovie& m) { m.movie.patchU32(trun, 16, 0x7FFFFFFF); }},
        {"data offset before the file", [=](FragmentedMovie& m) { m.movie.patchU32(trun, 16, 0x80000000); }},
        {"base data offset 2^64 - 1",
         [=](FragmentedMovie& m) {
             m.timecode(0).tfhdFlags |= mb::kTfhdBaseDataOffset;
             m.movie.patchU64(tfhd, 16, ~0ull);
         }},
        {"base data offset past the file",
         [=](FragmentedMovie& m) {
             m.timecode(0).tfhdFlags |= mb::kTfhdBaseDataOffset;
             m.movie.patchU64(tfhd, 16, 1ull << 40);
         }},
        {"sample size 2^32 - 1", [=](FragmentedMovie& m) { m.movie.patchU32(trun, 24, 0xFFFFFFFF); }},
        {"decode time 2^64 - 1", [](FragmentedMovie& m) { m.movie.patchU64("moof/traf[1]/tfdt", 12, ~0ull); }},
        {"sample durations of 2^32 - 1",
         [](FragmentedMovie& m) {
             for (size_t i = 0; i < m.movie.fragments.size(); ++i) {
                 m.timecode(i).runs[0].samples[0].duration = 0xFFFFFFFF;
                 m.timecode(i).decodeTime.reset();
             }
         }},
        {"mehd of 2^64 - 1", [](FragmentedMovie& m) { m.movie.mvex->fragmentDuration = ~0ull; }},
        {"moof size past the file", [](FragmentedMovie& m) { m.movie.setSizeField("moof[1]", 0xFFFFFFF0); }},
        {"traf size past its moof", [](FragmentedMovie& m) { m.movie.setSizeField("moof/traf[1]", 0x10000); }},
        {"no trex, no defaults, no sizes",
         [](FragmentedMovie& m) {
             m.movie.mvex->trex = {{1, 1, 0, 0, 0}};
             for (size_t i = 0; i < m.movie.fragments.size(); ++i) withoutSampleFields(m.timecode(i));
         }},
        {"description index 0 and 2^32 - 1",
         [](FragmentedMovie& m) {
             for (size_t i = 0; i < m.movie.fragments.size(); ++i) {
                 m.timecode(i).tfhdFlags |= mb::kTfhdDescriptionIndex;
                 m.timecode(i).descriptionIndex = i % 2 ? 0 : 0xFFFFFFFF;
             }
         }},
    };
    const testrun::Limits limits{.cpuSeconds = 2};
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        FragmentedMovie m = fragmentedMovie();
        lie.tell(m);
        const std::string path = write(m.movie);
        const std::vector<std::vector<std::string>> calls = {{"-tcproperties", path},
                                                             {"-qt2tc", path, "0.5"},
                                                             {"-qt2tc", path, "3.5"},
                                                             {"-tc2qt", path, "01:00:00:10"}};
        for (const auto& args : calls) {
            const Printed p = printed(call(kFetchstamp, args, limits));
            EXPECT_TRUE(ownAnswer(kFetchstamp, p)) << args[0] << ": " << p;
        }
        const Printed r = printed(call(kReelpeek, {path}, limits));
        EXPECT_TRUE(ownAnswer(kReelpeek, r)) << r;
    }
}

// ---- Fragment indexes, built -------------------------------------------------------

namespace {

// One tfra entry: the time of a random access sample and the moof it is in.
struct IndexEntry {
    uint64_t time;
    uint64_t moof;
};
using TrackIndex = std::pair<uint32_t, std::vector<IndexEntry>>;  // track ID, entries

// mfra at the file's end: a version-1 tfra per list, then mfro with the size
// of the whole mfra box.
mb::RawBox fragmentIndex(const std::vector<TrackIndex>& lists) {
    mb::Bytes payload;
    auto append = [&](const mb::Bytes& b) { payload.insert(payload.end(), b.begin(), b.end()); };
    for (const auto& [track, entries] : lists) {
        mb::Bytes body = mb::concat({mb::be32(track), mb::be32(0), mb::be32(uint32_t(entries.size()))});
        body.reserve(body.size() + entries.size() * 19);
        for (const IndexEntry& e : entries) {
            for (uint64_t v : {e.time, e.moof})
                for (int shift = 56; shift >= 0; shift -= 8) body.push_back(uint8_t(v >> shift));
            body.insert(body.end(), {1, 1, 1});  // traf, trun and sample numbers
        }
        append(mb::fullBox(mb::fourcc("tfra"), 1, 0, body));
    }
    append(mb::fullBox(mb::fourcc("mfro"), 0, 0, mb::be32(uint32_t(8 + payload.size() + 16))));
    return {mb::fourcc("mfra"), payload};
}

// Everything both programs print about a movie, each call within the small
// budget when asked.
std::vector<std::pair<std::string, Printed>> everyAnswer(const std::string& path,
                                                         const std::vector<std::string>& seconds,
                                                         const std::vector<std::string>& labels, Budget budget) {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls = {{kFetchstamp, {"-tcproperties", path}},
                                                                           {kReelpeek, {path}}};
    for (const std::string& s : seconds) calls.push_back({kFetchstamp, {"-qt2tc", path, s}});
    for (const std::string& l : labels) calls.push_back({kFetchstamp, {"-tc2qt", path, l}});
    std::vector<std::pair<std::string, Printed>> out;
    for (const auto& [program, args] : calls) {
        std::string what = program == kReelpeek ? "Reelpeek" : args.front();
        if (args.size() > 2) what.append(" ").append(args.back());
        const testrun::Result r = call(program, args, {.cpuSeconds = testrun::kSanitized ? 30 : 5});
        if (budget == Budget::small) expectWithinBudget(r, what);
        out.emplace_back(what, printed(r));
    }
    return out;
}

}  // namespace

// Random access entries need not name every fragment (ISO 14496-12 8.8.10),
// and may name anything: whatever the index lists, every answer is the one
// the movie gives without an index. Three fragments of a second, 01:00:00:00,
// 02:00:00:00 and 03:00:00:00; the last timecode sample lasts 0, so the
// track runs on to the end of the video, a fourth fragment of video alone.
TEST_F(MovieLayer, AFragmentIndexNeverChangesAnAnswer) {
    FragmentedMovie f = fragmentedMovie(4);
    f.movie.fragments[3].trafs.resize(1);
    f.timecode(2).runs = {mb::timecodeRun({3 * kHour}, 0)};
    const std::string plain = write(f.movie);
    const std::vector<std::string> seconds = {"0", "0.5", "1.5", "2.5", "3.5", "3.99"};
    const std::vector<std::string> labels = {"01:00:00:12", "02:00:00:00", "03:00:00:00", "03:00:01:24",
                                             "03:00:02:00"};
    const auto truth = everyAnswer(plain, seconds, labels, Budget::none);
    EXPECT_EQ(truth[0].second, answer("25.00 NDF 01:00:00:00 03:00:01:24"));
    EXPECT_EQ(truth[4].second, answer("02:00:00:12"));

    const mb::Output layout = f.movie.layout();
    std::vector<uint64_t> moofs, mdats;
    for (size_t i = 0; i < 4; ++i) {
        const std::string n = i ? std::string("[").append(std::to_string(i)).append("]") : std::string();
        moofs.push_back(layout.at(std::string("moof").append(n)).offset);
        mdats.push_back(layout.at(std::string("mdat").append(n)).offset);
    }
    // Entries for track 1 (video) or 2 (timecode) naming these moofs, at their times.
    auto entries = [&](std::initializer_list<size_t> fragments) {
        std::vector<IndexEntry> e;
        for (size_t i : fragments) e.push_back({2500 * i, moofs[i]});
        return e;
    };
    auto at = [](std::initializer_list<uint64_t> offsets) {
        std::vector<IndexEntry> e;
        for (uint64_t o : offsets) e.push_back({0, o});
        return e;
    };
    struct Shape {
        const char* name;
        std::vector<TrackIndex> lists;
    };
    const Shape shapes[] = {
        {"every fragment", {{1, entries({0, 1, 2, 3})}, {2, entries({0, 1, 2})}}},
        {"the first only", {{1, entries({0})}, {2, entries({0})}}},
        {"the last only", {{1, entries({3})}, {2, entries({2})}}},
        {"the first and the last", {{1, entries({0, 3})}, {2, entries({0, 2})}}},
        {"the timecode's fragments, not the video's", {{1, entries({0, 1})}, {2, entries({0, 1, 2})}}},
        {"the video's alone", {{1, entries({0, 1, 2, 3})}}},
        {"the timecode's alone, in the video's list", {{1, entries({0, 1, 2})}}},
        {"no entries", {{1, {}}, {2, {}}}},
        {"no lists", {}},
        {"out of order", {{1, entries({3, 0, 2, 1})}, {2, entries({2, 0, 1})}}},
        {"twice over", {{1, entries({0, 0, 1, 1, 2, 3, 3})}, {2, entries({0, 1, 1, 2, 2})}}},
        {"the media data after each moof",
         {{1, at({mdats[0], mdats[1], mdats[2], mdats[3]})}, {2, at({mdats[2]})}}},
        {"inside a moof, the movie box, the file's start and end",
         {{1, at({moofs[0] + 8, moofs[3] + 8})}, {2, at({layout.at("moov").offset, 0, layout.fileSize(), ~0ull})}}},
        {"tracks that are not in the movie", {{7, entries({0, 1, 2, 3})}, {0, entries({3})}}},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        mb::Movie m = f.movie;
        m.topLevel.push_back(fragmentIndex(s.lists));
        EXPECT_EQ(everyAnswer(write(m), seconds, labels, Budget::none), truth);
    }
}

namespace {

// A timecode track (track 1) whose samples are all in one traf of
// `samples` samples, each lasting a frame, their values in a hole (00:00:00:00),
// reached through `moofs` moof headers: nested, each the only child of the
// one before, or hidden, each in a 16-byte free box of the one before, so
// that every one of them holds the same traf (and a free box of `filler`
// bytes after it). `at` gets the offset of each moof header.
mb::Movie sharedTrafMovie(size_t moofs, bool hidden, uint32_t samples, uint64_t filler, std::vector<uint64_t>& at) {
    mb::Movie m;
    m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::RawBox{}, mb::Part::mdat};
    mb::Track tc = mb::timecodeTrack(k25, 0, 100);
    tc.samples.clear();
    m.tracks.push_back(tc);
    m.mvex = mb::MovieExtends{};
    m.mdatPadding = uint64_t{samples} * 4;
    auto chain = [&](uint64_t base) {
        mb::Bytes durations(size_t(samples) * 4, 0);
        for (size_t i = 3; i < durations.size(); i += 4) durations[i] = 100;
        const mb::Bytes traf = mb::box(
            mb::fourcc("traf"),
            mb::concat({mb::fullBox(mb::fourcc("tfhd"), 0, mb::kTfhdBaseDataOffset | mb::kTfhdDefaultSize,
                                    mb::concat({mb::be32(1), mb::be64(base), mb::be32(4)})),
                        mb::fullBox(mb::fourcc("tfdt"), 1, 0, mb::be64(0)),
                        mb::fullBox(mb::fourcc("trun"), 0, mb::kRunDataOffset | mb::kRunSampleDuration,
                                    mb::concat({mb::be32(samples), mb::be32(0), durations}))}));
        const mb::Bytes inner = mb::concat({mb::fullBox(mb::fourcc("mfhd"), 0, 0, mb::be32(1)), traf,
                                            mb::box(mb::fourcc("free"), mb::Bytes(size_t(filler), 0))});
        const uint64_t step = hidden ? 16 : 8;
        const uint64_t size = 8 + step * (moofs - 1) + inner.size();
        mb::Bytes payload;
        for (size_t k = 1; k < moofs; ++k) {
            const mb::Bytes free = hidden ? mb::concat({mb::be32(16), mb::be32(mb::fourcc("free"))}) : mb::Bytes{};
            for (const mb::Bytes& b : {free, mb::be32(uint32_t(size - step * k)), mb::be32(mb::fourcc("moof"))})
                payload.insert(payload.end(), b.begin(), b.end());
        }
        payload.insert(payload.end(), inner.begin(), inner.end());
        return mb::RawBox{mb::fourcc("moof"), payload};
    };
    m.topLevel[2] = chain(0);
    const mb::Output layout = m.layout();
    m.topLevel[2] = chain(layout.at("mdat").payloadOffset());
    at.clear();
    for (size_t k = 0; k < moofs; ++k) at.push_back(layout.at("moof").offset + (hidden ? 16 : 8) * k);
    return m;
}

std::vector<IndexEntry> naming(const std::vector<uint64_t>& moofs) {
    std::vector<IndexEntry> e;
    for (uint64_t moof : moofs) e.push_back({0, moof});
    return e;
}

}  // namespace

// Indexes that would make the moofs they name cost many times the file:
// 128 moofs hidden in one another, each read as a whole, sharing one traf
// of 1 MiB of runs; 4,096 moofs nested in 16 MiB; an index of 64 MiB of entries
// naming one moof. Each answer within the small budget, and the answer the
// same file gives without its index.
TEST_F(MovieLayer, HostileFragmentIndexesCostNothing) {
    struct Case {
        const char* name;
        std::function<mb::Movie(std::vector<TrackIndex>&)> make;
    };
    const Case cases[] = {
        {"128 moofs, each hidden in a free box of the one before",
         [](std::vector<TrackIndex>& index) {
             std::vector<uint64_t> moofs;
             mb::Movie m = sharedTrafMovie(128, true, 1u << 18, 0, moofs);
             index = {{1, naming(moofs)}};
             return m;
         }},
        {"4,096 nested moofs",
         [](std::vector<TrackIndex>& index) {
             std::vector<uint64_t> moofs;
             mb::Movie m = sharedTrafMovie(4096, false, 1, (16u << 20) - 4096 * 8 - 4096, moofs);
             index = {{1, naming(moofs)}};
             return m;
         }},
        {"an index of 64 MiB naming one moof",
         [](std::vector<TrackIndex>& index) {
             FragmentedMovie f = fragmentedMovie();
             const uint64_t moof = f.movie.layout().at("moof").offset;
             index = {{2, std::vector<IndexEntry>(((64u << 20) - 64) / 19, IndexEntry{0, moof})}};
             return f.movie;
         }},
    };
    const std::vector<std::string> seconds = {"0.5", "3.5"};
    const std::vector<std::string> labels = {"00:00:00:00", "01:00:00:10"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TrackIndex> index;
        mb::Movie m = c.make(index);
        const auto truth = everyAnswer(write(m), seconds, labels, Budget::none);
        m.topLevel.push_back(fragmentIndex(index));
        EXPECT_EQ(everyAnswer(write(m), seconds, labels, Budget::small), truth);
    }
}

// A timecode track of 4 moofs x 16 trafs x 65,000 runs of one sample each,
// inside the caps on moof bytes: runs that go on where the one before ends
// are kept as one, so it costs its table, not a run each (587 MB before);
// the same as runs that each name their own sample (no two can be one) is
// refused at the budget for kept runs, in bounds.
TEST_F(MovieLayer, OneSampleRunsCostTheirSamplesNotARunEach) {
    expectAnswers(write(mb::oneSampleRuns(4, 16, 65000, true)),
                  {"25.00 NDF 01:00:00:00 01:27:43:24",
                   {{"0", "01:00:00:00"}, {"1000.5", "01:16:40:12"}, {"1664", "01:27:43:24"}},
                   {{"01:16:40:12", "1000.480000"}, {"01:27:44:00", "ERROR 5"}},
                   k25Def},
                  Budget::small);
    expectAnswers(write(mb::oneSampleRuns(4, 16, 50000, false)),
                  {"ERROR 2", {{"1000.5", "ERROR 2"}}, {{"01:16:40:12", "ERROR 2"}}, kInvalidMovie.out},
                  Budget::small);
}

// The budget for kept runs is the movie's, not a track's: two timecode tracks
// that each fit alone (128,000 runs that name their own samples, about half
// the budget) are refused together, in bounds.
TEST_F(MovieLayer, TimecodeTracksShareTheBudgetForKeptRuns) {
    const mb::Movie one = mb::oneSampleRuns(4, 16, 2000, false);
    mb::Movie two = one;
    two.tracks.push_back(one.tracks[0]);
    two.tracks.back().trackID = 2;
    two.topLevel.clear();
    for (size_t i = 0; i < one.topLevel.size(); ++i) {
        two.topLevel.push_back(one.topLevel[i]);
        const auto* moof = std::get_if<mb::RawBox>(&one.topLevel[i]);
        if (!moof || moof->type != mb::fourcc("moof")) continue;
        // The same fragment for track 2, with a copy of its mdat after it:
        // its runs' offsets from the moof name the copy.
        mb::RawBox copy = *moof;
        const mb::Bytes tfhd = mb::be32(mb::fourcc("tfhd"));
        for (auto at = copy.payload.begin();
             (at = std::search(at, copy.payload.end(), tfhd.begin(), tfhd.end())) != copy.payload.end(); ++at) {
            const mb::Bytes id = mb::be32(2);
            std::copy(id.begin(), id.end(), at + 8);  // after the type, version and flags
        }
        two.topLevel.push_back(copy);
        two.topLevel.push_back(one.topLevel.at(i + 1));
    }
    expectAnswers(write(one), {"25.00 NDF 01:00:00:00 01:00:51:04", {{"25", "01:00:25:00"}}, {}, k25Def},
                  Budget::small);
    expectAnswers(write(two), {"ERROR 2", {{"25", "ERROR 2"}}, {}, kInvalidMovie.out}, Budget::small);
}

// ---- Compressed movie boxes, built ---------------------------------------------------

namespace {

// A video track and a timecode track, 25 fps from 01:00:00:00 for 4 s.
mb::Movie plainMovie() {
    mb::Movie m;
    m.tracks.push_back(mb::videoTrack(2500, 3, 100));
    m.tracks.push_back(mb::timecodeTrack(k25, kHour, 100 * 100));
    m.tracks[1].edits = {{2400, 0}};
    return m;
}
const Expected kPlain{"25.00 NDF 01:00:00:00 01:00:03:24",
                      {{"1", "01:00:01:00"}},
                      {{"01:00:02:00", "2.000000"}},
                      k25Def};

mb::Bytes movieBoxOf(const mb::Movie& m) {
    const mb::Bytes file = m.build();
    const mb::BoxPos moov = m.layout().at("moov");
    return mb::Bytes(file.begin() + long(moov.offset), file.begin() + long(moov.end()));
}

}  // namespace

TEST_F(MovieLayer, CompressedMovieBoxes) {
    const mb::Bytes moov = movieBoxOf(plainMovie());
    const uint32_t size = uint32_t(moov.size());
    mb::Bytes flipped = mb::zlibCompress(moov);
    flipped[flipped.size() / 2] ^= 0x40;
    const mb::Bytes whole = mb::zlibCompress(moov);
    struct CompressedCase {
        const char* name;
        std::function<void(mb::Compression&)> change;
        bool reads;
    };
    const CompressedCase cases[] = {
        {"zlib, inflating to the whole movie box", [](mb::Compression&) {}, true},
        {"zlib, inflating to the movie box's children", [](mb::Compression& c) { c.childrenOnly = true; }, true},
        {"another compressor", [](mb::Compression& c) { c.compressor = mb::fourcc("adec"); }, false},
        {"a stated size one short", [=](mb::Compression& c) { c.statedSize = size - 1; }, false},
        {"a stated size one over", [=](mb::Compression& c) { c.statedSize = size + 1; }, false},
        {"a stated size of 2^32 - 1", [](mb::Compression& c) { c.statedSize = 0xFFFFFFFF; }, false},
        {"a stated size of 0", [](mb::Compression& c) { c.statedSize = 0; }, false},
        {"a damaged stream", [&](mb::Compression& c) { c.stream = flipped; }, false},
        {"a stream cut in half",
         [&](mb::Compression& c) { c.stream = mb::Bytes(whole.begin(), whole.begin() + long(whole.size() / 2)); },
         false},
        {"no stream", [](mb::Compression& c) { c.stream = mb::Bytes{}; }, false},
    };
    for (const CompressedCase& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Movie m = plainMovie();
        m.compression.emplace();
        c.change(*m.compression);
        const std::string path = write(m);
        if (c.reads) {
            expectAnswers(path, kPlain);
        } else {
            EXPECT_EQ(printed(call(kFetchstamp, {"-tcproperties", path})), kBadMovie);
            EXPECT_EQ(printed(call(kFetchstamp, {"-qt2tc", path, "1"})), kBadMovie);
            EXPECT_EQ(printed(call(kReelpeek, {path})), kInvalidMovie);
        }
    }
    // The movie box before the media data: the chunk offsets are those of the
    // file with the compressed box.
    mb::Movie first = plainMovie();
    first.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::mdat};
    first.compression = mb::Compression{};
    expectAnswers(write(first), kPlain);
}

// Where libdeflate is missing, zlib inflates the same movie box; where zlib
// is missing too, a compressed movie box cannot be read (and the stand-ins
// are seen to be what the programs open).
TEST_F(MovieLayer, CompressedMovieBoxesWithoutLibdeflate) {
    mb::Movie m = plainMovie();
    m.compression.emplace();
    const std::string built = write(m);
    struct Case {
        const char* folder;
        Printed builtAnswer, fixtureAnswer;
    };
    const Printed kUnsupported{"ERROR 2", 2};
    const Case cases[] = {
        {"", {"25.00 NDF 01:00:00:00 01:00:03:24", 0}, {"25.00 NDF 00:10:00:00 00:10:03:24", 0}},
        {"without-libdeflate", {"25.00 NDF 01:00:00:00 01:00:03:24", 0}, {"25.00 NDF 00:10:00:00 00:10:03:24", 0}},
        {"without-inflaters", kUnsupported, kUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::map<std::string, std::string> env;
        if (*c.folder) env["LD_LIBRARY_PATH"] = std::string(STAND_INS_DIR) + "/" + c.folder;
        for (const auto& [file, want] :
             {std::pair{built, c.builtAnswer}, {fixture("cmov25.mov"), c.fixtureAnswer}}) {
            const testrun::Result r = testrun::run(kFetchstamp, {"-tcproperties", file}, env);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(printed(r), want) << file;
        }
    }
}

// ---- Bounded on any input ---------------------------------------------------------

namespace {

// The hostile movies' timecode track: 4 s from 01:00:00:00.
const Expected kFourSeconds{"25.00 NDF 01:00:00:00 01:00:03:24",
                            {{"1.5", "01:00:01:12"}, {"4", "01:00:03:24"}},
                            {{"01:00:02:00", "2.000000"}},
                            k25Def};

}  // namespace

// 200 tracks make a movie box of 262 MB, 1,000 of 1.3 GB: past any cap a
// real movie box needs, so refused at once.
TEST_F(MovieLayer, SoundTracksWithLongEditListsCostNothing) {
    expectAnswers(write(mb::manyLongEditLists(200)), kFourSeconds, Budget::small);
    expectAnswers(write(mb::manyLongEditLists(1000)),
                  {"ERROR 2", {{"1.5", "ERROR 2"}}, {{"01:00:02:00", "ERROR 2"}}, kInvalidMovie.out},
                  Budget::small);
}

TEST_F(MovieLayer, TracksFullOfEmptyBoxesCostNothing) {
    expectAnswers(write(mb::manyEmptyBoxes()), kFourSeconds, Budget::small);
}

// 2^22 entries in each table (134 MB): one sample a second, every one showing
// 01:00:00:00 to 01:00:00:24. A read near the end walks the whole time table,
// a search for a label that shows nowhere every sample.
TEST_F(MovieLayer, TimecodeTablesAtTheirCaps) {
    const mb::Movie m = mb::timecodeTablesOf(1u << 22);
    expectAnswers(write(m),
                  {"25.00 NDF 01:00:00:00 01:00:00:24",
                   {{"1.5", "01:00:00:12"}, {"4194303.5", "01:00:00:12"}},
                   // 01:00:01:00 shows nowhere: the search walks every sample.
                   {{"01:00:00:10", "0.400000"}, {"01:00:01:00", "ERROR 5"}},
                   k25Def},
                  Budget::small);
}

// An edit list at its cap, 2^17 edits of one unit each showing the track's
// start: a run an edit, all walked by a search for a label shown nowhere. One
// entry more, or 20 M entries of nothing (a hole), is refused at once. A
// fragmented movie reads only the edit lists of the tracks an answer uses, as
// one that is not fragmented does (20 sound tracks of 2^20 entries each).
TEST_F(MovieLayer, EditListsAtAndPastTheirCap) {
    const uint32_t cap = 1u << 17;
    expectAnswers(write(mb::oneUnitEdits(cap)),
                  {"25.00 NDF 01:00:00:00 01:00:00:00",
                   {{"100", "01:00:00:00"}},
                   {{"01:00:00:00", "0.000000"}, {"01:00:00:01", "ERROR 5"}},
                   k25Def},
                  Budget::small);
    const Expected refused{"ERROR 2", {{"1.5", "ERROR 2"}}, {{"01:00:02:00", "ERROR 2"}}, kInvalidMovie.out};
    expectAnswers(write(mb::oneUnitEdits(cap + 1)), refused, Budget::small);
    mb::Movie nothing = mb::oneUnitEdits(0);
    nothing.tracks[0].edits = {{2400, 0}};
    nothing.tracks[0].zeroEdits = 20'000'000;
    expectAnswers(write(nothing), refused, Budget::small);
    mb::Movie fragmented = mb::manyLongEditLists(20, 1u << 20);
    fragmented.mvex = mb::MovieExtends{};
    expectAnswers(write(fragmented), kFourSeconds, Budget::small);
}

// 4 M samples, one a chunk, alternating between two places 16 MiB apart: a
// search walks them all through a window at each place. Scattered over 4 GiB
// they are read one by one, and the walk's cap refuses the search.
TEST_F(MovieLayer, SampleValuesThatJumpOrScatter) {
    // an eighth under the sanitizers, whose walk is 30 times slower: still
    // past the walk's cap when scattered
    const uint32_t samples = testrun::kSanitized ? 1u << 19 : 1u << 22;
    expectAnswers(write(mb::spreadSamples(samples, 16u << 20, mb::Spread::alternating)),
                  {"25.00 NDF 01:00:00:00 00:00:00:24",
                   {{"1.5", "00:00:00:12"}, {std::to_string(samples - 2) + ".5", "01:00:00:12"}},
                   {{"00:00:00:10", "1.400000"}, {"02:00:00:00", "ERROR 5"}},
                   k25Def},
                  Budget::small);
    expectAnswers(write(mb::spreadSamples(samples, 4ull << 30, mb::Spread::scattered)),
                  {"25.00 NDF 00:00:00:00 00:00:00:24",
                   {{"1.5", "00:00:00:12"}},
                   {{"00:00:00:10", "0.400000"}, {"02:00:00:00", "ERROR 3"}},
                   k25Def},
                  Budget::small);
}

namespace {

std::vector<char> bytesOf(const std::string& path, uint64_t from, uint64_t to) {
    std::vector<char> out(to - from);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(from));
    in.read(out.data(), std::streamsize(out.size()));
    return out;
}

void writeAt(const std::string& path, uint64_t at, const std::vector<char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
}

// `change` done to the file `after` a program started on it, then `undo`.
testrun::Result whileRunning(const std::vector<std::string>& args, std::chrono::milliseconds after,
                             const std::function<void()>& change, const std::function<void()>& undo) {
    testrun::Result r;
    std::thread program([&] { r = testrun::runLimited(kFetchstamp, args, {.cpuSeconds = 30}); });
    std::this_thread::sleep_for(after);
    change();
    program.join();
    undo();
    return r;
}

}  // namespace

// Another process cuts the file short (half its chunk offsets) or rewrites
// the last quarter of stsc's description indexes to 0x7fffffff while -tc2qt
// walks millions of samples: each run gives the answer or an error code,
// never a signal death. Ten runs each, at 0 to 54 ms after the start: before,
// during and after the walk of a release build.
TEST_F(MovieLayer, FilesThatChangeWhileReadGiveAnErrorCode) {
    // an eighth under the sanitizers, whose walk takes as long
    const uint32_t samples = testrun::kSanitized ? 1u << 19 : 1u << 22;
    const mb::Movie spread = mb::spreadSamples(samples, 16u << 20, mb::Spread::alternating);
    const std::string cutPath = write(spread);
    const mb::BoxPos moov = spread.layout().at("moov");
    const uint64_t cut = moov.offset + moov.size / 2;
    const std::vector<char> tail = bytesOf(cutPath, cut, moov.end());

    const mb::Movie tables = mb::timecodeTablesOf(samples / 2);
    const std::string rewrittenPath = write(tables);
    const mb::BoxPos stsc = tables.layout().at("moov/trak/mdia/minf/stbl/stsc");
    const uint64_t from = stsc.offset + 16 + (stsc.size - 16) / 12 * 3 / 4 * 12;
    const std::vector<char> original = bytesOf(rewrittenPath, from, stsc.end());
    std::vector<char> rewritten = original;
    for (size_t e = 8; e + 4 <= rewritten.size(); e += 12) {
        rewritten[e] = 0x7f;
        rewritten[e + 1] = rewritten[e + 2] = rewritten[e + 3] = char(0xff);
    }

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto after = std::chrono::milliseconds(i * 6);
        const testrun::Result shrunk = whileRunning(
            {"-tc2qt", cutPath, "02:00:00:00"}, after,
            [&] { ASSERT_EQ(::truncate(cutPath.c_str(), off_t(cut)), 0); }, [&] { writeAt(cutPath, cut, tail); });
        EXPECT_EQ(shrunk.signal, 0);
        EXPECT_EQ(shrunk.err, "");
        EXPECT_TRUE(shrunk.out == "ERROR 5" || shrunk.out == "ERROR 3" || shrunk.out == "ERROR 2") << shrunk.out;
        EXPECT_TRUE(ownAnswer(kFetchstamp, printed(shrunk))) << printed(shrunk);

        const testrun::Result changed = whileRunning(
            {"-tc2qt", rewrittenPath, "01:00:01:00"}, after, [&] { writeAt(rewrittenPath, from, rewritten); },
            [&] { writeAt(rewrittenPath, from, original); });
        EXPECT_EQ(changed.signal, 0);
        EXPECT_EQ(changed.err, "");
        EXPECT_TRUE(changed.out == "ERROR 5" || changed.out == "ERROR 3") << changed.out;
        EXPECT_TRUE(ownAnswer(kFetchstamp, printed(changed))) << printed(changed);
    }
}

// 2^22 runs of three units on a 24-hour track at 2,147,483 frames a unit:
// every run passes over most of two days of labels, so a label is found, or
// found nowhere, only by looking at every run. Samples of exactly three
// units make runs that are all alike and show three labels; samples a media
// unit longer start each run at another phase, and every label shows. The
// truth is read from the file format, unit by unit: the sample that holds
// media time m = T * 2147483 shows frame m mod delta.
TEST_F(MovieLayer, TwentyFourHourRunsOfManyFramesAUnit) {
    constexpr uint32_t kSamples = 1u << 22;
    constexpr int64_t kDay = 30 * 86400, kPerUnit = mb::kDayRunsRate / mb::kDayRunsMovieScale;  // media units
    auto label = [](int64_t f) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", int(f / 108000), int(f / 1800 % 60),
                      int(f / 30 % 60), int(f % 30));
        return std::string(text);
    };
    auto seconds = [](int64_t T) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", double(T) / 1000);
        return std::string(text);
    };
    // Unit of the first showing of each label, -1 where none does.
    auto firstUnits = [&](int64_t delta) {
        const int64_t units = (int64_t{kSamples} * delta + kPerUnit - 1) / kPerUnit;
        std::vector<int32_t> first(kDay, -1);
        for (int64_t T = 0; T < units; ++T) {
            const int64_t f = T * kPerUnit % delta % kDay;
            if (first[f] < 0) first[f] = static_cast<int32_t>(T);
        }
        return first;
    };
    for (const int64_t delta : {3 * kPerUnit, 3 * kPerUnit + 1}) {
        SCOPED_TRACE(delta);
        const std::vector<int32_t> first = firstUnits(delta);
        // The label first shown latest, and one shown nowhere (nor at the
        // end, which shows the last sample's last frame).
        int64_t latest = 0, nowhere = -1;
        for (int64_t f = 0; f < kDay; ++f) {
            if (first[f] > first[latest]) latest = f;
            if (nowhere < 0 && first[f] < 0 && f != (delta - 1) % kDay) nowhere = f;
        }
        std::vector<std::pair<std::string, std::string>> asked = {{label(0), seconds(0)},
                                                                  {label(latest), seconds(first[latest])}};
        if (nowhere >= 0) asked.push_back({label(nowhere), "ERROR 5"});
        const std::string path = write(mb::dayRuns(kSamples, static_cast<uint32_t>(delta)));
        for (const auto& [text, want] : asked) {
            const testrun::Result r = call(kFetchstamp, {"-tc2qt", path, text},
                                           {.cpuSeconds = testrun::kSanitized ? 60 : 5});
            EXPECT_EQ(printed(r), answer(want)) << text;
            expectWithinBudget(r, "-tc2qt " + text);
        }
    }
}

// A compressed movie box that inflates far past any movie box, with a stated
// size that admits it or one that hides it: refused, without inflating it all.
TEST_F(MovieLayer, CompressedMovieBoxBomb) {
    const uint32_t inflated = 256u << 20;
    const mb::Bytes bomb = mb::zlibZeros(inflated);
    for (uint32_t stated : {0xFFFFFFFFu, inflated, 1000u}) {
        SCOPED_TRACE(std::string("stated size ").append(std::to_string(stated)));
        mb::Movie m = plainMovie();
        m.compression.emplace();
        m.compression->statedSize = stated;
        m.compression->stream = bomb;
        const std::string path = write(m);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-tcproperties", path}, {"-qt2tc", path, "1"}}) {
            const testrun::Result r = call(kFetchstamp, args);
            EXPECT_EQ(printed(r), kBadMovie);
            expectWithinBudget(r, args.front());
        }
        const testrun::Result r = call(kReelpeek, {path});
        EXPECT_EQ(printed(r), kInvalidMovie);
        expectWithinBudget(r, "Reelpeek");
    }
}

// A compressed movie box costs what it inflates to. A stream of 16 M empty
// stored blocks (80 MB) before the movie box is longer than any encoder
// writes one and is refused unread (its pages stayed mapped: 80 MB); an
// honest 32 MiB movie box that does not compress is read a piece at a time
// (66 MB with its mapping).
TEST_F(MovieLayer, CompressedMovieBoxCostsWhatItInflatesTo) {
    mb::Movie padded = plainMovie();
    mb::Bytes stream = mb::zlibCompress(movieBoxOf(padded));
    mb::Bytes blocks(size_t{5} << 24);
    for (size_t i = 0; i < blocks.size(); i += 5) {
        blocks[i + 3] = 0xFF;  // not the last, stored, 0 bytes (LEN 0, NLEN 0xFFFF)
        blocks[i + 4] = 0xFF;
    }
    stream.insert(stream.begin() + 2, blocks.begin(), blocks.end());
    padded.compression.emplace();
    padded.compression->stream = std::move(stream);
    expectAnswers(write(padded), {"ERROR 2", {{"1", "ERROR 2"}}, {{"01:00:02:00", "ERROR 2"}}, kInvalidMovie.out},
                  Budget::small);

    mb::Movie noise = plainMovie();
    mb::Bytes bytes((size_t{32} << 20) - (size_t{64} << 10));
    uint32_t x = 1;
    for (uint8_t& b : bytes) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    noise.extraMoovBoxes.push_back(mb::RawBox{mb::fourcc("free"), std::move(bytes)});
    noise.compression.emplace();
    expectAnswers(write(noise), kPlain, Budget::small);
}

// ---- Paths that are not movie files -------------------------------------------------

namespace {

// Each call with a time limit of its own: a program that blocks uses no CPU.
Printed withTimeout(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-s", "KILL", "5", program};
    full.insert(full.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    const testrun::Result r = testrun::run("/usr/bin/timeout", full);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << program << " " << args.front();
    EXPECT_EQ(r.err, "");
    return printed(r);
}

}  // namespace

// A FIFO, a directory, devices, a socket and links to them: refused at once
// in every mode of both programs, without waiting for a writer; a link to a
// movie still reads.
TEST_F(MovieLayer, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string fifo = dir.file("fifo.mov");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = dir.file("socket.mov");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string fifoLink = dir.file("fifo-link.mov");
    fs::create_symlink(fifo, fifoLink);
    const std::string movie = write(plainMovie());
    const std::string movieLink = dir.file("movie-link.mov");
    fs::create_symlink(movie, movieLink);

    const std::string png = dir.file("grab.png");
    for (const std::string& path :
         {fifo, fifoLink, socketPath, dir.path().string(), std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(withTimeout(kFetchstamp, {"-tcproperties", path}), kBadMovie);
        EXPECT_EQ(withTimeout(kFetchstamp, {"-qt2tc", path, "1"}), kBadMovie);
        EXPECT_EQ(withTimeout(kFetchstamp, {"-tc2qt", path, "01:00:00:00"}), kBadMovie);
        EXPECT_EQ(withTimeout(kFetchstamp, {"-framegrab", path, "1", png}), kBadMovie);
        EXPECT_EQ(withTimeout(kFetchstamp, {"-nonsense", path}), kBadMovie);
        EXPECT_EQ(withTimeout(kReelpeek, {path}), kInvalidMovie);
        EXPECT_FALSE(fs::exists(png));
    }
    ::close(sock);
    EXPECT_EQ(withTimeout(kFetchstamp, {"-tcproperties", movieLink}), answer(kPlain.tcproperties));
    EXPECT_EQ(withTimeout(kReelpeek, {movieLink}), (Printed{k25Def, 0}));
}

// ---- Short of memory ------------------------------------------------------------------

// Under address-space limits from ample down to what barely starts the
// program, every mode gives its answer or one of its error codes: never an
// abort, never text on standard error. Limits below what the dynamic loader
// needs before the program runs prove nothing and are skipped.
TEST_F(MovieLayer, ShortOfMemoryEveryModeGivesAnAnswerOrAnErrorCode) {
    if (testrun::kSanitized) GTEST_SKIP() << "an address-space limit and the sanitizers' shadow memory do not mix";
    const std::string tracks = write(mb::manyLongEditLists(200));
    const std::string png = dir.file("grab.png");
    struct Subject {
        std::string program;
        std::vector<std::string> args;
        std::string right;  // the answer with memory enough
        bool small;         // a small movie and a timecode mode: 200 MB must be enough
    };
    const std::vector<Subject> subjects = {
        // Its movie box of 262 MB may take address space it never touches.
        {kFetchstamp, {"-tcproperties", tracks}, kFourSeconds.tcproperties, false},
        {kFetchstamp, {"-qt2tc", tracks, "1.5"}, "01:00:01:12", false},
        {kFetchstamp, {"-tc2qt", tracks, "01:00:02:00"}, "2.000000", false},
        {kReelpeek, {tracks}, k25Def, false},
        {kFetchstamp, {"-tcproperties", fixture("cmov25.mov")}, "25.00 NDF 00:10:00:00 00:10:03:24", true},
        {kFetchstamp, {"-qt2tc", fixture("frag25.mov"), "1"}, "01:00:01:00", true},
        {kFetchstamp,
         {"-tcmap", fixture("frag25.mov")},
         testrun::run(kFetchstamp, {"-tcmap", fixture("frag25.mov")}).out,
         true},
        // The decoder's threads reserve address space they never touch.
        {kFetchstamp, {"-framegrab", fixture("frag25.mov"), "1.5", png}, "", false},
    };
    int tried = 0;
    for (uint64_t kib : {200000, 100000, 50000, 30000, 20000, 10000, 5000, 3000, 2000, 1000}) {
        const testrun::Limits limits{.cpuSeconds = 10, .addressSpaceKiB = kib};
        const bool starts = testrun::runLimited(kFetchstamp, {}, limits).out == "ERROR 1" &&
                            testrun::runLimited(kReelpeek, {"/nonexistent"}, limits).out == kInvalidMovie.out;
        if (!starts) continue;
        ++tried;
        for (const Subject& s : subjects) {
            SCOPED_TRACE(std::to_string(kib) + " KiB: " + s.program + " " + s.args.front() + " " + s.args.back());
            const testrun::Result r = call(s.program, s.args, limits);
            EXPECT_NE(r.status, 134);
            const Printed p = printed(r);
            EXPECT_TRUE(ownAnswer(s.program, p)) << p;
            if (r.status == 0) {
                EXPECT_EQ(p.out, s.right);
            }
            if (kib >= 200000 && s.small) {
                EXPECT_EQ(p, (Printed{s.right, 0})) << "200 MB is memory enough";
            }
        }
        fs::remove(png);
    }
    EXPECT_GT(tried, 0) << "no limit let the programs start";
}
