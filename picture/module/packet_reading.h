// A grab's packets as the decoder gets them: the caller's samples read from
// the file as it is now, and of H.264 and HEVC the NAL units without their
// filler data, held to what a picture can take. Reads only the request's
// file, at the places its packets give.
#pragma once

#include "picture/picture_abi.h"
#include "picture/module/ffmpeg_owners.h"
#include "picture/module/nal_units.h"
#include "picture/module/picture_limits.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace picture_module {

class PacketReader {
public:
    // Samples of `fd`, of `fileSize` bytes when the grab began.
    void open(int fd, int64_t fileSize) {
        fd_ = fd;
        fileSize_ = fileSize;
    }

    // Reads H.264 and HEVC samples as NAL units where the configuration says
    // how, held to the bound of a picture of the coded size.
    void useNalUnits(const AVCodecParameters& par, uint32_t codedWidth, uint32_t codedHeight);

    // One sample, read just before it is sent. FSP_DECODE where the file no
    // longer holds it or it is larger than a picture.
    int read(const fsp_packet& p, PacketPtr& out);

    // A packet that FFmpeg's demuxer read whole, without its filler data as
    // read() leaves it out of ours; unchanged but for H.264 and HEVC in NAL
    // units.
    int withoutFiller(PacketPtr& p) const;

private:
    int fd_ = -1;
    int64_t fileSize_ = 0;
    // H.264 and HEVC in NAL units: their filler is not read, and what is read
    // is held to what a picture can take.
    std::optional<NalLayout> nal_;
    uint64_t pictureBound_ = kMaxPacketSize;
    std::vector<uint8_t> window_;
};

}  // namespace picture_module
