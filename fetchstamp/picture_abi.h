/* The C interface between Fetchstamp and its picture module
 * (fetchstamp-picture.so), which alone links FFmpeg and zlib.
 * Fetchstamp loads the module with dlopen for "-framegrab" only, so the other
 * modes keep the start-up cost of an empty process.
 *
 * Versioning: the module exports one function whose name carries the ABI
 * version. An incompatible change gets a new name (fetchstamp_picture_v3), so
 * a stale module is simply not found instead of being called wrongly. Within
 * one version, fields are only ever appended; `size` says how much of a
 * table its writer knew.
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

#define FETCHSTAMP_PICTURE_ABI_VERSION 2
#define FETCHSTAMP_PICTURE_ENTRY "fetchstamp_picture_v2"
#define FETCHSTAMP_PICTURE_MODULE "fetchstamp-picture.so"

enum fsp_status {
    FSP_OK = 0,
    FSP_NO_FRAME = 1,    /* no picture stands at that media time */
    FSP_BAD_INPUT = 2,   /* the request makes no sense (bad track, size, fd) */
    FSP_DECODE = 3,      /* the file or the codec failed */
    FSP_NO_MEMORY = 4,   /* also: more than the module allows itself */
    FSP_ENCODE = 5       /* the PNG encoder failed */
};

/* Which picture to decode. Times are in the track's media units. */
typedef struct fsp_frame_request {
    uint32_t size;            /* sizeof(fsp_frame_request) of the caller */
    int fd;                   /* the movie file, read with pread only; not closed */
    uint32_t track_id;        /* tkhd track ID of the video track */
    uint32_t media_time_scale;
    int64_t media_time;       /* composition time whose sample is wanted */
    int hold_last;            /* nonzero: a time past the last sample gives the last frame */
    uint32_t display_width;   /* output size in pixels; 0 takes the coded size */
    uint32_t display_height;  /* corrected by the pixel aspect ratio */
    /* File offsets of boxes that the demuxer is to read as 'free' and skip, so
     * that it parses no table of the other tracks. May be null. */
    const uint64_t* hidden_boxes;
    uint32_t hidden_box_count;
    /* The sample description's width and height (0: not known). The decoder
     * may make pictures of at most twice these a side. */
    uint32_t coded_width;
    uint32_t coded_height;
} fsp_frame_request;

/* A decoded picture, held by the module: it becomes RGB (or RGBA, 8 or 16 bits
 * per sample as the source needs) only as it is encoded. */
typedef struct fsp_frame fsp_frame;

/* Rows the caller made, to be written as PNG: interleaved RGB or RGBA, 8 or
 * 16 bits per sample, 16-bit samples big-endian as PNG stores them. */
typedef struct fsp_rgb_image {
    uint32_t width;
    uint32_t height;
    uint32_t channels;        /* 3 (RGB) or 4 (RGBA) */
    uint32_t bit_depth;       /* 8 or 16 */
    size_t stride;            /* bytes from one row to the next */
    const uint8_t* rows;
} fsp_rgb_image;

/* A PNG file's bytes, in the module's memory. */
typedef struct fsp_png {
    const uint8_t* data;
    size_t size;
    void* opaque;             /* the module's */
} fsp_png;

typedef struct fsp_picture_api {
    uint32_t abi_version;     /* FETCHSTAMP_PICTURE_ABI_VERSION */
    uint32_t size;            /* sizeof(fsp_picture_api) of the module */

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
} fsp_picture_api;

typedef const fsp_picture_api* (*fsp_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
