#include "fetchstamp/batch.h"

#include "cli/print.h"
#include "fetchstamp/mode_table.h"
#include "modes/modes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// The mode a line asks for, its arguments in `args`: its name, then
// `arguments` words after one space each, the last of them the rest of the
// line (so a path may hold spaces). A mode without arguments ignores what
// follows its name and a space, as the command line ignores further
// arguments. nullptr for none.
const Mode* modeOf(std::string_view line, std::string_view (&args)[kMaxModeArguments]) {
    const size_t space = line.find(' ');
    const Mode* mode = modeNamed(line.substr(0, space));
    if (!mode || mode->arguments == 0) return mode;
    if (space == std::string_view::npos) return nullptr;
    std::string_view rest = line.substr(space + 1);
    for (int i = 0; i + 1 < mode->arguments; ++i) {
        const size_t next = rest.find(' ');
        if (next == std::string_view::npos) return nullptr;
        args[i] = rest.substr(0, next);
        rest.remove_prefix(next + 1);
    }
    args[mode->arguments - 1] = rest;
    return mode;
}

ModeResult answer(movie::Movie& movie, std::string_view line) {
    // A path would end at the NUL, naming another file than the line does.
    if (line.find('\0') != std::string_view::npos) return {BAD_USAGE, {}};
    std::string_view args[kMaxModeArguments];
    const Mode* mode = modeOf(line, args);
    if (!mode) return {BAD_USAGE, {}};
    ModeResult r = answerMode(*mode, movie, std::span(args, static_cast<size_t>(mode->arguments)));
    // An answer on one line: only the map's JSON has line ends, between its
    // tokens (a string escapes its own), where a space stands for them.
    while (!r.text.empty() && (r.text.back() == '\n' || r.text.back() == '\r')) r.text.pop_back();
    std::replace_if(
        r.text.begin(), r.text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return r;
}

// Standard input, a line at a time, each held whole before it is answered.
class Lines {
public:
    enum class Got { line, tooLong, end };

    // The next line, without its line end and a CR before it (CRLF input);
    // the last one also without a line end.
    Got next(std::string_view& line) {
        for (;;) {
            const char* start = buffer_ + begin_;
            const void* lf = std::memchr(buffer_ + scanned_, '\n', end_ - scanned_);
            if (lf || (eof_ && (begin_ < end_ || skipping_))) {
                const size_t stop = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buffer_) : end_;
                line = std::string_view(start, stop - begin_);
                begin_ = scanned_ = lf ? stop + 1 : end_;
                if (std::exchange(skipping_, false) || line.size() > kMaxQuestionLine) return Got::tooLong;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                return Got::line;
            }
            if (eof_) return Got::end;
            if (end_ - begin_ > kMaxQuestionLine) {
                // Too long to hold: the rest up to its end is read and dropped.
                skipping_ = true;
                begin_ = end_;
            }
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            scanned_ = end_;
            fill();
        }
    }

private:
    void fill() {
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer_ + end_, sizeof buffer_ - end_);
            if (n > 0) {
                end_ += static_cast<size_t>(n);
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            // A descriptor we were given may be non-blocking: then we wait.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready{STDIN_FILENO, POLLIN, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            eof_ = true;  // the end, or standard input that cannot be read
            return;
        }
    }

    char buffer_[kMaxQuestionLine + 64 * 1024];
    size_t begin_ = 0, end_ = 0;
    size_t scanned_ = 0;  // no line end in [begin_, scanned_)
    bool skipping_ = false;
    bool eof_ = false;
};

}  // namespace

int batchMode(movie::Movie& movie) {
    // A reader gone away is a failed write, which ends the batch.
    ignoreSignal(SIGPIPE);

    static Lines lines;
    std::string_view line;
    for (Lines::Got got; (got = lines.next(line)) != Lines::Got::end;) {
        const ModeResult r = got == Lines::Got::tooLong ? ModeResult{BAD_USAGE, {}} : answer(movie, line);
        char error[32];
        std::string_view text = r.text;
        if (r.status != 0)
            text = {error, static_cast<size_t>(std::snprintf(error, sizeof error, "ERROR %i", r.status))};
        if (!printLine(text)) break;
    }
    return 0;
}
