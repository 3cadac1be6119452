// Stand-ins for the picture module that a grab must never run (framegrab_test):
// each says so on standard error the moment it is loaded. Built as
//   PLANTED_ENTRY       exports the entry point (and hands back nothing)
//   PLANTED_UNRESOLVED  exports it, calling a function no library defines
//   neither             no entry point at all
#include "picture/picture_abi.h"

#include <unistd.h>

namespace {
__attribute__((constructor)) void announce() {
    static const char kRan[] = "planted module ran\n";
    (void)!::write(2, kRan, sizeof kRan - 1);
}
}  // namespace

#if defined(PLANTED_UNRESOLVED)
extern "C" const fsp_picture_api* fetchstamp_no_such_function(void);
extern "C" const fsp_picture_api* FETCHSTAMP_PICTURE_ENTRY_NAME(void) { return fetchstamp_no_such_function(); }
#elif defined(PLANTED_ENTRY)
extern "C" const fsp_picture_api* FETCHSTAMP_PICTURE_ENTRY_NAME(void) { return nullptr; }
#endif
