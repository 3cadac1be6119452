/*
 * Parses the payloads of movie and fragment boxes into small structs and table views. Each parser
 * runs a bounds-checked Reader over its bytes and turns a short read into a Truncated error that
 * names the box, apart from the reel name, which is simply absent when malformed. Sample tables,
 * sample entries and codec configurations are not copied but cut out of the payload as subspans,
 * so the payload's bytes must outlive them. Sample descriptions are read in two steps: readStsd
 * cuts out the entries, then readReelName or readVisualSampleEntry looks inside one.
 */
#include "movie/boxes.h"

#include "movie/box.h"

#include <limits>

namespace movie {

namespace {

// A 'tmcd' entry: 16-byte sample entry header, then reserved u32, flags u32,
// time scale s32, frame duration s32, number of frames u8, reserved u8.
constexpr uint32_t kTimecodeEntryMin = 34;
// Size u32, format u32, 6 reserved bytes and a u16 data reference index: 4 + 4 + 6 + 2.
constexpr uint32_t kSampleEntryHeader = 16;
// QuickTime and FFmpeg allow at most this many sample descriptions (FFmpeg
// refuses more); a track uses one or two.
constexpr uint32_t kMaxDescriptions = 1024;

Error truncated(const char* box) { return {ErrorKind::Truncated, box}; }
Error invalid(const char* box) { return {ErrorKind::Invalid, box}; }
Error unsupported(const char* box) { return {ErrorKind::Unsupported, box}; }

// version and flags of a full box
struct FullBox {
    uint8_t version = 0;
    uint32_t flags = 0;
};
// Splits the leading u32: 0x01000003 is version 1 with flags 3.
bool fullBox(Reader& r, FullBox& f) {
    uint32_t vf;
    if (!r.u32(vf)) return false;
    f.version = uint8_t(vf >> 24);
    f.flags = vf & 0xffffff;
    return true;
}

// A full box holding a u32 count and `count` entries of `entrySize` bytes. The
// count is checked against the bytes present; bytes after the table are passed
// over (some writers pad).
Result<TableBytes> countedTable(Bytes payload, size_t entrySize, const char* box, size_t headBytes = 8) {
    Reader r(payload);
    FullBox f;
    uint32_t count;
    // headBytes counts everything up to and including the count, so the default of 8 skips nothing
    // between the flags and the count.
    if (!fullBox(r, f) || !r.skip(headBytes - 8) || !r.u32(count)) return truncated(box);
    // Dividing avoids a product that could wrap where size_t has 32 bits. With 100 bytes left and
    // entries of 12, a count of 8 passes and 9 is refused.
    if (count > r.remaining() / entrySize) return truncated(box);
    return TableBytes{payload.subspan(r.position(), size_t(count) * entrySize), count, entrySize};
}

}  // namespace

// Reads n bytes from position at, highest first. The caller must keep at + n within b, and n at
// most 8, or the leading bytes are shifted out of the result.
uint64_t bigEndian(Bytes b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | std::to_integer<uint64_t>(b[at + i]);
    return v;
}

namespace {
// mvhd and mdhd begin alike: dates, then the time scale and the duration
// (v0: u32 dates and duration; v1: u64).
template <typename Header>
Result<Header> scaleAndDuration(Bytes payload, const char* box) {
    Reader r(payload);
    FullBox f;
    Header h;
    if (!fullBox(r, f)) return truncated(box);
    if (f.version == 0) {
        uint32_t d = 0;
        // The 8 bytes skipped are two 32-bit dates; version 1 below has two of 64 bits, hence 16.
        if (!r.skip(8) || !r.u32(h.timeScale) || !r.u32(d)) return truncated(box);
        h.duration = d;
    } else if (f.version == 1) {
        if (!r.skip(16) || !r.u32(h.timeScale) || !r.u64(h.duration)) return truncated(box);
    } else {
        return unsupported(box);
    }
    return h;
}
}  // namespace

Result<MovieHeader> readMvhd(Bytes payload) {
    constexpr const char* box = "moov/mvhd";
    auto h = scaleAndDuration<MovieHeader>(payload, box);
    if (!h) return h;
    // Keeps the duration within a signed 64-bit time, so that converting it cannot turn it
    // negative.
    if (h->duration > uint64_t(kI64Max)) return invalid(box);
    // The scale is units per second and serves as a divisor, so zero is refused along with values
    // above the limit.
    if (h->timeScale == 0 || h->timeScale > kMaxMovieScale) return invalid(box);
    return h;
}

Result<TrackHeader> readTkhd(Bytes payload) {
    constexpr const char* box = "moov/trak/tkhd";
    Reader r(payload);
    FullBox f;
    TrackHeader h;
    if (!fullBox(r, f)) return truncated(box);
    h.flags = f.flags;
    if (f.version == 0) {
        uint32_t d;
        // The 4 bytes skipped between the track ID and the duration are reserved, in both
        // versions.
        if (!r.skip(8) || !r.u32(h.trackID) || !r.skip(4) || !r.u32(d)) return truncated(box);
        h.duration = d;
    } else if (f.version == 1) {
        if (!r.skip(16) || !r.u32(h.trackID) || !r.skip(4) || !r.u64(h.duration)) return truncated(box);
    } else {
        return unsupported(box);
    }
    // reserved 8, layer, alternate group, volume, reserved 2, matrix 36
    if (!r.skip(8 + 2 + 2 + 2 + 2 + 36) || !r.u32(h.width) || !r.u32(h.height)) return truncated(box);
    // Width and height stay in the file's 16.16 fixed point: 1920 pixels is 0x07800000.
    return h;
}

Result<std::vector<Edit>> readElst(Bytes payload) {
    constexpr const char* box = "moov/trak/edts/elst";
    Reader r(payload);
    FullBox f;
    uint32_t count;
    if (!fullBox(r, f) || !r.u32(count)) return truncated(box);
    if (f.version > 1) return unsupported(box);
    // Version 0 has a u32 duration, an i32 media time and an i32 rate; version 1 widens the first
    // two to 64 bits. Another version would have an unknown entry size, which is why it is refused
    // first.
    const size_t entrySize = f.version == 0 ? 12 : 20;
    if (count > r.remaining() / entrySize) return truncated(box);
    // Both bounds on the count come before the reserve below, so a bad count cannot cause a large
    // allocation.
    if (count > kMaxEditListEntries) return Error{ErrorKind::TooLarge, box};
    std::vector<Edit> edits;
    edits.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Edit e;
        bool ok;
        if (f.version == 0) {
            uint32_t d = 0;
            // Read as signed so that -1, the mark of an empty edit, is still -1 once widened to 64
            // bits.
            int32_t m = 0;
            ok = r.u32(d) && r.i32(m);
            e.duration = d;
            e.mediaTime = m;
        } else {
            uint64_t d;
            ok = r.u64(d) && r.i64(e.mediaTime);
            if (ok && d > uint64_t(kI64Max)) return invalid(box);
            e.duration = int64_t(d);
        }
        if (!ok || !r.i32(e.rate)) return truncated(box);
        edits.push_back(e);
    }
    return edits;
}

