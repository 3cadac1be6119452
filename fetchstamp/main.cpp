// Fetchstamp: timecode answers for other programs. One bare result without a
// line end, or "ERROR %i" with the code that is also the exit status.
#include "cli/print.h"
#include "fetchstamp/about_fetchstamp.h"
#include "fetchstamp/batch.h"
#include "fetchstamp/framegrab.h"
#include "fetchstamp/tcgrab.h"
#include "modes/modes.h"
#include "modes/tcmap.h"

#include <string>
#include <string_view>

namespace {

// The modes, matched exactly in this order; `arguments` after the movie path.
struct Mode {
    std::string_view name;
    int arguments;
    ModeResult (*run)(movie::Movie& movie, char** args);
    int readError;  // where the movie's bytes could not be read
};
constexpr Mode kModes[] = {
    {"-qt2tc", 1, [](movie::Movie& m, char** a) { return qt2tcMode(m, a[0]); }, BAD_TIMECODE_TRACK},
    {"-tc2qt", 1, [](movie::Movie& m, char** a) { return tc2qtMode(m, a[0]); }, BAD_TIMECODE_TRACK},
    {"-tcproperties", 0, [](movie::Movie& m, char**) { return tcpropertiesMode(m); }, BAD_TIMECODE_TRACK},
    {"-framegrab", 2, [](movie::Movie& m, char** a) { return framegrabMode(m, a[0], a[1]); }, BAD_FRAME_GRAB},
    {"-tcmap", 0, [](movie::Movie& m, char**) { return tcmapMode(m); }, BAD_MOVIE},
    // A file cut short is a grab that saved nothing, at whichever step.
    {"-tcgrab", 2, [](movie::Movie& m, char** a) { return tcgrabMode(m, a[0], a[1]); }, BAD_FRAME_GRAB},
};

// The one place that prints: the result, or "ERROR n" with its code.
int report(const ModeResult& r) {
    if (r.status != 0) {
        printBare("ERROR %i", r.status);
    } else {
        printBare("%s", r.text.c_str());
    }
    return r.status;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = about::fetchstamp(argc, argv)) return *status;
    if (argc < 3) return report({BAD_USAGE, {}});
    // Out of memory while opening, the movie is bad; while answering, the
    // mode failed as it does on a file it could not read.
    ModeResult onNoMemory{BAD_MOVIE, {}};
    return report(answerOrOnNoMemory(onNoMemory, [&]() -> ModeResult {
        // Arguments are bytes, passed through unchanged: a path works as the
        // file system spells it. The movie opens before the mode is looked at.
        auto movie = movie::Movie::open(argv[2]);
        if (!movie) return {BAD_MOVIE, {}};
        // Its answers are lines of their own, each with the mode's code.
        if (argv[1] == std::string_view("-batch")) return {batchMode(*movie), {}};
        for (const Mode& mode : kModes) {
            if (argv[1] != mode.name) continue;
            if (argc < 3 + mode.arguments) return {BAD_USAGE, {}};
            onNoMemory = {mode.readError, {}};
            ModeResult r = mode.run(*movie, argv + 3);
            // Cut short while read: what was read past its new end was zeros.
            if (movie->file().changed()) r = {mode.readError, {}};
            return r;
        }
        return {BAD_USAGE, {}};
    }));
}
