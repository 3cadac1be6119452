// The colour of a grab's picture: the tags of the sample description as the
// decoder's parameters, and the YCbCr matrix and range its RGB conversion
// uses. Pure mapping of FFmpeg's values; no I/O, no allocation.
#pragma once

#include "picture/picture_abi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace picture_module {

// The sample description's colour tags and range on `par`. Colour codes
// FFmpeg has no name for are unspecified.
void setColourTags(const fsp_codec_config& c, AVCodecParameters& par);

// FFmpeg's deprecated full-range ("J") formats are the same layouts; the range
// is set explicitly instead, so swscale must see the plain format.
AVPixelFormat plainFormat(AVPixelFormat f);

// How a YCbCr picture's samples become RGB.
struct YcbcrColour {
    const int* matrix = nullptr;  // swscale's coefficients
    int fullRange = 0;
};

// The frame's own tags, else those the decoder found in the stream.
YcbcrColour ycbcrColour(const AVFrame& frame, const AVCodecContext& decoder);

}  // namespace picture_module
