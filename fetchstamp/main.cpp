// Fetchstamp: timecode answers for other programs. One bare result without a
// line end, or "ERROR %i" with the code that is also the exit status.
#include "cli/print.h"
#include "fetchstamp/about_fetchstamp.h"
#include "fetchstamp/batch.h"
#include "fetchstamp/mode_table.h"
#include "modes/modes.h"

#include <string>
#include <string_view>

namespace {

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
    // mode failed as it does on a file it could not read (answerMode).
    ModeResult onNoMemory{BAD_MOVIE, {}};
    return report(answerOrOnNoMemory(onNoMemory, [&]() -> ModeResult {
        // Arguments are bytes, passed through unchanged: a path works as the
        // file system spells it. The movie opens before the mode is looked at.
        auto movie = movie::Movie::open(argv[2]);
        if (!movie) return {BAD_MOVIE, {}};
        // Its answers are lines of their own, each with the mode's code.
        if (argv[1] == std::string_view("-batch")) return {batchMode(*movie), {}};
        const std::string_view name = argv[1];
        const Mode* mode = name.starts_with('-') ? modeNamed(name.substr(1)) : nullptr;
        if (!mode || argc < 3 + mode->arguments) return {BAD_USAGE, {}};
        std::string_view args[kMaxModeArguments];
        for (int i = 0; i < mode->arguments; ++i) args[i] = argv[3 + i];
        return answerMode(*mode, *movie, std::span(args, static_cast<size_t>(mode->arguments)));
    }));
}
