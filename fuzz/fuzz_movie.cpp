// Arbitrary bytes as a movie file, read the way both programs read it: every
// mode from the movie's beginning, as each process starts, plus reads at a few
// positions and time scales of our own. The movie is opened from the input's
// bytes in memory, afresh for each read as each process would.
//
// Beyond "no crash, no hang, no leak", two properties of what is read:
// - a timecode that reads succeeds renders as text that parses back to it;
// - "-tc2qt" with the movie's own first timecode, when it succeeds, is 0 s;
// - the unit "-tcgrab" grabs at fails as "-tc2qt" does, and lies in the movie.
#include "track/timecode_track.h"
#include "base/utf8.h"
#include "modes/modes.h"
#include "modes/tcmap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s [%.*s]\n", what, int(detail.size()), detail.data());
    std::abort();
}

std::span<const std::byte> input;

movie::Result<movie::Movie> open() { return movie::Movie::open(input); }

bool negative(const TimecodeRecord& rec) { return (rec.minutes & kTimecodeNegativeBit) != 0; }

// A record read from the track and its text must agree: the parser gives back
// the fields the text was made of (negative timecodes lose their sign in the
// parser's hours, so only the others are checked).
void checkText(const TimecodeDefinition& def, const TimecodeRecord& rec, const std::optional<std::string>& text) {
    if (!text) broken("a record that reads has no text");
    if (*text != timecodeText(def, rec)) broken("the text is not the record's", *text);
    if (negative(rec)) return;
    TimecodeRecord back;
    if (parseTimecode(*text, back) != TimecodeStatus::ok) broken("the text of a record does not parse", *text);
    if (back.hours != rec.hours || back.minutes != rec.minutes || back.seconds != rec.seconds ||
        back.frames != rec.frames)
        broken("the text parses to another record", *text);
}

// A read at `t` on every timecode track, with the text the programs would
// print, and the raw read of the handler under it: they agree.
void readAt(movie::Movie& m, movie::MovieTime t) {
    const auto units = m.unitsOf(t);
    for (const movie::TimecodeTrack& track : movie::timecodeTracks(m)) {
        const auto shown = track.at(t);
        const auto def = track.definitionAt(t);
        if (shown && *shown) {
            if (!def || !*def) broken("a label that reads has no definition");
            checkText(*shown->definition, *shown->record, shown->text());
        }
        if (!units || !track.handler()) continue;
        TimecodeDefinition d;
        TimecodeRecord rec;
        const bool reads = track.handler()->read(*units, &d, &rec) == movie::ReadStatus::Ok;
        if (reads != (shown && *shown)) broken("the track and its handler disagree");
        (void)track.reelName();
    }
}

// Reads at times given in several time scales, on every timecode track.
void readPositions() {
    auto m = open();
    if (!m || movie::timecodeTracks(*m).empty()) return;
    const movie::MovieTime d = m->duration();
    const int64_t past = d.value < INT64_MAX ? d.value + 1 : d.value;
    const int64_t positions[] = {0, 1, d.value / 2, d.value - 1, d.value, past, -1};
    for (int64_t p : positions) readAt(*m, {p, d.scale});
    // Other scales: conversion to the movie's own, with clamping at both ends.
    const movie::MovieTime others[] = {{1, 1},         {999, 1000}, {INT64_MAX, 1}, {INT64_MIN, 7},
                                       {3, INT32_MAX}, {5, 0},      {5, UINT32_MAX}};
    for (const auto& t : others) readAt(*m, t);
}

// Reelpeek's read and "-tcproperties", through the same functions the
// programs call; returns the first and last timecode text of the latter.
std::pair<std::optional<std::string>, std::optional<std::string>> tcproperties() {
    auto m = open();
    const ModeResult peek = reelpeekMode(m ? &*m : nullptr);
    if (peek.text.empty() || peek.text.back() != '\n') broken("Reelpeek prints no lines");
    if (!m) return {};
    const ModeResult r = tcpropertiesMode(*m);
    if (r.status != 0) {
        if (r.status != BAD_TIMECODE_TRACK || !r.text.empty()) broken("-tcproperties status", r.text);
        return {};
    }
    // "rate mark first last": the texts hold no spaces.
    const size_t a = r.text.find(' '), b = r.text.find(' ', a + 1), c = r.text.find(' ', b + 1);
    if (c == std::string::npos || r.text.find(' ', c + 1) != std::string::npos)
        broken("-tcproperties words", r.text);
    auto word = [](std::string w) { return w == "(null)" ? std::nullopt : std::optional<std::string>(w); };
    return {word(r.text.substr(b + 1, c - b - 1)), word(r.text.substr(c + 1))};
}

// Whether two labels name one frame number under the definition where the
// movie stands: "-tc2qt" matches frame numbers, so a track with several
// definitions may answer with a unit whose label is spelt otherwise.
bool sameFrameNumber(movie::Movie& m, const std::string& a, const std::string& b) {
    const auto tracks = movie::timecodeTracks(m);
    if (tracks.empty()) return false;
    const auto read = tracks.front().definitionAt({0, m.duration().scale});
    if (!read || !*read) return false;
    const TimecodeDefinition def = **read;
    TypedTimecode ta, tb;
    if (parseTypedTimecode(a, ta) != TimecodeStatus::ok || parseTypedTimecode(b, tb) != TimecodeStatus::ok)
        return false;
    const auto na = typedFrameNumber(ta, def);
    return na && na == typedFrameNumber(tb, def);
}

