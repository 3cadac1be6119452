#include "picture/module/frame_memory.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <climits>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace picture_module {
namespace {

// Below this a buffer is FFmpeg's: a mapping of its own would cost more than
// the clearing it saves.
constexpr size_t kMapAtLeast = size_t{1} << 20;
// FFmpeg's pool adds this much to every plane for SIMD reads past the end
// (16 + STRIDE_ALIGN - 1, STRIDE_ALIGN at most 64).
constexpr size_t kPlanePadding = 16 + 64 - 1;

struct Mapping {
    void* base;
    size_t length;
};

void unmap(void* opaque, uint8_t*) {
    auto* m = static_cast<Mapping*>(opaque);
    ::munmap(m->base, m->length);
    delete m;
}

}  // namespace

AVBufferRef* allocateZeroed(size_t size) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (size < kMapAtLeast || page <= 0 || size > SIZE_MAX - static_cast<size_t>(page))
        return av_buffer_allocz(size);
    const size_t length = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
                          static_cast<size_t>(page);
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* mapping = new (std::nothrow) Mapping{base, length};
    AVBufferRef* buf = mapping ? av_buffer_create(static_cast<uint8_t*>(base), size, unmap, mapping, 0) : nullptr;
    if (!buf) {
        delete mapping;
        ::munmap(base, length);
    }
    return buf;
}

FramePool::~FramePool() { drop(layout_); }

void FramePool::drop(Layout& layout) {
    // A pool goes once the last of its buffers is back.
    for (AVBufferPool*& pool : layout.pools) av_buffer_pool_uninit(&pool);
    layout = Layout{};
}

// FFmpeg's update_frame_pool, in the library's public terms: the codec's
// aligned size, the narrowest width whose every line is aligned, each plane
// padded.
bool FramePool::makeLayout(const AVCodecContext* c, const AVFrame& f, Layout& layout) {
    const auto format = static_cast<AVPixelFormat>(f.format);
    int w = f.width, h = f.height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(const_cast<AVCodecContext*>(c), &w, &h, align);
    int linesize[4] = {};
    for (int tries = 0;; ++tries) {
        if (tries > 31 || av_image_fill_linesizes(linesize, format, w) < 0) return false;
        bool unaligned = false;
        for (int i = 0; i < 4; ++i) unaligned |= align[i] > 0 && linesize[i] % align[i] != 0;
        if (!unaligned) break;
        w += w & ~(w - 1);
    }
    ptrdiff_t lines[4];
    for (int i = 0; i < 4; ++i) lines[i] = linesize[i];
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, h, lines) < 0) return false;
    layout.format = f.format;
    layout.width = f.width;
    layout.height = f.height;
    for (int i = 0; i < 4; ++i) {
        layout.linesize[i] = linesize[i];
        if (sizes[i] == 0) continue;
        if (sizes[i] > INT_MAX - kPlanePadding) return false;
        layout.pools[i] = av_buffer_pool_init(sizes[i] + kPlanePadding, allocateZeroed);
        if (!layout.pools[i]) return false;
    }
    return true;
}

int FramePool::getBuffer(AVCodecContext* c, AVFrame* f, int flags) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    // Palettes, hardware frames and decoders that draw into buffers of
    // their own are left to FFmpeg.
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) || c->hw_frames_ctx ||
        !(c->codec->capabilities & AV_CODEC_CAP_DR1) || f->width <= 0 || f->height <= 0 || f->format != c->pix_fmt)
        return avcodec_default_get_buffer2(c, f, flags);

    std::lock_guard lock(mutex_);
    if (layout_.format != f->format || layout_.width != f->width || layout_.height != f->height) {
        drop(layout_);
        if (!makeLayout(c, *f, layout_)) {
            drop(layout_);
            return AVERROR(EINVAL);
        }
    }
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        f->data[i] = nullptr;
        f->linesize[i] = 0;
    }
    f->extended_data = f->data;
    for (int i = 0; i < 4 && layout_.pools[i]; ++i) {
        f->buf[i] = av_buffer_pool_get(layout_.pools[i]);
        if (!f->buf[i]) {
            for (int k = 0; k < i; ++k) av_buffer_unref(&f->buf[k]);
            return AVERROR(ENOMEM);
        }
        f->data[i] = f->buf[i]->data;
        f->linesize[i] = layout_.linesize[i];
    }
    return 0;
}

}  // namespace picture_module
