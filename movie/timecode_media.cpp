#include "movie/timecode_media.h"

#include "movie/box.h"

#include <array>
#include <limits>

namespace movie {

namespace {

// A timecode track holds one sample per timecode break; even one sample per
// frame of a ten-hour movie stays below this. Tables that claim more are damage.
constexpr uint64_t kMaxTableEntries = 1u << 22;
constexpr uint64_t kMaxDescriptions = 1024;
constexpr size_t kMaxChildren = 256;
// A 'tmcd' entry: 16-byte sample entry header, then reserved u32, flags u32,
// time scale s32, frame duration s32, number of frames u8, reserved u8.
constexpr uint32_t kTimecodeEntryMin = 34;
constexpr uint32_t kTimecodeSampleSize = 4;

constexpr int128 kI64Max = std::numeric_limits<int64_t>::max();

// Payload of a full box with a table, refused when it could hold more entries
// than any timecode track needs.
std::optional<std::vector<std::byte>> readTable(const File& file, const BoxHeader& box, uint64_t headBytes,
                                                uint64_t entrySize) {
    return readPayload(file, box, headBytes + kMaxTableEntries * entrySize);
}

// A full box holding a u32 count and `count` entries of `entrySize` bytes: the
// count is checked against the bytes the box holds before anything is kept.
template <typename Entry, typename ReadEntry>
bool readCountedTable(const File& file, const BoxHeader& box, size_t entrySize, std::vector<Entry>& out,
                      ReadEntry readEntry) {
    auto data = readTable(file, box, 8, entrySize);
    if (!data) return false;
    Reader r(*data);
    uint32_t versionFlags, count;
    if (!r.u32(versionFlags) || !r.u32(count) || count > r.remaining() / entrySize) return false;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Entry e{};
        if (!readEntry(r, e)) return false;
        out.push_back(e);
    }
    return true;
}

}  // namespace

TimecodeMediaHandler::TimecodeMediaHandler(const Movie& movie, const Track& track)
    : movie_(movie), track_(track) {
    if (!parse(track)) {
        if (damage_.empty()) damage_ = "malformed sample table";
        descriptions_.clear();
    }
}

bool TimecodeMediaHandler::parse(const Track& track) {
    if (!track.minf) return damage_ = "no media information", false;
    if (track.mediaTimeScale == 0) return damage_ = "media time scale 0", false;
    const File& file = movie_.file();
    const uint64_t begin = track.minf->payloadOffset;
    const uint64_t end = begin + track.minf->payloadSize;
    bool haveStbl = false;
    bool ok = forEachChild(file, begin, end, kMaxChildren, [&](const BoxHeader& b) {
        if (b.type == fourcc("dinf")) {
            return forEachChild(file, b.payloadOffset(), b.end(), kMaxChildren, [&](const BoxHeader& d) {
                if (d.type != fourcc("dref") || !dataRefSelf_.empty()) return true;
                // dref: v/flags, count, then full-box entries; flag 1 = data in this file.
                auto data = readTable(file, d, 8, 12);
                if (!data) return false;
                Reader r(*data);
                uint32_t vf, count;
                if (!r.u32(vf) || !r.u32(count) || count > r.remaining() / 12) return false;
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t size, type, flags;
                    if (!r.u32(size) || !r.u32(type) || !r.u32(flags) || size < 12) return false;
                    dataRefSelf_.push_back((flags & 0xffffff & 1) != 0);
                    if (!r.skip(size - 12)) return false;
                }
                return true;
            });
        }
        if (b.type == fourcc("stbl")) {
            if (haveStbl) return true;
            haveStbl = true;
            return parseSampleTable(b.payloadOffset(), b.end());
        }
        return true;
    });
    if (!ok) return false;
    if (!haveStbl) return damage_ = "no sample table", false;
    return check();
}

