#include "picture/save_png.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {
namespace {

// A descriptor we were given may be non-blocking (its flags are shared with
// whoever else holds it): then we wait for room.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd room {
                fd, POLLOUT, 0
            };
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sameFile(const struct stat& a, dev_t device, ino_t inode) { return a.st_dev == device && a.st_ino == inode; }

// The movie we read, the program and the code we run, the module: an output
// that is any of them, by any name, would destroy it.
bool mustNotWrite(const struct stat& output, const movie::Movie& movie) {
    struct stat m {};
    if (::fstat(movie.file().descriptor(), &m) == 0 && sameFile(output, m.st_dev, m.st_ino)) return true;
    if (::stat("/proc/self/exe", &m) == 0 && sameFile(output, m.st_dev, m.st_ino)) return true;
    const CodeFile& code = codeFile();
    if (!code.path.empty() && sameFile(output, code.device, code.inode)) return true;
    const ModuleStatus& module = pictureModuleStatus();
    return module.api && sameFile(output, module.device, module.inode);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Where `path` leads once every symbolic link in its last component is
// followed (/dev/stdout to /proc/self/fd/1 to the file it is open on): the
// name to replace, so that the file stays where the links point. A name that
// is no link, or a link to nothing yet, ends there.
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return path;
        std::string target(buf, static_cast<size_t>(n));
        path = target[0] == '/' ? target : directoryOf(path) + "/" + target;
    }
    return path;
}

