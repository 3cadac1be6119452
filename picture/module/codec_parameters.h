// The decoder's codec parameters made from the caller's sample description,
// for the formats decoded from the caller's own packets. From the request's
// fields alone: no I/O.
#pragma once

#include "picture/picture_abi.h"
#include "picture/module/ffmpeg_owners.h"
#include "picture/module/nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <optional>

namespace picture_module {

// The codec of a format decoded from the caller's packets: one whose decoder
// needs nothing of the sample description beyond what the request carries.
// AV_CODEC_ID_NONE for the rest, which FFmpeg's demuxer reads.
AVCodecID ownCodec(const fsp_codec_config& c);

// How the codec's samples carry NAL units, if they do.
std::optional<NalCodec> nalCodec(AVCodecID id);

// The codec parameters FFmpeg's own demuxer derives from the same sample
// description: the tag as stored, the coded size (MJPEG tells two fields
// in one sample from it), the configuration bytes, field order, colour and
// pixel shape. FSP_BAD_INPUT for a configuration too large to be one.
int ownParameters(const fsp_codec_config& c, AVCodecID id, ParametersPtr& out);

}  // namespace picture_module
