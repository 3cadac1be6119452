// Stand-ins for the picture module that a grab must never run (framegrab_test):
// each says so on standard error the moment it is loaded. Built as
//   PLANTED_ENTRY       exports the entry point (and hands back nothing)
//   PLANTED_UNRESOLVED  exports it, calling a function no library defines
//   PLANTED_OLD_TABLE   exports the table of the first modules of this
//                       version, which a loader must still take
//                       (picture_layer_test), calls that find nothing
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
#elif defined(PLANTED_OLD_TABLE)
namespace {
int noFrame(const fsp_frame_request*, fsp_frame**) { return FSP_NO_FRAME; }
int noPNG(fsp_frame*, fsp_png*) { return FSP_ENCODE; }
void noRelease(fsp_frame*) {}
int noRGB(const fsp_rgb_image*, fsp_png*) { return FSP_ENCODE; }
void noPNGRelease(fsp_png*) {}
// Its table ends before frame_rgb; what follows in memory is nothing to call.
struct OldTable {
    fsp_picture_api api;
    uint64_t garbage;
};
const OldTable kOld = {{FETCHSTAMP_PICTURE_ABI_VERSION, offsetof(fsp_picture_api, frame_rgb), noFrame, noPNG,
                        noRelease, noRGB, noPNGRelease, reinterpret_cast<decltype(fsp_picture_api::frame_rgb)>(1)},
                       0};
}  // namespace
extern "C" const fsp_picture_api* FETCHSTAMP_PICTURE_ENTRY_NAME(void) { return &kOld.api; }
#endif
