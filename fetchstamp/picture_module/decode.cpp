// Decoding one picture of a movie track with FFmpeg's libraries.
//
// Why libavformat and not our own sample tables: the decoder needs the codec
// configuration from the sample description (avcC, hvcC, glbl, the ProRes and
// JPEG tags, field and colour boxes), and libavformat already turns every one
// of those into codec parameters. The edit list is ours to apply: the demuxer
// is opened with ignore_editlist, so packet times are raw composition times
// (decode time + ctts) in media units, and the caller passes the media time it
// computed from the track's edits.
#include "fetchstamp/picture_module/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace picture_module {
namespace {

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct IOCloser {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);  // avio may have replaced the buffer we gave it
        avio_context_free(&io);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

}  // namespace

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

    ~DecodedPicture() {
        if (teardown.joinable()) teardown.join();
    }
};

namespace {

// Reads the movie through the descriptor the movie layer already holds, so the
// picture comes from the very file whose boxes were parsed (not whatever the
// path names by now), and paths need no escaping for FFmpeg's URL syntax.
//
// The other tracks' boxes read as 'free', which the demuxer skips unread: it
// would otherwise parse and index every sample of every track before the
// first packet, 50 ms on a two-hour movie with four audio tracks.
struct FdSource {
    int fd;
    int64_t size;
    int64_t pos = 0;
    std::vector<uint64_t> hidden;  // offsets of box headers, sorted

