// One reader per box: each takes the box's payload (the bytes after its
// header) and returns a typed value or an Error naming the box. Tables are not
// copied: a table is a view over the payload, decoded entry by entry, its count
// checked against the bytes present before anything is returned.
#pragma once

#include "base/error.h"
#include "base/int128.h"
#include "movie/edit_list.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace movie {

using Bytes = std::span<const std::byte>;

// Big-endian unsigned integer of 1 to 8 bytes at `at`; the caller has checked the range.
uint64_t bigEndian(Bytes b, size_t at, size_t n);

inline uint32_t bigEndian32(const std::byte* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t bigEndian64(const std::byte* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// A table of `count` fixed-size entries, decoded on access (table walks read
// millions of fields: each is one load).
struct TableBytes {
    Bytes entries;
    uint32_t count = 0;
    size_t entrySize = 0;
    uint64_t field(size_t i, size_t at, size_t n) const {
        const std::byte* p = entries.data() + i * entrySize + at;
        return n == 4 ? bigEndian32(p) : n == 8 ? bigEndian64(p) : bigEndian(entries, i * entrySize + at, n);
    }
};

// ---- movie and track headers -------------------------------------------------

struct MovieHeader {
    TimeScale timeScale = 0;  // > 0, below 2^31
    uint64_t duration = 0;    // movie units, below 2^63
};
// mvhd: v0 time scale u32 @12 of the payload, duration u32 @16; v1 @20 and u64 @24.
Result<MovieHeader> readMvhd(Bytes payload);

struct TrackHeader {
    uint32_t flags = 0;  // 0x1 enabled
    uint32_t trackID = 0;
    uint64_t duration = 0;           // movie units
    uint32_t width = 0, height = 0;  // 16.16
};
// tkhd: v0 track ID @12, duration u32 @20, width/height @76/@80 of the payload;
// v1 shifts everything after the dates by 8 and has a u64 duration.
Result<TrackHeader> readTkhd(Bytes payload);

// elst: count, then v0 entries (u32 duration, s32 media time, 16.16 rate) or v1
// (u64, s64, rate). Durations beyond 2^63 are Invalid; more entries than
// kMaxEditListEntries TooLarge.
Result<std::vector<Edit>> readElst(Bytes payload);
// An editor writes an edit a cut: a day-long movie cut every second has
// 86,400. Held as edits and segments, 2^17 entries cost 7 MiB, and a walk
// over them all takes half its step cap (0.05 s).
inline constexpr uint32_t kMaxEditListEntries = uint32_t{1} << 17;

struct MediaHeader {
    TimeScale timeScale = 0;
    uint64_t duration = 0;  // media units
};
// mdhd: v0 time scale @12 of the payload, duration u32 @16; v1 @20 and u64 @24.
Result<MediaHeader> readMdhd(Bytes payload);

// hdlr: the component subtype (media type: 'vide', 'soun', 'tmcd', ...). The
// name after it (a counted string in QuickTime, a C string in ISO files) is
// never read.
Result<uint32_t> readHdlr(Bytes payload);

// dref: whether each entry (1-based in sample descriptions) is in this file
// (flag 0x1 of the entry's full-box header).
struct DataReferences {
    std::vector<bool> selfContained;
    bool isSelf(uint16_t index) const;  // index 0 or past the list: not in this file
};
Result<DataReferences> readDref(Bytes payload);

// ---- sample tables -----------------------------------------------------------

// The format data of a 'tmcd' entry as stored; what it means is the
// timecode track's business.
struct TimecodeEntry {
    uint32_t flags = 0;
    int32_t timeScale = 0;
    int32_t frameDuration = 0;
    uint8_t framesPerSecond = 0;
};

struct SampleDescription {
    uint32_t format = 0;
    uint16_t dataReference = 0;             // 1-based into dref
    std::optional<TimecodeEntry> timecode;  // a 'tmcd' entry of at least 34 bytes
    Bytes entry;                            // the whole entry, from its size field on
};
// stsd: count, then entries (size, format, 6 reserved, data reference index,
// format data). A 'tmcd' entry: reserved u32, flags, time scale, frame
// duration, number of frames, one reserved byte.
Result<std::vector<SampleDescription>> readStsd(Bytes payload);
// The reel (tape) name of a 'tmcd' entry: the 'name' user-data item that may
// follow the timecode fields (size u32, 'name', text length u16, language
// u16, text), its text as stored up to a NUL. nullopt without one, or where
// the item or its text does not fit in the entry (a name that cannot be read
// is not a reason to refuse the track).
std::optional<std::string> readReelName(Bytes entry);
// The bytes of description `index` (1-based) of those; Invalid past them.
Result<Bytes> descriptionEntry(const std::vector<SampleDescription>& descriptions, uint32_t index);


// A video sample description entry (format data of 70 bytes after the
// common 16: version, revision, vendor, qualities, width, height, resolutions,
// data size, frame count, compressor name, depth, colour table ID), then,
// where depth is 1, 2, 4 or 8 bits and the ID is 0, the palette, then child
// boxes.
//
// Of the child boxes, the first of each kind a decoder needs: avcC, hvcC and
// glbl (their payloads, the decoder's configuration as stored), esds (the
// MPEG-4 decoder configuration), fiel, colr (nclx or nclc), ACLR and pasp.
struct VisualSampleEntry {
    uint32_t format = 0;
    uint16_t width = 0, height = 0;
    uint16_t depth = 0;
    int16_t colorTableID = 0;
    std::optional<Bytes> avcC, hvcC, glbl;
    struct DecoderConfig {
        uint8_t objectType = 0;  // objectTypeIndication: 0x20 MPEG-4 visual
        Bytes specificInfo;      // DecoderSpecificInfo's bytes; may be empty
    };
    std::optional<DecoderConfig> esds;
    struct Fields {
        uint8_t count = 0;  // 1 progressive, 2 interlaced
        uint8_t order = 0;  // with 2: 1 and 6 one field a buffer (top, bottom first), 9 and 14 interleaved
    };
    std::optional<Fields> fiel;
    struct Colour {
        uint32_t type = 0;  // 'nclx' or 'nclc'
        uint16_t primaries = 0, transfer = 0, matrix = 0;
        std::optional<bool> fullRange;  // nclx only
    };
    std::optional<Colour> colr;
    // Avid's ACLR (DNxHD): 1 limited range, 2 full; the low byte of its
    // third field, as FFmpeg reads it.
    std::optional<uint8_t> aclrRange;
    // The range the entry gives, by colr nclx or ACLR, whichever comes later.
    std::optional<bool> fullRange;
    struct PixelAspect {
        uint32_t h = 0, v = 0;
    };
    std::optional<PixelAspect> pasp;
};
Result<VisualSampleEntry> readVisualSampleEntry(Bytes entry);

// esds: a full box holding an ES descriptor (tag 3) or, as some QuickTime
// writers store it, its contents; in it the decoder configuration (tag 4):
// object type, stream type, buffer size, bit rates, then the decoder's
// specific information (tag 5).
Result<VisualSampleEntry::DecoderConfig> readEsds(Bytes payload);

struct TimeToSample {
    uint32_t count;
    uint32_t delta;
};
// stts: count, (sample count, delta) pairs.
struct SttsTable {
    TableBytes t;
    size_t size() const { return t.count; }
    TimeToSample operator[](size_t i) const { return {uint32_t(t.field(i, 0, 4)), uint32_t(t.field(i, 4, 4))}; }
};
Result<SttsTable> readStts(Bytes payload);

struct CompositionOffset {
    uint32_t count;
    int32_t offset;  // read signed in every version, as QuickTime and FFmpeg do
};
struct CttsTable {
    TableBytes t;
    size_t size() const { return t.count; }
    CompositionOffset operator[](size_t i) const {
        return {uint32_t(t.field(i, 0, 4)), int32_t(uint32_t(t.field(i, 4, 4)))};
    }
};
Result<CttsTable> readCtts(Bytes payload);

struct SampleToChunk {
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
    uint32_t descriptionIndex;
};
struct StscTable {
    TableBytes t;
    size_t size() const { return t.count; }
    SampleToChunk operator[](size_t i) const { return {firstChunk(i), samplesPerChunk(i), descriptionIndex(i)}; }
    // One field, for the cursor's steps: a walk reads one per sample.
    uint32_t firstChunk(size_t i) const { return uint32_t(t.field(i, 0, 4)); }
    uint32_t samplesPerChunk(size_t i) const { return uint32_t(t.field(i, 4, 4)); }
    uint32_t descriptionIndex(size_t i) const { return uint32_t(t.field(i, 8, 4)); }
};
Result<StscTable> readStsc(Bytes payload);

// stsz: a fixed size, or (fixed size 0) one u32 per sample.
struct StszTable {
    uint32_t fixedSize = 0;
    uint32_t count = 0;
    TableBytes sizes;  // empty when fixedSize != 0
    uint32_t operator[](size_t i) const { return fixedSize ? fixedSize : uint32_t(sizes.field(i, 0, 4)); }
};
Result<StszTable> readStsz(Bytes payload);

// stco (u32 offsets) or co64 (u64).
struct ChunkOffsetTable {
    TableBytes t;
    size_t size() const { return t.count; }
    uint64_t operator[](size_t i) const { return t.field(i, 0, t.entrySize); }
};
Result<ChunkOffsetTable> readStco(Bytes payload);
Result<ChunkOffsetTable> readCo64(Bytes payload);

// stss: 1-based numbers of the sync samples.
struct StssTable {
    TableBytes t;
    size_t size() const { return t.count; }
    uint32_t operator[](size_t i) const { return uint32_t(t.field(i, 0, 4)); }
};
Result<StssTable> readStss(Bytes payload);

// ---- fragments ---------------------------------------------------------------

// A full box holding one time: u32 in version 0, u64 in version 1 (below
// 2^63). Inline, as the two readers below: the fragment walk reads a tfhd
// and a tfdt per track a fragment.
inline Result<uint64_t> readVersionedTime(Bytes payload, const char* box) {
    if (payload.size() < 4) return Error{ErrorKind::Truncated, box};
    const auto version = std::to_integer<uint8_t>(payload[0]);
    if (version == 0) {
        if (payload.size() < 8) return Error{ErrorKind::Truncated, box};
        return uint64_t{bigEndian32(payload.data() + 4)};
    }
    if (version != 1) return Error{ErrorKind::Unsupported, box};
    if (payload.size() < 12) return Error{ErrorKind::Truncated, box};
    const uint64_t d = bigEndian64(payload.data() + 4);
    if (d > uint64_t(kI64Max)) return Error{ErrorKind::Invalid, box};
    return d;
}

// mehd: v0 u32 / v1 u64 fragment duration (the whole movie, movie units).
inline Result<uint64_t> readMehd(Bytes payload) { return readVersionedTime(payload, "moov/mvex/mehd"); }

struct TrackExtends {
    uint32_t trackID = 0;
    uint32_t descriptionIndex = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};
// trex: track ID and the defaults of its fragments' samples.
Result<TrackExtends> readTrex(Bytes payload);

// mfhd: the sequence number.
Result<uint32_t> readMfhd(Bytes payload);

// tfhd: track ID, then the fields its flags name, in this order. A field the
// box does not have reads 0 (has() tells).
struct TrackFragmentHeader {
    static constexpr uint32_t kBaseDataOffset = 0x000001, kDescriptionIndex = 0x000002, kDuration = 0x000008,
                              kSize = 0x000010, kSampleFlags = 0x000020;
    uint32_t flags = 0;
    uint32_t trackID = 0;
    uint64_t baseDataOffset = 0;
    uint32_t descriptionIndex = 0, duration = 0, size = 0, sampleFlags = 0;
    bool has(uint32_t field) const { return flags & field; }
    bool durationIsEmpty() const { return flags & 0x010000; }
    bool defaultBaseIsMoof() const { return flags & 0x020000; }
};
// One bounds check for the fields the flags name, then a load each.
inline Result<TrackFragmentHeader> readTfhd(Bytes payload) {
    using H = TrackFragmentHeader;
    // the bytes of the fields each setting of the low six flags names
    static constexpr auto kFieldBytes = [] {
        std::array<uint8_t, 64> n{};
        for (uint32_t f = 0; f < n.size(); ++f)
            n[f] = uint8_t(((f & H::kBaseDataOffset) ? 8 : 0) + ((f & H::kDescriptionIndex) ? 4 : 0) +
                           ((f & H::kDuration) ? 4 : 0) + ((f & H::kSize) ? 4 : 0) +
                           ((f & H::kSampleFlags) ? 4 : 0));
        return n;
    }();
    if (payload.size() < 8) return Error{ErrorKind::Truncated, "moof/traf/tfhd"};
    H h;
    h.flags = bigEndian32(payload.data()) & 0xffffff;
    h.trackID = bigEndian32(payload.data() + 4);
    if (payload.size() - 8 < kFieldBytes[h.flags & 0x3f]) return Error{ErrorKind::Truncated, "moof/traf/tfhd"};
    const std::byte* p = payload.data() + 8;
    if (h.has(H::kBaseDataOffset)) {
        h.baseDataOffset = bigEndian64(p);
        p += 8;
    }
    auto field32 = [&](uint32_t flag, uint32_t& field) {
        if (!h.has(flag)) return;
        field = bigEndian32(p);
        p += 4;
    };
    field32(H::kDescriptionIndex, h.descriptionIndex);
    field32(H::kDuration, h.duration);
    field32(H::kSize, h.size);
    field32(H::kSampleFlags, h.sampleFlags);
    return h;
}

// tfdt: v0 u32 / v1 u64 decode time of the fragment's first sample.
inline Result<uint64_t> readTfdt(Bytes payload) { return readVersionedTime(payload, "moof/traf/tfdt"); }

// trun: sample count, optional data offset (0x1) and first sample flags
// (0x4), then per sample the fields its flags name: duration 0x100, size
// 0x200, flags 0x400, composition offset 0x800 (signed in v1, unsigned in v0).
struct TrackRun {
    uint8_t version = 0;
    uint32_t flags = 0;
    uint32_t count = 0;
    std::optional<int32_t> dataOffset;
    std::optional<uint32_t> firstSampleFlags;
    TableBytes samples;  // entrySize 0 when no per-sample field is present

    struct Sample {
        std::optional<uint32_t> duration, size, flags;
        std::optional<int64_t> compositionOffset;
    };
    Sample operator[](size_t i) const;
    // The sums of the samples' durations and sizes, with these for samples
    // that do not give their own.
    void totals(uint32_t defaultDuration, uint32_t defaultSize, int128& duration, int128& size) const;
};
Result<TrackRun> readTrun(Bytes payload);

}  // namespace movie
