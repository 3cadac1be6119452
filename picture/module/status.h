// FFmpeg's errors as ours. Every failure of a libav* call goes through here.
#pragma once

#include "picture/picture_abi.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace picture_module {

inline int statusOf(int averror) { return averror == AVERROR(ENOMEM) ? FSP_NO_MEMORY : FSP_DECODE; }

}  // namespace picture_module
