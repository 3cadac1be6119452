// Fetchstamp's modes, one table for the command line ("-qt2tc MOVIE 5") and
// the batch ("qt2tc 5"): the same names, arguments and codes.
#pragma once

#include "modes/modes.h"
#include "movie/movie.h"

#include <span>
#include <string_view>

inline constexpr int kMaxModeArguments = 2;

struct Mode {
    std::string_view name;  // without the command line's dash
    int arguments;          // after the movie
    ModeResult (*run)(movie::Movie& movie, const std::string* args);
    int readError;  // where the movie's bytes could not be read
};

// The mode of that name, or nullptr.
const Mode* modeNamed(std::string_view name);

// The mode's answer to `args` (mode.arguments of them), as the programs give
// it (answerOrReadError).
ModeResult answerMode(const Mode& mode, movie::Movie& movie, std::span<const std::string_view> args);
