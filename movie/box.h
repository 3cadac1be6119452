// Box headers and a bounded cursor over box payloads. Every rule about box
// headers lives in readBoxHeader; every payload read goes through Reader, which
// can never step past the bytes it was given.
#pragma once

#include "base/error.h"
#include "base/file.h"
#include "movie/fourcc.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace movie {

inline constexpr uint64_t kBoxHeaderSize = 8;        // u32 size + u32 type
inline constexpr uint64_t kLargeBoxHeaderSize = 16;  // size == 1: a u64 size follows the type

struct BoxHeader {
    uint32_t type = 0;
    uint64_t offset = 0;  // first byte of the box
    uint64_t headerSize = 0;
    uint64_t size = 0;  // the whole box, header included

    uint64_t payloadOffset() const { return offset + headerSize; }
    uint64_t payloadSize() const { return size - headerSize; }
    uint64_t end() const { return offset + size; }
};

// The header of the box at `offset` in a parent whose payload ends at `parentEnd`.
// Size 0 runs to the end of the parent; a box smaller than its header or larger
// than what is left of its parent is rejected, not clamped. nullopt also when
// fewer than 8 bytes are left (the end of the parent, or trailing padding).
std::optional<BoxHeader> readBoxHeader(const File& file, uint64_t offset, uint64_t parentEnd);
// The same rules over bytes in memory: the box at `offset` of `parent`, offsets
// counted from parent's first byte.
std::optional<BoxHeader> readBoxHeader(std::span<const std::byte> parent, uint64_t offset);
// And over the first bytes of a box (8, or 16 where there are that many) that
// starts at `offset` with `left` bytes to the end of its parent.
std::optional<BoxHeader> boxHeaderAt(std::span<const std::byte> first, uint64_t offset, uint64_t left);

// "moov", or hex for types that are not printable.
std::string fourccText(uint32_t type);

// A cursor over bytes read from one box; every read is checked against what is
// left, and a failed read leaves the cursor where it was.
class Reader {
public:
    explicit Reader(std::span<const std::byte> data) : data_(data) {}

    size_t remaining() const { return data_.size() - pos_; }
    size_t position() const { return pos_; }

    // Inline, each a bounds check and a load: the fragment walk reads some
    // 20 fields a fragment.
    [[nodiscard]] bool u8(uint8_t& v) { return read(v); }
    [[nodiscard]] bool u16(uint16_t& v) { return read(v); }
    [[nodiscard]] bool u32(uint32_t& v) { return read(v); }
    [[nodiscard]] bool u64(uint64_t& v) { return read(v); }
    [[nodiscard]] bool i32(int32_t& v) { return read(v); }
    [[nodiscard]] bool i64(int64_t& v) { return read(v); }
    [[nodiscard]] bool skip(size_t n) {
        if (n > remaining()) return false;
        pos_ += n;
        return true;
    }
    // A reader over the next n bytes, which this one passes over.
    [[nodiscard]] std::optional<Reader> take(size_t n);

private:
    template <typename T>
    [[nodiscard]] bool read(T& v) {
        if (sizeof(T) > remaining()) return false;
        std::make_unsigned_t<T> x;
        std::memcpy(&x, data_.data() + pos_, sizeof(T));
        if constexpr (sizeof(T) == 2) x = __builtin_bswap16(x);
        if constexpr (sizeof(T) == 4) x = __builtin_bswap32(x);
        if constexpr (sizeof(T) == 8) x = __builtin_bswap64(x);
        v = static_cast<T>(x);
        pos_ += sizeof(T);
        return true;
    }
    std::span<const std::byte> data_;
    size_t pos_ = 0;
};

// The common case of those rules, inline: a compact header (a 32-bit size
// of at least 8) that fits in the `left` bytes to its parent's end, from
// its first 8 bytes at `first`; false for any other, which they judge.
inline bool compactBoxHeader(const std::byte* first, uint64_t offset, uint64_t left, BoxHeader& h) {
    uint32_t size32, type;
    std::memcpy(&size32, first, 4);
    std::memcpy(&type, first + 4, 4);
    const uint64_t size = __builtin_bswap32(size32);
    // 8 <= size <= left, in one test (left is at least 8)
    if (size - kBoxHeaderSize > left - kBoxHeaderSize) return false;
    h = BoxHeader{__builtin_bswap32(type), offset, kBoxHeaderSize, size};
    return true;
}

// readBoxHeader over a payload in memory, for a child with at least 8 bytes
// left (false where it fails): a compact header inline (the fragment walk
// meets some 25 boxes a fragment), a large, open-ended or bad one the full way.
inline bool childBoxAt(std::span<const std::byte> payload, uint64_t offset, BoxHeader& child) {
    if (compactBoxHeader(payload.data() + offset, offset, payload.size() - offset, child)) return true;
    const std::optional<BoxHeader> h = readBoxHeader(payload, offset);
    if (h) child = *h;
    return h.has_value();
}

// Walks the boxes of a container payload in memory, at most `maxChildren` of
// them: visit(header, payload bytes) returns a Status, and a failed one ends the
// walk with it. A malformed child header is Invalid, too many children
// TooLarge, both naming `box`. Fewer than 8 bytes at the end are padding
// (QuickTime allows a trailing 32-bit zero in some containers).
//
// `headers`, when given, is where the children's headers come from:
// headers(offset, n) gives the n bytes at `offset` of the payload, or fewer
// when they cannot be read (IO). Bytes mapped from a file are then touched
// only where a payload is used (a touch can map many pages at once).
template <typename Visit, typename Headers = std::nullptr_t>
Status forEachBox(std::span<const std::byte> payload, size_t maxChildren, const char* box, Visit&& visit,
                  Headers&& headers = nullptr) {
    uint64_t offset = 0;
    size_t count = 0;
    while (payload.size() - offset >= kBoxHeaderSize) {
        std::optional<BoxHeader> child;
        if constexpr (std::is_null_pointer_v<std::remove_cvref_t<Headers>>) {
            if (BoxHeader h; childBoxAt(payload, offset, h)) child = h;
        } else {
            const uint64_t left = payload.size() - offset;
            const size_t n = size_t(std::min<uint64_t>(left, kLargeBoxHeaderSize));
            const std::span<const std::byte> first = headers(offset, n);
            if (first.size() < n) return Error{ErrorKind::IO, box};
            child = boxHeaderAt(first, offset, left);
        }
        if (!child) return Error{ErrorKind::Invalid, box};
        if (++count > maxChildren) return Error{ErrorKind::TooLarge, box};
        MOVIE_TRY(visit(*child, payload.subspan(size_t(child->payloadOffset()), size_t(child->payloadSize()))));
        offset = child->end();
    }
    return Ok{};
}

}  // namespace movie
