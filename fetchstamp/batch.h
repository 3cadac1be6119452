// The "-batch" mode: many questions about one movie, opened once.
#pragma once

#include "movie/movie.h"

#include <cstddef>

// Questions longer than this (a path is at most 4096 bytes) are refused
// unread: a line is held whole before it is answered.
inline constexpr size_t kMaxQuestionLine = 64 * 1024;

// Reads questions from standard input, one a line ("qt2tc SECONDS", "tc2qt
// TIMECODE", "tcproperties", "tcmap", "framegrab SECONDS FILE", "tcgrab
// TIMECODE FILE"; FILE is the rest of the line), and answers each on a line
// of its own, written out before the next is read: the mode's text, or
// "ERROR n" with the mode's code, "ERROR 1" for a line it cannot read. Ends at
// the end of input, or when standard output takes no more (SIGPIPE is
// ignored from then on), with status 0.
int batchMode(movie::Movie& movie);
