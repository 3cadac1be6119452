/*
 * Builds movies whose bulk lies in edit lists, boxes, sample tables or fragments, while the
 * timecode or picture they show stays simple. Each builder takes a track from a helper, swaps its
 * tables or samples for repeated ones and returns the Movie unwritten; one function instead writes
 * a file and appends boxes to it. Where chunk offsets must point into mdat's padding, tracks and
 * padding are set first, then the layout is asked for, then the offsets are patched over the
 * placeholders, since an earlier layout would give another mdat position.
 */
#include "support/hostile_movies.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testmovie {
namespace {

constexpr TimecodeDef k25{0, 2500, 100, 25};
// The frame number a sample stores for 01:00:00:00: 25 frames times 3600 seconds, 90000.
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
    // Movie durations count units of 1/600 s, unlike the media's 2500 a second.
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

Movie manyTracks(uint32_t soundTracks) {
    Movie m;
    for (uint32_t i = 0; i < soundTracks; ++i) {
        // 16 times 12000 units at 48000 a second make 192000, the same 4 s that the edit below
        // spans.
        Track t = soundTrack(48000, 16, 12000);
        t.edits = {Edit{4 * 600, 0}};
        m.tracks.push_back(std::move(t));
    }
    m.tracks.push_back(fourSeconds());
    m.duration = 4 * 600;
    return m;
}

Movie timecodeTablesOf(uint32_t entries) {
    Track t = timecodeTrack(k25, kOneHour, 2500);
    // The real sample goes, so that the count, size and data set below describe the samples
    // instead.
    t.samples.clear();
    t.fakeSampleCount = entries;
    t.fakeSampleSize = 4;
    t.fakeSampleData = be32(uint32_t(kOneHour));
    t.sampleSizeTable = true;
    t.chunkOffsets = ChunkOffsets::co64;
    // One entry could state this for all samples, as each repeats the same values; writing them
    // singly makes the table grow with `entries`.
    t.stts.assign(entries, SttsEntry{1, 2500});
    t.stsc.reserve(entries);
    // Chunks are numbered from 1, so the loop runs through `entries` itself.
    for (uint32_t c = 1; c <= entries; ++c) t.stsc.push_back(StscEntry{c, 1, 1});
    Movie m;
    m.tracks.push_back(std::move(t));
    return m;
}

Movie oneUnitEdits(uint32_t edits) {
    Movie m;
    m.tracks.push_back(fourSeconds());
    // A movie unit is 1/600 s, about 4.2 media units, well inside the first frame's 100, so each
    // edit stays on that frame.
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
    // 64-bit offsets, since `span` may carry the sample past 4 GiB.
    t.chunkOffsets = ChunkOffsets::co64;
    Movie m;
    m.tracks.push_back(std::move(t));
    m.mdatPadding = span;  // the hole, then the one sample
    const uint64_t hole = m.layout().at("mdat").payloadOffset();
    Bytes offsets;
    offsets.reserve(size_t(samples) * 8);
    uint64_t x = 1;
    for (uint32_t i = 0; i < samples; ++i) {
        // A linear congruential step, wrapping at 64 bits. The fixed start of 1 gives the same
        // offsets on every run.
        x = x * 6364136223846793005u + 1442695040888963407u;
        // The shift drops the generator's low bits, which repeat soonest. The remainder is taken
        // before the mask rounds it down to a multiple of 4: with a `span` of 4096, 4095 becomes
        // 4092, whose four bytes still end inside the hole. A scattered `span` must not be 0, as
        // it is the divisor.
        const uint64_t at = spread == Spread::scattered ? hole + ((x >> 16) % span & ~uint64_t{3})
                            : i % 2                     ? hole
                                                        : hole + span;
        const Bytes b = be64(at);
        offsets.insert(offsets.end(), b.begin(), b.end());
    }
    // The entries start 16 bytes into the box, after its header (8), version and flags (4) and
    // entry count (4).
    m.patch("moov/trak/mdia/minf/stbl/co64", 16, offsets);
    return m;
}

Movie oneSampleRuns(uint32_t moofs, uint32_t trafs, uint32_t runs, bool contiguous) {
    constexpr uint32_t kDefaultBaseIsMoof = 0x20000, kDefaultDuration = 0x8, kDefaultSize = 0x10;
    constexpr uint32_t kDataOffset = 0x1;
    auto put = [](Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    // moof: header, mfhd, then per traf its header, tfhd, tfdt (v1) and runs
    const uint64_t runBytes = contiguous ? 20 + uint64_t{16} * (runs - 1) : uint64_t{20} * runs;
    // The size is needed before the moof is built, because its runs' data offsets count from the
    // moof's start and must step over all of it. One traf of 3 contiguous runs has 20 + 32 = 52
    // bytes of runs and a moof of 128; with an offset in every run it is 60 and 136. Contiguous
    // needs at least one run.
    const uint64_t moofSize = 8 + 16 + uint64_t{trafs} * (8 + 24 + 20 + runBytes);
    Movie m;
    m.topLevel = {Part::ftyp, Part::moov};
    Track t = timecodeTrack(k25, kOneHour, 1);
    t.samples.clear();
    m.tracks.push_back(t);
    m.mvex = MovieExtends{};
    uint64_t g = 0;  // samples before this one, decode order
    for (uint32_t f = 0; f < moofs; ++f) {
        Bytes moof = fullBox(fourcc("mfhd"), 0, 0, be32(f + 1));
        Bytes mdat;
        for (uint32_t k = 0; k < trafs; ++k) {
            Bytes tfhd = be32(1);  // track ID
            put(tfhd, be32(1));    // default duration
            put(tfhd, be32(4));    // default size
            Bytes traf = fullBox(fourcc("tfhd"), 0, kDefaultBaseIsMoof | kDefaultDuration | kDefaultSize, tfhd);
            // Each sample lasts one unit, so the count of samples so far is also the decode time.
            put(traf, fullBox(fourcc("tfdt"), 1, 0, be64(g)));
            const uint64_t first = mdat.size();
            for (uint32_t r = 0; r < runs; ++r) {
                // where sample r of this traf is stored, from the moof
                const uint64_t slot = contiguous ? r : runs - 1 - r;
                // The 8 is mdat's header. In a first traf of 3 reversed runs after a moof of 136,
                // the offsets are 152, 148 and 144.
                const int32_t offset = int32_t(moofSize + 8 + first + 4 * slot);
                Bytes run = be32(1);
                // A run without a data offset starts where the one before it ended, so only the
                // traf's first run needs one.
                if (contiguous && r > 0) {
                    put(traf, fullBox(fourcc("trun"), 0, 0, run));
                } else {
                    put(run, be32(uint32_t(offset)));
                    put(traf, fullBox(fourcc("trun"), 0, kDataOffset, run));
                }
            }
            mdat.resize(first + 4 * uint64_t{runs});
            for (uint32_t r = 0; r < runs; ++r) {
                const Bytes v = be32(uint32_t(kOneHour + (g + r) / 100));
                // The slot must match the one the run's offset was made from, or the run would
                // read another sample's frame number.
                std::copy(v.begin(), v.end(), mdat.begin() + long(first + 4 * (contiguous ? r : runs - 1 - r)));
            }
            g += runs;
            put(moof, box(fourcc("traf"), traf));
        }
        // The buffer lacks the moof's own 8-byte header. A wrong size would shift every data
        // offset already written.
        if (moof.size() + 8 != moofSize) throw std::logic_error("oneSampleRuns: moof laid out wrong");
        m.topLevel.push_back(RawBox{fourcc("moof"), std::move(moof)});
        m.topLevel.push_back(RawBox{fourcc("mdat"), std::move(mdat)});
    }
    return m;
}

void writeManyTopLevelBoxes(const std::string& path, uint32_t boxes, uint64_t apart, uint32_t together) {
    Movie m;
    m.topLevel = {Part::ftyp, Part::mdat, Part::moov};
    m.tracks.push_back(fourSeconds());
    m.mvex = MovieExtends{};
    m.writeFile(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    // A failed seek gives -1, which the later calls refuse as an offset, so it ends in the throw
    // below.
    uint64_t at = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    const Bytes type = be32(fourcc("free"));
    // A box needs 8 bytes for its header and has a 32-bit size here; `together` is a divisor. Bad
    // arguments throw only after the base movie is written.
    bool ok = apart >= 8 && apart <= 0xFFFFFFFF && together > 0;
    for (uint32_t i = 0; ok && i < boxes; ++i) {
        // With `together` 3 the sizes run 16, 16, `apart`; with 1 every box is `apart` long.
        const uint64_t size = i % together == together - 1 ? apart : 16;
        Bytes header = be32(uint32_t(size));
        header.insert(header.end(), type.begin(), type.end());
        ok = ::pwrite(fd, header.data(), header.size(), off_t(at)) == ssize_t(header.size());
        at += size;
    }
    // The last box's body was never written, so the file is extended to the end its header claims.
    ok = ok && ::ftruncate(fd, off_t(at)) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

Movie dayRuns(uint32_t samples, uint32_t delta) { return dayRuns(samples, delta, DayRunsScales{}); }

Movie dayRuns(uint32_t samples, uint32_t delta, const DayRunsScales& scales) {
    Track t = timecodeTrack({0x2, scales.timeScale, 1, 30}, 0, delta);
    t.mediaTimeScale = scales.mediaTimeScale;
    if (scales.editRate > 0) {
        // one edit over the whole media, its duration rounded up
        __extension__ typedef unsigned __int128 Wide;
        // 128 bits, because the product with the movie scale and 65536 can pass 64 bits.
        const Wide media = static_cast<Wide>(samples) * delta;
        const Wide perUnit = static_cast<Wide>(scales.mediaTimeScale) * uint32_t(scales.editRate);
        // Adding the divisor less one rounds up. At the default scales and rate 1.0, 10 samples of
        // 6442450 come to just over 30 units and give 31, so the edit does not cut the last sample
        // short.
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
    // Four bytes of hole for each sample, so the single chunk stays within mdat.
    m.mdatPadding = uint64_t{samples} * 4;
    m.tracks.push_back(std::move(t));
    // The one chunk starts at the hole, mdat's first byte.
    const uint64_t at = m.layout().at("mdat").payloadOffset();
    m.patchU32("moov/trak/mdia/minf/stbl/stco", 16, uint32_t(at));
    return m;
}

Movie longPictureTrack(uint32_t frames) {
    Track t = videoTrack(12800, frames, kLongFrameDuration);
    // In a GOP the I shows first, then each P two places later than it is
    // decoded and its Bs one earlier: offsets of 1, 3, 0 and 0 frames, the
    // edit's start of one frame taking the delay off.
    Bytes ctts, stss;
    uint32_t cttsEntries = 0;
    auto offset = [&](uint32_t count, uint32_t later) {
        const Bytes c = be32(count), o = be32(later * kLongFrameDuration);
        ctts.insert(ctts.end(), c.begin(), c.end());
        ctts.insert(ctts.end(), o.begin(), o.end());
        ++cttsEntries;
    };
    for (uint32_t j = 0; j < frames;) {
        const Bytes number = be32(j + 1);
        stss.insert(stss.end(), number.begin(), number.end());
        offset(1, 1);
        ++j;
        // Decoded as I P B B at places 0 to 3, the pictures show at 1, 4, 2 and 3. The steps from
        // 1 to 46 make 16 such groups, and 49 pictures with the I.
        for (uint32_t k = 1; k < kLongGop && j < frames; k += 3) {
            offset(1, 3);
            ++j;
            // The track may end inside a group, leaving one B or none; none adds no entry, as its
            // count would be 0.
            const uint32_t bs = std::min<uint32_t>(2, frames - j);
            if (bs > 0) offset(bs, 0);
            j += bs;
        }
    }
    t.extraStblBoxes.push_back(RawBox{fourcc("ctts"), concat({be32(0), be32(cttsEntries), ctts})});
    t.extraStblBoxes.push_back(RawBox{fourcc("stss"), concat({be32(0), be32(uint32_t(stss.size() / 4)), stss})});
    // A frame lasts 600 / 25 = 24 movie units.
    const uint64_t shown = uint64_t{frames} * 600 / 25;
    t.edits = {{int64_t(shown), kLongFrameDuration}};
    Movie m;
    m.tracks.push_back(std::move(t));
    m.tracks.push_back(fourSeconds());
    return m;
}

}  // namespace testmovie
