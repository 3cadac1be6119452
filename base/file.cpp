#include "base/file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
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
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<File>(new File(fd, static_cast<uint64_t>(st.st_size)));
}

std::unique_ptr<File> File::inMemory(std::span<const std::byte> bytes) {
    std::unique_ptr<File> f(new File(-1, bytes.size()));
    f->memory_ = bytes.data();
    return f;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

bool File::readAt(uint64_t offset, std::span<std::byte> out) const {
    if (offset > size_ || out.size() > size_ - offset) return false;
    ++reads_;
    if (memory_) {
        if (!out.empty()) std::memcpy(out.data(), memory_ + offset, out.size());
        bytesRead_ += out.size();
        return true;
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or the file shrank under us
        done += static_cast<size_t>(n);
        bytesRead_ += static_cast<uint64_t>(n);
    }
    return true;
}

namespace {

// The mappings alive, for the SIGBUS handler: an address range and the flag
// of its file. Slots are taken and given back by the thread that maps; the
// handler only reads them.
struct Mapped {
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<std::atomic<bool>*> changed{nullptr};
};
constexpr size_t kMappedSlots = 64;  // a reader holds a handful at a time
Mapped mapped[kMappedSlots];
uintptr_t pageSize = 0;
struct sigaction before {};
std::atomic<bool> installed{false};

void onBusError(int signal, siginfo_t* info, void*) {
    // si_code > 0: a fault, not a signal someone sent
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Mapped& m : mapped) {
        const uintptr_t begin = m.begin.load(std::memory_order_acquire),
                        end = m.end.load(std::memory_order_acquire);
        if (info->si_code <= 0 || begin == 0 || at < begin || at >= end) continue;
        // Zeros from the lost page to the mapping's end, where the read
        // resumes (mmap is a plain system call here, safe in a handler).
        const uintptr_t from = at / pageSize * pageSize;
        void* p = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) break;
        if (std::atomic<bool>* changed = m.changed.load(std::memory_order_acquire))
            changed->store(true, std::memory_order_relaxed);
        return;
    }
    // Not ours: as it was. A fault comes again on return; a signal sent is sent again.
    ::sigaction(signal, &before, nullptr);
    if (info->si_code <= 0) ::raise(signal);
}

void installBusErrorHandler() {
    if (installed.exchange(true)) return;
    pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &before);
}

void remember(void* base, size_t length, std::atomic<bool>* changed) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
    for (Mapped& m : mapped) {
        // a free slot's end is 0, so the handler passes it over until it is filled
        uintptr_t none = 0;
        if (!m.begin.compare_exchange_strong(none, begin)) continue;
        m.changed.store(changed, std::memory_order_relaxed);
        m.end.store((begin + length + pageSize - 1) / pageSize * pageSize, std::memory_order_release);
        return;
    }
    // All slots taken: a fault in this mapping kills the program, as it would without the handler.
}

void forget(void* base) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
    for (Mapped& m : mapped) {
        if (m.begin.load(std::memory_order_relaxed) != begin) continue;
        m.end.store(0, std::memory_order_release);
        m.begin.store(0, std::memory_order_release);
        return;
    }
}

void unmap(void* base, size_t length) {
    forget(base);
    ::munmap(base, length);
}

}  // namespace

Result<Mapping> Mapping::of(const File& file, uint64_t offset, uint64_t size, Pages pages) {
    if (offset > file.size() || size > file.size() - offset) return Error{ErrorKind::Truncated, "moov"};
    Mapping m;
    if (size == 0) return m;
    if (file.memory_) {
        m.bytes_ = {file.memory_ + offset, static_cast<size_t>(size)};
        return m;
    }
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset / page * page;
    m.length_ = static_cast<size_t>(offset - start + size);
    void* p = ::mmap(nullptr, m.length_, PROT_READ, MAP_PRIVATE, file.descriptor(), static_cast<off_t>(start));
    if (p == MAP_FAILED) return Error{ErrorKind::IO, "moov"};
    ++file.mappings_;
    installBusErrorHandler();
    remember(p, m.length_, &file.changed_);
    // Only the pages touched: no read-ahead, and (where the kernel honours
    // it) no mapping of neighbouring pages on a fault.
    if (pages == Pages::Scattered) (void)::madvise(p, m.length_, MADV_RANDOM);
    m.base_ = p;
    m.bytes_ = {static_cast<const std::byte*>(p) + (offset - start), static_cast<size_t>(size)};
    return m;
}

Mapping::Mapping(Mapping&& o) noexcept : base_(o.base_), length_(o.length_), bytes_(o.bytes_) {
    o.base_ = nullptr;
    o.length_ = 0;
    o.bytes_ = {};
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (base_) unmap(base_, length_);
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
    // Only in a mapping of a file: elsewhere the pages would come back as zeros.
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes.data());
    bool inMapping = false;
    for (const Mapped& m : mapped)
        if (const uintptr_t begin = m.begin.load(std::memory_order_acquire);
            begin != 0 && at >= begin && at + bytes.size() <= m.end.load(std::memory_order_acquire))
            inMapping = true;
    if (!inMapping) return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Mapping::~Mapping() {
    if (base_) unmap(base_, length_);
}

}  // namespace movie
