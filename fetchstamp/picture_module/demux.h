// The picture module's way to a track whose sample description it has no
// codec table entry for: FFmpeg's own QuickTime demuxer, loaded on first use
// (the module does not link it: its load is 22-25 ms of every grab).
#pragma once

#include "fetchstamp/picture_abi.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <vector>

namespace picture_module {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
struct ParametersFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;

// What the demuxer found: the packets from a sync sample up to the one shown,
// in decode order, and the track's codec.
struct DemuxedRun {
    std::vector<PacketPtr> packets;
    size_t shown = 0;
    ParametersPtr codec;
    AVRational timeBase{0, 1};
    AVRational pixelAspect{0, 1};  // the stream's; 0/1 when none
};

// The run for request.media_time of track request.track_id, by the file's
// own index as libavformat reads it; `fileSize` is request.fd's, as the
// caller found it. FSP_NO_FRAME where nothing is shown; FSP_DECODE also where
// libavformat cannot be loaded.
int demuxRun(const fsp_frame_request& request, int64_t fileSize, DemuxedRun& out);

}  // namespace picture_module
