// Runs a program and captures what it prints on standard output, what it
// prints on standard error, and its exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testrun {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; -1 when the program did not exit normally
};

// `env` entries are added to (or replace) the test's own environment.
Result run(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env = {});

}  // namespace testrun
