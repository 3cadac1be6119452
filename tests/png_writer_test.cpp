// The picture module's PNG writer, called through its C interface on made-up
// images, and read back by decoders that are not ours: zlib inflates the image
// data strictly (every chunk's CRC and the stream's Adler-32 checked), libpng
// decodes the pixels.
#include "picture/picture_abi.h"
#include "support/png_reference.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>

namespace {

const fsp_picture_api& api() {
    static const fsp_picture_api* a = pngref::loadModule(PICTURE_MODULE);
    if (!a) throw std::runtime_error(std::string("cannot load ") + PICTURE_MODULE);
    return *a;
}

// Gradient: steps of one a pixel, which runs alone take. Smooth: a slow
// gradient at an angle, whose runs and near matches compress poorly and
// whose far matches well (zlib's level 4 came out 40 % above level 6 on
// such a gradient).
enum class Content { Flat, Gradient, Smooth, Noise };

struct Case {
    const char* name;
    uint32_t width, height, channels, bitDepth;
    Content content;
    size_t padding = 0;  // bytes after each row
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

struct Picture {
    std::vector<uint8_t> bytes;
    fsp_rgb_image image{};
    size_t rowBytes = 0;
};

Picture make(const Case& c) {
    Picture p;
    p.rowBytes = size_t{c.width} * c.channels * (c.bitDepth / 8);
    const size_t stride = p.rowBytes + c.padding;
    p.bytes.assign(stride * c.height, 0xEE);  // padding that must not show
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < c.height; ++y) {
        uint8_t* row = p.bytes.data() + y * stride;
        for (size_t i = 0; i < p.rowBytes; ++i) {
            switch (c.content) {
            case Content::Flat: row[i] = 0x40; break;
            case Content::Gradient:
                row[i] = static_cast<uint8_t>((i / c.channels + 3 * y + 50 * (i % c.channels)) & 0xFF);
                break;
            case Content::Smooth: {
                const uint64_t x = i / c.channels, k = i % c.channels % 3;
                const uint64_t along = x * (3 + k) + y * (5 - k), span = c.width * (3 + k) + c.height * (5 - k);
                row[i] = static_cast<uint8_t>(40 + 170 * along / span);
                break;
            }
            case Content::Noise:
                seed = seed * 1664525u + 1013904223u;
                row[i] = static_cast<uint8_t>(seed >> 24);
                break;
            }
        }
    }
    p.image.width = c.width;
    p.image.height = c.height;
    p.image.channels = c.channels;
    p.image.bit_depth = c.bitDepth;
    p.image.stride = stride;
    p.image.rows = p.bytes.data();
    return p;
}

std::string encode(const fsp_rgb_image& image) {
    fsp_png buf{};
    if (api().encode_rgb(&image, &buf) != FSP_OK) return {};
    std::string out(reinterpret_cast<const char*>(buf.data), buf.size);
    api().release_png(&buf);
    return out;
}

uint32_t be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Walks the chunks: IHDR first, IDATs together, IEND last, every CRC right.
// Returns the concatenated image data and the IHDR body.
std::optional<std::pair<std::string, std::string>> chunks(const std::string& png) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (png.compare(0, 8, kSignature, 8) != 0) return std::nullopt;
    std::string idat, ihdr, order;
    for (size_t at = 8; at < png.size();) {
        if (png.size() - at < 12) return std::nullopt;
        const uint32_t n = be32(png, at);
        if (png.size() - at - 12 < n) return std::nullopt;
        const std::string type = png.substr(at + 4, 4);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + n);
        if (crc != be32(png, at + 8 + n)) return std::nullopt;
        const std::string body = png.substr(at + 8, n);
        if (type == "IHDR") ihdr = body;
        if (type == "IDAT") idat += body;
        if (order.empty() || order.back() != type[1]) order += type[1];  // H, D, E
        at += 12 + n;
    }
    if (order != "HDE") return std::nullopt;
    return std::make_pair(idat, ihdr);
}

class PngWriter : public testing::TestWithParam<Case> {};

