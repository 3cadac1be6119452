/*
 * Turns the picture from frameAt into a PNG file or pixels, unless the movie file has changed.
 */
#include "picture/grab.h"

#include "picture/frame_request.h"
#include "picture/save_png.h"

namespace picture {

// The change check follows decoding and encoding but precedes savePNG, so nothing is written on
// failure.
bool framegrabAt(movie::Movie& movie, movie::MovieTime t, const std::string& path) {
    auto frame = frameAt(movie, t);
    auto png = frame ? frame->encodePNG() : nullptr;
    return png && !movie.file().changed() && savePNG(*png, path, movie);
}

// The image owns its bytes, so it outlives the frame.
std::optional<Image> imageAt(movie::Movie& movie, movie::MovieTime t) {
    auto frame = frameAt(movie, t);
    auto image = frame ? frame->rgb() : std::nullopt;
    if (!image || movie.file().changed()) return std::nullopt;
    return image;
}

}  // namespace picture
