// Placeholder until the picture part lands.
#include "fetchstamp/framegrab.h"
#include "fetchstamp/ifprint.h"

int framegrabBranch(movie::Movie&, int argc, char**) {
    if (argc < 5) {
        IFPrint("ERROR %i", BAD_USAGE);
        return BAD_USAGE;
    }
    IFPrint("ERROR %i", BAD_FRAME_GRAB);
    return BAD_FRAME_GRAB;
}
