// "-framegrab": which frame is saved, in what form, and what a failed grab
// leaves behind. The movies (tests/fixtures/grab-*.mov, made by
// make-framegrab-fixtures.sh) carry each frame's index in its pixels, so every
// grab can be checked against the frame it must be.
#include "picture/frame_request.h"
#include "picture/packet_run.h"
#include "picture/picture_abi.h"
#include "movie/movie.h"
#include "movie/sample_table.h"
#include "support/files.h"
#include "support/hostile_movies.h"
#include "support/movie_builder.h"
#include "support/png_reference.h"
#include "support/run_program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace mb = testmovie;
using movie::Edit;
using movie::Track;
using picture::MediaPosition;
using picture::mediaPositionAt;
using testrun::run;

using testrun::fixture;
using testrun::readFile;

namespace {

// --- Movie time to media time ------------------------------------------------

Track videoTrack(uint32_t mediaScale, uint64_t mediaDuration, std::optional<std::vector<Edit>> edits) {
    Track t;
    t.handlerType = movie::QTMediaTypeVideo;
    t.flags = 0x3;
    t.mediaTimeScale = mediaScale;
    t.mediaDuration = mediaDuration;
    t.hasEditList = edits.has_value();
    if (edits) t.edits = *edits;
    return t;
}

constexpr int32_t kRate1 = 0x10000;

struct MappingCase {
    const char* what;
    Track track;
    int64_t movieTime, movieScale, movieDuration;
    std::optional<MediaPosition> expected;
};

TEST(MediaPosition, FollowsTheEditListExactly) {
    // A 25 fps track at 12800 per second, 60 frames, in a movie at 1000 per
    // second, first shown at composition time 1024 (two frames of B delay).
    const Track delayed = videoTrack(12800, 30720, std::vector<Edit>{{2400, 1024, kRate1}});
    // Nothing for 200 ms, then media from 1024.
    const Track emptyFirst = videoTrack(12800, 10240, std::vector<Edit>{{200, -1, kRate1}, {800, 1024, kRate1}});
    // 29.97 at 30000 per second, 40 frames; the edit rounded up to 1335 ms.
    const Track ntsc = videoTrack(30000, 40040, std::vector<Edit>{{1335, 2002, kRate1}});
    // Seconds 0-2 of the media, then 0-10 again (the movie is 12 s long).
    const Track replay = videoTrack(600, 6000, std::vector<Edit>{{2000, 0, kRate1}, {10000, 0, kRate1}});
    const Track twice = videoTrack(1000, 4000, std::vector<Edit>{{1000, 0, 2 * kRate1}});
    const Track dwell = videoTrack(1000, 4000, std::vector<Edit>{{1000, 500, 0}, {1000, 0, kRate1}});
    const Track trailingEmpty = videoTrack(1000, 1000, std::vector<Edit>{{1000, 0, kRate1}, {500, -1, kRate1}});
    const Track noEdits = videoTrack(90000, 90000, std::nullopt);
    const Track reverse = videoTrack(1000, 1000, std::vector<Edit>{{1000, 0, -kRate1}});
    const Track noScale = videoTrack(0, 1000, std::nullopt);
    const Track allEmpty = videoTrack(1000, 1000, std::vector<Edit>{{1000, -1, kRate1}});

    const MappingCase cases[] = {
        {"start of the edit", delayed, 0, 1000, 2400, MediaPosition{1024, false}},
        {"1 ms: 12.8 units, rounded down", delayed, 1, 1000, 2400, MediaPosition{1036, false}},
        {"last unit inside", delayed, 2399, 1000, 2400, MediaPosition{1024 + 30707, false}},
        {"end position holds the last frame", delayed, 2400, 1000, 2400, MediaPosition{1024 + 30720 - 1, true}},
        {"in the empty edit", emptyFirst, 0, 1000, 1000, std::nullopt},
        {"last unit of the empty edit", emptyFirst, 199, 1000, 1000, std::nullopt},
        {"first unit after it", emptyFirst, 200, 1000, 1000, MediaPosition{1024, false}},
        {"29.97: 333 ms is before frame 10", ntsc, 333, 1000, 1335, MediaPosition{2002 + 9990, false}},
        {"29.97: 334 ms is in frame 10", ntsc, 334, 1000, 1335, MediaPosition{2002 + 10020, false}},
        {"29.97: the end, past the media", ntsc, 1335, 1000, 1335, MediaPosition{2002 + 40050 - 1, true}},
        {"second edit replays from 0", replay, 2500, 1000, 12000, MediaPosition{300, false}},
        {"first edit", replay, 1999, 1000, 12000, MediaPosition{1199, false}},
        {"double rate", twice, 300, 1000, 1000, MediaPosition{600, false}},
        {"dwell holds its media time", dwell, 900, 1000, 2000, MediaPosition{500, false}},
        {"after the dwell", dwell, 1000, 1000, 2000, MediaPosition{0, false}},
        {"beyond the edits, before the end", trailingEmpty, 1200, 1000, 2000, std::nullopt},
        {"end: last non-empty edit", trailingEmpty, 2000, 1000, 2000, MediaPosition{999, true}},
        {"no edit list: media from 0", noEdits, 500, 1000, 1000, MediaPosition{45000, false}},
        {"no edit list: past the media", noEdits, 1000, 1000, 2000, std::nullopt},
        {"negative rate", reverse, 0, 1000, 1000, std::nullopt},
        {"no media time scale", noScale, 0, 1000, 1000, std::nullopt},
        {"nothing but an empty edit, at the end", allEmpty, 1000, 1000, 1000, std::nullopt},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mediaPositionAt(c.track, c.movieTime, c.movieScale, c.movieDuration), c.expected);
    }
}

TEST(MediaPosition, HugeTimesNeitherOverflowNorWrap) {
    const int64_t big = int64_t{1} << 62;
    // 2^62 movie units at 1 per second, media at 2^31 per second: far past
    // what 64 bits hold.
    Track t = videoTrack(0x80000000u, UINT64_MAX, std::vector<Edit>{{INT64_MAX, 0, kRate1}});
    EXPECT_EQ(mediaPositionAt(t, big, 1, INT64_MAX), std::nullopt);
    // Inside the range it is exact: 2^40 s at 2^20 per second is 2^60.
    t = videoTrack(1u << 20, UINT64_MAX, std::vector<Edit>{{INT64_MAX, 0, kRate1}});
    EXPECT_EQ(mediaPositionAt(t, int64_t{1} << 40, 1, INT64_MAX), (MediaPosition{int64_t{1} << 60, false}));
}

// --- PNG files ---------------------------------------------------------------

using Png = pngref::Picture;

// What a grab wrote, as 8-bit samples (a 16-bit one keeps its high byte).
std::optional<Png> decodePng(const std::string& bytes) { return pngref::decode(bytes, pngref::Depth::EightBits); }

// The frame index coded in the picture: bit k is the red channel at the
// centre of cell k of a 4x4 grid (row-major), whatever the picture's size.
int frameIndex(const Png& png) {
    int index = 0;
    for (int k = 0; k < 16; ++k) {
        const uint32_t x = (2 * (k % 4) + 1) * png.width / 8;
        const uint32_t y = (2 * (k / 4) + 1) * png.height / 8;
        if (png.rows[y][x * png.channels()] > 128) index |= 1 << k;
    }
    return index;
}

// --- The samples a grab decodes --------------------------------------------------

// A track's samples in decode order, as the picker reads them.
struct SampleList {
    std::vector<movie::PictureSample> samples;

    // Decode time, composition offset, sync; one media unit long unless given.
    SampleList& add(int64_t decodeTime, int64_t compositionOffset, bool sync, uint32_t duration = 1) {
        movie::PictureSample s;
        s.index = samples.size();
        s.decodeTime = decodeTime;
        s.compositionOffset = compositionOffset;
        s.sync = sync;
        s.duration = duration;
        samples.push_back(s);
        return *this;
    }
    movie::Status forEach(const std::function<bool(const movie::PictureSample&)>& visit) const {
        for (const movie::PictureSample& s : samples)
            if (!visit(s)) break;
        return movie::Ok{};
    }
};

// I P B B as x264 writes them (decode times 0-3, presented 1 2 3 4 as 0 3 1 2
// after a delay of one), then I P B B again from decode time 4.
SampleList closedGOPs() {
    SampleList l;
    for (int64_t base : {0, 4})
        l.add(base, 1, true).add(base + 1, 3, false).add(base + 2, 0, false).add(base + 3, 0, false);
    return l;
}

