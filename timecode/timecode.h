// Timecode arithmetic: frame numbers, labels, the timecode parser, the seconds
// reader and its conversion to movie time. Pure functions over values: no I/O, no
// movie, no FFmpeg, so every rule here can be tested on its own.
#pragma once

#include "base/time_scale.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a timecode answer comes to. The programs turn it into their exit codes.
enum class TimecodeStatus : uint8_t {
    ok,
    noTimecode,  // nothing shows a timecode, or the track is too damaged to tell
    badText,     // the timecode text does not parse
    outOfRange,  // the timecode shows nowhere
};

// Bits of TimecodeDefinition::flags, as QuickTime stores them in the 'tmcd' sample entry.
inline constexpr uint32_t kTimecodeDropFrame = 0x1;
inline constexpr uint32_t kTimecode24HourMax = 0x2;
inline constexpr uint32_t kTimecodeNegativeOK = 0x4;
inline constexpr uint32_t kTimecodeCounter = 0x8;

// The definition of a timecode track.
struct TimecodeDefinition {
    uint32_t flags = 0;
    int32_t timeScale = 0;        // time units per second
    int32_t frameDuration = 0;    // time units per frame
    uint8_t framesPerSecond = 0;  // whole frames counted per timecode second (30 at 29.97)
    bool operator==(const TimecodeDefinition&) const = default;
};

// One timecode. A negative timecode carries kTimecodeNegativeBit in `minutes`, as QuickTime does.
struct TimecodeRecord {
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint8_t frames = 0;
};
inline constexpr uint8_t kTimecodeNegativeBit = 0x80;

// --- Frame numbers -------------------------------------------------------------

// Non-drop frame number of `tc` at `rate` frames per timecode second. The sum is
// formed in double in a fixed order and rounded halves away from zero; with a
// whole rate it is exact: ((h*60 + m)*60 + s)*rate + f. Fields are taken as they
// stand, none is limited to its usual range.
double getFrameNumber(const TimecodeRecord& tc, double rate);

// Drop-frame frame number: the non-drop sum less dropFramesPerMinute(rate) labels
// for every minute among 1..T (T = h*60 + m) that is not a multiple of ten.
double getDropFrameNumber(const TimecodeRecord& tc, double rate);

// Labels skipped per minute in drop-frame counting, as SMPTE counts them:
// 2 * rate / 30 where rate is a whole multiple of 30 (2 at 30, 4 at 60), else 0.
int dropFramesPerMinute(double rate);

// The whole frames per second a definition's labels count: framesPerSecond,
// except where a camera stored the floor of a 1000/1001 rate (29 at 29.97, 23 at
// 23.976, 59 at 59.94): its labels count at the rounded rate (30, 24, 60), as
// its samples do. Widened to int, since 255 at 255.744 counts 256.
int countingRate(const TimecodeDefinition& def);

// Frame number of `tc` in the counting a definition asks for, at its counting
// rate: drop-frame when bit 0 of flags is set (which at rates that are no multiple of 30 counts like
// non-drop). A record with kTimecodeNegativeBit gives the negated number of its magnitude.
int64_t frameNumberOf(const TimecodeRecord& tc, const TimecodeDefinition& def);

// Whether labels of this definition are counted drop-frame: the flag is set and
// the rate drops labels at all. Decides the ';' separator too.
bool countsDropFrame(const TimecodeDefinition& def);

// The label of a frame number: the exact inverse of frameNumberOf. Hours wrap at
// 24 with kTimecode24HourMax; a negative number needs kTimecodeNegativeOK and is stored with
// kTimecodeNegativeBit. nullopt when no record holds it (rate 0, negative without the flag,
// hours above 255). With kTimecode24HourMax alone a negative number counts back from
// midnight (-1 is 23:59:59:xx); with kTimecodeNegativeOK as well it keeps its sign and
// only its magnitude wraps (-1 is -00:00:00:01).
std::optional<TimecodeRecord> recordOfFrameNumber(int64_t frameNumber, const TimecodeDefinition& def);

// Frame number of 24:00:00:00 in the definition's counting (the length of a day).
int64_t framesPerDay(const TimecodeDefinition& def);

// "HH:MM:SS:FF", or "HH:MM:SS;FF" when the definition counts drop-frame; each
// field at least two digits; "-" in front of a record with kTimecodeNegativeBit.
std::string timecodeText(const TimecodeDefinition& def, const TimecodeRecord& tc);

// --- Text ------------------------------------------------------------------------

// Parses timecode text: four signed numbers (hours, minutes, seconds, frames)
// after runs of ':' or ';'. Returns ok, or badText when a number is missing
// (rec untouched) or minutes or seconds exceed 60 (rec holds the parse).
// The record keeps the low 8 bits of each number; text after the fourth is ignored.
TimecodeStatus parseTimecode(std::string_view text, TimecodeRecord& rec);

// The leading decimal number of a text, as Cocoa's doubleValue reads it: leading
// white space skipped, optional sign, digits with optional '.' and exponent, the
// rest ignored, '.' in every locale; 0 when the text does not begin with a number.
double doubleValue(std::string_view text);

// "%.*f" of `value` as printf prints it in the C locale: '.' in every locale.
// At most 30 decimals.
std::string fixedText(double value, int decimals);

// --- Conversions -----------------------------------------------------------------

// The movie time unit nearest to seconds * timeScale, halves away from zero.
// Not-a-number gives 0; values beyond the 64-bit range are clamped.
int64_t secondsToUnits(double seconds, TimeScale timeScale);
