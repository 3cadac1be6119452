// How many threads decode a grab's picture, and of which kind: a table by
// codec, picture size and cores, measured on grabs (decoder_threads.cpp has
// the figures). Pure: the caller says how many cores there are.
#pragma once

#include <cstdint>  // before FFmpeg's headers, which want UINT64_C

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace picture_module {

enum class ThreadKind {
    Slice,  // threads share one picture (FF_THREAD_SLICE)
    Frame,  // threads overlap the pictures of the run, and slice where they can
};

struct DecoderThreads {
    int count = 1;
    ThreadKind kind = ThreadKind::Slice;

    bool operator==(const DecoderThreads&) const = default;
};

// The threads for a picture of `width` x `height` (0: not known, taken as HD)
// of `codec`, on `cores` cores (less than 1 taken as 1), whose run of packets
// has `largestPacket` bytes at most. Frame threads are no more than the run's
// packets and pictures in flight leave room for; at least one thread.
DecoderThreads decoderThreads(AVCodecID codec, bool intraOnly, int64_t width, int64_t height, int cores,
                              uint64_t largestPacket);

}  // namespace picture_module
