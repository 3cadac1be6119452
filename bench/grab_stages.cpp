// Where a frame grab's time goes, stage by stage, in one process: loading the
// picture module (and FFmpeg's libraries with it), the movie layer's reading
// with the choice of the samples to decode, the module's decode (its own
// demux too, for a format outside its codec table), and the conversion to RGB
// with the PNG encode. Prints milliseconds per stage, one line:
//
//   grab-stages MODULE MOVIE SECONDS
#include "fetchstamp/picture/frame_request.h"
#include "fetchstamp/picture_abi.h"
#include "movie/movie.h"
#include "timecode/modes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vector>

namespace {

double since(std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto t = std::chrono::steady_clock::now();
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto entry = handle ? reinterpret_cast<fsp_entry_fn>(dlsym(handle, FETCHSTAMP_PICTURE_ENTRY)) : nullptr;
    const fsp_picture_api* api = entry ? entry() : nullptr;
    if (!api) return 1;
    const double load = since(t);

    auto movie = movie::Movie::initWithFile(argv[2]);
    if (!movie) return 1;
    parkMovieAtTime(*movie, std::atof(argv[3]));
    const movie::Track* track = picture::firstEnabledVideoTrack(*movie);
    if (!track) return 1;
    const movie::QTTime now = movie->currentTime();
    auto position = picture::mediaPositionAt(*track, now.timeValue, now.timeScale, movie->duration().timeValue);
    if (!position) return 1;
    picture::RequestParts parts;
    const auto request = picture::frameRequest(*movie, *track, *position, parts);
    if (!request) return 1;
    const double open = since(t);

    fsp_frame* frame = nullptr;
    if (api->grab_frame(&*request, &frame) != FSP_OK) return 1;
    const double decode = since(t);
    fsp_png png{};
    if (api->encode_frame(frame, &png) != FSP_OK) return 1;
    const double encode = since(t);
    api->release_png(&png);
    api->release_frame(frame);
    const double release = since(t);
    std::printf("load %.1f  movie+samples %.1f  decode %.1f  convert+png %.1f  release %.1f ms\n", load, open, decode,
                encode, release);
    return 0;
}
