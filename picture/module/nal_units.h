// H.264 and HEVC samples as ISO/IEC 14496-15 stores them in a movie: NAL
// units, each after a length field, configured by an avcC or hvcC box. What
// of them a decoder needs, from their bytes alone (no I/O here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace picture_module {

enum class NalCodec { h264, hevc };

// How a configuration's samples carry their NAL units.
struct NalLayout {
    NalCodec codec = NalCodec::h264;
    uint32_t lengthSize = 4;  // bytes of each length field: 1, 2 or 4
};

// The layout an avcC or hvcC gives; nullopt for a configuration in another
// form (none, or Annex B start codes), whose samples are not read as NAL units.
std::optional<NalLayout> nalLayout(NalCodec codec, std::span<const uint8_t> config);

// How many bytes of an avcC or hvcC its own fields account for: anything after
// them is no part of it. All of them where the configuration does not parse
// as one (the decoder then says what it makes of it).
size_t configurationSize(NalCodec codec, std::span<const uint8_t> config);

// Filler data (H.264 type 12, HEVC type 38), by the first byte of its NAL
// header: padding that a constant bit rate may add to any picture, and that no
// decoder reads.
bool isFiller(NalCodec codec, uint8_t headerByte);

// The parts of a sample of `size` bytes that a decoder needs: every NAL unit
// with its length field but filler data, and, from a length field that runs
// past the sample on, the rest as it is. Adjacent parts are given as one.
//
// peek(at, n, out) reads n (at most 5) bytes at offset `at` of the sample;
// keep(at, n) takes each part, in order. False where a peek failed.
template <typename Peek, typename Keep>
bool keptParts(const NalLayout& layout, uint64_t size, Peek&& peek, Keep&& keep) {
    const uint64_t head = uint64_t{layout.lengthSize} + 1;
    uint64_t at = 0, part = 0;  // part: where the part not yet given starts
    while (size - at >= head) {
        uint8_t bytes[5];
        if (!peek(at, static_cast<size_t>(head), bytes)) return false;
        uint64_t length = 0;
        for (uint32_t i = 0; i < layout.lengthSize; ++i) length = length << 8 | bytes[i];
        if (length > size - at - layout.lengthSize) break;
        const uint64_t next = at + layout.lengthSize + length;
        if (length > 0 && isFiller(layout.codec, bytes[layout.lengthSize])) {
            if (at > part) keep(part, at - part);
            part = next;
        }
        at = next;
    }
    if (size > part) keep(part, size - part);
    return true;
}

}  // namespace picture_module
