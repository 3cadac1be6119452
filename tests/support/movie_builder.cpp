/*
 * Turns a Movie description into the bytes of a QuickTime or ISO media file, with a map from box
 * paths to positions so tests can look boxes up and overwrite parts of them. Movie::layout()
 * drives it: planMdat() places chunks and samples relative to the mdat payload, then writeOnce()
 * writes the whole file through a Writer, again and again until the mdat address used for the
 * chunk offsets is the one that came out. Patches and truncation come after that, on the settled
 * bytes. Long runs of zeros travel as holes beside the buffer, so file offsets and buffer indexes
 * differ; build() fills the holes in, writeFile() seeks over them.
 */
#include "movie_builder.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace testmovie {
namespace {

// Holds the product of a 64-bit duration and a 32-bit time scale, which can overflow 64 bits. The
// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

// The largest value a 32-bit field holds. The tests against it use "greater than", so a value of
// exactly this size still gets the short form.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// A description that cannot be laid out ends in logic_error, whereas failing file calls throw
// runtime_error. As it does not return, callers need no value or branch after it.
[[noreturn]] void misuse(const std::string& what) { throw std::logic_error("movie builder: " + what); }

// Gives the path part for a box type: 0x6D6F6F76 becomes "moov". One byte outside printable ASCII
// turns the whole type into hex, so type 1 becomes "0x00000001" and distinct types keep distinct
// names.
std::string typeName(uint32_t type) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Bytes from 0x80 up are caught by the next test whether char is signed (they are
        // negative, below 0x20) or unsigned (above 0x7E).
        const char c = static_cast<char>((type >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) {
            // Room for "0x", eight digits and the terminating zero.
            char hex[11];
            std::snprintf(hex, sizeof hex, "0x%08X", type);
            return hex;
        }
        s += c;
    }
    return s;
}

// "moov/trak[0]/mdia" and "moov/trak/mdia" name the same box; keys are stored
// without "[0]".
std::string normalizePath(const std::string& path) {
    std::string out;
    size_t start = 0;
    // With "<=" the part after the last slash is handled as well, since there the missing slash is
    // taken to be at the end of the string.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        // Only a suffix of exactly "[0]" goes: "trak[10]" ends in "10]" and stays as it is. A part
        // that is nothing but "[0]" stays too.
        if (part.size() > 3 && part.compare(part.size() - 3, 3, "[0]") == 0) part.resize(part.size() - 3);
        if (!out.empty()) out += '/';
        out += part;
        start = slash + 1;
    }
    return out;
}

// Where file offset `at` lies in bytes that leave out `holes` (in file order);
// an offset inside a hole is the builder's own mistake.
uint64_t bufferIndex(const std::vector<Hole>& holes, uint64_t at) {
    // With a hole of 50 bytes at offset 100, file offset 160 is buffer index 110, offset 99 stays
    // 99, and offset 120 is refused. The early break relies on the holes being in ascending order.
    uint64_t skipped = 0;
    for (const Hole& h : holes) {
        if (at < h.offset) break;
        if (at - h.offset < h.size) misuse("a write falls in a hole");
        skipped += h.size;
    }
    return at - skipped;
}

// Appends big-endian values and boxes, keeping every box's path and position.
// Runs of zero bytes (the mdat padding, zero edits) may be left out of the
// buffer as holes; positions are file offsets either way.
class Writer {
public:
    // The file offset of the next byte. Code that records positions must use this and not the
    // buffer's size, which falls behind as soon as there is a hole.
    uint64_t pos() const { return buf_.size() + holeTotal_; }

    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        buf_.insert(buf_.end(), b, b + 4);
    }
    void u64(uint64_t v) {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void s32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void s64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void bytes(const Bytes& b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void fill(size_t n, uint8_t v) { buf_.insert(buf_.end(), n, v); }
    // Packs the version into the top 8 bits and the flags into the lower 24: version 1 with flags
    // 7 gives 0x01000007. Flag bits above the 24th are dropped so they cannot alter the version.
    void fullHeader(uint8_t version, uint32_t flags) { u32((uint32_t(version) << 24) | (flags & 0xFFFFFF)); }
    // Writes a length byte and then the text without a terminator, hence the limit of 255.
    void counted(const std::string& s) {
        if (s.size() > 255) misuse("counted string longer than 255 bytes");
        u8(uint8_t(s.size()));
        buf_.insert(buf_.end(), s.begin(), s.end());
    }

    // Advances the file position by n without storing anything. Holes are added as writing moves
    // forward, which keeps the list in the order that bufferIndex() and holeIndex() need.
    void hole(uint64_t n) {
        if (n == 0) return;
        // pos() must be read before holeTotal_ grows, or the hole would be recorded at its end
        // instead of its start.
        holes_.push_back(Hole{pos(), n});
        holeTotal_ += n;
    }

    // How a box states its size: compact in the 32-bit field, large as 1 there plus a 64-bit field
    // after the type, toEnd as 0, meaning the box runs to the end of the file.
    enum class Header { compact, large, toEnd };

    // Opens a box and writes its header with a provisional size, which end() replaces. Boxes
    // opened before the matching end() become its children, so calls must nest.
    void begin(uint32_t type, Header header = Header::compact) {
        Open o;
        o.offset = pos();
        o.header = header;
        // The path has to be taken before the push: childPath() counts the box among the children
        // of the one on top of the stack, which at this point is still the parent.
        o.path = childPath(type);
        stack_.push_back(std::move(o));
        u32(header == Header::large ? 1 : 0);
        u32(type);
        if (header == Header::large) u64(0);
    }

    // Closes the innermost open box, so there must be one. The size counts the header: a box begun
    // at offset 100 and ended at 140 gets 40, including any holes inside it.
    void end() {
        Open o = std::move(stack_.back());
        stack_.pop_back();
        const uint64_t size = pos() - o.offset;
        if (o.header == Header::large) {
            // The 32-bit field keeps the 1 written by begin(); the real size goes behind the type,
            // 8 bytes into the box.
            put64(o.offset + 8, size);
        } else if (o.header == Header::compact) {
            if (size > kMax32) misuse(o.path + " needs a 64-bit size");
            put32(o.offset, uint32_t(size));
        }
        // A toEnd box also gets its real size here, although its size field stays 0, so lookups
        // and patch limits work for it as for the others.
        boxes_[o.path] = BoxPos{o.offset, size, o.header == Header::large ? 16u : 8u};
    }

    // A box given whole (a sample entry, a test's raw box): recorded by the type
    // in its own header and the length of its bytes.
    void rawBox(const Bytes& b) {
        // Fewer than 8 bytes hold no complete header, so they are written without a path. The size
        // field inside the bytes is neither checked nor corrected.
        if (b.size() >= 8) {
            const uint32_t type = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
            boxes_[childPath(type)] = BoxPos{pos(), b.size(), 8};
        }
        bytes(b);
    }

    // Size fields and data offsets are written after their box, and never fall
    // in a hole.
    void put32(uint64_t fileOffset, uint32_t v) {
        // The index is worked out once for all four bytes, so the field must lie entirely between
        // holes. It must also be written already, since at() refuses to go beyond the buffer.
        const uint64_t at = bufferIndex(holes_, fileOffset);
        for (int i = 0; i < 4; ++i) buf_.at(size_t(at + i)) = uint8_t(v >> (24 - 8 * i));
    }
    void put64(uint64_t fileOffset, uint64_t v) {
        put32(fileOffset, uint32_t(v >> 32));
        put32(fileOffset + 4, uint32_t(v));
    }

    // Hands the buffer, holes and box map over by moving them, so the Writer is spent afterwards.
    Output finish() {
        if (!stack_.empty()) misuse("unclosed box");
        Output out;
        out.bytes = std::move(buf_);
        out.holes = std::move(holes_);
        out.boxes = std::move(boxes_);
        return out;
    }

private:
    // A box that has been begun but not ended. Its children map counts how many boxes of each type
    // have been seen directly inside it.
    struct Open {
        uint64_t offset = 0;
        Header header = Header::compact;
        std::string path;
        std::map<uint32_t, int> children;
    };

    // Names a box under the innermost open one: the first trak in moov is "moov/trak", the second
    // "moov/trak[1]". Each call advances the counter for that type, so it must be called once per
    // box.
    std::string childPath(uint32_t type) {
        std::map<uint32_t, int>& seen = stack_.empty() ? topChildren_ : stack_.back().children;
        const int n = seen[type]++;
        std::string p = stack_.empty() ? "" : stack_.back().path + "/";
        p += typeName(type);
        if (n > 0) p += "[" + std::to_string(n) + "]";
        return p;
    }

    Bytes buf_;
    std::vector<Hole> holes_;
    // The sum of the sizes in holes_, kept so that pos() need not add them up for each write.
    uint64_t holeTotal_ = 0;
    std::vector<Open> stack_;
    std::map<uint32_t, int> topChildren_;
    std::map<std::string, BoxPos> boxes_;
};

// Where the bytes left out as hole `i` would start in the buffer.
uint64_t holeIndex(const std::vector<Hole>& holes, size_t i) {
    // Takes off just the holes before this one. With 50 bytes left out at 100 and 10 at 200, hole
    // 0 starts at index 100 and hole 1 at 150.
    uint64_t skipped = 0;
    for (size_t k = 0; k < i; ++k) skipped += holes[k].size;
    return holes[i].offset - skipped;
}

// The bytes with every hole filled with zeros.
Bytes expand(Output out) {
    // Works from the last hole to the first because holeIndex() counts in a buffer where the
    // earlier holes are still left out. Filling an early one first would shift the place of all
    // that follow.
    for (size_t i = out.holes.size(); i-- > 0;)
        out.bytes.insert(out.bytes.begin() + std::ptrdiff_t(holeIndex(out.holes, i)), size_t(out.holes[i].size),
                         uint8_t(0));
    return std::move(out.bytes);
}

// ---- Derived values ---------------------------------------------------------

std::vector<SttsEntry> effectiveStts(const Track& t) {
    // A table given by the test is used as it is, even if its counts disagree with the samples.
    // Otherwise one entry covers all samples, and a track without samples gets an empty table.
    if (!t.stts.empty() || t.sampleCount() == 0) return t.stts;
    return {{t.sampleCount(), t.defaultSampleDelta}};
}

// The stated duration wins; failing that, it is the sum over the sample durations, in the media
// time scale. The cast makes the product 64 bits wide before it can wrap.
uint64_t mediaDurationOf(const Track& t) {
    if (t.mediaDuration) return *t.mediaDuration;
    uint64_t sum = 0;
    for (const SttsEntry& e : effectiveStts(t)) sum += uint64_t(e.sampleCount) * e.sampleDelta;
    return sum;
}

// The track's duration in the movie time scale. A stated value comes first, then the sum of the
// edits, whose durations need no conversion, and last the media duration converted. Edits made
// through zeroEdits do not count.
uint64_t tkhdDurationOf(const Track& t, uint32_t movieScale) {
    if (t.tkhdDuration) return *t.tkhdDuration;
    if (!t.edits.empty()) {
        uint64_t sum = 0;
        for (const Edit& e : t.edits) sum += static_cast<uint64_t>(e.duration);
        return sum;
    }
    // Without a media time scale there is nothing to divide by, so such a track reports no
    // duration.
    if (t.mediaTimeScale == 0) return 0;
    // Rounded up, as FFmpeg does, so the track is never shorter than its media.
    const u128 num = u128(mediaDurationOf(t)) * movieScale;
    // Adding the divisor less one rounds up. A media duration of 1001 at scale 30000 in a movie of
    // scale 600 gives (600600 + 29999) / 30000 = 21, where the exact value is 20.02.
    return uint64_t((num + t.mediaTimeScale - 1) / t.mediaTimeScale);
}

// Without a table from the test, filler samples get one chunk each, and real samples all share a
// single chunk.
std::vector<StscEntry> effectiveStsc(const Track& t) {
    if (!t.stsc.empty()) return t.stsc;
    const uint32_t n = t.sampleCount();
    if (n == 0) return {};
    if (t.samples.empty()) return {{1, 1, 1}};
    return {{1, n, 1}};
}

// Samples per chunk, following the stsc runs until every sample has a chunk.
std::vector<uint32_t> chunkSizes(const Track& t) {
    // Runs of 3 samples from chunk 1 and 2 samples from chunk 3, with 9 samples in all, give
    // chunks of 3, 3, 2 and 1. The last chunk takes what is left, and runs starting beyond it go
    // unused.
    const std::vector<StscEntry> stsc = effectiveStsc(t);
    uint32_t remaining = t.sampleCount();
    std::vector<uint32_t> chunks;
    if (remaining == 0) return chunks;
    for (size_t i = 0; i < stsc.size(); ++i) {
        // A run of zero samples per chunk would keep the loop below from ending, and first chunks
        // must start at 1 and rise for the run search to work. Deliberately broken tables
        // therefore have to be patched in after layout.
        if (stsc[i].samplesPerChunk == 0 || stsc[i].firstChunk < 1 ||
            (i > 0 && stsc[i].firstChunk <= stsc[i - 1].firstChunk) || stsc[0].firstChunk != 1)
            misuse("stsc cannot be laid out: write a consistent one and patch it");
    }
    size_t run = 0;
    // Chunks are numbered from 1, as in the table. A run holds until the next one's first chunk,
    // and the last run holds for as many chunks as it takes.
    for (uint32_t chunk = 1; remaining > 0; ++chunk) {
        while (run + 1 < stsc.size() && stsc[run + 1].firstChunk <= chunk) ++run;
        const uint32_t take = std::min(stsc[run].samplesPerChunk, remaining);
        chunks.push_back(take);
        remaining -= take;
    }
    return chunks;
}

// Where each track's chunks and samples lie, relative to mdat's payload.
struct MdatPlan {
    // One track's offsets. The samples list stays empty for a track made of filler, which has
    // chunks but no real samples.
    struct TrackPlan {
        std::vector<uint64_t> chunks;
        std::vector<uint64_t> samples;
    };
    std::vector<TrackPlan> tracks;
    // Includes the padding and the gaps. writeMdat() uses it to choose between a 32-bit and a
    // 64-bit size.
    uint64_t payloadSize = 0;
};

// Assigns offsets in the same order in which writeMdat() later writes the bytes, track after
// track; the two must be changed together. Offsets count from the payload's start, so the plan
// holds wherever mdat ends up in the file.
MdatPlan planMdat(const Movie& m) {
    MdatPlan plan;
    uint64_t at = m.mdatPadding;
    for (const Track& t : m.tracks) {
        MdatPlan::TrackPlan tp;
        const std::vector<uint32_t> sizes = chunkSizes(t);
        if (t.samples.empty()) {
            // One sample's worth of filler that every chunk points at, apart from
            // the real samples so no reader mistakes one for the other.
            if (!sizes.empty()) {
                // All chunks get the same offset, and the payload grows by a single sample however
                // many the tables declare.
                tp.chunks.assign(sizes.size(), at);
                at += t.fakeSampleSize;
            }
        } else {
            size_t s = 0;
            for (uint32_t n : sizes) {
                // The gap comes before each chunk, the first included. With a gap of 4 and 4-byte
                // samples two to a chunk, and no padding, chunks lie at 4 and 16 and samples at 4,
                // 8, 16 and 20.
                at += t.chunkGap;
                tp.chunks.push_back(at);
                for (uint32_t k = 0; k < n; ++k, ++s) {
                    tp.samples.push_back(at);
                    at += t.samples[s].size();
                }
            }
        }
        plan.tracks.push_back(std::move(tp));
    }
    plan.payloadSize = at;
    return plan;
}

// A requested version wins even if the value does not fit it; the writers then store the low 32
// bits. Without a request, version 1 is used just when 64 bits are needed.
uint8_t versionFor(std::optional<uint8_t> requested, bool needs64) {
    return requested ? *requested : (needs64 ? 1 : 0);
}

void writeMatrix(Writer& w) {
    // The last column of the matrix is 2.30 fixed point while the others are 16.16, so 0x40000000
    // and 0x10000 both mean 1.0.
    const uint32_t identity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : identity) w.u32(v);
}

