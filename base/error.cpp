/*
 * Maps an error kind to static text, so nothing is allocated; a value outside the enumerators
 * reads as invalid.
 */
#include "base/error.h"

namespace movie {

const char* kindText(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Truncated: return "truncated";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::IO: return "I/O error";
    }
    return "invalid";
}

}  // namespace movie
