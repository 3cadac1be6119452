// Bytes from a file shown as text: valid UTF-8 whatever they hold.
#pragma once

#include <string>
#include <string_view>

// `bytes` with each ill-formed sequence replaced by U+FFFD, one for each
// maximal subpart (the longest start of a well-formed sequence, or else one
// byte), as Unicode recommends and browsers decode; valid text is unchanged.
std::string validUtf8(std::string_view bytes);
