/*
 * Finds a mode's row by name and runs it. A caller first gets the row from modeNamed, then passes
 * it to answerMode, which hands the row's function its arguments as strings and supplies the row's
 * own code for a failed read.
 */
#include "fetchstamp/mode_table.h"

#include "fetchstamp/framegrab.h"
#include "fetchstamp/tcgrab.h"
#include "modes/tcmap.h"

#include <string>

namespace {

using Args = const std::string*;

// Matched in this order.
constexpr Mode kModes[] = {
    {"qt2tc", 1, [](movie::Movie& m, Args a) { return qt2tcMode(m, a[0]); }, BAD_TIMECODE_TRACK},
    {"tc2qt", 1, [](movie::Movie& m, Args a) { return tc2qtMode(m, a[0]); }, BAD_TIMECODE_TRACK},
    {"tcproperties", 0, [](movie::Movie& m, Args) { return tcpropertiesMode(m); }, BAD_TIMECODE_TRACK},
    {"framegrab", 2, [](movie::Movie& m, Args a) { return framegrabMode(m, a[0], a[1]); }, BAD_FRAME_GRAB},
    {"tcmap", 0, [](movie::Movie& m, Args) { return tcmapMode(m); }, BAD_MOVIE},
    // A file cut short is a grab that saved nothing, at whichever step.
    {"tcgrab", 2, [](movie::Movie& m, Args a) { return tcgrabMode(m, a[0], a[1]); }, BAD_FRAME_GRAB},
};

}  // namespace

const Mode* modeNamed(std::string_view name) {
    for (const Mode& mode : kModes)
        if (name == mode.name) return &mode;
    return nullptr;
}

ModeResult answerMode(const Mode& mode, movie::Movie& movie, std::span<const std::string_view> args) {
    return answerOrReadError(movie, mode.readError, [&] {
        // Owned copies, which must last until run returns, since it gets only a pointer to them.
        // Slots beyond args stay empty: tcmap, called without arguments, gets two empty strings
        // and reads neither.
        std::string words[kMaxModeArguments];
        for (size_t i = 0; i < args.size() && i < kMaxModeArguments; ++i) words[i] = args[i];
        return mode.run(movie, words);
    });
}
