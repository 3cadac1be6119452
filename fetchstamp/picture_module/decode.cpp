// Decoding one picture of a movie track with FFmpeg's libraries. The packets
// and the codec's configuration come from the caller's own reading of the
// sample tables and the sample description; a format without an entry in the
// table here goes through FFmpeg's demuxer instead (demux.cpp).
#include "fetchstamp/picture_module/decode.h"

#include "fetchstamp/picture_module/demux.h"
#include "fetchstamp/picture_module/frame_memory.h"
#include "fetchstamp/picture_module/nal_units.h"
#include "fetchstamp/picture_module/status.h"

#include "movie/fourcc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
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

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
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

// What the decoder's pictures may be, and where they come from.
struct PictureMemory {
    PictureLimit limit;
    FramePool pool;
};

// Every picture the decoder holds comes from here, each of its threads too. A
// bitstream may claim any size its sample description does not (a 3 KB movie
// described as 64x36 asked for 7040x6191 pictures, 342 MB of references
// before it failed): such a picture is refused before it is allocated.
int boundedBuffer(AVCodecContext* c, AVFrame* f, int flags) {
    auto* memory = static_cast<PictureMemory*>(c->opaque);
    if (!memory || !memory->limit.allows(f->width, f->height)) return AVERROR_INVALIDDATA;
    return memory->pool.getBuffer(c, f, flags);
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

// Each frame thread holds a packet of its own and, in H.264 and HEVC, a copy
// of it without its emulation prevention bytes: two packets a thread. Frame
// threads are as many as this holds for the run's largest packet, at least
// one: 60 packets of 60 MiB (legal H.264, padded with filler data) had taken
// 1.17 GB on 8 threads.
constexpr uint64_t kPacketMemory = uint64_t{32} << 20;

int decoderThreads(AVCodecID codec, bool intraOnly, uint64_t largestPacket) {
    const int cores = std::max(1, av_cpu_count());
    if (intraOnly) return std::min(cores, kMaxSliceThreads);
    const int wanted = codec == AV_CODEC_ID_HEVC ? std::min(cores, kMaxHEVCThreads) : std::min(2 * cores, kMaxFrameThreads);
    const uint64_t fit = kPacketMemory / std::max<uint64_t>(1, 2 * largestPacket);
    return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(wanted)));
}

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

// The formats decoded from the caller's packets: those whose decoders need
// nothing of the sample description beyond what the request carries.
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

// No single packet or configuration larger: a sample of 64 MiB is an 8K
// picture at 30 bits a pixel, uncompressed.
constexpr uint32_t kMaxPacketSize = uint32_t{64} << 20;
constexpr uint32_t kMaxExtradata = uint32_t{16} << 20;
// The parameter sets of H.264 and HEVC (at most 32 SPSs and 256 PPSs of some
// hundred bytes each; VPSs, SPSs, PPSs and SEI in an hvcC) come nowhere near.
constexpr uint32_t kMaxParameterSets = uint32_t{1} << 20;

std::optional<NalCodec> nalCodec(AVCodecID id) {
    if (id == AV_CODEC_ID_H264) return NalCodec::h264;
    if (id == AV_CODEC_ID_HEVC) return NalCodec::hevc;
    return std::nullopt;
}

}  // namespace

uint64_t pictureBytesBound(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return kMaxPacketSize;
    return std::min<uint64_t>(kMaxPacketSize, (uint64_t{1} << 20) + 8 * (2 * uint64_t{width}) * (2 * uint64_t{height}));
}

