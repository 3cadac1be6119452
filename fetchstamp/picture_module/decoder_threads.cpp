#include "fetchstamp/picture_module/decoder_threads.h"

#include "fetchstamp/picture_module/picture_limits.h"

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
// side by side, pinned to 2 and to 8 cores of a 15-core EPYC that other
// builds shared (load 4 to 20): medians in ms at 1/2/4/8 threads. Long-GOP
// movies have 2 s GOPs with 3 B-frames, the frame 25 pictures into one.
//
//   codec    size       2 cores                 8 cores                 threads
//   H.264    320x180    20.6/22.2/21.7/24.1     21.4/23.1/21.7/28.7     1
//            720x576    34.6/35.3/33.9/36.3     33.9/34.8/33.6/33.8     2 a core, 8 at most
//   10 s GOP 720x576    112/108/94.0/93.6       113/109/75.8/58.3       2 a core, 8 at most
//   10 s GOP 320x180    36.9/47.6/42.2/44.2     36.8/41.4/35.4/40.1     1
//            1920x1080  90.7/82.4/76.1/87.3     84.9/73.5/56.6/54.4     2 a core, 8 at most
//            3840x2160  293/234/211/220         260/187/167/133         2 a core, 8 at most
//   HEVC     320x180    24.1/25.1/25.3/26.9     22.2/25.7/23.1/25.4     1
//   10 bits  720x576    43.8/45.3/42.1/44.2     39.6/42.3/39.9/38.3     2 a core, 8 at most
//            1920x1080  143/141/128/139         125/114/98.5/87.3       2 a core, 8 at most
//            3840x2160  473/392/386/397         446/328/286/240         2 a core, 8 at most
//   ProRes   320x180    18.8/18.9/18.4/19.3     17.5/17.7/16.6/17.7     1
//   422 HQ   720x576    34.0/31.0/31.9/32.6     33.5/41.6/28.1/25.3     2 a core, 4 at most
//            1920x1080  49.4/49.5/47.2/48.1     35.7/36.0/36.4/39.2     2 a core, 4 at most
//            3840x2160  134/132/131/131         153/148/152/179         2 a core, 4 at most
//   DNxHR    320x180    17.1/16.9/27.6/32.8     32.2/30.3/35.2/55.9     1
//   HQ       720x576    22.7/23.0/20.9/21.7     21.4/21.5/48.1/57.3     2 a core, 4 at most
//            1920x1080  32.4/32.3/30.3/29.7     27.8/29.5/26.5/26.8     2 a core, 4 at most
//            3840x2160  112/111/117/113         61.4/52.1/48.2/49.9     2 a core, 4 at most
//   MJPEG    any        the same at 1 to 8 (1920x1080: 53.1/53.8/54.5/55.1)  1
//   PNG      any        the same at 1 to 8 (3840x2160: 84.5/81.9/82.8/83.7)  1
//
// Below 0.1 MP threads only cost their start, even on a run of 240 pictures
// (the 10 s GOP); from SD up frame threads pay, most on long runs (the same
// GOP at 720x576 under a load of 16 had looked best on one thread: 124 ms,
// 134 on 8, where at a load of 5 it was 113 and 58). HEVC had been held to a
// thread a core, up to 4; 8 threads of 4K at 10 bits took 434 MB, ffmpeg's
// grab 702 MB at 8 cores (4 threads 344 MB, ffmpeg's 477 MB at 2). On a 1080p
// H.264 GOP of 10 s, 8 threads took 500 ms where 4 took 602 at 8 cores.
// ProRes and DNxHD slice one picture; past 4 slice threads grabs were slower
// at 8 cores, by 8 % (1080p) to 18 % (4K), though the decode alone
// (bench/decoder-threads.sh) was fastest on 8. The Motion JPEG and PNG
// decoders make no threads for one picture (no slice threads; frame threads
// overlap pictures): peak memory was the same at every count. Rows that
// jump about (DNxHR 320x180) ran under bursts of the other builds.
constexpr Choice kOne{0, 1};
constexpr Choice kFrames{2, 8};
constexpr Choice kSlices{2, 4};
constexpr Row kTable[] = {
    {AV_CODEC_ID_H264, {kOne, kFrames, kFrames, kFrames}},
    {AV_CODEC_ID_HEVC, {kOne, kFrames, kFrames, kFrames}},
    {AV_CODEC_ID_PRORES, {kOne, kSlices, kSlices, kSlices}},
    {AV_CODEC_ID_DNXHD, {kOne, kSlices, kSlices, kSlices}},
    {AV_CODEC_ID_MJPEG, {kOne, kOne, kOne, kOne}},
    {AV_CODEC_ID_PNG, {kOne, kOne, kOne, kOne}},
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
// 21 MB a thread (349 MB on 4 threads, 434 on 8). This holds 12 threads of 4K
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
