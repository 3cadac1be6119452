// Inside the picture module: the two halves behind its C interface.
#pragma once

#include "fetchstamp/picture/picture_abi.h"

struct SwsContext;

namespace picture {

// Decodes the picture whose composition interval holds request.media_time.
// On failure *out is zeroed and the status says why.
int grabFrame(const fsp_frame_request& request, fsp_image* out);
void releaseImage(fsp_image* image);

struct HeldImage;

// A grabbed image's rows are converted to RGB by whoever encodes them, band by
// band, each thread with a converter of its own.
class RowConverter {
public:
    explicit RowConverter(const fsp_image& image);
    ~RowConverter();
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;

    // Makes rows [first, end) RGB. Both must be multiples of rowAlignment(),
    // unless the band is the whole picture. Always true for an image that
    // has no grab behind it (made RGB by its caller).
    bool convert(uint32_t first, uint32_t end);

private:
    HeldImage* held_;
    ::SwsContext* sws_ = nullptr;
};

uint32_t rowAlignment(const fsp_image& image);

// PNG, built in memory, in strips on as many threads as help.
int encodePNG(const fsp_image& image, fsp_buffer* out);
void releaseBuffer(fsp_buffer* buffer);

}  // namespace picture
