// Arbitrary bytes as a movie through the frame grab: our movie layer opens it,
// finds the first enabled video track and maps movie times to media times, then
// the picture module decodes the frame through its C interface and encodes it
// as PNG, as "-framegrab" does. The module's sources are compiled into this
// target (instrumented); FFmpeg and zlib are the system's and are not, so
// what is caught is ours: misuse of their APIs, leaks of what they hand us,
// bad images handed back, and anything thrown across the C interface.
#include "memfd_movie.h"
#include "picture/frame_request.h"
#include "picture/picture_abi.h"
#include "movie/movie.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using fuzzing::broken;
using fuzzing::movieFile;
using fuzzing::store;

// What the module writes must be a PNG file: its signature, then IHDR.
void checkPNG(const fsp_png& png) {
    static constexpr uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                           0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    if (!png.data || png.size < 8 + 25 + 12) broken("a PNG shorter than its headers");
    volatile uint8_t sink = png.data[png.size - 1];  // ASan checks the last byte
    (void)sink;
    for (size_t i = 0; i < sizeof kStart; ++i)
        if (png.data[i] != kStart[i]) broken("a PNG without its signature and IHDR");
}

void grabAt(const fsp_picture_api& api, movie::Movie& m, const movie::Track& track, int64_t movieTime) {
    const movie::MovieTime d = m.duration();
    auto position = picture::mediaPositionAt(track, movieTime, d.scale, d.value);
    if (!position) return;
    picture::RequestParts parts;
    const auto request = picture::frameRequest(m, track, *position, parts);
    if (!request) return;

    fsp_frame* frame = nullptr;
    const int status = api.grab_frame(&*request, &frame);
    if (status != FSP_OK) {
        if (frame) broken("a failed grab left a frame");
        return;
    }
    if (!frame) broken("a grab without its frame");
    fsp_png png{};
    if (api.encode_frame(frame, &png) == FSP_OK) {
        checkPNG(png);
        api.release_png(&png);
    } else if (png.data) {
        broken("a failed encode left bytes");
    }
    api.release_frame(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fsp_picture_api* api = FETCHSTAMP_PICTURE_ENTRY_NAME();
    if (!api || api->abi_version != FETCHSTAMP_PICTURE_ABI_VERSION) broken("no picture interface");
    if (!store(data, size)) return 0;
    auto m = movie::Movie::open(movieFile().path);
    if (!m) return 0;
    const movie::Track* track = picture::firstEnabledVideoTrack(*m);
    if (!track) return 0;
    const int64_t end = m->duration().value;
    // The start, the middle and the end (the last frame held).
    for (int64_t t : {int64_t{0}, end / 2, end}) grabAt(*api, *m, *track, t);
    return 0;
}
