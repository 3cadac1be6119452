// The movie builder checked against readers that are not ours (ffprobe,
// MediaInfo), so a fixture that passes our reader is a real movie and not the
// builder's private dialect; and its box map checked against its own bytes,
// since every lying fixture patches through that map.
#include "support/movie_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using namespace testmovie;

// The shell's own lookup decides, by exit status alone. The name goes into the command unquoted,
// so it must be a plain program name.
bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command writes to standard output, without trailing line ends, so that it
// compares directly with a literal. If the pipe cannot be opened the result is empty. The exit
// status is not looked at: a failing tool shows up as text that does not match.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The process id keeps test processes running at the same time apart. Within one process the same
// stem gives the same path, so a loop has to finish with its file before the next pass writes it.
std::string tempPath(const std::string& stem) {
    return testing::TempDir() + "movie_builder_" + std::to_string(::getpid()) + "_" + stem + ".mov";
}

// Looks only at data streams, the kind ffprobe gives a timecode track, and prints the bare tag
// value without key or section wrapper.
std::string ffprobeTimecode(const std::string& path) {
    return run("ffprobe -v quiet -select_streams d -show_entries stream_tags=timecode -of default=nw=1:nk=1 '" +
               path + "'");
}

std::string mediainfoFirstLast(const std::string& path) {
    return run("mediainfo '--Inform=Other;%TimeCode_FirstFrame% %TimeCode_LastFrame%' '" + path + "'");
}

// Reads n bytes as a big-endian number, with n at most 8 to fit the result. The checked at()
// throws on a position outside the buffer instead of reading past it.
uint64_t readBE(const Bytes& b, uint64_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b.at(size_t(at) + i);
    return v;
}

struct ReaderCase {
    const char* name;
    std::function<Movie()> make;
    const char* ffprobe;    // the timecode ffprobe shows
    const char* mediainfo;  // first and last timecode MediaInfo shows
};

