// A locale whose decimal separator is a comma, made for the test when the
// machine has none: de_DE.UTF-8 compiled by localedef into a directory of the
// test's own, to be found through LOCPATH.
#pragma once

#include <cstdlib>
#include <string>

namespace testrun {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// True when `kCommaLocale` now exists under `dir`.
inline bool makeCommaLocale(const std::string& dir) {
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/" + kCommaLocale + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace testrun
