// Fetchstamp's answers, apart from Reelpeek's: only these load the picture module.
#include "fetchstamp/about_fetchstamp.h"

#include "cli/about.h"

#include "picture/loader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace about {
namespace {

// Builds the extra line of --version, with its line end: where the module was loaded from, or why
// it was not.
std::string moduleLine() {
    const picture::ModuleStatus& status = picture::pictureModuleStatus();
    if (!status.api) {
        // Nothing there at all: it was never installed. A module that is
        // there but refused wants mending, not another package.
        bool anywhere = false;
        // lstat looks at the link itself, so a dangling link counts as something there. So does a
        // failure other than ENOENT or ENOTDIR, such as a directory that may not be searched. Once
        // one candidate counts, the rest are not looked at.
        struct stat st {};
        for (const std::string& path : picture::moduleCandidates())
            anywhere = anywhere || ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
        const char* hint = anywhere ? "" : " (install the fetchstamp-framegrab package for frame grabs)";
        return "Frame grab: picture module not loaded: " + status.why + hint + "\n";
    }
    // Links are resolved so that the line names the real file; if that fails, the path from the
    // status is printed as it is. The result is copied into the returned string before this buffer
    // goes out of scope.
    char resolved[PATH_MAX];
    const char* path = ::realpath(status.path.c_str(), resolved) ? resolved : status.path.c_str();
    return std::string("Frame grab: picture module loaded from ") + path + "\n";
}

}  // namespace

std::optional<int> fetchstamp(int argc, char** argv) {
    static const char usage[] =
        "Usage: Fetchstamp -qt2tc MOVIE SECONDS\n"
        "       Fetchstamp -tc2qt MOVIE TIMECODE\n"
        "       Fetchstamp -tcproperties MOVIE\n"
        "       Fetchstamp -framegrab MOVIE SECONDS FILE.png\n"
        "       Fetchstamp -tcmap MOVIE\n"
        "       Fetchstamp -tcgrab MOVIE TIMECODE FILE.png\n"
        "       Fetchstamp -batch MOVIE < QUESTIONS\n"
        "       Fetchstamp --version | --help\n"
        "Timecode answers for QuickTime and MP4 movies: the timecode shown at a movie\n"
        "time, the movie time of a timecode, the timecode track's rate and first and\n"
        "last timecode, or the frame shown at a time or a timecode saved as PNG. One\n"
        "answer without a line end, or \"ERROR n\" with exit status n. -tcmap prints\n"
        "every timecode track (reel, definition, the segments its labels count on in)\n"
        "as one JSON document and a line end. -batch answers questions read from\n"
        "standard input, one a line (\"qt2tc SECONDS\", \"tc2qt TIMECODE\",\n"
        "\"tcproperties\", \"tcmap\", \"framegrab SECONDS FILE\", \"tcgrab TIMECODE\n"
        "FILE\"), each on a line of its own. See Fetchstamp(1).\n";
    // moduleLine is handed over uncalled, so --help and ordinary command lines do not ask for the
    // module's status here.
    return answer(argc, argv, "Fetchstamp", usage, moduleLine);
}

}  // namespace about
