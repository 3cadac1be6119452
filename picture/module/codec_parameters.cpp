// From a sample description to FFmpeg's codec parameters.
#include "picture/module/codec_parameters.h"

#include "picture/module/colour.h"

#include "movie/fourcc.h"

#include <climits>
#include <cstring>

namespace picture_module {

AVCodecID ownCodec(const fsp_codec_config& c) {
    using movie::fourcc;
    switch (c.format) {
    case fourcc("apch"):
    case fourcc("apcn"):
    case fourcc("apcs"):
    case fourcc("apco"):
    case fourcc("ap4h"):
    case fourcc("ap4x"): return AV_CODEC_ID_PRORES;
    case fourcc("AVdn"):
    case fourcc("AVdh"): return AV_CODEC_ID_DNXHD;
    case fourcc("jpeg"):
    case fourcc("mjpa"): return AV_CODEC_ID_MJPEG;
    case fourcc("mjpb"): return AV_CODEC_ID_MJPEGB;
    case fourcc("png "): return AV_CODEC_ID_PNG;
    case fourcc("avc1"):
    case fourcc("avc3"): return AV_CODEC_ID_H264;
    case fourcc("hvc1"):
    case fourcc("hev1"): return AV_CODEC_ID_HEVC;
    case fourcc("mp4v"): return c.object_type == 0x20 ? AV_CODEC_ID_MPEG4 : AV_CODEC_ID_NONE;
    default: return AV_CODEC_ID_NONE;
    }
}

std::optional<NalCodec> nalCodec(AVCodecID id) {
    if (id == AV_CODEC_ID_H264) return NalCodec::h264;
    if (id == AV_CODEC_ID_HEVC) return NalCodec::hevc;
    return std::nullopt;
}

namespace {

// No configuration larger.
constexpr uint32_t kMaxExtradata = uint32_t{16} << 20;
// The parameter sets of H.264 and HEVC (at most 32 SPSs and 256 PPSs of some
// hundred bytes each; VPSs, SPSs, PPSs and SEI in an hvcC) come nowhere near.
constexpr uint32_t kMaxParameterSets = uint32_t{1} << 20;

// What the decoder gets of a configuration; nullopt where it is too large.
// Of an avcC or hvcC, the bytes its fields account for: one with 16 MiB after
// them had taken 126 MB, copied for each context.
std::optional<size_t> configurationBytes(AVCodecID id, const uint8_t* data, size_t size) {
    const auto nal = nalCodec(id);
    const size_t used = nal ? configurationSize(*nal, {data, size}) : size;
    if (used > (nal ? kMaxParameterSets : kMaxExtradata)) return std::nullopt;
    return used;
}

AVFieldOrder fieldOrder(const fsp_codec_config& c) {
    if (c.field_count == 1) return AV_FIELD_PROGRESSIVE;
    if (c.field_count != 2) return AV_FIELD_UNKNOWN;
    switch (c.field_order) {
    case 1: return AV_FIELD_TT;
    case 6: return AV_FIELD_BB;
    case 9: return AV_FIELD_TB;
    case 14: return AV_FIELD_BT;
    default: return AV_FIELD_UNKNOWN;
    }
}

}  // namespace

int ownParameters(const fsp_codec_config& c, AVCodecID id, ParametersPtr& out) {
    out.reset(avcodec_parameters_alloc());
    if (!out) return FSP_NO_MEMORY;
    AVCodecParameters& par = *out;
    par.codec_type = AVMEDIA_TYPE_VIDEO;
    par.codec_id = id;
    par.codec_tag = __builtin_bswap32(c.format);  // FFmpeg's tags are the bytes in file order
    if (c.width > INT_MAX || c.height > INT_MAX || c.depth > INT_MAX) return FSP_BAD_INPUT;
    par.width = static_cast<int>(c.width);
    par.height = static_cast<int>(c.height);
    par.bits_per_coded_sample = static_cast<int>(c.depth);
    if (c.extradata_size > 0) {
        if (!c.extradata) return FSP_BAD_INPUT;
        const auto size = configurationBytes(id, c.extradata, c.extradata_size);
        if (!size) return FSP_BAD_INPUT;
        par.extradata = static_cast<uint8_t*>(av_mallocz(*size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par.extradata) return FSP_NO_MEMORY;
        std::memcpy(par.extradata, c.extradata, *size);
        par.extradata_size = static_cast<int>(*size);
    }
    par.field_order = fieldOrder(c);
    setColourTags(c, par);
    if (c.pixel_aspect_h > 0 && c.pixel_aspect_v > 0)
        par.sample_aspect_ratio = AVRational{static_cast<int>(c.pixel_aspect_h),
                                             static_cast<int>(c.pixel_aspect_v)};
    return FSP_OK;
}

}  // namespace picture_module
