// Colour tags from the sample description and the stream, as swscale takes
// them.
#include "picture/module/colour.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

namespace picture_module {

void setColourTags(const fsp_codec_config& c, AVCodecParameters& par) {
    if (c.has_colour) {
        const int p = static_cast<int>(std::min<uint32_t>(c.primaries, INT_MAX));
        const int t = static_cast<int>(std::min<uint32_t>(c.transfer, INT_MAX));
        const int m = static_cast<int>(std::min<uint32_t>(c.matrix, INT_MAX));
        par.color_primaries = av_color_primaries_name(static_cast<AVColorPrimaries>(p))
                                  ? static_cast<AVColorPrimaries>(p)
                                  : AVCOL_PRI_UNSPECIFIED;
        par.color_trc = av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(t))
                            ? static_cast<AVColorTransferCharacteristic>(t)
                            : AVCOL_TRC_UNSPECIFIED;
        par.color_space = av_color_space_name(static_cast<AVColorSpace>(m)) ? static_cast<AVColorSpace>(m)
                                                                            : AVCOL_SPC_UNSPECIFIED;
    }
    if (c.full_range == 0) par.color_range = AVCOL_RANGE_MPEG;
    if (c.full_range == 1) par.color_range = AVCOL_RANGE_JPEG;
}

AVPixelFormat plainFormat(AVPixelFormat f) {
    switch (f) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return f;
    }
}

namespace {

bool isFullRangeFormat(AVPixelFormat f) { return plainFormat(f) != f; }

// The YCbCr matrix as FFmpeg's scale filter picks it, so an 8-bit picture
// matches what ffmpeg itself writes: the tagged matrix, BT.601 when untagged.
int swsColorspace(AVColorSpace cs) {
    switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
    }
}

// A colour tag as stored, or `unknown` when it is none FFmpeg knows: a damaged
// file can put any number in these enum fields, so they are read as their
// bytes, never as the enum.
template <typename Enum>
int enumValue(const Enum& field, int count, Enum unknown) {
    static_assert(sizeof(Enum) == sizeof(int));
    int v;
    std::memcpy(&v, &field, sizeof v);
    return v >= 0 && v < count ? v : static_cast<int>(unknown);
}

}  // namespace

YcbcrColour ycbcrColour(const AVFrame& frame, const AVCodecContext& decoder) {
    const int frameSpace = enumValue(frame.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    const int frameRange = enumValue(frame.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    const auto cs = static_cast<AVColorSpace>(
        frameSpace != AVCOL_SPC_UNSPECIFIED ? frameSpace
                                            : enumValue(decoder.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED));
    const auto range = static_cast<AVColorRange>(
        frameRange != AVCOL_RANGE_UNSPECIFIED
            ? frameRange
            : enumValue(decoder.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED));
    YcbcrColour colour;
    colour.fullRange = (range == AVCOL_RANGE_JPEG || isFullRangeFormat(static_cast<AVPixelFormat>(frame.format)))
                           ? 1
                           : 0;
    colour.matrix = sws_getCoefficients(swsColorspace(cs));
    return colour;
}

}  // namespace picture_module
