// The movie layer: a strict, read-only reader of QuickTime / ISO-BMFF movies that
// stands where the platform's movie framework stands. It reads only what an answer
// needs (the movie header, each track's header, edit list and media header, and
// the sample tables of the first timecode track) and never trusts a size or count
// from the file.
#pragma once

#include "movie/edit_list.h"
#include "movie/file.h"
#include "timecode/timecode.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movie {

// A movie time: `timeValue` units of `timeScale` per second.
struct QTTime {
    int64_t timeValue = 0;
    int32_t timeScale = 0;
    uint32_t flags = 0;
};

constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Where a box lies in the file: the payload after its header.
struct BoxSpan {
    uint64_t payloadOffset = 0;
    uint64_t payloadSize = 0;
};

// What the movie layer reads of every track without looking at its samples.
struct Track {
    uint64_t boxOffset = 0;           // of its trak box in the file
    uint32_t trackID = 0;
    uint32_t flags = 0;               // tkhd flags: 0x1 enabled
    uint32_t handlerType = 0;         // mdia/hdlr subtype: 'vide', 'soun', 'tmcd', ...
    int64_t duration = 0;             // tkhd, movie units
    uint32_t width = 0, height = 0;   // tkhd display size, 16.16
    bool hasEditList = false;
    std::vector<Edit> edits;
    uint32_t mediaTimeScale = 0;      // mdhd
    uint64_t mediaDuration = 0;       // mdhd
    std::optional<BoxSpan> minf;      // sample tables stay unread until needed

    bool enabled() const { return (flags & 0x1) != 0; }
};

inline constexpr uint32_t QTMediaTypeTimeCode = fourcc("tmcd");
inline constexpr uint32_t QTMediaTypeVideo = fourcc("vide");

// Why a movie did not open (for tests and diagnostics; the programs only say
// that it did not).
struct OpenError {
    std::string what;
};

class TimecodeMediaHandler;

class Movie {
public:
    // Opens the file read-only. nullptr (with `error` filled when given) for a
    // missing, unreadable or empty file, a directory, a file without a movie box
    // or movie header, or a movie time scale of 0.
    static std::unique_ptr<Movie> initWithFile(const std::string& path, OpenError* error = nullptr);

    ~Movie();
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    QTTime duration() const { return {movieDuration_, movieTimeScale_, 0}; }
    QTTime currentTime() const { return {position_, movieTimeScale_, 0}; }
    // The position becomes `t`, converted to the movie's time scale (exactly,
    // rounding down) and clamped to [0, duration].
    void setCurrentTime(QTTime t);
    void gotoBeginning() { position_ = 0; }
    void gotoEnd() { position_ = movieDuration_; }

    // Tracks in the order of their track boxes.
    const std::vector<Track>& tracks() const { return tracks_; }
    std::vector<const Track*> tracksOfMediaType(uint32_t handlerType) const;

    // The timecode media handler of a timecode track of this movie, parsed on
    // first use and kept for the movie's life; nullptr when `track` is null or
    // not a timecode track.
    TimecodeMediaHandler* GetMediaHandler(const Track* track);

    const File& file() const { return *file_; }
    const std::string& path() const { return path_; }

private:
    Movie() = default;

    std::string path_;
    std::unique_ptr<File> file_;
    int32_t movieTimeScale_ = 0;
    int64_t movieDuration_ = 0;
    int64_t position_ = 0;
    std::vector<Track> tracks_;
    std::vector<std::pair<const Track*, std::unique_ptr<TimecodeMediaHandler>>> handlers_;
};

// Status of the timecode reads: 0 is success.
enum TimecodeStatus : int {
    tcNoErr = 0,
    tcNoDefinition = -1,     // no usable sample description at the position
    tcNoTimecode = -2,       // no sample at the position (an empty edit), or no record holds it
    tcBadTrack = -3,         // the track's sample tables are damaged or unsupported
    tcReadFailed = -4,       // the sample's bytes could not be read
    tcBufferTooSmall = -5,
};

// Reads the timecode definition and record that the movie shows at its current
// position. Either out-parameter may be null. Where no sample stands (an empty
// edit) the definition is the track's first sample description and the record
// read fails. On failure, what was not read is left as it was.
int TCGetCurrentTimeCode(TimecodeMediaHandler* handler, TCDef* def, TCRec* rec);

// Renders a record as text into a counted string: buf[0] holds the length, at
// most 255 bytes follow.
int TCTimeCodeToString(TimecodeMediaHandler* handler, const TCDef& def, const TCRec& rec,
                       unsigned char (&buf)[256]);

// The text of a counted string (its bytes are ASCII here); nullopt when the
// length byte claims more than the buffer.
std::optional<std::string> CFStringCreateWithPascalString(const unsigned char (&buf)[256]);

}  // namespace movie