TEST(MovieBuilderExternal, FfprobeAndMediaInfoReadTheTimecodeWeWrote) {
    if (!haveTool("ffprobe") || !haveTool("mediainfo")) GTEST_SKIP() << "ffprobe or mediainfo not installed";
    const ReaderCase cases[] = {
        {"25 fps from 01:00:00:00, as FFmpeg lays it out",
         [] {
             // 90000 frames at 25 per second are 3600 s, hence 01:00:00:00. The 100 * 512 units at
             // 12800 per second last 4 s, the same as the edit's 4000 ms, so the last of the 100
             // frames is number 99: 3 s and 24 frames on.
             Movie m;
             m.timeScale = 1000;
             m.tracks.push_back(timecodeTrack({0, 12800, 512, 25}, 90000, 100 * 512));
             m.tracks[0].edits = {{4000, 0}};
             return m;
         },
         "01:00:00:00", "01:00:00:00 01:00:03:24"},
        {"29.97 DF, movie box first, mdat to the end, media scale 600 against a 30000/1001 definition",
         [] {
             // Drop-frame counting skips 108 numbers in the first hour, so 01:00:00;00 is frame
             // 108000 - 108 = 107892 and 107890 is two frames earlier. The 1200 units at 600 per
             // second are 2 s, or 59.94 frames, and the last timecode is 59 frames after the
             // first.
             Movie m;
             m.topLevel = {Part::ftyp, Part::moov, Part::mdat};
             m.lastBoxSizeZero = true;
             Track t = timecodeTrack({1, 30000, 1001, 30}, 107890, 1200);
             t.mediaTimeScale = 600;
             m.tracks.push_back(t);
             return m;
         },
         "00:59:59;28", "00:59:59;28 01:00:01;27"},
        {"59.94 DF through version 1 headers, co64 and a 64-bit mdat size",
         [] {
             // 3590 is 59 * 60 + 50, hence 00:00:59;50. The last of the 120 frames is 3709; at
             // this rate four numbers are dropped at the first minute, so it counts as 3713, which
             // is 00:01:01;53.
             Movie m;
             m.timeScale = 1000;
             m.mvhdVersion = 1;
             m.mdatLargeSize = true;
             Track t = timecodeTrack({1, 60000, 1001, 60}, 3590, 120 * 1001);
             t.tkhdVersion = t.mdhdVersion = t.elstVersion = 1;
             t.chunkOffsets = ChunkOffsets::co64;
             t.edits = {{2002, 0}};
             m.tracks.push_back(t);
             return m;
         },
         "00:00:59;50", "00:00:59;50 00:01:01;53"},
        {"timecode third, after video and sound with 10000-entry tables, among unknown boxes",
         [] {
             // 15000 frames at 25 per second are 600 s, and the last of the 75 frames is 74
             // further on, 2 s and 24 frames.
             Movie m;
             m.timeScale = 1000;
             m.topLevel = {Part::ftyp, RawBox{fourcc("free"), Bytes(100, 0)},
                           Part::mdat, RawBox{fourcc("junk"), {1, 2, 3}},
                           Part::moov, RawBox{fourcc("skip"), {}}};
             m.tracks.push_back(videoTrack(12800, 10000, 512));
             m.tracks.push_back(soundTrack(48000, 10000, 1024));
             m.tracks.push_back(timecodeTrack({0, 12800, 512, 25}, 15000, 75 * 512));
             m.extraMoovBoxes = {RawBox{fourcc("udta"), {}}};
             return m;
         },
         "00:10:00:00", "00:10:00:00 00:10:02:24"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath("readers");
        c.make().writeFile(path);
        EXPECT_EQ(ffprobeTimecode(path), c.ffprobe);
        EXPECT_EQ(mediainfoFirstLast(path), c.mediainfo);
        ::unlink(path.c_str());
    }
}

TEST(MovieBuilderExternal, DurationsOver32BitsGetVersion1Headers) {
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    Movie m;
    m.timeScale = 1000;
    // Three samples of 0x60000000 units at 25 per second: 2^32 and a half of
    // media units, 193273528.32 s. (FFmpeg takes deltas of 2^31 and more for
    // negative corrections.)
    Track t = timecodeTrack({0, 25, 1, 25}, 90000, 0x6000'0000u);
    t.samples = frameSamples({90000, 90000, 90000});
    // The edit is also over 32 bits, so the movie-unit durations need 64-bit fields just as the
    // media duration does.
    t.edits = {{193273528320, 0}};  // movie units (ms)
    m.tracks.push_back(t);

    const Output out = m.layout();
    // Version 1 widens two times and the duration from 4 to 8 bytes, 12 bytes more in each of
    // these three headers: 108 becomes 120, 92 becomes 104, 32 becomes 44. An elst entry grows
    // from 12 to 20 bytes, after 16 bytes of box header, version with flags, and count.
    EXPECT_EQ(out.at("moov/mvhd").size, 120u);
    EXPECT_EQ(out.at("moov/trak/tkhd").size, 104u);
    EXPECT_EQ(out.at("moov/trak/mdia/mdhd").size, 44u);
    EXPECT_EQ(out.at("moov/trak/edts/elst").size, 16u + 20u);

    const std::string path = tempPath("v1");
    m.writeFile(path);
    EXPECT_EQ(run("ffprobe -v quiet -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'"),
              "193273528.320000");
    // This one is in media units: 3 * 0x60000000 = 4831838208, which divided by 25 gives the
    // seconds above.
    EXPECT_EQ(run("ffprobe -v quiet -show_entries stream=duration_ts -of default=nw=1:nk=1 '" + path + "'"),
              "4831838208");
    EXPECT_EQ(ffprobeTimecode(path), "01:00:00:00");
    ::unlink(path.c_str());
}

// Most of this test needs no outside tool, so a missing ffprobe drops only the check at the end
// and not the whole test.
TEST(MovieBuilderExternal, FiveGiBMovieIsSparseAndReadable) {
    Movie m;
    m.mdatPadding = 5ull << 30;
    m.tracks.push_back(timecodeTrack({1, 30000, 1001, 30}, 107890, 60 * 1001));
    const Output out = m.layout();
    EXPECT_EQ(out.at("mdat").headerSize, 16u) << "mdat over 4 GiB needs size 1 and a 64-bit size";
    ASSERT_TRUE(out.boxes.count("moov/trak/mdia/minf/stbl/co64")) << "a chunk past 4 GiB needs co64";
    EXPECT_GT(out.sampleOffsets.at(0).at(0), 5ull << 30);

    const std::string path = tempPath("sparse");
    m.writeFile(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), out.fileSize());
    // st_blocks counts units of 512 bytes whatever the file system's block size. The 1 MiB limit
    // leaves ample room for the movie box and is far below the 5 GiB that written zeros would
    // take.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20) << "padding written as zeros, not as a hole";

    // The sample is where the chunk offset says, past 4 GiB.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t sample[4] = {};
    // A timecode sample is one big-endian 32-bit frame number, so four bytes read at the computed
    // offset must give back the 107890 the track was made with.
    EXPECT_EQ(::pread(fd, sample, 4, off_t(out.sampleOffsets[0][0])), 4);
    ::close(fd);
    EXPECT_EQ(readBE(Bytes(sample, sample + 4), 0, 4), 107890u);

    if (haveTool("ffprobe")) {
        EXPECT_EQ(ffprobeTimecode(path), "00:59:59;28");
    }
    ::unlink(path.c_str());
}

TEST(MovieBuilderExternal, SamplesLieInTheChunksTheSampleToChunkTableDescribes) {
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    Movie m;
    Track t = timecodeTrack({0, 25, 1, 25}, 90000, 25);
    t.samples = frameSamples({90000, 90100, 90200, 90300, 90400});
    // The second entry holds for chunk 2 and all later ones, so the five samples fall into chunks
    // of 1, 3 and 1, the last chunk being short.
    t.stsc = {{1, 1, 1}, {2, 3, 1}};  // chunks of 1, 3 and the 1 left
    t.chunkGap = 3;
    m.tracks.push_back(t);
    const Output out = m.layout();
    const uint64_t data = out.at("mdat").payloadOffset();
    // Each chunk is preceded by the 3-byte gap and each sample takes 4 bytes. Chunk 1 starts at 3
    // and ends at 7, chunk 2 holds 10, 14 and 18 and ends at 22, and chunk 3 starts at 25.
    const std::vector<uint64_t> expected = {data + 3, data + 10, data + 14, data + 18, data + 25};
    EXPECT_EQ(out.sampleOffsets.at(0), expected);

    const std::string path = tempPath("chunks");
    m.writeFile(path);
    std::string positions;
    // One offset per line, as ffprobe prints them. The last line end is removed because run()
    // strips it from the output too.
    for (uint64_t o : expected) positions += std::to_string(o) + "\n";
    positions.pop_back();
    EXPECT_EQ(run("ffprobe -v quiet -show_entries packet=pos -of default=nw=1:nk=1 '" + path + "'"), positions);
    ::unlink(path.c_str());
}

// Fragments as ffprobe reads them: in every way of placing their data (base
// at the moof, no base flag so the second traf's base is the first traf's
// data end, a base at the data itself with runs that give no offset, a base
// data offset as ffmpeg writes it), with the movie box compressed or not, the
// timecode samples are the bytes and decode times the fragments say.
TEST(MovieBuilderExternal, FragmentsAndCompressedMovieBoxesReadBackThroughFfprobe) {
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    // place is applied to both track fragments of every moof, after their runs are set, since one
    // of the ways edits the flags of those runs.
    struct Way {
        const char* name;
        std::function<void(TrackFragment&)> place;
        bool compressed;
    };
    const Way ways[] = {
        {"base at the moof", [](TrackFragment&) {}, false},
        {"no base flags", [](TrackFragment& t) { t.tfhdFlags = 0; }, false},
        {"base at the data, runs without offsets",
         [](TrackFragment& t) {
             // With the offset flag cleared, a run starts at the base itself, so the base has to
             // point at the data and not at the moof.
             t.tfhdFlags = kTfhdBaseDataOffset;
             t.baseAtData = true;
             for (TrackRun& r : t.runs) r.flags &= ~kRunDataOffset;
         },
         false},
        {"base data offset at the moof", [](TrackFragment& t) { t.tfhdFlags = kTfhdBaseDataOffset; }, false},
        {"compressed movie box", [](TrackFragment&) {}, true},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        Movie m;
        m.topLevel = {Part::ftyp, Part::moov, Part::fragments};
        Track sound = soundTrack(8000, 0, 1024);
        Track tc = timecodeTrack({0, 25, 1, 25}, 90000, 25);
        // The movie box describes the tracks but holds no samples for them. mvex announces that
        // fragments follow, and every packet ffprobe reports must come from those.
        tc.samples.clear();
        m.tracks = {sound, tc};
        m.mvex = MovieExtends{};
        for (uint32_t f = 0; f < 2; ++f) {
            TrackFragment audio, timecode;
            // Track IDs follow the order in m.tracks: sound is 1, timecode is 2. Changing that
            // order without these IDs would attach the runs to the wrong track.
            audio.trackID = 1;
            // Each fragment lasts one second in both tracks: 8000 units of sound, 25 of timecode.
            // The second fragment therefore starts at 8000 and at 25.
            audio.decodeTime = 8000 * f;
            audio.runs = {
                TrackRun{0, kRunDataOffset | kRunSampleDuration | kRunSampleSize, 0, {{8000, Bytes(7, 0), 0, 0}}}};
            timecode.trackID = 2;
            timecode.decodeTime = 25 * f;
            timecode.runs = {timecodeRun({int32_t(90000 + 1000 * f)}, 25)};
            w.place(audio);
            w.place(timecode);
            m.fragments.push_back({0, {audio, timecode}});
        }
        if (w.compressed) m.compression.emplace();
        const std::string path = tempPath("fragments");
        m.writeFile(path);
        // tr and cut reduce each packet's hex dump to its two groups of sample bytes. 90000 is
        // 0x00015f90 and 91000 is 0x00016378. The sound data ahead of them is all zeros, so a base
        // pointing there would not give these values.
        EXPECT_EQ(run("ffprobe -v quiet -select_streams d -show_data -show_entries packet=pts,data -of compact '" +
                      path + "' | tr -s ' ' | cut -d' ' -f2,3"),
                  "0001 5f90\n0001 6378");
        EXPECT_EQ(run("ffprobe -v quiet -select_streams d -show_entries packet=pts -of default=nw=1:nk=1 '" + path +
                      "'"),
                  "0\n25");
        ::unlink(path.c_str());
    }
}

// A movie that uses most of what the builder can write.
Movie everything() {
    // The tests below address the tracks by index: 0 is video, 1 timecode, 2 sound. Keep that
    // order, or change their paths and their uses of tracks[1] and sampleOffsets[1] with it.
    Movie m;
    m.topLevel = {Part::ftyp, Part::moov, RawBox{fourcc("free"), Bytes(9, 0)}, Part::mdat};
    m.mdatLargeSize = true;
    m.tracks.push_back(videoTrack(12800, 50, 512));
    Track t = timecodeTrack({1, 30000, 1001, 30}, 107890, 1001);
    t.samples = frameSamples({107890, 107900, 107910});
    t.stts = {{3, 1001}};
    // Chunk 1 holds two samples using description 1, and chunk 2 holds one using description 2.
    // That is why a second sample description has to be added below.
    t.stsc = {{1, 2, 1}, {2, 1, 2}};
    t.sampleDescriptions.push_back(sampleEntry({{0, 25, 1, 25}, fourcc("tmcd"), 1, 0, 0, nameAtom("REEL 7")}));
    // A media time of -1 marks an empty edit, so the track begins with a pause before its media
    // plays from 0.
    t.edits = {{500, -1}, {1000, 0}};
    t.chunkOffsets = ChunkOffsets::co64;
    t.extraTrakBoxes = {RawBox{fourcc("udta"), {}}};
    m.tracks.push_back(t);
    m.tracks.push_back(soundTrack(48000, 20, 1024));
    m.extraMoovBoxes = {RawBox{fourcc("meta"), {0, 0, 0, 0}}};
    return m;
}

TEST(MovieBuilderMap, EveryBoxIsWhereTheMapSays) {
    const RawBox free{fourcc("free"), Bytes(9, 0)};
    struct Layout {
        const char* name;
        std::vector<TopLevel> order;
        std::vector<const char*> paths;
        bool lastBoxSizeZero;
    };
    const Layout layouts[] = {
        {"moov first, 64-bit mdat",
         {Part::ftyp, Part::moov, free, Part::mdat},
         {"ftyp", "moov", "free", "mdat"},
         false},
        {"moov first, mdat to the end",
         {Part::ftyp, Part::moov, free, Part::mdat},
         {"ftyp", "moov", "free", "mdat"},
         true},
        {"moov last and to the end",
         {Part::ftyp, free, Part::mdat, Part::moov},
         {"ftyp", "free", "mdat", "moov"},
         true},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        Movie m = everything();
        m.topLevel = l.order;
        m.lastBoxSizeZero = l.lastBoxSizeZero;
        const Output out = m.layout();
        const Bytes bytes = m.build();
        // The loop below indexes bytes with offsets from the map through unchecked iterators, so a
        // size mismatch has to end the test here.
        ASSERT_EQ(bytes.size(), out.fileSize());
        // Siblings of the same type are numbered from 0, and the map's keys leave out [0]. The
        // first track is plain moov/trak, the second moov/trak[1].
        EXPECT_TRUE(out.boxes.count("moov/trak[1]/mdia/minf/stbl/stsd/tmcd[1]"));
        EXPECT_TRUE(out.boxes.count("moov/trak[2]/mdia/minf/smhd"));

        for (const auto& [path, pos] : out.boxes) {
            SCOPED_TRACE(path);
            const size_t slash = path.rfind('/');
            // Four characters after the last slash are the box type, without any index:
            // moov/trak[1] gives trak.
            std::string type = path.substr(slash == std::string::npos ? 0 : slash + 1, 4);
            EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(pos.offset) + 4,
                                  bytes.begin() + std::ptrdiff_t(pos.offset) + 8),
                      type);
            const uint64_t field = readBE(bytes, pos.offset, 4);
            // Only a top-level box may have size 0. With moov last, the boxes nested at its end
            // also reach the end of the file but must still state their real size, hence the test
            // for a slash.
            const bool last = pos.end() == bytes.size() && slash == std::string::npos;
            // A 16-byte header holds 1 in the 32-bit size field and the real size in the 8 bytes
            // after the type.
            if (pos.headerSize == 16) {
                EXPECT_EQ(field, 1u);
                EXPECT_EQ(readBE(bytes, pos.offset + 8, 8), pos.size);
            } else {
                EXPECT_EQ(field, l.lastBoxSizeZero && last ? 0 : pos.size);
            }
            if (slash != std::string::npos) {
                const BoxPos& parent = out.at(path.substr(0, slash));
                // Not an equality, because a parent may have fields of its own ahead of its first
                // child, as stsd has its version and entry count.
                EXPECT_GE(pos.offset, parent.payloadOffset());
                EXPECT_LE(pos.end(), parent.end());
            }
        }
        // Top-level boxes tile the file, in the order asked for.
        uint64_t at = 0;
        for (const char* top : l.paths) {
            EXPECT_EQ(out.at(top).offset, at) << top;
            at = out.at(top).end();
        }
        EXPECT_EQ(at, bytes.size());
        // everything() asks for the 64-bit size, but an mdat running to the end of the file states
        // 0 in the short field and so keeps the 8-byte header.
        EXPECT_EQ(out.at("mdat").headerSize, l.lastBoxSizeZero && l.paths.back() == std::string("mdat") ? 8u : 16u);

        // Chunk offsets in the table point at the samples.
        const BoxPos& co64 = out.at("moov/trak[1]/mdia/minf/stbl/co64");
        // The entry count is at byte 12, after header and version, and 8-byte offsets follow from
        // byte 16. Chunk 1 holds samples 0 and 1, so the second offset is that of sample 2.
        EXPECT_EQ(readBE(bytes, co64.offset + 12, 4), 2u);
        EXPECT_EQ(readBE(bytes, co64.offset + 16, 8), out.sampleOffsets[1][0]);
        EXPECT_EQ(readBE(bytes, co64.offset + 24, 8), out.sampleOffsets[1][2]);
        EXPECT_EQ(readBE(bytes, out.sampleOffsets[1][1], 4), 107900u);
    }
}

