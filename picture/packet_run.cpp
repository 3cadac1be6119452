/*
 * Picks the sample shown at a media time and gathers the run that decodes it, in two passes. The
 * first settles which sample is shown; the second needs that answer and restarts the run at each
 * better starting point. packetRunNear confines both passes to windows of the table, while a
 * fragmented track gets the full walk.
 */
#include "picture/packet_run.h"

#include <algorithm>

namespace picture {

std::optional<int64_t> presentationTime(const movie::PictureSample& s) {
    int64_t t;
    if (__builtin_add_overflow(s.decodeTime, s.compositionOffset, &t)) return std::nullopt;
    return t;
}

void RunPicker::see(const movie::PictureSample& s) {
    const auto t = presentationTime(s);
    if (!t) return;
    if (*t <= target_ && (!shown_ || *t > shownTime_)) {
        shown_ = s.index;
        shownTime_ = *t;
    }
    // Samples past the target count here too, so found() can tell whether the shown one is the
    // last; last_ is set whenever shown_ is.
    if (!last_ || *t > lastTime_) {
        last_ = s.index;
        lastTime_ = *t;
        lastDuration_ = s.duration;
    }
}

bool RunPicker::found() const {
    if (!shown_) return false;
    // A duration of 0 says nothing of where the last picture ends.
    int64_t since = 0;
    // The shown time never exceeds the target, so an overflowing difference is a huge gap. A last
    // picture at 900 lasting 100 covers 999 but not 1000.
    const bool pastTheEnd = !lastBeyond_ && *shown_ == *last_ && lastDuration_ > 0 &&
                            (__builtin_sub_overflow(target_, shownTime_, &since) ||
                             since >= int64_t{lastDuration_});
    return !pastTheEnd || holdLast_;
}

bool RunPicker::collect(const movie::PictureSample& s) {
    if (complete_ || !shown_ || s.index > *shown_) return false;
    const auto t = presentationTime(s);
    const bool inTime = t && *t <= shownTime_;
    // A late-presenting sync sample restarts the run only while no in-time start is held: with 40
    // shown, syncs at 0 then 50 keep the start at 0.
    if (s.sync && (inTime || !startPresentsInTime_)) {
        run_.samples.clear();
        // The samples that passed the cap are dropped with the old run.
        overflow_ = false;
        startPresentsInTime_ = inTime;
    }
    if (run_.samples.size() < kMaxRunSamples) run_.samples.push_back(s);
    else overflow_ = true;
    if (s.index == *shown_) {
        complete_ = true;
        run_.shown = run_.samples.size() - 1;
        return false;
    }
    return true;
}

std::optional<PacketRun> RunPicker::run() {
    if (!complete_ || overflow_) return std::nullopt;
    return std::move(run_);
}

std::optional<PacketRun> packetRunNear(const movie::PictureSamples& samples, int64_t target, bool holdLast) {
    if (samples.table().fragments()) return packetRun(samples, target, holdLast);
    // Short GOPs, or none (no stss), still reorder pictures this far.
    constexpr uint64_t kReorderMargin = 64;
    const auto decoded = samples.decodingAt(target);
    if (!decoded) return std::nullopt;
    const uint64_t d = *decoded;
    // The guard stops unsigned wrap: a d of 10 gives 0, 100 gives 36.
    const uint64_t from = std::min(samples.syncAtOrBefore(d, 1), d > kReorderMargin ? d - kReorderMargin : 0);
    const uint64_t to = std::max(samples.syncAfter(d, 2), std::min(samples.count(), d + kReorderMargin + 1));
    RunPicker picker(target, holdLast);
    if (!samples.forEachIn(from, to, [&](const movie::PictureSample& s) {
            picker.see(s);
            return true;
        }))
        return std::nullopt;
    // Otherwise the window's last picture could pass for the track's end.
    if (to < samples.count()) picker.lastLiesBeyond();
    if (!picker.found()) return std::nullopt;
    const uint64_t shown = *picker.shown();
    // The run starts at a sync sample at or before the shown one: one that
    // presents in time, else the latest. Past the cap either way, the run is
    // refused unread.
    if (shown - samples.syncAtOrBefore(shown, 0) >= kMaxRunSamples) return std::nullopt;
    if (!samples.forEachIn(samples.syncAtOrBefore(shown, 2), shown + 1,
                           [&](const movie::PictureSample& s) { return picker.collect(s); }))
        return std::nullopt;
    return picker.run();
}

}  // namespace picture
