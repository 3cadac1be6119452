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

}  // namespace testmovie