bool TimecodeMediaHandler::parseSampleTable(uint64_t begin, uint64_t end) {
    const File& file = movie_.file();
    return forEachChild(file, begin, end, kMaxChildren, [&](const BoxHeader& b) {
        switch (b.type) {
        case fourcc("stsd"): {
            if (haveStsd_) return true;
            haveStsd_ = true;
            auto data = readPayload(file, b, kMaxDescriptions * 256);
            if (!data) return damage_ = "stsd", false;
            Reader r(*data);
            uint32_t vf, count;
            if (!r.u32(vf) || !r.u32(count) || count > r.remaining() / 16 || count > kMaxDescriptions)
                return damage_ = "stsd count", false;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t size, format;
                if (!r.u32(size) || size < 16) return damage_ = "stsd entry", false;
                auto entry = r.take(size - 4);
                if (!entry || !entry->u32(format)) return damage_ = "stsd entry", false;
                uint16_t dataRef;
                if (!entry->skip(6) || !entry->u16(dataRef)) return damage_ = "stsd entry", false;
                Description d;
                d.selfContained = dataRef >= 1 && (dataRefSelf_.empty()
                                                       ? dataRef == 1
                                                       : dataRef <= dataRefSelf_.size() && dataRefSelf_[dataRef - 1]);
                if (format == fourcc("tmcd") && size >= kTimecodeEntryMin) {
                    TCDef def;
                    uint32_t reserved;
                    if (!entry->u32(reserved) || !entry->u32(def.flags) || !entry->i32(def.timeScale) ||
                        !entry->i32(def.frameDuration) || !entry->u8(def.framesPerSecond))
                        return damage_ = "tmcd entry", false;
                    d.def = def;
                }
                descriptions_.push_back(d);
            }
            return true;
        }
        case fourcc("stts"):
            if (haveStts_) return true;
            haveStts_ = true;
            return readCountedTable(file, b, 8, stts_, [](Reader& r, TimeToSample& e) {
                       return r.u32(e.count) && r.u32(e.delta);
                   }) || (damage_ = "stts", false);
        case fourcc("stsc"):
            if (haveStsc_) return true;
            haveStsc_ = true;
            return readCountedTable(file, b, 12, stsc_, [](Reader& r, SampleToChunk& e) {
                       return r.u32(e.firstChunk) && r.u32(e.samplesPerChunk) && r.u32(e.descriptionIndex);
                   }) || (damage_ = "stsc", false);
        case fourcc("stsz"): {
            if (haveStsz_) return true;
            haveStsz_ = true;
            auto data = readTable(file, b, 12, 4);
            if (!data) return damage_ = "stsz size", false;
            Reader r(*data);
            uint32_t vf, fixed, count;
            if (!r.u32(vf) || !r.u32(fixed) || !r.u32(count)) return damage_ = "stsz", false;
            fixedSampleSize_ = fixed;
            sampleCount_ = count;
            if (fixed == 0) {
                if (count > r.remaining() / 4) return damage_ = "stsz count", false;
                sampleSizes_.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t s;
                    if (!r.u32(s)) return false;
                    sampleSizes_.push_back(s);
                }
            }
            return true;
        }
        case fourcc("stco"):
            if (haveStco_) return true;
            haveStco_ = true;
            return readCountedTable(file, b, 4, chunkOffsets_, [](Reader& r, uint64_t& o) {
                       uint32_t o32;
                       if (!r.u32(o32)) return false;
                       o = o32;
                       return true;
                   }) || (damage_ = "stco", false);
        case fourcc("co64"):
            if (haveStco_) return true;
            haveStco_ = true;
            return readCountedTable(file, b, 8, chunkOffsets_, [](Reader& r, uint64_t& o) { return r.u64(o); }) ||
                   (damage_ = "co64", false);
        default:
            return true;  // ctts, stss, sgpd, ...: nothing a timecode needs
        }
    });
}

