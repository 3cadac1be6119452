// Windows mapped over a file, and a buffer for the bytes read instead: what a
// reader uses that goes through a file asking for a few bytes at a time, where
// a fault in a window costs less than a read once the bytes asked for come
// close together. Which bytes deserve a window is the reader's choice (the
// fragment walk maps after a run of close reads, the timecode values after
// many reads in one place); this holds the windows and finds bytes in them.
#pragma once

#include "base/file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace movie {

class FileWindows {
public:
    static constexpr size_t kMostWindows = 4;
    // At most `windows` (1 to kMostWindows) mapped at once, their pages
    // touched as `pages` says.
    FileWindows(const File& file, size_t windows, Mapping::Pages pages);

    const File& file() const { return file_; }

    // The bytes [at, at + n) where the window used last holds them, else
    // nullptr: the test a reader makes before any other, inline.
    const std::byte* inLast(uint64_t at, uint64_t n) const {
        const uint64_t from = at - lastBegin_;
        return from < lastSize_ && n <= lastSize_ - from ? lastBytes_ + from : nullptr;
    }
    // The bytes [at, at + n) from whichever window holds them, which becomes
    // the one used last; nullptr where none does.
    const std::byte* find(uint64_t at, uint64_t n);
    // A window over [begin, begin + size) of the file in place of the one
    // used longest ago, and now the one used last; its first byte, or nullptr
    // where it cannot be mapped (the window given up is gone either way).
    const std::byte* map(uint64_t begin, uint64_t size);
    bool anyMapped() const { return mapped_ > 0; }
    // Every window given up, and its pages with it.
    void unmap();

    // The bytes [at, at + n) where the last read holds them, else nullopt.
    std::optional<std::span<const std::byte>> buffered(uint64_t at, uint64_t n) const;
    // The bytes [at, at + n) read from the file (n <= size - at), with up to
    // `ahead` bytes in all where the file has them, for buffered(); valid
    // until the next read. nullopt where the read fails.
    std::optional<std::span<const std::byte>> read(uint64_t at, uint64_t n, uint64_t ahead = 0);

private:
    struct Window {
        std::optional<Mapping> map;
        uint64_t begin = 0, size = 0;
        uint64_t used = 0;  // when last used, for eviction
    };
    void use(const Window& w);

    const File& file_;
    size_t count_;
    Mapping::Pages pages_;
    std::array<Window, kMostWindows> windows_;
    size_t mapped_ = 0;
    uint64_t clock_ = 0;
    // the window used last (size 0: none)
    uint64_t lastBegin_ = 0, lastSize_ = 0;
    const std::byte* lastBytes_ = nullptr;
    // what was read last: in `small_` where it fits (a single value read
    // costs no allocation), else in `large_`
    std::array<std::byte, 16> small_{};
    std::vector<std::byte> large_;
    std::span<const std::byte> buffer_;
    uint64_t bufferAt_ = 0;
};

}  // namespace movie
