// FFmpeg's QuickTime demuxer, dlopen'ed by its soname from the system's
// library path (never a path from the input or the environment), through a
// table of the few functions used. The edit list is ours to apply: the demuxer
// is opened with ignore_editlist, so packet times are raw composition times
// (decode time + ctts) in media units, and the caller passes the media time it
// computed from the track's edits.
#include "picture/module/demux.h"

#include "picture/module/nal_units.h"
#include "picture/module/picture_limits.h"
#include "picture/module/status.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/macros.h>
}

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace picture_module {
namespace {

// The functions of libavformat this file calls, by the library whose ABI
// our headers describe.
struct AvFormat {
    decltype(&::avformat_version) version;
    decltype(&::avformat_alloc_context) allocContext;
    decltype(&::avformat_open_input) openInput;
    decltype(&::avformat_close_input) closeInput;
    decltype(&::av_find_input_format) findInputFormat;
    decltype(&::avio_alloc_context) ioAllocContext;
    decltype(&::avio_context_free) ioContextFree;
    decltype(&::av_seek_frame) seekFrame;
    decltype(&::av_read_frame) readFrame;
    decltype(&::avformat_index_get_entries_count) indexEntries;
    decltype(&::avformat_index_get_entry) indexEntry;
};

#ifdef FETCHSTAMP_FFMPEG_STATIC
// Linked into the module with the decoders: the system's libavformat would
// bring the system's libavcodec along.
const AvFormat* avformat() {
    static constexpr AvFormat linked{::avformat_version,        ::avformat_alloc_context,
                                     ::avformat_open_input,     ::avformat_close_input,
                                     ::av_find_input_format,    ::avio_alloc_context,
                                     ::avio_context_free,       ::av_seek_frame,
                                     ::av_read_frame,           ::avformat_index_get_entries_count,
                                     ::avformat_index_get_entry};
    return &linked;
}
#else
constexpr const char* kSoname = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// Loaded once and kept: nullptr where it is missing or not the version our
// headers describe.
const AvFormat* avformat() {
    static std::once_flag once;
    static std::optional<AvFormat> loaded;
    std::call_once(once, [] {
        void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        AvFormat f{};
        bool all = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)> >(::dlsym(h, name));
            all = all && fn;
        };
        bind(f.version, "avformat_version");
        bind(f.allocContext, "avformat_alloc_context");
        bind(f.openInput, "avformat_open_input");
        bind(f.closeInput, "avformat_close_input");
        bind(f.findInputFormat, "av_find_input_format");
        bind(f.ioAllocContext, "avio_alloc_context");
        bind(f.ioContextFree, "avio_context_free");
        bind(f.seekFrame, "av_seek_frame");
        bind(f.readFrame, "av_read_frame");
        bind(f.indexEntries, "avformat_index_get_entries_count");
        bind(f.indexEntry, "avformat_index_get_entry");
        if (!all || AV_VERSION_MAJOR(f.version()) != LIBAVFORMAT_VERSION_MAJOR) {
            ::dlclose(h);
            return;
        }
        loaded = f;
    });
    return loaded ? &*loaded : nullptr;
}
#endif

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

constexpr int kIOBufferSize = 64 * 1024;

// What FFmpeg's mov demuxer (libavformat 59) keeps of a track before the
// first packet: its tables as read (here every entry counted as the largest,
// stsc's 12 bytes) and, for each sample, an index entry of 24 bytes and a
// composition offset entry of 8. 2^21 samples with a table entry a sample
// each took 205 MB. A track whose index would pass this is refused before the
// demuxer reads it: the grab's 64 MB hold the demuxer itself too.
constexpr uint64_t kIndexBytesPerSample = 32;
constexpr uint64_t kIndexBytesPerEntry = 12;
constexpr uint64_t kMaxIndexBytes = uint64_t{32} << 20;

bool indexFits(const fsp_frame_request& req) {
    constexpr uint64_t kMaxSamples = kMaxIndexBytes / kIndexBytesPerSample;
    constexpr uint64_t kMaxEntries = kMaxIndexBytes / kIndexBytesPerEntry;
    return req.sample_count <= kMaxSamples && req.table_entries <= kMaxEntries &&
           req.sample_count * kIndexBytesPerSample + req.table_entries * kIndexBytesPerEntry <= kMaxIndexBytes;
}

// Seeking lands on the last sync sample whose decode time is at or before the
// target; with reordering, that sample may display after the target, and then
// the sync sample before it is tried. Each retry moves back by one GOP.
constexpr int kMaxSeekRetries = 16;

}  // namespace

