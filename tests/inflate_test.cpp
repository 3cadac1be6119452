// The two inflaters of compressed movie boxes, libdeflate and zlib, on the
// same streams: the same bytes from a good one, the same refusal of a bad one.
#include "movie/inflate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Some incompressible bytes and a long repetitive run, so that zlib's stream
// spans several of the pieces it is read in.
Bytes movieLike() {
    Bytes b(size_t{600} << 10);
    uint32_t x = 7;
    // The top byte of each state is kept because the low bits of a generator modulo 2^32 repeat
    // after short periods, which deflate could compress. The fixed seed gives the same bytes on
    // every run.
    for (uint8_t& v : b) v = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    // Whole copies of these 30 bytes are appended, so the result overshoots 1.5 MiB: 614400 +
    // 31949 * 30 = 1572870 bytes, 6 over. Take the size from the returned vector, not from the
    // constants.
    const std::string text = "stsz stco stts trak mdia minf ";
    while (b.size() < (size_t{1536} << 10)) b.insert(b.end(), text.begin(), text.end());
    return b;
}

Bytes deflated(const Bytes& in, int level) {
    // compressBound gives room for the worst case. compress2 then overwrites size with the length
    // it really used, and the resize below cuts the buffer to that.
    uLongf size = ::compressBound(uLong(in.size()));
    Bytes out(size);
    EXPECT_EQ(::compress2(out.data(), &size, in.data(), uLong(in.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// An empty error means success, and bytes is filled only then. reads counts the calls to the read
// callback, failed ones included.
struct Outcome {
    std::optional<movie::ErrorKind> error;
    Bytes bytes;
    int reads = 0;
};

Outcome inflate(const Bytes& stream, uint64_t size, movie::Inflater use, bool readFails = false) {
    Outcome o;
    auto read = [&](uint64_t offset, std::span<std::byte> out) {
        ++o.reads;
        // The offset is compared first, so the unsigned subtraction after it cannot wrap.
        if (readFails || offset > stream.size() || out.size() > stream.size() - offset) return false;
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (!out.empty()) std::memcpy(out.data(), stream.data() + offset, out.size());
        return true;
    };
    auto r = movie::inflateZlib(stream.size(), read, size, "moov/cmov/cmvd", use);
    if (!r) {
        o.error = r.error().kind;
        return o;
    }
    const auto b = r->bytes();
    o.bytes.assign(reinterpret_cast<const uint8_t*>(b.data()),
                   reinterpret_cast<const uint8_t*>(b.data() + b.size()));
    return o;
}

}  // namespace

TEST(Inflate, BothInflatersAgree) {
    const Bytes original = movieLike();
    const Bytes stream = deflated(original, Z_DEFAULT_COMPRESSION);
    // Guards the premise of the cases below: if the stream came out small, it would no longer need
    // several reads.
    ASSERT_GT(stream.size(), size_t{512} << 10);
    auto changed = [&](auto change) {
        Bytes s = stream;
        change(s);
        return s;
    };
    // The added bytes are zeros behind an intact stream, and the case with 9 trailing bytes is
    // accepted, so only the total length can get this one refused.
    const Bytes tooLong = changed([&](Bytes& s) { s.resize(movie::zlibBound(original.size()) + 1); });
    using movie::ErrorKind;
    struct Case {
        const char* name;
        Bytes stream;
        uint64_t size;
        std::optional<ErrorKind> error;  // nullopt: inflates to `original`
        bool readFails = false;
    };
    // A zlib stream ends in a 4-byte Adler-32 of the inflated data: one case drops exactly those
    // bytes, another flips one bit in them. Setting the first byte to 0x08 still names the deflate
    // method but breaks the header check, which wants the first two bytes as a number divisible by
    // 31.
    const Case cases[] = {
        {"whole", stream, original.size(), std::nullopt},
        {"stored blocks", deflated(original, 0), original.size(), std::nullopt},
        {"bytes after the stream's end", changed([](Bytes& s) { s.resize(s.size() + 9, 0xAB); }), original.size(),
         std::nullopt},
        {"stated size one short", stream, original.size() - 1, ErrorKind::Invalid},
        {"stated size one over", stream, original.size() + 1, ErrorKind::Invalid},
        {"cut in the middle", changed([](Bytes& s) { s.resize(s.size() / 2); }), original.size(),
         ErrorKind::Invalid},
        {"cut before the checksum", changed([](Bytes& s) { s.resize(s.size() - 4); }), original.size(),
         ErrorKind::Invalid},
        {"a byte changed in the middle", changed([](Bytes& s) { s[s.size() / 2] ^= 0x5A; }), original.size(),
         ErrorKind::Invalid},
        {"wrong checksum", changed([](Bytes& s) { s.back() ^= 1; }), original.size(), ErrorKind::Invalid},
        {"not a zlib stream", changed([](Bytes& s) { s[0] = 0x08; }), original.size(), ErrorKind::Invalid},
        {"no stream", {}, 0, ErrorKind::Invalid},
        {"longer than any encoder writes", tooLong, original.size(), ErrorKind::Invalid},
        {"unreadable", stream, original.size(), ErrorKind::IO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (movie::Inflater use : {movie::Inflater::libdeflate, movie::Inflater::zlib, movie::Inflater::best}) {
            SCOPED_TRACE(use == movie::Inflater::zlib   ? "zlib"
                         : use == movie::Inflater::best ? "best"
                                                        : "libdeflate");
            const Outcome o = inflate(c.stream, c.size, use, c.readFails);
            EXPECT_EQ(o.error, c.error);
            if (!c.error) {
                EXPECT_TRUE(o.bytes == original);
            }
        }
    }
    // A stream longer than its size allows is refused unread.
    EXPECT_EQ(inflate(tooLong, original.size(), movie::Inflater::best).reads, 0);
}
