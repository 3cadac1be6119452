#include "picture/packet_run.h"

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
    const bool pastTheEnd = *shown_ == *last_ && lastDuration_ > 0 &&
                            (__builtin_sub_overflow(target_, shownTime_, &since) ||
                             since >= int64_t{lastDuration_});
    return !pastTheEnd || holdLast_;
}

bool RunPicker::collect(const movie::PictureSample& s) {
    if (complete_ || !shown_ || s.index > *shown_) return false;
    const auto t = presentationTime(s);
    const bool inTime = t && *t <= shownTime_;
    if (s.sync && (inTime || !startPresentsInTime_)) {
        run_.samples.clear();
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

}  // namespace picture