// The tables must agree before any position is looked up in them.
bool TimecodeMediaHandler::check() {
    if (!haveStsd_ || descriptions_.empty()) return damage_ = "no sample description", false;
    if (!haveStts_ || !haveStsc_ || !haveStsz_ || !haveStco_) {
        // A track without samples needs no tables beyond its description.
        if (haveStts_ || haveStsz_ || haveStco_ || haveStsc_) return damage_ = "incomplete sample table", false;
        return true;
    }
    uint64_t samples = 0;
    int128 end = 0;
    for (const auto& e : stts_) {
        samples += e.count;
        end += static_cast<int128>(e.count) * e.delta;
    }
    if (samples != sampleCount_) return damage_ = "stts and stsz disagree", false;
    if (end > kI64Max) return damage_ = "media too long", false;
    mediaEnd_ = static_cast<uint64_t>(end);
    if (sampleCount_ == 0) return true;
    if (stsc_.empty() || chunkOffsets_.empty()) return damage_ = "samples without chunks", false;
    // Runs start at chunk 1, grow strictly and stay inside the chunk table.
    uint64_t covered = 0;
    for (size_t i = 0; i < stsc_.size(); ++i) {
        const auto& e = stsc_[i];
        if (i == 0 ? e.firstChunk != 1 : e.firstChunk <= stsc_[i - 1].firstChunk)
            return damage_ = "stsc order", false;
        if (e.firstChunk > chunkOffsets_.size()) return damage_ = "stsc past the chunks", false;
        if (e.samplesPerChunk == 0) return damage_ = "stsc empty run", false;
        if (e.descriptionIndex == 0 || e.descriptionIndex > descriptions_.size())
            return damage_ = "stsc description", false;
        const uint64_t last = i + 1 < stsc_.size() ? stsc_[i + 1].firstChunk : chunkOffsets_.size() + 1;
        // The run ends where the next one starts; the loop may stop at this run,
        // so its end is checked here, not with the next entry.
        if (last <= e.firstChunk || last > chunkOffsets_.size() + 1) return damage_ = "stsc order", false;
        covered += (last - e.firstChunk) * e.samplesPerChunk;
        if (covered >= sampleCount_) break;
    }
    if (covered < sampleCount_) return damage_ = "chunks hold fewer samples than stsz", false;
    return true;
}

std::optional<TimecodeMediaHandler::MediaPoint> TimecodeMediaHandler::locate() const {
    const QTTime now = movie_.currentTime();
    const int128 T = now.timeValue;
    const int128 S = now.timeScale;
    const int128 M = track_.mediaTimeScale;
    const int128 endNum = static_cast<int128>(mediaEnd_) * S;

    auto within = [&](int128 num) -> MediaPoint {
        if (num >= endNum) return {MediaPoint::End, endNum};
        return {MediaPoint::Sample, num};
    };
    if (!track_.hasEditList) return within(T * M);

    // Movie time runs through the edits in order; media time = media start +
    // time into the edit, both as fractions over S.
    int128 start = 0;
    const Edit* lastShown = nullptr;
    for (const Edit& e : track_.edits) {
        if (e.duration < 0 || e.mediaTime < -1) return std::nullopt;
        if (e.mediaTime >= 0 && e.rate != 0x10000) return std::nullopt;  // only normal speed
        if (T < start + e.duration) {
            if (e.mediaTime == -1) return MediaPoint{MediaPoint::Empty, 0};
            return within(e.mediaTime * S + (T - start) * M);
        }
        if (e.mediaTime >= 0 && e.duration > 0) lastShown = &e;
        start += e.duration;
    }
    // At or past the end of the edits: the last frame the track showed.
    if (!lastShown) return MediaPoint{MediaPoint::Empty, 0};
    const int128 num = lastShown->mediaTime * S + lastShown->duration * M;
    return MediaPoint{MediaPoint::End, num < endNum ? num : endNum};
}

