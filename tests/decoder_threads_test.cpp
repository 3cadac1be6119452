// The decoder threads a grab takes, by codec, picture size and cores, and
// that however many it takes, its PNG is the same bytes.
#include "picture/frame_request.h"
#include "picture/picture_abi.h"
#include "picture/module/decoder_threads.h"
#include "movie/movie.h"
#include "support/png_reference.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include <dlfcn.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using picture_module::decoderThreads;
using picture_module::DecoderThreads;
using picture_module::ThreadKind;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(DecoderThreads, FollowTheMeasuredTable) {
    constexpr auto F = ThreadKind::Frame;
    constexpr auto S = ThreadKind::Slice;
    struct Case {
        const char* what;
        AVCodecID codec;
        bool intra;
        int64_t width, height;
        int cores;
        uint64_t largestPacket;
        DecoderThreads threads;
    } cases[] = {
        // Small pictures: one thread, whatever the codec and the cores.
        {"H.264 320x180", AV_CODEC_ID_H264, false, 320, 180, 8, 1000, {1, F}},
        {"HEVC 320x180", AV_CODEC_ID_HEVC, false, 320, 180, 8, 1000, {1, F}},
        {"ProRes 316x316, just under 0.1 MP", AV_CODEC_ID_PRORES, true, 316, 316, 8, 1000, {1, S}},
        {"an unmeasured intra codec at 64x64", AV_CODEC_ID_V210, true, 64, 64, 8, 1000, {1, S}},
        // Frame threads: two a core up to 8, from 0.1 MP up.
        {"H.264 320x320, just over 0.1 MP", AV_CODEC_ID_H264, false, 320, 320, 2, 1000, {4, F}},
        {"H.264 720x576, 8 cores", AV_CODEC_ID_H264, false, 720, 576, 8, 1000, {8, F}},
        {"H.264 1080p, 1 core", AV_CODEC_ID_H264, false, 1920, 1080, 1, 1000, {2, F}},
        {"H.264 1080p, 2 cores", AV_CODEC_ID_H264, false, 1920, 1080, 2, 1000, {4, F}},
        {"H.264 1080p, 64 cores", AV_CODEC_ID_H264, false, 1920, 1080, 64, 1000, {8, F}},
        {"HEVC 4K, 8 cores: no longer held to 4", AV_CODEC_ID_HEVC, false, 3840, 2160, 8, 1000, {8, F}},
        {"MPEG-2 1080p, unmeasured, as H.264", AV_CODEC_ID_MPEG2VIDEO, false, 1920, 1080, 2, 1000, {4, F}},
        {"MPEG-2 320x180, unmeasured, as H.264", AV_CODEC_ID_MPEG2VIDEO, false, 320, 180, 2, 1000, {1, F}},
        // Slice threads: ProRes and DNxHD two a core up to 4, from SD up.
        {"ProRes 320x320, just over 0.1 MP", AV_CODEC_ID_PRORES, true, 320, 320, 8, 1000, {4, S}},
        {"ProRes 1080p, 8 cores", AV_CODEC_ID_PRORES, true, 1920, 1080, 8, 1000, {4, S}},
        {"DNxHD 1080p, 1 core", AV_CODEC_ID_DNXHD, true, 1920, 1080, 1, 1000, {2, S}},
        {"ProRes 4K, 8 cores", AV_CODEC_ID_PRORES, true, 3840, 2160, 8, 1000, {4, S}},
        {"Motion JPEG 4K: its decoder has no threads", AV_CODEC_ID_MJPEG, true, 3840, 2160, 8, 1000, {1, S}},
        {"an unmeasured intra codec at 1080p, 16 cores", AV_CODEC_ID_V210, true, 1920, 1080, 16, 1000, {8, S}},
        // No cores reported is one core.
        {"no cores", AV_CODEC_ID_H264, false, 1920, 1080, 0, 1000, {2, F}},
        {"cores below zero", AV_CODEC_ID_V210, true, 1920, 1080, -3, 1000, {1, S}},
        // Packets in flight: two copies a frame thread within 32 MiB; slice
        // threads share the one packet.
        {"H.264 packets of 4 MiB", AV_CODEC_ID_H264, false, 1920, 1080, 8, 4 * kMiB, {4, F}},
        {"H.264 packets of 60 MiB", AV_CODEC_ID_H264, false, 1920, 1080, 8, 60 * kMiB, {1, F}},
        {"ProRes packets of 60 MiB", AV_CODEC_ID_PRORES, true, 1920, 1080, 8, 60 * kMiB, {4, S}},
        // Pictures in flight: 4 bytes a pixel a frame thread within 384 MiB.
        {"HEVC 8K", AV_CODEC_ID_HEVC, false, 7680, 4320, 8, 1000, {3, F}},
        {"H.264 at the module's largest picture", AV_CODEC_ID_H264, false, 8192, 8192, 8, 1000, {1, F}},
        {"H.264 of no size given: the largest", AV_CODEC_ID_H264, false, 0, 0, 8, 1000, {1, F}},
        {"sides past any picture, without overflow",
         AV_CODEC_ID_H264,
         false,
         int64_t{1} << 40,
         int64_t{1} << 40,
         8,
         1000,
         {1, F}},
        {"an unmeasured intra codec of no size given", AV_CODEC_ID_V210, true, 0, 0, 8, 1000, {8, S}},
    };
    for (const Case& c : cases) {
        const DecoderThreads got = decoderThreads(c.codec, c.intra, c.width, c.height, c.cores, c.largestPacket);
        EXPECT_EQ(got.count, c.threads.count) << c.what;
        EXPECT_EQ(got.kind, c.threads.kind) << c.what;
    }
}

