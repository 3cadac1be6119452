// The hot paths inside one process: opening a movie and reading the timecode at
// a position, the timecode parser, the frame-number formulas and their inverse.
//
// Movies: the bundled sample always; the two-hour movie that bench/run makes,
// when it is there (FETCHSTAMP_BENCH_MOVIE, else $BENCH_WORK/two-hour.mov, else
// /tmp/fetchstamp-bench/two-hour.mov); and, when the test support is built, a
// builder-made movie with the same track layout, so a large movie box is always
// measured even without ffmpeg.
#include "movie/movie.h"
#include "track/timecode_media.h"
#include "track/timecode_track.h"
#include "modes/modes.h"
#include "timecode/timecode.h"

#ifdef FETCHSTAMP_BENCH_HAVE_BUILDER
#include "support/movie_builder.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string twoHourMovie() {
    if (const char* p = std::getenv("FETCHSTAMP_BENCH_MOVIE")) return p;
    const char* work = std::getenv("BENCH_WORK");
    return std::string(work ? work : "/tmp/fetchstamp-bench") + "/two-hour.mov";
}

#ifdef FETCHSTAMP_BENCH_HAVE_BUILDER
// Two hours at 25 fps from 01:00:00:00 beside one video and four audio tracks
// of 48 kHz AAC (1024 samples a packet): a movie box of several MB whose other
// tables the reader must skip.
std::string builtMovie() {
    static const std::string path = [] {
        const std::string p = "/tmp/fetchstamp-hot-paths-" + std::to_string(::getpid()) + ".mov";
        testmovie::Movie m;
        m.timeScale = 1000;
        m.tracks.push_back(testmovie::videoTrack(12800, 180000, 512));
        for (int i = 0; i < 4; ++i) m.tracks.push_back(testmovie::soundTrack(48000, 337500, 1024));
        m.tracks.push_back(testmovie::timecodeTrack({0, 25, 1, 25}, 25 * 3600, 180000));
        m.writeFile(p);
        return p;
    }();
    return path;
}
#endif

// Open, find the timecode track, read its tables and the timecode halfway in:
// what one "-qt2tc" call does, without the process around it.
void BM_OpenAndReadTimecode(benchmark::State& state, std::string path) {
    if (!isFile(path)) {
        state.SkipWithError(("no movie at " + path).c_str());
        return;
    }
    for (auto _ : state) {
        auto movie = movie::Movie::open(path);
        if (!movie) {
            state.SkipWithError("the movie does not open");
            return;
        }
        const double half = double(movie->duration().value) / movie->duration().scale / 2;
        auto text = timecodeTextAt(*movie, half);
        benchmark::DoNotOptimize(text);
    }
}

// The read alone, on a movie already open: positions spread over the movie.
void BM_ReadTimecodeAtPosition(benchmark::State& state, std::string path) {
    auto movie = movie::Movie::open(path);
    if (!movie || !movie::firstTimecodeHandler(*movie)) {
        state.SkipWithError(("no movie with a timecode track at " + path).c_str());
        return;
    }
    const double seconds = double(movie->duration().value) / movie->duration().scale;
    int i = 0;
    for (auto _ : state) {
        auto text = timecodeTextAt(*movie, seconds * ((i++ * 37) % 100) / 100.0);
        benchmark::DoNotOptimize(text);
    }
}

void BM_parseTimecode(benchmark::State& state) {
    const std::vector<std::string> texts = {"01:00:00:00",   "23:59:59;29",  " 1:2:3:4",
                                            "-01:-02:03:04", "10::20:30:40", "12:34:56"};
    size_t i = 0;
    for (auto _ : state) {
        TimecodeRecord rec;
        TimecodeStatus r = parseTimecode(texts[i++ % texts.size()], rec);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(rec);
    }
}

void BM_doubleValue(benchmark::State& state) {
    const std::vector<std::string> texts = {"3600.5", "  1.25e2xyz", "0.04", "-7", "abc"};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(doubleValue(texts[i++ % texts.size()]));
}

// Records across a day, so every branch of the drop-frame sum is taken.
std::vector<TimecodeRecord> dayOfRecords(int fps) {
    std::vector<TimecodeRecord> out;
    for (int k = 0; k < 997; ++k) {
        const int m = (k * 7) % 1440;
        out.push_back({uint8_t(m / 60), uint8_t(m % 60), uint8_t(k % 60), uint8_t(k % fps)});
    }
    return out;
}

void BM_getFrameNumber(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto recs = dayOfRecords(int(state.range(0)));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(getFrameNumber(recs[i++ % recs.size()], rate));
}

