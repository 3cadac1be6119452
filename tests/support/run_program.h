// Runs a program and captures what it prints on standard output, what it
// prints on standard error, and its exit status.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace testrun {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    // What the program used (user plus system CPU time, peak resident set);
    // measured by runLimited only.
    double cpuSeconds = 0;
    long maxResidentKiB = 0;
};

// `env` entries are added to (or replace) the test's own environment.
Result run(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env = {});

// What a program printed on standard output and its exit status: the whole
// answer a caller of the programs sees, compared at once.
struct Printed {
    std::string out;
    int status;
    bool operator==(const Printed&) const = default;
};
inline Printed printed(const Result& r) { return {r.out, r.status}; }
inline std::ostream& operator<<(std::ostream& os, const Printed& p) {
    return os << '"' << p.out << "\" status " << p.status;
}

}  // namespace testrun
