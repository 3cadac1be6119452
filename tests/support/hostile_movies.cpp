#include "support/hostile_movies.h"

namespace testmovie {
namespace {

constexpr TimecodeDef k25{0, 2500, 100, 25};
constexpr int32_t kOneHour = 25 * 3600;

// 4 s of timecode from 01:00:00:00 in one sample.
Track fourSeconds() { return timecodeTrack(k25, kOneHour, 4 * 2500); }

}  // namespace

Movie manyLongEditLists(uint32_t soundTracks, uint32_t edits) {
    Movie m;
    for (uint32_t i = 0; i < soundTracks; ++i) {
        Track t = soundTrack(48000, 1, 1024);
        t.zeroEdits = edits;
        m.tracks.push_back(std::move(t));
    }
    m.tracks.push_back(fourSeconds());
    m.duration = 4 * 600;
    return m;
}

Movie manyEmptyBoxes(uint32_t tracks, uint32_t emptyBoxes) {
    // trak, mdia and minf hold 2, 3 and 4 boxes of their own.
    const uint32_t inTrak = emptyBoxes / 3, inMdia = emptyBoxes / 3, inMinf = emptyBoxes - inTrak - inMdia;
    const Bytes empty = box(fourcc("free"));
    auto run = [&](uint32_t n) {
        Bytes out;
        for (uint32_t i = 0; i < n; ++i) out.insert(out.end(), empty.begin(), empty.end());
        return out;
    };
    Movie m;
    for (uint32_t i = 0; i < tracks; ++i) {
        Track t = soundTrack(48000, 0, 1024);
        t.trakTail = run(inTrak);
        t.mdiaTail = run(inMdia);
        t.minfTail = run(inMinf);
        m.tracks.push_back(std::move(t));
    }
    m.tracks.push_back(fourSeconds());
    m.duration = 4 * 600;
    return m;
}

Movie timecodeTablesOf(uint32_t entries) {
    Track t = timecodeTrack(k25, kOneHour, 2500);
    t.samples.clear();
    t.fakeSampleCount = entries;
    t.fakeSampleSize = 4;
    t.fakeSampleData = be32(uint32_t(kOneHour));
    t.sampleSizeTable = true;
    t.chunkOffsets = ChunkOffsets::co64;
    t.stts.assign(entries, SttsEntry{1, 2500});
    t.stsc.reserve(entries);
    for (uint32_t c = 1; c <= entries; ++c) t.stsc.push_back(StscEntry{c, 1, 1});
    Movie m;
    m.tracks.push_back(std::move(t));
    return m;
}

Movie dayRuns(uint32_t samples, uint32_t delta) { return dayRuns(samples, delta, DayRunsScales{}); }

Movie dayRuns(uint32_t samples, uint32_t delta, const DayRunsScales& scales) {
    Track t = timecodeTrack({0x2, scales.timeScale, 1, 30}, 0, delta);
    t.mediaTimeScale = scales.mediaTimeScale;
    if (scales.editRate > 0) {
        // one edit over the whole media, its duration rounded up
        __extension__ typedef unsigned __int128 Wide;
        const Wide media = static_cast<Wide>(samples) * delta;
        const Wide perUnit = static_cast<Wide>(scales.mediaTimeScale) * uint32_t(scales.editRate);
        const auto units = static_cast<int64_t>((media * scales.movieTimeScale * 65536 + perUnit - 1) / perUnit);
        t.edits = {{units, 0, scales.editRate}};
    }
    t.samples.clear();
    t.fakeSampleCount = samples;
    t.fakeSampleSize = 4;
    t.stts = {{samples, delta}};
    t.stsc = {{1, samples, 1}};
    Movie m;
    m.timeScale = scales.movieTimeScale;
    m.mdatPadding = uint64_t{samples} * 4;
    m.tracks.push_back(std::move(t));
    // The one chunk starts at the hole, mdat's first byte.
    const uint64_t at = m.layout().at("mdat").payloadOffset();
    m.patchU32("moov/trak/mdia/minf/stbl/stco", 16, uint32_t(at));
    return m;
}

}  // namespace testmovie