Result<MediaHeader> readMdhd(Bytes payload) {
    // Scale and duration come back as read, without the range checks of readMvhd, so a caller must
    // test the scale for zero before dividing by it.
    return scaleAndDuration<MediaHeader>(payload, "moov/trak/mdia/mdhd");
}

// Returns the third u32, which tells the kind of track, such as 'vide' or 'tmcd'. The fields after
// it, the name among them, are not read.
Result<uint32_t> readHdlr(Bytes payload) {
    Reader r(payload);
    uint32_t versionFlags, componentType, subtype;
    if (!r.u32(versionFlags) || !r.u32(componentType) || !r.u32(subtype)) return truncated("moov/trak/mdia/hdlr");
    return subtype;
}

// Indexes count from 1, as sample descriptions store them. Index 0 and one past the list answer
// false, the same as a reference to another file.
bool DataReferences::isSelf(uint16_t index) const {
    return index >= 1 && index <= selfContained.size() && selfContained[index - 1];
}

Result<DataReferences> readDref(Bytes payload) {
    constexpr const char* box = "moov/trak/mdia/minf/dinf/dref";
    Reader r(payload);
    FullBox f;
    uint32_t count;
    if (!fullBox(r, f) || !r.u32(count)) return truncated(box);
    // each entry is a full box of at least 12 bytes
    if (count > r.remaining() / 12) return truncated(box);
    DataReferences refs;
    refs.selfContained.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size, type, flags;
        if (!r.u32(size) || !r.u32(type) || !r.u32(flags)) return truncated(box);
        // Size, type and flags make 12 bytes; a smaller size would wrap the subtraction below.
        if (size < 12) return invalid(box);
        if (!r.skip(size - 12)) return truncated(box);
        // flags still has the version in its top byte, which does not disturb the test of bit 0,
        // the mark for media data in the movie's own file.
        refs.selfContained.push_back((flags & 1) != 0);
    }
    return refs;
}