    // Box types inside [at, at + n) of a read into buf, overwritten.
    void hide(uint8_t* buf, int64_t at, int64_t n) const {
        static constexpr uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
        // A type field starts 4 bytes into its box and may straddle the read.
        auto it = std::lower_bound(hidden.begin(), hidden.end(),
                                   static_cast<uint64_t>(std::max<int64_t>(0, at - 8)));
        for (; it != hidden.end() && static_cast<int64_t>(*it) + 4 < at + n; ++it) {
            for (int64_t i = 0; i < 4; ++i) {
                const int64_t p = static_cast<int64_t>(*it) + 4 + i;
                if (p >= at && p < at + n) buf[p - at] = kFree[i];
            }
        }
    }
};

int readFd(void* opaque, uint8_t* buf, int len) {
    auto* src = static_cast<FdSource*>(opaque);
    for (;;) {
        ssize_t n = ::pread(src->fd, buf, static_cast<size_t>(len), src->pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        src->hide(buf, src->pos, n);
        src->pos += n;
        return static_cast<int>(n);
    }
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    auto* src = static_cast<FdSource*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return src->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += src->pos; break;
    case SEEK_END: offset += src->size; break;
    default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    src->pos = offset;
    return offset;
}

// FFmpeg's errors as ours. Every failure of a libav* call goes through here.
int statusOf(int averror) { return averror == AVERROR(ENOMEM) ? FSP_NO_MEMORY : FSP_DECODE; }

constexpr int kIOBufferSize = 64 * 1024;

// PNG allows 2^31-1 a side, but past 16K a side or 8K x 8K in all (twice the
// largest cinema formats) a size is a damaged header, not a picture, and its
// buffers alone would run to gigabytes.
constexpr int64_t kMaxSide = 1 << 14;
constexpr int64_t kMaxPixels = int64_t(1) << 26;

// The pictures a decoder may make: within the absolute caps and, where the
// sample description gives a size, at most twice it a side (padding to whole
// macroblocks, two fields of a frame and the like stay well inside).
struct PictureLimit {
    int64_t width = 0, height = 0;  // of the sample description; 0 when unknown

    // For the decoder's own check, made as it learns the size from the
    // bitstream and before it sizes its tables by it (the MPEG-4 decoder's
    // came to 78 MB a thread at 7040x6191, before any picture was asked
    // for). It counts padded rows, hence the floor for tiny pictures.
    int64_t maxPixels() const {
        constexpr int64_t kFloor = int64_t(1) << 20;
        if (width == 0 || height == 0) return kMaxPixels;
        return std::clamp(4 * width * height, kFloor, kMaxPixels);
    }

    bool allows(int64_t w, int64_t h) const {
        if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return false;
        return (width == 0 || w <= 2 * width) && (height == 0 || h <= 2 * height);
    }
};

// Every picture the decoder holds comes from here, each of its threads too. A
// bitstream may claim any size its sample description does not (a 3 KB movie
// described as 64x36 asked for 7040x6191 pictures, 342 MB of references
// before it failed): such a picture is refused before it is allocated.
int boundedBuffer(AVCodecContext* c, AVFrame* f, int flags) {
    const auto* limit = static_cast<const PictureLimit*>(c->opaque);
    if (!limit || !limit->allows(f->width, f->height)) return AVERROR_INVALIDDATA;
    return avcodec_default_get_buffer2(c, f, flags);
}

// No one allocation of FFmpeg's may be larger: the demuxer sizes its tables
// by the counts in the file before it reads them (a 2.8 KB movie claiming 80
// million samples asked for 1.9 GB of index). Room for the planes of an 8K
// picture at 16 bits and for its RGB conversion.
constexpr size_t kMaxAllocation = size_t{256} << 20;

// Decoder threads. An intra-only codec decodes one picture, in slices: one
// thread per core, up to 8. Otherwise frame threads overlap the pictures of
// the run up to the target, each with its own decoder state and pictures
// (some 6 MB a thread at 1080p): H.264 and the like take two per core, up to
// 8 (on a 10 s GOP, 8 threads took 500 ms where 4 took 602 on 8 cores; on 2
// cores 4 and 8 were within 3 %, and 8 held as much memory as ffmpeg), HEVC,
// whose 4K pictures are dear to hold, one per core up to 4.
constexpr int kMaxSliceThreads = 8;
constexpr int kMaxFrameThreads = 8;
constexpr int kMaxHEVCThreads = 4;

// Seeking lands on the last sync sample whose decode time is at or before the
// target; with reordering, that sample may display after the target, and then
// the sync sample before it is tried. Each retry moves back by one GOP.
constexpr int kMaxSeekRetries = 16;

int decoderThreads(AVCodecID codec, bool intraOnly) {
    const int cores = std::max(1, av_cpu_count());
    if (intraOnly) return std::min(cores, kMaxSliceThreads);
    if (codec == AV_CODEC_ID_HEVC) return std::min(cores, kMaxHEVCThreads);
    return std::min(2 * cores, kMaxFrameThreads);
}

using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct ParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

// The sizes a bitstream claims, read by the codec's parser from each packet
// before the decoder sees it: some decoders size their tables by the first
// header before any check of theirs (the MPEG-4 decoder's came to 78 MB a
// frame thread for a claimed 7040x6191, with max_pixels set).
class SizeWatch {
public:
    // No parser for the codec: nothing to watch, every packet passes.
    int open(const AVCodecParameters& par, const PictureLimit& limit) {
        limit_ = limit;
        parser_.reset(av_parser_init(par.codec_id));
        if (!parser_) return FSP_OK;
        parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        ctx_.reset(avcodec_alloc_context3(nullptr));
        if (!ctx_) return FSP_NO_MEMORY;
        if (int e = avcodec_parameters_to_context(ctx_.get(), &par); e < 0) return statusOf(e);
        return FSP_OK;
    }

    bool allows(const AVPacket& pkt) {
        if (!parser_) return true;
        // Parsers fill in a size only where the context has none.
        ctx_->width = ctx_->height = ctx_->coded_width = ctx_->coded_height = 0;
        const uint8_t* data = pkt.data;
        int left = pkt.size;
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser_.get(), ctx_.get(), &out, &outSize, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used <= 0) break;
            data += used;
            left -= used;
        }
        return fits(ctx_->width, ctx_->height) && fits(ctx_->coded_width, ctx_->coded_height) &&
               fits(parser_->width, parser_->height) && fits(parser_->coded_width, parser_->coded_height);
    }

private:
    bool fits(int w, int h) const { return w <= 0 || h <= 0 || limit_.allows(w, h); }