int TimecodeMediaHandler::read(TCDef* def, TCRec* rec) const {
    if (descriptions_.empty()) return tcBadTrack;
    auto point = locate();
    if (!point) return tcBadTrack;

    auto emptyAnswer = [&]() -> int {
        const auto& first = descriptions_.front().def;
        if (def) {
            if (!first) return tcNoDefinition;
            *def = *first;
        }
        return rec ? tcNoTimecode : tcNoErr;
    };
    if (point->kind == MediaPoint::Empty || sampleCount_ == 0 || mediaEnd_ == 0) return emptyAnswer();

    const int128 S = movie_.currentTime().timeScale;
    const bool atEnd = point->kind == MediaPoint::End;
    // The sample covering the point; at the end, the one whose span ends there.
    // num == 0 at the end means the track showed nothing before it: its first frame.
    const int128 num = point->num;
    uint64_t index = 0;
    int128 sampleStart = 0;  // media units
    bool found = false;
    for (const auto& e : stts_) {
        if (e.count == 0) continue;
        const int128 span = static_cast<int128>(e.count) * e.delta;
        const int128 off = num - sampleStart * S;
        const bool inside = atEnd ? off <= span * S : off < span * S;
        if (e.delta != 0 && inside) {
            const int128 unit = static_cast<int128>(e.delta) * S;
            int128 j = atEnd ? (off + unit - 1) / unit - 1 : off / unit;
            if (j < 0) j = 0;
            index += static_cast<uint64_t>(j);
            sampleStart += j * e.delta;
            found = true;
            break;
        }
        index += e.count;
        sampleStart += span;
    }
    if (!found) return tcBadTrack;

    // Chunk and description of the sample.
    uint64_t before = 0, chunk = 0, firstInChunk = 0;
    uint32_t descIndex = 0;
    for (size_t i = 0; i < stsc_.size() && !descIndex; ++i) {
        const auto& e = stsc_[i];
        const uint64_t last = i + 1 < stsc_.size() ? stsc_[i + 1].firstChunk : chunkOffsets_.size() + 1;
        const uint64_t inRun = (last - e.firstChunk) * e.samplesPerChunk;
        if (index < before + inRun) {
            chunk = e.firstChunk - 1 + (index - before) / e.samplesPerChunk;
            firstInChunk = index - (index - before) % e.samplesPerChunk;
            descIndex = e.descriptionIndex;
        }
        before += inRun;
    }
    if (!descIndex) return tcBadTrack;
    const Description& d = descriptions_[descIndex - 1];
    if (!d.def) return tcNoDefinition;
    if (def) *def = *d.def;
    if (!rec) return tcNoErr;

    const TCDef& td = *d.def;
    if (td.timeScale <= 0 || td.frameDuration <= 0 || td.framesPerSecond == 0) return tcNoTimecode;
    if (!d.selfContained) return tcReadFailed;
    auto sizeOf = [&](uint64_t i) { return fixedSampleSize_ ? fixedSampleSize_ : sampleSizes_[i]; };
    if (sizeOf(index) != kTimecodeSampleSize) return tcReadFailed;
    int128 offset = chunkOffsets_[chunk];
    if (fixedSampleSize_) {
        // No walk: a chunk may claim billions of samples that the file does not hold.
        offset += static_cast<int128>(index - firstInChunk) * fixedSampleSize_;
    } else {
        for (uint64_t i = firstInChunk; i < index; ++i) offset += sampleSizes_[i];
    }
    if (offset > kI64Max) return tcReadFailed;
    std::array<std::byte, kTimecodeSampleSize> raw{};
    if (!movie_.file().readAt(static_cast<uint64_t>(offset), raw)) return tcReadFailed;
    Reader r(raw);
    int32_t startFrame;
    if (!r.i32(startFrame)) return tcReadFailed;

    // Whole frames since the sample's start, exact: the media time scale may
    // differ from the definition's (FFmpeg writes them apart).
    const int128 M = track_.mediaTimeScale;
    const int128 into = num - sampleStart * S;
    const int128 unit = S * M * td.frameDuration;
    const int128 scaled = into * td.timeScale;
    int128 elapsed = atEnd ? (scaled + unit - 1) / unit - 1 : scaled / unit;
    if (elapsed < 0) elapsed = 0;
    if (elapsed > (static_cast<int128>(1) << 40)) return tcNoTimecode;
    auto record = recordOfFrameNumber(static_cast<int64_t>(startFrame + elapsed), td);
    if (!record) return tcNoTimecode;
    *rec = *record;
    return tcNoErr;
}

int TCGetCurrentTimeCode(TimecodeMediaHandler* handler, TCDef* def, TCRec* rec) {
    if (!handler) return tcBadTrack;
    return handler->read(def, rec);
}

int TCTimeCodeToString(TimecodeMediaHandler* handler, const TCDef& def, const TCRec& rec,
                       unsigned char (&buf)[256]) {
    if (!handler) return tcBadTrack;
    const std::string text = timecodeText(def, rec);
    if (text.size() > 255) return tcBufferTooSmall;
    buf[0] = static_cast<unsigned char>(text.size());
    for (size_t i = 0; i < text.size(); ++i) buf[i + 1] = static_cast<unsigned char>(text[i]);
    return tcNoErr;
}

std::optional<std::string> CFStringCreateWithPascalString(const unsigned char (&buf)[256]) {
    // The length byte can claim at most 255 bytes, which the buffer always holds.
    return std::string(reinterpret_cast<const char*>(buf + 1), buf[0]);
}

}  // namespace movie