// "-qt2tc" at several times, each label back through "-tc2qt": the inverse
// finds every label the forward read shows (or reports an unreadable track),
// and at up to 10^6 units a second (and 2^52 units) its answer reads back as
// the same label.
// One movie serves them all: no call moves anything.
void qt2tc() {
    static const char* const seconds[] = {"0",    "0.02", "1",      "1.5",    "3.96",    "-1", "59.94",
                                          "3600", "1e12", "-1e300", "1e-320", " 2.5e1x", ""};
    auto m = open();
    if (!m) return;
    const movie::MovieTime d = m->duration();
    // The movie's own duration too, as a caller would pass it.
    char end[64];
    std::snprintf(end, sizeof end, "%.9g", static_cast<double>(d.value) / d.scale);
    std::vector<std::string> texts(std::begin(seconds), std::end(seconds));
    texts.push_back(end);
    for (const std::string& s : texts) {
        const ModeResult r = qt2tcMode(*m, s);
        if (r.status != 0 && r.status != BAD_TIMECODE_TRACK) broken("-qt2tc status", s);
        if (r.status != 0) continue;
        const ModeResult back = tc2qtMode(*m, r.text);
        if (back.status != 0 && back.status != BAD_TIMECODE_TRACK) broken("-tc2qt misses a shown label", r.text);
        // Seconds read back through a double: exact to the unit below 2^52 units.
        if (back.status != 0 || d.scale > 1000000 || d.value >= (int64_t{1} << 52)) continue;
        const ModeResult again = qt2tcMode(*m, back.text);
        if (again.text != r.text && !sameFrameNumber(*m, again.text, r.text))
            broken("-tc2qt's time reads back as another label", r.text + " at " + back.text + ": " + again.text);
    }
}

void tc2qt(const std::optional<std::string>& first, const std::optional<std::string>& last) {
    static const char* const fixed[] = {"00:00:00:00", "01:00:00:00",  "00:59:59;28",
                                        "23:59:59:24", "-00:00:00:01", "255:59:59:255",
                                        "00:61:00:00", "1:2:3",        ""};
    auto m = open();
    if (!m) return;
    auto run = [&m](const std::string& text) {
        ModeResult r = tc2qtMode(*m, text);
        if (r.status != 0 && r.status != BAD_TIMECODE_TRACK && r.status != BAD_TIMECODE_STRING &&
            r.status != OUT_OF_RANGE)
            broken("-tc2qt status", text);
        // The unit "-tcgrab" grabs at is the one these seconds print.
        const MovieTimeAnswer unit = tc2qtMovieTime(*m, text);
        const movie::MovieTime d = m->duration();
        if (unit.status != r.status) broken("-tcgrab's unit fails otherwise than -tc2qt", text);
        if (r.status == 0 && (unit.time.scale != d.scale || unit.time.value < 0 || unit.time.value > d.value))
            broken("-tcgrab's unit is outside the movie", text);
        return r;
    };
    for (const char* s : fixed) run(s);
    if (last) run(*last);
    if (first && !first->empty() && first->front() != '-') {
        const ModeResult r = run(*first);
        if (r.status == 0 && r.text != "0.000000") broken("the first timecode is not at 0 s", r.text);
    }
}

// "-tcmap": one line of valid UTF-8; segments in movie order inside the
// movie, each showing at its ends what a read there shows; the track the
// modes read has the first and last timecode of "-tcproperties".
void tcmap(const std::optional<std::string>& first, const std::optional<std::string>& last) {
    auto m = open();
    if (!m) return;
    const ModeResult r = tcmapMode(*m);
    if (r.status != 0 || r.text.empty() || r.text.find('\n') != r.text.size() - 1)
        broken("-tcmap document", r.text);
    if (validUtf8(r.text) != r.text) broken("-tcmap prints bytes that are not UTF-8", r.text);
    const movie::TimecodeMap map = movie::timecodeMap(*m);
    const auto tracks = movie::timecodeTracks(*m);
    if (map.tracks.size() != tracks.size()) broken("-tcmap leaves out a track");
    for (size_t i = 0; i < tracks.size(); ++i) {
        const movie::TimecodeTrackMap& t = map.tracks[i];
        if (i == 0 && first && (t.first != first || t.last != last)) broken("-tcmap's first and last", r.text);
        int64_t after = 0;
        for (size_t k = 0; k < t.segments.size() && k < 64; ++k) {
            const movie::TimecodeSegment& s = t.segments[k];
            if (s.start < after || s.end <= s.start || s.end > map.duration.value) broken("-tcmap segment order");
            after = s.end;
            const auto a = tracks[i].at({s.start, map.duration.scale});
            const auto b = tracks[i].at({s.end - 1, map.duration.scale});
            if (!a || !*a || a->text() != s.first || !b || !*b || b->text() != s.last)
                broken("a segment's ends show other labels", s.first + ".." + s.last);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input = {reinterpret_cast<const std::byte*>(data), size};
    readPositions();
    const auto [first, last] = tcproperties();
    qt2tc();
    tc2qt(first, last);
    tcmap(first, last);
    return 0;
}