    PictureLimit limit_;
    std::unique_ptr<AVCodecParserContext, ParserClose> parser_;
    std::unique_ptr<AVCodecContext, CodecCloser> ctx_;
};

// The packets from one sync sample up to the first that decodes after the
// target, in decode order.
struct Run {
    std::vector<PacketPtr> packets;
    bool reachedEnd = false;  // the track's last packet is among them
};

class Grabber {
public:
    explicit Grabber(const fsp_frame_request& req) : req_(req) {}

    int run(DecodedPicture& picture);

private:
    int open();
    int readRun(int64_t seekTarget, int64_t target, Run& run);
    int decode(const Run& run, size_t chosen, FramePtr& frame);
    int receive(int64_t pts, FramePtr& frame);
    int convert(const AVFrame& frame, DecodedPicture& picture);

    const fsp_frame_request& req_;
    FdSource src_{};
    std::unique_ptr<AVIOContext, IOCloser> io_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecCloser> dec_;
    AVStream* stream_ = nullptr;
    bool intraOnly_ = false;
    PictureLimit limit_;
    SizeWatch sizes_;
};

int Grabber::open() {
    struct stat st{};
    if (req_.fd < 0 || ::fstat(req_.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FSP_BAD_INPUT;
    src_ = FdSource{req_.fd, static_cast<int64_t>(st.st_size), 0, {}};
    // Offsets past the file are nobody's boxes; the list is the caller's,
    // one per track at most.
    if (req_.hidden_boxes) {
        constexpr uint32_t kMaxHidden = 1 << 16;
        const uint32_t n = std::min(req_.hidden_box_count, kMaxHidden);
        const auto size = static_cast<uint64_t>(st.st_size);
        for (uint32_t i = 0; i < n; ++i)
            if (size >= 8 && req_.hidden_boxes[i] <= size - 8) src_.hidden.push_back(req_.hidden_boxes[i]);
        std::sort(src_.hidden.begin(), src_.hidden.end());
    }

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (!buffer) return FSP_NO_MEMORY;
    AVIOContext* io = avio_alloc_context(buffer, kIOBufferSize, 0, &src_, readFd, nullptr, seekFd);
    if (!io) {
        av_free(buffer);
        return FSP_NO_MEMORY;
    }
    io_.reset(io);

    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return FSP_NO_MEMORY;
    fmt->pb = io_.get();
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "ignore_editlist", "1", 0);
    // The movie layer has already read the file as a QuickTime movie: no probe.
    int err = avformat_open_input(&fmt, nullptr, av_find_input_format("mov"), &opts);
    av_dict_free(&opts);
    if (err < 0) return statusOf(err);  // avformat_open_input freed fmt
    fmt_.reset(fmt);

    // No avformat_find_stream_info: it decodes frames just to fill in what the
    // decoder learns from the first packet anyway.
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        AVStream* s = fmt_->streams[i];
        if (!stream_ && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            static_cast<uint32_t>(s->id) == req_.track_id) {
            stream_ = s;
        } else {
            s->discard = AVDISCARD_ALL;
        }
    }
    if (!stream_) return FSP_BAD_INPUT;
    if (stream_->time_base.num != 1 ||
        static_cast<uint32_t>(stream_->time_base.den) != req_.media_time_scale)
        return FSP_BAD_INPUT;  // we and FFmpeg disagree about the media's clock

    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec) return FSP_DECODE;
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_) return FSP_NO_MEMORY;
    if (int e = avcodec_parameters_to_context(dec_.get(), stream_->codecpar); e < 0) return statusOf(e);
    dec_->pkt_timebase = stream_->time_base;
    limit_ = PictureLimit{req_.coded_width, req_.coded_height};
    dec_->opaque = &limit_;
    dec_->get_buffer2 = boundedBuffer;
    dec_->max_pixels = limit_.maxPixels();
    if (int e = sizes_.open(*stream_->codecpar, limit_); e != FSP_OK) return e;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id);
    intraOnly_ = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    dec_->thread_count = decoderThreads(codec->id, intraOnly_);
    dec_->thread_type = intraOnly_ ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (int e = avcodec_open2(dec_.get(), codec, nullptr); e < 0) return statusOf(e);
    return FSP_OK;
}

