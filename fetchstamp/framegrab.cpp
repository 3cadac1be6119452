#include "fetchstamp/framegrab.h"

#include "picture/grab.h"
#include "timecode/timecode.h"

#include <csignal>

namespace {

void ignore(int signal) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(signal, &ignored, nullptr);
}

}  // namespace

ModeResult framegrabMode(movie::Movie& movie, std::string_view secondsText, const std::string& pngPath) {
    return framegrabAt(movie, movieTimeAt(movie, doubleValue(secondsText)), pngPath);
}

ModeResult framegrabAt(movie::Movie& movie, movie::MovieTime t, const std::string& pngPath) {
    // A reader gone away, a full file size limit: failed writes, status 6.
    ignore(SIGPIPE);
    ignore(SIGXFSZ);
    if (!picture::framegrabAt(movie, t, pngPath)) return {BAD_FRAME_GRAB, {}};
    return {0, {}};
}