void BM_getDropFrameNumber(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto recs = dayOfRecords(int(state.range(0)));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(getDropFrameNumber(recs[i++ % recs.size()], rate));
}

// Arguments: frames per second, flags.
void BM_recordOfFrameNumber(benchmark::State& state) {
    TimecodeDefinition def;
    def.framesPerSecond = uint8_t(state.range(0));
    def.flags = uint32_t(state.range(1));
    const int64_t day = framesPerDay(def);
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(recordOfFrameNumber(n, def));
        n = (n + 7919) % (day + 1000);  // a little past midnight too
    }
}

}  // namespace

// "-tc2qt" of a label on a movie already open: the walk over the runs alone,
// and the walk with the search. On a movie with a timecode sample per frame
// (bench/run's per-frame-2h.mov, 180,000 samples) the last label; on the
// timecode tables at their caps (tables-at-caps.mov, 2^22 samples of a stts
// entry and a chunk each) a label shown nowhere, so every sample is walked.
void BM_WalkRuns(benchmark::State& state, std::string path, std::string label, bool search) {
    auto movie = movie::Movie::open(path);
    const movie::TimecodeMediaHandler* handler = movie ? movie::firstTimecodeHandler(*movie) : nullptr;
    if (!handler) {
        state.SkipWithError(("no movie with a timecode track at " + path).c_str());
        return;
    }
    for (auto _ : state) {
        if (search) {
            auto r = tc2qtMode(*movie, label);
            benchmark::DoNotOptimize(r);
        } else {
            int64_t runs = 0;
            (void)handler->forEachRun([&](const TimecodeRun&) { return ++runs > 0; });
            benchmark::DoNotOptimize(runs);
        }
    }
}

BENCHMARK(BM_parseTimecode);
BENCHMARK(BM_doubleValue);
BENCHMARK(BM_getFrameNumber)->Arg(25)->Arg(30);
BENCHMARK(BM_getDropFrameNumber)->Arg(30)->Arg(60);
BENCHMARK(BM_recordOfFrameNumber)
    ->ArgNames({"fps", "flags"})
    ->Args({25, 0})
    ->Args({30, kTimecodeDropFrame})
    ->Args({60, kTimecodeDropFrame})
    ->Args({30, kTimecodeDropFrame | kTimecode24HourMax});

int main(int argc, char** argv) {
    const std::string sample = FETCHSTAMP_SAMPLE_MOVIE;
    benchmark::RegisterBenchmark("BM_OpenAndReadTimecode/sample", BM_OpenAndReadTimecode, sample);
    benchmark::RegisterBenchmark("BM_ReadTimecodeAtPosition/sample", BM_ReadTimecodeAtPosition, sample);
    const std::string twoHour = twoHourMovie();
    if (isFile(twoHour)) {
        benchmark::RegisterBenchmark("BM_OpenAndReadTimecode/two-hour", BM_OpenAndReadTimecode, twoHour);
        benchmark::RegisterBenchmark("BM_ReadTimecodeAtPosition/two-hour", BM_ReadTimecodeAtPosition, twoHour);
    }
    const std::string work = twoHour.substr(0, twoHour.rfind('/') + 1);
    const std::string perFrame = work + "per-frame-2h.mov";
    if (isFile(perFrame)) {
        benchmark::RegisterBenchmark("BM_WalkRuns/per-frame-2h", BM_WalkRuns, perFrame, "02:59:59:24", false);
        benchmark::RegisterBenchmark("BM_WalkRuns/per-frame-2h+search", BM_WalkRuns, perFrame, "02:59:59:24", true);
    }
    const std::string atCaps = work + "tables-at-caps.mov";
    if (isFile(atCaps)) {
        benchmark::RegisterBenchmark("BM_WalkRuns/tables-at-caps", BM_WalkRuns, atCaps, "01:00:01:00", false);
        benchmark::RegisterBenchmark("BM_WalkRuns/tables-at-caps+search", BM_WalkRuns, atCaps, "01:00:01:00", true);
    }
#ifdef FETCHSTAMP_BENCH_HAVE_BUILDER
    const std::string built = builtMovie();
    benchmark::RegisterBenchmark("BM_OpenAndReadTimecode/built", BM_OpenAndReadTimecode, built);
    benchmark::RegisterBenchmark("BM_ReadTimecodeAtPosition/built", BM_ReadTimecodeAtPosition, built);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef FETCHSTAMP_BENCH_HAVE_BUILDER
    std::remove(built.c_str());
#endif
    return 0;
}
