// Damaged and hostile movies through the real programs. A bad file gets the
// error code the programs define and nothing else: a damaged movie structure
// "ERROR 2" (Reelpeek: "Invalid movie file"), damaged timecode tables "ERROR 3"
// (Reelpeek: a cleared definition), and where the definition reads but no
// record can be computed, "-tcproperties" shows the definition with "(null)"
// timecodes. Every run has a CPU-time and a memory limit, so a hang or an
// allocation out of proportion to the file fails the case instead of the
// machine. Then: the movie is never written, and paths are bytes.
#include "support/movie_builder.h"
#include "support/limits.h"
#include "support/run_program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mb = testmovie;
namespace fs = std::filesystem;

namespace {

const std::string kFetchstamp = FETCHSTAMP_BIN;
const std::string kReelpeek = REELPEEK_BIN;

// An address-space limit and the sanitizers' shadow memory do not mix; under
// the sanitizers their own RSS and allocation limits stand in for it.
using testrun::kSanitized;

constexpr uint32_t kDropFrame = 0x1;  // tmcd flags
constexpr int kCpuSeconds = 10;

using testrun::Printed;

// Runs a program under the limits. Nothing may go to standard error: that is
// also where a sanitizer would report.
Printed bounded(const std::string& program, const std::vector<std::string>& args, int cpuSeconds = kCpuSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = testrun::runLimited(program, args, {.cpuSeconds = cpuSeconds});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2 * cpuSeconds)) << program;
    EXPECT_EQ(r.err, "");
    return testrun::printed(r);
}

// What each program says about one movie: "-tcproperties", "-qt2tc" at 1 s,
// "-tc2qt" of 01:00:02:00, and Reelpeek.
struct Answers {
    Printed tcproperties, qt2tc, tc2qt, reelpeek;
    bool operator==(const Answers&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answers& a) {
    return os << "\n  -tcproperties " << a.tcproperties << "\n  -qt2tc " << a.qt2tc << "\n  -tc2qt " << a.tc2qt
              << "\n  Reelpeek " << a.reelpeek;
}

Answers ask(const std::string& path, int cpuSeconds = kCpuSeconds) {
    return {bounded(kFetchstamp, {"-tcproperties", path}, cpuSeconds),
            bounded(kFetchstamp, {"-qt2tc", path, "1"}, cpuSeconds),
            bounded(kFetchstamp, {"-tc2qt", path, "01:00:02:00"}, cpuSeconds),
            bounded(kReelpeek, {path}, cpuSeconds)};
}

std::string reelpeekText(const mb::TimecodeDef& d) {
    return std::string("Dropframe: ") + ((d.flags & kDropFrame) ? "yes" : "no") +
           "\nTimescale: " + std::to_string(d.timeScale) + "\nFrame duration: " + std::to_string(d.frameDuration) +
           "\nFrame rate: " + std::to_string(d.numberOfFrames) + "\n";
}

constexpr mb::TimecodeDef kDef{0, 2500, 100, 25};

// The good movie: 25 fps from 01:00:00:00 for 4 s at movie time scale 600, the
// timecode track after a video track whose tables must be skipped.
mb::Movie goodMovie() {
    mb::Movie m;
    m.tracks.push_back(mb::videoTrack(2500, 3, 100));
    m.tracks.push_back(mb::timecodeTrack(kDef, 90000, 100 * 100));
    m.tracks[1].edits = {{2400, 0}};
    return m;
}
constexpr const char* kTc = "moov/trak[1]/mdia/minf/stbl";  // the timecode track's sample table

const Answers kWhole{{"25.00 NDF 01:00:00:00 01:00:03:24", 0},
                     {"01:00:01:00", 0},
                     {"2.000000", 0},
                     {reelpeekText(kDef), 0}};
const Answers kBadMovie{{"ERROR 2", 2}, {"ERROR 2", 2}, {"ERROR 2", 2}, {"Invalid movie file\n", 1}};
const Answers kBadTrack{{"ERROR 3", 3}, {"ERROR 3", 3}, {"ERROR 3", 3}, {reelpeekText({}), 0}};
// The definition reads; no record does.
Answers noRecord(const mb::TimecodeDef& d = kDef, const std::string& rate = "25.00") {
    return {{rate + ((d.flags & kDropFrame) ? " DF" : " NDF") + " (null) (null)", 0},
            {"ERROR 3", 3},
            {"ERROR 3", 3},
            {reelpeekText(d), 0}};
}

struct Case {
    std::string name;
    std::function<void(mb::Movie&)> damage;
    Answers expected;
};

class Damaged : public ::testing::Test {
protected:
    std::string write(const mb::Movie& m) {
        const std::string path = dir.file(std::string("m").append(std::to_string(made++)).append(".mov"));
        m.writeFile(path);
        return path;
    }
    std::string writeBytes(const mb::Bytes& b) {
        const std::string path = dir.file(std::string("b").append(std::to_string(made++)).append(".mov"));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return path;
    }
    // Each case damages its own copy of the good movie.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            mb::Movie m = goodMovie();
            c.damage(m);
            EXPECT_EQ(ask(write(m)), c.expected) << c.name;
        }
    }
    // Cut at every box boundary, in every box header and in the middle of every
    // box. With the movie box last, any cut before its end loses it; with the
    // movie box first, a cut in the media data loses only the timecode sample.
    void truncateEverywhere(bool moovFirst) {
        mb::Movie m = goodMovie();
        if (moovFirst) m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::mdat};
        const mb::Output layout = m.layout();
        const mb::BoxPos moov = layout.at("moov");
        const uint64_t sampleEnd = layout.sampleOffsets[1][0] + 4;
        std::set<uint64_t> cuts = {0};
        for (const auto& [path, box] : layout.boxes)
            cuts.insert({box.offset, box.offset + 4, box.payloadOffset() + (box.size - box.headerSize) / 2});
        for (uint64_t cut : cuts) {
            if (cut >= layout.fileSize()) continue;
            mb::Movie cutMovie = m;
            cutMovie.truncateAt = cut;
            const Answers expected = cut < moov.end() ? kBadMovie : cut < sampleEnd ? noRecord() : kWhole;
            EXPECT_EQ(ask(write(cutMovie)), expected) << "cut at " << cut;
        }
    }
    testrun::TempDir dir;
    int made = 0;
};

}  // namespace

