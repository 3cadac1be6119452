// Fetchstamp's side of the picture module: finds fetchstamp-picture.so, loads
// it on first use, and wraps its C interface. No FFmpeg or PNG headers here:
// the executable must not depend on them.
#pragma once

#include "fetchstamp/picture/picture_abi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace picture {

// A decoded frame (RGB or RGBA, 8 or 16 bits per sample, 16-bit samples
// big-endian), held in the module's memory until destroyed.
class Image {
public:
    Image(const fsp_picture_api* api, const fsp_image& image) : api_(api), image_(image) {}
    ~Image() { api_->release_image(&image_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    uint32_t width() const { return image_.width; }
    uint32_t height() const { return image_.height; }
    uint32_t channels() const { return image_.channels; }
    uint32_t bitDepth() const { return image_.bit_depth; }
    const fsp_image& raw() const { return image_; }

private:
    const fsp_picture_api* api_;
    fsp_image image_;
};

// Encoded PNG bytes, held in the module's memory until destroyed.
class PNGData {
public:
    PNGData(const fsp_picture_api* api, const fsp_buffer& buffer) : api_(api), buffer_(buffer) {}
    ~PNGData() { api_->release_buffer(&buffer_); }
    PNGData(const PNGData&) = delete;
    PNGData& operator=(const PNGData&) = delete;

    const uint8_t* data() const { return buffer_.data; }
    size_t size() const { return buffer_.size; }

private:
    const fsp_picture_api* api_;
    fsp_buffer buffer_;
};

// What the first use found: the module's interface and the file it came from,
// or no interface and why (for "--version"). Loads on the first call and keeps
// the module for the process's life; never prints.
struct ModuleStatus {
    const fsp_picture_api* api = nullptr;
    std::string path;
    std::string why;
};
const ModuleStatus& pictureModuleStatus();

// The module's interface; nullptr when no usable module is found (missing,
// wrong version, or it cannot be loaded).
inline const fsp_picture_api* pictureModule() { return pictureModuleStatus().api; }

// Where the module is looked for, in order: beside the executable (the build
// tree), then in the install tree's library directory reached from the
// executable's directory. Never the working directory or the environment.
std::vector<std::string> moduleCandidates();

// The install tree's module directory relative to the executable's directory
// (for example "../lib/x86_64-linux-gnu/fetchstamp").
const char* installedModuleDir();

// The frame asked for, or nullptr when the module is missing or finds none.
std::unique_ptr<Image> grabFrame(const fsp_frame_request& request);

// `image` as PNG, or nullptr when it cannot be encoded.
std::unique_ptr<PNGData> encodePNG(const Image& image);

}  // namespace picture
