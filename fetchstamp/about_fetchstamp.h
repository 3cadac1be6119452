// Fetchstamp's "--version" and "--help" (the shared answer in cli/about.h).
#pragma once

#include <optional>

namespace about {

// Fetchstamp's version also says whether the picture module loads, and from
// where or why not.
std::optional<int> fetchstamp(int argc, char** argv);

}  // namespace about
