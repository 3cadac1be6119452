// Writes the seed corpora of the fuzz targets:
//   make_seeds OUT_DIR FIXTURE_DIR
// OUT_DIR/movie: the ffmpeg fixtures and builder-made movies, one per shape the
// reader knows (several samples, descriptions and runs, edit lists, 64-bit
// boxes, other tracks before the timecode track...), each a few KB at most.
// OUT_DIR/text: inputs for fuzz_text laid out as FuzzedDataProvider reads them.
// OUT_DIR/picture: the fixtures again (make-picture-seeds.sh adds more codecs).
// The committed seeds under fuzz/corpus are this program's output.
#include "support/movie_builder.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;
using namespace testmovie;

namespace {

constexpr TimecodeDef kNdf25{0, 2500, 100, 25};
constexpr TimecodeDef kDf2997{0x1, 30000, 1001, 30};
constexpr TimecodeDef kDf5994{0x1, 60000, 1001, 60};

Movie single(const TimecodeDef& def, int32_t start, uint32_t frames) {
    Movie m;
    m.tracks.push_back(timecodeTrack(def, start, frames * uint32_t(def.frameDuration)));
    return m;
}

struct Seed {
    const char* name;
    std::function<Movie()> make;
};

const Seed kMovies[] = {
    {"ndf25", [] { return single(kNdf25, 90000, 100); }},
    {"df2997", [] { return single(kDf2997, 107890, 60); }},
    {"df5994", [] { return single(kDf5994, 3590, 120); }},
    {"movie-first-size0",
     [] {
         Movie m = single(kNdf25, 0, 50);
         m.topLevel = {Part::ftyp, Part::moov, Part::mdat};
         m.lastBoxSizeZero = true;
         return m;
     }},
    {"large-sizes-co64",
     [] {
         Movie m = single(kNdf25, 0, 50);
         m.mdatLargeSize = true;
         m.tracks[0].chunkOffsets = ChunkOffsets::co64;
         m.mvhdVersion = 1;
         m.tracks[0].mdhdVersion = 1;
         m.tracks[0].tkhdVersion = 1;
         return m;
     }},
    {"edits-empty-first",
     [] {
         Movie m = single(kNdf25, 25, 100);
         m.tracks[0].edits = {{300, -1}, {1200, 500}, {600, 0}};
         m.tracks[0].elstVersion = 1;
         return m;
     }},
    {"samples-runs-descriptions",
     [] {
         Movie m;
         Track t = timecodeTrack(kNdf25, 0, 1);
         t.samples = frameSamples({0, 250, 90000, -5, 2159999});
         t.stts = {{2, 1000}, {3, 2500}};
         t.stsc = {{1, 2, 1}, {2, 1, 2}, {3, 2, 1}};
         t.sampleDescriptions = {sampleEntry({kNdf25}), sampleEntry({{0x7, 3000, 100, 30}})};
         t.chunkGap = 4;
         t.sampleSizeTable = true;
         m.tracks.push_back(t);
         return m;
     }},
    {"24h-negative",
     [] {
         Movie m = single({0x6, 2500, 100, 25}, -50, 200);
         return m;
     }},
    {"media-scale-apart",
     [] {
         Movie m = single(kDf2997, 0, 90);
         m.tracks[0].mediaTimeScale = 90000;
         m.tracks[0].stts = {{1, 90 * 3003}};
         m.timeScale = 1000;
         return m;
     }},
    {"av-tracks",
     [] {
         Movie m;
         m.tracks.push_back(videoTrack(2500, 20, 100));
         m.tracks.push_back(soundTrack(48000, 10, 1024));
         m.tracks.push_back(timecodeTrack(kNdf25, 0, 2000));
         m.tracks.push_back(timecodeTrack(kDf2997, 0, 30030));
         return m;
     }},
    {"iso-handler",
     [] {
         Movie m = single(kNdf25, 0, 25);
         m.majorBrand = fourcc("isom");
         m.tracks[0].handlerNameIsCString = true;
         m.tracks[0].dataHandler = false;
         return m;
     }},
    {"not-self-contained",
     [] {
         Movie m = single(kNdf25, 0, 25);
         m.tracks[0].selfContained = false;
         return m;
     }},
    {"reel-name",
     [] {
         Movie m;
         Track t = timecodeTrack(kNdf25, 0, 2500);
         TimecodeEntry e{kNdf25};
         e.trailing = nameAtom("REEL 01");
         t.sampleDescriptions = {sampleEntry(e)};
         m.tracks.push_back(t);
         return m;
     }},
    {"sample-8-bytes",
     [] {
         Movie m = single(kNdf25, 0, 25);
         m.tracks[0].samples = {concat({be32(0), be32(100)})};
         return m;
     }},
    {"counter-60",
     [] {
         return single({0x8, 6000, 100, 60}, 0, 600);
     }},
    {"empty-track",
     [] {
         Movie m = single(kNdf25, 0, 25);
         m.tracks[0].samples.clear();
         m.tracks[0].forceEditList = true;
         return m;
     }},
    {"two-movie-boxes",
     [] {
         Movie m = single(kNdf25, 0, 25);
         m.topLevel = {Part::ftyp, Part::moov, Part::mdat, Part::moov};
         return m;
     }},
};

void writeBytes(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// FuzzedDataProvider takes integers from the end of the input, most significant
// byte last-first, offset by the type's minimum; this writes them so.
class TailInts {
public:
    template <typename T>
    TailInts& add(T v) {
        using U = std::make_unsigned_t<T>;
        U r = static_cast<U>(static_cast<U>(v) - static_cast<U>(std::numeric_limits<T>::min()));
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < sizeof(T); ++i) bytes.push_back(uint8_t(r >> (8 * (sizeof(T) - 1 - i))));
        // The first integer read is the input's last bytes, read back to front.
        tail_.insert(tail_.begin(), bytes.rbegin(), bytes.rend());
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return tail_; }

private:
    std::vector<uint8_t> tail_;
};

struct TextSeed {
    TimecodeDef def;
    int64_t frameNumber;
    uint8_t h, m, s, f;
    int64_t first, last, movieScale, given;
    const char* text;
    int64_t unitsScale;
};

const TextSeed kTexts[] = {
    {kNdf25, 90000, 1, 0, 0, 0, 90000, 90099, 600, 90050, "01:00:00:00", 600},
    {kDf2997, 17982, 0, 10, 0, 0, 107890, 107949, 30000, 107900, "00:59:59;28", 30000},
    {kDf5994, 3596, 0, 1, 0, 4, 0, 1000, 600, 500, "00:01:00;04", 600},
    {{0x2, 2500, 100, 25}, -1, 23, 59, 59, 24, 2159950, 49, 1000, 10, "23:59:59:24", 1000},
    {{0x6, 2500, 100, 25}, -26, 0, 0x81, 0, 1, 0, 10, 25, 3, "-00:00:01:01", 25},
    {{0x4, 3000, 100, 30}, -3000, 0, 0, 1, 0, 0, 10, 25, 3, "+1;-2;;3:4 rest", 90000},
    {{0x9, 24000, 1001, 24}, 86400, 1, 0, 0, 0, 86400, 86447, 600, 86401, "12:34:56:12", 24000},
    {kNdf25, 0, 0, 0, 0, 0, 0, 0, 1, 0, "  1.5e3xyz", 1},
    {kNdf25, 0, 0, 0, 0, 0, 0, 0, 1, 0, "-0.000001", 600},
    {kNdf25, 0, 0, 0, 0, 0, 0, 0, 1, 0, "1e400", 2500},
    {kNdf25, 0, 0, 0, 0, 0, 0, 0, 1, 0, "0.0000000000000000000000000001e-300", 1},
    {kNdf25, 0, 0, 0, 0, 0, 0, 0, 1, 0, "99999999999999999999:61:61:99", 1},
    {{0x1, 30000, 1001, 255}, 1, 255, 59, 59, 254, 0, 1, 1, 1, ".5", INT32_MAX},
    {{0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR FIXTURE_DIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out / "movie");
    fs::create_directories(out / "text");
    fs::create_directories(out / "picture");

    // The real movies serve both movie targets: timecode tracks for one,
    // pictures in several codecs for the other.
    for (const auto& e : fs::directory_iterator(argv[2])) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".mov" && ext != ".mp4")) continue;
        for (const char* target : {"movie", "picture"})
            fs::copy_file(e.path(), out / target / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    for (const Seed& s : kMovies) writeBytes(out / "movie" / (std::string(s.name) + ".mov"), s.make().build());

    int n = 0;
    for (const TextSeed& t : kTexts) {
        // In the order fuzz_text reads them.
        TailInts ints;
        ints.add(t.def.flags).add(t.def.timeScale).add(t.def.frameDuration).add(t.def.numberOfFrames);
        ints.add(t.frameNumber).add(t.h).add(t.m).add(t.s).add(t.f);
        ints.add(t.def.flags).add(t.def.timeScale).add(t.def.frameDuration).add(t.def.numberOfFrames);
        ints.add(t.first).add(t.last).add(t.movieScale).add(t.given);
        ints.add(t.unitsScale);
        // ConsumeRandomLengthString ends the text at a backslash followed by
        // anything but another backslash.
        std::vector<uint8_t> bytes(t.text, t.text + std::char_traits<char>::length(t.text));
        bytes.push_back('\\');
        bytes.push_back('n');
        // 8 bytes for the double fuzz_text reads last (from the end, before the
        // integers above were consumed: it sits just before them).
        for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(0x3f + i));
        bytes.insert(bytes.end(), ints.bytes().begin(), ints.bytes().end());
        char name[32];
        std::snprintf(name, sizeof name, "text-%02d", n++);
        writeBytes(out / "text" / name, bytes);
    }
    return 0;
}
