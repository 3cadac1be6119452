// The segments of a timecode track: the maximal stretches of movie units over
// which its labels count on without a jump, made from the track's runs
// (timeline.h) in movie order. Pure: arithmetic over runs, never a unit at a
// time, so a track of a run per frame costs a few products per run.
#pragma once

#include "timecode/timeline.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Units [begin, end) that show labels counting on, under one definition;
// firstFrame and lastFrame are the raw frame numbers (frameAt) shown at begin
// and at end - 1.
struct LabelledStretch {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t firstFrame = 0;
    int64_t lastFrame = 0;
    TimecodeDefinition def;
};

// The units of `run` whose frame has a label, [first, second); empty (first
// == second) when none has. They are one stretch: a run's frames only grow,
// and the raw numbers a definition labels form one range.
std::pair<int64_t, int64_t> labelledUnits(const TimecodeRun& run);

// Whether `next` carries on the counting of `run`: it starts where `run`
// ends, under the same definition, and either plays on at the same rate from
// the frame the piece before leads up to (the number after its last frame,
// that of a sample whose frames are whole or not; on a 24-hour clock the
// same label after midnight), or holds the frame shown last (an edit that
// runs past its media, a freeze on that frame).
bool continuesRun(const TimecodeRun& run, const TimecodeRun& next);

// Collects the stretches of a track's runs, given in movie order.
class StretchMaker {
public:
    void add(const TimecodeRun& run);
    // The stretches so far, in movie order.
    const std::vector<LabelledStretch>& stretches() const { return out_; }

private:
    std::vector<LabelledStretch> out_;
    // The run that ends the last stretch, as far as its counting goes, while
    // that stretch reaches the run's end (a following run may join it).
    std::optional<TimecodeRun> open_;
};
