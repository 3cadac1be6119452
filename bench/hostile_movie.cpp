// Writes bench/run's hostile movies, the same the tests bound
// (tests/support/hostile_movies.h).
//
//   bench-hostile-movie NAME FILE
//
// NAME: edit-lists-200, edit-lists-1000 (sound tracks with 109,226-entry edit
// lists, sparse), empty-boxes (4,094 tracks of 760 empty boxes), tracks-100,
// tracks-1000 (that many small sound tracks), tables-at-caps
// (the timecode track's four tables at 2^22 entries, 134 MB), day-runs (a
// 24-hour track of 2^24 runs of three units, most of a day a unit, sparse),
// pictures-1m, pictures-10h (a picture track of x264's shape, 1 minute and
// 10 hours of tables, for a grab's request).
//
//   bench-hostile-movie day-runs FILE SAMPLES DELTA TIMESCALE MEDIASCALE MOVIESCALE [EDITRATE]
//
// writes that track at other scales, played at EDITRATE (16.16) if given.
#include "support/hostile_movies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    if (argc == 8 || argc == 9) {
        if (std::strcmp(argv[1], "day-runs") != 0) {
            std::fprintf(stderr, "usage: bench-hostile-movie NAME FILE\n");
            return 2;
        }
        auto number = [&](int i) { return std::strtoull(argv[i], nullptr, 0); };
        testmovie::DayRunsScales scales;
        scales.timeScale = static_cast<int32_t>(number(5));
        scales.mediaTimeScale = static_cast<uint32_t>(number(6));
        scales.movieTimeScale = static_cast<uint32_t>(number(7));
        if (argc == 9) scales.editRate = static_cast<int32_t>(number(8));
        try {
            testmovie::dayRuns(static_cast<uint32_t>(number(3)), static_cast<uint32_t>(number(4)), scales)
                .writeFile(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench-hostile-movie: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-hostile-movie NAME FILE\n");
        return 2;
    }
    const char* name = argv[1];
    testmovie::Movie movie;
    if (std::strcmp(name, "edit-lists-200") == 0) {
        movie = testmovie::manyLongEditLists(200);
    } else if (std::strcmp(name, "edit-lists-1000") == 0) {
        movie = testmovie::manyLongEditLists(1000);
    } else if (std::strcmp(name, "empty-boxes") == 0) {
        movie = testmovie::manyEmptyBoxes();
    } else if (std::strcmp(name, "tracks-100") == 0) {
        movie = testmovie::manyTracks(100);
    } else if (std::strcmp(name, "tracks-1000") == 0) {
        movie = testmovie::manyTracks(1000);
    } else if (std::strcmp(name, "tables-at-caps") == 0) {
        movie = testmovie::timecodeTablesOf(1u << 22);
    } else if (std::strcmp(name, "day-runs") == 0) {
        movie = testmovie::dayRuns((1u << 24) - 64, 6442450);
    } else if (std::strcmp(name, "pictures-1m") == 0) {
        movie = testmovie::longPictureTrack(25 * 60);
    } else if (std::strcmp(name, "pictures-10h") == 0) {
        movie = testmovie::longPictureTrack(25 * 36000);
    } else {
        std::fprintf(stderr, "bench-hostile-movie: no movie named %s\n", name);
        return 2;
    }
    try {
        movie.writeFile(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-hostile-movie: %s\n", e.what());
        return 1;
    }
    return 0;
}
