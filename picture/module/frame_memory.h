// Memory for the pictures of a grab: the decoder's and the RGB one.
//
// FFmpeg's own frame pool clears every buffer it makes, and a grab of 4K
// at 10 bits makes some 200 MB of them: pages the kernel has just cleared,
// written over once more before the decoder writes them (a 1080p H.264 grab
// on two cores ran 3.5 % faster without it, a 4K HEVC one 1 %). Here a large
// buffer is a mapping of its own, which comes cleared; small ones are
// FFmpeg's as before. Transparent huge pages for them were tried and were
// 18 % slower on this machine's virtual memory.
#pragma once

#include <cstddef>
#include <mutex>

extern "C" {
#include <libavutil/buffer.h>
}

struct AVCodecContext;
struct AVFrame;

namespace picture_module {

// A zero-filled buffer of `size` bytes, aligned for any SIMD load, or null.
AVBufferRef* allocateZeroed(size_t size);

// The decoder's picture buffers, laid out as FFmpeg's default get_buffer2
// lays them out (the codec's alignment and padding), pooled the same way.
// Safe to call from the decoder's threads at once.
class FramePool {
public:
    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A get_buffer2 for `c`; FFmpeg's own where this pool does not apply.
    int getBuffer(AVCodecContext* c, AVFrame* f, int flags);

private:
    struct Layout {
        int format = -1, width = 0, height = 0;
        int linesize[4] = {};
        AVBufferPool* pools[4] = {};
    };
    bool makeLayout(const AVCodecContext* c, const AVFrame& f, Layout& layout);
    void drop(Layout& layout);

    std::mutex mutex_;
    Layout layout_;
};

}  // namespace picture_module
