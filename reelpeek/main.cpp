// Reelpeek: the definition of a movie's first timecode track, for a person.
#include "fetchstamp/about.h"
#include "fetchstamp/ifprint.h"
#include "movie/track_access.h"

namespace {

// The definition where the movie stands, which is not moved; `def` is left as
// it was when there is no timecode track or nothing can be read.
void GetTCDef(movie::Movie& movie, TCDef& def) {
    movie::TimecodeMediaHandler* handler = movie::FetchstampMediaHandler(movie);
    if (!handler) return;
    (void)movie::TCGetCurrentTimeCode(handler, &def, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = about::reelpeek(argc, argv)) return *status;
    auto movie = argc >= 2 ? movie::Movie::initWithFile(argv[1]) : nullptr;
    if (!movie) {
        IFPrint("Invalid movie file\n");
        return 1;
    }
    TCDef def{};  // cleared, so a movie without a usable track shows "no" and zeros
    GetTCDef(*movie, def);
    IFPrint("Dropframe: %s\n", (def.flags & tcDropFrame) ? "yes" : "no");
    IFPrint("Timescale: %i\n", def.timeScale);
    IFPrint("Frame duration: %i\n", def.frameDuration);
    IFPrint("Frame rate: %u\n", static_cast<unsigned>(def.framesPerSecond));
    return 0;
}
