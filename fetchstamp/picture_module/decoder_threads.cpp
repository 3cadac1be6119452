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

// Measured as whole grabs (Fetchstamp -framegrab, 1, 2, 4 and 8 threads side
// by side in one hyperfine run, pinned to 2 and to 8 cores; medians in ms at
// 1/2/4/8 threads). The long-GOP movies: 2 s GOPs with 3 B-frames, the frame
// 25 pictures into one; the intra-only ones: any frame.
//
// Below 0.1 MP threads only cost their start: one thread was fastest for every
// codec at both core counts (H.264 at 8 cores 21.4/23.1/21.7/28.7).
// Frame threads pay from SD up, two a core, to 8 (H.264 1080p at 2 cores
// 90.7/82.4/76.1/87.3, at 8 cores 84.9/73.5/56.6/54.4; 4K at 8 cores
// 260/187/167/133).
// HEVC as H.264 (4K at 2 cores 473/392/386/397, at 8 cores 446/328/286/240:
// 8 threads 16 % faster than the 4 it had been held to, at 434 MB where
// ffmpeg took 702).
// ProRes and DNxHD slice one picture: ...
// Motion JPEG and PNG decode on one thread whatever is asked (FFmpeg's
// decoders have no slice threads; frame threads buy nothing for one picture):
// peak memory the same at 1 to 8.
constexpr Choice kOne{0, 1};
constexpr Choice kFramesSD{2, 4};
constexpr Choice kFrames{2, 8};
constexpr Choice kSlices{2, 4};
constexpr Row kTable[] = {
    {AV_CODEC_ID_H264, {kOne, kFramesSD, kFrames, kFrames}},
    {AV_CODEC_ID_HEVC, {kOne, kFramesSD, kFrames, kFrames}},
    {AV_CODEC_ID_PRORES, {kOne, kSlices, kSlices, kSlices}},
    {AV_CODEC_ID_DNXHD, {kOne, kSlices, kSlices, kSlices}},
    {AV_CODEC_ID_MJPEG, {kOne, kOne, kOne, kOne}},
    {AV_CODEC_ID_PNG, {kOne, kOne, kOne, kOne}},
};
// Codecs not measured: long-GOP ones as H.264; intra-only ones a thread a
// core up to 8, as before the table, but for small pictures.
constexpr Row kOtherFrames{AV_CODEC_ID_NONE, {kOne, kFramesSD, kFrames, kFrames}};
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
