/*
 * Opens a regular file read-only and gives out its bytes either by copying reads or through a
 * private mapping of a byte range. The size taken at open bounds both ways, so a range past it is
 * refused before the kernel is asked. The File owns the descriptor and counts reads and mappings;
 * a Mapping owns its pages and unmaps them when destroyed or assigned over.
 */
#include "movie/file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movie {

std::unique_ptr<File> File::open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files
    // ignore the flag for reads.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<File>(new File(fd, static_cast<uint64_t>(st.st_size)));
}

File::~File() { ::close(fd_); }

bool File::readAt(uint64_t offset, std::span<std::byte> out) const {
    // Subtracting after the first test keeps a huge offset from wrapping, as offset + out.size()
    // could.
    if (offset > size_ || out.size() > size_ - offset) return false;
    ++reads_;
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or the file shrank under us
        done += static_cast<size_t>(n);
        bytesRead_ += static_cast<uint64_t>(n);
    }
    return true;
}

Result<Mapping> Mapping::of(const File& file, uint64_t offset, uint64_t size) {
    if (offset > file.size() || size > file.size() - offset) return Error{ErrorKind::Truncated, "moov"};
    Mapping m;
    // mmap rejects a zero length; with no base, the destructor has nothing to unmap.
    if (size == 0) return m;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets. With 4096-byte pages, offset 5000 and size 100 map
    // 1004 bytes from 4096, and bytes_ starts 904 in.
    const uint64_t start = offset / page * page;
    m.length_ = static_cast<size_t>(offset - start + size);
    void* p = ::mmap(nullptr, m.length_, PROT_READ, MAP_PRIVATE, file.descriptor(), static_cast<off_t>(start));
    if (p == MAP_FAILED) return Error{ErrorKind::IO, "moov"};
    ++file.mappings_;
    // Only the pages touched: no read-ahead, and (where the kernel honours
    // it) no mapping of neighbouring pages on a fault.
    (void)::madvise(p, m.length_, MADV_RANDOM);
    m.base_ = p;
    m.bytes_ = {static_cast<const std::byte*>(p) + (offset - start), static_cast<size_t>(size)};
    return m;
}

Mapping::Mapping(Mapping&& o) noexcept : base_(o.base_), length_(o.length_), bytes_(o.bytes_) {
    // Emptied so that the moved-from object's destructor does not unmap the pages.
    o.base_ = nullptr;
    o.length_ = 0;
    o.bytes_ = {};
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (base_) ::munmap(base_, length_);
        base_ = o.base_;
        length_ = o.length_;
        bytes_ = o.bytes_;
        o.base_ = nullptr;
        o.length_ = 0;
        o.bytes_ = {};
    }
    return *this;
}

void dropPages(std::span<const std::byte> bytes) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inward, sparing edge pages that neighbouring bytes share: addresses 5000 to 13000
    // drop only 8192 to 12288.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Mapping::~Mapping() {
    if (base_) ::munmap(base_, length_);
}

}  // namespace movie
