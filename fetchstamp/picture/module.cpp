// The entry point of fetchstamp-picture.so.
#include "fetchstamp/picture/grab.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// No exception may leave the module: the caller is C.
int grabFrameC(const fsp_frame_request* request, fsp_image* out) noexcept {
    // The size is checked before the copy, so a request too short to hold the minimum fields is
    // refused.
    if (!request || !out || request->size < FSP_FRAME_REQUEST_MIN_SIZE) return FSP_BAD_INPUT;
    // What an older caller's request lacks reads as zero.
    fsp_frame_request known{};
    // Copies the smaller of the two sizes: a shorter request leaves the tail of `known` zero, and
    // a longer one from a newer caller is cut off, so neither side is overrun.
    std::memcpy(&known, request, std::min<size_t>(request->size, sizeof known));
    // From here on the size describes the full local copy, not what the caller passed.
    known.size = sizeof known;
    try {
        return picture::grabFrame(known, out);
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

// Static storage: the pointer handed out stays valid while the module is loaded, and the caller
// frees nothing.
constexpr fsp_picture_api kApi = {
    FETCHSTAMP_PICTURE_ABI_VERSION, sizeof(fsp_picture_api),
    grabFrameC, releaseImageC, encodePNGC, releaseBufferC,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fsp_picture_api* fetchstamp_picture_v1(void) {
    return &kApi;
}
