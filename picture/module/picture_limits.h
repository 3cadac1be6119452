// How large a grab's pictures, packets and allocations may be, whatever the
// file claims: the caps, and the checks that hold the decoder to them. Reads
// nothing of the file itself; calls FFmpeg only for the decoder's buffers and
// the codec's parser.
#pragma once

#include "picture/module/ffmpeg_owners.h"
#include "picture/module/frame_memory.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace picture_module {

// PNG allows 2^31-1 a side, but past 16K a side or 8K x 8K in all (twice the
// largest cinema formats) a size is a damaged header, not a picture, and its
// buffers alone would run to gigabytes.
inline constexpr int64_t kMaxSide = 1 << 14;
inline constexpr int64_t kMaxPixels = int64_t(1) << 26;

// The pictures a decoder may make: within the absolute caps and, where the
// sample description gives a size, at most twice it a side (padding to whole
// macroblocks, two fields of a frame and the like stay well inside).
struct PictureLimit {
    int64_t width = 0, height = 0;  // of the sample description; 0 when unknown

    // For the decoder's own check, made as it learns the size from the
    // bitstream and before it sizes its tables by it (the MPEG-4 decoder's
    // came to 78 MB a thread at 7040x6191, before any picture was asked
    // for). It counts padded rows, hence the floor for tiny pictures.
    int64_t maxPixels() const {
        constexpr int64_t kFloor = int64_t(1) << 20;
        if (width == 0 || height == 0) return kMaxPixels;
        return std::clamp(4 * width * height, kFloor, kMaxPixels);
    }

    bool allows(int64_t w, int64_t h) const {
        if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return false;
        return (width == 0 || w <= 2 * width) && (height == 0 || h <= 2 * height);
    }
};

// What the decoder's pictures may be, and where they come from.
struct PictureMemory {
    PictureLimit limit;
    FramePool pool;
};

// The decoder's get_buffer2, with a PictureMemory as the context's opaque.
// Every picture the decoder holds comes from here, each of its threads too.
int boundedBuffer(AVCodecContext* c, AVFrame* f, int flags);

// No one allocation of FFmpeg's may be larger: the demuxer sizes its tables
// by the counts in the file before it reads them (a 2.8 KB movie claiming 80
// million samples asked for 1.9 GB of index). Room for the planes of an 8K
// picture at 16 bits and for its RGB conversion.
inline constexpr size_t kMaxAllocation = size_t{256} << 20;

// No single packet larger: a sample of 64 MiB is an 8K picture at 30 bits a
// pixel, uncompressed.
inline constexpr uint32_t kMaxPacketSize = uint32_t{64} << 20;

// The most bytes a coded picture can take, for the largest picture the
// decoder may make (twice the described size a side; 0: not described): no
// macroblock or coding unit takes more than its samples uncoded (PCM) and a
// few bytes (H.264 A.3.1: 128 bits), at most 6 bytes a pixel at 16 bits 4:4:4,
// nor does an uncompressed format (8 bytes a pixel at 16-bit RGBA). Here 8,
// and 1 MiB for what an access unit carries besides (parameter sets, SEI).
uint64_t pictureBytesBound(uint32_t width, uint32_t height);

// The sizes a bitstream claims, read by the codec's parser from each packet
// before the decoder sees it: some decoders size their tables by the first
// header before any check of theirs (the MPEG-4 decoder's came to 78 MB a
// frame thread for a claimed 7040x6191, with max_pixels set).
class SizeWatch {
public:
    // No parser for the codec: nothing to watch, every packet passes.
    int open(const AVCodecParameters& par, const PictureLimit& limit);

    bool allows(const AVPacket& pkt);

private:
    struct ParserClose {
        void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
    };

    bool fits(int w, int h) const { return w <= 0 || h <= 0 || limit_.allows(w, h); }

    PictureLimit limit_;
    std::unique_ptr<AVCodecParserContext, ParserClose> parser_;
    CodecPtr ctx_;
};

}  // namespace picture_module
