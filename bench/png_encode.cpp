// The picture module's PNG writer against libpng with its default settings,
// on the same rows: encode time (median of alternating runs) and size.
//
//   png-encode MODULE FILE.png...
//
// Each FILE is decoded with libpng (8- or 16-bit RGB, as a grab writes them)
// and encoded by both, one after the other, seven times.
#include "fetchstamp/picture/picture_abi.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Rows {
    uint32_t width = 0, height = 0, depth = 0, channels = 0;
    size_t stride = 0;
    std::vector<uint8_t> pixels;
};

// libpng reports errors by longjmp: nothing here needs a destructor.
bool readInto(FILE* file, Rows* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->depth = png_get_bit_depth(png, info);
    out->channels = png_get_channels(png, info);
    out->stride = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    out->pixels.resize(out->stride * out->height);
    for (uint32_t y = 0; y < out->height; ++y) std::memcpy(&out->pixels[y * out->stride], rows[y], out->stride);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::optional<Rows> read(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return std::nullopt;
    Rows rows;
    const bool ok = readInto(file, &rows);
    std::fclose(file);
    if (!ok || (rows.channels != 3 && rows.channels != 4) || (rows.depth != 8 && rows.depth != 16)) return std::nullopt;
    return rows;
}

void append(png_structp png, png_bytep bytes, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(bytes), n);
}

// Errors longjmp back here; the output string lives in the caller.
bool writeWithLibpng(const Rows& r, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append, nullptr);
    png_set_IHDR(png, info, r.width, r.height, static_cast<int>(r.depth),
                 r.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < r.height; ++y) png_write_row(png, &r.pixels[y * r.stride]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODULE FILE.png...\n", argv[0]);
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto entry = module ? reinterpret_cast<fsp_entry_fn>(dlsym(module, FETCHSTAMP_PICTURE_ENTRY)) : nullptr;
    const fsp_picture_api* api = entry ? entry() : nullptr;
    if (!api) {
        std::fprintf(stderr, "%s: no picture module\n", argv[1]);
        return 1;
    }
    constexpr int kRuns = 7;
    for (int a = 2; a < argc; ++a) {
        auto rows = read(argv[a]);
        if (!rows) {
            std::fprintf(stderr, "%s: not an 8- or 16-bit RGB(A) PNG\n", argv[a]);
            return 1;
        }
        fsp_image image{rows->width, rows->height, rows->channels, rows->depth, rows->stride, rows->pixels.data(), nullptr};
        std::vector<double> theirs, ours;
        size_t theirSize = 0, ourSize = 0;
        for (int k = 0; k < kRuns; ++k) {
            std::string png;
            auto t = std::chrono::steady_clock::now();
            if (!writeWithLibpng(*rows, &png)) return 1;
            theirs.push_back(msSince(t));
            theirSize = png.size();
            fsp_buffer buffer{};
            t = std::chrono::steady_clock::now();
            if (api->encode_png(&image, &buffer) != FSP_OK) return 1;
            ours.push_back(msSince(t));
            ourSize = buffer.size;
            api->release_buffer(&buffer);
        }
        std::sort(theirs.begin(), theirs.end());
        std::sort(ours.begin(), ours.end());
        std::printf("%s: %ux%u, %u-bit: libpng %.1f ms, %zu B; ours %.1f ms, %zu B\n", argv[a], rows->width,
                    rows->height, rows->depth, theirs[kRuns / 2], theirSize, ours[kRuns / 2], ourSize);
    }
    return 0;
}
