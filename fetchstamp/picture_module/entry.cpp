// The entry point of fetchstamp-picture.so: its C interface over the decoder
// and the PNG writer.
#include "fetchstamp/picture_abi.h"
#include "fetchstamp/picture_module/decode.h"
#include "fetchstamp/picture_module/png.h"

#include <new>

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

int grabFrame(const fsp_frame_request* request, fsp_frame** frame) noexcept {
    if (!frame) return FSP_BAD_INPUT;
    *frame = nullptr;
    // A caller of this version knows every field; a later one's extra fields
    // are not read.
    if (!request || request->size < sizeof(fsp_frame_request)) return FSP_BAD_INPUT;
    return guarded(FSP_DECODE, [&] {
        auto held = std::make_unique<fsp_frame>();
        if (int s = picture_module::decodePicture(*request, held->picture); s != FSP_OK) return s;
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

constexpr fsp_picture_api kApi = {
    FETCHSTAMP_PICTURE_ABI_VERSION, sizeof(fsp_picture_api), grabFrame, encodeFrame, releaseFrame, encodeRGB,
    releasePNG,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fsp_picture_api* fetchstamp_picture_v3(void) {
    return &kApi;
}
