/*
 * Compares a sole argument with two fixed options and prints the match through printBare; nullopt
 * tells the caller to go on.
 */
#include "cli/about.h"

#include "cli/print.h"

#include <string_view>

namespace about {

std::optional<int> answer(int argc, char** argv, const char* program, const char* usage,
                          std::string (*versionDetail)()) {
    if (argc != 2) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "--version") {
        // The licence line follows directly, so a detail that is not empty must bring its own line
        // end.
        const std::string detail = versionDetail ? versionDetail() : std::string();
        printBare("%s %s\n%sLicensed under the Apache License, Version 2.0.\n", program, FETCHSTAMP_VERSION,
                  detail.c_str());
        return 0;
    }
    if (option == "--help") {
        printBare("%s", usage);
        return 0;
    }
    return std::nullopt;
}

}  // namespace about
