// A writer of QuickTime movies with exact parameters, for tests and fuzz seeds.
//
// A test states its case in a few fields and gets the bytes of a movie that
// says exactly that, including what no real writer would say: every box it
// writes is listed by path with its offset, so a size, a count or a value can be
// made to lie after layout, and the output can be cut at any byte.
//
//   testmovie::Movie m;                       // ftyp, wide, mdat, moov; scale 600
//   m.tracks.push_back(testmovie::timecodeTrack({0, 2500, 100, 25}, 90000, 10000));
//   m.tracks[0].edits = {{2400, 0}};
//   m.patchU32("moov/trak/mdia/minf/stbl/stsc", 12, 0xFFFFFFFF);  // absurd count
//   m.writeFile(path);
//
// Misuse of the builder itself (a path that names no box, a patch past the end of
// a box, an stsc that cannot be laid out) throws std::logic_error: a test made
// wrong fails loudly instead of testing something else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testmovie {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// Big-endian encodings, for samples and patches.
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes be64(uint64_t v);

// A whole box: 8-byte header (size, type) and the payload, for the extra boxes a
// test adds anywhere. Nest them by passing box(...) results as payload.
Bytes box(uint32_t type, const Bytes& payload = {});
// A full box: the payload is preceded by version and 24-bit flags.
Bytes fullBox(uint32_t type, uint8_t version, uint32_t flags, const Bytes& payload = {});
Bytes concat(std::initializer_list<Bytes> parts);

// A box written exactly as given, where a list of boxes allows one.
struct RawBox {
    uint32_t type = 0;
    Bytes payload;
};

// ---- Sample tables ------------------------------------------------------------

struct SttsEntry {
    uint32_t sampleCount = 0;
    uint32_t sampleDelta = 0;  // media units
};

struct StscEntry {
    uint32_t firstChunk = 1;  // 1-based
    uint32_t samplesPerChunk = 1;
    uint32_t descriptionIndex = 1;  // 1-based into stsd
};

// One segment of an edit list.
struct Edit {
    int64_t duration = 0;    // movie units
    int64_t mediaTime = 0;   // media units; -1 = empty edit
    int32_t rate = 0x10000;  // 16.16
};

// The timecode definition as the 'tmcd' sample entry stores it.
struct TimecodeDef {
    uint32_t flags = 0;  // 0x1 drop frame, 0x2 24-hour, 0x4 negatives OK, 0x8 counter
    int32_t timeScale = 0;
    int32_t frameDuration = 0;
    uint8_t numberOfFrames = 0;  // whole frames per timecode second
};

// The definitions most cases use: 25 fps, and 29.97 drop frame.
inline constexpr TimecodeDef kNdf25{0, 2500, 100, 25};
inline constexpr TimecodeDef kDf2997{0x1, 30000, 1001, 30};

// One 'tmcd' sample description. Layout, from the entry's size field: @0 size,
// @4 format, @8 six reserved bytes, @14 data reference index, @16 reserved u32,
// @20 flags, @24 time scale, @28 frame duration, @32 number of frames,
// @33 reserved byte, @34 `trailing`.
struct TimecodeEntry {
    TimecodeDef def;
    uint32_t format = fourcc("tmcd");
    uint16_t dataReferenceIndex = 1;
    uint32_t reserved = 0;     // @16, must be 0
    uint8_t reservedByte = 0;  // @33
    Bytes trailing = {0, 0};   // FFmpeg writes two zero bytes; nameAtom() for a reel name
};

// The 'name' user-data atom that may follow the definition (reel or tape name):
// size, 'name', text length u16, language u16, text.
Bytes nameAtom(std::string_view text, uint16_t language = 0);

// The bytes of a 'tmcd' sample entry.
Bytes sampleEntry(const TimecodeEntry& entry);

// Timecode samples: one big-endian signed 32-bit frame number each.
std::vector<Bytes> frameSamples(std::initializer_list<int32_t> frameNumbers);

enum class ChunkOffsets { automatic, stco, co64 };

// ---- Tracks -------------------------------------------------------------------