Result<std::vector<SampleDescription>> readStsd(Bytes payload) {
    constexpr const char* box = "moov/trak/mdia/minf/stbl/stsd";
    Reader r(payload);
    FullBox f;
    uint32_t count;
    if (!fullBox(r, f) || !r.u32(count)) return truncated(box);
    // An entry takes at least its 16-byte header, so this bounds the count by the bytes present
    // before memory is reserved.
    if (count > r.remaining() / kSampleEntryHeader) return truncated(box);
    if (count > kMaxDescriptions) return Error{ErrorKind::TooLarge, box};
    std::vector<SampleDescription> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Taken before the size is read, so that d.entry starts with the size field; readReelName
        // and readVisualSampleEntry count their offsets from there.
        const size_t at = r.position();
        uint32_t size;
        if (!r.u32(size)) return truncated(box);
        if (size < kSampleEntryHeader) return invalid(box);
        // The size covers its own 4 bytes, which r has already passed. The entry gets its own
        // cursor, so whatever stays unread in it is passed over and r stands at the next entry.
        auto entry = r.take(size - 4);
        if (!entry) return truncated(box);
        SampleDescription d;
        d.entry = payload.subspan(at, size);
        if (!entry->u32(d.format) || !entry->skip(6) || !entry->u16(d.dataReference)) return truncated(box);
        // A 'tmcd' entry too short for the fixed fields is kept without a timecode definition
        // instead of failing the whole table.
        if (d.format == fourcc("tmcd") && size >= kTimecodeEntryMin) {
            TimecodeEntry def;
            uint32_t reserved;
            if (!entry->u32(reserved) || !entry->u32(def.flags) || !entry->i32(def.timeScale) ||
                !entry->i32(def.frameDuration) || !entry->u8(def.framesPerSecond))
                return truncated("moov/trak/mdia/minf/stbl/stsd/tmcd");
            d.timecode = def;
        }
        out.push_back(d);
    }
    return out;
}

// Looks for a 'name' box right behind the 34 fixed bytes of a 'tmcd' entry: size, type, u16 text
// length, u16 language, then the text. A box of another type there, or a size that does not fit,
// gives nullopt and no error.
std::optional<std::string> readReelName(Bytes entry) {
    if (entry.size() < kTimecodeEntryMin) return std::nullopt;
    Reader r(entry.subspan(kTimecodeEntryMin));
    uint32_t size, type;
    uint16_t length, language;
    // The lower bound of 12 is what keeps size - 8 and size - 12 below from wrapping.
    if (!r.u32(size) || !r.u32(type) || type != fourcc("name") || size < 12) return std::nullopt;
    if (size - 8 > r.remaining()) return std::nullopt;
    // The text must lie inside its box: a size of 20 leaves room for 8 bytes, so a length of 9 is
    // refused.
    if (!r.u16(length) || !r.u16(language) || length > size - 12) return std::nullopt;
    const auto text = entry.subspan(kTimecodeEntryMin + 12, length);
    std::string name(reinterpret_cast<const char*>(text.data()), text.size());
    // Cuts at the first zero byte; without one, find gives npos and the whole text is kept.
    return name.substr(0, name.find('\0'));
}

