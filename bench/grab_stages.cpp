// Where a frame grab's time goes, stage by stage, in one process: loading the
// picture module (and FFmpeg's libraries with it), the movie layer's reading
// with the choice of the samples to decode, the module's decode (its own
// demux too, for a format outside its codec table), and the conversion to RGB
// with the PNG encode. Prints milliseconds per stage, of the clock and of
// CPU, one line:
//
//   grab-stages MODULE MOVIE SECONDS
//
// Or the movie layer's part alone, without a module: the movie opened and
// the request for the frame at SECONDS built, RUNS times (the movie opened
// again each time, as a grab opens it), the median of each printed:
//
//   grab-stages request MOVIE SECONDS RUNS
#include "picture/frame_request.h"
#include "picture/picture_abi.h"
#include "movie/movie.h"
#include "modes/modes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <string_view>
#include <vector>

namespace {

// Milliseconds since the last stage, of the clock and of the process's CPU
// (all its threads): their ratio says how many cores the stage kept busy.
struct Stage {
    double wall, cpu;
};

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpuMs();
};

Stage since(Clock& t) {
    const Clock now;
    const Stage s{std::chrono::duration<double, std::milli>(now.wall - t.wall).count(), now.cpu - t.cpu};
    t = now;
    return s;
}

}  // namespace

// The open and the request's build, median milliseconds of RUNS.
int requestOnly(const char* path, double seconds, int runs) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        Clock t;
        auto movie = movie::Movie::open(path);
        if (!movie) return 1;
        const auto units = movie->unitsOf(movieTimeAt(*movie, seconds));
        const movie::Track* track = picture::firstEnabledVideoTrack(*movie);
        if (!track || !units) return 1;
        auto position = picture::mediaPositionAt(*track, *units, movie->duration().scale, movie->duration().value);
        if (!position) return 1;
        picture::RequestParts parts;
        if (!picture::frameRequest(*movie, *track, *position, parts)) return 1;
        const Stage s = since(t);
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("wall (cpu) ms: movie+samples %.3f (%.3f), median of %d\n", median(wall), median(cpu), runs);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "request")
        return requestOnly(argv[2], std::atof(argv[3]), std::max(1, std::atoi(argv[4])));
    if (argc != 4) return 2;
    Clock t;
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto entry = handle ? reinterpret_cast<fsp_entry_fn>(dlsym(handle, FETCHSTAMP_PICTURE_ENTRY)) : nullptr;
    const fsp_picture_api* api = entry ? entry() : nullptr;
    if (!api) return 1;
    const Stage load = since(t);

    auto movie = movie::Movie::open(argv[2]);
    if (!movie) return 1;
    const auto units = movie->unitsOf(movieTimeAt(*movie, std::atof(argv[3])));
    const movie::Track* track = picture::firstEnabledVideoTrack(*movie);
    if (!track || !units) return 1;
    auto position = picture::mediaPositionAt(*track, *units, movie->duration().scale, movie->duration().value);
    if (!position) return 1;
    picture::RequestParts parts;
    const auto request = picture::frameRequest(*movie, *track, *position, parts);
    if (!request) return 1;
    const Stage open = since(t);

    fsp_frame* frame = nullptr;
    if (api->grab_frame(&*request, &frame) != FSP_OK) return 1;
    const Stage decode = since(t);
    fsp_png png{};
    if (api->encode_frame(frame, &png) != FSP_OK) return 1;
    const Stage encode = since(t);
    api->release_png(&png);
    api->release_frame(frame);
    const Stage release = since(t);
    std::printf(
        "wall (cpu) ms: load %.1f (%.1f)  movie+samples %.1f (%.1f)  decode %.1f (%.1f)  "
        "convert+png %.1f (%.1f)  release %.1f (%.1f)\n",
        load.wall, load.cpu, open.wall, open.cpu, decode.wall, decode.cpu, encode.wall, encode.cpu, release.wall,
        release.cpu);
    return 0;
}
