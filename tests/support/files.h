// Files as the tests read them: the fixtures by name, and a file's bytes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testrun {

// A file of tests/fixtures.
inline std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// The bytes of the file at `path`; empty where it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testrun
