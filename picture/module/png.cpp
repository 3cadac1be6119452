// PNG encoding in parallel strips, over zlib.
//
// Why not a PNG library: libpng and libspng filter and deflate on one thread,
// and a 1080p frame is 6 MB of RGB (12 MB at 16 bits): 75-280 ms with libpng,
// the largest part of a grab. None in Debian compresses in parallel. So the
// rows are cut into strips that are filtered and deflated side by side, as
// pigz does: each strip is a run of raw deflate blocks primed with the 32 KiB
// before it and ended on a byte boundary by a sync flush, and the pieces are
// joined into one zlib stream whose Adler-32 is combined from theirs.
//
// The settings are libpng's defaults but for deflate's: the filtered
// strategy, and for each row the filter whose output has the smallest sum of
// absolute values (as signed bytes), the first such on a tie; then, strip by
// strip, run-length matches alone, zlib's level 4 or its level 6 (libpng's),
// as the strip's first rows show them to do (StripEncoder). Against
// libpng's sizes: -2.2 to +1 % on the bench's video pictures, within 2.5 %
// on gradients and drawn pictures, 5 % on a fractal; up to 7 % where a
// picture compresses to a few tens of KB, and the seams between strips
// weigh.
#include "picture/module/png.h"

#include "picture/module/decode.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace picture_module {
namespace {

constexpr size_t kWindow = 32768;  // deflate's reach back
// Small strips keep the last to finish, and so the whole encode, short; each
// seam costs a few bytes.
constexpr size_t kStripBytes = 1 << 17;
constexpr unsigned kMaxStrips = 64;
constexpr unsigned kMaxThreads = 8;    // 1080p at 16 bits: 8 ran 5x faster than 1
constexpr size_t kMaxChunk = 1 << 20;  // IDAT payload per chunk

// The pixel loops. gcc (the build) adds an AVX2 clone of the row filter
// beside the baseline one. clang (the fuzz build) leaves them out of its
// coverage instrumentation, under which they branch on every byte, ran a
// thousand times slower and taught the fuzzer nothing; it will not combine
// that with clones.
#if defined(__clang__)
#define PIXEL_LOOP __attribute__((no_sanitize("coverage")))
#define FILTER_ROW PIXEL_LOOP
#else
#define PIXEL_LOOP
#define FILTER_ROW __attribute__((target_clones("avx2", "default")))
#endif

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilterCount };

// What libpng's heuristic weighs: the bytes' distances from 0 as signed
// values, summed. For a signed byte v that is |(v ^ 0x80) - 0x80| of
// unsigned ones, which psadbw sums sixteen at a time. Left to the
// vectoriser, which widened each byte to 32 bits for them, a row's filters
// took twice as long.
PIXEL_LOOP inline uint64_t weight(const uint8_t* p, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), bias);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(v, bias));
    }
    total = static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < n; ++i) {
        const int v = static_cast<int8_t>(p[i]);
        total += static_cast<uint64_t>(v < 0 ? -v : v);
    }
    return total;
}

