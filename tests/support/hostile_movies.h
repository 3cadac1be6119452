// Movies whose size comes from parts no answer needs, for the tests and the
// benchmarks that bound what the programs spend on them. Each holds the same
// timecode track, last of its tracks: 25 fps from 01:00:00:00 (time scale
// 2500, frame duration 100) in a movie of time scale 600.
#pragma once

#include "support/movie_builder.h"

#include <cstdint>
#include <string>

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

// `soundTracks` sound tracks as a writer lays out many of them (an edit,
// 4 s of samples in one chunk, a few hundred bytes a track), before the
// timecode track: a movie box that is mostly track headers.
Movie manyTracks(uint32_t soundTracks);

// The timecode track alone, with `entries` entries in each of stts, stsc, stsz
// and co64: `entries` samples of one second, one per chunk, each chunk
// pointing at the same sample (01:00:00:00). 1 << 22 entries make 134 MB.
Movie timecodeTablesOf(uint32_t entries);

// The 4 s timecode track shown through `edits` edits of one movie unit, each
// starting again at media time 0: a run an edit, all 01:00:00:00.
Movie oneUnitEdits(uint32_t edits);

// A timecode track of `samples` samples of one second, one per chunk, over
// `span` bytes of a hole at the start of mdat. Alternating: the chunks take
// turns between the hole's start (00:00:00:00) and a sample `span` bytes on
// (01:00:00:00), the even samples that one. Scattered: every chunk somewhere
// in the hole (00:00:00:00), as a generator of pseudo-random numbers has it.
enum class Spread { alternating, scattered };
Movie spreadSamples(uint32_t samples, uint64_t span, Spread spread);
// The timecode track only in fragments: `moofs` moof boxes of `trafs` trafs
// of `runs` runs of one sample each (1 unit at 2500 a second), each moof's
// samples in an mdat after it. Sample g (decode order) holds 01:00:00:00 plus
// g / 100 frames, so the track counts on as if it had one sample. Contiguous:
// each traf's runs follow each other in the file, as one run would; else each
// run's data offset names its sample, stored in reverse order, so that no run
// goes on where the one before it ends.
Movie oneSampleRuns(uint32_t moofs, uint32_t trafs, uint32_t runs, bool contiguous);

// Writes a movie of a 4 s timecode track with mvex, then `boxes` free boxes,
// each `apart` bytes long: a sparse file whose boxes hold only their headers.
// With `together` > 1 they come in groups of as many, the group's last box
// `apart` bytes long and the others 16.
void writeManyTopLevelBoxes(const std::string& path, uint32_t boxes, uint64_t apart, uint32_t together = 1);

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

// A picture track of `frames` frames at 25 fps (media time scale 12800) as
// x264 writes them with B-frames, before the 4 s timecode track: GOPs of 49
// in decode order I, then 16 times P B B (the P shown after its two Bs), a
// sync sample table, composition offsets, and an edit that starts at the
// first picture. Per-sample sizes, a chunk a sample, each chunk pointing at
// the same 100 bytes of zeros: 900,000 frames (10 hours) make 12 MB of
// tables.
constexpr uint32_t kLongGop = 49;
constexpr uint32_t kLongFrameDuration = 512;
Movie longPictureTrack(uint32_t frames);

}  // namespace testmovie
