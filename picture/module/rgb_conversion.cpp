// The decoded picture made RGB, as ffmpeg itself would make it.
#include "picture/module/rgb_conversion.h"

#include "picture/module/colour.h"
#include "picture/module/decode.h"
#include "picture/module/frame_memory.h"
#include "picture/module/picture_limits.h"
#include "picture/module/status.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <system_error>
#include <unistd.h>

namespace picture_module {

void RgbInAdvance::start(const RgbShape& shape) {
    if (started_) return;
    started_ = true;
    try {
        maker_ = std::thread([this, shape] {
            made_ = make(shape);
            if (made_) touch(*made_);
        });
    } catch (const std::system_error&) {
    }
}

FramePtr RgbInAdvance::take(const RgbShape& shape) {
    if (maker_.joinable()) maker_.join();
    if (!made_ || RgbShape{static_cast<AVPixelFormat>(made_->format), made_->width, made_->height} != shape)
        return nullptr;
    return std::move(made_);
}

FramePtr RgbInAdvance::make(const RgbShape& shape) {
    FramePtr f(av_frame_alloc());
    if (!f) return nullptr;
    f->format = shape.format;
    f->width = shape.width;
    f->height = shape.height;
    int linesize[4] = {};
    if (av_image_fill_linesizes(linesize, shape.format, shape.width) < 0) return nullptr;
    constexpr int kAlign = 64;
    const size_t stride = (static_cast<size_t>(linesize[0]) + kAlign - 1) / kAlign * kAlign;
    if (stride > INT_MAX) return nullptr;
    f->buf[0] = allocateZeroed(stride * static_cast<size_t>(shape.height) + 16 + kAlign - 1);
    if (!f->buf[0]) return nullptr;
    f->data[0] = f->buf[0]->data;
    f->linesize[0] = static_cast<int>(stride);
    f->extended_data = f->data;
    return f;
}

void RgbInAdvance::touch(AVFrame& f) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || !f.buf[0]) return;
    volatile uint8_t* p = f.buf[0]->data;
    for (size_t at = 0; at < f.buf[0]->size; at += static_cast<size_t>(page)) p[at] = 0;
}

namespace {

// The output size: the track header's display size; where that is just the
// coded size (FFmpeg's .mov muxer writes it so and leaves the pixel shape to
// 'pasp'), the width is corrected by the pixel aspect ratio instead, so that
// non-square pixels come out square.
//
// A size more than twice or less than half the coded one on either side is
// not a display size but a damaged or hostile header (an 8192x8192 16-bit
// display of a tiny picture took 818 MB and 24 s of CPU): then the coded size
// with the pixel aspect ratio is used, and a pixel aspect ratio beyond 2:1
// either way is ignored.
bool withinTwice(int64_t scaled, int64_t coded) { return scaled <= 2 * coded && 2 * scaled >= coded; }

void outputSize(const fsp_frame_request& req, AVRational pixelAspect, const AVFrame& f, int& w, int& h) {
    w = f.width;
    h = f.height;
    const int64_t dw = req.display_width, dh = req.display_height;
    if (dw > 0 && dh > 0 && (dw != f.width || dh != f.height) && withinTwice(dw, f.width) &&
        withinTwice(dh, f.height)) {
        w = static_cast<int>(dw);
        h = static_cast<int>(dh);
        return;
    }
    AVRational sar = pixelAspect.num > 0 ? pixelAspect : f.sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den && withinTwice(sar.num, sar.den))
        w = static_cast<int>(av_rescale(f.width, sar.num, sar.den));
}

}  // namespace

RgbShape rgbShape(const fsp_frame_request& req, AVRational pixelAspect, const AVFrame& frame) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (!desc || frame.width <= 0 || frame.height <= 0) return {};
    int depth = 0;
    for (int i = 0; i < desc->nb_components; ++i) depth = std::max(depth, desc->comp[i].depth);
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const bool deep = depth > 8;
    RgbShape shape;
    outputSize(req, pixelAspect, frame, shape.width, shape.height);
    if (!PictureLimit{}.allows(shape.width, shape.height)) return {};
    shape.format = alpha ? (deep ? AV_PIX_FMT_RGBA64BE : AV_PIX_FMT_RGBA)
                         : (deep ? AV_PIX_FMT_RGB48BE : AV_PIX_FMT_RGB24);
    return shape;
}