struct Track {
    // tkhd
    std::optional<uint8_t> tkhdVersion;  // default: 1 when a duration needs 64 bits; 2+ writes v0 layout
    uint32_t tkhdFlags = 0x3;            // 0x1 enabled, 0x2 in movie; FFmpeg gives timecode 0x2
    uint32_t trackID = 0;                // 0: position in Movie::tracks + 1
    std::optional<uint64_t>
        tkhdDuration;  // movie units; default: sum of edits, else media duration in movie units (rounded up)
    uint32_t width = 0, height = 0;  // 16.16

    // edts/elst, written when `edits` is not empty or `forceEditList` is set
    std::vector<Edit> edits;
    bool forceEditList = false;  // an elst with no entries
    // This many more entries after `edits`, all zero (duration 0, media time 0,
    // rate 0), written as a hole: edit lists of millions of entries cost no disk.
    uint32_t zeroEdits = 0;
    std::optional<uint8_t> elstVersion;  // default: 1 when a value needs 64 bits

    // mdia/mdhd
    std::optional<uint8_t> mdhdVersion;
    uint32_t mediaTimeScale = 600;
    std::optional<uint64_t> mediaDuration;  // default: sum of stts

    // mdia/hdlr: component type, subtype and a counted-string name (QuickTime)
    uint32_t componentType = fourcc("mhlr");
    uint32_t handlerType = fourcc("tmcd");
    std::string handlerName = "TimeCodeHandler";
    bool handlerNameIsCString = false;  // ISO files: NUL-terminated, no length byte

    // minf: the media header follows the handler type (gmhd with gmin + tmcd/tcmi
    // for 'tmcd', vmhd for 'vide', smhd for 'soun', gmhd with gmin otherwise);
    // then the data handler hdlr ('dhlr', 'url ') FFmpeg writes in .mov files
    bool dataHandler = true;
    // dinf/dref: one 'url ' entry; self-contained = flag 1, no URL. When false the
    // entry has flags 0 and names another file.
    bool selfContained = true;

    // stbl/stsd: whole sample entries, in order (sampleEntry(...) for 'tmcd')
    std::vector<Bytes> sampleDescriptions;

    // Samples with their bytes, written to mdat chunk by chunk.
    std::vector<Bytes> samples;
    // Or tables for this many samples with no data of their own (other tracks whose
    // tables the reader must skip): every chunk points at one sample of zeros.
    uint32_t fakeSampleCount = 0;
    uint32_t fakeSampleSize = 0;
    Bytes fakeSampleData;  // the one sample's bytes instead of zeros (fakeSampleSize of them)

    std::vector<SttsEntry> stts;  // empty: one entry (sample count, defaultSampleDelta)
    uint32_t defaultSampleDelta = 1;
    std::vector<StscEntry> stsc;   // empty: all samples in one chunk (fake samples: one per chunk)
    bool sampleSizeTable = false;  // stsz with a per-sample table even when the sizes are equal
    ChunkOffsets chunkOffsets = ChunkOffsets::automatic;  // co64 when an offset needs 64 bits
    uint32_t chunkGap = 0;                                // filler bytes (0xEE) written before each chunk in mdat

    std::vector<RawBox> extraTrakBoxes;  // after mdia (tref, udta, ...)
    std::vector<RawBox> extraMdiaBoxes;  // after minf
    std::vector<RawBox> extraMinfBoxes;  // after stbl
    std::vector<RawBox> extraStblBoxes;  // after the chunk offsets
    // Whole boxes written as given at the end of trak, mdia and minf, with no
    // paths in the layout: for thousands of them, where a path each costs.
    Bytes trakTail, mdiaTail, minfTail;

    uint32_t sampleCount() const {
        return samples.empty() ? fakeSampleCount : static_cast<uint32_t>(samples.size());
    }
};

// A timecode track as FFmpeg writes it: one definition, one sample holding
// `startFrame`, lasting `sampleDuration` media units, media time scale equal to
// the definition's, tkhd flags 0x2 (in movie, not enabled).
Track timecodeTrack(const TimecodeDef& def, int32_t startFrame, uint32_t sampleDuration);

// Tracks of other media with sample tables of `sampleCount` entries (per-sample
// stsz, one chunk per sample) and no real sample data.
Track videoTrack(uint32_t mediaTimeScale, uint32_t sampleCount, uint32_t sampleDelta);
Track soundTrack(uint32_t mediaTimeScale, uint32_t sampleCount, uint32_t sampleDelta);

// ---- Fragments ------------------------------------------------------------------

// A fragmented movie: mvex in the movie box, samples in moof/traf/trun boxes
// that follow it, each fragment's sample data in an mdat right after its moof.

// trex: a track's defaults for its fragments.
struct TrackExtends {
    uint32_t trackID = 0;  // 0: the track at the same position in Movie::tracks
    uint32_t descriptionIndex = 1;
    uint32_t duration = 0;  // media units
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct MovieExtends {
    std::optional<uint64_t> fragmentDuration;  // mehd, movie units; none: no mehd
    std::optional<uint8_t> mehdVersion;        // default: 1 when the duration needs 64 bits
    std::vector<TrackExtends> trex;            // empty: one per track with the defaults above
};

// trun flags
constexpr uint32_t kRunDataOffset = 0x1;
constexpr uint32_t kRunFirstSampleFlags = 0x4;
constexpr uint32_t kRunSampleDuration = 0x100;
constexpr uint32_t kRunSampleSize = 0x200;
constexpr uint32_t kRunSampleFlags = 0x400;
constexpr uint32_t kRunCompositionOffset = 0x800;
// tfhd flags
constexpr uint32_t kTfhdBaseDataOffset = 0x1;
constexpr uint32_t kTfhdDescriptionIndex = 0x2;
constexpr uint32_t kTfhdDefaultDuration = 0x8;
constexpr uint32_t kTfhdDefaultSize = 0x10;
constexpr uint32_t kTfhdDefaultFlags = 0x20;
constexpr uint32_t kTfhdDurationIsEmpty = 0x10000;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x20000;

// One sample of a run. Its bytes are written whatever the run's flags say;
// the fields are written only where the flags ask for them.
struct RunSample {
    uint32_t duration = 0;  // media units
    Bytes data;             // written to the fragment's mdat; its size is the size field
    uint32_t flags = 0;
    int32_t compositionOffset = 0;
};

struct TrackRun {
    uint8_t version = 0;
    uint32_t flags = kRunDataOffset | kRunSampleDuration | kRunSampleSize;
    uint32_t firstSampleFlags = 0;
    std::vector<RunSample> samples;
};

// A traf. The data offset of every run with kRunDataOffset is computed from
// where its samples are written and the base that the tfhd flags give: the
// base data offset when flag 0x1 is set, else the moof (default-base-is-moof,
// or the first traf of the moof), else the end of the previous traf's data.
struct TrackFragment {
    uint32_t trackID = 1;
    uint32_t tfhdFlags = kTfhdDefaultBaseIsMoof;
    std::optional<uint64_t> baseDataOffset;  // with flag 0x1; default: the moof's own offset
    bool baseAtData = false;                 // with flag 0x1: where this traf's samples start
    uint32_t descriptionIndex = 1;           // with flag 0x2
    uint32_t defaultDuration = 0;            // with flag 0x8
    uint32_t defaultSize = 0;                // with flag 0x10
    uint32_t defaultFlags = 0;               // with flag 0x20
    std::optional<uint64_t> decodeTime;      // tfdt, media units; none: no tfdt
    std::optional<uint8_t> tfdtVersion;      // default: 1, as FFmpeg writes it
    std::vector<TrackRun> runs;
};

struct Fragment {
    uint32_t sequenceNumber = 0;  // mfhd; 0: position + 1
    std::vector<TrackFragment> trafs;
};

// Samples of `frameNumbers`, each lasting `duration` media units, as one run.
TrackRun timecodeRun(std::initializer_list<int32_t> frameNumbers, uint32_t duration);

// ---- Compressed movie box ---------------------------------------------------------

// The movie box as QuickTime writes it when it flattens with compression:
// moov holds only cmov, which holds dcom (the compressor) and cmvd (the inflated
// size, then the compressed stream). The stream inflates to the whole movie box,
// header included, as QuickTime, FFmpeg and MediaInfo read it.
struct Compression {
    uint32_t compressor = fourcc("zlib");
    bool childrenOnly = false;           // the stream inflates to the movie box's children alone
    std::optional<uint32_t> statedSize;  // cmvd's inflated size; default: the true one
    std::optional<Bytes> stream;         // cmvd's bytes after the size; default: zlib of the movie box
};

// zlib's stream of `bytes` (default level), and of `zeros` zero bytes without
// holding them (for streams that inflate far past what the test holds).
Bytes zlibCompress(const Bytes& bytes);
Bytes zlibZeros(uint64_t zeros);

// ---- The movie ----------------------------------------------------------------

// Where a written box lies: `offset` of its size field in the file, `size` of the
// whole box as written (whatever its size field may have been made to say).
struct BoxPos {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t headerSize = 8;  // 16 with a 64-bit size
    uint64_t payloadOffset() const { return offset + headerSize; }
    uint64_t end() const { return offset + size; }
};

// A run of zero bytes in the file that the laid-out bytes do not hold.
struct Hole {
    uint64_t offset = 0;  // in the file
    uint64_t size = 0;
};

// The laid-out file. Zero bytes the movie asked for (`mdatPadding`, `zeroEdits`)
// are not held in `bytes`: they stand in `holes`, so a file of several GiB costs
// nothing until it is written, and then only as a sparse file.
struct Output {
    Bytes bytes;
    std::vector<Hole> holes;  // in file order
    // Every box by path: top-level types, then children joined by '/', e.g.
    // "moov/trak[1]/mdia/minf/stbl/stsc". "type" names the first box of that type
    // among its siblings and "type[n]" the n-th (0-based), so "trak" is "trak[0]".
    // Sample entries are children of stsd ("stsd/tmcd"), dref entries of dref.
    std::map<std::string, BoxPos> boxes;
    // File offset of every real sample, per track.
    std::vector<std::vector<uint64_t>> sampleOffsets;

