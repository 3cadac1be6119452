#include "movie/inflate.h"

#include <dlfcn.h>
#include <zlib.h>  // types only: the function comes from dlopen

namespace movie {

namespace {

using Uncompress = decltype(&::uncompress);

Uncompress loadUncompress() {
    // By soname through the loader's usual search, as a linked libz would be;
    // never closed, as nothing else is.
    void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    return reinterpret_cast<Uncompress>(::dlsym(lib, "uncompress"));
}

}  // namespace

Result<std::vector<std::byte>> inflateZlib(std::span<const std::byte> stream, uint64_t size, const char* boxPath) {
    static const Uncompress uncompress = loadUncompress();
    if (!uncompress) return Error{ErrorKind::Unsupported, boxPath};
    std::vector<std::byte> out(static_cast<size_t>(size));
    uLongf length = uLongf(size);
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(stream.data()),
                   uLong(stream.size())) != Z_OK ||
        length != size)
        return Error{ErrorKind::Invalid, boxPath};
    return out;
}

}  // namespace movie
