/*
 * Decodes PNG bytes and encodes RGB images in memory through libpng, and gets a picture API from a
 * shared library. decode and encode own the result and pass its address to decodeInto and
 * encodeInto, which create and destroy the libpng structs. The callbacks reach the caller's string
 * through libpng's io pointer, and a libpng error comes back as false, then as nullopt.
 */
#include "support/png_reference.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <dlfcn.h>

namespace pngref {
namespace {

struct ByteReader {
    const std::string* data;
    size_t pos;
};

void readBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<ByteReader*>(png_get_io_ptr(png));
    // pos never passes the size, so the subtraction cannot wrap, while pos + n could. png_error
    // does not return, so the copy below runs only when all n bytes are there.
    if (n > r->data->size() - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void appendBytes(png_structp png, png_bytep bytes, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(bytes), n);
}

// libpng reports errors by longjmp back to the setjmp in these two: nothing
// in their frames needs a destructor, and what they fill lives in the caller.
bool decodeInto(const std::string* bytes, Depth depth, Picture* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    ByteReader reader{bytes, 0};
    // A libpng error resumes here with a nonzero value. png and info are not changed after this
    // point, so they still hold what has to be freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, readBytes);
    png_read_png(png, info, depth == Depth::EightBits ? PNG_TRANSFORM_STRIP_16 : PNG_TRANSFORM_IDENTITY, nullptr);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->colorType = png_get_color_type(png, info);
    // The depth as stored, not as stripped: the IHDR's byte.
    out->bitDepth = static_cast<uint8_t>((*bytes)[24]);
    png_bytepp rows = png_get_rows(png, info);
    // This is the size after the transform: a 16-bit RGB row 10 pixels wide has 60 bytes as stored
    // and 30 with EightBits.
    const size_t rowBytes = png_get_rowbytes(png, info);
    out->rows.resize(out->height);
    // libpng owns these rows and frees them with the read struct, so they are copied first.
    for (uint32_t y = 0; y < out->height; ++y) out->rows[y].assign(rows[y], rows[y] + rowBytes);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool encodeInto(const fsp_rgb_image& image, std::string* out) {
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
    png_set_write_fn(png, out, appendBytes, nullptr);
    png_set_IHDR(png, info, image.width, image.height, static_cast<int>(image.bit_depth),
                 image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows go out as they stand, so 16-bit samples must already be big-endian. The stride, not the
    // width, leads to the next row.
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.rows + size_t{y} * image.stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

int Picture::channels() const { return colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3; }

std::optional<Picture> decode(const std::string& bytes, Depth depth) {
    // 33 bytes are the signature (8) and a whole IHDR chunk (4 + 4 + 13 + 4).
    if (bytes.size() < 33 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
        return std::nullopt;
    Picture picture;
    if (!decodeInto(&bytes, depth, &picture)) return std::nullopt;
    return picture;
}

std::optional<std::string> encode(const fsp_rgb_image& image) {
    std::string out;
    if (!encodeInto(image, &out)) return std::nullopt;
    return out;
}

const fsp_picture_api* loadModule(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto entry = handle ? reinterpret_cast<fsp_entry_fn>(dlsym(handle, FETCHSTAMP_PICTURE_ENTRY)) : nullptr;
    // The library stays loaded because what its entry function returns may lie inside it.
    return entry ? entry() : nullptr;
}

}  // namespace pngref