    uint64_t fileSize() const;
    const BoxPos& at(const std::string& path) const;  // throws when no box has that path
};

// `fragments`: every Movie::fragments entry, in order, each a moof and its mdat.
enum class Part { ftyp, moov, mdat, fragments };
using TopLevel = std::variant<Part, RawBox>;

class Movie {
public:
    // mvhd
    std::optional<uint8_t> mvhdVersion;  // default: 1 when the duration needs 64 bits
    uint32_t timeScale = 600;
    std::optional<uint64_t> duration;  // default: the longest tkhd duration

    // Top-level boxes in file order; FFmpeg's order by default. Several Part::moov
    // write the movie box several times.
    std::vector<TopLevel> topLevel = {Part::ftyp, RawBox{fourcc("wide"), {}}, Part::mdat, Part::moov};
    uint32_t majorBrand = fourcc("qt  ");
    bool mdatLargeSize = false;    // size 1 + 64-bit size even when 32 bits would do
    uint64_t mdatPadding = 0;      // zero bytes at the start of mdat's payload, before any sample
    bool lastBoxSizeZero = false;  // the last top-level box says size 0 (to the end of the file)

    std::vector<Track> tracks;
    std::optional<MovieExtends> mvex;    // after the tracks
    std::vector<RawBox> extraMoovBoxes;  // after the tracks and mvex
    std::vector<Fragment> fragments;     // written where topLevel has Part::fragments
    std::optional<Compression> compression;

    // Lies, applied after layout in the order given. Offsets are from the box's
    // size field, as "@N" in the file-format notes.
    void patch(const std::string& path, uint64_t offsetInBox, const Bytes& bytes);
    void patchU32(const std::string& path, uint64_t offsetInBox, uint32_t value);
    void patchU64(const std::string& path, uint64_t offsetInBox, uint64_t value);
    // The box's size field says `size`: its 64-bit field when it has one, else the
    // 32-bit one (then `size` must fit; 0 and 1 are allowed).
    void setSizeField(const std::string& path, uint64_t size);
    // The output ends after `length` bytes (no effect when it is longer).
    std::optional<uint64_t> truncateAt;

    Output layout() const;
    // The whole file in memory (with any padding as real zero bytes).
    Bytes build() const;
    // Writes the file; padding becomes a hole, so a 5 GiB mdat costs no disk.
    void writeFile(const std::string& path) const;

private:
    struct Patch {
        std::string path;
        uint64_t offset = 0;
        Bytes bytes;
        bool sizeField = false;
        uint64_t size = 0;
    };
    std::vector<Patch> patches_;
};

}  // namespace testmovie
