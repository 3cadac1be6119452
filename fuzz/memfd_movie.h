// The fuzz input as a file: an in-memory file whose /proc path the reader and
// the picture module open like any movie, rewritten for every input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzzing {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s [%.*s]\n", what, int(detail.size()), detail.data());
    std::abort();
}

struct MovieFile {
    int fd = -1;
    std::string path;
};

inline const MovieFile& movieFile() {
    static const MovieFile f = [] {
        MovieFile m;
        m.fd = ::memfd_create("fuzz_input", MFD_CLOEXEC);
        if (m.fd < 0) broken("memfd_create");
        m.path = "/proc/self/fd/" + std::to_string(m.fd);
        return m;
    }();
    return f;
}

// Replaces the file's bytes with the input.
inline bool store(const uint8_t* data, size_t size) {
    const MovieFile& f = movieFile();
    if (::ftruncate(f.fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(f.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace fuzzing