// HD movies, made here by ffmpeg: the frame at 1.8 s is 20 pictures into a
// GOP for the long-GOP ones.
struct Made {
    const char* name;
    AVCodecID codec;
    bool intra;
    std::vector<std::string> encode;
};

constexpr int64_t kWidth = 1280, kHeight = 720;

const Made kMovies[] = {
    {"h264",
     AV_CODEC_ID_H264,
     false,
     {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "25", "-sc_threshold",
      "0"}},
    {"hevc",
     AV_CODEC_ID_HEVC,
     false,
     {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
      "keyint=25:min-keyint=25:bframes=3:log-level=error", "-tag:v", "hvc1"}},
    {"prores", AV_CODEC_ID_PRORES, true, {"-pix_fmt", "yuv422p10le", "-c:v", "prores_ks", "-profile:v", "3"}},
    {"dnxhr", AV_CODEC_ID_DNXHD, true, {"-pix_fmt", "yuv422p", "-c:v", "dnxhd", "-profile:v", "dnxhr_hq"}},
};

// The PNG the module makes of the picture shown at `ms` milliseconds, or "".
std::string grabInProcess(const fsp_picture_api& api, const std::string& path, int64_t ms) {
    auto m = movie::Movie::open(path);
    if (!m) return "";
    const movie::Track* track = picture::firstEnabledVideoTrack(*m);
    if (!track) return "";
    const auto duration = m->duration();
    auto position = picture::mediaPositionAt(*track, ms * duration.scale / 1000, duration.scale, duration.value);
    if (!position) return "";
    picture::RequestParts parts;
    auto request = picture::frameRequest(*m, *track, *position, parts);
    if (!request) return "";
    fsp_frame* frame = nullptr;
    if (api.grab_frame(&*request, &frame) != FSP_OK || !frame) return "";
    fsp_png png{};
    std::string bytes;
    if (api.encode_frame(frame, &png) == FSP_OK) bytes.assign(reinterpret_cast<const char*>(png.data), png.size);
    api.release_png(&png);
    api.release_frame(frame);
    return bytes;
}

// Decoders are bit-exact across threads, frame and slice alike: the module
// told of 1 to 4 cores, and so taking each thread count its table has for
// the picture (2 to 8 frame threads, 2 and 4 slice threads), writes one PNG. (One thread, the fallback's, is
// GrabFrame.ThreadsThatCannotBeHadAreDoneWithout's.)
TEST(DecoderThreads, ThePNGIsTheSameForEveryThreadCount) {
#ifdef FFMPEG_LINKED_IN
    GTEST_SKIP() << "FFmpeg is linked into the module: its core count cannot be set from here";
#endif
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg to make the movies";
    const fsp_picture_api* api = pngref::loadModule(PICTURE_MODULE);
    ASSERT_NE(api, nullptr) << dlerror();
    testrun::TempDir dir;
    for (const Made& made : kMovies) {
        SCOPED_TRACE(made.name);
        const std::string movie = dir.file(std::string(made.name) + ".mov");
        std::vector<std::string> args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                                         "-t", "2"};
        args.insert(args.end(), made.encode.begin(), made.encode.end());
        args.push_back(movie);
        const auto r = testrun::run("/usr/bin/ffmpeg", args);
        ASSERT_EQ(r.status, 0) << r.out;

        std::set<int> counts;
        std::string first;
        for (int cores : {1, 2, 3, 4}) {
            SCOPED_TRACE(cores);
            counts.insert(decoderThreads(made.codec, made.intra, kWidth, kHeight, cores, 0).count);
            av_cpu_force_count(cores);
            const std::string png = grabInProcess(*api, movie, 1800);
            av_cpu_force_count(0);
            ASSERT_FALSE(png.empty());
            if (first.empty()) first = png;
            EXPECT_TRUE(png == first) << "another PNG than on one core";
        }
        EXPECT_GE(counts.size(), 2u) << "the movie is decoded on one thread count only";
    }
}

}  // namespace
