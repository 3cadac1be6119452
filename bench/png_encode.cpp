// The picture module's PNG writer against libpng with its default settings,
// on the same rows: encode time (median of alternating runs) and size.
//
//   png-encode MODULE FILE.png...
//
// Each FILE is decoded with libpng (8- or 16-bit RGB or RGBA, as a grab
// writes them) and encoded by both, one after the other, seven times.
#include "support/png_reference.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Fractional milliseconds from t to the call, on a clock that never steps back when the system
// time is set.
double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Takes the files in order and stops with status 1 at the first that cannot be decoded or encoded;
// the lines of earlier files are printed by then.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODULE FILE.png...\n", argv[0]);
        return 2;
    }
    const fsp_picture_api* api = pngref::loadModule(argv[1]);
    if (!api) {
        std::fprintf(stderr, "%s: no picture module\n", argv[1]);
        return 1;
    }
    constexpr int kRuns = 7;
    for (int a = 2; a < argc; ++a) {
        // A file that does not open gives an empty string here, so refusing it is left to decode.
        std::ifstream in(argv[a], std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto picture = pngref::decode(bytes);
        if (!picture || (picture->bitDepth != 8 && picture->bitDepth != 16)) {
            std::fprintf(stderr, "%s: not an 8- or 16-bit RGB(A) PNG\n", argv[a]);
            return 1;
        }
        // The first row's byte count stands for the whole picture: the rows are joined without
        // gaps, and the encoder finds row y at y * stride.
        const size_t stride = picture->rows.empty() ? 0 : picture->rows[0].size();
        std::vector<uint8_t> pixels;
        pixels.reserve(stride * picture->height);
        for (const auto& row : picture->rows) pixels.insert(pixels.end(), row.begin(), row.end());
        // The image only points into pixels, which must stay alive and unresized until both
        // encoders are done.
        const fsp_rgb_image image{picture->width,
                                  picture->height,
                                  static_cast<uint32_t>(picture->channels()),
                                  static_cast<uint32_t>(picture->bitDepth),
                                  stride,
                                  pixels.data()};

        std::vector<double> theirs, ours;
        size_t theirSize = 0, ourSize = 0;
        // The encoders take turns within one round, so a slow spell of the machine falls on both
        // rather than on one.
        for (int k = 0; k < kRuns; ++k) {
            auto t = std::chrono::steady_clock::now();
            const auto png = pngref::encode(image);
            if (!png) return 1;
            // The time is taken before the size is read, and below before the buffer is released,
            // so neither is counted.
            theirs.push_back(msSince(t));
            theirSize = png->size();
            fsp_png buffer{};
            t = std::chrono::steady_clock::now();
            if (api->encode_rgb(&image, &buffer) != FSP_OK) return 1;
            ours.push_back(msSince(t));
            ourSize = buffer.size;
            // The buffer came from the module and goes back to it in each round.
            api->release_png(&buffer);
        }
        // Sorted, the median of seven runs is at index 7 / 2 = 3, with three runs on either side.
        std::sort(theirs.begin(), theirs.end());
        std::sort(ours.begin(), ours.end());
        std::printf("%s: %ux%u, %d-bit: libpng %.1f ms, %zu B; ours %.1f ms, %zu B\n", argv[a], picture->width,
                    picture->height, picture->bitDepth, theirs[kRuns / 2], theirSize, ours[kRuns / 2], ourSize);
    }
    return 0;
}
