// The movie layer: a strict, read-only reader of QuickTime / ISO-BMFF movies that
// stands where the platform's movie framework stands. It reads only what an answer
// needs (the movie header, each track's header, edit list and media header, and
// the sample tables of the tracks asked for) and never trusts a size or count
// from the file.
#pragma once

#include "base/file.h"
#include "base/int128.h"
#include "movie/box.h"
#include "movie/edit_list.h"
#include "movie/fragments.h"
#include "movie/inflate.h"
#include "movie/sample_table.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movie {

// What the movie layer reads of every track without looking at its samples.
// Its byte spans point into the movie box, which lives as long as the movie.
struct Track {
    uint64_t boxOffset = 0;  // of its trak box in the file (0 in a compressed movie box)
    uint32_t trackID = 0;
    uint32_t flags = 0;              // tkhd flags: 0x1 enabled
    uint32_t handlerType = 0;        // mdia/hdlr subtype: 'vide', 'soun', 'tmcd', ...
    int64_t duration = 0;            // tkhd, movie units
    uint32_t width = 0, height = 0;  // tkhd display size, 16.16
    // The edit list, read for the tracks an answer uses (every timecode
    // track, the first enabled video track: editsRead); `editList` holds
    // the elst payload of every track, unread.
    bool hasEditList = false;
    bool editsRead = false;
    std::vector<Edit> edits;
    std::span<const std::byte> editList;
    TimeScale mediaTimeScale = 0;     // mdhd
    uint64_t mediaDuration = 0;       // mdhd
    std::span<const std::byte> minf;  // payload; sample tables stay unread until needed
    bool hasMinf = false;
    // Samples in movie fragments, kept for every timecode track (another
    // track's are read through Movie::fragmentsOf). For a fragmented track,
    // mediaDuration includes them.
    TrackFragments fragments;

    bool enabled() const { return (flags & 0x1) != 0; }
};

inline constexpr uint32_t QTMediaTypeTimeCode = fourcc("tmcd");
inline constexpr uint32_t QTMediaTypeVideo = fourcc("vide");

// The movie box is read in one piece up to this size (larger is refused). A
// two-hour movie with five tracks has a 6.5 MB movie box (tables of about
// 0.9 KB per second of video); this holds some 80 hours of such a movie. It is
// mapped, not copied: only the pages an answer reads are touched.
inline constexpr uint64_t kMaxMovieBox = uint64_t{256} << 20;
// A compressed movie box is inflated into memory up to this size: compressed
// movie boxes come from QuickTime's flattening of short movies.
inline constexpr uint64_t kMaxInflatedMovieBox = uint64_t{32} << 20;

class Movie {
public:
    // Opens the file read-only, or reads bytes in memory (which must outlive
    // the movie; a movie from memory has no descriptor to grab from). An
    // error for a missing, unreadable or empty file, a directory, a file
    // without a movie box or movie header, or a movie time scale of 0.
    static Result<Movie> open(const std::string& path);
    static Result<Movie> open(std::span<const std::byte> bytes);

    ~Movie();
    // Movable: tracks, their byte spans and what is attached to them stay
    // where they are. Whatever holds a pointer to the movie itself (a
    // TimecodeTrack) must not outlive a move.
    Movie(Movie&&) noexcept;
    Movie& operator=(Movie&&) noexcept;
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    MovieTime duration() const { return {movieDuration_, movieTimeScale_}; }
    // `t` in the movie's time scale (exactly, rounding down), clamped to
    // [0, duration]; nullopt for a scale of 0 or below.
    std::optional<int64_t> unitsOf(MovieTime t) const;

    // Tracks in the order of their track boxes.
    const std::vector<Track>& tracks() const { return tracks_; }
    std::vector<const Track*> tracksOfMediaType(uint32_t handlerType) const;

    // What a layer above keeps of a track for the movie's life (the timecode
    // track's parsed tables): owned here, never looked into.
    struct Attachment {
        virtual ~Attachment() = default;
    };
    // The attachment of `track`, nullptr when it has none.
    Attachment* attachment(const Track& track) const;
    Attachment& attach(const Track& track, std::unique_ptr<Attachment> attachment);

    const File& file() const { return *file_; }
    const std::string& path() const { return path_; }
    // Whether the movie box was compressed ('cmov'): its boxes are then not in the file.
    bool compressed() const { return !inflated_.empty(); }
    // Whether the movie has fragments (an mvex box).
    bool fragmented() const { return fragmented_; }
    // A track's samples in fragments (none in a movie without). The walk at
    // the open keeps the timecode tracks' alone; another track's (the
    // picture track a grab reads) are read on its first call and kept with
    // the movie. An error leaves nothing kept: a later call reads again.
    Result<const TrackFragments*> fragmentsOf(const Track& track);

private:
    Movie() = default;
    static Result<Movie> read(const std::string& path, const std::span<const std::byte>* bytes);
    Status readMovieBox(std::span<const std::byte> payload, int depth);
    Status readTrack(std::span<const std::byte> trak, uint64_t fileOffset);
    Status readEditLists();
    std::optional<uint64_t> fileOffsetOf(std::span<const std::byte> p) const;
    std::span<const std::byte> load(std::span<const std::byte> p) const;
    std::span<const std::byte> front(std::span<const std::byte> p, size_t n) const;
    // forEachBox over bytes of the movie box, the headers read from the file
    // where the bytes are mapped from it (through front's window: a track's
    // headers in one read).
    template <typename Visit>
    Status walk(std::span<const std::byte> payload, size_t max, const char* box, Visit&& visit) const {
        if (!fileOffsetOf(payload)) return forEachBox(payload, max, box, std::forward<Visit>(visit));
        return forEachBox(payload, max, box, std::forward<Visit>(visit),
                          [&](uint64_t offset, size_t n) { return front(payload.subspan(size_t(offset)), n); });
    }

    std::string path_;
    std::unique_ptr<File> file_;
    std::optional<Mapping> moovMap_;
    Inflated inflated_;
    uint64_t moovPayloadOffset_ = 0;
    // Bytes of the mapped movie box read while its headers are walked (front).
    struct Window {
        std::unique_ptr<std::byte[]> bytes;
        uint64_t at = 0, size = 0, capacity = 0;
    };
    mutable Window window_;
    bool haveHeader_ = false;
    // mvex: the movie is fragmented
    bool fragmented_ = false;
    uint64_t mehdDuration_ = 0;
    std::vector<TrackExtends> trex_;
    std::optional<FragmentReader> fragments_;  // of a fragmented movie
    TimeScale movieTimeScale_ = 0;
    int64_t movieDuration_ = 0;
    std::vector<Track> tracks_;
    std::vector<std::pair<const Track*, std::unique_ptr<Attachment>>> attachments_;
};

}  // namespace movie
