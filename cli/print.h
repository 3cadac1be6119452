// The one output routine of both programs: formatted text to standard output,
// no line end added, nothing flushed (the process exit does that).
#pragma once

#include <optional>
#include <string>

// printf formats. The programs never set a locale, so "%f" prints '.'.
[[gnu::format(printf, 1, 2)]] void printBare(const char* format, ...);

// A text argument for "%s" that prints "(null)" where there is no text.
inline const char* textOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }
