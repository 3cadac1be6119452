// What the picture module gives the decoder of H.264 and HEVC samples and
// configurations, from bytes made for each case.
#include "picture/module/nal_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using picture_module::NalCodec;
using picture_module::NalLayout;
using Bytes = std::vector<uint8_t>;

namespace {

// Parts are joined in the order given and an empty one adds nothing, so an expected result can be
// spelled as the sample's own units with the filler left out.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A NAL unit after a length field of `lengthSize` bytes: header, then `body`
// bytes of 0xAB.
Bytes unit(uint32_t lengthSize, const Bytes& header, uint32_t body) {
    // The count covers header and body but not the length field: unit(4, {0x65}, 20) has n = 21
    // and is 25 bytes long, starting 00 00 00 15.
    const uint32_t n = uint32_t(header.size()) + body;
    Bytes out(lengthSize + n, 0xAB);
    // Big-endian, highest byte first. With two-byte lengths and n = 51, the shifts are 8 and 0 and
    // give 00 33; n has to fit in lengthSize bytes, or its high bits are lost.
    for (uint32_t i = 0; i < lengthSize; ++i) out[i] = uint8_t(n >> (8 * (lengthSize - 1 - i)));
    std::copy(header.begin(), header.end(), out.begin() + lengthSize);
    return out;
}

// The bytes keptParts gives of `sample`, in order; nothing when a peek failed.
Bytes kept(const NalLayout& layout, const Bytes& sample) {
    Bytes out;
    auto peek = [&](uint64_t at, size_t n, uint8_t* to) {
        // The first test keeps the subtraction from wrapping below zero, and comparing with what
        // remains avoids a sum at + n that could overflow.
        if (at > sample.size() || n > sample.size() - at) return false;
        std::memcpy(to, sample.data() + at, n);
        return true;
    };
    // Ranges arrive as offset and count and are appended as they come, so one that is repeated,
    // missing or out of order changes the result.
    const bool ok = picture_module::keptParts(layout, sample.size(), peek, [&](uint64_t at, uint64_t n) {
        out.insert(out.end(), sample.begin() + long(at), sample.begin() + long(at + n));
    });
    return ok ? out : Bytes{};
}

TEST(NalUnits, FillerDataIsLeftOutAndAllElseKeptAsItIs) {
    const NalLayout h264{NalCodec::h264, 4}, hevc{NalCodec::hevc, 4}, short2{NalCodec::h264, 2};
    // H.264 keeps the type in the low five bits of the header: 0x65 gives 5, 0x06 gives 6 and 0x0C
    // gives 12, filler. 0x6C in a case below also gives 12.
    const Bytes idr = unit(4, {0x65}, 20), sei = unit(4, {0x06}, 5), filler = unit(4, {0x0C}, 100);
    // HEVC headers are two bytes, the type in bits 1-6: 38 is filler, 39 a
    // prefix SEI.
    const Bytes hevcSlice = unit(4, {0x26, 0x01}, 20), hevcFiller = unit(4, {38 << 1, 0x01}, 100),
                hevcSei = unit(4, {39 << 1, 0x01}, 5);
    // The length reads 0x00010000, 65536 bytes, where only four follow.
    const Bytes lengthPastTheEnd = {0x00, 0x01, 0x00, 0x00, 0x65, 1, 2, 3};
    struct Case {
        const char* what;
        NalLayout layout;
        Bytes sample, expected;
    };
    // The HEVC filler's first byte, 0x4C, would also read as type 12 by H.264's rule. The unit
    // starting 0x0C tells the codecs apart: in HEVC it is type 6 and stays.
    const Case cases[] = {
        {"no filler", h264, cat({sei, idr}), cat({sei, idr})},
        {"filler first, between and last", h264, cat({filler, sei, filler, filler, idr, filler}), cat({sei, idr})},
        {"nothing but filler", h264, cat({filler, filler}), {}},
        {"filler with a header byte's other bits set (nal_ref_idc)", h264, cat({unit(4, {0x6C}, 10), idr}), idr},
        {"a unit of length 0 is kept, not read as a header", h264, cat({Bytes{0, 0, 0, 0}, idr}),
         cat({Bytes{0, 0, 0, 0}, idr})},
        {"a length past the sample: the rest as it is", h264, cat({filler, idr, lengthPastTheEnd}),
         cat({idr, lengthPastTheEnd})},
        {"fewer bytes than a length field at the end", h264, cat({idr, filler, Bytes{0, 0}}),
         cat({idr, Bytes{0, 0}})},
        {"two-byte lengths", short2, cat({unit(2, {0x0C}, 50), unit(2, {0x65}, 9)}), unit(2, {0x65}, 9)},
        {"HEVC: its filler type, not H.264's", hevc,
         cat({hevcSei, hevcFiller, hevcSlice, unit(4, {0x0C, 0x01}, 3)}),
         cat({hevcSei, hevcSlice, unit(4, {0x0C, 0x01}, 3)})},
    };
    for (const Case& c : cases) EXPECT_EQ(kept(c.layout, c.sample), c.expected) << c.what;
}

TEST(NalUnits, ConfigurationsEndWhereTheirFieldsDo) {
    const Bytes sps = {0x00, 0x04, 0x67, 0x42, 0x00, 0x1e}, pps = {0x00, 0x02, 0x68, 0xce};
    // version, profile, compatibility, level, length size 4, one SPS; one PPS
    const Bytes baseline = cat({{1, 66, 0, 30, 0xFF, 0xE1}, sps, {1}, pps});
    // High: chroma format, bit depths, one SPS extension
    const Bytes high = cat({{1, 100, 0, 40, 0xFF, 0xE1}, sps, {1}, pps, {0xFD, 0xF8, 0xF8, 1, 0x00, 0x01, 0x6d}});
    const Bytes highWithout = cat({{1, 100, 0, 40, 0xFF, 0xE1}, sps, {1}, pps});
    // An avcC chroma format byte has its top six bits set, as 0xFD has; 0xA5 does not, so after
    // highWithout these bytes do not look like extensions.
    const Bytes trailing(1000, 0xA5);
    // 22 bytes of profile and format (length size 4 in the last), two arrays
    Bytes hvcC(22, 0);
    hvcC[0] = 1;
    hvcC[21] = 0x0F;
    // Each array is a type byte, a two-byte count, then units behind two-byte lengths. That makes
    // 22 + 1 + 8 + 10 = 41 bytes; without the last, the final unit's length of 1 has nothing
    // behind it.
    hvcC = cat({hvcC,
                {2},
                {0xA0, 0x00, 0x01},
                {0x00, 0x03, 0x40, 0x01, 0x0C},
                {0xA1, 0x00, 0x02},
                {0x00, 0x02, 0x42, 0x01},
                {0x00, 0x01, 0x42}});
    struct Case {
        const char* what;
        NalCodec codec;
        Bytes config;
        size_t size;
    };
    // Cutting 9 of the baseline's 17 bytes leaves 8, ending right after the SPS length, which
    // promises four more.
    const Case cases[] = {
        {"avcC", NalCodec::h264, baseline, baseline.size()},
        {"avcC and bytes after it", NalCodec::h264, cat({baseline, trailing}), baseline.size()},
        {"High avcC with its extensions", NalCodec::h264, cat({high, trailing}), high.size()},
        {"High avcC without them", NalCodec::h264, cat({highWithout, trailing}), highWithout.size()},
        {"an SPS running past the end: all of it", NalCodec::h264, Bytes(baseline.begin(), baseline.end() - 9),
         baseline.size() - 9},
        {"Annex B: all of it", NalCodec::h264, cat({{0, 0, 0, 1, 0x67}, trailing}), trailing.size() + 5},
        {"hvcC and bytes after it", NalCodec::hevc, cat({hvcC, trailing}), hvcC.size()},
        {"hvcC cut inside its arrays: all of it", NalCodec::hevc, Bytes(hvcC.begin(), hvcC.end() - 1),
         hvcC.size() - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(picture_module::configurationSize(c.codec, c.config), c.size) << c.what;

    // The length fields' size, from the configuration.
    Bytes oneByte = baseline;
    // The low two bits hold the size less one: 0xFC gives 1, where 0xFF gave 4.
    oneByte[4] = 0xFC;
    EXPECT_EQ(picture_module::nalLayout(NalCodec::h264, oneByte)->lengthSize, 1u);
    EXPECT_EQ(picture_module::nalLayout(NalCodec::hevc, hvcC)->lengthSize, 4u);
    // Annex B begins with a start code, not version 1, and has no length size to give.
    EXPECT_FALSE(picture_module::nalLayout(NalCodec::h264, Bytes{0, 0, 0, 1, 0x67, 0, 0}));
}

}  // namespace
