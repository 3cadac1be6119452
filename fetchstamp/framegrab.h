// The "-framegrab" mode: the frame shown at a time, saved as PNG.
#pragma once

#include "fetchstamp/picture/loader.h"
#include "movie/movie.h"

#include <memory>
#include <string>

// Parks the movie at `seconds` as "-qt2tc" does (a movie without a timecode
// track is parked the same way) and returns the frame shown there, or nullptr.
std::unique_ptr<picture::Image> GetImageAtTime(movie::Movie& movie, double seconds);

// Encodes the image as PNG in memory, then creates or truncates `name` (taken
// exactly as given) and writes it there directly, so /dev/stdout and pipes
// work. False when nothing was saved; a regular file left partly written is
// removed.
bool saveAsPNGWithName(const picture::Image& image, const std::string& name);

// Returns the exit status. Prints nothing on success; "ERROR 1" without
// argument 3 or 4, "ERROR 6" for a grab that saved no file.
int framegrabBranch(movie::Movie& movie, int argc, char** argv);
