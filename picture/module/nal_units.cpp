#include "picture/module/nal_units.h"

namespace picture_module {
namespace {

// A cursor over a configuration's bytes; every read checked against its end.
class Bytes {
public:
    explicit Bytes(std::span<const uint8_t> b) : b_(b) {}

    size_t pos() const { return pos_; }
    bool skip(size_t n) {
        if (n > b_.size() - pos_) return false;
        pos_ += n;
        return true;
    }
    bool u8(uint32_t& v) {
        if (pos_ >= b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
    bool u16(uint32_t& v) {
        uint32_t hi, lo;
        if (!u8(hi) || !u8(lo)) return false;
        v = hi << 8 | lo;
        return true;
    }
    // `count` NAL units, each after its 16-bit length.
    bool units(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n;
            if (!u16(n) || !skip(n)) return false;
        }
        return true;
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

// FFmpeg's test of the form, which decides how its decoders read the bytes:
// an avcC starts with version 1; Annex B with a start code.
bool isAvcC(std::span<const uint8_t> c) { return c.size() >= 7 && c[0] == 1; }
bool isHvcC(std::span<const uint8_t> c) { return c.size() >= 23 && (c[0] || c[1] || c[2] > 1); }

// avcC: version, profile, compatibility, level, length size (low 2 bits),
// SPS count (low 5 bits) and SPSs, PPS count and PPSs; for the high profiles
// chroma format, two bit depths, SPS extension count and extensions, which
// older writers leave out.
std::optional<size_t> avcCSize(std::span<const uint8_t> c) {
    Bytes b(c);
    uint32_t profile, count;
    if (!b.skip(1) || !b.u8(profile) || !b.skip(3) || !b.u8(count) || !b.units(count & 0x1f)) return std::nullopt;
    if (!b.u8(count) || !b.units(count)) return std::nullopt;
    const size_t withoutExtensions = b.pos();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        if (b.skip(3) && b.u8(count) && b.units(count)) return b.pos();
    }
    return withoutExtensions;
}

// hvcC: 22 bytes of profile, level and format (the length size in the low 2
// bits of the last), then arrays: NAL type, unit count, units.
std::optional<size_t> hvcCSize(std::span<const uint8_t> c) {
    Bytes b(c);
    uint32_t arrays;
    if (!b.skip(22) || !b.u8(arrays)) return std::nullopt;
    for (uint32_t i = 0; i < arrays; ++i) {
        uint32_t count;
        if (!b.skip(1) || !b.u16(count) || !b.units(count)) return std::nullopt;
    }
    return b.pos();
}

}  // namespace

std::optional<NalLayout> nalLayout(NalCodec codec, std::span<const uint8_t> config) {
    if (codec == NalCodec::h264 && isAvcC(config)) return NalLayout{codec, (config[4] & 3u) + 1};
    if (codec == NalCodec::hevc && isHvcC(config)) return NalLayout{codec, (config[21] & 3u) + 1};
    return std::nullopt;
}

size_t configurationSize(NalCodec codec, std::span<const uint8_t> config) {
    std::optional<size_t> size;
    if (codec == NalCodec::h264 && isAvcC(config)) size = avcCSize(config);
    if (codec == NalCodec::hevc && isHvcC(config)) size = hvcCSize(config);
    return size.value_or(config.size());
}

bool isFiller(NalCodec codec, uint8_t headerByte) {
    constexpr uint32_t kH264Filler = 12, kHEVCFiller = 38;
    return codec == NalCodec::h264 ? (headerByte & 0x1fu) == kH264Filler
                                   : ((headerByte >> 1) & 0x3fu) == kHEVCFiller;
}

}  // namespace picture_module
