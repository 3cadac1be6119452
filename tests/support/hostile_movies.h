// Movies whose size comes from parts no answer needs, for the tests and the
// benchmarks that bound what the programs spend on them. Each holds the same
// timecode track, last of its tracks: 25 fps from 01:00:00:00 (time scale
// 2500, frame duration 100) in a movie of time scale 600.
#pragma once

#include "support/movie_builder.h"

#include <cstdint>

namespace testmovie {

// The edit-list entries that fill a version-0 elst of 1.25 MiB, the most a
// track's edit list could hold in memory before the movie layer kept spans.
constexpr uint32_t kLongEditList = 109226;

// `soundTracks` sound tracks, each with an edit list of `edits` zero entries
// (a hole in the file: 1.3 MB each, no disk), before a 4 s timecode track.
Movie manyLongEditLists(uint32_t soundTracks, uint32_t edits = kLongEditList);

// `tracks` sound tracks with `emptyBoxes` empty boxes ('free', 8 bytes) each,
// spread over trak, mdia and minf so that none holds more than 256 children,
// before a 4 s timecode track.
Movie manyEmptyBoxes(uint32_t tracks = 4094, uint32_t emptyBoxes = 760);

// The timecode track alone, with `entries` entries in each of stts, stsc, stsz
// and co64: `entries` samples of one second, one per chunk, each chunk
// pointing at the same sample (01:00:00:00). 1 << 22 entries make 134 MB.
Movie timecodeTablesOf(uint32_t entries);

// A 24-hour timecode track of `samples` samples of `delta` media units each,
// all in one chunk over a hole (every sample holds frame 0), at 2147483000
// frames a second in a movie of time scale 1000: 2,147,483 frames a unit,
// most of a day. With a delta that is no whole number of units (6442450,
// a unit is 2147483) each sample starts at another phase of a frame, so no
// two runs are alike. 1 << 22 samples make a sparse file of 16 MiB.
constexpr int32_t kDayRunsRate = 2147483000;  // time scale, frame duration 1, and media time scale
constexpr uint32_t kDayRunsMovieScale = 1000;
Movie dayRuns(uint32_t samples, uint32_t delta);

// The same track at other scales, and played by one edit at `editRate`
// (16.16; 0: no edit list), for bench-hostile-movie's variants.
struct DayRunsScales {
    int32_t timeScale = kDayRunsRate;
    uint32_t mediaTimeScale = kDayRunsRate;
    uint32_t movieTimeScale = kDayRunsMovieScale;
    int32_t editRate = 0;
};
Movie dayRuns(uint32_t samples, uint32_t delta, const DayRunsScales& scales);

}  // namespace testmovie
