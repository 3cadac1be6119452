// Inside the picture module: the two halves behind its C interface.
#pragma once

#include "fetchstamp/picture/picture_abi.h"

namespace picture {

// Decodes the picture whose composition interval holds request.media_time.
// On failure *out is zeroed and the status says why.
int grabFrame(const fsp_frame_request& request, fsp_image* out);
void releaseImage(fsp_image* image);

// The image's rows are converted while it is encoded: waits until at least
// `rows` of them are ready and returns how many are, or 0 if the conversion
// failed.
uint32_t waitForRows(const fsp_image& image, uint32_t rows);

// PNG, built in memory, in strips on as many threads as help.
int encodePNG(const fsp_image& image, fsp_buffer* out);
void releaseBuffer(fsp_buffer* buffer);

}  // namespace picture
