// Which samples the decoder gets for the picture shown at a media time: the
// sample shown, and the run of samples in decode order that its decoding
// needs, from a sync sample up to it. Arithmetic on the sample table alone.
#pragma once

#include "movie/sample_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace picture {

struct PacketRun {
    std::vector<movie::PictureSample> samples;  // decode order; the first is where decoding starts
    size_t shown = 0;                           // the one whose picture is wanted
};

// A sample's presentation time, decode time plus composition offset;
// nullopt where that overflows (a sample never shown).
std::optional<int64_t> presentationTime(const movie::PictureSample& s);

// A run longer than this is refused: 18 minutes of 60 fps between sync
// samples, far past any encoder's longest GOP, and 3 MB of entries.
inline constexpr size_t kMaxRunSamples = size_t{1} << 16;

// Fed every sample twice, in decode order: first to find the sample shown
// at `target` (media units, a presentation time: decode time plus
// composition offset), then to collect the run that leads to it.
//
// The sample shown is the one with the latest presentation at or before the
// target (the first in decode order among equals). After the last picture's
// span the track shows nothing, unless `holdLast`. Decoding starts from the
// latest sync sample at or before it in decode order that presents no later
// than it: a picture that presents before the sync sample it follows (an
// open GOP's leading picture) refers to the GOP before. Where no sync sample
// qualifies, the latest one before it; where none is, the first sample.
class RunPicker {
public:
    RunPicker(int64_t target, bool holdLast) : target_(target), holdLast_(holdLast) {}

    void see(const movie::PictureSample& s);
    // False once the shown sample is taken: the rest need not come.
    bool collect(const movie::PictureSample& s);
    // After both passes; nullopt where nothing is shown or the run is too long.
    std::optional<PacketRun> run();

    // Whether a sample is shown at all, after the first pass.
    bool found() const;
    // Which one, after the first pass.
    std::optional<uint64_t> shown() const { return shown_; }
    // The first pass saw only some of the samples, the track's last ones
    // not among them: its latest presentation lies beyond them.
    void lastLiesBeyond() { lastBeyond_ = true; }

private:
    int64_t target_;
    bool holdLast_;
    // First pass.
    std::optional<uint64_t> shown_;
    int64_t shownTime_ = 0;
    std::optional<uint64_t> last_;  // the latest presentation of all
    int64_t lastTime_ = 0;
    uint32_t lastDuration_ = 0;
    bool lastBeyond_ = false;
    // Second pass.
    PacketRun run_;
    bool startPresentsInTime_ = false;
    bool overflow_ = false;
    bool complete_ = false;
};

// Both passes over `samples`, which visits its samples in decode order with
// forEach (movie::PictureSamples, or a test's table).
template <typename Samples>
std::optional<PacketRun> packetRun(const Samples& samples, int64_t target, bool holdLast) {
    RunPicker picker(target, holdLast);
    if (!samples.forEach([&](const movie::PictureSample& s) {
            picker.see(s);
            return true;
        }))
        return std::nullopt;
    if (!picker.found()) return std::nullopt;
    if (!samples.forEach([&](const movie::PictureSample& s) { return picker.collect(s); })) return std::nullopt;
    return picker.run();
}

// What packetRun finds over all of a track's samples, from those around the
// target alone. The sample shown is looked for from the GOP before the one
// decoded at the target to the end of the GOP after it (64 samples each side
// at least), the run from the second sync sample before the one shown. Only
// a stream whose pictures present outside those GOPs gets another answer,
// and no encoder writes one. A track with fragments is walked whole.
std::optional<PacketRun> packetRunNear(const movie::PictureSamples& samples, int64_t target, bool holdLast);

}  // namespace picture
