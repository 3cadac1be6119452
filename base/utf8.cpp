#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

std::string validUtf8(std::string_view bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        if (lead < 0x80) {
            out += bytes[i++];
            continue;
        }
        // The length a lead byte starts and the range its second byte must
        // lie in: that range keeps out overlong forms, surrogates and numbers
        // past U+10FFFF. Later bytes are 80..BF.
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        size_t n = 1;  // bytes of the sequence that are well formed so far
        while (length != 0 && n < length && i + n < bytes.size()) {
            const auto b = static_cast<uint8_t>(bytes[i + n]);
            if (b < (n == 1 ? low : 0x80) || b > (n == 1 ? high : 0xBF)) break;
            ++n;
        }
        if (length != 0 && n == length) {
            out.append(bytes.substr(i, n));
        } else {
            out += kReplacement;
        }
        i += n;
    }
    return out;
}
