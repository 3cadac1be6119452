/* The C interface between Fetchstamp and its picture module
 * (fetchstamp-picture.so), which alone links FFmpeg and zlib.
 * Fetchstamp loads the module with dlopen for "-framegrab" only, so the other
 * modes keep the start-up cost of an empty process.
 *
 * Versioning: the module exports one function whose name carries the ABI
 * version. An incompatible change raises FETCHSTAMP_PICTURE_ABI_VERSION, which
 * renames it, so a stale module is simply not found instead of being called
 * wrongly. Within one version, fields are only ever appended; `size` says how
 * much of a table its writer knew. An appended field starts where the table
 * ended, never in its padding: the layouts below have no tail padding, and
 * their offsets are checked at compile time.
 *
 * Plain C so that the two sides need not share a C++ runtime or exceptions;
 * nothing thrown may cross it. */
#ifndef FETCHSTAMP_PICTURE_ABI_H
#define FETCHSTAMP_PICTURE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSP_PASTE_(a, b) FSP_PASTE2_(a, b)
#define FSP_PASTE2_(a, b) a##b
#define FSP_STRING_(a) FSP_STRING2_(a)
#define FSP_STRING2_(a) #a

/* The one place the version is written. */
#define FETCHSTAMP_PICTURE_ABI_VERSION 3
/* fetchstamp_picture_v<version>, and the same as a string for dlsym */
#define FETCHSTAMP_PICTURE_ENTRY_NAME FSP_PASTE_(fetchstamp_picture_v, FETCHSTAMP_PICTURE_ABI_VERSION)
#define FETCHSTAMP_PICTURE_ENTRY FSP_STRING_(FETCHSTAMP_PICTURE_ENTRY_NAME)
#define FETCHSTAMP_PICTURE_MODULE "fetchstamp-picture.so"

enum fsp_status {
    FSP_OK = 0,
    FSP_NO_FRAME = 1,  /* no picture stands at that media time */
    FSP_BAD_INPUT = 2, /* the request makes no sense (bad track, size, fd) */
    FSP_DECODE = 3,    /* the file or the codec failed */
    FSP_NO_MEMORY = 4, /* also: more than the module allows itself */
    FSP_ENCODE = 5     /* the PNG encoder failed */
};

/* The sample description of the picture's samples, as the decoder needs it.
 * Byte spans point into the caller's memory. */
typedef struct fsp_codec_config {
    uint32_t format; /* the sample description's four-character code */
    uint32_t width;  /* its width and height in pixels (0: not given) */
    uint32_t height;
    uint32_t depth;           /* bits per pixel; 32 with alpha, 33-40 grey */
    uint32_t object_type;     /* esds objectTypeIndication; 0 without esds */
    const uint8_t* extradata; /* avcC, hvcC, glbl or esds's decoder information */
    uint32_t extradata_size;
    /* fiel: 0 not given, 1 progressive; else interlaced, the fiel box's
     * second byte: 1 top first, 6 bottom first (a field a buffer), 9 top
     * first, 14 bottom first (interleaved). */
    uint32_t field_count;
    uint32_t field_order;
    /* colr nclx or nclc: codes of ISO/IEC 23091-2, 0 all unknown when none;
     * full_range -1 unknown (nclc or none), 0 limited, 1 full */
    uint32_t has_colour;
    uint32_t primaries;
    uint32_t transfer;
    uint32_t matrix;
    int32_t full_range;
    uint32_t pixel_aspect_h; /* pasp; 0 when none */
    uint32_t pixel_aspect_v;
} fsp_codec_config;

/* A sample of the track, in decode order: where it is and its times, in
 * the track's media units. */
typedef struct fsp_packet {
    uint64_t offset;
    uint32_t size;
    uint32_t key; /* a sync sample */
    int64_t pts;  /* decode time + composition offset */
    int64_t dts;
    int64_t duration;
} fsp_packet;

/* Which picture to decode. Times are in the track's media units.
 *
 * With packets, the module decodes them, read from fd one at a time, and
 * keeps the picture of packets[shown]: the caller chose them from its own
 * sample tables. The codec then comes from `codec`. Without packets (or for a
 * format the module has no table entry for), it demuxes the track itself:
 * track_id, media_time, hold_last and the hidden boxes say what to find. */