TEST_F(Damaged, TheGoodMovieReads) { EXPECT_EQ(ask(write(goodMovie())), kWhole); }

TEST_F(Damaged, TruncatedAnywhereMovieBoxLast) { truncateEverywhere(false); }
TEST_F(Damaged, TruncatedAnywhereMovieBoxFirst) { truncateEverywhere(true); }

// A size that claims more than its parent holds, or more than the file. Boxes
// the reader walks refuse the movie (in the movie box) or the track (in the
// timecode track's media information); boxes it never enters are skipped by
// the size their parent gives them.
TEST_F(Damaged, SizesPastTheParentOrTheFile) {
    struct SizeCase {
        std::string path;
        const Answers* expected;
    };
    const SizeCase cases[] = {
        {"ftyp", &kBadMovie},
        {"mdat", &kBadMovie},
        {"moov", &kBadMovie},
        {"moov/mvhd", &kBadMovie},
        {"moov/trak", &kBadMovie},
        {"moov/trak/mdia/minf", &kBadMovie},
        {"moov/trak[1]/tkhd", &kBadMovie},
        {"moov/trak[1]/edts/elst", &kBadMovie},
        {"moov/trak[1]/mdia/mdhd", &kBadMovie},
        {"moov/trak[1]/mdia/minf", &kBadMovie},
        {"moov/trak[1]/mdia/minf/gmhd", &kBadTrack},
        {"moov/trak[1]/mdia/minf/dinf/dref", &kBadTrack},
        {"moov/trak[1]/mdia/minf/dinf/dref/url ", &kBadTrack},
        {"moov/trak[1]/mdia/minf/stbl", &kBadTrack},
        {std::string(kTc) + "/stsd", &kBadTrack},
        {std::string(kTc) + "/stsd/tmcd", &kBadTrack},
        {std::string(kTc) + "/stts", &kBadTrack},
        {std::string(kTc) + "/stco", &kBadTrack},
        // Never entered: the video track's tables and the timecode media header.
        {"moov/trak/mdia/minf/stbl/stsz", &kWhole},
        {"moov/trak[1]/mdia/minf/gmhd/gmin", &kWhole},
    };
    for (const SizeCase& c : cases) {
        const mb::Output layout = goodMovie().layout();
        const uint64_t fileSize = layout.fileSize();
        const uint64_t inParent = layout.at(c.path).size + 4;  // past the parent (or the file, at the top)
        for (uint64_t size : {inParent, fileSize + 1, uint64_t(0xFFFFFFFF)}) {
            mb::Movie m = goodMovie();
            m.setSizeField(c.path, size);
            EXPECT_EQ(ask(write(m)), *c.expected) << c.path << " says " << size;
        }
    }
    // A 64-bit size past the end of the file.
    mb::Movie m = goodMovie();
    m.mdatLargeSize = true;
    m.setSizeField("mdat", ~0ull);
    EXPECT_EQ(ask(write(m)), kBadMovie) << "64-bit mdat size";
}

