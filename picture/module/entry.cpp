// The entry point of fetchstamp-picture.so: its C interface over the decoder
// and the PNG writer.
#include "picture/picture_abi.h"
#include "picture/module/decode.h"
#include "picture/module/png.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

// The handle the caller holds: encoding and releasing are all it can do.
struct fsp_frame {
    picture_module::DecodedPicturePtr picture;
};

namespace {

using picture_module::PngSource;

// No exception may leave the module: the caller is C.
template <typename Body>
int guarded(int otherwise, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return FSP_NO_MEMORY;
    } catch (...) {
        return otherwise;
    }
}

// Where each field of a request lies, in order, so that a caller's size can
// be checked against them.
struct FieldSpan {
    size_t offset, size;
};
#define REQUEST_FIELD(name) \
    { offsetof(fsp_frame_request, name), sizeof(fsp_frame_request::name) }
constexpr FieldSpan kRequestFields[] = {
    REQUEST_FIELD(size),          REQUEST_FIELD(fd),
    REQUEST_FIELD(track_id),      REQUEST_FIELD(media_time_scale),
    REQUEST_FIELD(media_time),    REQUEST_FIELD(hold_last),
    REQUEST_FIELD(display_width), REQUEST_FIELD(display_height),
    REQUEST_FIELD(hidden_boxes),  REQUEST_FIELD(hidden_box_count),
    REQUEST_FIELD(coded_width),   REQUEST_FIELD(coded_height),
    REQUEST_FIELD(codec),         REQUEST_FIELD(packets),
    REQUEST_FIELD(packet_count),  REQUEST_FIELD(shown),
    REQUEST_FIELD(sample_count),  REQUEST_FIELD(table_entries),
};
#undef REQUEST_FIELD
constexpr FieldSpan kLastField = kRequestFields[std::size(kRequestFields) - 1];
static_assert(kLastField.offset + kLastField.size == sizeof(fsp_frame_request),
              "a field appended to the request is missing here");
// Without these there is nothing to look for.
constexpr size_t kRequestHead = offsetof(fsp_frame_request, media_time) + sizeof(int64_t);

// The request as this module reads it. An older caller knew fewer fields: the
// rest take their defaults, which ask for nothing (no packets: the module
// demuxes). A later caller's extra fields are not read.
bool readRequest(const fsp_frame_request& request, fsp_frame_request& out) {
    const size_t size = request.size;
    if (size < kRequestHead) return false;
    // Not the size of any layout: the caller's fields cannot be where we look.
    for (const FieldSpan& f : kRequestFields)
        if (f.offset < size && size < f.offset + f.size) return false;
    out = fsp_frame_request{};
    out.codec.full_range = -1;
    std::memcpy(&out, &request, std::min(size, sizeof out));
    return true;
}

int grabFrame(const fsp_frame_request* request, fsp_frame** frame) noexcept {
    if (!frame) return FSP_BAD_INPUT;
    *frame = nullptr;
    fsp_frame_request known;
    if (!request || !readRequest(*request, known)) return FSP_BAD_INPUT;
    return guarded(FSP_DECODE, [&] {
        auto held = std::make_unique<fsp_frame>();
        if (int s = picture_module::decodePicture(known, held->picture); s != FSP_OK) return s;
        *frame = held.release();
        return int{FSP_OK};
    });
}

int encodeFrame(fsp_frame* frame, fsp_png* png) noexcept {
    if (!png) return FSP_BAD_INPUT;
    *png = fsp_png{};
    if (!frame || !frame->picture) return FSP_BAD_INPUT;
    return guarded(FSP_ENCODE, [&] { return picture_module::writePNG(pngSource(*frame->picture), png); });
}

void releaseFrame(fsp_frame* frame) noexcept { delete frame; }

int encodeRGB(const fsp_rgb_image* image, fsp_png* png) noexcept {
    if (!png) return FSP_BAD_INPUT;
    *png = fsp_png{};
    if (!image) return FSP_BAD_INPUT;
    PngSource source;
    source.width = image->width;
    source.height = image->height;
    source.channels = image->channels;
    source.bitDepth = image->bit_depth;
    source.stride = image->stride;
    source.rows = image->rows;
    return guarded(FSP_ENCODE, [&] { return picture_module::writePNG(source, png); });
}

void releasePNG(fsp_png* png) noexcept { picture_module::releasePNG(png); }

int frameRGB(fsp_frame* frame, fsp_rgb_image* image) noexcept {
    if (!image) return FSP_BAD_INPUT;
    *image = fsp_rgb_image{};
    if (!frame || !frame->picture) return FSP_BAD_INPUT;
    return guarded(FSP_DECODE, [&] { return picture_module::convertWhole(*frame->picture, *image); });
}

constexpr fsp_picture_api kApi = {
    FETCHSTAMP_PICTURE_ABI_VERSION,
    sizeof(fsp_picture_api),
    grabFrame,
    encodeFrame,
    releaseFrame,
    encodeRGB,
    releasePNG,
    frameRGB,
};

}  // namespace

// Declared in the header: a definition of another type does not compile.
extern "C" const fsp_picture_api* FETCHSTAMP_PICTURE_ENTRY_NAME(void) { return &kApi; }
static_assert(std::is_same_v<decltype(&FETCHSTAMP_PICTURE_ENTRY_NAME), fsp_entry_fn>);