namespace {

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

// The codec parameters FFmpeg's own demuxer derives from the same sample
// description: the tag as stored, the coded size (MJPEG tells two fields
// in one sample from it), the configuration bytes, field order, colour and
// pixel shape. Colour codes FFmpeg has no name for are unspecified.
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
    if (c.has_colour) {
        const int p = static_cast<int>(std::min<uint32_t>(c.primaries, INT_MAX));
        const int t = static_cast<int>(std::min<uint32_t>(c.transfer, INT_MAX));
        const int m = static_cast<int>(std::min<uint32_t>(c.matrix, INT_MAX));
        par.color_primaries = av_color_primaries_name(static_cast<AVColorPrimaries>(p))
                                  ? static_cast<AVColorPrimaries>(p) : AVCOL_PRI_UNSPECIFIED;
        par.color_trc = av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(t))
                            ? static_cast<AVColorTransferCharacteristic>(t) : AVCOL_TRC_UNSPECIFIED;
        par.color_space = av_color_space_name(static_cast<AVColorSpace>(m)) ? static_cast<AVColorSpace>(m)
                                                                             : AVCOL_SPC_UNSPECIFIED;
    }
    if (c.full_range == 0) par.color_range = AVCOL_RANGE_MPEG;
    if (c.full_range == 1) par.color_range = AVCOL_RANGE_JPEG;
    if (c.pixel_aspect_h > 0 && c.pixel_aspect_v > 0)
        par.sample_aspect_ratio = AVRational{static_cast<int>(c.pixel_aspect_h), static_cast<int>(c.pixel_aspect_v)};
    return FSP_OK;
}

// The RGB picture's shape, which follows from the decoded picture's.
struct RgbShape {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    bool operator==(const RgbShape&) const = default;
};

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
    void start(const RgbShape& shape) {
        if (started_) return;
        started_ = true;
        try {
            maker_ = std::thread([this, shape] {
                made_ = make(shape);
                if (made_) touch(*made_);
            });
        } catch (const std::system_error&) {
        }
    }

    // The picture made, if it has `shape`.
    FramePtr take(const RgbShape& shape) {
        if (maker_.joinable()) maker_.join();
        if (!made_ || RgbShape{static_cast<AVPixelFormat>(made_->format), made_->width, made_->height} != shape)
            return nullptr;
        return std::move(made_);
    }

    // Rows aligned and padded as av_frame_get_buffer makes them.
    static FramePtr make(const RgbShape& shape) {
        FramePtr f(av_frame_alloc());
        if (!f) return nullptr;
        f->format = shape.format;
        f->width = shape.width;
        f->height = shape.height;
        int linesize[4] = {};
        if (av_image_fill_linesizes(linesize, shape.format, shape.width) < 0) return nullptr;
        constexpr int kAlign = 64;
        const size_t stride = (static_cast<size_t>(linesize[0]) + kAlign - 1) / kAlign * kAlign;
        if (stride > INT_MAX) return nullptr;
        f->buf[0] = allocateZeroed(stride * static_cast<size_t>(shape.height) + 16 + kAlign - 1);
        if (!f->buf[0]) return nullptr;
        f->data[0] = f->buf[0]->data;
        f->linesize[0] = static_cast<int>(stride);
        f->extended_data = f->data;
        return f;
    }

    // Writes a byte of every page, which is what faults it in.
    static void touch(AVFrame& f) {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0 || !f.buf[0]) return;
        volatile uint8_t* p = f.buf[0]->data;
        for (size_t at = 0; at < f.buf[0]->size; at += static_cast<size_t>(page)) p[at] = 0;
    }

private:
    bool started_ = false;
    std::thread maker_;
    FramePtr made_;
};