Result<Bytes> descriptionEntry(const std::vector<SampleDescription>& descriptions, uint32_t index) {
    // Sample tables number descriptions from 1, so 0 is invalid and must not reach the
    // subtraction.
    if (index == 0 || index > descriptions.size()) return invalid("moov/trak/mdia/minf/stbl/stsd");
    return descriptions[index - 1].entry;
}

// Reads the fixed fields, passes over a palette, then walks the child boxes. The entry must be the
// exact span readStsd cut, since its size field is held against the span's length. For a repeated
// child box the first one used counts, and unknown boxes are ignored.
Result<VisualSampleEntry> readVisualSampleEntry(Bytes entry) {
    constexpr const char* box = "moov/trak/mdia/minf/stbl/stsd/vide";
    Reader r(entry);
    VisualSampleEntry v;
    uint32_t size;
    uint16_t colorTable;
    // size, format, reserved 6, data reference 2, version 2, revision 2,
    // vendor 4, temporal and spatial quality 8; after the size, resolutions 8,
    // data size 4, frame count 2, compressor name 32.
    if (!r.u32(size) || size != entry.size() || !r.u32(v.format) || !r.skip(6 + 2 + 2 + 2 + 4 + 8) ||
        !r.u16(v.width) || !r.u16(v.height) || !r.skip(8 + 4 + 2 + 32) || !r.u16(v.depth) || !r.u16(colorTable))
        return truncated(box);
    // Signed, so that 0xffff reads as -1, the mark for no colour table.
    v.colorTableID = static_cast<int16_t>(colorTable);
    // A palette in the entry where the depth is 1, 2, 4 or 8 (grey or not)
    // and the colour table ID 0: start u32, flags u16, end u16, then, where
    // start <= end <= 255, end - start + 1 entries of four u16 (value, red,
    // green, blue). FFmpeg's reading, to the byte.
    const uint16_t colorDepth = v.depth & 0x1f;
    // The mask removes the grey bit: depth 40 becomes 8.
    if ((colorDepth == 1 || colorDepth == 2 || colorDepth == 4 || colorDepth == 8) && v.colorTableID == 0) {
        uint32_t start;
        uint16_t flags, end;
        if (!r.u32(start) || !r.u16(flags) || !r.u16(end)) return truncated(box);
        // The range tests come first, so the subtraction cannot wrap. 0 to 255 skips 256 * 8 =
        // 2048 bytes; a range that fails them skips nothing.
        if (start <= end && end <= 255 && !r.skip((size_t(end) - start + 1) * 8)) return truncated(box);
    }
    // Must start after the palette, whose bytes would otherwise be taken for a box header.
    const Bytes children = entry.subspan(r.position());
    constexpr size_t kMaxEntryChildren = 1 << 10;
    MOVIE_TRY(forEachBox(children, kMaxEntryChildren, box, [&](const BoxHeader& b, Bytes p) -> Status {
        Reader c(p);
        switch (b.type) {
        case fourcc("avcC"):
            if (!v.avcC) v.avcC = p;
            return Ok{};
        case fourcc("hvcC"):
            if (!v.hvcC) v.hvcC = p;
            return Ok{};
        case fourcc("glbl"):
            if (!v.glbl) v.glbl = p;
            return Ok{};
        case fourcc("esds"):
            if (!v.esds) {
                auto e = readEsds(p);
                // A bad decoder configuration ends the walk and fails the whole entry.
                if (!e) return e.error();
                v.esds = *e;
            }
            return Ok{};
        case fourcc("fiel"):
            if (!v.fiel) {
                VisualSampleEntry::Fields f;
                if (!c.u8(f.count) || !c.u8(f.order)) return truncated("moov/trak/mdia/minf/stbl/stsd/vide/fiel");
                v.fiel = f;
            }
            return Ok{};
        case fourcc("colr"):
            if (!v.colr) {
                constexpr const char* colr = "moov/trak/mdia/minf/stbl/stsd/vide/colr";
                VisualSampleEntry::Colour k;
                if (!c.u32(k.type)) return truncated(colr);
                // ICC profiles ('prof', 'rICC') say nothing a decoder uses.
                if (k.type != fourcc("nclx") && k.type != fourcc("nclc")) return Ok{};
                if (!c.u16(k.primaries) || !c.u16(k.transfer) || !c.u16(k.matrix)) return truncated(colr);
                // Only 'nclx' has this byte, with the range in its top bit; 'nclc' ends after the
                // matrix and leaves v.fullRange alone.
                if (k.type == fourcc("nclx")) {
                    uint8_t range;
                    if (!c.u8(range)) return truncated(colr);
                    k.fullRange = (range & 0x80) != 0;
                    v.fullRange = k.fullRange;
                }
                v.colr = k;
            }
            return Ok{};
        case fourcc("ACLR"):
            // 'ACLR', version, range, reserved: 16 bytes, or not Avid's.
            if (!v.aclrRange && p.size() == 16) {
                // The range is the third big-endian u32, bytes 8 to 11, and its low byte holds the
                // value.
                v.aclrRange = std::to_integer<uint8_t>(p[11]);
                // 2 is full range and 1 is not; other values change nothing. An 'nclx' box writes
                // the same field, so where both occur, the later one in the entry decides.
                if (*v.aclrRange == 1 || *v.aclrRange == 2) v.fullRange = *v.aclrRange == 2;
            }
            return Ok{};
        case fourcc("pasp"):
            if (!v.pasp) {
                VisualSampleEntry::PixelAspect a;
                if (!c.u32(a.h) || !c.u32(a.v)) return truncated("moov/trak/mdia/minf/stbl/stsd/vide/pasp");
                v.pasp = a;
            }
            return Ok{};
        default: return Ok{};
        }
    }));
    return v;
}