typedef struct fsp_frame_request {
    /* sizeof(fsp_frame_request) of the caller: at least up to media_time.
     * A field it stops short of takes its default: zero, null, "not given"
     * (full_range -1). A size that ends inside a field is refused. */
    uint32_t size;
    int fd;            /* the movie file, read with pread only; not closed */
    uint32_t track_id; /* tkhd track ID of the video track */
    uint32_t media_time_scale;
    int64_t media_time;      /* composition time whose sample is wanted */
    int hold_last;           /* nonzero: a time past the last sample gives the last frame */
    uint32_t display_width;  /* output size in pixels; 0 takes the coded size */
    uint32_t display_height; /* corrected by the pixel aspect ratio */
    /* File offsets of boxes that the demuxer is to read as 'free' and skip, so
     * that it parses no table of the other tracks. May be null. */
    const uint64_t* hidden_boxes;
    uint32_t hidden_box_count;
    /* The sample description's width and height (0: not known). The decoder
     * may make pictures of at most twice these a side. */
    uint32_t coded_width;
    uint32_t coded_height;
    fsp_codec_config codec;
    const fsp_packet* packets; /* null: the module demuxes */
    uint32_t packet_count;
    uint32_t shown; /* index into packets */
    /* The track's samples and the entries of its sample tables (stts, ctts,
     * stss, stsc, chunk offsets, sizes where each sample has one, fragments'
     * runs), as the caller's tables count them: what a demuxer would index.
     * The module refuses to demux a track whose index would pass its budget. */
    uint64_t sample_count;
    uint64_t table_entries;
} fsp_frame_request;

/* A decoded picture, held by the module: it becomes RGB (or RGBA, 8 or 16 bits
 * per sample as the source needs) only as it is encoded, or asked for. */
typedef struct fsp_frame fsp_frame;

/* Rows of interleaved RGB or RGBA, 8 or 16 bits per sample, 16-bit samples
 * big-endian as PNG stores them: the caller's to be written as PNG, or a
 * frame's. */
typedef struct fsp_rgb_image {
    uint32_t width;
    uint32_t height;
    uint32_t channels;  /* 3 (RGB) or 4 (RGBA) */
    uint32_t bit_depth; /* 8 or 16 */
    size_t stride;      /* bytes from one row to the next */
    const uint8_t* rows;
} fsp_rgb_image;

/* A PNG file's bytes, in the module's memory. */
typedef struct fsp_png {
    const uint8_t* data;
    size_t size;
    void* opaque; /* the module's */
} fsp_png;

typedef struct fsp_picture_api {
    uint32_t abi_version; /* FETCHSTAMP_PICTURE_ABI_VERSION */
    uint32_t size;        /* sizeof(fsp_picture_api) of the module */

    /* Decodes the picture shown at request->media_time. On FSP_OK *frame
     * holds it, to be given back to release_frame; otherwise it is null. */
    int (*grab_frame)(const fsp_frame_request* request, fsp_frame** frame);
    /* The frame as PNG (zlib level 4, adaptive filters), built in
     * memory. On FSP_OK *png must be given back to release_png. */
    int (*encode_frame)(fsp_frame* frame, fsp_png* png);
    void (*release_frame)(fsp_frame* frame);

    /* The same writer for rows the caller made. */
    int (*encode_rgb)(const fsp_rgb_image* image, fsp_png* png);
    void (*release_png)(fsp_png* png);

    /* Appended: a module whose size ends before it has none.
     * The rows encode_frame writes, the whole frame made RGB on the first
     * call. On FSP_OK *image points into the frame, valid until
     * release_frame; otherwise it is zeroed. Not at the same time as
     * encode_frame on that frame. */
    int (*frame_rgb)(fsp_frame* frame, fsp_rgb_image* image);
} fsp_picture_api;

/* The module's one export, found by dlsym under FETCHSTAMP_PICTURE_ENTRY:
 * the table of its functions, valid while the module stays loaded. */
#if defined(__GNUC__)
#define FSP_EXPORT_ __attribute__((visibility("default")))
#else
#define FSP_EXPORT_
#endif
FSP_EXPORT_ const fsp_picture_api* FETCHSTAMP_PICTURE_ENTRY_NAME(void);
typedef const fsp_picture_api* (*fsp_entry_fn)(void);

/* The layouts both sides must agree on. A field appended to a sized table
 * moves its end below and gets its offset pinned; the tables without a size
 * never change within a version. Offsets are pinned for 64-bit targets, where
 * the tree is built and tested; the ends hold everywhere. */
#ifdef __cplusplus
#define FSP_LAYOUT_(what) static_assert(what, #what)
#else
#define FSP_LAYOUT_(what) _Static_assert(what, #what)
#endif
#define FSP_ENDS_AT_(type, last) FSP_LAYOUT_(sizeof(type) == offsetof(type, last) + sizeof(((type*)0)->last))
#define FSP_AT_(type, field, offset) FSP_LAYOUT_(offsetof(type, field) == (offset))