class Demuxer {
public:
    Demuxer(const fsp_frame_request& req, int64_t fileSize, const AvFormat& av)
        : req_(req), av_(av), src_{req.fd, fileSize, 0, {}} {}
    ~Demuxer() {
        if (fmt_) av_.closeInput(&fmt_);
        if (io_) {
            av_freep(&io_->buffer);  // avio may have replaced the buffer we gave it
            av_.ioContextFree(&io_);
        }
    }
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    int run(DemuxedRun& out);
    int packet(size_t i, PacketPtr& out);

private:
    // What the first read keeps of a packet: its bytes are read again as the
    // decoder takes it.
    struct Times {
        int64_t pts, dts, duration;
    };
    struct Run {
        std::vector<Times> packets;
        uint64_t largest = 0;
        bool reachedEnd = false;  // the track's last packet is among them
    };
    int open();
    int readRun(int64_t seekTarget, int64_t target, Run& run);
    int readPacket(PacketPtr& out);

    const fsp_frame_request& req_;
    const AvFormat& av_;
    FdSource src_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* fmt_ = nullptr;
    AVStream* stream_ = nullptr;
    // The run chosen: where it is sought, and its packets' times.
    int64_t seekTarget_ = 0;
    std::vector<Times> run_;
    size_t next_ = 0;
};

void DemuxerDeleter::operator()(Demuxer* d) const { delete d; }

int Demuxer::open() {
    if (!indexFits(req_)) return FSP_NO_MEMORY;
    // Offsets past the file are nobody's boxes; the list is the caller's,
    // one per track at most.
    if (req_.hidden_boxes) {
        constexpr uint32_t kMaxHidden = 1 << 16;
        const uint32_t n = std::min(req_.hidden_box_count, kMaxHidden);
        const auto size = static_cast<uint64_t>(src_.size);
        for (uint32_t i = 0; i < n; ++i)
            if (size >= 8 && req_.hidden_boxes[i] <= size - 8) src_.hidden.push_back(req_.hidden_boxes[i]);
        std::sort(src_.hidden.begin(), src_.hidden.end());
    }

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (!buffer) return FSP_NO_MEMORY;
    io_ = av_.ioAllocContext(buffer, kIOBufferSize, 0, &src_, readFd, nullptr, seekFd);
    if (!io_) {
        av_free(buffer);
        return FSP_NO_MEMORY;
    }

    AVFormatContext* fmt = av_.allocContext();
    if (!fmt) return FSP_NO_MEMORY;
    fmt->pb = io_;
    // No parser: a movie's samples are whole pictures already, and a parser
    // unescapes each packet into a buffer of its size (34 MiB more for a
    // sample of 32 MiB of filler).
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_NOPARSE;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "ignore_editlist", "1", 0);
    // The movie layer has already read the file as a QuickTime movie: no probe.
    int err = av_.openInput(&fmt, nullptr, av_.findInputFormat("mov"), &opts);
    av_dict_free(&opts);
    if (err < 0) return statusOf(err);  // avformat_open_input freed fmt
    fmt_ = fmt;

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
    if (stream_->time_base.num != 1 || static_cast<uint32_t>(stream_->time_base.den) != req_.media_time_scale)
        return FSP_BAD_INPUT;  // we and FFmpeg disagree about the media's clock
    return FSP_OK;
}

// The stream's next packet; AVERROR_EOF at its end.
int Demuxer::readPacket(PacketPtr& out) {
    for (;;) {
        out.reset(av_packet_alloc());
        if (!out) return AVERROR(ENOMEM);
        if (int err = av_.readFrame(fmt_, out.get()); err < 0) return err;
        if (out->stream_index == stream_->index) return 0;
    }
}

int Demuxer::readRun(int64_t seekTarget, int64_t target, Run& run) {
    run = Run{};
    if (int e = av_.seekFrame(fmt_, stream_->index, seekTarget, AVSEEK_FLAG_BACKWARD); e < 0) return statusOf(e);
    for (;;) {
        PacketPtr pkt;
        int err = readPacket(pkt);
        if (err == AVERROR_EOF) {
            run.reachedEnd = true;
            return FSP_OK;
        }
        if (err < 0) return statusOf(err);
        if (pkt->pts == AV_NOPTS_VALUE || pkt->dts == AV_NOPTS_VALUE) return FSP_DECODE;
        // The demuxer keeps dts <= pts, and dts only grows: once a packet
        // decodes after the target, it and all later ones display after it.
        if (pkt->dts > target) return FSP_OK;
        run.packets.push_back({pkt->pts, pkt->dts, pkt->duration});
        run.largest = std::max(run.largest, static_cast<uint64_t>(pkt->size));
    }
}

// The packet of the run with the latest presentation at or before the target.
template <typename Packets>
std::optional<size_t> latestAtOrBefore(const Packets& packets, int64_t target) {
    std::optional<size_t> best;
    for (size_t i = 0; i < packets.size(); ++i) {
        int64_t pts = packets[i].pts;
        if (pts <= target && (!best || pts > packets[*best].pts)) best = i;
    }
    return best;
}