int Grabber::readRun(int64_t seekTarget, int64_t target, Run& run) {
    run = Run{};
    if (int e = av_seek_frame(fmt_.get(), stream_->index, seekTarget, AVSEEK_FLAG_BACKWARD); e < 0)
        return statusOf(e);
    for (;;) {
        PacketPtr pkt(av_packet_alloc());
        if (!pkt) return FSP_NO_MEMORY;
        int err = av_read_frame(fmt_.get(), pkt.get());
        if (err == AVERROR_EOF) {
            run.reachedEnd = true;
            return FSP_OK;
        }
        if (err < 0) return statusOf(err);
        if (pkt->stream_index != stream_->index) continue;
        if (pkt->pts == AV_NOPTS_VALUE || pkt->dts == AV_NOPTS_VALUE) return FSP_DECODE;
        // The demuxer keeps dts <= pts, and dts only grows: once a packet
        // decodes after the target, it and all later ones display after it.
        if (pkt->dts > target) return FSP_OK;
        run.packets.push_back(std::move(pkt));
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
        if (f->pts == pts) frame = std::move(f);
    }
}

// Decodes the run up to its packet `chosen`, which is all that picture can
// depend on: references come before it in decode order. Pictures that no
// other picture references are skipped unless they are the one wanted.
int Grabber::decode(const Run& run, size_t chosen, FramePtr& frame) {
    avcodec_flush_buffers(dec_.get());
    const int64_t pts = run.packets[chosen]->pts;
    for (size_t i = 0; i <= chosen; ++i) {
        dec_->skip_frame = i == chosen ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        if (!sizes_.allows(*run.packets[i])) return FSP_DECODE;
        int err;
        // EAGAIN: the decoder wants its output taken before it takes more.
        while ((err = avcodec_send_packet(dec_.get(), run.packets[i].get())) == AVERROR(EAGAIN)) {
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

// The packet of the run with the latest presentation at or before the target.
std::optional<size_t> latestAtOrBefore(const Run& run, int64_t target) {
    std::optional<size_t> best;
    for (size_t i = 0; i < run.packets.size(); ++i) {
        int64_t pts = run.packets[i]->pts;
        if (pts <= target && (!best || pts > run.packets[*best]->pts)) best = i;
    }
    return best;
}

int Grabber::run(DecodedPicture& picture) {
    if (int s = open(); s != FSP_OK) return s;
    const int entries = avformat_index_get_entries_count(stream_);
    if (entries == 0) return FSP_NO_FRAME;
    const int64_t firstDts = avformat_index_get_entry(stream_, 0)->timestamp;
    const int64_t target = req_.media_time;
    // A sample that decodes by the target but is not all in the file (a movie
    // cut short) would leave the demuxer's last whole packet to stand for it:
    // another frame, given as this one.
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream_, i);
        if (e->timestamp > target) break;
        if (e->pos < 0 || e->size < 0 || e->pos > src_.size - e->size) return FSP_DECODE;
    }

    Run run;
    std::optional<size_t> chosen;
    int64_t seekTarget = target;
    for (int attempt = 0;; ++attempt) {
        if (int s = readRun(seekTarget, target, run); s != FSP_OK) return s;
        if (run.packets.empty()) return FSP_NO_FRAME;
        chosen = latestAtOrBefore(run, target);
        const AVPacket& key = *run.packets.front();
        // A picture that displays before the sync sample the run starts from
        // (or none at all) belongs to the GOP before it.
        bool needEarlier = !chosen || run.packets[*chosen]->pts < key.pts;
        if (!needEarlier || key.dts <= firstDts || attempt == kMaxSeekRetries) break;
        seekTarget = key.dts - 1;
    }
    if (!chosen) return FSP_NO_FRAME;

    // Past the end of the track's last sample only when asked to hold it.
    if (run.reachedEnd && !req_.hold_last) {
        const AVPacket& pick = *run.packets[*chosen];
        bool isLast = std::none_of(run.packets.begin(), run.packets.end(),
                                   [&](const PacketPtr& p) { return p->pts > pick.pts; });
        // A duration of 0 is unknown (libavformat gives fragments' samples
        // none without probing): the caller's own tables placed the target
        // inside the track, so the span is not held against it.
        if (isLast && pick.duration > 0 && target >= pick.pts + pick.duration) return FSP_NO_FRAME;
    }

    FramePtr frame;
    if (int s = decode(run, *chosen, frame); s != FSP_OK) return s;
    return convert(*frame, picture);
}

// FFmpeg's deprecated full-range ("J") formats are the same layouts; the range
// is set explicitly instead, so swscale must see the plain format.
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

// The output size: the track header's display size; where that is just the
// coded size (FFmpeg's .mov muxer writes it so and leaves the pixel shape to
// 'pasp'), the width is corrected by the pixel aspect ratio instead, so that
// non-square pixels come out square.
//
// A size more than twice or less than half the coded one on either side is
// not a display size but a damaged or hostile header (an 8192x8192 16-bit
// display of a tiny picture took 818 MB and 24 s of CPU): then the coded size
// with the pixel aspect ratio is used, and a pixel aspect ratio beyond 2:1
// either way is ignored.
bool withinTwice(int64_t scaled, int64_t coded) { return scaled <= 2 * coded && 2 * scaled >= coded; }

void outputSize(const fsp_frame_request& req, const AVStream& st, const AVFrame& f, int& w, int& h) {
    w = f.width;
    h = f.height;
    const int64_t dw = req.display_width, dh = req.display_height;
    if (dw > 0 && dh > 0 && (dw != f.width || dh != f.height) && withinTwice(dw, f.width) &&
        withinTwice(dh, f.height)) {
        w = static_cast<int>(dw);
        h = static_cast<int>(dh);
        return;
    }
    AVRational sar = st.sample_aspect_ratio.num > 0 ? st.sample_aspect_ratio : f.sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den && withinTwice(sar.num, sar.den))
        w = static_cast<int>(av_rescale(f.width, sar.num, sar.den));
}