// n bytes at `offset` of the file, as it is now; false where it has fewer.
// Inlined so that fortify sees the size of a buffer allocated by the caller.
[[gnu::always_inline]] inline bool readAt(int fd, uint64_t offset, size_t n, uint8_t* out) {
    for (size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// One sample's bytes, read through a window of 64 KiB: walking its NAL
// units costs a read a window, not one a unit, and a length that passes over
// megabytes of filler passes over them unread.
class SampleFile {
public:
    static constexpr size_t kWindow = 64 * 1024;

    SampleFile(int fd, uint64_t offset, uint64_t size, std::vector<uint8_t>& window)
        : fd_(fd), offset_(offset), size_(size), window_(window) {
        window_.resize(kWindow);
    }

    // n bytes at `at` of the sample.
    bool read(uint64_t at, uint64_t n, uint8_t* out) {
        if (at > size_ || n > size_ - at) return false;
        if (at >= windowAt_ && at - windowAt_ <= windowSize_ && n <= windowSize_ - (at - windowAt_)) {
            std::memcpy(out, window_.data() + (at - windowAt_), static_cast<size_t>(n));
            return true;
        }
        if (n >= kWindow) return readAt(fd_, offset_ + at, static_cast<size_t>(n), out);
        windowAt_ = at;
        windowSize_ = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - at));
        if (!readAt(fd_, offset_ + at, windowSize_, window_.data())) {
            windowSize_ = 0;
            return false;
        }
        std::memcpy(out, window_.data(), static_cast<size_t>(n));
        return true;
    }

private:
    int fd_;
    uint64_t offset_, size_;
    std::vector<uint8_t>& window_;
    uint64_t windowAt_ = 0;
    size_t windowSize_ = 0;
};

// A packet of H.264 or HEVC that FFmpeg's demuxer read whole, without its
// filler data: what the decoder holds of it. Held to `bound` as ours are.
int withoutFiller(const NalLayout& layout, uint64_t bound, PacketPtr& p) {
    const uint8_t* data = p->data;
    const auto size = static_cast<uint64_t>(p->size);
    // keptParts peeks only inside the packet.
    auto peek = [&](uint64_t at, size_t n, uint8_t* to) {
        std::memcpy(to, data + at, n);
        return true;
    };
    uint64_t kept = 0;
    (void)keptParts(layout, size, peek, [&](uint64_t, uint64_t n) { kept += n; });
    if (kept > bound) return FSP_DECODE;
    if (kept == size) return FSP_OK;
    PacketPtr small(av_packet_alloc());
    if (!small || av_new_packet(small.get(), static_cast<int>(kept)) < 0 || av_packet_copy_props(small.get(), p.get()) < 0)
        return FSP_NO_MEMORY;
    uint64_t filled = 0;
    (void)keptParts(layout, size, peek, [&](uint64_t at, uint64_t n) {
        std::memcpy(small->data + filled, data + at, static_cast<size_t>(n));
        filled += n;
    });
    p = std::move(small);
    return FSP_OK;
}

class Grabber {
public:
    explicit Grabber(const fsp_frame_request& req) : req_(req) {}

    int run(DecodedPicture& picture);

private:
    int runDemuxed(DecodedPicture& picture);
    // Reads H.264 and HEVC samples as NAL units where the configuration says how.
    void useNalUnits(const AVCodecParameters& par);
    int openDecoder(const AVCodecParameters& par, AVRational timeBase, uint64_t largestPacket);
    int readPacket(const fsp_packet& p, PacketPtr& out);
    // Decodes packets 0 to `shown` as next(i, packet) hands them over.
    template <typename Next>
    int decode(size_t shown, int64_t pts, Next&& next, FramePtr& frame);
    int receive(int64_t pts, FramePtr& frame);
    int convert(const AVFrame& frame, DecodedPicture& picture);
    RgbShape rgbShape(const AVFrame& frame) const;

    const fsp_frame_request& req_;
    RgbInAdvance rgbAhead_;
    PictureMemory memory_;  // outlives the decoder, which calls on it
    std::unique_ptr<AVCodecContext, CodecCloser> dec_;
    AVRational pixelAspect_{0, 1};
    bool intraOnly_ = false;
    int64_t fileSize_ = 0;
    SizeWatch sizes_;
    // H.264 and HEVC in NAL units: their filler is not read, and what is read
    // is held to what a picture can take.
    std::optional<NalLayout> nal_;
    uint64_t pictureBound_ = kMaxPacketSize;
    std::vector<uint8_t> window_;
};

