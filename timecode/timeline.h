// What a timecode track shows over movie time, as pure values: the movie layer
// cuts the track into runs (one piece of one timecode sample shown by one
// edit), the forward read ("-qt2tc") evaluates the run that holds a time, and
// the inverse ("-tc2qt") searches the runs in movie order. Both go through
// frameAt, so the inverse is exact by construction.
#pragma once

#include "base/int128.h"
#include "timecode/timecode.h"

#include <cstdint>

// Over movie units T in [begin, end) the track shows the frame number
//     startFrame + floor((phase + (T - begin) * step) / unit)
// phase >= 0, step >= 0 (0: a dwell edit, one frame held), unit > 0. Whoever
// makes a run guarantees that the numerator fits in 128 bits for every T in
// [begin, end] and the result in 64 bits. Runs of one track come in movie
// order and never overlap; units no run covers show nothing.
struct TimecodeRun {
    int64_t begin = 0;       // movie units
    int64_t end = 0;         // movie units, > begin
    int64_t startFrame = 0;  // the sample's stored frame number
    int128 phase = 0;
    int128 step = 0;
    int128 unit = 1;
    TimecodeDefinition def;  // the sample's definition
};

// The frame number shown at movie unit T, begin <= T < end.
inline int64_t frameAt(const TimecodeRun& run, int64_t T) {
    const int128 x = run.phase + static_cast<int128>(T - run.begin) * run.step;
    return run.startFrame + static_cast<int64_t>(x / run.unit);
}

// The frame shown in the instant just before run.end: where a movie ends on
// this run, its end shows this frame (a frame may start between two units).
inline int64_t frameBeforeEnd(const TimecodeRun& run) {
    if (run.step == 0) return frameAt(run, run.begin);
    // ceil(x / unit) - 1, without x + unit - 1, which may pass 128 bits
    const int128 x = run.phase + static_cast<int128>(run.end - run.begin) * run.step;
    const int128 q = x / run.unit;
    return run.startFrame + static_cast<int64_t>(x - q * run.unit == 0 ? q - 1 : q);
}