namespace {
// A descriptor's tag and its size: one to four bytes of seven bits each, the
// high bit set on all but the last.
bool descriptor(Reader& r, uint8_t& tag, uint32_t& size) {
    if (!r.u8(tag)) return false;
    size = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b;
        if (!r.u8(b)) return false;
        // Each byte adds seven bits: 0x81 0x05 is 128 + 5 = 133. The padded form 0x80 0x80 0x80
        // 0x05 is 5, the same as 0x05 alone.
        size = (size << 7) | (b & 0x7f);
        if (!(b & 0x80)) return true;
    }
    // The fourth byte ends the size even with its high bit set, so a size stays below 2^28.
    return true;
}
}  // namespace

// Steps through the descriptors in file order: an optional ES descriptor, the decoder
// configuration, which must be there, and the decoder's specific info, which may be missing.
Result<VisualSampleEntry::DecoderConfig> readEsds(Bytes payload) {
    constexpr const char* box = "moov/trak/mdia/minf/stbl/stsd/vide/esds";
    constexpr uint8_t kESDescriptor = 3, kDecoderConfig = 4, kDecoderSpecificInfo = 5;
    Reader r(payload);
    FullBox f;
    uint8_t tag;
    uint32_t size;
    if (!fullBox(r, f) || !descriptor(r, tag, size)) return truncated(box);
    if (tag == kESDescriptor) {
        // ES_ID, then flags: a depended-on stream's ID, a URL, an OCR stream's ID.
        uint16_t id;
        uint8_t flags;
        if (!r.u16(id) || !r.u8(flags)) return truncated(box);
        // Each flag announces an optional field, and these stand in this order. A missed one would
        // shift the cursor and make the next tag wrong.
        if (flags & 0x80 && !r.skip(2)) return truncated(box);
        if (flags & 0x40) {
            uint8_t urlLength;
            if (!r.u8(urlLength) || !r.skip(urlLength)) return truncated(box);
        }
        if (flags & 0x20 && !r.skip(2)) return truncated(box);
    } else if (!r.skip(2)) {  // another descriptor, then the ES_ID alone
        return truncated(box);
    }
    if (!descriptor(r, tag, size)) return truncated(box);
    if (tag != kDecoderConfig) return invalid(box);
    // The descriptors' own sizes are not held against each other: FFmpeg
    // reads them one after the other, and so do the files it writes.
    VisualSampleEntry::DecoderConfig d;
    // Passed over are the stream type, the buffer size and the maximum and average bit rates.
    if (!r.u8(d.objectType) || !r.skip(1 + 3 + 4 + 4)) return truncated(box);
    // A payload that ends here is valid and leaves specificInfo unset, as does a descriptor with
    // another tag.
    if (r.remaining() > 0) {
        if (!descriptor(r, tag, size)) return truncated(box);
        if (tag == kDecoderSpecificInfo) {
            if (size > r.remaining()) return truncated(box);
            // The Reader covers the payload from its first byte, so its position is also the
            // offset into the payload.
            d.specificInfo = payload.subspan(r.position(), size);
        }
    }
    return d;
}