// The files written beside their targets while they exist, for a SIGTERM,
// SIGINT or SIGHUP to remove before the process ends as that signal ends it.
// A saving thread names, creates and renames its file with those signals
// blocked, so a handler sees a slot only while its file exists; a handler on
// any thread removes them all, taking each slot so that no save reuses it
// meanwhile.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
enum SlotState : int { kFree, kNaming, kExists, kRemoving };
struct TempSlot {
    std::atomic<int> state{kFree};
    const char* name = nullptr;  // set before kExists, owned by the save
};
// More saves at once than this keep their files unregistered: a signal then
// leaves theirs behind.
constexpr size_t kSlots = 64;
TempSlot gTemps[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

extern "C" void removeTempsAndEnd(int signal) {
    for (TempSlot& slot : gTemps) {
        int exists = kExists;
        if (slot.state.compare_exchange_strong(exists, kRemoving)) ::unlink(slot.name);
    }
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(signal, &deflt, nullptr);
    // Delivered as soon as the handler returns, with the default action.
    ::raise(signal);
}

// Once per process, and only where the signal would end it unhandled: one
// that the host ignores or handles itself (a Python interpreter's SIGINT)
// stays the host's.
void removeTempsOnEndingSignals() {
    static const bool installed = [] {
        struct sigaction handler {};
        handler.sa_handler = removeTempsAndEnd;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        for (int signal : kEndingSignals) sigaddset(&handler.sa_mask, signal);
        for (int signal : kEndingSignals) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
                old.sa_handler == SIG_DFL)
                ::sigaction(signal, &handler, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// Signals held back in the calling thread for the life of this object.
class SignalsHeld {
public:
    template <size_t N>
    explicit SignalsHeld(const int (&signals)[N]) {
        sigemptyset(&held_);
        for (int signal : signals) sigaddset(&held_, signal);
        ::pthread_sigmask(SIG_BLOCK, &held_, &before_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

protected:
    sigset_t held_;
    sigset_t before_;
};

// SIGPIPE and SIGXFSZ held back while the PNG is written, and the ones the
// writes raised taken before they are let through: a failed write tells the
// caller, and the host's dispositions never change. One already pending
// before is left pending.
class WriteSignalsHeld : SignalsHeld {
public:
    WriteSignalsHeld() : SignalsHeld(kWriteSignals) { ::sigpending(&pendingBefore_); }
    ~WriteSignalsHeld() {
        sigset_t pending;
        if (::sigpending(&pending) != 0) return;
        const struct timespec now {};
        for (int signal : kWriteSignals) {
            if (!sigismember(&pending, signal) || sigismember(&pendingBefore_, signal)) continue;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            while (::sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    WriteSignalsHeld(const WriteSignalsHeld&) = delete;
    WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;

private:
    static constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};
    sigset_t pendingBefore_;
};

// A file created beside its target, registered for the ending signals while
// it exists.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { finish(false, {}); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A name of our own beside `target`, created empty: the new PNG goes
    // there until it is whole. -1 when the directory takes none.
    int create(const std::string& target, mode_t mode) {
        const std::string dir = directoryOf(target);
        removeTempsOnEndingSignals();
        for (int attempt = 0; attempt < 16; ++attempt) {
            uint64_t r = 0;
            if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
                r = (uint64_t(::getpid()) << 32) ^ uint64_t(attempt) ^ reinterpret_cast<uintptr_t>(&r);
            char tail[40];
            std::snprintf(tail, sizeof tail, "/.fetchstamp-%016llx.png", static_cast<unsigned long long>(r));
            name_ = dir + tail;
            if (name_.size() >= PATH_MAX) return -1;
            const SignalsHeld held(kEndingSignals);
            slot_ = claimSlot();
            if (slot_) {
                held_.reset(new char[name_.size() + 1]);
                std::memcpy(held_.get(), name_.c_str(), name_.size() + 1);
                slot_->name = held_.get();
            }
            int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
            if (fd >= 0) {
                exists_ = true;
                if (slot_) slot_->state.store(kExists, std::memory_order_release);
                return fd;
            }
            const int error = errno;
            release(kNaming);
            if (error != EEXIST) return -1;
        }
        return -1;
    }

    // Renames the file over `target` when `ok`, or removes it.
    bool finish(bool ok, const std::string& target) {
        if (!exists_) return false;
        const SignalsHeld held(kEndingSignals);
        if (ok && ::rename(name_.c_str(), target.c_str()) != 0) ok = false;
        if (!ok) ::unlink(name_.c_str());
        exists_ = false;
        release(kExists);
        return ok;
    }

private:
    static TempSlot* claimSlot() {
        for (TempSlot& slot : gTemps) {
            int free = kFree;
            if (slot.state.compare_exchange_strong(free, kNaming, std::memory_order_acquire)) return &slot;
        }
        return nullptr;
    }
    // A slot a handler has taken stays taken, its name with it: the process
    // is ending.
    void release(int state) {
        if (slot_ && !slot_->state.compare_exchange_strong(state, kFree, std::memory_order_release))
            (void)held_.release();
        held_.reset();
        slot_ = nullptr;
    }

    std::string name_;
    std::unique_ptr<char[]> held_;  // the slot's copy of the name
    TempSlot* slot_ = nullptr;
    bool exists_ = false;
};

// Writes the PNG beside `target` and renames it over `target` once it is
// whole and, where it replaces a file, on the disk. `old` is that file; null
// for a new one, which gets the mode a new file gets under the umask. A
// replacement keeps the old file's permissions and, where it may, its owner.
bool replace(const std::string& target, const struct stat* old, const PNG& png) {
    TempFile temp;
    const int fd = temp.create(target, old ? S_IRUSR | S_IWUSR : 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, png.data(), png.size());
    if (ok && old) {
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
            (void)!::fchown(fd, old->st_uid, old->st_gid);  // the owner's to keep when we may
        ok = ::fchmod(fd, old->st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) == 0 && ::fsync(fd) == 0;
    }
    // close reports deferred write errors on some file systems.
    if (::close(fd) != 0) ok = false;
    return temp.finish(ok, target);
}

// The descriptor of ours that `name` is, spelt /dev/fd/N or /proc/self/fd/N
// or reached through links to those (/dev/stdout), or -1. The name itself
// cannot be opened again where the descriptor is a socket.
int descriptorNamed(std::string name) {
    const std::string ours[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                "/proc/" + std::to_string(::getpid()) + "/fd/"};
    for (int hops = 0; hops < 40; ++hops) {
        for (const std::string& prefix : ours) {
            const size_t digits = name.size() - std::min(name.size(), prefix.size());
            if (digits == 0 || digits > 9 || name.compare(0, prefix.size(), prefix) != 0) continue;
            int fd = 0;
            for (size_t i = prefix.size(); i < name.size() && fd >= 0; ++i)
                fd = name[i] >= '0' && name[i] <= '9' ? fd * 10 + (name[i] - '0') : -1;
            return fd >= 0 && ::fcntl(fd, F_GETFD) != -1 ? fd : -1;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(name.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return -1;
        std::string target(buf, static_cast<size_t>(n));
        name = target[0] == '/' ? target : directoryOf(name) + "/" + target;
    }
    return -1;
}

// A pipe, a socket, a terminal or a device named by its path: written as it
// comes, nothing to keep or remove. Opened without blocking, so a FIFO that
// nobody reads is refused at once instead of waiting for a reader; `named` is
// what the path was when it was looked at, and it must still be that.
bool writeDevice(const std::string& name, const struct stat& named, const PNG& png) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat now {};
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = ::fstat(fd, &now) == 0 && sameFile(now, named.st_dev, named.st_ino) && !S_ISREG(now.st_mode) &&
              flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && writeAll(fd, png.data(), png.size());
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool savePNG(const PNG& png, const std::string& name, const movie::Movie& movie) {
    if (name.empty()) return false;
    const WriteSignalsHeld held;
    // Standard output and the like: written where they lead, unless that is
    // a regular file, which is replaced as any other.
    if (const int own = descriptorNamed(name); own >= 0) {
        struct stat st {};
        if (::fstat(own, &st) != 0) return false;
        if (!S_ISREG(st.st_mode)) return !S_ISDIR(st.st_mode) && writeAll(own, png.data(), png.size());
    }
    struct stat out {};
    if (::stat(name.c_str(), &out) != 0) {
        // Nothing there yet (or a link to nothing): a new file where it leads.
        return errno == ENOENT && replace(followLinks(name), nullptr, png);
    }
    if (mustNotWrite(out, movie)) return false;
    if (!S_ISREG(out.st_mode)) return !S_ISDIR(out.st_mode) && writeDevice(name, out, png);
    const std::string target = followLinks(name);
    struct stat there {};
    // A descriptor's link to a file since deleted names no file to replace.
    if (::stat(target.c_str(), &there) != 0 || !sameFile(there, out.st_dev, out.st_ino)) return false;
    return replace(target, &out, png);
}

}  // namespace picture