int prepareRgb(const AVFrame& frame, const RgbShape& shape, const AVCodecContext& decoder, RgbInAdvance& ahead,
               DecodedPicture& picture) {
    auto srcFormat = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
    if (!desc || frame.width <= 0 || frame.height <= 0) return FSP_DECODE;
    if (shape.format == AV_PIX_FMT_NONE) return FSP_BAD_INPUT;

    FramePtr dst = ahead.take(shape);
    if (!dst) dst = RgbInAdvance::make(shape);
    if (!dst) return FSP_NO_MEMORY;

    AVPixelFormat plain = plainFormat(srcFormat);
    const bool rgbSource = (desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components < 3;
    if (!rgbSource) {
        const YcbcrColour colour = ycbcrColour(frame, decoder);
        picture.fullRange = colour.fullRange;
        picture.matrix = colour.matrix;
    }

    // swscale reads the source format from the frame: give it the plain one
    // too.
    FramePtr src(av_frame_clone(&frame));
    if (!src) return FSP_NO_MEMORY;
    src->format = plain;
    picture.rgb = std::move(dst);
    picture.source = std::move(src);
    return FSP_OK;
}

// One per thread: swscale's own slice threads, fed band by band, ran slower
// than one thread.
SwsPtr makeScaler(const DecodedPicture& picture) {
    const AVFrame& src = *picture.source;
    const AVFrame& dst = *picture.rgb;
    SwsPtr sws(sws_alloc_context());
    if (!sws) return nullptr;
    // FFmpeg's own conversion (its scale filter's default, bicubic), so a grab
    // is pixel for pixel what ffmpeg writes. Full-resolution chroma with exact
    // rounding (SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND) looks better on sharp
    // colour edges, but leaves swscale's fast YUV->RGB path: 25-50 ms more per
    // 1080p frame, a tenth of a grab.
    const int64_t flags = SWS_BICUBIC;
    if (av_opt_set_int(sws.get(), "srcw", src.width, 0) < 0 ||
        av_opt_set_int(sws.get(), "srch", src.height, 0) < 0 ||
        av_opt_set_int(sws.get(), "src_format", src.format, 0) < 0 ||
        av_opt_set_int(sws.get(), "dstw", dst.width, 0) < 0 ||
        av_opt_set_int(sws.get(), "dsth", dst.height, 0) < 0 ||
        av_opt_set_int(sws.get(), "dst_format", dst.format, 0) < 0 ||
        av_opt_set_int(sws.get(), "sws_flags", flags, 0) < 0 || av_opt_set_int(sws.get(), "threads", 1, 0) < 0 ||
        sws_init_context(sws.get(), nullptr, nullptr) < 0)
        return nullptr;
    // RGB output is always full range; brightness 0, contrast and saturation
    // 1.0 in 16.16.
    if (picture.matrix && sws_setColorspaceDetails(sws.get(), picture.matrix, picture.fullRange, picture.matrix, 1,
                                                   0, 1 << 16, 1 << 16) < 0)
        return nullptr;
    if (sws_frame_start(sws.get(), picture.rgb.get(), picture.source.get()) < 0 ||
        sws_send_slice(sws.get(), 0, static_cast<unsigned>(src.height)) < 0)
        return nullptr;
    return sws;
}

RowConverter::~RowConverter() {
    if (sws_) {
        sws_frame_end(sws_);
        sws_freeContext(sws_);
    }
}

bool RowConverter::convert(uint32_t first, uint32_t end) {
    if (!picture_ || picture_->converted) return true;  // already RGB
    if (!sws_) {
        SwsPtr scaler;
        {
            std::lock_guard lock(picture_->mutex);
            scaler = std::move(picture_->spare);
        }
        if (!scaler) scaler = makeScaler(*picture_);
        if (!scaler) return false;
        sws_ = scaler.release();
    }
    return first < end && sws_receive_slice(sws_, first, end - first) >= 0;
}

uint32_t rowAlignment(const DecodedPicture* picture) { return picture ? picture->alignment : 1; }

void DecodedPictureDeleter::operator()(DecodedPicture* p) const { delete p; }

PngSource pngSource(DecodedPicture& picture) {
    const AVFrame& rgb = *picture.rgb;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(rgb.format));
    PngSource source;
    source.width = static_cast<uint32_t>(rgb.width);
    source.height = static_cast<uint32_t>(rgb.height);
    source.channels = desc->nb_components;
    source.bitDepth = desc->comp[0].depth;
    source.stride = static_cast<size_t>(rgb.linesize[0]);
    source.rows = rgb.data[0];
    source.decoded = &picture;
    return source;
}

int convertWhole(DecodedPicture& picture, fsp_rgb_image& image) {
    if (!picture.converted) {
        RowConverter converter(&picture);
        if (!converter.convert(0, static_cast<uint32_t>(picture.rgb->height))) return FSP_DECODE;
        picture.converted = true;
    }
    const PngSource rows = pngSource(picture);
    image.width = rows.width;
    image.height = rows.height;
    image.channels = rows.channels;
    image.bit_depth = rows.bitDepth;
    image.stride = rows.stride;
    image.rows = rows.rows;
    return FSP_OK;
}

}  // namespace picture_module