TEST_P(PngWriter, WritesAStrictlyValidPngOfExactlyThePixels) {
    const Case& c = GetParam();
    Picture pic = make(c);
    const std::string png = encode(pic.image);
    ASSERT_FALSE(png.empty());

    auto parts = chunks(png);
    ASSERT_TRUE(parts.has_value()) << "bad chunk structure or CRC";
    const auto& [idat, ihdr] = *parts;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr, 0), c.width);
    EXPECT_EQ(be32(ihdr, 4), c.height);
    EXPECT_EQ(static_cast<uint8_t>(ihdr[8]), c.bitDepth);
    EXPECT_EQ(static_cast<uint8_t>(ihdr[9]), c.channels == 4 ? 6 : 2);
    EXPECT_EQ(ihdr.substr(10), std::string(3, '\0'));

    // One zlib stream of exactly the filtered rows, its checksum right.
    const size_t filtered = (pic.rowBytes + 1) * c.height;
    std::vector<uint8_t> raw(filtered + 1);
    uLongf rawSize = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
    ASSERT_EQ(rawSize, filtered);
    for (uint32_t y = 0; y < c.height; ++y) ASSERT_LE(raw[y * (pic.rowBytes + 1)], 4) << "filter type of row " << y;

    auto decoded = pngref::decode(png);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->rows.size(), c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
        const uint8_t* want = pic.bytes.data() + y * pic.image.stride;
        ASSERT_TRUE(std::equal(want, want + pic.rowBytes, decoded->rows[y].begin(), decoded->rows[y].end()))
            << "row " << y;
    }
}

TEST_P(PngWriter, CompressesAsWellAsLibpngDefaults) {
    const Case& c = GetParam();
    Picture pic = make(c);
    const std::string ours = encode(pic.image);

    const auto theirs = pngref::encode(pic.image);
    ASSERT_TRUE(theirs.has_value());

    // The filters are the same, and deflate's level lower or its matches
    // runs only where the first rows of a strip show those to do nearly as
    // well; each seam between strips costs a block header, under 2 KiB in
    // all. Noise, which does not compress, must not grow either.
    EXPECT_LE(ours.size(), theirs->size() * 102 / 100 + 2048) << "libpng: " << theirs->size();
}

// Small pictures fit one strip; the 1080p ones take several, whose seams and
// joined checksum are what can go wrong. Noise is incompressible, so deflate
// needs all of its bound.
INSTANTIATE_TEST_SUITE_P(Shapes, PngWriter,
                         testing::Values(Case{"one_pixel_rgb8", 1, 1, 3, 8, Content::Gradient},
                                         Case{"one_column_rgba16", 1, 300, 4, 16, Content::Noise},
                                         Case{"tiny_rgb16_padded", 3, 2, 3, 16, Content::Gradient, 5},
                                         Case{"hd_rgb8", 1920, 1080, 3, 8, Content::Gradient},
                                         Case{"hd_rgb8_smooth", 1920, 1080, 3, 8, Content::Smooth},
                                         Case{"hd_rgb16_noise", 1920, 1080, 3, 16, Content::Noise},
                                         Case{"hd_rgba8_flat_padded", 1920, 1080, 4, 8, Content::Flat, 64},
                                         Case{"wide_short_rgba16", 5000, 7, 4, 16, Content::Gradient}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The strips follow from the picture alone: one core or many, the same file.
TEST(PngWriterThreads, TheSameBytesOnOneCoreAsOnAll) {
    Picture pic = make({"hd", 1920, 1080, 3, 16, Content::Gradient});
    const std::string all = encode(pic.image);

    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::string single = encode(pic.image);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all == single) << all.size() << " vs " << single.size() << " bytes";
}

TEST(PngWriterInput, RefusesImagesItCannotWrite) {
    Picture pic = make({"x", 4, 4, 3, 8, Content::Flat});
    struct Bad {
        const char* what;
        void (*spoil)(fsp_rgb_image&);
    } cases[] = {
        {"no pixels", [](fsp_rgb_image& i) { i.rows = nullptr; }},
        {"zero width", [](fsp_rgb_image& i) { i.width = 0; }},
        {"two channels", [](fsp_rgb_image& i) { i.channels = 2; }},
        {"12 bits", [](fsp_rgb_image& i) { i.bit_depth = 12; }},
        {"stride shorter than a row", [](fsp_rgb_image& i) { i.stride = 11; }},
    };
    for (const Bad& b : cases) {
        fsp_rgb_image img = pic.image;
        b.spoil(img);
        fsp_png buf{};
        EXPECT_EQ(api().encode_rgb(&img, &buf), FSP_BAD_INPUT) << b.what;
        EXPECT_EQ(buf.data, nullptr) << b.what;
    }
}

}  // namespace
