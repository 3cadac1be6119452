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

Movie oneUnitEdits(uint32_t edits) {
    Movie m;
    m.tracks.push_back(fourSeconds());
    m.tracks[0].edits.assign(edits, Edit{1, 0});
    return m;
}

Movie spreadSamples(uint32_t samples, uint64_t span, Spread spread) {
    Track t = timecodeTrack(k25, kOneHour, 2500);
    t.samples.clear();
    t.fakeSampleCount = samples;
    t.fakeSampleSize = 4;
    t.fakeSampleData = be32(uint32_t(kOneHour));
    t.stts = {{samples, 2500}};
    t.chunkOffsets = ChunkOffsets::co64;
    Movie m;
    m.tracks.push_back(std::move(t));
    m.mdatPadding = span;  // the hole, then the one sample
    const uint64_t hole = m.layout().at("mdat").payloadOffset();
    Bytes offsets;
    offsets.reserve(size_t(samples) * 8);
    uint64_t x = 1;
    for (uint32_t i = 0; i < samples; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const uint64_t at = spread == Spread::scattered ? hole + ((x >> 16) % span & ~uint64_t{3})
                            : i % 2                     ? hole
                                                        : hole + span;
        const Bytes b = be64(at);
        offsets.insert(offsets.end(), b.begin(), b.end());
    }
    m.patch("moov/trak/mdia/minf/stbl/co64", 16, offsets);
    return m;
}

}  // namespace testmovie
