#include "picture/module/decoder_threads.h"

#include "picture/module/picture_limits.h"

#include <algorithm>
#include <iterator>

namespace picture_module {
namespace {

// Picture sizes, by pixels: below about 0.1 MP (320x180 measured), SD
// (720x576), HD (1920x1080), 4K (3840x2160).
enum Size { kTiny, kSD, kHD, k4K, kSizes };

// 0 for a size not given; sides past 2^31 (more than any decoder makes) are
// taken as 2^31, so that the product cannot overflow.
int64_t pixelsOf(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    constexpr int64_t kSide = int64_t{1} << 31;
    return std::min(width, kSide) * std::min(height, kSide);
}

Size sizeOf(int64_t pixels) {
    if (pixels == 0) return k4K;
    if (pixels < 100'000) return kTiny;
    if (pixels < 600'000) return kSD;
    if (pixels < 4'000'000) return kHD;
    return k4K;
}

// Threads for one size: `perCore` a core, at most `most`.
struct Choice {
    int perCore, most;
};

struct Row {
    AVCodecID codec;
    Choice bySize[kSizes];
};

// Measured as whole grabs, Fetchstamp -framegrab at 1, 2, 4 and 8 threads
// taken in turn run by run, pinned to 2 and to 8 cores of a 15-core EPYC that
// other builds shared (load 2 to 3; 10 s GOPs 4 to 5, DNxHR 6 to 8): medians
// in ms at 1/2/4/8 threads. Long-GOP movies have 2 s GOPs with 3 B-frames,
// the frame 25 pictures into one, or 10 s GOPs with the frame 240 pictures in.
//
//   codec    size       2 cores                 8 cores                 threads
//   H.264    320x180    20.2/23.6/21.8/24.2     19.6/22.8/20.1/24.4     1
//   10 s GOP 320x180    36.9/47.6/42.2/44.2     36.8/41.4/35.4/40.1     1
//            720x576    32.5/33.5/31.9/34.9     31.5/31.8/28.4/30.6     2 a core, 8 at most
//   10 s GOP 720x576    112/108/94.0/93.6       113/109/75.8/58.3       2 a core, 8 at most
//            1920x1080  90.2/79.4/72.6/81.2     85.7/72.0/57.2/53.1     2 a core, 8 at most
//            3840x2160  274/218/197/215         257/188/168/132         2 a core, 8 at most
//   HEVC     320x180    20.5/22.4/21.5/22.8     21.9/24.3/22.3/23.2     1
//   10 bits  720x576    46.2/47.9/43.8/46.7     39.7/42.2/38.4/38.3     2 a core, 8 at most
//            1920x1080  140/135/122/129         120/103/94.4/85.8       2 a core, 8 at most
//            3840x2160  480/395/386/416         420/321/288/244         2 a core, 8 at most
//   ProRes   320x180    16.7/17.0/15.9/16.3     17.3/17.5/16.1/17.1     1
//   422 HQ   720x576    23.3/23.2/22.7/22.8     22.6/22.3/22.1/22.4     2 a core, 4 at most
//            1920x1080  50.7/49.9/48.3/48.5     35.8/36.1/34.7/39.0     2 a core, 4 at most
//            3840x2160  133/132/130/130         75.5/75.8/72.9/99.2     2 a core, 4 at most
//   DNxHR    320x180    16.9/16.8/16.7/16.0     17.4/16.5/17.0/16.1     1
//   HQ       720x576    22.7/22.3/21.1/21.1     20.8/21.5/22.8/22.1     2 a core, 4 at most
//            1920x1080  33.4/33.2/30.2/30.8     27.9/27.5/26.5/26.4     2 a core, 4 at most
//            3840x2160  75.2/75.9/71.5/75.3     56.4/55.1/42.9/44.6     2 a core, 4 at most
//   MJPEG    1920x1080  29.8/29.5/29.6/29.5     25.9/26.1/26.8/26.3     1
//   PNG      3840x2160  83.4/85.0/88.0/84.1     59.7/61.6/61.5/64.5     1
//
// Below 0.1 MP threads only cost their start, even on a run of 240 pictures;
// slice threads gained 5 % at most there, and not in every round. From SD up
// frame threads pay, most on long runs (under a load of 16 the 10 s GOP at
// 720x576 had looked best on one thread, 124 ms against 134 on 8). HEVC had
// been held to a thread a core, up to 4; 8 threads of 4K at 10 bits took
// 428 MB, ffmpeg's grab 706 MB at 8 cores (4 threads 345 MB, ffmpeg's 477 MB
// at 2). ProRes and DNxHD slice one picture; past 4 slice threads grabs were
// slower at 8 cores, ProRes by 12 % (1080p) and 36 % (4K), though the decode
// alone (bench/decoder-threads.sh) was fastest on 8. The Motion JPEG and PNG
// decoders make no threads for one picture (no slice threads; frame threads
// overlap pictures): peak memory was the same at every count.
constexpr Choice kOne{0, 1};
constexpr Choice kFrames{2, 8};
constexpr Choice kSlices{2, 4};
constexpr Row kTable[] = {
    {AV_CODEC_ID_H264, {kOne, kFrames, kFrames, kFrames}},   {AV_CODEC_ID_HEVC, {kOne, kFrames, kFrames, kFrames}},
    {AV_CODEC_ID_PRORES, {kOne, kSlices, kSlices, kSlices}}, {AV_CODEC_ID_DNXHD, {kOne, kSlices, kSlices, kSlices}},
    {AV_CODEC_ID_MJPEG, {kOne, kOne, kOne, kOne}},           {AV_CODEC_ID_PNG, {kOne, kOne, kOne, kOne}},
};
// Codecs not measured: long-GOP ones as H.264; intra-only ones a thread a
// core up to 8, as before the table, but for small pictures.
constexpr Row kOtherFrames{AV_CODEC_ID_NONE, {kOne, kFrames, kFrames, kFrames}};
constexpr Row kOtherIntra{AV_CODEC_ID_NONE, {kOne, {1, 8}, {1, 8}, {1, 8}}};

// Each frame thread holds a packet of its own and, in H.264 and HEVC, a copy
// of it without its emulation prevention bytes: two packets a thread. Frame
// threads are as many as this holds for the run's largest packet: 60 packets
// of 60 MiB (legal H.264, padded with filler data) had taken 1.17 GB on 8
// threads.
constexpr uint64_t kPacketMemory = uint64_t{32} << 20;

// Each frame thread also decodes into a picture of its own: up to 4 bytes a
// pixel (4:2:2 at 10 bits, held in 16-bit samples). 4K HEVC at 10 bits grew
// 21 MB a thread (345 MB on 4 threads, 428 on 8). This holds 12 threads of 4K
// and 3 of 8K, where 8 threads had been allowed whatever the size.
constexpr uint64_t kPictureMemory = uint64_t{384} << 20;
constexpr uint64_t kBytesPerPixel = 4;

}  // namespace

DecoderThreads decoderThreads(AVCodecID codec, bool intraOnly, int64_t width, int64_t height, int cores,
                              uint64_t largestPacket) {
    const Row* row = intraOnly ? &kOtherIntra : &kOtherFrames;
    const auto known = std::find_if(std::begin(kTable), std::end(kTable),
                                    [codec](const Row& r) { return r.codec == codec; });
    if (known != std::end(kTable)) row = known;
    const int64_t pixels = pixelsOf(width, height);
    const Choice choice = row->bySize[sizeOf(pixels)];
    const int64_t wanted = std::clamp<int64_t>(int64_t{choice.perCore} * std::max(cores, 1), 1, choice.most);
    if (intraOnly) return {static_cast<int>(wanted), ThreadKind::Slice};

    // A size not given is the largest picture the decoder may make.
    const uint64_t held = static_cast<uint64_t>(pixels == 0 ? kMaxPixels : std::min(pixels, kMaxPixels));
    const uint64_t packetFit = kPacketMemory / std::max<uint64_t>(1, 2 * largestPacket);
    const uint64_t pictureFit = kPictureMemory / (kBytesPerPixel * held);
    const uint64_t fit = std::min(packetFit, pictureFit);
    return {static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(wanted))), ThreadKind::Frame};
}

}  // namespace picture_module
