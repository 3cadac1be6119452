// The decode floor of a frame grab: what FFmpeg's own libraries, linked
// directly, take to decode the one frame shown at a time and nothing else.
// The packets from the sync sample before it up to the frame itself, pictures
// that nothing references skipped, no conversion, no PNG. The frame grab's
// module does all of this too, plus its own loading, conversion and encode.
//
//   decode-floor MOVIE SECONDS THREADS
//
// Prints nothing (with FLOOR_TIMES set in the environment, the milliseconds of
// opening, reading the packets and decoding them); exit status 0 when the
// frame was decoded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto clock = std::chrono::steady_clock::now();
    auto lap = [&] {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - clock).count();
        clock = now;
        return ms;
    };
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "ignore_editlist", "1", 0);  // as the grab: times are raw composition times
    if (avformat_open_input(&fmt, argv[1], nullptr, &opts) < 0) return 1;
    av_dict_free(&opts);
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return 1;
    AVStream* st = fmt->streams[v];
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != v) fmt->streams[i]->discard = AVDISCARD_ALL;

    // The target in media units: the earliest composition time (of the first
    // few packets) plus the seconds, as the usual single edit maps them.
    int64_t minPts = INT64_MAX;
    AVPacket* pkt = av_packet_alloc();
    for (int n = 0; n < 16 && av_read_frame(fmt, pkt) >= 0; ++n) {
        if (pkt->stream_index == v && pkt->pts != AV_NOPTS_VALUE && pkt->pts < minPts) minPts = pkt->pts;
        av_packet_unref(pkt);
    }
    if (minPts == INT64_MAX) return 1;
    const int64_t target = minPts + av_rescale_q(static_cast<int64_t>(std::atof(argv[2]) * 1e6 + 0.5),
                                                 AVRational{1, 1000000}, st->time_base);

    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->pkt_timebase = st->time_base;
    dec->thread_count = std::atoi(argv[3]);
    const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id);
    const bool intra = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    dec->thread_type = intra ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec, codec, nullptr) < 0) return 1;
    const double opened = lap();

    // Seek back to the sync sample at or before the target; one GOP further
    // when a picture of the run displays before its first.
    std::vector<AVPacket*> run;
    int64_t seekTo = target;
    for (int attempt = 0; attempt < 16; ++attempt) {
        for (AVPacket* p : run) av_packet_free(&p);
        run.clear();
        if (av_seek_frame(fmt, v, seekTo, AVSEEK_FLAG_BACKWARD) < 0) return 1;
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index != v) {
                av_packet_unref(pkt);
                continue;
            }
            if (pkt->dts > target) {
                av_packet_unref(pkt);
                break;
            }
            run.push_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
        if (run.empty()) return 1;
        int64_t best = INT64_MIN;
        for (AVPacket* p : run)
            if (p->pts <= target && p->pts > best) best = p->pts;
        if (best != INT64_MIN && best >= run.front()->pts) break;
        seekTo = run.front()->dts - 1;
    }
    size_t chosen = 0;
    for (size_t i = 0; i < run.size(); ++i)
        if (run[i]->pts <= target && run[i]->pts > run[chosen]->pts) chosen = i;
    if (run[chosen]->pts > target) chosen = 0;

    const double read = lap();
    AVFrame* frame = av_frame_alloc();
    bool got = false;
    const int64_t want = run[chosen]->pts;
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            if (frame->pts == want) got = true;
            av_frame_unref(frame);
        }
    };
    for (size_t i = 0; i <= chosen && !got; ++i) {
        dec->skip_frame = i == chosen ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        while (avcodec_send_packet(dec, run[i]) == AVERROR(EAGAIN)) drain();
        drain();
    }
    if (!got) {
        avcodec_send_packet(dec, nullptr);
        drain();
    }
    if (std::getenv("FLOOR_TIMES"))
        std::fprintf(stderr, "open %.1f  read %zu packets %.1f  decode %.1f ms\n", opened, run.size(), read, lap());
    // Exits without freeing, as a short-lived tool may.
    return got ? 0 : 1;
}
