// Reelpeek: the definition of a movie's first timecode track, for a person.
#include "cli/about.h"
#include "cli/print.h"
#include "modes/modes.h"

namespace {

constexpr char kUsage[] =
    "Usage: Reelpeek MOVIE\n"
    "       Reelpeek --version | --help\n"
    "Prints the definition of the first timecode track of a QuickTime or MP4\n"
    "movie: drop-frame or not, time scale, frame duration and frames per second.\n"
    "Status 0, or 1 after \"Invalid movie file\". See Reelpeek(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = about::answer(argc, argv, "Reelpeek", kUsage)) return *status;
    // Out of memory while opening, the movie is invalid; once open, its
    // definition is unknown: the lines of a movie without a timecode track.
    ModeResult onNoMemory = reelpeekMode(nullptr);
    const ModeResult r = answerOrOnNoMemory(onNoMemory, [&] {
        auto movie = argc >= 2 ? movie::Movie::open(argv[1]) : movie::Result<movie::Movie>(movie::Error{});
        if (movie) onNoMemory = reelpeekLines({});
        ModeResult answer = reelpeekMode(movie ? &*movie : nullptr);
        // Cut short while read: what was read past its new end was zeros.
        if (movie && movie->file().changed()) answer = reelpeekMode(nullptr);
        return answer;
    });
    printBare("%s", r.text.c_str());
    return r.status;
}