// ---- Boxes ------------------------------------------------------------------

void writeFtyp(Writer& w, uint32_t brand) {
    w.begin(fourcc("ftyp"));
    w.u32(brand);
    w.u32(0x200);  // minor version, as FFmpeg writes it
    // The list of compatible brands, which has the major brand as its one entry.
    w.u32(brand);
    w.end();
}

// mvhd: v0 108 bytes, v1 120 (64-bit dates and duration).
void writeMvhd(Writer& w, const Movie& m, uint64_t duration, uint32_t nextTrackID) {
    const uint8_t v = versionFor(m.mvhdVersion, duration > kMax32);
    w.begin(fourcc("mvhd"));
    w.fullHeader(v, 0);
    // Versions other than 1 get the short layout while the header still states the requested
    // number, so a test can ask for a version that does not exist. The other versioned boxes here
    // work the same way.
    if (v == 1) {
        w.u64(0);
        w.u64(0);  // creation, modification
        w.u32(m.timeScale);
        w.u64(duration);
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(m.timeScale);
        w.u32(uint32_t(duration));
    }
    w.u32(0x10000);  // preferred rate 1.0
    w.u16(0x100);    // preferred volume 1.0
    w.fill(10, 0);
    writeMatrix(w);
    w.fill(24, 0);  // preview, poster, selection, current time
    w.u32(nextTrackID);
    w.end();
}

// tkhd: v0 92 bytes, v1 104.
void writeTkhd(Writer& w, const Track& t, uint32_t trackID, uint64_t duration) {
    const uint8_t v = versionFor(t.tkhdVersion, duration > kMax32);
    w.begin(fourcc("tkhd"));
    w.fullHeader(v, t.tkhdFlags);
    if (v == 1) {
        w.u64(0);
        w.u64(0);
        w.u32(trackID);
        w.u32(0);
        w.u64(duration);
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(trackID);
        w.u32(0);
        w.u32(uint32_t(duration));
    }
    w.fill(8, 0);
    w.u16(0);  // layer
    w.u16(0);  // alternate group
    // The volume in 8.8 fixed point: 1.0 for sound, 0 for other media.
    w.u16(t.handlerType == fourcc("soun") ? 0x100 : 0);
    w.u16(0);
    writeMatrix(w);
    // Width and height are written as given, so the track must hold them in 16.16 already.
    w.u32(t.width);
    w.u32(t.height);
    w.end();
}

// elst entries: v0 (u32 duration, s32 media time, 16.16 rate), v1 (u64, s64, rate).
void writeEdts(Writer& w, const Track& t) {
    // A track without edits gets no edts box at all, unless forceEditList asks for one with an
    // empty list.
    if (t.edits.empty() && !t.forceEditList && t.zeroEdits == 0) return;
    bool needs64 = false;
    // One entry out of range switches the whole list to version 1, since entries in a list share
    // one layout. A negative duration turns into a huge unsigned value and so counts as out of
    // range.
    for (const Edit& e : t.edits)
        needs64 |= uint64_t(e.duration) > kMax32 || e.mediaTime < std::numeric_limits<int32_t>::min() ||
                   e.mediaTime > std::numeric_limits<int32_t>::max();
    const uint8_t v = versionFor(t.elstVersion, needs64);
    w.begin(fourcc("edts"));
    w.begin(fourcc("elst"));
    w.fullHeader(v, 0);
    // The count covers the zero edits too, although their entries are added below as a hole.
    w.u32(uint32_t(t.edits.size() + t.zeroEdits));
    for (const Edit& e : t.edits) {
        if (v == 1) {
            w.s64(e.duration);
            w.s64(e.mediaTime);
        } else {
            w.u32(uint32_t(e.duration));
            w.s32(int32_t(e.mediaTime));
        }
        w.s32(e.rate);
    }
    // The zero edits follow the real ones. An entry takes 8 + 8 + 4 = 20 bytes in version 1 and 4
    // + 4 + 4 = 12 in version 0, so a million of them make a 12,000,000-byte hole that occupies no
    // memory here.
    w.hole(uint64_t(t.zeroEdits) * (v == 1 ? 20 : 12));
    w.end();
    w.end();
}

// mdhd: v0 32 bytes, v1 44.
void writeMdhd(Writer& w, const Track& t) {
    const uint64_t duration = mediaDurationOf(t);
    const uint8_t v = versionFor(t.mdhdVersion, duration > kMax32);
    w.begin(fourcc("mdhd"));
    w.fullHeader(v, 0);
    if (v == 1) {
        w.u64(0);
        w.u64(0);
        w.u32(t.mediaTimeScale);
        w.u64(duration);
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(t.mediaTimeScale);
        w.u32(uint32_t(duration));
    }
    w.u16(0);  // language
    w.u16(0);  // quality
    w.end();
}

// hdlr: component type, subtype, manufacturer, flags, flags mask, name. The name
// is a counted string in QuickTime files and a C string in ISO files.
void writeHdlr(Writer& w, uint32_t componentType, uint32_t subtype, const std::string& name, bool cString) {
    // Serves both the media handler in mdia and the optional data handler in minf, which differ in
    // their types and names.
    w.begin(fourcc("hdlr"));
    w.fullHeader(0, 0);
    w.u32(componentType);
    w.u32(subtype);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    if (cString) {
        w.bytes(Bytes(name.begin(), name.end()));
        w.u8(0);
    } else {
        w.counted(name);
    }
    w.end();
}