int Demuxer::run(DemuxedRun& out) {
    if (int s = open(); s != FSP_OK) return s;
    const int entries = av_.indexEntries(stream_);
    if (entries == 0) return FSP_NO_FRAME;
    const int64_t firstDts = av_.indexEntry(stream_, 0)->timestamp;
    const int64_t target = req_.media_time;
    // A sample that decodes by the target but is not all in the file (a movie
    // cut short) would leave the demuxer's last whole packet to stand for it:
    // another frame, given as this one. A sample larger than any picture can
    // take is refused before the demuxer reads it (but H.264's and HEVC's,
    // whose filler the decoder passes over).
    const AVCodecID codec = stream_->codecpar->codec_id;
    const bool nal = codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;
    const uint64_t bound = pictureBytesBound(req_.coded_width, req_.coded_height);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = av_.indexEntry(stream_, i);
        if (e->timestamp > target) break;
        if (e->pos < 0 || e->size < 0 || e->pos > src_.size - e->size) return FSP_DECODE;
        if (!nal && static_cast<uint64_t>(e->size) > bound) return FSP_DECODE;
    }

    Run run;
    std::optional<size_t> chosen;
    int64_t seekTarget = target;
    for (int attempt = 0;; ++attempt) {
        if (int s = readRun(seekTarget, target, run); s != FSP_OK) return s;
        if (run.packets.empty()) return FSP_NO_FRAME;
        chosen = latestAtOrBefore(run.packets, target);
        const Times& key = run.packets.front();
        // A picture that displays before the sync sample the run starts from
        // (or none at all) belongs to the GOP before it.
        bool needEarlier = !chosen || run.packets[*chosen].pts < key.pts;
        if (!needEarlier || key.dts <= firstDts || attempt == kMaxSeekRetries) break;
        seekTarget = key.dts - 1;
    }
    if (!chosen) return FSP_NO_FRAME;

    // Past the end of the track's last sample only when asked to hold it.
    if (run.reachedEnd && !req_.hold_last) {
        const Times& pick = run.packets[*chosen];
        bool isLast = std::none_of(run.packets.begin(), run.packets.end(),
                                   [&](const Times& p) { return p.pts > pick.pts; });
        // A duration of 0 is unknown (libavformat gives fragments' samples
        // none without probing): the caller's own tables placed the target
        // inside the track, so the span is not held against it.
        if (isLast && pick.duration > 0 && target >= pick.pts + pick.duration) return FSP_NO_FRAME;
    }

    // An avcC or hvcC only as far as its own fields go: the decoder's
    // contexts would each copy what follows (codec_parameters.cpp).
    AVCodecParameters& par = *stream_->codecpar;
    if (nal && par.extradata && par.extradata_size > 0) {
        const NalCodec nalCodec = codec == AV_CODEC_ID_H264 ? NalCodec::h264 : NalCodec::hevc;
        par.extradata_size = static_cast<int>(
            configurationSize(nalCodec, {par.extradata, static_cast<size_t>(par.extradata_size)}));
    }
    out.codec.reset(avcodec_parameters_alloc());
    if (!out.codec) return FSP_NO_MEMORY;
    if (int e = avcodec_parameters_copy(out.codec.get(), stream_->codecpar); e < 0) return statusOf(e);
    out.timeBase = stream_->time_base;
    out.pixelAspect = stream_->sample_aspect_ratio;
    run.packets.resize(*chosen + 1);  // nothing after the one shown is sent
    out.shown = *chosen;
    out.shownPts = run.packets[*chosen].pts;
    out.largestPacket = run.largest;
    seekTarget_ = seekTarget;
    run_ = std::move(run.packets);
    next_ = 0;
    return FSP_OK;
}

// The run's packets read again, in order, each checked to be the one the
// first read found.
int Demuxer::packet(size_t i, PacketPtr& out) {
    if (i != next_ || i >= run_.size()) return FSP_BAD_INPUT;
    if (i == 0) {
        if (int e = av_.seekFrame(fmt_, stream_->index, seekTarget_, AVSEEK_FLAG_BACKWARD); e < 0)
            return statusOf(e);
    }
    if (int err = readPacket(out); err < 0) return err == AVERROR_EOF ? FSP_DECODE : statusOf(err);
    const Times& t = run_[i];
    if (out->pts != t.pts || out->dts != t.dts) return FSP_DECODE;
    ++next_;
    return FSP_OK;
}

int demuxRun(const fsp_frame_request& request, int64_t fileSize, DemuxedRun& out) {
    const AvFormat* av = avformat();
    if (!av) return FSP_DECODE;
    out.source.reset(new Demuxer(request, fileSize, *av));
    return out.source->run(out);
}

int runPacket(DemuxedRun& run, size_t i, PacketPtr& out) {
    return run.source ? run.source->packet(i, out) : FSP_BAD_INPUT;
}

}  // namespace picture_module
