// A grab's picture made RGB: its shape and output size, the RGB picture made
// ahead while the run decodes, and the scalers that convert it band by band
// for the PNG writer (RowConverter in decode.h). Touches FFmpeg's pictures and
// swscale; no I/O.
#pragma once

#include "picture/picture_abi.h"
#include "picture/module/ffmpeg_owners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <mutex>
#include <thread>

namespace picture_module {

// A grab's RGB picture, not yet converted: the PNG encoder's workers convert
// it band by band, each on its own thread with its own scaler, and filter
// each band while it is still in their cache (on swscale's own threads the
// conversion of a 10-bit 1080p frame had taken 50-65 ms of a grab). Another
// thread meanwhile closes the decoder and the demuxer (joining frame threads
// and freeing their pictures: 7-12 ms).
struct DecodedPicture {
    FramePtr rgb;
    FramePtr source;  // the decoded picture, in its plain format
    // The YCbCr matrix and range of the source; none for RGB or grey.
    const int* matrix = nullptr;
    int fullRange = 0;
    uint32_t alignment = 1;  // of the bands the scaler takes
    std::mutex mutex;
    SwsPtr spare;  // made on the way, to learn the alignment; the first worker's
    std::thread teardown;
    bool converted = false;  // every row RGB already

    ~DecodedPicture() {
        if (teardown.joinable()) teardown.join();
    }
};

// The RGB picture's shape, which follows from the decoded picture's.
struct RgbShape {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    bool operator==(const RgbShape&) const = default;
};

// RGB at 8 or 16 bits, with alpha where the source has it, at the request's
// display size; none for a picture without a format or beyond the caps.
// `pixelAspect` is the stream's, 0/1 when it has none.
RgbShape rgbShape(const fsp_frame_request& req, AVRational pixelAspect, const AVFrame& frame);

// Fresh pages cost a fault each when first written, and a 4K picture at 16
// bits is 12,000 of them: some 40 ms of CPU in the conversion, the part of
// the grab that keeps every core busy. A run longer than one picture leaves
// cores idle while it decodes (frame threads wait on their references), so
// the RGB picture is made there, on the first picture's shape, with its
// pages written once. The conversion takes it if the shown picture has that
// shape.
class RgbInAdvance {
public:
    RgbInAdvance() = default;
    RgbInAdvance(const RgbInAdvance&) = delete;
    RgbInAdvance& operator=(const RgbInAdvance&) = delete;
    ~RgbInAdvance() {
        if (maker_.joinable()) maker_.join();
    }

    bool started() const { return started_; }

    // Starts making a picture of `shape`; once per grab.
    void start(const RgbShape& shape);

    // The picture made, if it has `shape`.
    FramePtr take(const RgbShape& shape);

    // Rows aligned and padded as av_frame_get_buffer makes them.
    static FramePtr make(const RgbShape& shape);

private:
    // Writes a byte of every page, which is what faults it in.
    static void touch(AVFrame& f);

    bool started_ = false;
    std::thread maker_;
    FramePtr made_;
};

// Readies `picture` to be made RGB from `frame`, the shown picture, as
// `shape` says, in the picture made ahead where it fits. `decoder` gives the
// colour tags the frame lacks.
int prepareRgb(const AVFrame& frame, const RgbShape& shape, const AVCodecContext& decoder, RgbInAdvance& ahead,
               DecodedPicture& picture);

// A scaler for the conversion, one per thread that converts; null where
// swscale takes none.
SwsPtr makeScaler(const DecodedPicture& picture);

}  // namespace picture_module
