#include "movie/sample_table.h"

#include <cstring>
#include <limits>

namespace movie {

namespace {

constexpr size_t kBlock = size_t{64} << 10;
// trun flags that belong to one run, not to the shape its samples share
constexpr uint32_t kRunDataOffset = 0x1, kRunFirstFlags = 0x4, kRunSampleFlags = 0x400;

bool sameShape(const FragmentRun& a, const FragmentRun& b) {
    return a.description == b.description && a.defaultDuration == b.defaultDuration &&
           a.defaultSize == b.defaultSize && a.defaultFlags == b.defaultFlags && a.run.version == b.run.version &&
           (a.run.flags & ~(kRunDataOffset | kRunFirstFlags)) ==
               (b.run.flags & ~(kRunDataOffset | kRunFirstFlags)) &&
           a.run.samples.entrySize == b.run.samples.entrySize;
}

}  // namespace

Status TrackFragments::keep(const FragmentRun& r, uint64_t bytes, uint64_t* spent) {
    const Bytes table = r.run.samples.entries;
    const size_t n = table.size();
    const bool tableGoesOn = n == 0 || (!blocks_.empty() && n <= room_.size - room_.fill);
    if (!runs.empty() && tableGoesOn) {
        FragmentRun& last = runs.back();
        const Bytes lastTable = last.run.samples.entries;
        // A first sample's own flags survive only where every sample has its own.
        const bool firstFlags = !r.run.firstSampleFlags || (r.run.flags & kRunSampleFlags);
        const bool tableEnds = n == 0 || lastTable.data() + lastTable.size() == blocks_.back().get() + room_.fill;
        if (sameShape(last, r) && firstFlags && tableEnds && r.decodeStart == last.decodeStart + last.duration &&
            r.dataOffset == nextData_ &&
            uint64_t{last.run.count} + r.run.count <= std::numeric_limits<uint32_t>::max()) {
            if (n > 0) {
                std::memcpy(blocks_.back().get() + room_.fill, table.data(), n);
                room_.fill += n;
            }
            last.run.count += r.run.count;
            last.run.samples.count = last.run.count;
            last.run.samples.entries = {lastTable.data(), lastTable.size() + n};
            last.duration += r.duration;
            nextData_ += bytes;
            return Ok{};
        }
    }
    auto spend = [&](uint64_t cost) -> Status {
        if ((*spent += cost) > kMaxKeptBytes) return Error{ErrorKind::TooLarge, "moof/traf/trun"};
        return Ok{};
    };
    MOVIE_TRY(spend(sizeof(FragmentRun)));
    FragmentRun kept = r;
    kept.run.samples.entries = {};
    if (n > 0) {
        if (blocks_.empty() || n > room_.size - room_.fill) {
            const size_t size = std::max(n, kBlock);
            MOVIE_TRY(spend(size));
            blocks_.push_back(std::shared_ptr<std::byte[]>(new std::byte[size]));
            room_.size = size;
            room_.fill = 0;
        }
        std::byte* at = blocks_.back().get() + room_.fill;
        std::memcpy(at, table.data(), n);
        room_.fill += n;
        kept.run.samples.entries = {at, n};
    }
    runs.push_back(kept);
    nextData_ = r.dataOffset + bytes;
    return Ok{};
}

FragmentRuns& FragmentRuns::operator=(const FragmentRuns& o) {
    if (this == &o) return *this;
    blocks_.clear();
    size_ = 0;
    for (const FragmentRun& r : o) push_back(r);
    return *this;
}

void FragmentRuns::push_back(const FragmentRun& r) {
    if (size_ == blocks_.size() * kPerBlock) blocks_.push_back(std::make_unique<FragmentRun[]>(kPerBlock));
    (*this)[size_++] = r;
}

void TrackFragments::seal() {
    auto before = [](const FragmentRun& a, const FragmentRun& b) { return a.decodeStart < b.decodeStart; };
    for (size_t i = 1; i < runs.size(); ++i)
        if (before(runs[i], runs[i - 1])) {
            runs.sort(before);
            break;
        }
    for (size_t i = 1; i < runs.size() && !overlapping; ++i)
        overlapping = runs[i].decodeStart < runs[i - 1].decodeStart + runs[i - 1].duration;
}

}  // namespace movie