// Counts that would need gigabytes, in boxes of a few bytes: refused before
// anything is allocated.
TEST_F(Damaged, CountsThatWouldNeedGigabytes) {
    std::vector<Case> cases;
    for (uint32_t count : {0x10000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        auto patch = [count](std::string path, uint64_t at) {
            return [path, at, count](mb::Movie& m) { m.patchU32(path, at, count); };
        };
        cases.push_back({"elst", patch("moov/trak[1]/edts/elst", 12), kBadMovie});
        cases.push_back({"dref", patch("moov/trak[1]/mdia/minf/dinf/dref", 12), kBadTrack});
        cases.push_back({"stsd", patch(std::string(kTc) + "/stsd", 12), kBadTrack});
        cases.push_back({"stts", patch(std::string(kTc) + "/stts", 12), kBadTrack});
        cases.push_back({"stsc", patch(std::string(kTc) + "/stsc", 12), kBadTrack});
        cases.push_back({"stsz", patch(std::string(kTc) + "/stsz", 16), kBadTrack});
        cases.push_back({"stco", patch(std::string(kTc) + "/stco", 12), kBadTrack});
        // The video track's tables are never read, so their counts cannot hurt.
        cases.push_back({"video stsz", patch("moov/trak/mdia/minf/stbl/stsz", 16), kWhole});
    }
    cases.push_back({"co64",
                     [](mb::Movie& m) {
                         m.tracks[1].chunkOffsets = mb::ChunkOffsets::co64;
                         m.patchU32(std::string(kTc) + "/co64", 12, 0xFFFFFFFF);
                     },
                     kBadTrack});
    check(cases);
}

// Tables that agree with each other about billions of 4-byte samples in one
// chunk, of which the file holds one: the first timecode reads, nothing past
// the file does, and finding a sample costs no walk over the samples before it
// (that walk took seconds; one CPU second is a hundred times what a read needs).
TEST_F(Damaged, BillionsOfSamplesInOneChunk) {
    mb::Movie m = goodMovie();
    m.tracks[1].edits.clear();
    m.tracks[1].stts = {{0xFFFFFFFF, 100}};
    const std::string stsz = std::string(kTc) + "/stsz";
    m.patchU32(stsz, 12, 4);                                 // one size for all samples
    m.patchU32(stsz, 16, 0xFFFFFFFF);                        // sample count
    m.patchU32(std::string(kTc) + "/stsc", 20, 0xFFFFFFFF);  // samples in chunk 1
    const Answers a = ask(write(m), 1);
    EXPECT_EQ(a.tcproperties, (Printed{"25.00 NDF 01:00:00:00 (null)", 0}));
    EXPECT_EQ(a.qt2tc, (Printed{"ERROR 3", 3}));
    EXPECT_EQ(a.tc2qt, (Printed{"ERROR 3", 3}));
    EXPECT_EQ(a.reelpeek, (Printed{reelpeekText(kDef), 0}));
}

// Sample-to-chunk runs must start at chunk 1, grow, and stay inside the chunk
// table; the track has 4 samples in 3 chunks (1, 1, 2).
TEST_F(Damaged, SampleToChunkOutOfOrder) {
    auto threeChunks = [](mb::Movie& m) {
        m.tracks[1].samples = mb::frameSamples({90000, 90025, 90050, 90075});
        m.tracks[1].stts = {{4, 2500}};
        m.tracks[1].stsc = {{1, 1, 1}, {2, 1, 1}, {3, 2, 1}};
    };
    const std::string stsc = std::string(kTc) + "/stsc";
    auto entry = [stsc, threeChunks](int i, uint32_t firstChunk) {
        return [=](mb::Movie& m) {
            threeChunks(m);
            m.patchU32(stsc, 16 + 12 * uint64_t(i), firstChunk);
        };
    };
    const std::vector<Case> cases = {
        {"in order", threeChunks, kWhole},
        {"runs backwards", entry(2, 1), kBadTrack},
        {"back to chunk 0", entry(2, 0), kBadTrack},
        {"repeats a chunk", entry(2, 2), kBadTrack},
        {"does not start at chunk 1", entry(0, 2), kBadTrack},
        {"starts past the last chunk", entry(2, 4), kBadTrack},
        // Found by fuzz_movie: a run past the chunk table after the runs before
        // it already hold every sample was never checked, and a sample in the
        // run before it was looked up in a chunk that does not exist.
        {"a later run past the chunks", entry(2, 0x20000003), kBadTrack},
    };
    check(cases);
}

// The sample's bytes cannot be read: the definition stands, the record fails.
TEST_F(Damaged, ChunkOffsetsPastTheFile) {
    const std::string stco = std::string(kTc) + "/stco";
    const std::vector<Case> cases = {
        {"past the end", [=](mb::Movie& m) { m.patchU32(stco, 16, 0x7FFFFFF0); }, noRecord()},
        {"last bytes cut off", [=](mb::Movie& m) { m.patchU32(stco, 16, uint32_t(m.layout().fileSize() - 2)); },
         noRecord()},
        {"64-bit, past any file",
         [](mb::Movie& m) {
             m.tracks[1].chunkOffsets = mb::ChunkOffsets::co64;
             m.patchU64(std::string(kTc) + "/co64", 16, 0xFFFFFFFFFFFFFFFEull);
         },
         noRecord()},
        {"second sample of a chunk that runs past the end",
         [](mb::Movie& m) {
             m.tracks[1].samples = mb::frameSamples({90000, 90050});
             m.tracks[1].stts = {{2, 5000}};
             m.tracks[1].sampleSizeTable = true;
             m.patchU32(std::string(kTc) + "/stsz", 20, 0xFFFFFFF0);  // first sample's size
         },
         noRecord()},
    };
    check(cases);
}

// Time scales and durations of 0 or below. The movie's own scale opens or not;
// a track's media scale refuses the track; the definition's values still read
// (Reelpeek shows them) but place no frame.
TEST_F(Damaged, ZeroAndNegativeTimeScalesAndDurations) {
    auto definition = [](mb::TimecodeDef d) {
        return [d](mb::Movie& m) { m.tracks[1].sampleDescriptions = {mb::sampleEntry({d})}; };
    };
    const std::vector<Case> cases = {
        {"movie time scale 0", [](mb::Movie& m) { m.timeScale = 0; }, kBadMovie},
        {"movie time scale negative", [](mb::Movie& m) { m.timeScale = 0x80000000u; }, kBadMovie},
        {"media time scale 0", [](mb::Movie& m) { m.patchU32("moov/trak[1]/mdia/mdhd", 20, 0); }, kBadTrack},
        {"definition time scale 0", definition({0, 0, 100, 25}), noRecord({0, 0, 100, 25}, "0.00")},
        {"definition time scale negative", definition({0, -2500, 100, 25}),
         noRecord({0, -2500, 100, 25}, "-25.00")},
        {"frame duration 0", definition({0, 2500, 0, 25}), noRecord({0, 2500, 0, 25}, "inf")},
        {"time scale and frame duration 0", definition({0, 0, 0, 25}), noRecord({0, 0, 0, 25}, "nan")},
        {"frame duration negative", definition({0, 2500, -100, 25}), noRecord({0, 2500, -100, 25}, "-25.00")},
        {"frames per second 0", definition({0, 2500, 100, 0}), noRecord({0, 2500, 100, 0})},
        {"sample duration 0",
         [](mb::Movie& m) {
             m.tracks[1].stts = {{1, 0}};
         },
         noRecord()},
        {"edit of media time -2",
         [](mb::Movie& m) {
             m.tracks[1].edits = {{2400, -2}};
         },
         kBadTrack},
        // Plays the first 2 s of media over the movie's 4 s; 01:00:02:00 is never shown.
        {"edit at half speed",
         [](mb::Movie& m) {
             m.tracks[1].edits = {{2400, 0, 0x8000}};
         },
         {{"25.00 NDF 01:00:00:00 01:00:01:24", 0}, {"01:00:00:12", 0}, {"ERROR 5", 5}, {reelpeekText(kDef), 0}}},
        {"edit played backwards",
         [](mb::Movie& m) {
             m.tracks[1].edits = {{2400, 2500, -0x10000}};
         },
         kBadTrack},
        {"edit duration past 63 bits",
         [](mb::Movie& m) {
             m.tracks[1].edits = {{2400, 0}};
             m.tracks[1].elstVersion = 1;
             m.patchU64("moov/trak[1]/edts/elst", 16, 0x8000000000000000ull);
         },
         kBadMovie},
    };
    check(cases);
}

// The reader takes the first top-level movie box and walks only its children.
TEST_F(Damaged, MovieBoxInsideItself) {
    const mb::Output good = goodMovie().layout();
    const mb::BoxPos moov = good.at("moov");
    const mb::Bytes payload(good.bytes.begin() + long(moov.payloadOffset()), good.bytes.begin() + long(moov.end()));
    const mb::Bytes head(good.bytes.begin(), good.bytes.begin() + long(moov.offset));

    // A copy of the movie box among its own children is one more box to skip.
    mb::Movie m = goodMovie();
    m.extraMoovBoxes.push_back({mb::fourcc("moov"), payload});
    EXPECT_EQ(ask(write(m)), kWhole) << "copy inside";

    // The movie header and tracks one level down (or thousands) are not the
    // movie's: there is no movie header.
    for (int depth : {1, 5000}) {
        mb::Bytes nested = mb::box(mb::fourcc("moov"), payload);
        for (int i = 1; i < depth; ++i) nested = mb::box(mb::fourcc("moov"), nested);
        EXPECT_EQ(ask(writeBytes(mb::concat({head, mb::box(mb::fourcc("moov"), nested)}))), kBadMovie)
            << "nested " << depth;
    }
}

// A timecode sample is a 4-byte frame number; any other size reads no record.
TEST_F(Damaged, TimecodeSampleNotFourBytes) {
    std::vector<Case> cases;
    for (size_t size : {0, 1, 3, 5, 8}) {
        cases.push_back({"sample of " + std::to_string(size) + " bytes",
                         [size](mb::Movie& m) {
                             m.tracks[1].samples = {mb::Bytes(size, 0)};
                             // A fixed size of 0 would announce a table of sizes.
                             m.tracks[1].sampleSizeTable = size == 0;
                         },
                         noRecord()});
    }
    cases.push_back({"size table says 2^32 - 1",
                     [](mb::Movie& m) {
                         m.tracks[1].sampleSizeTable = true;
                         m.patchU32(std::string(kTc) + "/stsz", 20, 0xFFFFFFFF);
                     },
                     noRecord()});
    check(cases);
}

namespace {

mb::Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return mb::Bytes((std::istreambuf_iterator<char>(in)), {});
}

// The boxes of a movie the builder did not write, by path as the builder names
// them ("moov/trak[1]/mdia"), walking only the containers on the way to the
// sample tables.
std::map<std::string, mb::BoxPos> boxesOf(const mb::Bytes& file) {
    static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf"};
    auto be = [&](uint64_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | file.at(size_t(at) + size_t(i));
        return v;
    };
    std::map<std::string, mb::BoxPos> out;
    std::function<void(uint64_t, uint64_t, const std::string&)> walk = [&](uint64_t at, uint64_t end,
                                                                           const std::string& parent) {
        std::map<std::string, int> seen;
        while (end - at >= 8) {
            mb::BoxPos box{at, be(at, 4), 8};
            const std::string type(file.begin() + long(at) + 4, file.begin() + long(at) + 8);
            if (box.size == 1) box = {at, be(at + 8, 8), 16};
            if (box.size == 0) box.size = end - at;
            if (box.size < box.headerSize || box.size > end - at) return;
            const int n = seen[type]++;
            const std::string path = (parent.empty() ? "" : parent + "/") + type +
                                     (n ? std::string("[").append(std::to_string(n)).append("]") : "");
            out[path] = box;
            if (containers.count(type)) walk(box.payloadOffset(), box.end(), path);
            at = box.end();
        }
    };
    walk(0, file.size(), "");
    return out;
}

}  // namespace

