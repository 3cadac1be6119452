/*
 * Writes to standard output by two routes: printBare through stdio's buffer, printLine straight to
 * the descriptor. The flush at the start of printLine keeps their output in order.
 */
#include "cli/print.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

void printBare(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

bool printLine(std::string_view text) {
    if (std::fflush(stdout) != 0) return false;
    static const char lineEnd = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&lineEnd), 1}};
    iovec* part = parts;
    int left = 2;
    while (left > 0) {
        const ssize_t n = ::writev(STDOUT_FILENO, part, left);
        if (n < 0 && errno == EINTR) continue;
        // A descriptor we were given may be non-blocking: then we wait for room.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        size_t done = static_cast<size_t>(n);
        // Steps over the parts written whole. With "abc" and 2 bytes taken, the text part stays,
        // moved on to "c"; with an empty text and 1 byte taken, both parts are passed.
        for (; left > 0 && done >= part->iov_len; --left, ++part) done -= part->iov_len;
        if (left > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
    return true;
}

void ignoreSignal(int signal) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ::sigaction(signal, &ignored, nullptr);
}
