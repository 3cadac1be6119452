// Movie fragments: the walk over the boxes after the movie box, the runs of
// samples it keeps (TrackFragments, movie/sample_table.h), and the lengths the
// fragments give the tracks and the movie.
#pragma once

#include "base/error.h"
#include "base/file.h"
#include "base/int128.h"
#include "movie/box.h"
#include "movie/boxes.h"
#include "movie/sample_table.h"
#include "movie/time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace movie {

struct Track;

// Movie fragments: at most this many top-level boxes after the movie box are
// walked, and this many bytes of moof boxes read (a two-hour movie with one
// fragment per second has 7,200 moof boxes of about 300 bytes each; a day of
// them, each with styp, sidx and mdat as CMAF writes them, 345,600 boxes).
// Each box header is a positioned read of its own, 0.6 us: 2^19 of them stay
// well inside the timecode modes' half second.
inline constexpr uint64_t kMaxTopLevelAfterMovie = uint64_t{1} << 19;
inline constexpr uint64_t kMaxFragmentBytes = uint64_t{64} << 20;

// The fragments of one movie. The walk at the open keeps the runs of every
// timecode track (in its Track::fragments); another track's are read by a walk
// of their own when they are asked for, and kept here. Every kept run, of any
// track, is charged to one budget (TrackFragments::kMaxKeptBytes).
class FragmentReader {
public:
    // `moovEnd`: where the fragments start; `trex`, `mehdDuration`: what
    // the movie box's mvex says.
    FragmentReader(const File& file, uint64_t moovEnd, std::vector<TrackExtends> trex, uint64_t mehdDuration);

    // The walk at the open: the timecode tracks' runs kept, every track's
    // media duration taken past its fragments.
    Status readAtOpen(std::vector<Track>& tracks);
    // The movie's duration with its fragments, from the movie header's
    // `headerDuration` (movie units of `movieScale`); gives a kept track whose
    // last sample lasts 0 a length, and runs each read edit list's last edit
    // to its media's end. After readAtOpen and the edit lists.
    int64_t movieDuration(std::vector<Track>& tracks, int64_t headerDuration, TimeScale movieScale);
    // The samples in fragments of tracks[index]: a timecode track's as kept at
    // the open, another's read on the first call (an error leaves nothing kept).
    Result<const TrackFragments*> fragmentsOf(const std::vector<Track>& tracks, size_t index);

private:
    Status readFragments(std::span<const Track> tracks);
    void startFragments();
    // `cut`: the file ends in this fragment (its samples' bytes may lie past the end).
    Status readMovieFragment(const BoxHeader& moof, std::span<const std::byte> payload, bool cut = false);
    Status finishPass();
    Status runFits(int128 start, int128 size, bool cut) const;

    const File* file_;
    uint64_t moovEnd_;
    std::vector<TrackExtends> trex_;
    uint64_t mehdDuration_;
    // The tracks of the pass under way (their vector is not changed meanwhile).
    std::span<const Track> tracks_;
    // per track: where the pass keeps its runs (nullptr: not kept)
    std::vector<TrackFragments*> into_;
    // per track (same order as tracks_): where its fragments' decoding stands
    std::vector<uint64_t> fragmentDecodeEnd_;
    std::vector<uint64_t> fragmentLatestEnd_;  // of the trafs before one that went back in time
    std::vector<uint64_t> moovMediaDuration_;  // mdhd's, before the fragments
    struct PendingTraf {
        uint64_t offset;  // of the traf's runs in the file (its first trun on)
        size_t size;
        uint64_t base, decode;
        uint32_t defaultDuration, defaultSize;
        bool cut;  // in the fragment the file's end cuts
    };
    struct RunTotals {
        uint64_t decodeEnd, dataEnd;
    };
    std::vector<std::optional<PendingTraf>> pending_;  // per track: its last traf, runs unread
    Result<RunTotals> runTotals(std::span<const std::byte> runs, const PendingTraf& p) const;
    Status settle(size_t index);
    // per track (same order as tracks_): its ID, and its trex once a traf of
    // the pass named it (resolved)
    struct PassTrack {
        uint32_t trackID = 0;
        bool resolved = false;
        TrackExtends defaults;
    };
    std::vector<PassTrack> passTracks_;
    size_t firstTrafTrack_ = 0;  // the track of the last fragment's first traf
    size_t findTrack(uint32_t trackID);
    uint64_t keptBytes_ = 0;  // what the kept runs cost (TrackFragments::keep)
    // The first enabled video track (tracks_.size(): none), whose length the
    // timecode tracks' last samples take, and where its fragments start.
    size_t videoTrack_ = 0;
    std::optional<uint64_t> videoFirstDecode_;
    // per track: the runs of a track asked for after the open
    std::vector<std::unique_ptr<TrackFragments>> asked_;
};

}  // namespace movie