// "-framegrab" of a real movie whose video track is damaged: "ERROR 6" and no
// file left behind, or "ERROR 2" when the movie box itself is.
TEST_F(Damaged, FrameGrabOfDamagedVideo) {
    const mb::Bytes good = readFile(std::string(FIXTURE_DIR) + "/av25.mov");
    const auto boxes = boxesOf(good);
    const std::string stbl = "moov/trak/mdia/minf/stbl";  // the video track's, first in this file
    auto put32 = [&](const std::string& path, uint64_t at, uint32_t value) {
        const uint64_t offset = boxes.at(path).offset + at;
        return [offset, value](mb::Bytes& b) {
            for (int i = 0; i < 4; ++i) b.at(size_t(offset) + size_t(i)) = uint8_t(value >> (24 - 8 * i));
        };
    };
    const mb::BoxPos mdat = boxes.at("mdat"), moov = boxes.at("moov");
    struct GrabCase {
        const char* name;
        std::function<void(mb::Bytes&)> damage;
        Printed expected;
    };
    const GrabCase cases[] = {
        {"intact", [](mb::Bytes&) {}, {"", 0}},
        {"chunk offsets past the file", put32(stbl + "/stco", 16, 0x7FFFFFF0), {"ERROR 6", 6}},
        {"a first sample of 2 GiB", put32(stbl + "/stsz", 20, 0x7FFFFFFF), {"ERROR 6", 6}},
        {"media time scale 0", put32("moov/trak/mdia/mdhd", 20, 0), {"ERROR 6", 6}},
        {"an edit past the media", put32("moov/trak/edts/elst", 20, 0x7FFFFFFF), {"ERROR 6", 6}},
        {"sample data overwritten",
         [mdat](mb::Bytes& b) {
             std::fill(b.begin() + long(mdat.payloadOffset()), b.begin() + long(mdat.end()), uint8_t(0xFF));
         },
         {"ERROR 6", 6}},
        {"movie box cut", [moov](mb::Bytes& b) { b.resize(size_t(moov.offset + moov.size / 2)); }, {"ERROR 2", 2}},
        // The picture needs nothing of the sound track's tables.
        {"sound track with 2^31 sample sizes", put32("moov/trak[1]/mdia/minf/stbl/stsz", 16, 0x7FFFFFFF), {"", 0}},
        {"sound track's chunks past the file", put32("moov/trak[1]/mdia/minf/stbl/stco", 16, 0x7FFFFFF0), {"", 0}},
    };
    for (const GrabCase& c : cases) {
        mb::Bytes bytes = good;
        c.damage(bytes);
        const std::string png = dir.file(std::string("grab ") + c.name + ".png");
        EXPECT_EQ(bounded(kFetchstamp, {"-framegrab", writeBytes(bytes), "1", png}), c.expected) << c.name;
        const mb::Bytes written = readFile(png);
        if (c.expected.status == 0) {
            EXPECT_GT(written.size(), 8u) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(png)) << c.name << ": a failed grab leaves no file";
        }
    }
}

