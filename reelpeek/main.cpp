// Reelpeek: the definition of a movie's first timecode track, for a person.
#include "fetchstamp/about.h"
#include "fetchstamp/ifprint.h"
#include "modes/modes.h"

int main(int argc, char** argv) {
    if (const auto status = about::reelpeek(argc, argv)) return *status;
    auto movie = argc >= 2 ? movie::Movie::open(argv[1]) : movie::Result<movie::Movie>(movie::Error{});
    ModeResult r = reelpeekMode(movie ? &*movie : nullptr);
    // Cut short while read: what was read past its new end was zeros.
    if (movie && movie->file().changed()) r = reelpeekMode(nullptr);
    IFPrint("%s", r.text.c_str());
    return r.status;
}
