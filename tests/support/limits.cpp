/*
 * Runs a program under CPU and memory limits and reports what it used. The command nests: a
 * launcher given a temporary file's name, then prlimit if installed, then the program. The figures
 * read back from that file complete the result of `run`.
 */
#include "support/limits.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <unistd.h>

namespace testrun {

Result runLimited(const std::string& program, const std::vector<std::string>& args, const Limits& limits) {
    static const char* const kPrlimit = "/usr/bin/prlimit";
    char usageFile[] = "/tmp/fetchstamp-usage-XXXXXX";
    const int fd = ::mkstemp(usageFile);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    std::vector<std::string> full = {usageFile};
    std::map<std::string, std::string> env;
    if (::access(kPrlimit, X_OK) == 0) {
        // prlimit sets the limits and then becomes the program: the usage is
        // the program's.
        full.push_back(kPrlimit);
        full.push_back("--cpu=" + std::to_string(limits.cpuSeconds));
        // AddressSanitizer reserves a huge address space, so a sanitized program is bounded
        // through its options below instead.
        if (!kSanitized && limits.addressSpaceKiB)
            full.push_back("--as=" + std::to_string(limits.addressSpaceKiB << 10));
        full.push_back("--");
    }
    full.push_back(program);
    full.insert(full.end(), args.begin(), args.end());
    if (kSanitized) {
        const char* given = std::getenv("ASAN_OPTIONS");
        // Options already set are kept, joined by a colon only when there are some.
        env["ASAN_OPTIONS"] = std::string(given ? given : "") + (given && *given ? ":" : "") +
                              "hard_rss_limit_mb=" + std::to_string(limits.residentMiB) +
                              ":max_allocation_size_mb=" + std::to_string(limits.addressSpaceKiB >> 10);
    }
    Result r = run(USAGE_LAUNCHER, full, env);
    std::FILE* in = std::fopen(usageFile, "r");
    int signal = 0;
    // All three numbers must be read; a missing or partial file throws, but only after it is
    // removed.
    const bool measured = in && std::fscanf(in, "%lf %ld %d", &r.cpuSeconds, &r.maxResidentKiB, &signal) == 3;
    if (in) std::fclose(in);
    ::unlink(usageFile);
    if (!measured) throw std::runtime_error("no usage from " + program);
    // The program's signal comes from the launcher's file and overrides the status `run` gave.
    if (signal) {
        r.signal = signal;
        r.status = -1;
    }
    return r;
}

}  // namespace testrun