// Inputs the fuzz targets found, replayed through every mode: each gives one of
// the programs' own answers, within the limits, with nothing on standard error.
TEST_F(Damaged, FuzzFindingsReplay) {
    const fs::path dirOfFindings = fs::path(FIXTURE_DIR) / "regressions";
    int replayed = 0;
    for (const auto& e : fs::directory_iterator(dirOfFindings)) {
        if (!e.is_regular_file() || e.path().extension() != ".mov") continue;
        ++replayed;
        const std::string path = e.path().string();
        const std::string png = dir.file("replay.png");
        const std::vector<std::vector<std::string>> calls = {
            {"-tcproperties", path},          {"-qt2tc", path, "1"},
            {"-tc2qt", path, "00:00:00:00"},  {"-framegrab", path, "0", png},
            {"-framegrab", path, "1e9", png},
        };
        for (const auto& args : calls) {
            const Printed p = bounded(kFetchstamp, args);
            const bool ownAnswer = p.status == 0 ? p.out.rfind("ERROR", 0) != 0
                                                 : p.out == "ERROR " + std::to_string(p.status) && p.status >= 1 &&
                                                       p.status <= 6;
            EXPECT_TRUE(ownAnswer) << e.path().filename() << " " << args[0] << ": " << p;
        }
        const Printed r = bounded(kReelpeek, {path});
        EXPECT_TRUE(r.status == 0 || r == (Printed{"Invalid movie file\n", 1})) << e.path().filename() << ": " << r;
    }
    EXPECT_GT(replayed, 0) << "no findings under " << dirOfFindings;
}

