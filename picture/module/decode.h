// Inside the picture module: one picture of a movie track decoded with
// FFmpeg's libraries (decode.cpp), and its conversion to RGB, which the PNG
// writer runs (rgb_conversion.cpp): what the entry and the PNG writer see of
// them, none of FFmpeg's own types.
#pragma once

#include "picture/picture_abi.h"
#include "picture/module/png.h"

#include <memory>

struct SwsContext;

namespace picture_module {

// A decoded picture, not yet RGB (rgb_conversion.h says why).
struct DecodedPicture;
struct DecodedPictureDeleter {
    void operator()(DecodedPicture* p) const;
};
using DecodedPicturePtr = std::unique_ptr<DecodedPicture, DecodedPictureDeleter>;

// Decodes the picture of request.packets[request.shown] or, for a format
// without an entry of its own here, the one whose composition interval holds
// request.media_time. A status other than FSP_OK says why there is none.
int decodePicture(const fsp_frame_request& request, DecodedPicturePtr& out);

// What the PNG writer reads of it: the shape of the RGB rows, and the picture
// to convert them from (nothing to do once convertWhole has).
PngSource pngSource(DecodedPicture& picture);

// Makes every row RGB, once, and describes them in `image`.
int convertWhole(DecodedPicture& picture, fsp_rgb_image& image);

// Rows of a decoded picture made RGB, band by band, each thread with a
// converter of its own.
class RowConverter {
public:
    explicit RowConverter(DecodedPicture* picture) : picture_(picture) {}
    ~RowConverter();
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;

    // Makes rows [first, end) RGB. Both must be multiples of
    // rowAlignment(), unless the band is the whole picture. Always true
    // without a picture (rows the caller made RGB) or once it is all RGB.
    bool convert(uint32_t first, uint32_t end);

private:
    DecodedPicture* picture_;
    ::SwsContext* sws_ = nullptr;
};

// The bands the converter takes start on multiples of this; 1 without a picture.
uint32_t rowAlignment(const DecodedPicture* picture);

}  // namespace picture_module