FSP_ENDS_AT_(fsp_frame_request, table_entries);
FSP_ENDS_AT_(fsp_picture_api, frame_rgb);

#if UINTPTR_MAX == UINT64_MAX
FSP_AT_(fsp_codec_config, format, 0);
FSP_AT_(fsp_codec_config, width, 4);
FSP_AT_(fsp_codec_config, height, 8);
FSP_AT_(fsp_codec_config, depth, 12);
FSP_AT_(fsp_codec_config, object_type, 16);
FSP_AT_(fsp_codec_config, extradata, 24);
FSP_AT_(fsp_codec_config, extradata_size, 32);
FSP_AT_(fsp_codec_config, field_count, 36);
FSP_AT_(fsp_codec_config, field_order, 40);
FSP_AT_(fsp_codec_config, has_colour, 44);
FSP_AT_(fsp_codec_config, primaries, 48);
FSP_AT_(fsp_codec_config, transfer, 52);
FSP_AT_(fsp_codec_config, matrix, 56);
FSP_AT_(fsp_codec_config, full_range, 60);
FSP_AT_(fsp_codec_config, pixel_aspect_h, 64);
FSP_AT_(fsp_codec_config, pixel_aspect_v, 68);
FSP_LAYOUT_(sizeof(fsp_codec_config) == 72);

FSP_AT_(fsp_packet, offset, 0);
FSP_AT_(fsp_packet, size, 8);
FSP_AT_(fsp_packet, key, 12);
FSP_AT_(fsp_packet, pts, 16);
FSP_AT_(fsp_packet, dts, 24);
FSP_AT_(fsp_packet, duration, 32);
FSP_LAYOUT_(sizeof(fsp_packet) == 40);

FSP_AT_(fsp_frame_request, size, 0);
FSP_AT_(fsp_frame_request, fd, 4);
FSP_AT_(fsp_frame_request, track_id, 8);
FSP_AT_(fsp_frame_request, media_time_scale, 12);
FSP_AT_(fsp_frame_request, media_time, 16);
FSP_AT_(fsp_frame_request, hold_last, 24);
FSP_AT_(fsp_frame_request, display_width, 28);
FSP_AT_(fsp_frame_request, display_height, 32);
FSP_AT_(fsp_frame_request, hidden_boxes, 40);
FSP_AT_(fsp_frame_request, hidden_box_count, 48);
FSP_AT_(fsp_frame_request, coded_width, 52);
FSP_AT_(fsp_frame_request, coded_height, 56);
FSP_AT_(fsp_frame_request, codec, 64);
FSP_AT_(fsp_frame_request, packets, 136);
FSP_AT_(fsp_frame_request, packet_count, 144);
FSP_AT_(fsp_frame_request, shown, 148);
FSP_AT_(fsp_frame_request, sample_count, 152);
FSP_AT_(fsp_frame_request, table_entries, 160);
FSP_LAYOUT_(sizeof(fsp_frame_request) == 168);

FSP_AT_(fsp_rgb_image, width, 0);
FSP_AT_(fsp_rgb_image, height, 4);
FSP_AT_(fsp_rgb_image, channels, 8);
FSP_AT_(fsp_rgb_image, bit_depth, 12);
FSP_AT_(fsp_rgb_image, stride, 16);
FSP_AT_(fsp_rgb_image, rows, 24);
FSP_LAYOUT_(sizeof(fsp_rgb_image) == 32);

FSP_AT_(fsp_png, data, 0);
FSP_AT_(fsp_png, size, 8);
FSP_AT_(fsp_png, opaque, 16);
FSP_LAYOUT_(sizeof(fsp_png) == 24);

FSP_AT_(fsp_picture_api, abi_version, 0);
FSP_AT_(fsp_picture_api, size, 4);
FSP_AT_(fsp_picture_api, grab_frame, 8);
FSP_AT_(fsp_picture_api, encode_frame, 16);
FSP_AT_(fsp_picture_api, release_frame, 24);
FSP_AT_(fsp_picture_api, encode_rgb, 32);
FSP_AT_(fsp_picture_api, release_png, 40);
FSP_AT_(fsp_picture_api, frame_rgb, 48);
FSP_LAYOUT_(sizeof(fsp_picture_api) == 56);
#endif

#ifdef __cplusplus
}
#endif

#endif