// A counted table whose entries are `entrySize` bytes, as its view type.
template <typename Table>
Result<Table> viewTable(Bytes payload, size_t entrySize, const char* box) {
    auto t = countedTable(payload, entrySize, box);
    if (!t) return t.error();
    return Table{*t};
}

Result<SttsTable> readStts(Bytes payload) {
    // An entry is a sample count and a duration, u32 each.
    return viewTable<SttsTable>(payload, 8, "moov/trak/mdia/minf/stbl/stts");
}
Result<CttsTable> readCtts(Bytes payload) {
    return viewTable<CttsTable>(payload, 8, "moov/trak/mdia/minf/stbl/ctts");
}
Result<StscTable> readStsc(Bytes payload) {
    // An entry is the first chunk, the samples per chunk and the description index, u32 each.
    return viewTable<StscTable>(payload, 12, "moov/trak/mdia/minf/stbl/stsc");
}

Result<StszTable> readStsz(Bytes payload) {
    constexpr const char* box = "moov/trak/mdia/minf/stbl/stsz";
    Reader r(payload);
    FullBox f;
    StszTable s;
    if (!fullBox(r, f) || !r.u32(s.fixedSize) || !r.u32(s.count)) return truncated(box);
    // A table follows only where the fixed size is 0. Otherwise the count costs no bytes and is
    // not checked here, so a caller must bound it before it allocates or loops by it.
    if (s.fixedSize == 0) {
        if (s.count > r.remaining() / 4) return truncated(box);
        s.sizes = TableBytes{payload.subspan(r.position(), size_t(s.count) * 4), s.count, 4};
    }
    return s;
}

Result<ChunkOffsetTable> readStco(Bytes payload) {
    // The same view type serves both offset boxes; the entry size, 4 here and 8 for 'co64', tells
    // them apart.
    return viewTable<ChunkOffsetTable>(payload, 4, "moov/trak/mdia/minf/stbl/stco");
}
Result<ChunkOffsetTable> readCo64(Bytes payload) {
    return viewTable<ChunkOffsetTable>(payload, 8, "moov/trak/mdia/minf/stbl/co64");
}
Result<StssTable> readStss(Bytes payload) {
    return viewTable<StssTable>(payload, 4, "moov/trak/mdia/minf/stbl/stss");
}

// Reads a track's defaults for its fragments. They are returned unchecked, the description index
// included.
Result<TrackExtends> readTrex(Bytes payload) {
    Reader r(payload);
    FullBox f;
    TrackExtends t;
    if (!fullBox(r, f) || !r.u32(t.trackID) || !r.u32(t.descriptionIndex) || !r.u32(t.duration) || !r.u32(t.size) ||
        !r.u32(t.flags))
        return truncated("moov/mvex/trex");
    return t;
}

Result<uint32_t> readMfhd(Bytes payload) {
    Reader r(payload);
    FullBox f;
    uint32_t sequence;
    if (!fullBox(r, f) || !r.u32(sequence)) return truncated("moof/mfhd");
    return sequence;
}

namespace {
// The first two bits announce one field each ahead of the entries; the other four announce a u32
// in every entry.
constexpr uint32_t kTrunDataOffset = 0x1, kTrunFirstFlags = 0x4, kTrunDuration = 0x100, kTrunSize = 0x200,
                   kTrunFlags = 0x400, kTrunComposition = 0x800;
}