// Picks the header box by handler type; a type other than video or sound falls through to the
// generic one.
void writeMediaHeader(Writer& w, const Track& t) {
    if (t.handlerType == fourcc("vide")) {
        w.begin(fourcc("vmhd"));
        w.fullHeader(0, 1);
        w.u16(0);  // graphics mode: copy
        w.u16(0);
        w.u16(0);
        w.u16(0);  // opcolor
        w.end();
        return;
    }
    if (t.handlerType == fourcc("soun")) {
        w.begin(fourcc("smhd"));
        w.fullHeader(0, 0);
        w.u16(0);  // balance
        w.u16(0);
        w.end();
        return;
    }
    // Timecode and other media: a base media header. For timecode, 'tmcd' with
    // its 'tcmi' is a sibling of 'gmin', as real files have it.
    w.begin(fourcc("gmhd"));
    w.begin(fourcc("gmin"));
    w.fullHeader(0, 0);
    w.u16(0x40);  // graphics mode: dither copy
    w.u16(0x8000);
    w.u16(0x8000);
    w.u16(0x8000);  // opcolor
    w.u16(0);       // balance
    w.u16(0);
    w.end();
    if (t.handlerType == fourcc("tmcd")) {
        w.begin(fourcc("tmcd"));
        w.begin(fourcc("tcmi"));
        w.fullHeader(0, 0);
        w.u16(0);   // font
        w.u16(0);   // face
        w.u16(12);  // size
        w.u16(0);   // pad
        w.u16(0xFFFF);
        w.u16(0xFFFF);
        w.u16(0xFFFF);  // text colour
        w.u16(0);
        w.u16(0);
        w.u16(0);  // background
        w.counted("Lucida Grande");
        w.end();
        w.end();
    }
    w.end();
}

void writeDinf(Writer& w, const Track& t) {
    w.begin(fourcc("dinf"));
    w.begin(fourcc("dref"));
    w.fullHeader(0, 0);
    w.u32(1);
    w.begin(fourcc("url "));
    // The data reference has a single entry. When the flag is clear the entry also carries a
    // location as a zero-terminated string, pointing readers to another file.
    if (t.selfContained) {
        w.fullHeader(0, 1);  // flag 1: the media data is in this file
    } else {
        w.fullHeader(0, 0);
        const std::string url = "file:///elsewhere/media.mov";
        w.bytes(Bytes(url.begin(), url.end()));
        w.u8(0);
    }
    w.end();
    w.end();
    w.end();
}

