// zlib streams of compressed movie boxes, inflated by libdeflate or zlib,
// loaded only when a movie has one.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace movie {

// The most bytes a zlib stream of `size` inflated bytes takes, as any deflate
// encoder writes it: zlib's bound for any settings (fixed codes grow
// incompressible bytes by an eighth), stored blocks included. More than this
// is padding, empty blocks or a lie about the size.
constexpr uint64_t zlibBound(uint64_t size) { return size + ((size + 7) >> 3) + ((size + 63) >> 6) + 5 + 6; }

// Fills `out` with the stream's bytes from `offset` on; false when it cannot.
using StreamReader = std::function<bool(uint64_t offset, std::span<std::byte> out)>;

// Bytes made without being written first: an inflater writes them all
// before they are read, and pages never written cost no memory. Large ones
// come in huge pages where the system allows: a fault a 4 KiB page was most
// of the time a movie box of some MB took.
class Inflated {
public:
    Inflated() = default;
    // made() false when there is no memory for them.
    explicit Inflated(size_t size);
    Inflated(Inflated&& o) noexcept;
    Inflated& operator=(Inflated&& o) noexcept;
    ~Inflated();

    std::span<std::byte> bytes() { return {data_, size_}; }
    std::span<const std::byte> bytes() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    bool made() const { return data_ != nullptr; }

private:
    void* base_ = nullptr;  // the mapping, from which data_ is aligned
    size_t length_ = 0;
    std::byte* data_ = nullptr;
    size_t size_ = 0;
};

// The longest stream held whole for libdeflate: a compressed movie box of
// ten hours is about 1 MB; beyond, memory counts more than speed.
inline constexpr uint64_t kMaxWholeStream = uint64_t{8} << 20;

// Which library inflates: libdeflate where it is installed and the stream
// is small enough to hold whole, else zlib; or one of them alone (tests).
enum class Inflater { best, libdeflate, zlib };

// Inflates a zlib stream of `streamSize` bytes that must give exactly `size`
// bytes. The system's libdeflate.so.0 or libz.so.1 is opened on the first
// call: linking them would load them for every timecode answer, and a copy
// linked in would miss the distribution's fixes. libdeflate inflates 4 times
// as fast but only a stream held whole; zlib reads it a piece at a time, for
// streams past kMaxWholeStream and where libdeflate is missing.
// Unsupported when no inflater can be loaded, Invalid for a stream longer
// than zlibBound(size) or that does not inflate to `size` (cut short,
// corrupt, a wrong checksum), IO when the stream cannot be read.
Result<Inflated> inflateZlib(uint64_t streamSize, const StreamReader& read, uint64_t size, const char* boxPath,
                             Inflater use = Inflater::best);

}  // namespace movie
