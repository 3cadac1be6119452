// The decode loop: one picture of a movie track decoded with FFmpeg's
// libraries, from the run of packets that leads to it. The packets and the
// codec's configuration come from the caller's own reading of the sample
// tables and the sample description (codec_parameters, packet_reading); a
// format without an entry of its own goes through FFmpeg's demuxer instead
// (demux.cpp). The picture is then handed to the RGB conversion.
#include "picture/module/decode.h"

#include "picture/module/codec_parameters.h"
#include "picture/module/decoder_threads.h"
#include "picture/module/demux.h"
#include "picture/module/ffmpeg_owners.h"
#include "picture/module/packet_reading.h"
#include "picture/module/picture_limits.h"
#include "picture/module/rgb_conversion.h"
#include "picture/module/status.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/stat.h>

namespace picture_module {
namespace {

class Grabber {
public:
    explicit Grabber(const fsp_frame_request& req) : req_(req) {}

    int run(DecodedPicture& picture);

private:
    int runDemuxed(DecodedPicture& picture);
    int openDecoder(const AVCodecParameters& par, AVRational timeBase, uint64_t largestPacket);
    // Decodes packets 0 to `shown` as next(i, packet) hands them over.
    template <typename Next>
    int decode(size_t shown, int64_t pts, Next&& next, FramePtr& frame);
    int receive(int64_t pts, FramePtr& frame);
    int convert(const AVFrame& frame, DecodedPicture& picture);

    const fsp_frame_request& req_;
    RgbInAdvance rgbAhead_;
    PictureMemory memory_;  // outlives the decoder, which calls on it
    CodecPtr dec_;
    AVRational pixelAspect_{0, 1};
    bool intraOnly_ = false;
    int64_t fileSize_ = 0;
    SizeWatch sizes_;
    PacketReader packets_;
};

int Grabber::openDecoder(const AVCodecParameters& par, AVRational timeBase, uint64_t largestPacket) {
    const AVCodec* codec = avcodec_find_decoder(par.codec_id);
    if (!codec) return FSP_DECODE;
    memory_.limit = PictureLimit{req_.coded_width, req_.coded_height};
    if (int e = sizes_.open(par, memory_.limit); e != FSP_OK) return e;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id);
    intraOnly_ = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    const int64_t width = par.width > 0 ? par.width : req_.coded_width;
    const int64_t height = par.height > 0 ? par.height : req_.coded_height;
    const DecoderThreads chosen = decoderThreads(codec->id, intraOnly_, width, height, av_cpu_count(),
                                                 largestPacket);
    // Threads may be fewer than wanted (a limit on the user's processes, on
    // memory for their stacks): then with half as many, down to one.
    for (int threads = chosen.count;; threads /= 2) {
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_) return FSP_NO_MEMORY;
        if (int e = avcodec_parameters_to_context(dec_.get(), &par); e < 0) return statusOf(e);
        dec_->pkt_timebase = timeBase;
        dec_->opaque = &memory_;
        dec_->get_buffer2 = boundedBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
        // Until FFmpeg 6 frame threads hand a get_buffer2 of the caller's to the
        // thread that sends the packets, one call at a time, unless it is said to
        // be thread-safe (boundedBuffer is): a 10 s GOP of H.264 decoded some
        // 20 % slower on 8 cores.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        dec_->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
        dec_->max_pixels = memory_.limit.maxPixels();
        dec_->thread_count = threads;
        dec_->thread_type = chosen.kind == ThreadKind::Slice ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
        const int e = avcodec_open2(dec_.get(), codec, nullptr);
        if (e >= 0) return FSP_OK;
        if (threads <= 1 || (e != AVERROR(EAGAIN) && e != AVERROR(ENOMEM))) return statusOf(e);
    }
}