int Grabber::openDecoder(const AVCodecParameters& par, AVRational timeBase, uint64_t largestPacket) {
    const AVCodec* codec = avcodec_find_decoder(par.codec_id);
    if (!codec) return FSP_DECODE;
    memory_.limit = PictureLimit{req_.coded_width, req_.coded_height};
    if (int e = sizes_.open(par, memory_.limit); e != FSP_OK) return e;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id);
    intraOnly_ = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    // Threads may be fewer than wanted (a limit on the user's processes, on
    // memory for their stacks): then with half as many, down to one.
    for (int threads = decoderThreads(codec->id, intraOnly_, largestPacket);; threads /= 2) {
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
        dec_->thread_type = intraOnly_ ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
        const int e = avcodec_open2(dec_.get(), codec, nullptr);
        if (e >= 0) return FSP_OK;
        if (threads <= 1 || (e != AVERROR(EAGAIN) && e != AVERROR(ENOMEM))) return statusOf(e);
    }
}

// One sample, read just before it is sent: the caller's tables placed it
// inside the file, but the file is read as it is now. Of H.264 and HEVC, the
// NAL units but filler data, walked twice (to size the packet, then to fill
// it), so that nothing is held for the filler.
int Grabber::readPacket(const fsp_packet& p, PacketPtr& out) {
    if (p.offset > static_cast<uint64_t>(fileSize_) || p.size > static_cast<uint64_t>(fileSize_) - p.offset)
        return FSP_DECODE;
    if (!nal_ && p.size > kMaxPacketSize) return FSP_DECODE;
    SampleFile file(req_.fd, p.offset, p.size, window_);
    auto peek = [&](uint64_t at, size_t n, uint8_t* to) { return file.read(at, n, to); };
    uint64_t size = p.size;
    if (nal_) {
        size = 0;
        if (!keptParts(*nal_, p.size, peek, [&](uint64_t, uint64_t n) { size += n; })) return FSP_DECODE;
        if (size > pictureBound_) return FSP_DECODE;
    }
    out.reset(av_packet_alloc());
    if (!out) return FSP_NO_MEMORY;
    // Allocated here, where the compiler sees its size, so that fortify checks
    // each read against it (av_new_packet's buffer it cannot see).
    const size_t n = static_cast<size_t>(size);
    auto* data = static_cast<uint8_t*>(av_malloc(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) return FSP_NO_MEMORY;
    std::memset(data + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    bool ok = true;
    if (nal_) {
        // The file may have changed since the first walk: no more than sized.
        uint64_t filled = 0;
        const bool walked = keptParts(*nal_, p.size, peek, [&](uint64_t at, uint64_t part) {
            ok = ok && part <= size - filled && file.read(at, part, data + filled);
            if (ok) filled += part;
        });
        ok = ok && walked && filled == size;
    } else {
        ok = readAt(req_.fd, p.offset, n, data);
    }
    if (!ok) {
        av_free(data);
        return FSP_DECODE;
    }
    if (int e = av_packet_from_data(out.get(), data, static_cast<int>(n)); e < 0) {
        av_free(data);
        return statusOf(e);
    }
    out->pts = p.pts;
    out->dts = p.dts;
    out->duration = p.duration;
    if (p.key) out->flags |= AV_PKT_FLAG_KEY;
    return FSP_OK;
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
            if (const RgbShape shape = rgbShape(*f); shape.format != AV_PIX_FMT_NONE) rgbAhead_.start(shape);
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

void Grabber::useNalUnits(const AVCodecParameters& par) {
    const auto codec = nalCodec(par.codec_id);
    if (!codec || !par.extradata || par.extradata_size <= 0) return;
    nal_ = nalLayout(*codec, {par.extradata, static_cast<size_t>(par.extradata_size)});
    pictureBound_ = pictureBytesBound(req_.coded_width, req_.coded_height);
}

int Grabber::runDemuxed(DecodedPicture& picture) {
    DemuxedRun run;
    if (int s = demuxRun(req_, fileSize_, run); s != FSP_OK) return s;
    useNalUnits(*run.codec);
    if (int s = openDecoder(*run.codec, run.timeBase, run.largestPacket); s != FSP_OK) return s;
    pixelAspect_ = run.pixelAspect;
    FramePtr frame;
    auto next = [&](size_t i, PacketPtr& p) {
        const int s = runPacket(run, i, p);
        return s == FSP_OK && nal_ ? withoutFiller(*nal_, pictureBound_, p) : s;
    };
    if (int s = decode(run.shown, run.shownPts, next, frame); s != FSP_OK) return s;
    return convert(*frame, picture);
}

int Grabber::run(DecodedPicture& picture) {
    struct stat st{};
    if (req_.fd < 0 || ::fstat(req_.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FSP_BAD_INPUT;
    fileSize_ = static_cast<int64_t>(st.st_size);
    const AVCodecID id = req_.packets ? ownCodec(req_.codec) : AV_CODEC_ID_NONE;
    if (id == AV_CODEC_ID_NONE) return runDemuxed(picture);

    if (req_.packet_count == 0 || req_.shown >= req_.packet_count) return FSP_BAD_INPUT;
    if (req_.media_time_scale == 0 || req_.media_time_scale > INT_MAX) return FSP_BAD_INPUT;
    ParametersPtr par;
    if (int s = ownParameters(req_.codec, id, par); s != FSP_OK) return s;
    useNalUnits(*par);
    uint64_t largest = 0;
    for (uint32_t i = 0; i <= req_.shown; ++i) largest = std::max<uint64_t>(largest, req_.packets[i].size);
    if (int s = openDecoder(*par, AVRational{1, static_cast<int>(req_.media_time_scale)}, largest); s != FSP_OK)
        return s;
    pixelAspect_ = par->sample_aspect_ratio;
    FramePtr frame;
    auto next = [&](size_t i, PacketPtr& p) { return readPacket(req_.packets[i], p); };
    if (int s = decode(req_.shown, req_.packets[req_.shown].pts, next, frame); s != FSP_OK) return s;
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

void outputSize(const fsp_frame_request& req, AVRational pixelAspect, const AVFrame& f, int& w, int& h) {
    w = f.width;
    h = f.height;
    const int64_t dw = req.display_width, dh = req.display_height;
    if (dw > 0 && dh > 0 && (dw != f.width || dh != f.height) && withinTwice(dw, f.width) &&
        withinTwice(dh, f.height)) {
        w = static_cast<int>(dw);
        h = static_cast<int>(dh);
        return;
    }
    AVRational sar = pixelAspect.num > 0 ? pixelAspect : f.sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den && withinTwice(sar.num, sar.den))
        w = static_cast<int>(av_rescale(f.width, sar.num, sar.den));
}

// RGB at 8 or 16 bits, with alpha where the source has it; none for a
// picture without a format or beyond the caps.
RgbShape Grabber::rgbShape(const AVFrame& frame) const {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (!desc || frame.width <= 0 || frame.height <= 0) return {};
    int depth = 0;
    for (int i = 0; i < desc->nb_components; ++i) depth = std::max(depth, desc->comp[i].depth);
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const bool deep = depth > 8;
    RgbShape shape;
    outputSize(req_, pixelAspect_, frame, shape.width, shape.height);
    if (!PictureLimit{}.allows(shape.width, shape.height)) return {};
    shape.format = alpha ? (deep ? AV_PIX_FMT_RGBA64BE : AV_PIX_FMT_RGBA) : (deep ? AV_PIX_FMT_RGB48BE : AV_PIX_FMT_RGB24);
    return shape;
}

int Grabber::convert(const AVFrame& frame, DecodedPicture& picture) {
    auto srcFormat = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
    if (!desc || frame.width <= 0 || frame.height <= 0) return FSP_DECODE;
    const RgbShape shape = rgbShape(frame);
    if (shape.format == AV_PIX_FMT_NONE) return FSP_BAD_INPUT;

    FramePtr dst = rgbAhead_.take(shape);
    if (!dst) dst = RgbInAdvance::make(shape);
    if (!dst) return FSP_NO_MEMORY;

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
