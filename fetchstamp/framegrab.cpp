#include "fetchstamp/framegrab.h"

#include "fetchstamp/ifprint.h"
#include "fetchstamp/picture/frame_image.h"
#include "timecode/modes.h"
#include "timecode/timecode.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A reader that went away must give a failed write (status 6), not SIGPIPE.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
    }
    ~IgnoreSigpipe() {
        if (saved_) ::sigaction(SIGPIPE, &previous_, nullptr);
    }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction previous_{};
    bool saved_ = false;
};

// Removes `name` only while it is still the regular file we truncated: never a
// device such as /dev/stdout, nor a file put there by someone else since.
void removeIfOurs(const std::string& name, const struct stat& ours) {
    if (!S_ISREG(ours.st_mode)) return;
    struct stat now{};
    if (::lstat(name.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
        ::unlink(name.c_str());
}

}  // namespace

std::unique_ptr<picture::Image> GetImageAtTime(movie::Movie& movie, double seconds) {
    parkMovieAtTime(movie, seconds);
    return picture::currentFrameImage(movie);
}

bool saveAsPNGWithName(const picture::Image& image, const std::string& name) {
    // All of it in memory first: a failed encode leaves any old file alone.
    auto png = picture::encodePNG(image);
    if (!png) return false;

    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return false;
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) opened.st_mode = 0;  // unknown: never removed

    bool ok;
    {
        IgnoreSigpipe guard;
        ok = writeAll(fd, png->data(), png->size());
    }
    // close reports deferred write errors on some file systems.
    if (::close(fd) != 0) ok = false;
    if (!ok) removeIfOurs(name, opened);
    return ok;
}

int framegrabBranch(movie::Movie& movie, int argc, char** argv) {
    if (argc < 5) {
        IFPrint("ERROR %i", BAD_USAGE);
        return BAD_USAGE;
    }
    const double seconds = doubleValue(argv[3]);
    const std::string name = argv[4];
    auto image = GetImageAtTime(movie, seconds);
    if (!image || !saveAsPNGWithName(*image, name)) {
        IFPrint("ERROR %i", BAD_FRAME_GRAB);
        return BAD_FRAME_GRAB;
    }
    return 0;
}