TEST(PacketRun, StartsAtTheSyncSampleThePictureNeedsAndEndsAtIt) {
    constexpr int kNone = -1;
    struct Case {
        const char* what;
        SampleList samples;
        int64_t target;
        bool holdLast;
        int shown;  // index in decode order; kNone: nothing is shown
        int first;  // where decoding starts
    };
    SampleList openGOP;  // the second GOP's two leading pictures present before its sync sample
    openGOP.add(0, 1, true).add(1, 2, false).add(2, 0, false).add(3, 3, true).add(4, 0, false).add(5, 0, false);
    SampleList negative;  // composition before decode: I P B B with offsets 0 2 -1 -1
    negative.add(0, 0, true).add(1, 2, false).add(2, -1, false).add(3, -1, false).add(4, 0, true);
    SampleList intra;  // no stss: every sample a sync sample
    intra.add(0, 0, true, 10).add(10, 0, true, 10).add(20, 0, true, 10);
    SampleList lastWithoutSpan;
    lastWithoutSpan.add(0, 0, true).add(1, 0, false, 0);
    SampleList leadingFirst;  // an open GOP's leading picture with no GOP before it
    leadingFirst.add(0, 2, true).add(1, -1, false).add(2, 1, false);
    SampleList noSync;
    noSync.add(0, 0, false).add(1, 0, false);
    const Case cases[] = {
        {"before the first picture", closedGOPs(), 0, false, kNone, 0},
        {"the first picture, its sync sample", closedGOPs(), 1, false, 0, 0},
        {"a B picture decoded after the P it refers to", closedGOPs(), 2, false, 2, 0},
        {"the P picture presented last in its GOP", closedGOPs(), 4, false, 1, 0},
        {"the next GOP's sync sample", closedGOPs(), 5, false, 4, 4},
        {"the next GOP's last B", closedGOPs(), 7, false, 7, 4},
        {"the last picture, within its span", closedGOPs(), 8, false, 5, 4},
        {"past the last picture's span", closedGOPs(), 9, false, kNone, 0},
        {"past it, holding the last", closedGOPs(), 1000, true, 5, 4},
        {"an open GOP's leading picture from the GOP before", openGOP, 4, false, 4, 0},
        {"its second leading picture", openGOP, 5, false, 5, 0},
        {"its sync sample itself", openGOP, 6, false, 3, 3},
        {"negative offsets: a B", negative, 1, false, 2, 0},
        {"negative offsets: the P", negative, 3, false, 1, 0},
        {"every sample a sync sample", intra, 25, false, 2, 2},
        {"between two intra pictures", intra, 19, false, 1, 1},
        {"a last sample of no duration is not held against the target", lastWithoutSpan, 50, false, 1, 0},
        {"a leading picture with no GOP before: from its sync sample", leadingFirst, 1, false, 1, 0},
        {"no sync sample at all: from the first", noSync, 1, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = picture::packetRun(c.samples, c.target, c.holdLast);
        if (c.shown == kNone) {
            EXPECT_FALSE(run);
            continue;
        }
        ASSERT_TRUE(run);
        ASSERT_LT(run->shown, run->samples.size());
        EXPECT_EQ(run->samples[run->shown].index, uint64_t(c.shown));
        EXPECT_EQ(run->shown, run->samples.size() - 1) << "nothing after the one shown is decoded";
        EXPECT_EQ(run->samples.front().index, uint64_t(c.first));
        for (size_t i = 1; i < run->samples.size(); ++i)
            EXPECT_EQ(run->samples[i].index, run->samples[i - 1].index + 1) << "a run is every sample in between";
    }
}

TEST(PacketRun, RefusesARunPastItsCap) {
    SampleList l;
    l.add(0, 0, true);
    for (size_t i = 1; i <= picture::kMaxRunSamples; ++i) l.add(int64_t(i), 0, false);
    EXPECT_FALSE(picture::packetRun(l, int64_t(picture::kMaxRunSamples), false));
    auto justFits = picture::packetRun(l, int64_t(picture::kMaxRunSamples) - 1, false);
    ASSERT_TRUE(justFits);
    EXPECT_EQ(justFits->samples.size(), picture::kMaxRunSamples);
    // A sync sample on the way starts the run afresh.
    l.samples[100].sync = true;
    auto fresh = picture::packetRun(l, int64_t(picture::kMaxRunSamples), false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->samples.front().index, 100u);
}

// --- The run found from the tables around the target ----------------------------

// A picture track built from samples as SampleList gives them (decode times
// following each other from 0), with ctts where an offset is not 0 and stss
// where a sample is not sync; `perChunk` samples a chunk, taking turns.
mb::Movie pictureTrackOf(const SampleList& l, const std::vector<uint32_t>& perChunk = {1}) {
    mb::Track t = mb::videoTrack(12800, uint32_t(l.samples.size()), 1);
    t.stts.clear();
    mb::Bytes ctts, stss;
    uint32_t cttsEntries = 0, syncs = 0;
    bool reordered = false, allSync = true;
    for (const movie::PictureSample& s : l.samples) {
        if (t.stts.empty() || t.stts.back().sampleDelta != s.duration) t.stts.push_back({0, s.duration});
        ++t.stts.back().sampleCount;
        ctts = mb::concat({ctts, mb::be32(1), mb::be32(uint32_t(int32_t(s.compositionOffset)))});
        ++cttsEntries;
        reordered = reordered || s.compositionOffset != 0;
        allSync = allSync && s.sync;
        if (s.sync) stss = mb::concat({stss, mb::be32(uint32_t(s.index + 1))}), ++syncs;
    }
    if (reordered)
        t.extraStblBoxes.push_back({mb::fourcc("ctts"), mb::concat({mb::be32(0), mb::be32(cttsEntries), ctts})});
    if (!allSync)
        t.extraStblBoxes.push_back({mb::fourcc("stss"), mb::concat({mb::be32(0), mb::be32(syncs), stss})});
    uint32_t chunk = 1, placed = 0;
    for (size_t i = 0; placed < l.samples.size(); ++i, ++chunk) {
        const uint32_t n = perChunk[i % perChunk.size()];
        if (t.stsc.empty() || t.stsc.back().samplesPerChunk != n) t.stsc.push_back({chunk, n, 1});
        placed += n;
    }
    mb::Movie m;
    m.tracks.push_back(std::move(t));
    return m;
}

// Every target across the media, and past both ends, held or not: the run
// from the tables around the target is the run from all of them. Tables
// long enough for the cursor's marks (every 4,096 entries), GOPs open and
// closed, offsets below 0, samples of no duration, sync samples far apart.
TEST(PacketRun, FromTheTablesNearTheTargetIsTheRunFromThemAll) {
    struct Case {
        const char* what;
        SampleList samples;
        std::vector<uint32_t> perChunk;
    };
    auto gops = [](uint32_t n, uint32_t gop, auto&& sample) {
        SampleList l;
        for (uint32_t i = 0; i < n; ++i) sample(l, int64_t(i), i % gop);
        return l;
    };
    std::vector<Case> cases;
    // I, then P B B with the P shown two later: offsets 1 3 0 0
    cases.push_back({"x264's closed GOPs of 250",
                     gops(2000, 250,
                          [](SampleList& l, int64_t i, uint32_t j) {
                              l.add(i, j == 0 ? 1 : j % 3 == 1 ? 3 : 0, j == 0);
                          }),
                     {1}});
    // I shown after the two leading Bs decoded after it, then P B B
    cases.push_back({"open GOPs of 12 with two leading pictures",
                     gops(1200, 12,
                          [](SampleList& l, int64_t i, uint32_t j) {
                              const int64_t offset = j == 0 ? 3 : j < 3 ? 0 : j % 3 == 0 ? 3 : 0;
                              l.add(i, offset, j == 0);
                          }),
                     {2, 1}});
    cases.push_back({"offsets below 0, GOPs of 7",
                     gops(300, 7,
                          [](SampleList& l, int64_t i, uint32_t j) {
                              l.add(i, j == 0 ? 0 : j % 2 == 1 ? 2 : -1, j == 0);
                          }),
                     {3}});
    cases.push_back({"offsets below 0, GOPs of 150",
                     gops(600, 150,
                          [](SampleList& l, int64_t i, uint32_t j) {
                              l.add(i, j == 0 ? 0 : j % 2 == 1 ? 2 : -1, j == 0);
                          }),
                     {3}});
    // A writer's delay in the offsets, not in an edit: each picture shown
    // 100 samples after (or before) it is decoded, past the margin.
    for (int64_t delay : {100, -100})
        cases.push_back({delay > 0 ? "shown 100 samples late, GOPs of 150" : "shown 100 samples early, GOPs of 150",
                         gops(900, 150, [delay](SampleList& l, int64_t i, uint32_t j) { l.add(i, delay, j == 0); }),
                         {1}});
    cases.push_back({"no stss, pictures reordered",
                     gops(500, 3, [](SampleList& l, int64_t i, uint32_t j) { l.add(i, j == 0 ? 2 : -1, true); }),
                     {1}});
    // Durations of 1 and 2 taking turns, every 50th of none: an stts entry
    // a sample, and stsc's runs of 1, 2 and 3 samples a chunk, each an entry.
    cases.push_back({"long tables, no reordering",
                     [] {
                         SampleList l;
                         int64_t t = 0;
                         for (uint32_t i = 0; i < 9000; ++i) {
                             const uint32_t d = i % 50 == 49 ? 0 : 1 + i % 2;
                             l.add(t, 0, i % 30 == 0, d);
                             t += d;
                         }
                         return l;
                     }(),
                     {1, 2, 3}});
    cases.push_back({"one sync sample, far before",
                     gops(600, 600, [](SampleList& l, int64_t i, uint32_t j) { l.add(i, 0, j == 0); }),
                     {1}});
    cases.push_back(
        {"no sync sample until the 300th",
         gops(400, 400, [](SampleList& l, int64_t i, uint32_t j) { l.add(i, j % 3 == 1 ? 2 : 0, j == 300); }),
         {1}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const mb::Bytes bytes = pictureTrackOf(c.samples, c.perChunk).build();
        auto m = movie::Movie::open(std::as_bytes(std::span(bytes)));
        ASSERT_TRUE(m);
        auto samples = movie::PictureSamples::tablesOf(*m, m->tracks()[0]);
        ASSERT_TRUE(samples);
        const int64_t end = c.samples.samples.back().decodeTime + 4;
        // fewer targets under the sanitizers, 30 times slower
        const int64_t stride = std::max<int64_t>(1, end / (testrun::kSanitized ? 60 : 300));
        for (int64_t target = -2; target <= end; target += (target > 60 && target < end - 60) ? stride : 1) {
            for (bool hold : {false, true}) {
                auto all = picture::packetRun(*samples, target, hold);
                auto near = picture::packetRunNear(*samples, target, hold);
                ASSERT_EQ(all.has_value(), near.has_value()) << "target " << target << (hold ? " held" : "");
                if (!all) continue;
                ASSERT_EQ(all->samples.size(), near->samples.size()) << "target " << target;
                EXPECT_EQ(all->samples.front().index, near->samples.front().index) << "target " << target;
                EXPECT_EQ(all->samples[all->shown].index, near->samples[near->shown].index) << "target " << target;
                EXPECT_EQ(all->samples[all->shown].offset, near->samples[near->shown].offset)
                    << "target " << target;
                EXPECT_EQ(all->samples[all->shown].compositionOffset, near->samples[near->shown].compositionOffset);
            }
        }
    }
}

// The bytes of `bytes` this process has touched: pages present in its page
// table (/proc/self/pagemap, bit 63), the kernel's fault-around included.
uint64_t touchedBytes(std::span<const std::byte> bytes) {
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t first = reinterpret_cast<uintptr_t>(bytes.data()) / page;
    const uint64_t last = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size() - 1) / page;
    std::vector<uint64_t> entries(last - first + 1);
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ~uint64_t{0};
    const ssize_t n = ::pread(fd, entries.data(), entries.size() * 8, off_t(first * 8));
    ::close(fd);
    if (n != ssize_t(entries.size() * 8)) return ~uint64_t{0};
    return page * uint64_t(std::count_if(entries.begin(), entries.end(), [](uint64_t e) { return e >> 63; }));
}

// A grab on a 10-hour picture track of x264's shape (12 MB of tables) reads
// stsz and the chunk offsets only around its frame, at the start and at the
// end; ctts has no index, so its counts are summed up to the frame. The
// whole check of every sample, as the movie layer still offers it, touches
// every table: the count sees reads. The movie is in memory of a memfd
// (shared memory), whose pages a fault maps 16 at a time, not a large
// folio of a disk file's 2 MB.
TEST(FrameRequest, ReadsOnlyTheTablesNearItsFrame) {
    const mb::Movie built = mb::longPictureTrack(25 * 36000);
    const mb::Output layout = built.layout();
    const int fd = ::memfd_create("ten-hours", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const size_t size = layout.bytes.size();
    ASSERT_EQ(::write(fd, layout.bytes.data(), size), ssize_t(size));
    auto stbl = [&](const char* box) { return layout.at(std::string("moov/trak/mdia/minf/stbl/") + box); };
    // Each reading on a fresh mapping, so that only its own touches count.
    auto touched = [&](const std::function<void(movie::Movie&, const Track&)>& read) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        EXPECT_NE(p, MAP_FAILED);
        const std::span file(static_cast<const std::byte*>(p), size);
        std::map<std::string, uint64_t> out;
        {
            auto m = movie::Movie::open(file);
            EXPECT_TRUE(m);
            if (m) read(*m, m->tracks()[0]);
            for (const char* box : {"stsz", "stco", "ctts"})
                out[box] = touchedBytes(file.subspan(size_t(stbl(box).offset), size_t(stbl(box).size)));
        }
        ::munmap(p, size);
        return out;
    };
    constexpr uint64_t kNear = uint64_t{256} << 10;
    auto grab = [&](int64_t mediaTime, bool holdLast) {
        return [=](movie::Movie& m, const Track& t) {
            picture::RequestParts parts;
            auto request = picture::frameRequest(m, t, {mediaTime, holdLast}, parts);
            ASSERT_TRUE(request);
            EXPECT_GT(request->packet_count, 0u);
        };
    };
    const auto atOneSecond = touched(grab(26 * mb::kLongFrameDuration, false));
    for (const char* box : {"stsz", "stco", "ctts"}) EXPECT_LE(atOneSecond.at(box), kNear) << box;
    const auto atTheEnd = touched(grab(int64_t{25 * 36000} * mb::kLongFrameDuration, true));
    for (const char* box : {"stsz", "stco"}) EXPECT_LE(atTheEnd.at(box), kNear) << box;
    const auto everySample = touched(
        [](movie::Movie& m, const Track& t) { EXPECT_TRUE(movie::PictureSamples::of(m, t)); });
    for (const char* box : {"stsz", "stco", "ctts"}) EXPECT_GE(everySample.at(box), stbl(box).size / 2) << box;
    ::close(fd);
}

// The samples a grab decodes are held against the file, and so is the
// track's last one (a file cut short loses it first); a sample elsewhere is
// never read. The tables' counts must agree wherever the frame lies.
TEST(FrameRequest, RefusesTheSamplesItUsesWhereTheFileDoesNotHoldThem) {
    // The frame at 1 s decodes samples 0 to 26 of 980, a chunk a sample.
    constexpr uint32_t kFrames = 20 * mb::kLongGop;
    const char* stco = "moov/trak/mdia/minf/stbl/stco";
    struct Case {
        const char* what;
        std::function<void(mb::Movie&)> change;
        bool grabs;
    };
    const Case cases[] = {
        {"whole", [](mb::Movie&) {}, true},
        {"the run's first chunk past the end", [&](mb::Movie& m) { m.patchU32(stco, 16, 0x7fffff00); }, false},
        {"the one shown past the end", [&](mb::Movie& m) { m.patchU32(stco, 16 + 4 * 26, 0x7fffff00); }, false},
        {"a sample of the run larger than the file",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stsz", 20 + 4 * 10, 0xfffffff0); }, false},
        {"the track's last sample past the end",
         [&](mb::Movie& m) { m.patchU32(stco, 16 + 4 * (kFrames - 1), 0x7fffff00); }, false},
        {"a sample far from the frame past the end",
         [&](mb::Movie& m) { m.patchU32(stco, 16 + 4 * 500, 0x7fffff00); }, true},
        {"the next sample past the end", [&](mb::Movie& m) { m.patchU32(stco, 16 + 4 * 27, 0x7fffff00); }, true},
        {"stts counting one sample fewer than stsz",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stts", 16, kFrames - 1); }, false},
        {"stss numbering a sample past the track",
         [](mb::Movie& m) { m.patchU32("moov/trak/mdia/minf/stbl/stss", 16 + 4 * 19, 0xffffff00); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mb::Movie built = mb::longPictureTrack(kFrames);
        c.change(built);
        const mb::Bytes bytes = built.build();
        auto m = movie::Movie::open(std::as_bytes(std::span(bytes)));
        ASSERT_TRUE(m);
        picture::RequestParts parts;
        auto request = picture::frameRequest(*m, m->tracks()[0], {26 * mb::kLongFrameDuration, false}, parts);
        EXPECT_EQ(request.has_value(), c.grabs);
        if (request && c.grabs) {
            EXPECT_EQ(request->packet_count, 27u);
            EXPECT_EQ(request->shown, 26u);
        }
    }
}

// --- Grabs through the program -------------------------------------------------

constexpr int kNoFrame = -1;

struct Probe {
    const char* seconds;
    int index;             // kNoFrame: no picture is shown then
    const char* timecode;  // what "-qt2tc" prints for the same seconds; null: not checked
};

struct GrabCase {
    const char* file;
    uint32_t width, height;  // the track's display size
    int bitDepth;
    bool alpha;
    std::vector<Probe> probes;
};

std::ostream& operator<<(std::ostream& os, const GrabCase& c) { return os << c.file; }

class GrabFrame : public testing::TestWithParam<GrabCase> {};

TEST_P(GrabFrame, SavesTheFrameShownAtThatTime) {
    const GrabCase& c = GetParam();
    testrun::TempDir dir;
    const std::string out = dir.file("frame.png");
    for (const Probe& p : c.probes) {
        SCOPED_TRACE(std::string(c.file) + " at " + p.seconds + " s");
        fs::remove(out);
        auto r = run(FETCHSTAMP_BIN, {"-framegrab", fixture(c.file), p.seconds, out});
        if (p.index == kNoFrame) {
            EXPECT_EQ(r.out, "ERROR 6");
            EXPECT_EQ(r.status, 6);
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        // Every probe runs, whatever the one before it did.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        auto png = decodePng(readFile(out));
        if (!png) {
            ADD_FAILURE() << "no PNG written";
            continue;
        }
        EXPECT_EQ(png->width, c.width);
        EXPECT_EQ(png->height, c.height);
        EXPECT_EQ(png->bitDepth, c.bitDepth);
        EXPECT_EQ(png->colorType, c.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(frameIndex(*png), p.index);
        if (p.timecode) {
            auto tc = run(FETCHSTAMP_BIN, {"-qt2tc", fixture(c.file), p.seconds});
            EXPECT_EQ(tc.out, p.timecode);
        }
    }
}

// Seconds are read to whole movie units (1 ms in all of these movies) before
// the edit list maps them into the media.
INSTANTIATE_TEST_SUITE_P(
    Codecs, GrabFrame,
    testing::Values(
        // 25 fps, 60 frames; sync samples at 25 and 50 decode before 23, 24,
        // 48 and 49, which display before them.
        GrabCase{"grab-h264.mov",
                 64,
                 64,
                 8,
                 false,
                 {{"0", 0, "00:00:00:00"},
                  {"0.04", 1, "00:00:00:01"},
                  {"0.96", 24, "00:00:00:24"},
                  {"0.999", 24, nullptr},
                  {"1", 25, "00:00:01:00"},
                  {"1.97", 49, "00:00:01:24"},
                  {"2.36", 59, "00:00:02:09"},
                  {"2.4", 59, "00:00:02:09"},
                  {"1e3", 59, "00:00:02:09"},
                  {"abc", 0, "00:00:00:00"}}},
        GrabCase{"grab-prores.mov",
                 64,
                 64,
                 16,
                 false,
                 {{"0", 0, "00:00:00:00"},
                  {"0.5", 12, "00:00:00:12"},
                  {"0.539", 13, nullptr},
                  {"0.76", 19, "00:00:00:19"},
                  {"5", 19, "00:00:00:19"}}},
        GrabCase{"grab-prores4444.mov",
                 64,
                 64,
                 16,
                 true,
                 {{"0.2", 5, "00:00:00:05"}, {"0.399", 9, nullptr}, {"0.4", 9, "00:00:00:09"}}},
        // Coded 64x48 with 2:1 pixels.
        GrabCase{"grab-mjpeg.mov",
                 128,
                 48,
                 8,
                 false,
                 {{"0", 0, "00:00:00:00"},
                  {"0.4", 10, "00:00:00:10"},
                  {"0.439", 10, nullptr},
                  {"0.76", 19, "00:00:00:19"},
                  {"0.8", 19, "00:00:00:19"}}},
        // Cut by stream copy at 0.48 s: the edit starts at frame 12, whose
        // sync sample is frame 0. No timecode track.
        GrabCase{"grab-cut.mov",
                 64,
                 64,
                 8,
                 false,
                 {{"0", 12, nullptr},
                  {"0.04", 13, nullptr},
                  {"0.519", 24, nullptr},
                  {"0.52", 25, nullptr},
                  {"1.88", 59, nullptr},
                  {"1.92", 59, nullptr},
                  {"9", 59, nullptr}}},
        // An empty edit of 200 ms first.
        GrabCase{"grab-offset.mov",
                 64,
                 64,
                 8,
                 false,
                 {{"0", kNoFrame, nullptr},
                  {"0.199", kNoFrame, nullptr},
                  {"0.2", 0, nullptr},
                  {"0.24", 1, nullptr},
                  {"0.96", 19, nullptr},
                  {"1", 19, nullptr}}},
        // 29.97 drop frame from 00:00:59;20; frame k starts at k * 1001/30 ms.
        GrabCase{"grab-2997df.mov",
                 64,
                 64,
                 8,
                 false,
                 {{"0", 0, "00:00:59;20"},
                  {"0.3", 8, "00:00:59;28"},
                  {"0.333", 9, "00:00:59;29"},
                  {"0.334", 10, "00:01:00;02"},
                  {"0.35", 10, "00:01:00;02"},
                  {"1.3", 38, "00:01:01;00"},
                  {"1.302", 39, "00:01:01;01"},
                  {"1.335", 39, "00:01:01;01"},
                  {"60", 39, "00:01:01;01"}}},
        // Cut short inside the sample of frame 52: the picture track is
        // damaged, so no frame is saved, not even one whose samples are all
        // there (the last whole frame once stood in for the missing ones).
        // The timecode track is whole.
        GrabCase{"grab-truncated.mov",
                 64,
                 64,
                 8,
                 false,
                 {{"0", kNoFrame, "00:00:00:00"},
                  {"1.97", kNoFrame, "00:00:01:24"},
                  {"2", kNoFrame, "00:00:02:00"},
                  {"1e3", kNoFrame, "00:00:02:09"}}},
        // The ProRes movie with a display size of 8192x8192: the coded size.
        GrabCase{"grab-overscaled.mov", 64, 64, 16, false, {{"0.5", 12, nullptr}}}),
    [](const testing::TestParamInfo<GrabCase>& param) {
        std::string name = param.param.file;
        name = name.substr(5, name.size() - 9);  // "grab-NAME.mov"
        return name;
    });

TEST(GrabFrame, EditListsReallyStartThePictureLate) {
    // What the cases above rely on, read back from the files.
    auto cut = movie::Movie::open(fixture("grab-cut.mov"));
    ASSERT_TRUE(cut);
    const Track* video = picture::firstEnabledVideoTrack(*cut);
    ASSERT_TRUE(video);
    ASSERT_EQ(video->edits.size(), 1u);
    EXPECT_EQ(video->edits[0].mediaTime, 1024 + 12 * 512);  // frame 12's composition time
    EXPECT_TRUE(cut->tracksOfMediaType(movie::QTMediaTypeTimeCode).empty());

    auto offset = movie::Movie::open(fixture("grab-offset.mov"));
    ASSERT_TRUE(offset);
    video = picture::firstEnabledVideoTrack(*offset);
    ASSERT_TRUE(video);
    ASSERT_EQ(video->edits.size(), 2u);
    EXPECT_EQ(video->edits[0].mediaTime, -1);
    EXPECT_EQ(video->edits[0].duration, 200);
}

TEST(GrabFrame, AlphaIsKept) {
    testrun::TempDir dir;
    const std::string out = dir.file("a.png");
    ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-prores4444.mov"), "0", out}).status, 0);
    auto png = decodePng(readFile(out));
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    // Alpha 767 of 1023 everywhere.
    EXPECT_NEAR(png->rows[10][10 * 4 + 3], 191, 1);
    EXPECT_NEAR(png->rows[50][40 * 4 + 3], 191, 1);
}

TEST(GrabFrame, RGBSourcesPassThroughUnchanged) {
    // No YCbCr matrix or range may touch an RGB picture: every sample of
    // frame 1 comes out exactly as the fixture's formula made it.
    testrun::TempDir dir;
    const std::string out = dir.file("rgb.png");
    ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-png.mov"), "0.05", out}).status, 0);
    auto png = decodePng(readFile(out));
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->width, 32u);
    ASSERT_EQ(png->height, 32u);
    ASSERT_EQ(png->bitDepth, 8);
    int wrong = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const uint8_t* px = &png->rows[y][x * 3];
            wrong += px[0] != (31 * x * x + 17 * y * y + 13 * x * y + 7 * 1) % 256;
            wrong += px[1] != (11 * x * x + 29 * y * y + 3 * x * y) % 256;
            wrong += px[2] != (5 * x * x * y + 23 * y) % 256;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The largest difference between two pictures of the same shape, sample by
// sample (8 bits, the high byte of 16-bit samples); -1 when the shapes differ.
int largestDifference(const Png& a, const Png& b) {
    if (a.width != b.width || a.height != b.height || a.colorType != b.colorType || a.bitDepth != b.bitDepth)
        return -1;
    int largest = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (size_t i = 0; i < a.rows[y].size(); ++i)
            largest = std::max(largest, std::abs(int{a.rows[y][i]} - int{b.rows[y][i]}));
    return largest;
}

// Under a limit on the user's processes, which counts their threads, a grab
// decodes with fewer threads, down to one, and saves the picture it saves
// without the limit: frame threads (H.264), slice threads (ProRes), FFmpeg's
// demuxer (Animation). H.264 grabs had failed with ERROR 6.
TEST(GrabFrame, ThreadsThatCannotBeHadAreDoneWithout) {
    std::vector<std::string> limited = {"/usr/bin/prlimit", "--nproc=1", "--"};
    // The limit does not hold for root: the grab runs as a user of its own.
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        limited.insert(limited.begin(),
                       {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--"});
    }
    // LeakSanitizer needs a thread of its own at exit.
    std::map<std::string, std::string> env;
    if (testrun::kSanitized) {
        const char* given = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(given ? given : "") + ":detect_leaks=0";
    }
    auto underLimit = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all(limited.begin() + 1, limited.end());
        all.insert(all.end(), args.begin(), args.end());
        return run(limited[0], all, env);
    };
    if (underLimit({"/bin/sh", "-c", "/bin/true"}).status == 0)
        GTEST_SKIP() << "a limit on processes does not stop a fork here";

    testrun::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // the other user's too
    // The fixtures' small pictures decode on one thread anyway; HD ones ask
    // for several.
    const std::vector<std::string> hd[] = {{"hd-h264.mov", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "3",
                                            "-g", "50"},
                                           {"hd-prores.mov", "-c:v", "prores_ks", "-profile:v", "2"}};
    for (const auto& made : hd) {
        std::vector<std::string> args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                                         "-t", "2"};
        args.insert(args.end(), made.begin() + 1, made.end());
        args.push_back(dir.file(made[0]));
        ASSERT_EQ(run("/usr/bin/ffmpeg", args).status, 0) << made[0];
    }
    for (const char* file :
         {"grab-h264.mov", "grab-prores.mov", "grab-colour-qtrle.mov", "hd-h264.mov", "hd-prores.mov"}) {
        SCOPED_TRACE(file);
        const std::string movie = dir.file(file), ours = dir.file("limited.png"), free = dir.file("free.png");
        if (!fs::exists(movie)) fs::copy_file(fixture(file), movie);
        const auto r = underLimit({FETCHSTAMP_BIN, "-framegrab", movie, "1", ours});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", movie, "1", free}).status, 0);
        auto a = decodePng(readFile(ours)), b = decodePng(readFile(free));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(largestDifference(*a, *b), 0);
    }
}

TEST(GrabFrame, ConvertsColourAsFFmpegDoes) {
    // Matrix and range from the source (BT.709 limited, untagged JPEG as
    // BT.601 full, DNxHR full by its ACLR box), 10-bit to 16-bit: what ffmpeg
    // decodes for frame 1.
    testrun::TempDir dir;
    for (const char* file :
         {"grab-colour-h264.mov", "grab-colour-mjpeg.mov", "grab-colour-prores.mov", "grab-colour-dnxhr.mov"}) {
        SCOPED_TRACE(file);
        const std::string ours = dir.file("ours.png"), theirs = dir.file("theirs.png");
        ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture(file), "0.05", ours}).status, 0);
        ASSERT_EQ(run("/usr/bin/ffmpeg", {"-v", "error", "-i", fixture(file), "-vf", "select=eq(n\\,1)",
                                          "-frames:v", "1", "-y", theirs})
                      .status,
                  0);
        auto a = decodePng(readFile(ours)), b = decodePng(readFile(theirs));
        ASSERT_TRUE(a && b);
        // Rounding may differ by a level; a wrong matrix or range is off by 10 or more.
        EXPECT_LE(largestDifference(*a, *b), 1);
        EXPECT_GE(largestDifference(*a, *b), 0);
    }
}

TEST(GrabFrame, EveryBandOfATallPictureIsConverted) {
    // The conversion to RGB runs in bands of rows alongside the PNG encode: a
    // row encoded before it is converted, or a band skipped or repeated,
    // leaves rows that ffmpeg's decode of the same frame does not have.
    testrun::TempDir dir;
    for (const char* file : {"grab-tall-h264.mov", "grab-tall-prores.mov"}) {
        SCOPED_TRACE(file);
        const std::string ours = dir.file("ours.png"), theirs = dir.file("theirs.png");
        ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture(file), "0.05", ours}).status, 0);
        ASSERT_EQ(run("/usr/bin/ffmpeg", {"-v", "error", "-i", fixture(file), "-vf", "select=eq(n\\,1)",
                                          "-frames:v", "1", "-y", theirs})
                      .status,
                  0);
        auto a = decodePng(readFile(ours)), b = decodePng(readFile(theirs));
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->height, 202u);
        EXPECT_EQ(largestDifference(*a, *b), 0);
    }
}

