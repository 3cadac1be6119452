/*
 * Turns a timecode map into JSON text by appending everything to one string, with no tree built in
 * between. Members writes an object's braces in its constructor and destructor, so the nesting of
 * the document follows the C++ scopes. The append functions write one value each, right after
 * operator[] has written its key. A key with no value after it, or two values after one key, would
 * make the output invalid JSON.
 */
#include "modes/tcmap.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

// A JSON string: quotes, backslashes and control characters escaped; the
// text is valid UTF-8 already, and passes through as it is.
void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendText(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        appendString(out, *text);
    } else {
        out += "null";
    }
}

// One member: a comma before all but the first of an object.
class Members {
public:
    explicit Members(std::string& out) : out_(out) { out_ += '{'; }
    ~Members() { out_ += '}'; }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
    // Returns the whole output, not a slot for the member, so the caller must append exactly one
    // value before it asks for the next key.
    std::string& operator[](std::string_view name) {
        if (!first_) out_ += ", ";
        first_ = false;
        appendString(out_, name);
        out_ += ": ";
        return out_;
    }

private:
    std::string& out_;
    bool first_ = true;
};

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }
void appendInt(std::string& out, int64_t value) { out += std::to_string(value); }

void appendDefinition(std::string& out, const TimecodeDefinition& def, int countingRate) {
    Members m(out);
    appendInt(m["time_scale"], def.timeScale);
    appendInt(m["frame_duration"], def.frameDuration);
    appendInt(m["frames_per_second"], def.framesPerSecond);
    appendInt(m["counting_rate"], countingRate);
    appendBool(m["drop_frame"], (def.flags & kTimecodeDropFrame) != 0);
    // Asked of countsDropFrame, while drop_frame above is the stored bit as it stands.
    appendBool(m["counts_drop_frame"], countsDropFrame(def));
    appendBool(m["wraps_24h"], (def.flags & kTimecode24HourMax) != 0);
    appendBool(m["negative"], (def.flags & kTimecodeNegativeOK) != 0);
    appendBool(m["counter"], (def.flags & kTimecodeCounter) != 0);
    appendInt(m["flags"], def.flags);
}

void appendSegment(std::string& out, const movie::TimecodeSegment& s) {
    Members m(out);
    appendInt(m["start"], s.start);
    appendInt(m["end"], s.end);
    appendString(m["first"], s.first);
    appendString(m["last"], s.last);
    appendInt(m["first_frame"], s.firstFrame);
    appendInt(m["last_frame"], s.lastFrame);
}

void appendTrack(std::string& out, const movie::TimecodeTrackMap& t) {
    Members m(out);
    appendInt(m["track_id"], t.trackID);
    appendBool(m["enabled"], t.enabled);
    appendBool(m["used"], t.used);
    appendText(m["reel"], t.reel);
    if (t.definition) {
        appendDefinition(m["definition"], *t.definition, t.countingRate);
    } else {
        m["definition"] += "null";
    }
    appendText(m["first"], t.first);
    appendText(m["last"], t.last);
    std::string& segments = m["segments"];
    segments += '[';
    for (size_t i = 0; i < t.segments.size(); ++i) {
        if (i > 0) segments += ", ";
        appendSegment(segments, t.segments[i]);
    }
    segments += ']';
    // Unlike the reel, first and last texts, which become null when absent, this key appears only
    // for a track with an error.
    if (t.error) appendString(m["error"], *t.error);
}

}  // namespace

std::string timecodeMapJson(const movie::TimecodeMap& map) {
    std::string out;
    // Some 130 bytes a segment, a few hundred a track.
    size_t segments = 0;
    for (const auto& t : map.tracks) segments += t.segments.size();
    // An estimate that saves regrowth, not a limit: one track of 10 segments reserves 64 + 512 +
    // 1360 = 1936 bytes.
    out.reserve(64 + 512 * map.tracks.size() + 136 * segments);
    {
        Members doc(out);
        {
            Members movie(doc["movie"]);
            appendInt(movie["time_scale"], map.duration.scale);
            appendInt(movie["duration"], map.duration.value);
        }
        std::string& tracks = doc["timecode_tracks"];
        tracks += '[';
        for (size_t i = 0; i < map.tracks.size(); ++i) {
            if (i > 0) tracks += ", ";
            appendTrack(tracks, map.tracks[i]);
        }
        tracks += ']';
    }
    // The block above has ended, so doc's destructor has written the last brace and the newline
    // comes after it.
    out += '\n';
    return out;
}

ModeResult tcmapMode(movie::Movie& movie) { return {0, timecodeMapJson(movie::timecodeMap(movie))}; }
