// A PNG saved where a user names it, without harm to what is there: the
// output rules of a frame grab, for the programs and any other caller.
#pragma once

#include "movie/movie.h"
#include "picture/loader.h"

#include <string>

namespace picture {

// Saves `png` at `path`, taken exactly as given; false when nothing was
// saved.
//
// The output is never `movie`'s file, the executable, the object holding this
// code or the picture module, however named. A regular file (or the one a
// symbolic link leads to) keeps its content until the new PNG is whole: it
// is written beside it and renamed over it, also when it is named through one
// of our descriptors (/dev/stdout redirected to a file). Any other descriptor
// so named (a pipe, a socket, a terminal) is written directly, as are pipes
// and devices named by their path; a FIFO that nobody reads is refused
// without waiting. Several threads may save at once.
//
// Where SIGTERM, SIGINT or SIGHUP would end the process with their default
// action, they first remove the file written beside; a disposition of the
// host's own (ignored, or a handler) is left alone. A broken pipe or a file
// size limit gives a failed save: SIGPIPE and SIGXFSZ are held back in the
// calling thread while it writes, and what the write raised is taken, so the
// process's dispositions stay as they are.
bool savePNG(const PNG& png, const std::string& path, const movie::Movie& movie);

}  // namespace picture