// Filters one row of `n` bytes (`bpp` per pixel; `prev` the row above, or
// zeros) into out[0] (the filter type) and out[1..n]. `scratch` holds four
// rows of n bytes. Each filter is its own branch-free loop so that the
// compiler vectorises it (see CMakeLists.txt): the filters took as long as
// the deflate until they were.
FILTER_ROW void filterRow(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t n, size_t bpp,
                          uint8_t* __restrict scratch, uint8_t* __restrict out) {
    uint8_t* __restrict sub = scratch;
    uint8_t* __restrict up = scratch + n;
    uint8_t* __restrict average = scratch + 2 * n;
    uint8_t* __restrict paeth = scratch + 3 * n;
    const size_t lead = std::min(bpp, n);
    // The first pixel has no left neighbour: 0 for it, and the Paeth
    // predictor is then the byte above.
    for (size_t i = 0; i < lead; ++i) {
        sub[i] = cur[i];
        average[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
        paeth[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    }
    for (size_t i = lead; i < n; ++i) sub[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
    for (size_t i = 0; i < n; ++i) up[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    for (size_t i = lead; i < n; ++i) average[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
    // In 16 bits, which the vectoriser packs twice as many of as ints.
    for (size_t i = lead; i < n; ++i) {
        const int16_t a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        int16_t pa = static_cast<int16_t>(b - c), pb = static_cast<int16_t>(a - c),
                pc = static_cast<int16_t>(a + b - 2 * c);
        pa = static_cast<int16_t>(pa < 0 ? -pa : pa);
        pb = static_cast<int16_t>(pb < 0 ? -pb : pb);
        pc = static_cast<int16_t>(pc < 0 ? -pc : pc);
        const int16_t predictor = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
        paeth[i] = static_cast<uint8_t>(cur[i] - predictor);
    }

    const uint8_t* candidates[kFilterCount] = {cur, sub, up, average, paeth};
    int best = kNone;
    uint64_t bestWeight = UINT64_MAX;
    for (int k = 0; k < kFilterCount; ++k) {
        const uint64_t w = weight(candidates[k], n);
        if (w < bestWeight) {
            bestWeight = w;
            best = k;
        }
    }
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, candidates[best], n);
}

struct Strip {
    uint32_t first = 0, end = 0;  // rows [first, end)
    std::unique_ptr<uint8_t[]> out;
    size_t outSize = 0;
    uLong adler = 1;  // of the strip's filtered bytes
    size_t rawSize = 0;
    bool ok = false;
};

// Which strips' rows are RGB yet. Each strip's worker converts the strip's
// own rows; the rows above it, which its filters and dictionary read, are
// its neighbours', so it waits for those. A picture whose height the
// scaler's bands cannot divide is converted whole, with the first strip.
class Conversion {
public:
    Conversion(const std::vector<Strip>& strips, bool whole)
        : strips_(strips), state_(strips.size(), kPending), whole_(whole) {}

    // Converts strip k's share with `converter` and says so.
    void convert(unsigned k, RowConverter& converter) noexcept {
        bool ok = false;
        try {
            if (!whole_) ok = converter.convert(strips_[k].first, strips_[k].end);
            else if (k == 0) ok = converter.convert(0, strips_.back().end);
        } catch (...) {
        }
        if (whole_ && k != 0) return;
        std::lock_guard lock(mutex_);
        if (whole_) std::fill(state_.begin(), state_.end(), ok ? kDone : kFailed);
        else state_[k] = ok ? kDone : kFailed;
        changed_.notify_all();
    }

    // Waits until rows [first, end) are RGB; false if their conversion failed.
    bool ready(uint32_t first, uint32_t end) {
        unsigned j = 0;
        while (strips_[j].end <= first) ++j;
        std::unique_lock lock(mutex_);
        for (; j < strips_.size() && strips_[j].first < end; ++j) {
            changed_.wait(lock, [&] { return state_[j] != kPending; });
            if (state_[j] == kFailed) return false;
        }
        return true;
    }

private:
    enum State : uint8_t { kPending, kDone, kFailed };
    const std::vector<Strip>& strips_;
    std::vector<State> state_;
    const bool whole_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// One worker's tools, made once and reused for every strip it takes: the
// deflate states alone are some 270 KB each, and fresh pages are dear here.
//
// How a strip is deflated follows from its first rows, deflated in the ways
// it may take: run-length matches alone (Z_RLE), zlib's level 4 and its
// level 6 (libpng's). On camera noise, JPEG-like and video pictures the runs
// come out within 3 % of level 6, three to six times as fast: then the strip
// is all runs, and most strips are decided so on their first row, against
// level 6 alone. Otherwise level 4 is tried on those rows too, and taken
// where it is within 8 % of level 6 (noisy 16-bit pictures, where level 6
// costs twice as much for a few per cent); on smooth gradients and drawn
// pictures it can come out larger than the runs, and level 6 is taken
// (deciding at level 4 alone, a 1080p gradient had come out twice libpng's
// size). The choice follows from the strip's own bytes: the same file on
// any machine.
class StripEncoder {
public:
    explicit StripEncoder(const PngSource& image)
        : image_(image),
          bpp_(size_t{image.channels} * (image.bitDepth / 8)),
          n_(size_t{image.width} * bpp_),
          dictRows_(static_cast<uint32_t>((kWindow + n_) / (n_ + 1))),
          zeros_(new uint8_t[n_]()),
          scratch_(new uint8_t[4 * n_]),
          row_(new uint8_t[n_ + 1]),
          dict_(new uint8_t[size_t{dictRows_} * (n_ + 1)]) {
        ready_[kRuns] = deflateInit2(&zs_[kRuns], 6, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK;
        ready_[kLevel4] = deflateInit2(&zs_[kLevel4], 4, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK;
        ready_[kLevel6] = deflateInit2(&zs_[kLevel6], 6, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK;
    }
    ~StripEncoder() {
        for (int k = 0; k < kWays; ++k)
            if (ready_[k]) deflateEnd(&zs_[k]);
    }
    StripEncoder(const StripEncoder&) = delete;
    StripEncoder& operator=(const StripEncoder&) = delete;

    void encode(Strip& s, bool last, Conversion& rows) {
        s.ok = false;
        for (int k = 0; k < kWays; ++k)
            if (!ready_[k]) return;
        // The row above the dictionary's is the first that filtering reads.
        const uint32_t above = std::min(s.first, dictRows_ + 1);
        if (!rows.ready(s.first - above, s.end)) return;
        s.ok = compress(s, last);
    }

private:
    enum Way { kRuns, kLevel4, kLevel6, kWays };
    // The rows the choice is made on: a 32nd of the strip (a row at least),
    // where runs as good as level 6 settle it; otherwise 12 KiB at least,
    // below which a block's code tables weigh more than its contents (a
    // drawn 1080p picture came out 2 % larger, decided on one row).
    static constexpr uint32_t kProbeShare = 32;
    static constexpr size_t kProbeBytes = 12 << 10;
    // Runs within 3 % of level 6, level 4 within 8 % of it, in per cent.
    static constexpr uint64_t kRunsSlack = 103, kLevel4Slack = 108;
    // The way taken goes on from those rows where they came to a 32nd of
    // their size or more; otherwise it starts over.
    static constexpr uint64_t kRestartRatio = 32;

    const uint8_t* pixels(uint32_t y) const { return image_.rows + size_t{y} * image_.stride; }

    void filter(uint32_t y, uint8_t* out) {
        filterRow(pixels(y), y ? pixels(y - 1) : zeros_.get(), n_, bpp_, scratch_.get(), out);
    }

    // Each stream starts from the filtered rows just above the strip, as the
    // decoder will have them in its window, refiltered here rather than
    // waited for, once a strip. Runs reach back one byte only, so that is
    // all they get.
    bool prime(uint32_t first, int way) {
        if (deflateReset(&zs_[way]) != Z_OK) return false;
        const size_t rowBytes = n_ + 1;
        const uint32_t rows = std::min(first, dictRows_);
        if (rows == 0) return true;
        if (dictFor_ != first) {
            for (uint32_t k = 0; k < rows; ++k) filter(first - rows + k, dict_.get() + k * rowBytes);
            dictFor_ = first;
        }
        const size_t size = rows * rowBytes;
        const size_t used = way == kRuns ? 1 : std::min(size, kWindow);
        return deflateSetDictionary(&zs_[way], dict_.get() + (size - used), static_cast<uInt>(used)) == Z_OK;
    }

    // Bits written so far, those held back included.
    static uint64_t bitsOut(z_stream& zs, size_t capacity) {
        unsigned pending = 0;
        int bits = 0;
        if (deflatePending(&zs, &pending, &bits) != Z_OK) return UINT64_MAX;
        return 8 * (uint64_t{capacity - zs.avail_out} + pending) + static_cast<uint64_t>(bits);
    }

    bool compress(Strip& s, bool last) {
        const size_t rowBytes = n_ + 1;
        const uint32_t rows = s.end - s.first;
        s.rawSize = size_t{rows} * rowBytes;
        // The bound, plus the ends of the blocks that the choice was made on
        // and the sync flush's empty stored block; pages that are never
        // written are never touched.
        const size_t capacity = deflateBound(&zs_[kLevel6], static_cast<uLong>(s.rawSize)) + 64;
        std::unique_ptr<uint8_t[]> out[kWays];
        bool tried[kWays] = {}, measured[kWays] = {};
        uint64_t bits[kWays] = {};
        s.adler = adler32(0, nullptr, 0);
        uint32_t y = s.first;  // rows before it are counted into s.adler
        // Row y filtered into row_ and counted into the strip's checksum.
        auto next = [&] {
            filter(y, row_.get());
            s.adler = adler32(s.adler, row_.get(), static_cast<uInt>(rowBytes));
        };
        auto feed = [&](int way) {
            z_stream& zs = zs_[way];
            zs.next_in = row_.get();
            zs.avail_in = static_cast<uInt>(rowBytes);
            measured[way] = false;
            return deflate(&zs, Z_NO_FLUSH) == Z_OK && zs.avail_in == 0;
        };
        // A way from the strip's first row up to y.
        auto start = [&](int way) {
            if (!out[way]) out[way].reset(new uint8_t[capacity]);
            zs_[way].next_out = out[way].get();
            zs_[way].avail_out = static_cast<uInt>(capacity);
            if (!prime(s.first, way)) return false;
            for (uint32_t r = s.first; r < y; ++r) {
                filter(r, row_.get());
                if (!feed(way)) return false;
            }
            return true;
        };
        // The ways tried, on to row `to`, and their bits so far in ended
        // blocks, so that the sizes are the streams' own.
        auto tryTo = [&](uint32_t to) {
            for (; y < to; ++y) {
                next();
                for (int k = 0; k < kWays; ++k)
                    if (tried[k] && !feed(k)) return false;
            }
            // A block ended with nothing new after it would be an error.
            for (int k = 0; k < kWays; ++k) {
                if (!tried[k] || measured[k]) continue;
                if (deflate(&zs_[k], Z_BLOCK) != Z_OK) return false;
                bits[k] = bitsOut(zs_[k], capacity);
                if (bits[k] == UINT64_MAX) return false;
                measured[k] = true;
            }
            return true;
        };
        auto runsWin = [&] { return bits[kRuns] * 100 <= bits[kLevel6] * kRunsSlack; };

        tried[kRuns] = tried[kLevel6] = true;
        if (!start(kRuns) || !start(kLevel6) || !tryTo(s.first + std::max(1u, rows / kProbeShare))) return false;
        int way = kRuns;
        if (!runsWin()) {
            const auto probe = static_cast<uint32_t>(
                std::min<size_t>(rows,
                                 std::max<size_t>(rows / kProbeShare, (kProbeBytes + rowBytes - 1) / rowBytes)));
            tried[kLevel4] = true;
            if (!start(kLevel4) || !tryTo(std::max(y, s.first + probe))) return false;
            way = runsWin() ? kRuns : bits[kLevel4] * 100 <= bits[kLevel6] * kLevel4Slack ? kLevel4 : kLevel6;
        }
        // Runs start over, and matches whose first rows came to little: the
        // strip would otherwise be cut in two blocks, and on a picture that
        // compresses 100:1 a block's code tables cost more than its first
        // rows.
        if ((way == kRuns || bits[way] * kRestartRatio < 8 * uint64_t{y - s.first} * rowBytes) && !start(way))
            return false;
        for (; y < s.end; ++y) {
            next();
            if (!feed(way)) return false;
        }
        z_stream& zs = zs_[way];
        const int end = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (last ? end != Z_STREAM_END : (end != Z_OK || zs.avail_out == 0)) return false;
        s.outSize = capacity - zs.avail_out;
        s.out = std::move(out[way]);
        return true;
    }

    const PngSource& image_;
    const size_t bpp_, n_;
    const uint32_t dictRows_;  // enough rows to fill deflate's window
    std::unique_ptr<uint8_t[]> zeros_, scratch_, row_, dict_;
    uint32_t dictFor_ = 0;  // the strip whose dictionary dict_ holds; none is at 0
    z_stream zs_[kWays]{};
    bool ready_[kWays] = {};
};

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// A run of bytes that the output is put together from.
struct Piece {
    const uint8_t* data;
    size_t size;
};

// The output, appended to within the capacity it was made with; malloc'd, as
// releaseBuffer frees it.
class Out {
public:
    explicit Out(size_t capacity) : data_(static_cast<uint8_t*>(std::malloc(capacity))) {}
    ~Out() { std::free(data_); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    bool ok() const { return data_ != nullptr; }
    void put(const void* p, size_t n) {
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void put32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    void chunk(const char type[4], const uint8_t* body, size_t n) {
        uLong crc = chunkStart(type, n);
        if (n) crc = putCounted(crc, body, n);
        put32(static_cast<uint32_t>(crc));
    }
    // A chunk's length and type; its body follows, then its CRC.
    uLong chunkStart(const char type[4], size_t n) {
        put32(static_cast<uint32_t>(n));
        put(type, 4);
        return crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    }
    uLong putCounted(uLong crc, const uint8_t* p, size_t n) {
        put(p, n);
        return crc32(crc, p, static_cast<uInt>(n));
    }
    uint8_t* release() {
        uint8_t* d = data_;
        data_ = nullptr;
        return d;
    }
    size_t size() const { return size_; }

private:
    uint8_t* data_;
    size_t size_ = 0;
};

}  // namespace

int writePNG(const PngSource& image, fsp_png* out) {
    *out = fsp_png{};
    if (!image.rows || image.width == 0 || image.height == 0 || (image.channels != 3 && image.channels != 4) ||
        (image.bitDepth != 8 && image.bitDepth != 16))
        return FSP_BAD_INPUT;
    constexpr uint32_t kMaxSide = 0x7fffffff;
    if (image.width > kMaxSide || image.height > kMaxSide) return FSP_BAD_INPUT;
    const size_t rowBytes = size_t{image.width} * image.channels * (image.bitDepth / 8);
    // zlib counts a strip's bytes in 32 bits.
    if (image.stride < rowBytes || rowBytes + 1 > (size_t{1} << 30)) return FSP_BAD_INPUT;
    const size_t total = (rowBytes + 1) * image.height;

    // The strips follow from the picture alone, so it gives the same bytes on
    // any machine; the cores only decide how many run at once. They start on
    // multiples of the scaler's alignment.
    const uint32_t align = std::max(1u, rowAlignment(image.decoded));
    const auto strips = static_cast<unsigned>(std::clamp<size_t>(std::min<size_t>(total / kStripBytes, kMaxStrips),
                                                                 1, std::max(1u, image.height / align)));
    std::vector<Strip> parts(strips);
    for (unsigned k = 0; k < strips; ++k) {
        parts[k].first = static_cast<uint32_t>(uint64_t{image.height} * k / strips / align * align);
        if (k) parts[k - 1].end = parts[k].first;
    }
    parts.back().end = image.height;
    for (const Strip& p : parts)
        if (size_t{p.end - p.first} * (rowBytes + 1) > (size_t{1} << 31)) return FSP_BAD_INPUT;
    Conversion rows(parts, strips > 1 && image.height % align != 0);

    // Taken in row order. A worker that cannot get its memory leaves the
    // strips to the others.
    std::atomic<unsigned> next{0};
    auto work = [&]() noexcept {
        try {
            RowConverter converter(image.decoded);
            StripEncoder encoder(image);
            for (unsigned k; (k = next.fetch_add(1)) < strips;) {
                rows.convert(k, converter);
                try {
                    encoder.encode(parts[k], k == strips - 1, rows);
                } catch (const std::bad_alloc&) {
                    parts[k].ok = false;
                }
            }
        } catch (const std::bad_alloc&) {
        }
    };
    std::vector<std::thread> threads;
    const unsigned helpers = std::min({usableCores(), kMaxThreads, strips}) - 1;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer hands, the same work
        }
    }
    work();
    for (std::thread& t : threads) t.join();

    size_t stream = 2 + 4;
    uLong adler = parts[0].adler;
    for (unsigned k = 0; k < strips; ++k) {
        if (!parts[k].ok) return FSP_ENCODE;
        stream += parts[k].outSize;
        if (k) adler = adler32_combine(adler, parts[k].adler, static_cast<z_off_t>(parts[k].rawSize));
    }
    // One zlib stream: header (deflate, 32 KiB window, a fast level), the
    // strips, the Adler-32 of the whole; cut into IDAT chunks as it is copied
    // from the strips, so that it is never put together in a buffer of its own.
    const uint8_t header[2] = {0x78, 0x5e};
    uint8_t trailer[4];
    for (int b = 0; b < 4; ++b) trailer[b] = static_cast<uint8_t>(adler >> (24 - 8 * b));
    std::vector<Piece> pieces{{header, sizeof header}};
    for (const Strip& s : parts) pieces.push_back({s.out.get(), s.outSize});
    pieces.push_back({trailer, sizeof trailer});

    const size_t chunks = (stream + kMaxChunk - 1) / kMaxChunk;
    Out png(8 + (12 + 13) + stream + 12 * chunks + 12);
    if (!png.ok()) return FSP_NO_MEMORY;
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.put(kSignature, sizeof kSignature);
    uint8_t ihdr[13];
    const uint32_t dims[2] = {image.width, image.height};
    for (int d = 0; d < 2; ++d)
        for (int b = 0; b < 4; ++b) ihdr[4 * d + b] = static_cast<uint8_t>(dims[d] >> (24 - 8 * b));
    ihdr[8] = static_cast<uint8_t>(image.bitDepth);
    ihdr[9] = image.channels == 4 ? 6 : 2;  // RGB with alpha, RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0;     // deflate, adaptive filters, not interlaced
    png.chunk("IHDR", ihdr, sizeof ihdr);
    size_t piece = 0, within = 0;
    for (size_t off = 0; off < stream; off += kMaxChunk) {
        const size_t n = std::min(kMaxChunk, stream - off);
        uLong crc = png.chunkStart("IDAT", n);
        for (size_t left = n; left > 0;) {
            const size_t take = std::min(left, pieces[piece].size - within);
            crc = png.putCounted(crc, pieces[piece].data + within, take);
            left -= take;
            within += take;
            if (within == pieces[piece].size) {
                ++piece;
                within = 0;
            }
        }
        png.put32(static_cast<uint32_t>(crc));
    }
    png.chunk("IEND", nullptr, 0);

    out->size = png.size();
    out->data = png.release();
    out->opaque = const_cast<uint8_t*>(out->data);
    return FSP_OK;
}

void releasePNG(fsp_png* png) {
    if (!png) return;
    std::free(png->opaque);
    *png = fsp_png{};
}

}  // namespace picture_module
