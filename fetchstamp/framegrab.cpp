#include "fetchstamp/framegrab.h"

#include "picture/frame_request.h"
#include "timecode/timecode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The movie we read, the program and the module we run: an output that is
// any of them, by any name, would destroy it.
bool mustNotWrite(const struct stat& output, const movie::Movie& movie) {
    struct stat m {};
    if (::fstat(movie.file().descriptor(), &m) == 0 && sameFile(output, m.st_dev, m.st_ino)) return true;
    if (::stat("/proc/self/exe", &m) == 0 && sameFile(output, m.st_dev, m.st_ino)) return true;
    const picture::ModuleStatus& module = picture::pictureModuleStatus();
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

// The temporary file while it exists, for a SIGTERM, SIGINT or SIGHUP to
// remove before the process ends as that signal ends it. Only the main thread
// names and renames it, with those signals blocked, and only the main thread
// removes it: a signal taken by one of the module's threads is sent on to it.
char gTemp[PATH_MAX + 64];
volatile sig_atomic_t gTempExists = 0;
pthread_t gMainThread;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void removeTempAndEnd(int signal) {
    if (!pthread_equal(pthread_self(), gMainThread)) {
        const int saved = errno;
        ::pthread_kill(gMainThread, signal);
        errno = saved;
        return;
    }
    if (gTempExists) ::unlink(gTemp);
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(signal, &deflt, nullptr);
    // Delivered as soon as the handler returns, with the default action.
    ::raise(signal);
}

// Once per process; a signal ignored by whoever started us stays ignored.
void removeTempOnEndingSignals() {
    static const bool installed = [] {
        gMainThread = ::pthread_self();
        struct sigaction handler {};
        handler.sa_handler = removeTempAndEnd;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        for (int signal : kEndingSignals) sigaddset(&handler.sa_mask, signal);
        for (int signal : kEndingSignals) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
                ::sigaction(signal, &handler, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The ending signals held back while the temporary file changes name.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : kEndingSignals) sigaddset(&held, signal);
        ::pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Renames the temporary file over `target`, or removes it.
bool putInPlace(const std::string& temp, const std::string& target, bool ok) {
    const EndingSignalsHeld held;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temp.c_str());
    gTempExists = 0;
    return ok;
}

// A name of our own beside `target`, created empty: the new PNG goes there
// until it is whole. -1 when the directory takes none.
int createBeside(const std::string& target, mode_t mode, std::string& name) {
    const std::string dir = directoryOf(target);
    removeTempOnEndingSignals();
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t r = 0;
        if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
            r = (uint64_t(::getpid()) << 32) ^ uint64_t(attempt) ^ reinterpret_cast<uintptr_t>(&r);
        char tail[40];
        std::snprintf(tail, sizeof tail, "/.fetchstamp-%016llx.png", static_cast<unsigned long long>(r));
        name = dir + tail;
        if (name.size() >= sizeof gTemp) return -1;
        const EndingSignalsHeld held;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
        if (fd >= 0) {
            std::memcpy(gTemp, name.c_str(), name.size() + 1);
            gTempExists = 1;
        }
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the PNG beside `target` and renames it over `target` once it is
// whole and, where it replaces a file, on the disk. `old` is that file; null
// for a new one, which gets the mode a new file gets under the umask. A
// replacement keeps the old file's permissions and, where it may, its owner.
bool replace(const std::string& target, const struct stat* old, const picture::PNG& png) {
    std::string temp;
    const int fd = createBeside(target, old ? S_IRUSR | S_IWUSR : 0666, temp);
    if (fd < 0) return false;
    bool ok = writeAll(fd, png.data(), png.size());
    if (ok && old) {
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
            (void)!::fchown(fd, old->st_uid, old->st_gid);  // the owner's to keep when we may
        ok = ::fchmod(fd, old->st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) == 0 && ::fsync(fd) == 0;
    }
    // close reports deferred write errors on some file systems.
    if (::close(fd) != 0) ok = false;
    return putInPlace(temp, target, ok);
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
bool writeDevice(const std::string& name, const struct stat& named, const picture::PNG& png) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat now {};
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = ::fstat(fd, &now) == 0 && sameFile(now, named.st_dev, named.st_ino) && !S_ISREG(now.st_mode) &&
              flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && writeAll(fd, png.data(), png.size());
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool save(const picture::PNG& png, const std::string& name, const movie::Movie& movie) {
    if (name.empty()) return false;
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

void ignore(int signal) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(signal, &ignored, nullptr);
}

}  // namespace

ModeResult framegrabMode(movie::Movie& movie, std::string_view secondsText, const std::string& pngPath) {
    // A reader gone away, a full file size limit: failed writes, status 6.
    ignore(SIGPIPE);
    ignore(SIGXFSZ);
    auto frame = picture::frameAt(movie, movieTimeAt(movie, doubleValue(secondsText)));
    auto png = frame ? frame->encodePNG() : nullptr;
    // nothing saved from the zeros a file cut short reads as
    if (!png || movie.file().changed() || !save(*png, pngPath, movie)) return {BAD_FRAME_GRAB, {}};
    return {0, {}};
}
