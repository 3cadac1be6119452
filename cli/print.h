// The one output routine of both programs: formatted text to standard output,
// no line end added, nothing flushed (the process exit does that); or a line
// at a time, each written out at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// printf formats. The programs never set a locale, so "%f" prints '.'.
[[gnu::format(printf, 1, 2)]] void printBare(const char* format, ...);

// `text` and a line end, written out before it returns (for a reader that
// waits for the line), after whatever printBare still holds. False when
// standard output takes no more: a reader gone away (with SIGPIPE ignored),
// a full disk.
bool printLine(std::string_view text);

// `signal` ignored from now on: SIGPIPE (a reader gone away) and SIGXFSZ (a
// file size limit) then make a failed write instead of ending the process.
void ignoreSignal(int signal);

// A text argument for "%s" that prints "(null)" where there is no text.
inline const char* textOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }
