// The checks that hold a grab's pictures and packets to their caps.
#include "picture/module/picture_limits.h"

#include "picture/module/status.h"

namespace picture_module {

// A bitstream may claim any size its sample description does not (a 3 KB
// movie described as 64x36 asked for 7040x6191 pictures, 342 MB of references
// before it failed): such a picture is refused before it is allocated.
int boundedBuffer(AVCodecContext* c, AVFrame* f, int flags) {
    auto* memory = static_cast<PictureMemory*>(c->opaque);
    if (!memory || !memory->limit.allows(f->width, f->height)) return AVERROR_INVALIDDATA;
    return memory->pool.getBuffer(c, f, flags);
}

uint64_t pictureBytesBound(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return kMaxPacketSize;
    return std::min<uint64_t>(kMaxPacketSize,
                              (uint64_t{1} << 20) + 8 * (2 * uint64_t{width}) * (2 * uint64_t{height}));
}

int SizeWatch::open(const AVCodecParameters& par, const PictureLimit& limit) {
    limit_ = limit;
    parser_.reset(av_parser_init(par.codec_id));
    if (!parser_) return FSP_OK;
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    ctx_.reset(avcodec_alloc_context3(nullptr));
    if (!ctx_) return FSP_NO_MEMORY;
    if (int e = avcodec_parameters_to_context(ctx_.get(), &par); e < 0) return statusOf(e);
    return FSP_OK;
}

bool SizeWatch::allows(const AVPacket& pkt) {
    if (!parser_) return true;
    // Parsers fill in a size only where the context has none.
    ctx_->width = ctx_->height = ctx_->coded_width = ctx_->coded_height = 0;
    const uint8_t* data = pkt.data;
    int left = pkt.size;
    while (left > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser_.get(), ctx_.get(), &out, &outSize, data, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used <= 0) break;
        data += used;
        left -= used;
    }
    return fits(ctx_->width, ctx_->height) && fits(ctx_->coded_width, ctx_->coded_height) &&
           fits(parser_->width, parser_->height) && fits(parser_->coded_width, parser_->coded_height);
}

}  // namespace picture_module
