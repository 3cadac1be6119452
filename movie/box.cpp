/*
 * Finds where a box starts and ends, from a file or from memory, under one set of rules. The
 * readBoxHeader overloads and boxHeaderAt only gather the first bytes and the distance to the
 * parent's end; headerFrom judges them. The file overload costs one read for a compact header and
 * a second for a 64-bit size.
 */
#include "movie/box.h"

#include "movie/boxes.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace movie {

namespace {
uint64_t be(std::span<const std::byte> b) {
    if (b.size() == 4) return bigEndian32(b.data());
    if (b.size() == 8) return bigEndian64(b.data());
    uint64_t v = 0;
    for (std::byte x : b) v = (v << 8) | std::to_integer<uint64_t>(x);
    return v;
}
}  // namespace

namespace {
// Every rule about box headers: `raw` holds the first bytes of the box (8, or
// 16 when there are that many left), `left` the bytes from the box to the end
// of its parent.
std::optional<BoxHeader> headerFrom(std::span<const std::byte> raw, uint64_t offset, uint64_t left) {
    if (left < kBoxHeaderSize || raw.size() < kBoxHeaderSize) return std::nullopt;
    BoxHeader h;
    h.offset = offset;
    h.type = static_cast<uint32_t>(be(raw.subspan(4, 4)));
    uint64_t size = be(raw.first(4));
    h.headerSize = kBoxHeaderSize;
    if (size == 1) {
        if (left < kLargeBoxHeaderSize || raw.size() < kLargeBoxHeaderSize) return std::nullopt;
        size = be(raw.subspan(kBoxHeaderSize, 8));
        h.headerSize = kLargeBoxHeaderSize;
    } else if (size == 0) {
        size = left;
    }
    // The lower bound keeps payloadSize from wrapping and makes a walk advance by at least 8
    // bytes; the upper bound keeps the box inside its parent. With 100 bytes left, a size of 4 or
    // 101 is refused.
    if (size < h.headerSize || size > left) return std::nullopt;
    h.size = size;
    return h;
}
}  // namespace

std::optional<BoxHeader> boxHeaderAt(std::span<const std::byte> first, uint64_t offset, uint64_t left) {
    return headerFrom(first, offset, left);
}

std::optional<BoxHeader> readBoxHeader(const File& file, uint64_t offset, uint64_t parentEnd) {
    // The order matters: with offset past parentEnd the unsigned difference would wrap to a huge
    // number.
    if (offset > parentEnd || parentEnd - offset < kBoxHeaderSize) return std::nullopt;
    const uint64_t left = parentEnd - offset;
    std::array<std::byte, kLargeBoxHeaderSize> raw{};
    if (!file.readAt(offset, std::span(raw).first(kBoxHeaderSize))) return std::nullopt;
    size_t have = kBoxHeaderSize;
    // With size 1 but fewer than 16 bytes left, have stays 8 and headerFrom refuses the box.
    if (be(std::span(raw).first(4)) == 1 && left >= kLargeBoxHeaderSize) {
        if (!file.readAt(offset + kBoxHeaderSize, std::span(raw).subspan(kBoxHeaderSize, 8))) return std::nullopt;
        have = kLargeBoxHeaderSize;
    }
    return headerFrom(std::span(raw).first(have), offset, left);
}

std::optional<BoxHeader> readBoxHeader(std::span<const std::byte> parent, uint64_t offset) {
    if (offset > parent.size()) return std::nullopt;
    const uint64_t left = parent.size() - offset;
    return headerFrom(parent.subspan(size_t(offset), size_t(std::min<uint64_t>(left, kLargeBoxHeaderSize))), offset,
                      left);
}

std::string fourccText(uint32_t type) {
    char s[5];
    for (int i = 0; i < 4; ++i) {
        // Takes the highest byte first: 0x6d6f6f76 gives m, o, o, v.
        s[i] = static_cast<char>((type >> (24 - 8 * i)) & 0xff);
        if (s[i] < 0x20 || s[i] > 0x7e) {
            char hex[11];
            std::snprintf(hex, sizeof hex, "0x%08x", type);
            return hex;
        }
    }
    s[4] = 0;
    return s;
}

std::optional<Reader> Reader::take(size_t n) {
    if (n > remaining()) return std::nullopt;
    Reader r(data_.subspan(pos_, n));
    pos_ += n;
    return r;
}

}  // namespace movie