// The programs open the movie read-only and leave it as it was: the same bytes
// and the same modification time after every mode, "-framegrab" included (on a
// real movie, so that it writes its picture).
TEST_F(Damaged, TheMovieIsNeverWritten) {
    const std::string built = write(goodMovie());
    const std::string real = dir.file("real.mov");
    fs::copy_file(std::string(FIXTURE_DIR) + "/av25.mov", real);
    for (const std::string& path : {built, real}) {
        auto snapshot = [&] {
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0);
            return std::make_tuple(readFile(path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        };
        // An mtime in the past, so that a write within the same clock tick shows.
        struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        const auto before = snapshot();
        const std::vector<std::vector<std::string>> calls = {
            {"-tcproperties", path}, {"-qt2tc", path, "1.5"}, {"-tc2qt", path, "00:10:00:01"},
            {"-qt2tc", path},        {"-nonsense", path},     {"-framegrab", path, "1", dir.file("f.png")},
        };
        for (const auto& args : calls) {
            (void)bounded(kFetchstamp, args);
            EXPECT_EQ(snapshot(), before) << path << " " << args[0];
        }
        (void)bounded(kReelpeek, {path});
        EXPECT_EQ(snapshot(), before) << path << " Reelpeek";
    }
    EXPECT_TRUE(fs::exists(dir.file("f.png"))) << "the real movie's frame was grabbed";
}

// Paths are bytes passed through unchanged: spaces, non-ASCII and non-UTF-8
// bytes, printf directives, a leading dash, a name of NAME_MAX bytes and a path
// close to PATH_MAX.
TEST_F(Damaged, PathsAsTheFileSystemSpellsThem) {
    const mb::Movie good = goodMovie();
    // Directories of 200 bytes, then one that brings the path to 3850 bytes,
    // so that a 149-byte name makes 4000.
    std::string deep = dir.path().string();
    while (deep.size() + 201 < 3850) deep += "/" + std::string(200, 'd');
    const size_t fill = 3850 - deep.size() - 1;
    deep.append("/").append(fill, 'e');
    fs::create_directories(deep);
    const std::string names[] = {
        dir.file("with  spaces .mov"),
        dir.file("caf\xc3\xa9 \xe6\x98\xa0\xe7\x94\xbb.mov"),
        dir.file("latin1 \xe9\xff.mov"),
        dir.file("%s%n%x.mov"),
        dir.file(std::string(NAME_MAX - 4, 'n') + ".mov"),
        deep + "/" + std::string(4000 - deep.size() - 1, 'p'),
    };
    for (const std::string& name : names) {
        good.writeFile(name);
        EXPECT_EQ(ask(name), kWhole) << name.size() << " bytes: " << name.substr(0, 80);
    }
    // "-movie.mov" as the path argument itself, from its own directory.
    good.writeFile(dir.file("-movie.mov"));
    auto inDir = [&](const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", dir.path().string(), program});
        const auto r = testrun::run("/usr/bin/env", args);
        return testrun::printed(r);
    };
    EXPECT_EQ(inDir(kFetchstamp, {"-tcproperties", "-movie.mov"}), kWhole.tcproperties);
    EXPECT_EQ(inDir(kFetchstamp, {"-qt2tc", "-movie.mov", "1"}), kWhole.qt2tc);
    EXPECT_EQ(inDir(kReelpeek, {"-movie.mov"}), kWhole.reelpeek);
    // One byte past PATH_MAX is no path at all.
    const std::string tooLong = deep + "/" + std::string(PATH_MAX - deep.size(), 'q');
    EXPECT_EQ(bounded(kFetchstamp, {"-tcproperties", tooLong}), (Printed{"ERROR 2", 2}));
}