// Reads the optional head fields, then works out the entry size from the flags. The entries stay
// in the payload until totals or operator[] decodes them.
Result<TrackRun> readTrun(Bytes payload) {
    constexpr const char* box = "moof/traf/trun";
    Reader r(payload);
    FullBox f;
    TrackRun t;
    if (!fullBox(r, f) || !r.u32(t.count)) return truncated(box);
    t.version = f.version;
    t.flags = f.flags;
    if (f.flags & kTrunDataOffset) {
        // Signed, as the sample data may lie before the position the offset counts from.
        int32_t o;
        if (!r.i32(o)) return truncated(box);
        t.dataOffset = o;
    }
    if (f.flags & kTrunFirstFlags) {
        uint32_t x;
        if (!r.u32(x)) return truncated(box);
        t.firstSampleFlags = x;
    }
    // Flags 0x300, a duration and a size, give entries of 8 bytes; without a per-sample bit the
    // size stays 0.
    size_t entry = 0;
    for (uint32_t flag : {kTrunDuration, kTrunSize, kTrunFlags, kTrunComposition})
        if (f.flags & flag) entry += 4;
    // Without per-sample fields a count costs no bytes; the caller bounds it
    // by the sample data it claims.
    if (entry && t.count > r.remaining() / entry) return truncated(box);
    // For entry size 0 the view is empty but still reports the run's count, so its count does not
    // prove that bytes are there.
    t.samples = TableBytes{payload.subspan(r.position(), size_t(entry ? t.count : 0) * entry), t.count, entry};
    return t;
}

// Sums a run's durations and sizes straight from the bytes, without building a Sample for each. A
// field the entries lack is the default times the count: 100 samples of 1001 give 100100.
void TrackRun::totals(uint32_t defaultDuration, uint32_t defaultSize, int128& duration, int128& size) const {
    const bool ownDuration = flags & kTrunDuration, ownSize = flags & kTrunSize;
    // Widened before multiplying, since two 32-bit factors can exceed a signed 64-bit value.
    duration = ownDuration ? 0 : static_cast<int128>(count) * defaultDuration;
    size = ownSize ? 0 : static_cast<int128>(count) * defaultSize;
    // Needed as well as quick: a run without per-sample fields has no entry bytes to walk,
    // whatever its count.
    if (!ownDuration && !ownSize) return;
    // duration comes first in an entry, size after it
    const std::byte* p = samples.entries.data();
    const size_t sizeAt = ownDuration ? 4 : 0;
    uint64_t d = 0, s = 0;  // 2^32 samples of 2^32 each fit
    // Stepping by the whole entry size passes over flags and composition offsets. readTrun has
    // checked that count entries are present.
    for (size_t i = 0; i < count; ++i, p += samples.entrySize) {
        if (ownDuration) d += bigEndian32(p);
        if (ownSize) s += bigEndian32(p + sizeAt);
    }
    if (ownDuration) duration = d;
    if (ownSize) size = s;
}

TrackRun::Sample TrackRun::operator[](size_t i) const {
    Sample s;
    size_t at = 0;
    // Moves 4 bytes on at each call, so the calls below must keep the file's order: duration,
    // size, flags, composition offset. An absent field takes no space and is not stepped over.
    auto next = [&]() {
        const uint64_t v = samples.field(i, at, 4);
        at += 4;
        return uint32_t(v);
    };
    if (flags & kTrunDuration) s.duration = next();
    if (flags & kTrunSize) s.size = next();
    if (flags & kTrunFlags) s.flags = next();
    if (flags & kTrunComposition) {
        const uint32_t v = next();
        // Version 0 stores the offset unsigned, later ones signed: 0xffffffff is 4294967295 in the
        // first and -1 in the second.
        s.compositionOffset = version == 0 ? int64_t{v} : int64_t{int32_t(v)};
    }
    // The run's special flags apply to its first sample only, and only where that sample has no
    // flags of its own.
    if (i == 0 && !s.flags && firstSampleFlags) s.flags = firstSampleFlags;
    return s;
}

}  // namespace movie
