// PNG encoding with libpng and its default settings (zlib's default level,
// libpng's adaptive row filters). libpng and libspng write the same bytes with
// their defaults; libpng took about two thirds of libspng's time on a 1080p
// frame, so it is the one used.
#include "fetchstamp/picture/grab.h"

#include <png.h>

#include <cstdlib>
#include <cstring>

namespace picture {
namespace {

// The encoded bytes, grown with realloc: libpng calls back from C, and an
// exception must not pass through its frames.
struct Sink {
    unsigned char* data;
    size_t size;
    size_t capacity;
};

constexpr size_t kInitialCapacity = 1 << 20;

void writeToSink(png_structp png, png_bytep bytes, png_size_t n) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    if (n > sink->capacity - sink->size) {
        size_t capacity = sink->capacity ? sink->capacity : kInitialCapacity;
        while (n > capacity - sink->size) {
            if (capacity > SIZE_MAX / 2) png_error(png, "PNG too large");
            capacity *= 2;
        }
        void* grown = std::realloc(sink->data, capacity);
        if (!grown) png_error(png, "out of memory");
        sink->data = static_cast<unsigned char*>(grown);
        sink->capacity = capacity;
    }
    std::memcpy(sink->data + sink->size, bytes, n);
    sink->size += n;
}

void flushSink(png_structp) {}

// libpng's own handlers print to standard error, which is not ours to use: a
// failure is reported by the status alone.
[[noreturn]] void failSilently(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp back to the setjmp below, so this function
// holds nothing that needs a destructor, and what changes after setjmp lives
// in `sink` (outside) or is volatile.
bool encodeWithLibpng(const fsp_image& image, Sink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failSilently, ignoreWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, writeToSink, flushSink);
    png_set_IHDR(png, info, image.width, image.height, static_cast<int>(image.bit_depth),
                 image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // 16-bit samples are already big-endian, as PNG stores them.
    uint32_t ready = 0;
    for (uint32_t y = 0; y < image.height; ++y) {
        if (y >= ready && (ready = waitForRows(image, y + 1)) == 0)
            png_error(png, "the conversion to RGB failed");
        png_write_row(png, image.pixels + static_cast<size_t>(y) * image.stride);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

int encodePNG(const fsp_image& image, fsp_buffer* out) {
    *out = fsp_buffer{};
    if (!image.pixels || image.width == 0 || image.height == 0 ||
        (image.channels != 3 && image.channels != 4) ||
        (image.bit_depth != 8 && image.bit_depth != 16))
        return FSP_BAD_INPUT;
    if (image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX) return FSP_BAD_INPUT;
    size_t rowBytes = static_cast<size_t>(image.width) * image.channels * (image.bit_depth / 8);
    if (image.stride < rowBytes) return FSP_BAD_INPUT;

    Sink sink{nullptr, 0, 0};
    if (!encodeWithLibpng(image, &sink)) {
        std::free(sink.data);
        return FSP_ENCODE;
    }
    out->data = sink.data;
    out->size = sink.size;
    out->opaque = sink.data;
    return FSP_OK;
}

void releaseBuffer(fsp_buffer* buffer) {
    if (!buffer) return;
    std::free(buffer->opaque);
    *buffer = fsp_buffer{};
}

}  // namespace picture