int Grabber::convert(const AVFrame& frame, DecodedPicture& picture) {
    auto srcFormat = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
    if (!desc || frame.width <= 0 || frame.height <= 0) return FSP_DECODE;

    int depth = 0;
    for (int i = 0; i < desc->nb_components; ++i) depth = std::max(depth, desc->comp[i].depth);
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const bool deep = depth > 8;
    AVPixelFormat dstFormat = alpha ? (deep ? AV_PIX_FMT_RGBA64BE : AV_PIX_FMT_RGBA)
                                    : (deep ? AV_PIX_FMT_RGB48BE : AV_PIX_FMT_RGB24);
    int w = 0, h = 0;
    outputSize(req_, *stream_, frame, w, h);
    if (!PictureLimit{}.allows(w, h)) return FSP_BAD_INPUT;

    FramePtr dst(av_frame_alloc());
    if (!dst) return FSP_NO_MEMORY;
    dst->format = dstFormat;
    dst->width = w;
    dst->height = h;
    if (int e = av_frame_get_buffer(dst.get(), 0); e < 0) return statusOf(e);

    AVPixelFormat plain = plainFormat(srcFormat);
    const bool rgbSource = (desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components < 3;
    if (!rgbSource) {
        const int frameSpace = enumValue(frame.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
        const int frameRange = enumValue(frame.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
        const auto cs = static_cast<AVColorSpace>(
            frameSpace != AVCOL_SPC_UNSPECIFIED ? frameSpace
                                                : enumValue(dec_->colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED));
        const auto range = static_cast<AVColorRange>(
            frameRange != AVCOL_RANGE_UNSPECIFIED
                ? frameRange
                : enumValue(dec_->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED));
        picture.fullRange = (range == AVCOL_RANGE_JPEG || isFullRangeFormat(srcFormat)) ? 1 : 0;
        picture.matrix = sws_getCoefficients(swsColorspace(cs));
    }

    // swscale reads the source format from the frame: give it the plain one
    // too.
    FramePtr src(av_frame_clone(&frame));
    if (!src) return FSP_NO_MEMORY;
    src->format = plain;
    picture.rgb = std::move(dst);
    picture.source = std::move(src);
    return FSP_OK;
}

// A scaler for the conversion, one per thread that converts: swscale's own
// slice threads, fed band by band, ran slower than one thread.
SwsPtr makeScaler(const DecodedPicture& picture) {
    const AVFrame& src = *picture.source;
    const AVFrame& dst = *picture.rgb;
    SwsPtr sws(sws_alloc_context());
    if (!sws) return nullptr;
    // FFmpeg's own conversion (its scale filter's default, bicubic), so a grab
    // is pixel for pixel what ffmpeg writes. Full-resolution chroma with exact
    // rounding (SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND) looks better on sharp
    // colour edges, but leaves swscale's fast YUV->RGB path: 25-50 ms more per
    // 1080p frame, a tenth of a grab.
    const int64_t flags = SWS_BICUBIC;
    if (av_opt_set_int(sws.get(), "srcw", src.width, 0) < 0 ||
        av_opt_set_int(sws.get(), "srch", src.height, 0) < 0 ||
        av_opt_set_int(sws.get(), "src_format", src.format, 0) < 0 ||
        av_opt_set_int(sws.get(), "dstw", dst.width, 0) < 0 ||
        av_opt_set_int(sws.get(), "dsth", dst.height, 0) < 0 ||
        av_opt_set_int(sws.get(), "dst_format", dst.format, 0) < 0 ||
        av_opt_set_int(sws.get(), "sws_flags", flags, 0) < 0 ||
        av_opt_set_int(sws.get(), "threads", 1, 0) < 0 ||
        sws_init_context(sws.get(), nullptr, nullptr) < 0)
        return nullptr;
    // RGB output is always full range; brightness 0, contrast and saturation
    // 1.0 in 16.16.
    if (picture.matrix && sws_setColorspaceDetails(sws.get(), picture.matrix, picture.fullRange, picture.matrix,
                                                1, 0, 1 << 16, 1 << 16) < 0)
        return nullptr;
    if (sws_frame_start(sws.get(), picture.rgb.get(), picture.source.get()) < 0 ||
        sws_send_slice(sws.get(), 0, static_cast<unsigned>(src.height)) < 0)
        return nullptr;
    return sws;
}

}  // namespace

RowConverter::~RowConverter() {
    if (sws_) {
        sws_frame_end(sws_);
        sws_freeContext(sws_);
    }
}

bool RowConverter::convert(uint32_t first, uint32_t end) {
    if (!picture_) return true;  // already RGB
    if (!sws_) {
        SwsPtr scaler;
        {
            std::lock_guard lock(picture_->mutex);
            scaler = std::move(picture_->spare);
        }
        if (!scaler) scaler = makeScaler(*picture_);
        if (!scaler) return false;
        sws_ = scaler.release();
    }
    return first < end && sws_receive_slice(sws_, first, end - first) >= 0;
}

uint32_t rowAlignment(const DecodedPicture* picture) { return picture ? picture->alignment : 1; }

void DecodedPictureDeleter::operator()(DecodedPicture* p) const { delete p; }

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

PngSource pngSource(DecodedPicture& picture) {
    const AVFrame& rgb = *picture.rgb;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(rgb.format));
    PngSource source;
    source.width = static_cast<uint32_t>(rgb.width);
    source.height = static_cast<uint32_t>(rgb.height);
    source.channels = desc->nb_components;
    source.bitDepth = desc->comp[0].depth;
    source.stride = static_cast<size_t>(rgb.linesize[0]);
    source.rows = rgb.data[0];
    source.decoded = &picture;
    return source;
}

}  // namespace picture_module
