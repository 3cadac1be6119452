#include "fetchstamp/framegrab.h"

#include "cli/print.h"
#include "picture/grab.h"
#include "timecode/timecode.h"

#include <csignal>

ModeResult framegrabMode(movie::Movie& movie, std::string_view secondsText, const std::string& pngPath) {
    return framegrabAt(movie, movieTimeAt(movie, doubleValue(secondsText)), pngPath);
}

ModeResult framegrabAt(movie::Movie& movie, movie::MovieTime t, const std::string& pngPath) {
    // A reader gone away, a full file size limit: failed writes, status 6.
    ignoreSignal(SIGPIPE);
    ignoreSignal(SIGXFSZ);
    if (!picture::framegrabAt(movie, t, pngPath)) return {BAD_FRAME_GRAB, {}};
    return {0, {}};
}
