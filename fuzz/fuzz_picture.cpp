// Arbitrary bytes as a movie through the frame grab: our movie layer opens it,
// finds the first enabled video track and maps movie times to media times, then
// the picture module decodes the frame through its C interface and encodes it
// as PNG, as "-framegrab" does. The module's sources are compiled into this
// target (instrumented); FFmpeg and zlib are the system's and are not, so
// what is caught is ours: misuse of their APIs, leaks of what they hand us,
// bad images handed back, and anything thrown across the C interface.
#include "memfd_movie.h"
#include "fetchstamp/picture/frame_image.h"
#include "fetchstamp/picture/picture_abi.h"
#include "movie/movie.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

extern "C" const fsp_picture_api* fetchstamp_picture_v1(void);

namespace {

using fuzzing::broken;
using fuzzing::movieFile;
using fuzzing::store;

// An image the module hands back must be what it says: every row readable.
void checkImage(const fsp_image& img) {
    if (img.width == 0 || img.height == 0 || !img.pixels) broken("an empty image");
    if (img.channels != 3 && img.channels != 4) broken("channels");
    if (img.bit_depth != 8 && img.bit_depth != 16) broken("bit depth");
    const size_t row = size_t(img.width) * img.channels * (img.bit_depth / 8);
    if (img.stride < row) broken("stride shorter than a row");
    volatile uint8_t sink = 0;
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint8_t* p = img.pixels + size_t(y) * img.stride;
        sink = sink ^ p[0] ^ p[row - 1];  // ASan checks both ends of each row
    }
    (void)sink;
}

void grabAt(const fsp_picture_api& api, const movie::Movie& m, const movie::Track& track, int64_t movieTime) {
    const movie::QTTime d = m.duration();
    auto position = picture::mediaPositionAt(track, movieTime, d.timeScale, d.timeValue);
    if (!position) return;
    std::vector<uint64_t> hidden;
    const fsp_frame_request request = picture::frameRequest(m, track, *position, hidden);

    fsp_image image{};
    const int status = api.grab_frame(&request, &image);
    if (status != FSP_OK) {
        if (image.pixels || image.opaque) broken("a failed grab left an image");
        return;
    }
    // The rows are RGB once encoded.
    fsp_buffer png{};
    if (api.encode_png(&image, &png) == FSP_OK) {
        if (!png.data || png.size < 8) broken("a PNG without its signature");
        api.release_buffer(&png);
    }
    checkImage(image);
    api.release_image(&image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fsp_picture_api* api = fetchstamp_picture_v1();
    if (!api || api->abi_version != FETCHSTAMP_PICTURE_ABI_VERSION) broken("no picture interface");
    if (!store(data, size)) return 0;
    auto m = movie::Movie::initWithFile(movieFile().path);
    if (!m) return 0;
    const movie::Track* track = picture::firstEnabledVideoTrack(*m);
    if (!track) return 0;
    const int64_t end = m->duration().timeValue;
    // The start, the middle and the end (the last frame held).
    for (int64_t t : {int64_t{0}, end / 2, end}) grabAt(*api, *m, *track, t);
    return 0;
}
