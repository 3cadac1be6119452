// Inside the picture module: the PNG writer.
#pragma once

#include "picture/picture_abi.h"

#include <cstddef>
#include <cstdint>

namespace picture_module {

struct DecodedPicture;

// What the writer reads: RGB or RGBA rows (8 or 16 bits per sample, 16-bit
// samples big-endian), made RGB by `decoded` as they are written when it is
// set, else already RGB.
struct PngSource {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0;  // 3 or 4
    uint32_t bitDepth = 0;  // 8 or 16
    size_t stride = 0;
    const uint8_t* rows = nullptr;
    DecodedPicture* decoded = nullptr;
};

// The PNG file, built in memory, in strips on as many threads as help.
int writePNG(const PngSource& source, fsp_png* out);
void releasePNG(fsp_png* png);

}  // namespace picture_module