TEST(MovieBuilderLies, EachLieChangesOnlyItsOwnBytes) {
    // Comparing separate builds works only because everything() describes the same movie each time
    // and the builder must turn it into the same bytes.
    const Bytes honest = everything().build();
    const Output out = everything().layout();
    const BoxPos stsc = out.at("moov/trak[1]/mdia/minf/stbl/stsc");
    const BoxPos mdat = out.at("mdat");
    struct Lie {
        const char* name;
        std::function<void(Movie&)> apply;
        uint64_t at;
        Bytes bytes;
    };
    // Patch positions count from the start of the box, header included, so 12 is the entry count
    // of stsc. The size of mdat goes to offset + 8 because its header is the 16-byte one; its
    // 32-bit field must stay 1.
    const Lie lies[] = {
        {"a size past its parent", [](Movie& m) { m.setSizeField("moov/trak[1]/mdia/minf/stbl/stsc", 0x10000); },
         stsc.offset, be32(0x10000)},
        {"a 64-bit size", [](Movie& m) { m.setSizeField("mdat", 1ull << 40); }, mdat.offset + 8, be64(1ull << 40)},
        {"an absurd count, path with [0] spelled out",
         [](Movie& m) { m.patchU32("moov[0]/trak[1]/mdia[0]/minf/stbl/stsc", 12, 0xFFFFFFFF); }, stsc.offset + 12,
         be32(0xFFFFFFFF)},
    };
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        Movie m = everything();
        lie.apply(m);
        const Bytes lying = m.build();
        ASSERT_EQ(lying.size(), honest.size());
        Bytes expected = honest;
        std::copy(lie.bytes.begin(), lie.bytes.end(), expected.begin() + std::ptrdiff_t(lie.at));
        EXPECT_TRUE(lying == expected);
    }

    Movie cut = everything();
    // Five bytes into the box is past the size field and one byte into the type, so the file ends
    // inside a box header.
    cut.truncateAt = stsc.offset + 5;
    const Bytes truncated = cut.build();
    EXPECT_TRUE(truncated == Bytes(honest.begin(), honest.begin() + std::ptrdiff_t(stsc.offset + 5)));
}

TEST(MovieBuilderLies, MisuseThrowsInsteadOfWritingAnotherCase) {
    Movie noBox = everything();
    // The movie has three tracks, so no box matches. Recording the patch does not throw; the path
    // is resolved in layout(), and that is where the error is expected.
    noBox.patchU32("moov/trak[7]/tkhd", 0, 0);
    EXPECT_THROW(noBox.layout(), std::logic_error);

    Movie pastEnd = everything();
    // A version 0 mvhd is 108 bytes long, so three bytes from 106 end at 109, one too far.
    pastEnd.patch("moov/mvhd", 106, {1, 2, 3});
    EXPECT_THROW(pastEnd.layout(), std::logic_error);

    Movie tooBig = everything();
    tooBig.setSizeField("moov", 1ull << 32);  // moov has only a 32-bit size field
    EXPECT_THROW(tooBig.layout(), std::logic_error);

    // A table that runs backwards cannot place samples: build it sound, then patch.
    Movie backwards = everything();
    backwards.tracks[1].stsc = {{2, 1, 1}, {1, 2, 1}};
    EXPECT_THROW(backwards.layout(), std::logic_error);
}

}  // namespace
