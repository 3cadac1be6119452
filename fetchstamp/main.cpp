// Fetchstamp: timecode answers for other programs. One bare result without a
// line end, or "ERROR %i" with the code that is also the exit status.
#include "fetchstamp/about.h"
#include "fetchstamp/framegrab.h"
#include "fetchstamp/ifprint.h"
#include "movie/track_access.h"
#include "timecode/modes.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

int fail(int code) {
    IFPrint("ERROR %i", code);
    return code;
}

// The rate of the definition at time 0, its drop-frame mark as the file stores
// it, and the text of the first and last timecode.
int tcpropertiesMode(movie::Movie& movie) {
    if (!movie::FetchstampMediaHandler(movie)) return fail(BAD_TIMECODE_TRACK);
    TCDef def;
    if (movie::Fetchstamp(movie, 0, nullptr, &def) != movie::tcNoErr) return fail(BAD_TIMECODE_TRACK);
    const double rate = static_cast<double>(def.timeScale) / static_cast<double>(def.frameDuration);
    const std::string rateText = fixedText(rate, 2);
    const char* mark = (def.flags & tcDropFrame) ? "DF" : "NDF";
    movie.gotoBeginning();
    const auto first = movie::FetchstampStringAtCurTime(movie);
    movie.gotoEnd();
    const auto last = movie::FetchstampStringAtCurTime(movie);
    IFPrint("%s %s %s %s", rateText.c_str(), mark, textOrNull(first), textOrNull(last));
    return 0;
}

int print(const ModeResult& r) {
    if (r.status != 0) return fail(r.status);
    IFPrint("%s", r.text.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = about::fetchstamp(argc, argv)) return *status;
    if (argc < 3) return fail(BAD_USAGE);
    // Arguments are bytes, passed through unchanged: a path works as the file
    // system spells it.
    const std::string_view mode = argv[1];
    auto movie = movie::Movie::initWithFile(argv[2]);
    if (!movie) return fail(BAD_MOVIE);

    if (mode == "-qt2tc") {
        if (argc < 4) return fail(BAD_USAGE);
        return print(qt2tcMode(*movie, argv[3]));
    }
    if (mode == "-tc2qt") {
        if (argc < 4) return fail(BAD_USAGE);
        return print(tc2qtMode(*movie, argv[3]));
    }
    if (mode == "-tcproperties") return tcpropertiesMode(*movie);
    if (mode == "-framegrab") return framegrabBranch(*movie, argc, argv);
    return fail(BAD_USAGE);
}
