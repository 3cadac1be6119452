// Runs a program under test with limits on its CPU time and memory, so that a
// hang or an allocation out of proportion to the file fails the case instead
// of the machine.
#pragma once

#include "support/run_program.h"
#include "support/sanitizers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testrun {

struct Limits {
    int cpuSeconds = 10;
    // Address space: room for the frame grab's decoder threads, which reserve
    // stacks and malloc arenas they never fill. Not set under the sanitizers.
    uint64_t addressSpaceKiB = 2048 << 10;
    // What the sanitizers' allocator allows instead.
    int residentMiB = 512;
};

// The program under prlimit (CPU time, address space). An address-space limit
// and the sanitizers' shadow memory do not mix: under the sanitizers their own
// RSS and allocation limits, added to ASAN_OPTIONS, stand in for it.
Result runLimited(const std::string& program, const std::vector<std::string>& args, const Limits& limits = {});

}  // namespace testrun
