#include "movie/inflate.h"

#include <algorithm>
#include <dlfcn.h>
#include <zlib.h>  // types only: the functions come from dlopen

namespace movie {

namespace {

struct Zlib {
    decltype(&::inflateInit_) init = nullptr;
    decltype(&::inflate) inflate = nullptr;
    decltype(&::inflateEnd) end = nullptr;
};

Zlib loadZlib() {
    // By soname through the loader's usual search, as a linked libz would be;
    // never closed, as nothing else is.
    Zlib z;
    void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return z;
    z.init = reinterpret_cast<decltype(z.init)>(::dlsym(lib, "inflateInit_"));
    z.inflate = reinterpret_cast<decltype(z.inflate)>(::dlsym(lib, "inflate"));
    z.end = reinterpret_cast<decltype(z.end)>(::dlsym(lib, "inflateEnd"));
    return z;
}

}  // namespace

Result<std::vector<std::byte>> inflateZlib(uint64_t streamSize, const StreamReader& read, uint64_t size,
                                           const char* boxPath) {
    static const Zlib zlib = loadZlib();
    if (!zlib.init || !zlib.inflate || !zlib.end) return Error{ErrorKind::Unsupported, boxPath};
    if (streamSize > zlibBound(size)) return Error{ErrorKind::Invalid, boxPath};
    z_stream z{};
    if (zlib.init(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
        return Error{ErrorKind::TooLarge, boxPath};
    struct End {
        const Zlib& zlib;
        z_stream& z;
        ~End() { zlib.end(&z); }
    } end{zlib, z};

    // The input a piece at a time, the output as it comes: neither costs
    // more than the bytes the stream really holds.
    constexpr size_t kPiece = size_t{256} << 10;
    std::vector<std::byte> in(static_cast<size_t>(std::min<uint64_t>(streamSize, kPiece)));
    std::vector<std::byte> out;
    out.reserve(static_cast<size_t>(size));
    uint64_t consumed = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (z.avail_in == 0) {
            if (consumed == streamSize) return Error{ErrorKind::Invalid, boxPath};  // ends early
            const auto piece = std::span(in).first(
                static_cast<size_t>(std::min<uint64_t>(streamSize - consumed, kPiece)));
            if (!read(consumed, piece)) return Error{ErrorKind::IO, boxPath};
            consumed += piece.size();
            z.next_in = reinterpret_cast<Bytef*>(piece.data());
            z.avail_in = static_cast<uInt>(piece.size());
        }
        const size_t before = out.size();
        if (before == size) {
            // Full: only the stream's end may follow.
            std::byte probe{};
            z.next_out = reinterpret_cast<Bytef*>(&probe);
            z.avail_out = 1;
            status = zlib.inflate(&z, Z_NO_FLUSH);
            if (z.avail_out == 0) return Error{ErrorKind::Invalid, boxPath};
        } else {
            out.resize(static_cast<size_t>(std::min<uint64_t>(size, before + kPiece)));
            z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            z.avail_out = static_cast<uInt>(out.size() - before);
            status = zlib.inflate(&z, Z_NO_FLUSH);
            out.resize(out.size() - z.avail_out);
        }
        if (status == Z_BUF_ERROR) status = Z_OK;  // no progress this round: more input, or more room
    }
    if (status != Z_STREAM_END || out.size() != size) return Error{ErrorKind::Invalid, boxPath};
    return out;
}

}  // namespace movie
