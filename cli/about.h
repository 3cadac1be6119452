// "--version" and "--help", answered when either is a program's only argument:
// the text on standard output and status 0. Any other command line gets no
// answer here and goes on to the program's own. Each program gives its own
// usage text.
#pragma once

#include <optional>
#include <string>

namespace about {

// The answer for `program` with its usage text; `versionDetail`, when given,
// makes the lines that "--version" adds and is called for it alone.
std::optional<int> answer(int argc, char** argv, const char* program, const char* usage,
                          std::string (*versionDetail)() = nullptr);

}  // namespace about
