// libpng as the reference PNG codec, for the tests and benchmarks of the
// picture module's own writer: what libpng reads back, and what it writes with
// its default settings. Also loads the module itself.
#pragma once

#include "picture/picture_abi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pngref {

struct Picture {
    uint32_t width = 0, height = 0;
    int bitDepth = 0;                        // as stored
    int colorType = 0;                       // PNG_COLOR_TYPE_*
    std::vector<std::vector<uint8_t>> rows;  // as read: see Depth
    int channels() const;
};

enum class Depth {
    AsStored,   // 16-bit samples big-endian, as in the file
    EightBits,  // 16-bit samples keep their high byte
};

// libpng's reading of a PNG file's bytes; nullopt for anything it refuses.
std::optional<Picture> decode(const std::string& bytes, Depth depth = Depth::AsStored);

// `image` as libpng writes it with its default settings.
std::optional<std::string> encode(const fsp_rgb_image& image);

// The picture module at `path`, or nullptr.
const fsp_picture_api* loadModule(const char* path);

}  // namespace pngref