// Writes the sample tables. The chunk offsets in the plan are relative, and adding mdatPayload
// makes them file offsets. A wrong guess for mdatPayload changes values but no table's length, so
// it is mainly the choice of co64 that resizes this box.
void writeStbl(Writer& w, const Track& t, const MdatPlan::TrackPlan& plan, uint64_t mdatPayload, bool co64) {
    w.begin(fourcc("stbl"));

    w.begin(fourcc("stsd"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(t.sampleDescriptions.size()));
    // Entries come with their own headers, so they go through rawBox() and can still be found by
    // path, as in "stsd/tmcd" below the sample table.
    for (const Bytes& entry : t.sampleDescriptions) w.rawBox(entry);
    w.end();

    const std::vector<SttsEntry> stts = effectiveStts(t);
    w.begin(fourcc("stts"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(stts.size()));
    for (const SttsEntry& e : stts) {
        w.u32(e.sampleCount);
        w.u32(e.sampleDelta);
    }
    w.end();

    const std::vector<StscEntry> stsc = effectiveStsc(t);
    w.begin(fourcc("stsc"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(stsc.size()));
    for (const StscEntry& e : stsc) {
        w.u32(e.firstChunk);
        w.u32(e.samplesPerChunk);
        w.u32(e.descriptionIndex);
    }
    w.end();

    // stsz: one size for all samples, or 0 and a table.
    std::vector<uint32_t> sizes;
    // Filler samples all have the one stated size; for real samples the sizes come from the data
    // itself.
    if (t.samples.empty()) {
        sizes.assign(t.fakeSampleCount, t.fakeSampleSize);
    } else {
        for (const Bytes& s : t.samples) sizes.push_back(uint32_t(s.size()));
    }
    // No two neighbours differ exactly when all sizes are equal, which also covers lists of one
    // entry or none.
    const bool allEqual = std::adjacent_find(sizes.begin(), sizes.end(), std::not_equal_to<>()) == sizes.end();
    const bool table = t.sampleSizeTable || !allEqual;
    w.begin(fourcc("stsz"));
    w.fullHeader(0, 0);
    // Sizes 4, 4, 4 are written as a common size of 4 and a count of 3 with no table. Sizes 4, 4,
    // 8, or a forced table, are written as 0, the count and then the list.
    w.u32(table || sizes.empty() ? 0 : sizes[0]);
    w.u32(uint32_t(sizes.size()));
    if (table)
        for (uint32_t s : sizes) w.u32(s);
    w.end();

    w.begin(fourcc(co64 ? "co64" : "stco"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(plan.chunks.size()));
    for (uint64_t rel : plan.chunks) {
        // The 32-bit form keeps the low bits of an offset that is too large. For a track on
        // automatic, layout() notices this, switches the table to co64 and writes the file again.
        if (co64) w.u64(mdatPayload + rel);
        else w.u32(uint32_t(mdatPayload + rel));
    }
    w.end();

    for (const RawBox& b : t.extraStblBoxes) {
        w.begin(b.type);
        w.bytes(b.payload);
        w.end();
    }
    w.end();
}

// A RawBox holds its payload without a header, so the Writer adds one with the right size. Bytes
// that bring their own header go through Writer::rawBox() instead.
void writeRaw(Writer& w, const std::vector<RawBox>& boxes) {
    for (const RawBox& b : boxes) {
        w.begin(b.type);
        w.bytes(b.payload);
        w.end();
    }
}

// Nests the track's boxes. The tail bytes of minf, mdia and trak are written just before their box
// is closed: they count towards its size but get no path of their own.
void writeTrak(Writer& w, const Movie& m, size_t index, const MdatPlan& plan, uint64_t mdatPayload, bool co64) {
    const Track& t = m.tracks[index];
    w.begin(fourcc("trak"));
    writeTkhd(w, t, t.trackID ? t.trackID : uint32_t(index + 1), tkhdDurationOf(t, m.timeScale));
    writeEdts(w, t);
    w.begin(fourcc("mdia"));
    writeMdhd(w, t);
    writeHdlr(w, t.componentType, t.handlerType, t.handlerName, t.handlerNameIsCString);
    w.begin(fourcc("minf"));
    writeMediaHeader(w, t);
    if (t.dataHandler) writeHdlr(w, fourcc("dhlr"), fourcc("url "), "DataHandler", t.handlerNameIsCString);
    writeDinf(w, t);
    writeStbl(w, t, plan.tracks[index], mdatPayload, co64);
    writeRaw(w, t.extraMinfBoxes);
    w.bytes(t.minfTail);
    w.end();
    writeRaw(w, t.extraMdiaBoxes);
    w.bytes(t.mdiaTail);
    w.end();
    writeRaw(w, t.extraTrakBoxes);
    w.bytes(t.trakTail);
    w.end();
}

// A track ID of 0 means "not set" and becomes the track's position counted from 1.
uint32_t trackIDOf(const Movie& m, size_t index) {
    return m.tracks[index].trackID ? m.tracks[index].trackID : uint32_t(index + 1);
}

// mvex: mehd (v0 u32 / v1 u64 fragment duration), then one trex per track.
void writeMvex(Writer& w, const Movie& m) {
    // Needs m.mvex to be set; writeMoov() checks that before calling.
    const MovieExtends& x = *m.mvex;
    w.begin(fourcc("mvex"));
    if (x.fragmentDuration) {
        const uint8_t v = versionFor(x.mehdVersion, *x.fragmentDuration > kMax32);
        w.begin(fourcc("mehd"));
        w.fullHeader(v, 0);
        if (v == 1) w.u64(*x.fragmentDuration);
        else w.u32(uint32_t(*x.fragmentDuration));
        w.end();
    }
    std::vector<TrackExtends> trex = x.trex;
    // If the test gives no trex entries, the movie gets one with default values for each of its
    // tracks.
    if (trex.empty()) trex.resize(m.tracks.size());
    for (size_t i = 0; i < trex.size(); ++i) {
        w.begin(fourcc("trex"));
        w.fullHeader(0, 0);
        // The ID is the entry's own if set, else that of the track at the same position, else the
        // position counted from 1. A third entry without an ID in a movie of two tracks gets 3.
        w.u32(trex[i].trackID ? trex[i].trackID : i < m.tracks.size() ? trackIDOf(m, i) : uint32_t(i + 1));
        w.u32(trex[i].descriptionIndex);
        w.u32(trex[i].duration);
        w.u32(trex[i].size);
        w.u32(trex[i].flags);
        w.end();
    }
    w.end();
}

void writeMoov(Writer& w, const Movie& m, const MdatPlan& plan, uint64_t mdatPayload,
               const std::vector<bool>& co64) {
    // The movie lasts as long as its longest track unless the test states a duration. The next
    // track ID is one above the highest in use, so a movie without tracks gets duration 0 and next
    // ID 1.
    uint64_t longest = 0;
    uint32_t maxID = 0;
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        longest = std::max(longest, tkhdDurationOf(m.tracks[i], m.timeScale));
        maxID = std::max(maxID, m.tracks[i].trackID ? m.tracks[i].trackID : uint32_t(i + 1));
    }
    w.begin(fourcc("moov"));
    writeMvhd(w, m, m.duration.value_or(longest), maxID + 1);
    for (size_t i = 0; i < m.tracks.size(); ++i) writeTrak(w, m, i, plan, mdatPayload, co64[i]);
    if (m.mvex) writeMvex(w, m);
    writeRaw(w, m.extraMoovBoxes);
    w.end();
}

// The movie box as cmov: written on its own, then compressed. The boxes inside
// it get no paths in the file's layout, since they are not in the file.
void writeCompressedMoov(Writer& w, const Movie& m, const MdatPlan& plan, uint64_t mdatPayload,
                         const std::vector<bool>& co64) {
    const Compression& c = *m.compression;
    // A Writer of its own starts at offset 0, so positions inside it mean nothing in the outer
    // file. The chunk offsets it writes still refer to the outer file, since mdatPayload is passed
    // through.
    Writer inner;
    writeMoov(inner, m, plan, mdatPayload, co64);
    // The holes must be filled in first: the compressor and the stated size need the real zeros.
    Bytes moov = expand(inner.finish());
    // Removes the moov box's own 8-byte header, so the stream begins with its first child.
    if (c.childrenOnly) moov.erase(moov.begin(), moov.begin() + 8);
    w.begin(fourcc("moov"));
    w.begin(fourcc("cmov"));
    w.begin(fourcc("dcom"));
    w.u32(c.compressor);
    w.end();
    w.begin(fourcc("cmvd"));
    // Both the uncompressed size and the stream can be replaced by the test. The compressed length
    // depends on the offsets inside, so mdat may move between rounds, which layout() detects by
    // comparing positions.
    w.u32(c.statedSize.value_or(uint32_t(moov.size())));
    w.bytes(c.stream ? *c.stream : zlibCompress(moov));
    w.end();
    w.end();
    w.end();
}

// mfhd, then per traf: tfhd with the fields its flags name, tfdt, the runs; then
// the mdat with every run's samples in order. Data offsets are filled in once
// the data's place is known.
void writeFragment(Writer& w, const Fragment& f, uint32_t sequence) {
    // A data offset field that is still to be filled in, with the indexes of the fragment track
    // and run it belongs to.
    struct Pending {
        uint64_t field;  // file offset of the run's data offset
        size_t traf;
        size_t run;
    };
    std::vector<Pending> pending;
    std::vector<uint64_t> bases(f.trafs.size());
    // The offset of the moof box's first byte, from which data offsets are counted unless a track
    // fragment has another base.
    const uint64_t moof = w.pos();
    w.begin(fourcc("moof"));
    w.begin(fourcc("mfhd"));
    w.fullHeader(0, 0);
    w.u32(f.sequenceNumber ? f.sequenceNumber : sequence);
    w.end();
    std::vector<uint64_t> baseFields(f.trafs.size(), 0);
    for (size_t i = 0; i < f.trafs.size(); ++i) {
        const TrackFragment& t = f.trafs[i];
        w.begin(fourcc("traf"));
        w.begin(fourcc("tfhd"));
        w.fullHeader(0, t.tfhdFlags);
        w.u32(t.trackID);
        // Readers find the optional fields by the flags alone, so they have to be written in this
        // fixed order. A value set in the description without its flag is left out.
        if (t.tfhdFlags & kTfhdBaseDataOffset) {
            baseFields[i] = w.pos();
            // Holds the stated base or the moof position for now; the place is kept in baseFields
            // because a base at the data itself is not known until the mdat is written.
            w.u64(t.baseDataOffset.value_or(moof));
        }
        if (t.tfhdFlags & kTfhdDescriptionIndex) w.u32(t.descriptionIndex);
        if (t.tfhdFlags & kTfhdDefaultDuration) w.u32(t.defaultDuration);
        if (t.tfhdFlags & kTfhdDefaultSize) w.u32(t.defaultSize);
        if (t.tfhdFlags & kTfhdDefaultFlags) w.u32(t.defaultFlags);
        w.end();
        if (t.decodeTime) {
            const uint8_t v = t.tfdtVersion.value_or(1);
            w.begin(fourcc("tfdt"));
            w.fullHeader(v, 0);
            if (v == 1) w.u64(*t.decodeTime);
            else w.u32(uint32_t(*t.decodeTime));
            w.end();
        }
        for (size_t r = 0; r < t.runs.size(); ++r) {
            const TrackRun& run = t.runs[r];
            w.begin(fourcc("trun"));
            w.fullHeader(run.version, run.flags);
            w.u32(uint32_t(run.samples.size()));
            // A run without this flag has no field to fill in, so it gets no pending entry. The
            // zero written here keeps the place.
            if (run.flags & kRunDataOffset) {
                pending.push_back({w.pos(), i, r});
                w.s32(0);
            }
            if (run.flags & kRunFirstSampleFlags) w.u32(run.firstSampleFlags);
            for (const RunSample& s : run.samples) {
                if (run.flags & kRunSampleDuration) w.u32(s.duration);
                // The size comes from the sample's data and not from a separate number. If the
                // flag is off, readers depend on the default sizes, which are not compared with
                // the data here.
                if (run.flags & kRunSampleSize) w.u32(uint32_t(s.data.size()));
                if (run.flags & kRunSampleFlags) w.u32(s.flags);
                if (run.flags & kRunCompositionOffset) w.s32(s.compositionOffset);
            }
            w.end();
        }
        w.end();
    }
    w.end();

    std::vector<std::vector<uint64_t>> runData(f.trafs.size());
    std::vector<uint64_t> trafStart(f.trafs.size()), trafEnd(f.trafs.size());
    w.begin(fourcc("mdat"));
    for (size_t i = 0; i < f.trafs.size(); ++i) {
        // Start and end of each track fragment's data. Without runs the two are equal.
        trafStart[i] = w.pos();
        for (const TrackRun& run : f.trafs[i].runs) {
            runData[i].push_back(w.pos());
            for (const RunSample& s : run.samples) w.bytes(s.data);
        }
        trafEnd[i] = w.pos();
    }
    w.end();

    for (size_t i = 0; i < f.trafs.size(); ++i) {
        const TrackFragment& t = f.trafs[i];
        // Chooses what the offsets count from: an explicit base, the moof if flagged or for the
        // first track fragment, otherwise the end of the previous one's data. With a 100-byte moof
        // at 1000 and 8 bytes in the first, data starts at 1108 and the offset is 108; the second,
        // at 1116, gets 0, or 116 with the moof flag.
        if (t.tfhdFlags & kTfhdBaseDataOffset) {
            bases[i] = t.baseAtData ? trafStart[i] : t.baseDataOffset.value_or(moof);
            if (t.baseAtData) w.put64(baseFields[i], bases[i]);
        } else if ((t.tfhdFlags & kTfhdDefaultBaseIsMoof) || i == 0) {
            bases[i] = moof;
        } else {
            bases[i] = trafEnd[i - 1];
        }
    }
    for (const Pending& p : pending) {
        // Signed, because a base stated by the test can lie behind the data. The field has 32
        // bits, hence the range check.
        const int64_t offset = int64_t(runData[p.traf][p.run]) - int64_t(bases[p.traf]);
        if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max())
            misuse("a run's data lies too far from its base");
        w.put32(p.field, uint32_t(int32_t(offset)));
    }
}

void writeMdat(Writer& w, const Movie& m, const MdatPlan& plan, bool sizeZero) {
    using H = Writer::Header;
    // The 8 is the compact header: a payload of 4294967287 bytes just fits a 32-bit size, and one
    // byte more needs the large form. A size of zero takes precedence over both.
    w.begin(fourcc("mdat"), sizeZero                                           ? H::toEnd
                            : m.mdatLargeSize || plan.payloadSize + 8 > kMax32 ? H::large
                                                                               : H::compact);
    // Taken after the header, which is 8 or 16 bytes long, so that it matches the start from which
    // planMdat() counts.
    const uint64_t payload = w.pos();
    w.hole(m.mdatPadding);
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        const Track& t = m.tracks[i];
        const MdatPlan::TrackPlan& tp = plan.tracks[i];
        const std::vector<uint32_t> sizes = chunkSizes(t);
        if (t.samples.empty()) {
            if (sizes.empty()) continue;
            if (t.fakeSampleData.empty()) {
                w.fill(t.fakeSampleSize, 0);
            } else {
                // Filler of another length would push all later tracks away from their planned
                // offsets.
                if (t.fakeSampleData.size() != t.fakeSampleSize)
                    misuse("fakeSampleData is not fakeSampleSize bytes");
                w.bytes(t.fakeSampleData);
            }
            continue;
        }
        size_t s = 0;
        for (size_t c = 0; c < sizes.size(); ++c) {
            // Gap bytes are stored in the buffer, unlike the padding, and belong to no sample.
            w.fill(t.chunkGap, 0xEE);
            // The chunk offsets in moov come from the plan, so a difference here would make them
            // point at the wrong bytes. Checking each chunk stops that at once.
            if (w.pos() - payload != tp.chunks[c]) misuse("mdat layout disagrees with its plan");
            for (uint32_t k = 0; k < sizes[c]; ++k) w.bytes(t.samples[s++]);
        }
    }
    w.end();
}

// Writes the whole file one time for a given guess of the mdat address. It changes nothing in the
// movie, so layout() can call it repeatedly.
Output writeOnce(const Movie& m, const MdatPlan& plan, uint64_t mdatPayload, const std::vector<bool>& co64) {
    // Fragments are written just where the top-level list places them. Without this check they
    // would silently be absent from the file.
    const bool placed = std::any_of(m.topLevel.begin(), m.topLevel.end(), [](const TopLevel& t) {
        const Part* p = std::get_if<Part>(&t);
        return p && *p == Part::fragments;
    });
    if (!m.fragments.empty() && !placed) misuse("fragments but no Part::fragments among the top-level boxes");
    Writer w;
    for (size_t i = 0; i < m.topLevel.size(); ++i) {
        const bool last = i + 1 == m.topLevel.size();
        const uint64_t start = w.pos();
        if (const Part* part = std::get_if<Part>(&m.topLevel[i])) {
            switch (*part) {
            case Part::ftyp: writeFtyp(w, m.majorBrand); break;
            case Part::moov:
                if (m.compression) writeCompressedMoov(w, m, plan, mdatPayload, co64);
                else writeMoov(w, m, plan, mdatPayload, co64);
                break;
            case Part::mdat: writeMdat(w, m, plan, last && m.lastBoxSizeZero); break;
            case Part::fragments:
                // The number passed on counts from 1 and is used for fragments that state no
                // sequence number.
                for (size_t f = 0; f < m.fragments.size(); ++f) writeFragment(w, m.fragments[f], uint32_t(f + 1));
                break;
            }
        } else {
            const RawBox& b = std::get<RawBox>(m.topLevel[i]);
            w.begin(b.type);
            w.bytes(b.payload);
            w.end();
        }
        // end() has already written the real size by now, so the zero must come afterwards. The
        // box map keeps the real size.
        if (last && m.lastBoxSizeZero) w.put32(start, 0);
    }
    return w.finish();
}

void writeAll(int fd, const uint8_t* data, size_t n, const std::string& path) {
    while (n > 0) {
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call wrote nothing and is simply repeated.
        const ssize_t k = ::write(fd, data, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("movie builder: cannot write " + path + ": " + std::strerror(errno));
        }
        data += k;
        n -= size_t(k);
    }
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes be64(uint64_t v) { return concat({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a box as plain bytes, for use as a payload or raw box; unlike the Writer it records no
// path. A payload of 10 bytes gives a size of 18.
Bytes box(uint32_t type, const Bytes& payload) {
    return concat({be32(uint32_t(payload.size() + 8)), be32(type), payload});
}

Bytes fullBox(uint32_t type, uint8_t version, uint32_t flags, const Bytes& payload) {
    return box(type, concat({be32((uint32_t(version) << 24) | (flags & 0xFFFFFF)), payload}));
}

// The text length is a 16-bit field ahead of the language, and no terminator follows the text. The
// length holds for texts up to 65535 bytes.
Bytes nameAtom(std::string_view text, uint16_t language) {
    return box(fourcc("name"),
               concat({be16(uint16_t(text.size())), be16(language), Bytes(text.begin(), text.end())}));
}

// Without trailing bytes the entry is 34 bytes long: 8 of header, 6 reserved, 2 for the data
// reference index, four 32-bit fields, the frame count and one reserved byte.
Bytes sampleEntry(const TimecodeEntry& e) {
    Bytes body = concat({Bytes(6, 0), be16(e.dataReferenceIndex), be32(e.reserved), be32(e.def.flags),
                         be32(uint32_t(e.def.timeScale)), be32(uint32_t(e.def.frameDuration)),
                         Bytes{e.def.numberOfFrames, e.reservedByte}, e.trailing});
    return box(e.format, body);
}

// A timecode sample is one 32-bit big-endian frame number. Negative numbers keep their two's
// complement form, so -1 becomes four 0xFF bytes.
std::vector<Bytes> frameSamples(std::initializer_list<int32_t> frameNumbers) {
    std::vector<Bytes> out;
    for (int32_t f : frameNumbers) out.push_back(be32(uint32_t(f)));
    return out;
}

// Leaves the run's flags at their defaults. The duration reaches the file only if the flags
// include kRunSampleDuration, so the caller has to see to that.
TrackRun timecodeRun(std::initializer_list<int32_t> frameNumbers, uint32_t duration) {
    TrackRun run;
    for (int32_t f : frameNumbers) run.samples.push_back(RunSample{duration, be32(uint32_t(f)), 0, 0});
    return run;
}

namespace {

// Deflates what `feed` hands out until it hands out nothing.
Bytes deflateAll(const std::function<std::pair<const uint8_t*, size_t>()>& feed) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) misuse("deflateInit");
    Bytes out;
    uint8_t buf[1 << 16];
    int flush = Z_NO_FLUSH;
    do {
        // New input is fetched once the last piece is used up. An empty piece switches to
        // Z_FINISH, after which feed is not called again and the loop just drains the output.
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
            auto [data, n] = feed();
            z.next_in = const_cast<uint8_t*>(data);
            z.avail_in = uInt(n);
            if (n == 0) flush = Z_FINISH;
        }
        z.next_out = buf;
        z.avail_out = sizeof buf;
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) misuse("deflate");
        // Appends the part of the buffer that this call filled: its size less the space left over.
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (rc == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&z);
    return out;
}

}  // namespace

Bytes zlibCompress(const Bytes& bytes) {
    // Hands out the whole input on the first call and nothing on the second. Empty input ends at
    // once and still gives a complete, if empty, zlib stream.
    bool given = false;
    return deflateAll([&]() -> std::pair<const uint8_t*, size_t> {
        if (given) return {nullptr, 0};
        given = true;
        return {bytes.data(), bytes.size()};
    });
}

Bytes zlibZeros(uint64_t zeros) {
    // The same 1 MiB block is fed over and over, so a huge count needs little memory. For 2.5 MiB
    // the pieces are 1, 1 and 0.5 MiB, then an empty one that ends the stream.
    static const Bytes block(1 << 20, 0);
    return deflateAll([&]() -> std::pair<const uint8_t*, size_t> {
        const size_t n = size_t(std::min<uint64_t>(zeros, block.size()));
        zeros -= n;
        return {block.data(), n};
    });
}

// A track with one real sample, the start frame, lasting sampleDuration units of the timecode's
// own time scale. The handler type also makes writeMediaHeader() add the timecode boxes.
Track timecodeTrack(const TimecodeDef& def, int32_t startFrame, uint32_t sampleDuration) {
    Track t;
    t.tkhdFlags = 0x2;
    t.mediaTimeScale = uint32_t(def.timeScale);
    t.handlerType = fourcc("tmcd");
    t.handlerName = "TimeCodeHandler";
    t.sampleDescriptions = {sampleEntry(TimecodeEntry{def})};
    t.samples = frameSamples({startFrame});
    t.defaultSampleDelta = sampleDuration;
    return t;
}

namespace {

// VisualSampleEntry (86 bytes): header, version, revision, vendor, qualities,
// size, resolutions, data size, frame count, compressor name, depth, colour table.
Bytes visualEntry(uint16_t width, uint16_t height) {
    Bytes name(32, 0);
    return box(fourcc("jpeg"),
               concat({Bytes(6, 0), be16(1), be16(0), be16(0), be32(0), be32(0), be32(0), be16(width), be16(height),
                       be32(0x480000), be32(0x480000), be32(0), be16(1), name, be16(24), be16(0xFFFF)}));
}

// SoundSampleEntry v0 (36 bytes): header, version, revision, vendor, channels,
// sample size, compression id, packet size, sample rate 16.16.
Bytes soundEntry(uint32_t rate) {
    // The rate goes into the upper half of a 16.16 field, so it can be at most 65535: 48000
    // becomes 0xBB800000.
    return box(fourcc("sowt"), concat({Bytes(6, 0), be16(1), be16(0), be16(0), be32(0), be16(1), be16(16), be16(0),
                                       be16(0), be32(rate << 16)}));
}

// A track whose tables declare count samples while mdat holds a single 100-byte filler. The size
// table is written out although all sizes are equal, which costs 4 bytes per sample in moov.
Track fakeTrack(uint32_t handler, const char* name, uint32_t scale, uint32_t count, uint32_t delta) {
    Track t;
    t.handlerType = handler;
    t.handlerName = name;
    t.mediaTimeScale = scale;
    t.fakeSampleCount = count;
    t.fakeSampleSize = 100;
    t.sampleSizeTable = true;
    t.defaultSampleDelta = delta;
    return t;
}

}  // namespace

Track videoTrack(uint32_t mediaTimeScale, uint32_t sampleCount, uint32_t sampleDelta) {
    Track t = fakeTrack(fourcc("vide"), "VideoHandler", mediaTimeScale, sampleCount, sampleDelta);
    // The track header wants 16.16 values, so 160 is shifted to 0xA00000, while the sample entry
    // below takes the plain number.
    t.width = 160 << 16;
    t.height = 90 << 16;
    t.sampleDescriptions = {visualEntry(160, 90)};
    return t;
}

Track soundTrack(uint32_t mediaTimeScale, uint32_t sampleCount, uint32_t sampleDelta) {
    Track t = fakeTrack(fourcc("soun"), "SoundHandler", mediaTimeScale, sampleCount, sampleDelta);
    // The media time scale doubles as the sample rate, so one unit of sampleDelta is one audio
    // sample period, and the scale must stay within the limit of soundEntry().
    t.sampleDescriptions = {soundEntry(mediaTimeScale)};
    return t;
}

// ---- Movie ------------------------------------------------------------------

const BoxPos& Output::at(const std::string& path) const {
    const auto it = boxes.find(normalizePath(path));
    if (it == boxes.end()) misuse("no box at " + path);
    return it->second;
}

// Records the change without checking it; layout() applies patches in the order of the calls, so a
// later one wins where two overlap. The offset counts from the start of the box header, which puts
// the version byte of a full box with a compact header at 8.
void Movie::patch(const std::string& path, uint64_t offsetInBox, const Bytes& bytes) {
    patches_.push_back(Patch{path, offsetInBox, bytes, false, 0});
}

void Movie::patchU32(const std::string& path, uint64_t offsetInBox, uint32_t value) {
    patch(path, offsetInBox, be32(value));
}

void Movie::patchU64(const std::string& path, uint64_t offsetInBox, uint64_t value) {
    patch(path, offsetInBox, be64(value));
}

// Stored apart from ordinary patches because the place of the size field depends on the header
// form, which is known after layout. Just the field changes; no bytes are added or removed.
void Movie::setSizeField(const std::string& path, uint64_t size) {
    patches_.push_back(Patch{path, 0, {}, true, size});
}

Output Movie::layout() const {
    // Worked out once, because relative positions do not depend on where mdat lands.
    const MdatPlan plan = planMdat(*this);
    std::vector<bool> co64(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) co64[i] = tracks[i].chunkOffsets == ChunkOffsets::co64;

    // Chunk offsets depend on where mdat lands, which depends on the size of what
    // precedes it (a moov that may grow when a table turns co64): lay out until
    // nothing moves. Offsets only grow, so this settles in a few rounds.
    uint64_t mdatPayload = 0;
    // With a 20-byte ftyp and a 500-byte moov ahead of mdat, the first round guesses 0 and finds
    // the payload at 528. The second round writes offsets from 528, finds 528 again and is done.
    for (int round = 0; round < 8; ++round) {
        Output out = writeOnce(*this, plan, mdatPayload, co64);
        // The plain key names the first top-level mdat; later ones are numbered. Without one the
        // payload position counts as 0, which agrees with the first guess.
        const auto mdat = out.boxes.find("mdat");
        const uint64_t actual = mdat == out.boxes.end() ? 0 : mdat->second.payloadOffset();
        bool changed = actual != mdatPayload;
        for (size_t i = 0; i < tracks.size(); ++i) {
            const std::vector<uint64_t>& chunks = plan.tracks[i].chunks;
            // Tests the highest chunk offset, as the table needs 64 bits as soon as one entry
            // does. Chunks need not be listed in ascending order for this.
            const bool needs = !chunks.empty() && actual + *std::max_element(chunks.begin(), chunks.end()) > kMax32;
            // An automatic table switches to co64 and is not switched back, so it cannot alternate
            // between the two sizes. A test's explicit choice is left alone.
            if (needs && tracks[i].chunkOffsets == ChunkOffsets::automatic && !co64[i]) {
                co64[i] = true;
                changed = true;
            }
        }
        mdatPayload = actual;
        // The bytes of this round contain offsets from the old guess, so they are dropped and the
        // file is written anew.
        if (changed) continue;

        // One list of file offsets per track, in track order. Tracks made of filler get an empty
        // list, which keeps the indexes aligned.
        for (const MdatPlan::TrackPlan& tp : plan.tracks) {
            std::vector<uint64_t> abs;
            for (uint64_t rel : tp.samples) abs.push_back(mdatPayload + rel);
            out.sampleOffsets.push_back(std::move(abs));
        }
        // Each byte is mapped on its own, so holes before the patch are accounted for. A patch
        // that falls inside a hole is refused by bufferIndex().
        auto put = [&out](uint64_t offset, const Bytes& b) {
            for (size_t i = 0; i < b.size(); ++i) out.bytes.at(size_t(bufferIndex(out.holes, offset + i))) = b[i];
        };
        for (const Patch& p : patches_) {
            const BoxPos& b = out.at(p.path);
            if (p.sizeField) {
                // With a large header the first field keeps its 1 and the 64-bit field 8 bytes in
                // is replaced. A compact header can take no more than 32 bits.
                if (b.headerSize == 16) put(b.offset + 8, be64(p.size));
                else if (p.size <= kMax32) put(b.offset, be32(uint32_t(p.size)));
                else misuse(p.path + " has no 64-bit size field");
            } else {
                // Written as a subtraction after the first test so that a huge offset cannot wrap
                // around. In a box of 20 bytes, 4 bytes at offset 16 fit and at 17 do not.
                if (p.offset > b.size || p.bytes.size() > b.size - p.offset)
                    misuse("patch past the end of " + p.path);
                put(b.offset + p.offset, p.bytes);
            }
        }
        // Cuts after patching, so patches may address boxes beyond the cut. The box map and sample
        // offsets still describe the uncut file.
        if (truncateAt && *truncateAt < out.fileSize()) {
            // Holes past the cut go; one that holds it ends there.
            const uint64_t n = *truncateAt;
            std::vector<Hole> kept;
            // Starts as the file length wanted and loses the holes kept. With 50 bytes left out at
            // 100, a cut at 120 keeps 20 of them and 100 stored bytes; a cut at 200 keeps the
            // whole hole and 150 stored bytes.
            uint64_t bytesKept = n;
            for (const Hole& h : out.holes) {
                if (h.offset >= n) break;
                kept.push_back({h.offset, std::min(h.size, n - h.offset)});
                bytesKept -= kept.back().size;
            }
            out.holes = std::move(kept);
            out.bytes.resize(size_t(bytesKept));
        }
        return out;
    }
    misuse("layout does not settle");
}

// The length with holes counted, which matches the file offsets in the box map. The stored bytes
// alone are fewer when holes exist.
uint64_t Output::fileSize() const {
    uint64_t size = bytes.size();
    for (const Hole& h : holes) size += h.size;
    return size;
}

// Returns the file with its holes filled, so the full size is held in memory. For a movie with
// very large holes, writeFile() avoids that.
Bytes Movie::build() const { return expand(layout()); }

// Lays the movie out before opening the file, so a description that cannot be built leaves an
// existing file untouched.
void Movie::writeFile(const std::string& path) const {
    const Output out = layout();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("movie builder: cannot create " + path + ": " + std::strerror(errno));
    try {
        // Skipping a hole leaves it to the file system, which stores no zeros.
        uint64_t written = 0;  // of `out.bytes`
        for (size_t i = 0; i < out.holes.size(); ++i) {
            const Hole& h = out.holes[i];
            // The stored bytes between the previous hole and this one go out first, then the file
            // position jumps to the hole's end.
            const uint64_t upTo = holeIndex(out.holes, i);
            writeAll(fd, out.bytes.data() + written, size_t(upTo - written), path);
            written = upTo;
            if (::lseek(fd, off_t(h.offset + h.size), SEEK_SET) < 0)
                throw std::runtime_error("movie builder: cannot seek in " + path);
        }
        writeAll(fd, out.bytes.data() + written, out.bytes.size() - size_t(written), path);
        // Seeking alone does not lengthen a file, so one that ends in a hole would come out too
        // short without this.
        if (::ftruncate(fd, off_t(out.fileSize())) != 0)
            throw std::runtime_error("movie builder: cannot size " + path);
    } catch (...) {
        ::close(fd);
        // The descriptor is closed on each failure above and the error passed on. The partly
        // written file stays on disk.
        throw;
    }
    // Some file systems report a failed write as late as close(), so its result counts as well. It
    // sits outside the try block so that the descriptor is not closed twice.
    if (::close(fd) != 0) throw std::runtime_error("movie builder: cannot close " + path);
}

}  // namespace testmovie