// Keeps the frame with presentation time `pts` among those the decoder has
// ready. EAGAIN and EOF only mean that it has nothing more now.
int Grabber::receive(int64_t pts, FramePtr& frame) {
    for (;;) {
        FramePtr f(av_frame_alloc());
        if (!f) return FSP_NO_MEMORY;
        int err = avcodec_receive_frame(dec_.get(), f.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return FSP_OK;
        if (err < 0) return statusOf(err);
        if (f->pts == pts) {
            frame = std::move(f);
        } else if (!rgbAhead_.started()) {
            const RgbShape shape = rgbShape(req_, pixelAspect_, *f);
            if (shape.format != AV_PIX_FMT_NONE) rgbAhead_.start(shape);
        }
    }
}

// Decodes the run up to its packet `shown`, which is all that picture can
// depend on: references come before it in decode order. Pictures that no
// other picture references are skipped unless they are the one wanted.
template <typename Next>
int Grabber::decode(size_t shown, int64_t pts, Next&& next, FramePtr& frame) {
    for (size_t i = 0; i <= shown; ++i) {
        PacketPtr packet;
        if (int s = next(i, packet); s != FSP_OK) return s;
        // An empty packet would end the stream: a sample without bytes holds
        // no picture, and none that another refers to.
        if (packet->size == 0) {
            if (i == shown) return FSP_DECODE;
            continue;
        }
        if (!sizes_.allows(*packet)) return FSP_DECODE;
        dec_->skip_frame = i == shown ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        int err;
        // EAGAIN: the decoder wants its output taken before it takes more.
        while ((err = avcodec_send_packet(dec_.get(), packet.get())) == AVERROR(EAGAIN)) {
            if (int s = receive(pts, frame); s != FSP_OK) return s;
        }
        if (err < 0) return statusOf(err);
        if (int s = receive(pts, frame); s != FSP_OK) return s;
    }
    // A NULL packet flushes the pictures still held for reordering.
    int err = avcodec_send_packet(dec_.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF) return statusOf(err);
    if (int s = receive(pts, frame); s != FSP_OK) return s;
    return frame ? FSP_OK : FSP_DECODE;
}

int Grabber::runDemuxed(DecodedPicture& picture) {
    DemuxedRun run;
    if (int s = demuxRun(req_, fileSize_, run); s != FSP_OK) return s;
    packets_.useNalUnits(*run.codec, req_.coded_width, req_.coded_height);
    if (int s = openDecoder(*run.codec, run.timeBase, run.largestPacket); s != FSP_OK) return s;
    pixelAspect_ = run.pixelAspect;
    FramePtr frame;
    auto next = [&](size_t i, PacketPtr& p) {
        const int s = runPacket(run, i, p);
        return s == FSP_OK ? packets_.withoutFiller(p) : s;
    };
    if (int s = decode(run.shown, run.shownPts, next, frame); s != FSP_OK) return s;
    return convert(*frame, picture);
}

int Grabber::run(DecodedPicture& picture) {
    struct stat st {};
    if (req_.fd < 0 || ::fstat(req_.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FSP_BAD_INPUT;
    fileSize_ = static_cast<int64_t>(st.st_size);
    packets_.open(req_.fd, fileSize_);
    const AVCodecID id = req_.packets ? ownCodec(req_.codec) : AV_CODEC_ID_NONE;
    if (id == AV_CODEC_ID_NONE) return runDemuxed(picture);

    if (req_.packet_count == 0 || req_.shown >= req_.packet_count) return FSP_BAD_INPUT;
    if (req_.media_time_scale == 0 || req_.media_time_scale > INT_MAX) return FSP_BAD_INPUT;
    ParametersPtr par;
    if (int s = ownParameters(req_.codec, id, par); s != FSP_OK) return s;
    packets_.useNalUnits(*par, req_.coded_width, req_.coded_height);
    uint64_t largest = 0;
    for (uint32_t i = 0; i <= req_.shown; ++i) largest = std::max<uint64_t>(largest, req_.packets[i].size);
    if (int s = openDecoder(*par, AVRational{1, static_cast<int>(req_.media_time_scale)}, largest); s != FSP_OK)
        return s;
    pixelAspect_ = par->sample_aspect_ratio;
    FramePtr frame;
    auto next = [&](size_t i, PacketPtr& p) { return packets_.read(req_.packets[i], p); };
    if (int s = decode(req_.shown, req_.packets[req_.shown].pts, next, frame); s != FSP_OK) return s;
    return convert(*frame, picture);
}

int Grabber::convert(const AVFrame& frame, DecodedPicture& picture) {
    return prepareRgb(frame, rgbShape(req_, pixelAspect_, frame), *dec_, rgbAhead_, picture);
}

}  // namespace

int decodePicture(const fsp_frame_request& request, DecodedPicturePtr& out) {
    out.reset();
    av_log_set_level(AV_LOG_QUIET);  // nothing of ours goes to standard error
    av_max_alloc(kMaxAllocation);
    DecodedPicturePtr picture(new DecodedPicture);
    auto grabber = std::make_unique<Grabber>(request);
    if (int s = grabber->run(*picture); s != FSP_OK) return s;
    picture->spare = makeScaler(*picture);
    if (!picture->spare) return FSP_DECODE;
    picture->alignment = std::max(1u, sws_receive_slice_alignment(picture->spare.get()));
    // No thread to spare: the work is done here instead.
    try {
        picture->teardown = std::thread([g = std::move(grabber)]() mutable { g.reset(); });
    } catch (const std::system_error&) {
        grabber.reset();
    }
    out = std::move(picture);
    return FSP_OK;
}

}  // namespace picture_module
