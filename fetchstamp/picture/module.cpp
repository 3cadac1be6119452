// The entry point of fetchstamp-picture.so.
#include "fetchstamp/picture/grab.h"

#include <new>

namespace {

// No exception may leave the module: the caller is C.
int grabFrameC(const fsp_frame_request* request, fsp_image* out) noexcept {
    if (!request || !out || request->size < sizeof(fsp_frame_request)) return FSP_BAD_INPUT;
    try {
        return picture::grabFrame(*request, out);
    } catch (const std::bad_alloc&) {
        return FSP_NO_MEMORY;
    } catch (...) {
        return FSP_DECODE;
    }
}

void releaseImageC(fsp_image* image) noexcept { picture::releaseImage(image); }

int encodePNGC(const fsp_image* image, fsp_buffer* out) noexcept {
    if (!image || !out) return FSP_BAD_INPUT;
    try {
        return picture::encodePNG(*image, out);
    } catch (const std::bad_alloc&) {
        return FSP_NO_MEMORY;
    } catch (...) {
        return FSP_ENCODE;
    }
}

void releaseBufferC(fsp_buffer* buffer) noexcept { picture::releaseBuffer(buffer); }

constexpr fsp_picture_api kApi = {
    FETCHSTAMP_PICTURE_ABI_VERSION, sizeof(fsp_picture_api),
    grabFrameC, releaseImageC, encodePNGC, releaseBufferC,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fsp_picture_api* fetchstamp_picture_v1(void) {
    return &kApi;
}
