/*
 * Turns a zlib stream, fetched through the caller's read function, into a block of memory of
 * exactly the size asked for. The first inflateZlib call looks up both libraries' functions and
 * keeps them for later calls; each call then checks the stream's length and picks one library. One
 * path holds the whole stream in memory, the other feeds it through a small reused buffer. Both
 * write into an anonymous mapping that its owner unmaps, and hand it back only once the stream has
 * ended at that size.
 */
#include "movie/inflate.h"

#include <algorithm>
#include <dlfcn.h>
#include <libdeflate.h>  // types only, as zlib's: the functions come from dlopen
#include <limits>
#include <sys/mman.h>
#include <utility>
#include <zlib.h>

namespace movie {

namespace {
// Both the size from which huge pages are asked for and the alignment they need; the masks below
// rely on it being a power of two.
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

Inflated::Inflated(size_t size) : size_(size) {
    // One page at least, so that even no bytes have an address.
    const bool huge = size >= kHugePage;
    // The extra 2 MiB leaves room to move the start up to a boundary: 3 MiB maps 5 MiB, and if
    // that begins 1 MiB past a boundary, the start moves up 1 MiB and 4 MiB remain.
    length_ = std::max<size_t>(size, 1) + (huge ? kHugePage : 0);
    base_ = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) {
        base_ = nullptr;
        size_ = length_ = 0;
        return;
    }
    auto at = reinterpret_cast<uintptr_t>(base_);
    if (huge) {
        // Rounds up to the next boundary, or stays when already on one. Only whole huge pages are
        // advised: of 5 MiB the first 4, the rest staying on ordinary pages.
        at = (at + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
        ::madvise(reinterpret_cast<void*>(at), size & ~(kHugePage - 1), MADV_HUGEPAGE);  // advice only
    }
    data_ = reinterpret_cast<std::byte*>(at);
}

Inflated::Inflated(Inflated&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      length_(std::exchange(o.length_, 0)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

Inflated& Inflated::operator=(Inflated&& o) noexcept {
    if (this != &o) {
        // Takes the old mapping so that it is unmapped at the end of this block. Without the self
        // check, assigning an object to itself would lose its bytes here.
        Inflated old(std::move(*this));
        base_ = std::exchange(o.base_, nullptr);
        length_ = std::exchange(o.length_, 0);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Inflated::~Inflated() {
    // Unmaps from base_ over length_, as data_ may lie past the mapping's start and size_ is less
    // than its length.
    if (base_) ::munmap(base_, length_);
}

namespace {

// By soname through the loader's usual search, as a linked library would be;
// never closed, as nothing else is.
void* openLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

template <typename F>
void symbol(void* lib, const char* name, F& f) {
    // A missing library and a missing function both end as null, which loaded() tests before any
    // pointer is called.
    f = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

struct Zlib {
    // inflateInit is a macro in zlib.h, so the function behind it is looked up, and the caller
    // passes the version and struct size itself.
    decltype(&::inflateInit_) init = nullptr;
    decltype(&::inflate) inflate = nullptr;
    decltype(&::inflateEnd) end = nullptr;
    bool loaded() const { return init && inflate && end; }
};

Zlib loadZlib() {
    Zlib z;
    void* lib = openLibrary("libz.so.1");
    symbol(lib, "inflateInit_", z.init);
    symbol(lib, "inflate", z.inflate);
    symbol(lib, "inflateEnd", z.end);
    return z;
}

struct Libdeflate {
    decltype(&::libdeflate_alloc_decompressor) alloc = nullptr;
    decltype(&::libdeflate_zlib_decompress) decompress = nullptr;
    decltype(&::libdeflate_free_decompressor) free = nullptr;
    bool loaded() const { return alloc && decompress && free; }
};

Libdeflate loadLibdeflate() {
    Libdeflate d;
    void* lib = openLibrary("libdeflate.so.0");
    symbol(lib, "libdeflate_alloc_decompressor", d.alloc);
    symbol(lib, "libdeflate_zlib_decompress", d.decompress);
    symbol(lib, "libdeflate_free_decompressor", d.free);
    return d;
}

// The whole stream in one buffer, not cleared: the read fills it.
Result<Inflated> withLibdeflate(const Libdeflate& d, uint64_t streamSize, const StreamReader& read, uint64_t size,
                                const char* boxPath) {
    Inflated in(static_cast<size_t>(streamSize));
    Inflated out(static_cast<size_t>(size));
    if (!in.made() || !out.made()) return Error{ErrorKind::TooLarge, boxPath};
    // Read before the decompressor is allocated, so a failed read has nothing to free.
    if (!read(0, in.bytes())) return Error{ErrorKind::IO, boxPath};
    struct libdeflate_decompressor* inflater = d.alloc();
    if (!inflater) return Error{ErrorKind::TooLarge, boxPath};
    // Without a count of bytes written, anything but exactly `size` fails.
    const libdeflate_result r = d.decompress(inflater, in.bytes().data(), in.bytes().size(), out.bytes().data(),
                                             out.bytes().size(), nullptr);
    d.free(inflater);
    if (r != LIBDEFLATE_SUCCESS) return Error{ErrorKind::Invalid, boxPath};
    return out;
}

Result<Inflated> withZlib(const Zlib& zlib, uint64_t streamSize, const StreamReader& read, uint64_t size,
                          const char* boxPath) {
    z_stream z{};
    if (zlib.init(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
        return Error{ErrorKind::TooLarge, boxPath};
    // Made only after init succeeded, so every return below frees zlib's state.
    struct End {
        const Zlib& zlib;
        z_stream& z;
        ~End() { zlib.end(&z); }
    } end{zlib, z};

    // The input a piece at a time, the output where it ends: neither costs
    // more than the bytes the stream really holds.
    constexpr size_t kPiece = size_t{256} << 10;
    Inflated in(static_cast<size_t>(std::min<uint64_t>(streamSize, kPiece)));
    Inflated out(static_cast<size_t>(size));
    if (!in.made() || !out.made()) return Error{ErrorKind::TooLarge, boxPath};
    // `consumed` counts bytes read into `in`, which zlib may not have used yet; `written` counts
    // inflated bytes.
    uint64_t consumed = 0, written = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (z.avail_in == 0) {
            if (consumed == streamSize) return Error{ErrorKind::Invalid, boxPath};  // ends early
            // The buffer is refilled only once zlib has used it up. A 600 KiB stream comes as 256,
            // 256 and 88 KiB.
            const auto piece = in.bytes().first(
                static_cast<size_t>(std::min<uint64_t>(streamSize - consumed, kPiece)));
            if (!read(consumed, piece)) return Error{ErrorKind::IO, boxPath};
            consumed += piece.size();
            z.next_in = reinterpret_cast<Bytef*>(piece.data());
            z.avail_in = static_cast<uInt>(piece.size());
        }
        if (written == size) {
            // Full: only the stream's end may follow.
            std::byte probe{};
            // With all output written, zlib may still have the end marker and checksum to read, so
            // it is called again with one spare byte; a stream that fills it is too long. A `size`
            // of 0 starts here.
            z.next_out = reinterpret_cast<Bytef*>(&probe);
            z.avail_out = 1;
            status = zlib.inflate(&z, Z_NO_FLUSH);
            if (z.avail_out == 0) return Error{ErrorKind::Invalid, boxPath};
        } else {
            // avail_out is narrower than `size` may be, so a larger output is offered in several
            // rounds.
            const uInt room = static_cast<uInt>(
                std::min<uint64_t>(size - written, std::numeric_limits<uInt>::max()));
            z.next_out = reinterpret_cast<Bytef*>(out.bytes().data() + written);
            z.avail_out = room;
            status = zlib.inflate(&z, Z_NO_FLUSH);
            written += room - z.avail_out;
        }
        if (status == Z_BUF_ERROR) status = Z_OK;  // no progress this round: more input, or more room
    }
    if (status != Z_STREAM_END || written != size) return Error{ErrorKind::Invalid, boxPath};
    return out;
}

}  // namespace

Result<Inflated> inflateZlib(uint64_t streamSize, const StreamReader& read, uint64_t size, const char* boxPath,
                             Inflater use) {
    static const Libdeflate libdeflate = loadLibdeflate();
    static const Zlib zlib = loadZlib();
    // Checked before any buffer is made, so the stream's length is bounded by `size`: for 1000
    // bytes, 1000 + 125 + 16 + 11 = 1152 at most.
    if (streamSize > zlibBound(size)) return Error{ErrorKind::Invalid, boxPath};
    // Without zlib, a stream past kMaxWholeStream is held whole too, rather than refused.
    const bool whole = streamSize <= kMaxWholeStream || !zlib.loaded();
    if (use != Inflater::zlib && libdeflate.loaded() && (use == Inflater::libdeflate || whole))
        return withLibdeflate(libdeflate, streamSize, read, size, boxPath);
    if (use != Inflater::libdeflate && zlib.loaded()) return withZlib(zlib, streamSize, read, size, boxPath);
    // Also reached when the one library asked for by `use` did not load, even if the other did.
    return Error{ErrorKind::Unsupported, boxPath};
}

}  // namespace movie
