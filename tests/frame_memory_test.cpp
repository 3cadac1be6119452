// The picture module's own frame buffers against FFmpeg's default: a decoder
// writes its whole aligned, padded picture, so a plane laid out narrower or
// shorter than FFmpeg lays it out would be written past its end.
#include "picture/module/frame_memory.h"

#include "picture/module/ffmpeg_owners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

namespace {

using picture_module::CodecPtr;
using picture_module::FramePtr;

// An opened decoder context, as the grab has it when it asks for a picture.
CodecPtr openDecoder(AVCodecID id, AVPixelFormat format, int width, int height) {
    av_log_set_level(AV_LOG_QUIET);  // ProRes complains of the profile it has not seen yet
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return nullptr;
    CodecPtr c(avcodec_alloc_context3(codec));
    if (!c) return nullptr;
    c->width = width;
    c->height = height;
    c->thread_count = 1;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return nullptr;
    c->pix_fmt = format;
    c->width = c->coded_width = width;
    c->height = c->coded_height = height;
    return c;
}

FramePtr request(AVPixelFormat format, int width, int height) {
    FramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    return f;
}

struct Case {
    AVCodecID codec;
    AVPixelFormat format;
    int width, height;
};

TEST(FrameMemory, PlanesAreLaidOutAsFFmpegLaysThemOutAndStartCleared) {
    const Case cases[] = {
        {AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, 3840, 2160},  // mapped planes
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1080},      // luma mapped, chroma FFmpeg's
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1917, 1079},      // odd sizes, padded up
        {AV_CODEC_ID_PRORES, AV_PIX_FMT_YUVA444P10LE, 1920, 1080},
        {AV_CODEC_ID_DNXHD, AV_PIX_FMT_YUV422P, 1920, 1080},
        {AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, 1440, 1080},
        {AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 64, 36},  // all FFmpeg's
        {AV_CODEC_ID_PNG, AV_PIX_FMT_RGB48BE, 1000, 700},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(avcodec_get_name(k.codec)) + " " + av_get_pix_fmt_name(k.format) + " " +
                     std::to_string(k.width) + "x" + std::to_string(k.height));
        CodecPtr c = openDecoder(k.codec, k.format, k.width, k.height);
        ASSERT_TRUE(c);
        picture_module::FramePool pool;
        FramePtr ours = request(k.format, k.width, k.height);
        FramePtr theirs = request(k.format, k.width, k.height);
        ASSERT_EQ(pool.getBuffer(c.get(), ours.get(), 0), 0);
        ASSERT_EQ(avcodec_default_get_buffer2(c.get(), theirs.get(), 0), 0);
        for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
            EXPECT_EQ(ours->linesize[i], theirs->linesize[i]) << "plane " << i;
            ASSERT_EQ(ours->buf[i] != nullptr, theirs->buf[i] != nullptr) << "plane " << i;
            if (!theirs->buf[i]) continue;
            EXPECT_GE(ours->buf[i]->size, theirs->buf[i]->size) << "plane " << i;
            EXPECT_EQ(ours->data[i], ours->buf[i]->data);
            // Cleared, as FFmpeg's are: a damaged picture shows black, not
            // what the memory held before.
            const uint8_t* p = ours->buf[i]->data;
            const size_t n = ours->buf[i]->size;
            EXPECT_EQ(p[0] | p[n / 2] | p[n - 1], 0) << "plane " << i;
        }
    }
}

TEST(FrameMemory, BuffersAreReusedAndOutliveANewLayout) {
    CodecPtr c = openDecoder(AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1080);
    ASSERT_TRUE(c);
    picture_module::FramePool pool;
    FramePtr first = request(AV_PIX_FMT_YUV420P, 1920, 1080);
    ASSERT_EQ(pool.getBuffer(c.get(), first.get(), 0), 0);
    const uint8_t* luma = first->data[0];
    av_frame_unref(first.get());
    FramePtr again = request(AV_PIX_FMT_YUV420P, 1920, 1080);
    ASSERT_EQ(pool.getBuffer(c.get(), again.get(), 0), 0);
    EXPECT_EQ(again->data[0], luma);  // from the pool, not a new mapping

    // A picture of another size drops the old layout's pools while `again`
    // still holds one of their buffers: it stays whole until released.
    c->width = c->coded_width = 1280;
    c->height = c->coded_height = 720;
    FramePtr smaller = request(AV_PIX_FMT_YUV420P, 1280, 720);
    ASSERT_EQ(pool.getBuffer(c.get(), smaller.get(), 0), 0);
    again->data[0][again->linesize[0] * 1079 + 1919] = 7;
    EXPECT_EQ(again->data[0][again->linesize[0] * 1079 + 1919], 7);
}

TEST(FrameMemory, AllocationsLargeAndSmallComeCleared) {
    for (size_t size : {size_t{100}, size_t{1} << 20, (size_t{50} << 20) + 3}) {
        AVBufferRef* b = picture_module::allocateZeroed(size);
        ASSERT_TRUE(b) << size;
        EXPECT_EQ(b->size, size);
        EXPECT_EQ(b->data[0] | b->data[size / 2] | b->data[size - 1], 0) << size;
        b->data[size - 1] = 1;  // writable to its last byte
        av_buffer_unref(&b);
    }
}

}  // namespace
