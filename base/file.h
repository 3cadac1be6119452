// A file opened read-only, read with positioned reads or mapped. It counts the
// reads and bytes it reads, so tests can hold the reader to reading only what
// an answer needs.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace movie {

class File {
public:
    // nullptr for a path that does not name a readable regular file. Opened
    // without blocking, so a FIFO or a device is refused at once.
    static std::unique_ptr<File> open(const std::string& path);
    // Bytes in memory read as a file; they must outlive it. Its mappings are
    // views of the bytes, and it has no descriptor (-1).
    static std::unique_ptr<File> inMemory(std::span<const std::byte> bytes);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    uint64_t size() const { return size_; }
    int descriptor() const { return fd_; }

    // Reads exactly out.size() bytes at `offset`; false when the range is not
    // inside the file or the read fails.
    [[nodiscard]] bool readAt(uint64_t offset, std::span<std::byte> out) const;

    uint64_t bytesRead() const { return bytesRead_; }
    uint64_t reads() const { return reads_; }
    // Mappings made of the file (each unmapped once).
    uint64_t mappings() const { return mappings_; }
    // Whether the file shrank under one of its mappings while it was read:
    // what was read there since is zeros, not the file, and no answer.
    bool changed() const { return changed_.load(std::memory_order_relaxed); }

private:
    File(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
    const std::byte* memory_ = nullptr;  // the bytes of an in-memory file
    mutable uint64_t bytesRead_ = 0;
    mutable uint64_t reads_ = 0;
    mutable uint64_t mappings_ = 0;
    mutable std::atomic<bool> changed_{false};
    friend class Mapping;
};

// A read-only private mapping of a range of a file: only the pages touched are
// read. A file that shrinks under the mapping (a recorder's file cut, a file
// replaced on a share) makes a touch of the lost pages raise SIGBUS: a handler
// installed with the first mapping puts zeros in place of the rest of that
// mapping, marks its file changed() and lets the read go on. The readers take
// zeros as they take any bytes, and the programs give an error code for a
// changed file. A SIGBUS anywhere else goes to the handler there was before.
class Mapping {
public:
    // How the mapping's pages are touched: here and there (a fault maps the
    // page touched, where the kernel honours the advice), or walked through
    // in order (a fault maps its neighbours too, some 16 pages for one fault).
    enum class Pages { Scattered, Walked };
    static Result<Mapping> of(const File& file, uint64_t offset, uint64_t size, Pages pages = Pages::Scattered);
    Mapping(Mapping&& o) noexcept;
    Mapping& operator=(Mapping&& o) noexcept;
    ~Mapping();

    std::span<const std::byte> bytes() const { return bytes_; }

private:
    Mapping() = default;
    void* base_ = nullptr;
    size_t length_ = 0;
    std::span<const std::byte> bytes_;
};

// Gives back the whole pages inside `bytes` where they lie in a mapping of a
// file: a later read faults them in again from the file. A long table read
// once then costs no memory. Other bytes (an in-memory file) are left alone.
void dropPages(std::span<const std::byte> bytes);

}  // namespace movie