// --- Where the PNG goes ----------------------------------------------------------

TEST(SaveAsPNG, WritesExactlyTheNameGiven) {
    testrun::TempDir dir;
    const std::string movie = fixture("grab-h264.mov");

    // No extension is added; an existing file is replaced, not appended to.
    const std::string bare = dir.file("frame");
    {
        std::ofstream old(bare, std::ios::binary);
        old << std::string(100000, 'x');
    }
    ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", movie, "1", bare}).status, 0);
    EXPECT_FALSE(fs::exists(bare + ".png"));
    auto png = decodePng(readFile(bare));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(frameIndex(*png), 25);
    EXPECT_LT(fs::file_size(bare), 100000u);

    // Straight into a pipe: standard output carries the PNG, nothing else.
    auto piped = run(FETCHSTAMP_BIN, {"-framegrab", movie, "1", "/dev/stdout"});
    ASSERT_EQ(piped.status, 0);
    png = decodePng(piped.out);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(frameIndex(*png), 25);
}

// A grab that saves nothing prints "ERROR 6", exits with 6 and leaves no file.
TEST(SaveAsPNG, FailedGrabsSayErrorSixAndLeaveNothing) {
    testrun::TempDir dir;
    const std::string movie = fixture("grab-h264.mov");
    struct Case {
        const char* what;
        std::string movie, name;
    };
    const Case cases[] = {
        {"no picture in the movie", fixture("grab-sound.mov"), dir.file("sound.png")},
        {"a directory that does not exist", movie, dir.file("missing/frame.png")},
        {"a directory as the name", movie, dir.path().string()},
        {"an empty name", movie, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(FETCHSTAMP_BIN, {"-framegrab", c.movie, "1", c.name});
        EXPECT_EQ(r.out, "ERROR 6");
        EXPECT_EQ(r.status, 6);
    }
    EXPECT_FALSE(fs::exists(dir.file("sound.png")));
    EXPECT_FALSE(fs::exists(dir.file("missing")));
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(SaveAsPNG, NoPermissionIsAFailedGrab) {
    testrun::TempDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    std::vector<std::string> args = {"-framegrab", fixture("grab-h264.mov"), "1", (locked / "f.png").string()};
    std::string program = FETCHSTAMP_BIN;
    if (geteuid() == 0) {
        // Root writes anywhere: take away the capability that lets it.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", "--", program});
        program = "/usr/bin/setpriv";
    }
    auto r = run(program, args);
    EXPECT_EQ(r.out, "ERROR 6");
    EXPECT_EQ(r.status, 6);
    EXPECT_FALSE(fs::exists(locked / "f.png"));
}

TEST(SaveAsPNG, AWriteThatFailsHalfWayRemovesOnlyItsOwnFile) {
    testrun::TempDir dir;
    // A PNG of a few KB (incompressible pixels).
    const std::string movie = fixture("grab-png.mov");
    // The file size limit stops the write after its first 512 bytes; with
    // SIGXFSZ ignored, write fails instead of killing the process.
    const std::string partial = dir.file("partial.png");
    auto r = run("/bin/sh", {"-c", "ulimit -f 1 && trap '' XFSZ && exec \"$@\"", "sh", FETCHSTAMP_BIN, "-framegrab",
                             movie, "0", partial});
    EXPECT_EQ(r.out, "ERROR 6");
    EXPECT_EQ(r.status, 6);
    EXPECT_FALSE(fs::exists(partial));

    // A device that fails every write is not ours to remove (reached through
    // a link of our own, so a wrong unlink could only take the link).
    const fs::path full = dir.path() / "full";
    fs::create_symlink("/dev/full", full);
    r = run(FETCHSTAMP_BIN, {"-framegrab", movie, "0", full.string()});
    EXPECT_EQ(r.out, "ERROR 6");
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(fs::is_symlink(full));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A child's exit status and peak resident memory, its standard output on `out`
// (a descriptor of ours) and its standard error collected.
struct Spawned {
    int status = -1;  // -1: it did not exit (a signal ended it)
    long peakKiB = 0;
    std::string err;
};

Spawned spawn(const std::string& program, const std::vector<std::string>& args, int out) {
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    char errName[] = "/tmp/fetchstamp-err-XXXXXX";
    const int err = mkstemp(errName);
    unlink(errName);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    pid_t pid = -1;
    Spawned r;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage use {};
        if (wait4(pid, &status, 0, &use) == pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            r.peakKiB = use.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    char buf[4096];
    for (ssize_t n, at = 0; (n = pread(err, buf, sizeof buf, at)) > 0; at += n) r.err.append(buf, size_t(n));
    close(err);
    return r;
}

std::vector<uint8_t> bytesOf(const std::string& path) {
    std::string s = readFile(path);
    return {s.begin(), s.end()};
}

TEST(SaveAsPNG, NeverWritesTheMovieOrTheModule) {
    testrun::TempDir dir;
    const std::string movie = dir.file("m.mov");
    fs::copy_file(fixture("grab-h264.mov"), movie);
    fs::create_symlink("m.mov", dir.path() / "link");
    fs::create_hard_link(movie, dir.path() / "hard");
    fs::create_symlink(PICTURE_MODULE, dir.path() / "module-link");
    const auto movieBytes = bytesOf(movie), moduleBytes = bytesOf(PICTURE_MODULE);
    // With nothing open past standard error, the movie is the program's
    // first file: descriptor 3.
    for (const std::string name : {"m.mov", "./m.mov", movie.c_str(), "link", "hard", "/dev/fd/3",
                                   "/proc/self/fd/3", PICTURE_MODULE, "module-link"}) {
        SCOPED_TRACE(name);
        auto r = run("/bin/sh", {"-c", "cd \"$1\" && shift && exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- \"$@\"", "sh",
                                 dir.path().string(), FETCHSTAMP_BIN, "-framegrab", "m.mov", "1", name});
        EXPECT_EQ(r.out, "ERROR 6");
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(bytesOf(movie), movieBytes);
        EXPECT_EQ(bytesOf(PICTURE_MODULE), moduleBytes);
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// The running program too: a copy with its module beside it, so that a
// failed refusal destroys only the copy.
TEST(SaveAsPNG, NeverWritesTheProgram) {
    testrun::TempDir dir;
    const std::string program = dir.file("Fetchstamp");
    fs::copy_file(FETCHSTAMP_BIN, program);
    fs::copy_file(PICTURE_MODULE, dir.path() / fs::path(PICTURE_MODULE).filename());
    const auto programBytes = bytesOf(program);
    for (const std::string& name : {program, std::string("/proc/self/exe")}) {
        SCOPED_TRACE(name);
        auto r = run(program, {"-framegrab", fixture("grab-h264.mov"), "1", name});
        EXPECT_EQ(r.out, "ERROR 6");
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(bytesOf(program), programBytes);
    }
    // The copy itself works: the refusal is for its own file only.
    EXPECT_EQ(run(program, {"-framegrab", fixture("grab-h264.mov"), "1", dir.file("f.png")}).status, 0);
}

TEST(SaveAsPNG, AnOldFileStaysAsItWasUntilTheNewOneIsWhole) {
    testrun::TempDir dir;
    const std::string old = dir.file("old.png");
    const std::string content(100, 'x');
    { std::ofstream(old, std::ios::binary) << content; }
    // A PNG of a few KB against a file size limit of 512 bytes, and no trap:
    // SIGXFSZ must not end the grab.
    auto r = run("/bin/sh", {"-c", "ulimit -f 1 && exec \"$@\"", "sh", FETCHSTAMP_BIN, "-framegrab",
                             fixture("grab-png.mov"), "0", old});
    EXPECT_EQ(r.out, "ERROR 6");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(readFile(old), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "left beside it";

    // Replaced whole, through a link that stays a link, with the old file's mode.
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("old.png", dir.path() / "link");
    r = run(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-h264.mov"), "1", dir.file("link")});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    auto png = decodePng(readFile(old));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(frameIndex(*png), 25);
    EXPECT_EQ(fs::status(old).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SaveAsPNG, AClosedPipeIsErrorSixNotASignal) {
    testrun::TempDir dir;
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"the PNG into it", "/dev/stdout"},
        {"ERROR 6 into it", dir.file("missing/f.png")},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);  // nobody reads
        const Spawned r = spawn(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-h264.mov"), "1", c.name}, ends[1]);
        close(ends[1]);
        EXPECT_EQ(r.status, 6) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

// A child with standard output on `out` and standard error discarded, the
// ending signals at their defaults whatever the test was started with.
pid_t startChild(const std::string& program, const std::vector<std::string>& args, int out) {
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, ending;
    sigemptyset(&none);
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&ending, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &ending);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// What a grab with standard output on `childEnd` sends to `ourEnd`, read while
// it runs; its exit status, or -1 when it did not exit.
std::pair<std::string, int> grabInto(const std::vector<std::string>& args, int childEnd, int ourEnd) {
    const pid_t pid = startChild(FETCHSTAMP_BIN, args, childEnd);
    close(childEnd);
    std::string got;
    char buf[4096];
    // A terminal's master side says EIO, not end of file, once the other side is closed.
    for (ssize_t n; (n = read(ourEnd, buf, sizeof buf)) != 0;) {
        if (n > 0) got.append(buf, size_t(n));
        else if (errno != EINTR) break;
    }
    close(ourEnd);
    if (pid < 0) return {got, -1};
    const int status = waitFor(pid);
    return {got, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Standard output that is not a file, named /dev/stdout: the PNG goes into it
// as it is, byte for byte what a file of that name gets.
TEST(SaveAsPNG, StandardOutputIsWrittenAsItIs) {
    testrun::TempDir dir;
    struct Case {
        const char* what;
        const char* movie;
        std::function<bool(int ends[2])> make;  // [0] ours to read, [1] the child's
        size_t moreThan = 0;                    // bytes the PNG must have for the case to mean anything
    };
    const Case cases[] = {
        {"a socket", "grab-h264.mov",
         [](int ends[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0; }},
        {"a terminal", "grab-h264.mov",
         [](int ends[2]) {
             ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) return false;
             ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
             struct termios raw {};
             if (ends[1] < 0 || tcgetattr(ends[1], &raw) != 0) return false;
             cfmakeraw(&raw);  // bytes as they are, no line ends added
             return tcsetattr(ends[1], TCSANOW, &raw) == 0;
         }},
        // A descriptor's flags are shared: this one says "try again" when full.
        {"a non-blocking pipe smaller than the PNG", "grab-colour-dnxhr.mov",
         [](int ends[2]) {
             return pipe2(ends, O_CLOEXEC) == 0 && fcntl(ends[1], F_SETPIPE_SZ, 4096) == 4096 &&
                    fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0;
         },
         4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("f.png");
        ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture(c.movie), "1", file}).status, 0);
        int ends[2] = {-1, -1};
        ASSERT_TRUE(c.make(ends)) << std::strerror(errno);
        auto [got, status] = grabInto({"-framegrab", fixture(c.movie), "1", "/dev/stdout"}, ends[1], ends[0]);
        EXPECT_EQ(status, 0);
        const std::string expected = readFile(file);
        EXPECT_GT(expected.size(), c.moreThan);
        EXPECT_TRUE(got == expected) << got.size() << " bytes, not the " << expected.size() << " of the file";
    }
}

// A regular file behind /dev/stdout is replaced as if named by its own path,
// even where the shell opened it for appending.
TEST(SaveAsPNG, ARegularFileBehindStandardOutputIsReplacedByItsName) {
    testrun::TempDir dir;
    const std::string file = dir.file("f.png"), reference = dir.file("reference.png");
    ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-h264.mov"), "1", reference}).status, 0);
    for (const char* name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        std::ofstream(file, std::ios::binary) << "old bytes";
        const int appending = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(appending, 0);
        const pid_t pid = startChild(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-h264.mov"), "1", name},
                                     appending);
        close(appending);
        ASSERT_GT(pid, 0);
        const int status = waitFor(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(readFile(file) == readFile(reference)) << readFile(file).size() << " bytes";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A FIFO is written once someone reads it; nobody reading, the grab ends at
// once with ERROR 6 instead of waiting for a reader.
TEST(SaveAsPNG, AFIFOIsWrittenOnlyWhenSomeoneReadsIt) {
    testrun::TempDir dir;
    const std::string fifo = dir.file("fifo.png"), reference = dir.file("reference.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(run(FETCHSTAMP_BIN, {"-framegrab", fixture("grab-h264.mov"), "1", reference}).status, 0);
    const std::vector<std::string> grab = {"-s",         "KILL",
                                           "20",         FETCHSTAMP_BIN,
                                           "-framegrab", fixture("grab-h264.mov"),
                                           "1",          fifo};

    auto r = run("/usr/bin/timeout", grab);
    EXPECT_EQ(r.out, "ERROR 6");
    EXPECT_EQ(r.status, 6) << "137: it waited for a reader";
    EXPECT_TRUE(fs::is_fifo(fifo));

    // The PNG fits in the FIFO's buffer: read once the grab is over.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    r = run("/usr/bin/timeout", grab);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(reader);
    EXPECT_TRUE(got == readFile(reference)) << got.size() << " bytes";
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// SIGTERM, SIGINT or SIGHUP while the PNG is written beside the old file: the
// grab ends by that signal, the old file is as it was or the new one whole,
// and nothing is left beside it. The signal is sent the moment the file
// beside it appears, while a PNG of 2.7 MB is written and flushed.
TEST(SaveAsPNG, EndingSignalsLeaveNoFileBeside) {
    testrun::TempDir dir;
    const std::string movie = dir.file("noise.mov");
    ASSERT_EQ(run("/usr/bin/ffmpeg",
                  {"-v", "error", "-f", "lavfi", "-i", "nullsrc=s=1024x1024,format=gray,geq=lum='random(1)*255'",
                   "-frames:v", "1", "-pix_fmt", "rgb24", "-c:v", "png", movie})
                  .status,
              0);
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const std::string png = (out / "f.png").string(), old = "the old file";
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        int interrupted = 0;
        for (int attempt = 0; attempt < 10 && interrupted < 2; ++attempt) {
            std::ofstream(png, std::ios::binary) << old;
            const int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
            const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const pid_t pid = startChild(FETCHSTAMP_BIN, {"-framegrab", movie, "0", png}, devNull);
            close(devNull);
            ASSERT_GT(pid, 0);
            struct pollfd created {
                watch, POLLIN, 0
            };
            if (poll(&created, 1, 20000) == 1) kill(pid, signal);
            close(watch);
            const int status = waitFor(pid);
            const std::string now = readFile(png);
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), signal);
                interrupted += now == old;
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 0);
            }
            if (now != old) {
                EXPECT_TRUE(decodePng(now).has_value());
            }
            EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "left beside it";
            if (HasFailure()) return;
        }
        EXPECT_GT(interrupted, 0) << "no signal came while the file was written";
    }
}

TEST(SaveAsPNG, MissingArgumentsAreBadUsage) {
    const std::string movie = fixture("grab-h264.mov");
    for (const auto& args :
         {std::vector<std::string>{"-framegrab", movie}, std::vector<std::string>{"-framegrab", movie, "1"}}) {
        auto r = run(FETCHSTAMP_BIN, args);
        EXPECT_EQ(r.out, "ERROR 1");
        EXPECT_EQ(r.status, 1);
    }
}

// --- The picture module ----------------------------------------------------------

// What the dynamic loader opened, from its own report on standard error.
std::string loadedLibraries(const std::string& program, const std::vector<std::string>& args) {
    return run(program, args, {{"LD_DEBUG", "files"}}).err;
}

bool loadsPictureLibraries(const std::string& loaderReport) {
    for (const char* lib :
         {"libavcodec", "libavformat", "libswscale", "libavutil", "libz.so", "fetchstamp-picture"})
        if (loaderReport.find(lib) != std::string::npos) return true;
    return false;
}

TEST(PictureModule, OnlyTheFrameGrabLoadsFFmpeg) {
    testrun::TempDir dir;
    const std::string movie = fixture("grab-h264.mov");
    const std::vector<std::string> plain[] = {{"-qt2tc", movie, "1"},
                                              {"-tc2qt", movie, "00:00:01:00"},
                                              {"-tcproperties", movie}};
    for (const auto& args : plain) {
        SCOPED_TRACE(args[0]);
        std::string report = loadedLibraries(FETCHSTAMP_BIN, args);
        EXPECT_NE(report.find("libc.so"), std::string::npos) << "no loader report to read";
        EXPECT_FALSE(loadsPictureLibraries(report)) << report;
    }
    EXPECT_FALSE(loadsPictureLibraries(loadedLibraries(REELPEEK_BIN, {movie})));
    // The check can see them when they are loaded.
    EXPECT_TRUE(
        loadsPictureLibraries(loadedLibraries(FETCHSTAMP_BIN, {"-framegrab", movie, "1", dir.file("f.png")})));
}

// The module decodes the formats of its own codec table from the packets we
// pick, without FFmpeg's demuxer (whose load is a fifth of a small grab);
// any other format goes through that demuxer, loaded then, and the picture
// is still ffmpeg's own.
TEST(PictureModule, LoadsFFmpegsDemuxerOnlyForFormatsItHasNoTableFor) {
#ifdef FFMPEG_LINKED_IN
    GTEST_SKIP() << "FFmpeg is linked into the module: it loads no FFmpeg library";
#endif
    testrun::TempDir dir;
    const struct {
        const char* file;
        bool demuxer;
    } cases[] = {{"grab-h264.mov", false},
                 {"grab-colour-prores.mov", false},
                 {"grab-colour-dnxhr.mov", false},
                 {"grab-colour-qtrle.mov", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string ours = dir.file("ours.png"), theirs = dir.file("theirs.png");
        const std::string report = loadedLibraries(FETCHSTAMP_BIN, {"-framegrab", fixture(c.file), "0.05", ours});
        EXPECT_NE(report.find("libavcodec"), std::string::npos) << "no loader report to read";
        EXPECT_EQ(report.find("libavformat") != std::string::npos, c.demuxer);
        ASSERT_EQ(run("/usr/bin/ffmpeg", {"-v", "error", "-i", fixture(c.file), "-vf", "select=eq(n\\,1)",
                                          "-frames:v", "1", "-y", theirs})
                      .status,
                  0);
        auto a = decodePng(readFile(ours)), b = decodePng(readFile(theirs));
        ASSERT_TRUE(a && b);
        EXPECT_LE(largestDifference(*a, *b), c.demuxer ? 0 : 1);
        EXPECT_GE(largestDifference(*a, *b), 0);
    }
}

// Requests only grow within one interface version: a later caller's longer
// request and an older caller's shorter one both get the picture; a size that
// cuts a field, or leaves out what to look for, is refused.
TEST(PictureModule, ReadsTheRequestAsFarAsItKnows) {
    const fsp_picture_api* module = pngref::loadModule(PICTURE_MODULE);
    ASSERT_NE(module, nullptr) << dlerror();
    const fsp_picture_api& api = *module;

    auto m = movie::Movie::open(fixture("av25.mov"));
    ASSERT_TRUE(m);
    const movie::Track* track = picture::firstEnabledVideoTrack(*m);
    ASSERT_NE(track, nullptr);
    picture::RequestParts parts;
    auto request = picture::frameRequest(*m, *track, {0, false}, parts);
    ASSERT_TRUE(request);
    ASSERT_GT(request->hidden_box_count, 0u) << "the fixture has other tracks to hide";
    ASSERT_NE(request->packets, nullptr) << "the module has its own table entry for the fixture's codec";
    struct Longer {
        fsp_frame_request request;
        uint64_t unknownToUs = ~uint64_t{0};
    };

    // The caller's request in a block of exactly its size, so that a read
    // past it shows under the address sanitizer; the PNG when the grab works.
    auto grab = [&](size_t size) -> std::pair<int, std::string> {
        const size_t stored = std::max(size, sizeof(uint32_t));
        std::unique_ptr<unsigned char[]> call(new unsigned char[stored]);
        Longer longer{*request};
        longer.request.size = static_cast<uint32_t>(size);
        std::memcpy(call.get(), &longer, std::min(stored, sizeof longer));
        fsp_frame* frame = nullptr;
        const int status = api.grab_frame(reinterpret_cast<const fsp_frame_request*>(call.get()), &frame);
        if (status != FSP_OK || !frame) return {status, frame ? "a frame left behind" : ""};
        fsp_png png{};
        std::string bytes = "no PNG";
        if (api.encode_frame(frame, &png) == FSP_OK)
            bytes.assign(reinterpret_cast<const char*>(png.data), png.size);
        api.release_png(&png);
        api.release_frame(frame);
        return {status, bytes};
    };
    const auto today = grab(sizeof(fsp_frame_request));
    ASSERT_EQ(today.first, FSP_OK);

    // Any older caller's fields are a prefix of today's: those it did not know
    // ask for nothing, and without packets the module demuxes the track itself.
    struct Case {
        const char* what;
        size_t size;
        int status;
    } cases[] = {
        {"a later caller's", sizeof(Longer), FSP_OK},
        {"one without the packets", offsetof(fsp_frame_request, packets), FSP_OK},
        {"one without the codec", offsetof(fsp_frame_request, codec), FSP_OK},
        {"one without the coded size", offsetof(fsp_frame_request, coded_width), FSP_OK},
        {"one without the boxes to hide", offsetof(fsp_frame_request, hidden_boxes), FSP_OK},
        {"one that knows what to find and no more", offsetof(fsp_frame_request, hold_last), FSP_OK},
        {"one without the media time", offsetof(fsp_frame_request, media_time), FSP_BAD_INPUT},
        {"one of no size", 0, FSP_BAD_INPUT},
        {"one ending inside the packets", offsetof(fsp_frame_request, packets) + 4, FSP_BAD_INPUT},
        {"one ending inside the codec", offsetof(fsp_frame_request, codec) + 4, FSP_BAD_INPUT},
        {"one ending inside the media time", offsetof(fsp_frame_request, media_time) + 4, FSP_BAD_INPUT},
    };
    for (const Case& c : cases) {
        const auto [status, png] = grab(c.size);
        EXPECT_EQ(status, c.status) << c.what;
        if (c.status == FSP_OK) EXPECT_TRUE(png == today.second) << c.what << ": another picture";
        else EXPECT_EQ(png, "") << c.what;
    }
}

void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

TEST(PictureModule, FoundFromTheExecutableOnly) {
    testrun::TempDir dir;
    const std::string movie = fixture("grab-h264.mov");
    const fs::path exe = dir.path() / "bin" / "Fetchstamp";
    copyExecutable(FETCHSTAMP_BIN, exe);
    const std::string out = dir.file("f.png");

    // A module in the working directory or on LD_LIBRARY_PATH is not used.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(PICTURE_MODULE, elsewhere / "fetchstamp-picture.so");
    auto r = run("/bin/sh",
                 {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", elsewhere.string(), exe.string(), "-framegrab",
                  movie, "1", out},
                 {{"LD_LIBRARY_PATH", elsewhere.string()}});
    EXPECT_EQ(r.out, "ERROR 6");
    EXPECT_EQ(r.status, 6);
    EXPECT_FALSE(fs::exists(out));

    // The install tree: <prefix>/bin/Fetchstamp finds <prefix>/<libdir>/fetchstamp/.
    const fs::path installed = exe.parent_path() / picture::installedModuleDir() / "fetchstamp-picture.so";
    fs::create_directories(installed.parent_path());
    // As an install makes it under any umask: the loader refuses a group-writable directory.
    fs::permissions(installed.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(PICTURE_MODULE, installed);
    r = run(exe.string(), {"-framegrab", movie, "1", out});
    EXPECT_EQ(r.status, 0) << r.out;
    auto png = decodePng(readFile(out));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(frameIndex(*png), 25);
}

// Copies of the program with a module beside it that it must not run: each
// refusal is a plain ERROR 6, with nothing from the module or the dynamic
// loader on standard error. The planted modules announce themselves on
// standard error when loaded; the first case shows that they would.
TEST(PictureModule, RunsOnlyATrustedWholeModule) {
    const bool root = geteuid() == 0;
    const std::string truncated = [] {
        std::string whole = readFile(PICTURE_MODULE);
        return whole.substr(0, whole.size() / 2);
    }();
    using fs::perms;
    const perms dir755 = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                         perms::others_exec;
    const perms file644 = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    struct Case {
        const char* what;
        std::string module;  // copied from; empty: the bytes of `truncated`
        perms dirMode, fileMode;
        bool otherOwner;
        bool sharedGroup;  // its group nogroup, which others have as theirs
        const char* err;
    };
    const Case cases[] = {
        {"trusted: loaded, and refused for its interface", PLANTED_ENTRY_MODULE, dir755, file644, false, false,
         "planted module ran\n"},
        {"in a world-writable directory", PLANTED_ENTRY_MODULE, perms::all | perms::sticky_bit, file644, false,
         false, ""},
        {"writable by a group of others", PLANTED_ENTRY_MODULE, dir755, file644 | perms::group_write, false, true,
         ""},
        {"owned by someone else", PLANTED_ENTRY_MODULE, dir755, file644, true, false, ""},
        {"without the entry point", PLANTED_NO_ENTRY_MODULE, dir755, file644, false, false, ""},
        {"with a symbol that nothing defines", PLANTED_UNRESOLVED_MODULE, dir755, file644, false, false, ""},
        {"cut in half", "", dir755, file644, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.otherOwner || c.sharedGroup) && !root) continue;  // only root gives a file away
        testrun::TempDir dir;
        const fs::path bin = dir.path() / "bin";
        copyExecutable(FETCHSTAMP_BIN, bin / "Fetchstamp");
        const fs::path module = bin / "fetchstamp-picture.so";
        if (!c.module.empty()) fs::copy_file(c.module, module);
        else std::ofstream(module, std::ios::binary) << truncated;
        fs::permissions(module, c.fileMode);
        if (c.otherOwner) {
            ASSERT_EQ(chown(module.c_str(), 65534, 65534), 0);
        }
        if (c.sharedGroup) {
            ASSERT_EQ(chown(module.c_str(), uid_t(-1), 65534), 0);
        }
        fs::permissions(bin, c.dirMode);
        const std::string out = dir.file("f.png");
        auto r = run((bin / "Fetchstamp").string(), {"-framegrab", fixture("grab-h264.mov"), "1", out});
        EXPECT_EQ(r.out, "ERROR 6");
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(PictureModule, SaysWhyItWasNotLoaded) {
    // This test program has no module beside it nor an install tree.
    const picture::ModuleStatus& status = picture::pictureModuleStatus();
    EXPECT_EQ(status.api, nullptr);
    EXPECT_EQ(status.path, "");
    for (const std::string& place : picture::moduleCandidates())
        EXPECT_NE(status.why.find(place + ": not found"), std::string::npos) << status.why;
}

// The version line of a program copy: whether the module loaded, or why not.
// Under a time limit: a module path that blocks must not hang the test.
std::string moduleLine(const fs::path& exe) {
    auto r = run("/usr/bin/timeout", {"-s", "KILL", "20", exe.string(), "--version"});
    EXPECT_EQ(r.status, 0) << "137: it blocked";
    EXPECT_EQ(r.err, "");
    const size_t at = r.out.find("Frame grab: ");
    return at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
}

// Every directory from the root down to the module is checked, and the names
// on the way (links too) are followed by hand: a directory others may write
// is allowed only sticky, with the next name on the way not theirs. Each case
// is a copy of the program at <top>/p/bin with the module beside it or in
// the install tree, where <lib> (the install tree's first directory) may be a
// link to <top>/elsewhere. The grab agrees with what --version says.
TEST(PictureModule, TrustsTheWholeWayDownToIt) {
    using fs::perms;
    const perms dir755 = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                         perms::others_exec;
    const fs::path libdir = picture::installedModuleDir();  // "../lib/fetchstamp" or the like
    const fs::path lib = *std::next(libdir.begin());
    const fs::path belowLib = libdir.lexically_relative(*libdir.begin() / lib);
    struct Layout {
        const fs::path top, p;
        fs::path beside() const { return p / "bin" / "fetchstamp-picture.so"; }
        // The install tree through a link p/<lib> -> ../elsewhere.
        fs::path throughLink(const fs::path& lib, const fs::path& below) const {
            fs::create_directories(top / "elsewhere" / below);
            fs::create_directory_symlink("../elsewhere", p / lib);
            return top / "elsewhere" / below / "fetchstamp-picture.so";
        }
    };
    struct Case {
        const char* what;
        bool asRoot;                                   // needs a file of another user
        std::function<fs::path(const Layout&)> place;  // makes the layout, says where the module goes
        std::string says;
    };
    auto lchownToNobody = [](const fs::path& path) { EXPECT_EQ(lchown(path.c_str(), 65534, 65534), 0); };
    const Case cases[] = {
        {"an ancestor anyone may write", false,
         [](const Layout& l) {
             fs::permissions(l.p, perms::all);
             return l.beside();
         },
         "/p is writable by group or others (mode 0777) and not sticky"},
        {"an ancestor a group of others may write", true,
         [&](const Layout& l) {
             fs::permissions(l.p, dir755 | perms::group_write);
             EXPECT_EQ(chown(l.p.c_str(), uid_t(-1), 65534), 0);
             return l.beside();
         },
         "/p is writable by group or others (mode 0775) and not sticky"},
        // Debian's user private groups under umask 002: root's group is root's alone.
        {"an ancestor and the module's directory its owner's own group may write", true,
         [&](const Layout& l) {
             fs::permissions(l.p, dir755 | perms::group_write);
             fs::permissions(l.p / "bin", dir755 | perms::group_write);
             EXPECT_EQ(chown(l.p.c_str(), uid_t(-1), 0), 0);
             EXPECT_EQ(chown((l.p / "bin").c_str(), uid_t(-1), 0), 0);
             return l.beside();
         },
         "loaded from"},
        {"an ancestor anyone may write, sticky, as /tmp", false,
         [](const Layout& l) {
             fs::permissions(l.p, perms::all | perms::sticky_bit);
             return l.beside();
         },
         "loaded from"},
        {"a link to a tree nobody else may write", false,
         [&](const Layout& l) { return l.throughLink(lib, belowLib); }, "loaded from"},
        {"a link to a tree anyone may write", false,
         [&](const Layout& l) {
             const fs::path module = l.throughLink(lib, belowLib);
             fs::permissions(l.top / "elsewhere", perms::all);
             return module;
         },
         "/elsewhere is writable by group or others (mode 0777) and not sticky"},
        {"someone else's link in a directory nobody else may write", true,
         [&](const Layout& l) {
             const fs::path module = l.throughLink(lib, belowLib);
             lchownToNobody(l.p / lib);
             return module;
         },
         "loaded from"},
        {"someone else's link in a sticky directory", true,
         [&](const Layout& l) {
             const fs::path module = l.throughLink(lib, belowLib);
             lchownToNobody(l.p / lib);
             fs::permissions(l.p, perms::all | perms::sticky_bit);
             return module;
         },
         "/" + (fs::path("p") / lib).string() + " is owned by uid 65534"},
        {"someone else's directory in a sticky directory", true,
         [&](const Layout& l) {
             fs::create_directory(l.p / "bin" / "sub");
             lchownToNobody(l.p / "bin" / "sub");
             fs::permissions(l.p, perms::all | perms::sticky_bit);
             return l.beside();  // the directory on the way only matters once on it
         },
         "loaded from"},
        {"a FIFO", false,
         [](const Layout& l) {
             EXPECT_EQ(mkfifo(l.beside().c_str(), 0644), 0);
             return fs::path();
         },
         "not a regular file"},
        {"a directory", false,
         [](const Layout& l) {
             fs::create_directory(l.beside());
             return fs::path();
         },
         "not a regular file"},
    };
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && !root) continue;  // only root gives a file away
        testrun::TempDir dir;
        const Layout layout{dir.path(), dir.path() / "p"};
        const fs::path exe = layout.p / "bin" / "Fetchstamp";
        copyExecutable(FETCHSTAMP_BIN, exe);
        const fs::path module = c.place(layout);
        if (!module.empty()) fs::copy_file(PICTURE_MODULE, module);
        const std::string line = moduleLine(exe);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        const bool loads = c.says == "loaded from";
        auto r = run("/usr/bin/timeout", {"-s", "KILL", "20", exe.string(), "-framegrab", fixture("grab-h264.mov"),
                                          "1", dir.file("f.png")});
        EXPECT_EQ(r.status, loads ? 0 : 6) << r.out;
    }
}

// The module's directory swapped, over and over while the program loads, with
// one it refuses (writable by all) that holds a module announcing itself on
// standard error: only ever the module checked is run. Without root: the
// swapper needs only to own both directories.
TEST(PictureModule, ASwappedDirectoryNeverRunsAModuleUnchecked) {
    testrun::TempDir dir;
    const fs::path exe = dir.path() / "bin" / "Fetchstamp";
    copyExecutable(FETCHSTAMP_BIN, exe);
    const fs::path trusted = exe.parent_path() / picture::installedModuleDir();
    const fs::path refused = dir.path() / "refused";
    fs::create_directories(trusted);
    fs::create_directories(refused);
    fs::copy_file(PICTURE_MODULE, trusted / "fetchstamp-picture.so");
    fs::copy_file(PLANTED_ENTRY_MODULE, refused / "fetchstamp-picture.so");
    fs::permissions(refused, fs::perms::all);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) renameat2(AT_FDCWD, trusted.c_str(), AT_FDCWD, refused.c_str(), RENAME_EXCHANGE);
    });
    int loaded = 0, planted = 0, runs = 0;
    for (; runs < 200 && planted == 0; ++runs) {
        auto r = run(exe.string(), {"--version"});
        loaded += r.out.find("picture module loaded from") != std::string::npos;
        planted += r.err.find("planted module ran") != std::string::npos;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(planted, 0) << "after " << runs << " runs";
    EXPECT_GT(loaded, 0) << "the trusted module never loaded: the swap tested nothing";
    EXPECT_LT(loaded, runs) << "never refused: the swap tested nothing";
}

// --- Hostile movies ------------------------------------------------------------

// The bytes of the coded picture of a movie's first video stream at 8 bits
// 4:2:0, by ffprobe's reading of its headers; 0 when it reads none.
long codedPictureKiB(const std::string& movie) {
    auto r = run("/usr/bin/ffprobe", {"-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=p=0", movie});
    long w = 0, h = 0;
    if (std::sscanf(r.out.c_str(), "%ld,%ld", &w, &h) != 2) return 0;
    return w * h * 3 / 2 / 1024;
}

// Movies whose headers claim far more than they hold (and the fuzz findings
// kept as regressions): each grab ends, saved or "ERROR 6", within 64 MiB
// plus six times the coded picture (the decoder's reference pictures) plus
// eight times the picture it saved, as RGB.
TEST(HostileMovies, StayWithinTheirMemoryBound) {
    if (testrun::kSanitized) GTEST_SKIP() << "the sanitizers' own memory is not the grab's";
    std::vector<std::string> movies = {fixture("grab-overscaled.mov"), fixture("grab-truncated.mov")};
    for (const auto& e : fs::directory_iterator(fixture("regressions")))
        if (e.path().filename().string().rfind("framegrab-", 0) == 0) movies.push_back(e.path().string());
    ASSERT_GT(movies.size(), 4u);
    testrun::TempDir dir;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const std::string& movie : movies) {
        const long codedKiB = codedPictureKiB(movie);
        for (const char* t : {"0", "0.5", "1e9"}) {
            SCOPED_TRACE(movie + " at " + t);
            const std::string out = dir.file("f.png");
            fs::remove(out);
            const Spawned r = spawn(FETCHSTAMP_BIN, {"-framegrab", movie, t, out}, devNull);
            EXPECT_TRUE(r.status == 0 || r.status == 6) << r.status;
            EXPECT_EQ(r.err, "");
            long frameKiB = 0;
            if (auto png = r.status == 0 ? decodePng(readFile(out)) : std::nullopt)
                frameKiB = long(png->width) * png->height * png->channels() * (png->bitDepth / 8) / 1024;
            EXPECT_LE(r.peakKiB, 64 * 1024 + 6 * codedKiB + 8 * frameKiB);
        }
    }
    close(devNull);
}

// --- Pictures padded past what they need ----------------------------------------

// The first sample of a movie's video track, its sample description and
// that description's configuration box (avcC, hvcC; empty without), as stored.
struct StoredPicture {
    mb::Bytes sample;
    mb::Bytes entry;
    mb::Bytes configuration;
};

StoredPicture firstPicture(const std::string& file) {
    const std::runtime_error none("no first picture in " + file);
    auto m = movie::Movie::open(file);
    const Track* track = m ? picture::firstEnabledVideoTrack(*m) : nullptr;
    if (!track) throw none;
    auto samples = movie::PictureSamples::of(*m, *track);
    if (!samples) throw none;
    auto first = samples->at(0);
    if (!first) throw none;
    auto entry = movie::descriptionEntry(samples->table().descriptions(), first->description);
    if (!entry) throw none;
    auto visual = movie::readVisualSampleEntry(*entry);
    if (!visual) throw none;
    const std::string bytes = readFile(file);
    StoredPicture p;
    p.sample.assign(bytes.begin() + long(first->offset), bytes.begin() + long(first->offset + first->size));
    for (std::byte b : *entry) p.entry.push_back(uint8_t(b));
    if (auto config = visual->avcC ? visual->avcC : visual->hvcC)
        for (std::byte b : *config) p.configuration.push_back(uint8_t(b));
    return p;
}

// A NAL unit of `size` bytes after a 4-byte length: its header, 0xFF payload
// (filler data's own) and the RBSP stop bit.
mb::Bytes nalUnit(const mb::Bytes& header, uint32_t size) {
    mb::Bytes unit = mb::be32(size);
    unit.insert(unit.end(), header.begin(), header.end());
    unit.resize(4 + size - 1, 0xFF);
    unit.push_back(0x80);
    return unit;
}

// A 64x64 video sample entry of `format` with one configuration box.
mb::Bytes videoEntry(uint32_t format, uint32_t configType, const mb::Bytes& configuration) {
    return mb::box(format, mb::concat({mb::Bytes(6, 0), mb::be16(1), mb::be16(0), mb::be16(0), mb::be32(0),
                                       mb::be32(0), mb::be32(0), mb::be16(64), mb::be16(64), mb::be32(0x480000),
                                       mb::be32(0x480000), mb::be32(0), mb::be16(1), mb::Bytes(32, 0), mb::be16(24),
                                       mb::be16(0xFFFF), mb::box(configType, configuration)}));
}

// Runs `make` in a child process: a fixture that takes hundreds of MB to build
// leaves this process's peak memory, which the programs it starts count in
// their own, as it was.
void makeInChild(const std::function<void()>& make) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            make();
            _exit(0);
        } catch (...) {
            _exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A picture's sample with a NAL unit of `padding` bytes after it, opened by
// `header`, whose payload is as filler data's: 0xFF, then the stop bit.
struct PaddedSample {
    mb::Bytes sample;
    mb::Bytes header;  // none: no NAL unit after the sample
    uint32_t padding = 0;
};

// Writes a movie of one 64x64 video track at 25 fps, `count` samples that
// all point at the same bytes, described by `entry`; only the first a sync
// sample when `firstSyncOnly`. The padding's payload is written after the
// movie (the sample data last, in an mdat that runs to the file's end),
// piece by piece.
void writePictureMovie(const std::string& path, const mb::Bytes& entry, const PaddedSample& s, uint32_t count,
                       bool firstSyncOnly) {
    mb::Track v;
    v.handlerType = mb::fourcc("vide");
    v.handlerName = "VideoHandler";
    v.mediaTimeScale = 25;
    v.width = 64 << 16;
    v.height = 64 << 16;
    v.sampleDescriptions = {entry};
    v.fakeSampleData = s.sample;
    if (!s.header.empty()) v.fakeSampleData = mb::concat({s.sample, mb::be32(s.padding), s.header});
    v.fakeSampleCount = count;
    v.fakeSampleSize = uint32_t(v.fakeSampleData.size());
    if (firstSyncOnly)
        v.extraStblBoxes.push_back({mb::fourcc("stss"), mb::concat({mb::be32(0), mb::be32(1), mb::be32(1)})});
    mb::Movie m;
    m.tracks = {v};
    m.topLevel = {mb::Part::ftyp, mb::Part::moov, mb::Part::mdat};
    m.lastBoxSizeZero = true;
    const uint32_t payload = s.header.empty() ? 0 : s.padding - uint32_t(s.header.size());
    m.patchU32("moov/trak/mdia/minf/stbl/stsz", 12, v.fakeSampleSize + payload);
    m.writeFile(path);
    if (payload == 0) return;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string ff(1 << 20, '\xFF');
    for (uint32_t left = payload - 1; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, uint32_t(ff.size()));
        out.write(ff.data(), n);
        left -= n;
    }
    out.put('\x80');
}

// ffmpeg's decode of a movie's first frame, as PNG.
std::optional<Png> ffmpegsFirstFrame(const std::string& movie, const std::string& png) {
    if (run("/usr/bin/ffmpeg", {"-v", "error", "-i", movie, "-frames:v", "1", "-y", png}).status != 0)
        return std::nullopt;
    return decodePng(readFile(png));
}

// Legal samples padded far past their picture (filler data, a constant bit
// rate's padding; bytes after an avcC's fields) grab within the memory bound
// of any other grab, and give what ffmpeg decodes; a sample with more than a
// picture can take in anything but filler is refused. 60 samples of one 64x64
// picture and 60 MiB of filler had taken 1.17 GB (a copy on each decoder
// thread), an avcC with 16 MiB after it 126 MB, and a run through FFmpeg's
// demuxer, held whole, 913 MB.
TEST(HostileMovies, PaddedPicturesCostNoMoreThanAnyOther) {
    testrun::TempDir dir;
    const StoredPicture h264 = firstPicture(fixture("grab-h264.mov"));
    const std::string hevcSource = dir.file("hevc.mov");
    ASSERT_EQ(run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25",
                                      "-frames:v", "1", "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                                      "log-level=none", "-tag:v", "hvc1", "-write_tmcd", "0", hevcSource})
                  .status,
              0);
    const StoredPicture hevc = firstPicture(hevcSource);
    const StoredPicture rle = firstPicture(fixture("grab-colour-qtrle.mov"));
    const mb::Bytes avc1 = videoEntry(mb::fourcc("avc1"), mb::fourcc("avcC"), h264.configuration);
    const mb::Bytes hvc1 = videoEntry(mb::fourcc("hvc1"), mb::fourcc("hvcC"), hevc.configuration);
    const mb::Bytes h264Filler = {0x0C}, hevcFiller = {38 << 1, 1}, sei = {0x06};
    constexpr uint32_t kPadding = 32 << 20;
    struct Case {
        const char* what;
        mb::Bytes entry;  // empty: an avc1 whose avcC has 16 MiB after its fields
        PaddedSample sample;
        bool firstSyncOnly;
        bool saved;
    };
    const Case cases[] = {
        {"H.264: 60 samples of one picture and 32 MiB of filler, the first the only sync sample",
         avc1,
         {h264.sample, h264Filler, kPadding},
         true,
         true},
        {"H.264: filler before and after the picture's NAL units",
         avc1,
         {mb::concat({nalUnit(h264Filler, 1000), h264.sample}), h264Filler, kPadding},
         true,
         true},
        {"HEVC: 60 samples of one picture and 32 MiB of filler",
         hvc1,
         {hevc.sample, hevcFiller, kPadding},
         true,
         true},
        {"an avcC with 16 MiB after its fields", {}, {h264.sample, {}, 0}, false, true},
        {"a 64x64 picture and an SEI of 32 MiB", avc1, {h264.sample, sei, kPadding}, false, false},
        {"Animation, read by FFmpeg's demuxer: 60 samples of one picture and 32 MiB after it",
         rle.entry,
         {rle.sample, {0}, kPadding},
         true,
         false},
    };
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string movie = dir.file("padded.mov"), out = dir.file("f.png");
        makeInChild([&] {
            mb::Bytes entry = c.entry;
            if (entry.empty()) {
                mb::Bytes longAvcC = h264.configuration;
                longAvcC.resize(longAvcC.size() + (16 << 20) - 4096, 0xA5);
                entry = videoEntry(mb::fourcc("avc1"), mb::fourcc("avcC"), longAvcC);
            }
            writePictureMovie(movie, entry, c.sample, 60, c.firstSyncOnly);
        });
        fs::remove(out);
        const Spawned r = spawn(FETCHSTAMP_BIN, {"-framegrab", movie, "1", out}, devNull);
        EXPECT_EQ(r.status, c.saved ? 0 : 6);
        EXPECT_EQ(r.err, "");
        // The sanitizers' own memory is not the grab's.
        if (!testrun::kSanitized) {
            EXPECT_LE(r.peakKiB, 64 * 1024 + 6 * codedPictureKiB(movie) + 8 * (64 * 64 * 3 / 1024));
        }
        if (!c.saved) {
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        auto ours = decodePng(readFile(out));
        auto theirs = ffmpegsFirstFrame(movie, dir.file("theirs.png"));
        ASSERT_TRUE(ours && theirs);
        EXPECT_LE(largestDifference(*ours, *theirs), 1);
        EXPECT_GE(largestDifference(*ours, *theirs), 0);
    }
    close(devNull);
}

// A table of `count` entries, each `entry`, after the full box header.
mb::Bytes tableOf(uint32_t count, const std::function<mb::Bytes(uint32_t)>& entry) {
    mb::Bytes t = mb::concat({mb::be32(0), mb::be32(count)});
    for (uint32_t i = 0; i < count; ++i) {
        const mb::Bytes e = entry(i);
        t.insert(t.end(), e.begin(), e.end());
    }
    return t;
}

// A format that FFmpeg's demuxer reads for the grab (QuickTime Animation)
// with every table an entry a sample (stts, ctts, stss, stsc, stsz, co64):
// past the demuxer's share of the grab's memory the track is refused before
// the demuxer indexes it (2^21 samples had taken 205 MB); within it, the grab
// is ffmpeg's picture.
TEST(HostileMovies, TheDemuxersIndexStaysWithinItsShare) {
    testrun::TempDir dir;
    const StoredPicture rle = firstPicture(fixture("grab-colour-qtrle.mov"));
    const struct {
        uint32_t samples;
        bool saved;
    } cases[] = {{1u << 21, false}, {1u << 18, true}};
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples");
        // A refusal for memory, which the sanitizers' own hides; and its
        // fixture takes them 20 s to build.
        if (testrun::kSanitized && !c.saved) continue;
        const std::string movie = dir.file("entries.mov"), out = dir.file("f.png");
        makeInChild([&] {
            mb::Track v;
            v.handlerType = mb::fourcc("vide");
            v.handlerName = "VideoHandler";
            v.mediaTimeScale = 25;
            v.width = 64 << 16;
            v.height = 64 << 16;
            v.sampleDescriptions = {rle.entry};
            v.fakeSampleCount = c.samples;
            v.fakeSampleSize = uint32_t(rle.sample.size());
            v.fakeSampleData = rle.sample;
            v.stts.assign(c.samples, {1, 1});
            for (uint32_t i = 0; i < c.samples; ++i) v.stsc.push_back({i + 1, 1, 1});
            v.sampleSizeTable = true;
            v.chunkOffsets = mb::ChunkOffsets::co64;
            v.extraStblBoxes = {{mb::fourcc("ctts"), tableOf(c.samples,
                                                             [](uint32_t) {
                                                                 return mb::concat({mb::be32(1), mb::be32(0)});
                                                             })},
                                {mb::fourcc("stss"),
                                 tableOf(c.samples, [](uint32_t i) { return mb::be32(i + 1); })}};
            mb::Movie m;
            m.tracks = {v};
            m.writeFile(movie);
        });
        fs::remove(out);
        const Spawned r = spawn(FETCHSTAMP_BIN, {"-framegrab", movie, "1", out}, devNull);
        EXPECT_EQ(r.status, c.saved ? 0 : 6);
        EXPECT_EQ(r.err, "");
        // The sanitizers' own memory is not the grab's.
        if (!testrun::kSanitized) {
            EXPECT_LE(r.peakKiB, 64 * 1024 + 6 * codedPictureKiB(movie) + 8 * (64 * 64 * 3 / 1024));
        }
        if (!c.saved) continue;
        auto ours = decodePng(readFile(out));
        auto theirs = ffmpegsFirstFrame(movie, dir.file("theirs.png"));
        ASSERT_TRUE(ours && theirs);
        EXPECT_EQ(largestDifference(*ours, *theirs), 0);
    }
    close(devNull);
}


// A bitstream that claims a far larger picture than its sample description
// (3 KB, described as 64x36, an MPEG-4 header saying 7040x6191) is refused
// before the decoder sizes anything by it: it had taken 342 MB of reference
// pictures and tables on four cores before failing.
TEST(HostileMovies, APictureFarLargerThanItsDescriptionIsRefusedUnmade) {
    if (testrun::kSanitized) GTEST_SKIP() << "the sanitizers' own memory is not the grab's";
    const std::string movie = fixture("regressions/framegrab-mpeg4-claims-7040x6191.mov");
    testrun::TempDir dir;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const char* t : {"0", "0.5"}) {
        SCOPED_TRACE(t);
        const Spawned r = spawn(FETCHSTAMP_BIN, {"-framegrab", movie, t, dir.file("f.png")}, devNull);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.peakKiB, 48 * 1024);
        EXPECT_FALSE(fs::exists(dir.file("f.png")));
    }
    close(devNull);
}

}  // namespace
