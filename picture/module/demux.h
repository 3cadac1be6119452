// The picture module's way to a track whose sample description it has no
// codec table entry for: FFmpeg's own QuickTime demuxer, loaded on first use
// (the module does not link it: its load is 22-25 ms of every grab).
#pragma once

#include "picture/picture_abi.h"
#include "picture/module/ffmpeg_owners.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <vector>

namespace picture_module {

class Demuxer;
struct DemuxerDeleter {
    void operator()(Demuxer* d) const;
};

// What the demuxer found: the run of packets from a sync sample up to the
// one shown, in decode order, and the track's codec. The run's packets are
// read again one by one as the decoder takes them (runPacket): held whole, 26
// samples of 32 MiB had taken 913 MB.
struct DemuxedRun {
    size_t shown = 0;
    int64_t shownPts = 0;
    uint64_t largestPacket = 0;  // bytes
    ParametersPtr codec;
    AVRational timeBase{0, 1};
    AVRational pixelAspect{0, 1};  // the stream's; 0/1 when none
    std::unique_ptr<Demuxer, DemuxerDeleter> source;
};

// The run for request.media_time of track request.track_id, by the file's
// own index as libavformat reads it; `fileSize` is request.fd's, as the
// caller found it. FSP_NO_FRAME where nothing is shown; FSP_DECODE also where
// libavformat cannot be loaded. `request` must outlive `out`.
int demuxRun(const fsp_frame_request& request, int64_t fileSize, DemuxedRun& out);

// Packet i of the run, taken in order from 0.
int runPacket(DemuxedRun& run, size_t i, PacketPtr& out);

}  // namespace picture_module
