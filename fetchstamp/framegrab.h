// The "-framegrab" mode: the frame shown at a time, saved as PNG.
#pragma once

#include "movie/movie.h"

// Returns the exit status; prints nothing on success, "ERROR %i" otherwise.
int framegrabBranch(movie::Movie& movie, int argc, char** argv);
