// Each box reader on bytes made for the case: versions 0 and 1, counts that
// lie, sizes that cannot be, tables cut short. No files.
#include "movie/box.h"
#include "movie/boxes.h"
#include "support/movie_builder.h"

#include <gtest/gtest.h>

#include <optional>

namespace mb = testmovie;
using movie::ErrorKind;
using mb::be16;
using mb::be32;
using mb::be64;
using mb::concat;

namespace {

// The span borrows from b and copies nothing, so b must outlive it. A temporary argument lives to
// the end of the full expression, which is enough when the answer is compared at once or holds
// plain values. A result that points into its input needs a named buffer, as further down for the
// esds and entry bytes.
std::span<const std::byte> bytes(const mb::Bytes& b) { return std::as_bytes(std::span(b)); }

// version and 24-bit flags of a full box
mb::Bytes vf(uint8_t version, uint32_t flags = 0) { return be32(uint32_t(version) << 24 | flags); }

// The kind of error a result holds, or nullopt for a value.
template <typename T>
std::optional<ErrorKind> kindOf(const movie::Result<T>& r) {
    // An accepted input gives nullopt, which equals no ErrorKind, so a reader that wrongly
    // succeeds fails the comparison and error() is not asked of a good result.
    if (r.ok()) return std::nullopt;
    return r.error().kind;
}

}  // namespace

TEST(BoxReaders, HeadersOfMovieAndTracks) {
    // mvhd v0: creation, modification, scale, duration; v1: 64-bit dates and duration.
    const mb::Bytes mvhd0 = concat({vf(0), be32(1), be32(2), be32(600), be32(2400), mb::Bytes(80)});
    // The duration 2^40 has only zeros in its low 32 bits, so a reader that took 32 bits of it
    // could not pass. The wider dates also move the time scale from offset 12 to offset 20.
    const mb::Bytes mvhd1 = concat({vf(1), be64(1), be64(2), be32(90000), be64(uint64_t(1) << 40), mb::Bytes(80)});
    auto h0 = movie::readMvhd(bytes(mvhd0));
    ASSERT_TRUE(h0.ok());
    EXPECT_EQ(h0->timeScale, 600u);
    EXPECT_EQ(h0->duration, 2400u);
    auto h1 = movie::readMvhd(bytes(mvhd1));
    ASSERT_TRUE(h1.ok());
    EXPECT_EQ(h1->timeScale, 90000u);
    EXPECT_EQ(h1->duration, uint64_t(1) << 40);

    struct Case {
        const char* name;
        mb::Bytes payload;
        ErrorKind kind;
    };
    // The cut at 18 bytes leaves two of the duration's four, which start at offset 16. The time
    // scale cases sit just outside the accepted range: 0 below it and 0x80000000 above it. They
    // stop after the duration, without the 80 bytes that follow in mvhd0, and must still come out
    // Invalid and not Truncated.
    const Case bad[] = {
        {"version 2", concat({vf(2), mb::Bytes(100)}), ErrorKind::Unsupported},
        {"cut before the duration", mb::Bytes(mvhd0.begin(), mvhd0.begin() + 18), ErrorKind::Truncated},
        {"empty", {}, ErrorKind::Truncated},
        {"time scale 0", concat({vf(0), be32(0), be32(0), be32(0), be32(10)}), ErrorKind::Invalid},
        {"time scale past 31 bits", concat({vf(0), be32(0), be32(0), be32(0x80000000u), be32(10)}),
         ErrorKind::Invalid},
        {"duration past 63 bits", concat({vf(1), be64(0), be64(0), be32(600), be64(~0ull)}), ErrorKind::Invalid},
    };
    for (const Case& c : bad) EXPECT_EQ(kindOf(movie::readMvhd(bytes(c.payload))), c.kind) << c.name;

    // tkhd: flags in the full-box header; v1 shifts the fields after the dates.
    const mb::Bytes rest = concat({mb::Bytes(8 + 8 + 36), be32(1920u << 16), be32(1080u << 16)});
    // Width and height come last, as 16.16 fixed point, and the reader hands them on unshifted:
    // 1920 is expected as 1920 << 16. With version 0 the width starts at offset 76 and the payload
    // is 84 bytes long.
    auto t0 = movie::readTkhd(bytes(concat({vf(0, 3), be32(0), be32(0), be32(7), be32(0), be32(5000), rest})));
    ASSERT_TRUE(t0.ok());
    EXPECT_EQ(t0->flags, 3u);
    EXPECT_EQ(t0->trackID, 7u);
    EXPECT_EQ(t0->duration, 5000u);
    EXPECT_EQ(t0->width, 1920u << 16);
    auto t1 = movie::readTkhd(bytes(concat({vf(1, 1), be64(0), be64(0), be32(2), be32(0), be64(~0ull), rest})));
    ASSERT_TRUE(t1.ok());
    // A duration of all ones passes through unchanged here, although readMvhd refuses the same
    // value. The two readers follow different rules, so one shared range check would break this.
    EXPECT_EQ(t1->duration, ~0ull);
    EXPECT_EQ(t1->height, 1080u << 16);
    // 74 bytes end two short of the width, so the fields before it are present and the box must
    // still fail as a whole.
    EXPECT_EQ(kindOf(movie::readTkhd(bytes(concat({vf(0), mb::Bytes(70)})))), ErrorKind::Truncated);

    // mdhd v0 and v1, and hdlr's subtype.
    auto m0 = movie::readMdhd(bytes(concat({vf(0), be32(0), be32(0), be32(12800), be32(25600), be32(0)})));
    ASSERT_TRUE(m0.ok());
    EXPECT_EQ(m0->timeScale, 12800u);
    EXPECT_EQ(m0->duration, 25600u);
    // 2^33 does not fit in 32 bits, so this passes only if version 1 selects the wide duration as
    // well as the wide dates.
    auto m1 = movie::readMdhd(
        bytes(concat({vf(1), be64(0), be64(0), be32(48000), be64(uint64_t(1) << 33), be32(0)})));
    ASSERT_TRUE(m1.ok());
    EXPECT_EQ(m1->duration, uint64_t(1) << 33);
    EXPECT_EQ(kindOf(movie::readMdhd(bytes(concat({vf(3), mb::Bytes(40)})))), ErrorKind::Unsupported);
    // Two four-character codes follow the version, and the reader returns the second. The case
    // below with just the first must therefore be Truncated and not return what it found.
    auto hdlr = movie::readHdlr(bytes(concat({vf(0), be32(mb::fourcc("mhlr")), be32(mb::fourcc("tmcd"))})));
    ASSERT_TRUE(hdlr.ok());
    EXPECT_EQ(*hdlr, mb::fourcc("tmcd"));
    EXPECT_EQ(kindOf(movie::readHdlr(bytes(concat({vf(0), be32(0)})))), ErrorKind::Truncated);
}

TEST(BoxReaders, EditLists) {
    // A version 0 entry takes 12 bytes: duration, media time and rate, 4 bytes each. The media
    // time is signed, so 0xffffffff must widen to -1 and not to 4294967295. The rate stays in
    // 16.16 form, where 0x8000 is one half.
    auto v0 = movie::readElst(bytes(concat(
        {vf(0), be32(2), be32(500), be32(0xffffffff), be32(0x10000), be32(2000), be32(1024), be32(0x8000)})));
    ASSERT_TRUE(v0.ok());
    ASSERT_EQ(v0->size(), 2u);
    EXPECT_EQ((*v0)[0].mediaTime, -1);  // an empty edit
    EXPECT_EQ((*v0)[1].duration, 2000);
    EXPECT_EQ((*v0)[1].mediaTime, 1024);
    EXPECT_EQ((*v0)[1].rate, 0x8000);
    // Version 1 widens the duration and the media time to 8 bytes, which makes an entry 20 bytes
    // long. Both values lie above 32 bits, to show that neither half is dropped.
    auto v1 = movie::readElst(
        bytes(concat({vf(1), be32(1), be64(uint64_t(1) << 40), be64(uint64_t(1) << 35), be32(0)})));
    ASSERT_TRUE(v1.ok());
    EXPECT_EQ((*v1)[0].duration, int64_t(1) << 40);
    EXPECT_EQ((*v1)[0].mediaTime, int64_t(1) << 35);
    EXPECT_EQ((*v1)[0].rate, 0);
    auto none = movie::readElst(bytes(concat({vf(0), be32(0)})));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    struct Case {
        const char* name;
        mb::Bytes payload;
        ErrorKind kind;
    };
    // Three version 0 entries need 36 bytes and 24 are there. Two version 1 entries need 40, and
    // the same 24 bytes would be enough for two of version 0, so the version must choose the entry
    // size. A huge count in a short box is Truncated, while the count just past the cap is
    // TooLarge because its bytes are present: the missing bytes decide first.
    const Case bad[] = {
        {"a count that lies", concat({vf(0), be32(3), mb::Bytes(24)}), ErrorKind::Truncated},
        {"a count of 2^32-1 in a short box", concat({vf(0), be32(0xffffffff), mb::Bytes(12)}),
         ErrorKind::Truncated},
        {"v1 entries counted as v0", concat({vf(1), be32(2), mb::Bytes(24)}), ErrorKind::Truncated},
        {"duration of 2^64-1", concat({vf(1), be32(1), be64(~0ull), be64(0), be32(0x10000)}), ErrorKind::Invalid},
        {"version 2", concat({vf(2), be32(0)}), ErrorKind::Unsupported},
        {"no count", vf(0), ErrorKind::Truncated},
        {"one entry past the cap, all there",
         concat({vf(0), be32(movie::kMaxEditListEntries + 1), mb::Bytes((movie::kMaxEditListEntries + 1) * 12)}),
         ErrorKind::TooLarge},
    };
    for (const Case& c : bad) EXPECT_EQ(kindOf(movie::readElst(bytes(c.payload))), c.kind) << c.name;
    // The cap itself is allowed. Together with the case of one entry more, this pins the limit to
    // the exact count.
    const auto atCap = movie::readElst(
        bytes(concat({vf(0), be32(movie::kMaxEditListEntries), mb::Bytes(movie::kMaxEditListEntries * 12)})));
    ASSERT_TRUE(atCap.ok());
    EXPECT_EQ(atCap->size(), movie::kMaxEditListEntries);
}

TEST(BoxReaders, SampleDescriptionsAndDataReferences) {
    // The four numbers are flags, time scale, frame duration and frames per second. 30000 / 1001
    // is about 29.97 frames a second, counted as 30.
    const mb::Bytes tmcd = mb::sampleEntry({{0x1, 30000, 1001, 30}});
    // This entry is its 16-byte header and nothing more: size, format, six reserved bytes and the
    // data reference index. It is valid, so the smallest size the reader accepts can be no larger
    // than 16.
    const mb::Bytes other = concat({be32(16), be32(mb::fourcc("avc1")), mb::Bytes(6), be16(2)});
    auto d = movie::readStsd(bytes(concat({vf(0), be32(2), tmcd, other})));
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d->size(), 2u);
    ASSERT_TRUE((*d)[0].timecode);
    EXPECT_EQ((*d)[0].timecode->flags, 1u);
    EXPECT_EQ((*d)[0].timecode->timeScale, 30000);
    EXPECT_EQ((*d)[0].timecode->frameDuration, 1001);
    EXPECT_EQ((*d)[0].timecode->framesPerSecond, 30);
    EXPECT_EQ((*d)[0].dataReference, 1);
    EXPECT_EQ((*d)[1].format, mb::fourcc("avc1"));
    EXPECT_FALSE((*d)[1].timecode);
    EXPECT_EQ((*d)[1].dataReference, 2);

    // A tmcd entry too short for its timecode fields is not an error. It is still listed, but
    // without a timecode, so callers must test that member and not rely on the format. The size is
    // big-endian, which puts its low byte at index 3.
    mb::Bytes shortTmcd = tmcd;
    shortTmcd.resize(30);
    shortTmcd[3] = 30;  // a size that tells the truth about a short entry
    auto s = movie::readStsd(bytes(concat({vf(0), be32(1), shortTmcd})));
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE((*s)[0].timecode);

    struct Case {
        const char* name;
        mb::Bytes payload;
        ErrorKind kind;
    };
    mb::Bytes many;
    // All 1025 entries are really there, 16 bytes each and 16400 in total, so the refusal must
    // come from the limit on the count and not from missing bytes.
    for (int i = 0; i < 1025; ++i) many = concat({many, other});
    // A size of 8 is Invalid though 16 bytes are present, because an entry cannot be smaller than
    // its own header. A size of 200 with 32 bytes left is Truncated. Size 0 is Invalid here, while
    // in the walk over child boxes it means that the box runs to the end.
    const Case bad[] = {
        {"a count that lies", concat({vf(0), be32(2), tmcd}), ErrorKind::Truncated},
        {"an entry smaller than its header",
         concat({vf(0), be32(1), be32(8), be32(mb::fourcc("tmcd")), mb::Bytes(8)}), ErrorKind::Invalid},
        {"an entry larger than the box", concat({vf(0), be32(1), be32(200), mb::Bytes(28)}), ErrorKind::Truncated},
        {"an entry of size 0", concat({vf(0), be32(1), be32(0), mb::Bytes(12)}), ErrorKind::Invalid},
        {"more entries than any track has", concat({vf(0), be32(1025), many}), ErrorKind::TooLarge},
    };
    for (const Case& c : bad) EXPECT_EQ(kindOf(movie::readStsd(bytes(c.payload))), c.kind) << c.name;

    // dref: each entry a full box; flag 1 means "in this file".
    auto refs = movie::readDref(bytes(concat({vf(0), be32(2), be32(12), be32(mb::fourcc("url ")), vf(0, 1),
                                              be32(16), be32(mb::fourcc("url ")), vf(0, 0), be32(0)})));
    ASSERT_TRUE(refs.ok());
    // The index is 1-based, as stored in a sample entry's data reference. Index 0 and index 3, one
    // past the two entries, answer false and do not read outside the list. The second entry has
    // four bytes more than the first.
    EXPECT_TRUE(refs->isSelf(1));
    EXPECT_FALSE(refs->isSelf(2));
    EXPECT_FALSE(refs->isSelf(0));
    EXPECT_FALSE(refs->isSelf(3));
    // An entry is a full box, so 12 bytes is its least size: 4 each for size, type, and version
    // with flags. A stated size of 8 is Invalid even though the 12 bytes are there.
    EXPECT_EQ(kindOf(movie::readDref(bytes(concat({vf(0), be32(1), be32(8), be32(0), be32(1)})))),
              ErrorKind::Invalid);
    EXPECT_EQ(kindOf(movie::readDref(bytes(concat({vf(0), be32(1000000), be32(12), be32(0), be32(1)})))),
              ErrorKind::Truncated);
}

TEST(BoxReaders, SampleTables) {
    // Each stts entry is a count and a delta. The delta stays unsigned, so 0xffffffff must not
    // turn into -1.
    const mb::Bytes sttsBytes = concat({vf(0), be32(2), be32(10), be32(512), be32(1), be32(0xffffffff)});
    auto stts = movie::readStts(bytes(sttsBytes));
    ASSERT_TRUE(stts.ok());
    ASSERT_EQ(stts->size(), 2u);
    EXPECT_EQ((*stts)[0].count, 10u);
    EXPECT_EQ((*stts)[1].delta, 0xffffffffu);
    const mb::Bytes stscBytes = concat({vf(0), be32(1), be32(1), be32(7), be32(2)});
    auto stsc = movie::readStsc(bytes(stscBytes));
    ASSERT_TRUE(stsc.ok());
    EXPECT_EQ((*stsc)[0].samplesPerChunk, 7u);
    EXPECT_EQ((*stsc)[0].descriptionIndex, 2u);
    // An offset just below 4 GiB has its top bit set and must stay a large positive number.
    const mb::Bytes stcoBytes = concat({vf(0), be32(2), be32(48), be32(0xfffffff0)});
    auto stco = movie::readStco(bytes(stcoBytes));
    ASSERT_TRUE(stco.ok());
    EXPECT_EQ((*stco)[1], 0xfffffff0u);
    const mb::Bytes co64Bytes = concat({vf(0), be32(1), be64(uint64_t(5) << 32)});
    auto co64 = movie::readCo64(bytes(co64Bytes));
    ASSERT_TRUE(co64.ok());
    EXPECT_EQ((*co64)[0], uint64_t(5) << 32);
    // The version is 0 and the offset is stored as 0xfffffc00, yet it reads as -1024. Version 0 of
    // a trun box treats the same kind of field as unsigned, so the two readers cannot share this
    // rule.
    const mb::Bytes cttsBytes = concat({vf(0), be32(1), be32(3), be32(uint32_t(-1024))});
    auto ctts = movie::readCtts(bytes(cttsBytes));
    ASSERT_TRUE(ctts.ok());
    EXPECT_EQ((*ctts)[0].offset, -1024);  // signed in every version
    const mb::Bytes stssBytes = concat({vf(0), be32(2), be32(1), be32(31)});
    auto stss = movie::readStss(bytes(stssBytes));
    ASSERT_TRUE(stss.ok());
    EXPECT_EQ((*stss)[1], 31u);

    // stsz: one size for billions of samples costs no bytes; a table must be there.
    const mb::Bytes fixedBytes = concat({vf(0), be32(4), be32(0xffffffff)});
    // A sample size other than 0 applies to each sample and no table follows. Any index below the
    // count gives 4 without touching the payload, which ends after 12 bytes.
    auto fixed = movie::readStsz(bytes(fixedBytes));
    ASSERT_TRUE(fixed.ok());
    EXPECT_EQ(fixed->count, 0xffffffffu);
    EXPECT_EQ((*fixed)[123456789], 4u);
    const mb::Bytes tableBytes = concat({vf(0), be32(0), be32(2), be32(100), be32(7)});
    // A sample size of 0 says that a table follows with one 32-bit size per sample, so index 1
    // reads the second entry, 7.
    auto table = movie::readStsz(bytes(tableBytes));
    ASSERT_TRUE(table.ok());
    EXPECT_EQ((*table)[1], 7u);

    // Counts that lie, in every table, with the same answer.
    const mb::Bytes lie = concat({vf(0), be32(0x40000000), mb::Bytes(24)});
    // The count is 2^30. Times an entry size of 4, 8 or 12 bytes it is a multiple of 2^32, so a
    // product kept in 32 bits would be 0 and seem to fit in the 24 bytes present. The check has to
    // be made in a wider type or by division.
    EXPECT_EQ(kindOf(movie::readStts(bytes(lie))), ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readCtts(bytes(lie))), ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readStsc(bytes(lie))), ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readStco(bytes(lie))), ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readCo64(bytes(lie))), ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readStss(bytes(lie))), ErrorKind::Truncated);
    // With a sample size of 0 the count is held against the bytes left: three sizes need 12 and 8
    // are there.
    EXPECT_EQ(kindOf(movie::readStsz(bytes(concat({vf(0), be32(0), be32(3), be32(1), be32(2)})))),
              ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readStts(bytes(vf(0)))), ErrorKind::Truncated);
    // a count that needs the last byte it has is no lie
    EXPECT_TRUE(movie::readStco(bytes(concat({vf(0), be32(3), mb::Bytes(12)}))).ok());
    // Three offsets need 12 bytes. The 12 above are accepted and 11 are not, so the bound is exact
    // on both sides.
    EXPECT_EQ(kindOf(movie::readStco(bytes(concat({vf(0), be32(3), mb::Bytes(11)})))), ErrorKind::Truncated);
}

TEST(BoxReaders, Fragments) {
    EXPECT_EQ(*movie::readMehd(bytes(concat({vf(0), be32(7200000)}))), 7200000u);
    EXPECT_EQ(*movie::readMehd(bytes(concat({vf(1), be64(uint64_t(1) << 40)}))), uint64_t(1) << 40);
    // Version 1 asks for 8 bytes and 4 are there. The reader must not fall back to the 32-bit
    // form.
    EXPECT_EQ(kindOf(movie::readMehd(bytes(concat({vf(1), be32(0)})))), ErrorKind::Truncated);

    // Five 32-bit fields follow the version in a fixed order: track, description index, duration,
    // size and flags. None is optional, so the case below that stops after two of them is
    // Truncated.
    auto trex = movie::readTrex(bytes(concat({vf(0), be32(2), be32(1), be32(512), be32(4), be32(0x10000)})));
    ASSERT_TRUE(trex.ok());
    EXPECT_EQ(trex->trackID, 2u);
    EXPECT_EQ(trex->duration, 512u);
    EXPECT_EQ(trex->size, 4u);
    EXPECT_EQ(kindOf(movie::readTrex(bytes(concat({vf(0), be32(2), be32(1)})))), ErrorKind::Truncated);
    EXPECT_EQ(*movie::readMfhd(bytes(concat({vf(0), be32(9)}))), 9u);

    // tfhd: each optional field present only with its flag, in order.
    const mb::Bytes tfhdBytes = concat(
        {vf(0, 0x3b), be32(1), be64(uint64_t(1) << 33), be32(2), be32(512), be32(4), be32(0x1010000)});
    // Flags 0x3b are 0x1, 0x2, 0x8, 0x10 and 0x20: base data offset, description index, duration,
    // size and sample flags. With the version and the track these make 32 bytes, and the loop
    // below tries each shorter length from 0 to 31.
    auto all = movie::readTfhd(bytes(tfhdBytes));
    ASSERT_TRUE(all.ok());
    // cut anywhere, even inside the last field its flags name: truncated
    for (size_t n = 0; n < tfhdBytes.size(); ++n)
        EXPECT_EQ(kindOf(movie::readTfhd(bytes(tfhdBytes).first(n))), ErrorKind::Truncated) << n;
    EXPECT_EQ(all->baseDataOffset, uint64_t(1) << 33);
    EXPECT_EQ(all->descriptionIndex, 2u);
    EXPECT_EQ(all->duration, 512u);
    EXPECT_EQ(all->size, 4u);
    EXPECT_EQ(all->sampleFlags, 0x1010000u);
    // Of the optional fields only the size, 0x10, is flagged, so the 4 right after the track must
    // land in size and not in duration. 0x020000 adds no bytes; it is what defaultBaseIsMoof
    // reports.
    auto some = movie::readTfhd(bytes(concat({vf(0, 0x020010), be32(3), be32(4)})));
    ASSERT_TRUE(some.ok());
    EXPECT_FALSE(some->has(movie::TrackFragmentHeader::kBaseDataOffset));
    EXPECT_EQ(some->size, 4u);
    EXPECT_FALSE(some->has(movie::TrackFragmentHeader::kDuration));
    EXPECT_TRUE(some->defaultBaseIsMoof());
    EXPECT_EQ(kindOf(movie::readTfhd(bytes(concat({vf(0, 0x1), be32(1), be32(0)})))), ErrorKind::Truncated);

    EXPECT_EQ(*movie::readTfdt(bytes(concat({vf(0), be32(1000)}))), 1000u);
    EXPECT_EQ(*movie::readTfdt(bytes(concat({vf(1), be64(uint64_t(1) << 50)}))), uint64_t(1) << 50);
    // The all-ones time fits its 8 bytes and is refused for its value, so the answer is Invalid
    // and not Truncated.
    EXPECT_EQ(kindOf(movie::readTfdt(bytes(concat({vf(1), be64(~0ull)})))), ErrorKind::Invalid);

    // trun: data offset, first-sample flags, then duration, size, flags and a
    // composition offset per sample (signed in v1).
    const mb::Bytes runBytes = concat({vf(1, 0xf05), be32(2), be32(uint32_t(-8)), be32(0x2000000), be32(512),
                                       be32(100), be32(0x10000), be32(uint32_t(-512)), be32(256), be32(50),
                                       be32(0x10000), be32(1024)});
    // Flags 0xf05 give a head of 16 bytes, with the data offset and the first-sample flags, and
    // then 16 bytes per sample. Sample i starts at 16 + 16 * i, so the second starts at byte 32
    // with its duration of 256. The data offset is signed, hence -8.
    auto run = movie::readTrun(bytes(runBytes));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->count, 2u);
    EXPECT_EQ(run->dataOffset, -8);
    const auto s0 = (*run)[0], s1 = (*run)[1];
    EXPECT_EQ(s0.duration, 512u);
    EXPECT_EQ(s0.size, 100u);
    EXPECT_EQ(s0.flags, 0x10000u);  // its own flags, not the first-sample flags
    EXPECT_EQ(s0.compositionOffset, -512);
    EXPECT_EQ(s1.duration, 256u);
    EXPECT_EQ(s1.compositionOffset, 1024);
    // v0: the composition offset is unsigned; first-sample flags fill in.
    const mb::Bytes v0Bytes = concat({vf(0, 0x804), be32(2), be32(0x2000000), be32(0xfffffe00), be32(0)});
    // Flags 0x804 leave one 4-byte field per sample, the composition offset. 0xfffffe00 is
    // 4294966784 in version 0 and would be -512 in version 1. The first-sample flags reach sample
    // 0 alone; sample 1 has none.
    auto v0 = movie::readTrun(bytes(v0Bytes));
    ASSERT_TRUE(v0.ok());
    EXPECT_EQ((*v0)[0].compositionOffset, int64_t(0xfffffe00));
    EXPECT_EQ((*v0)[0].flags, 0x2000000u);
    EXPECT_FALSE((*v0)[1].flags);
    // No per-sample field: a count costs no bytes (the caller bounds it).
    const mb::Bytes bareBytes = concat({vf(0, 0x1), be32(0xffffffff), be32(64)});
    // With no per-sample field there is nothing in the payload to hold the count against, so
    // 2^32-1 is accepted. A caller that loops over the run must set its own limit first. A field
    // without its flag, such as the size here, stays unset.
    auto bare = movie::readTrun(bytes(bareBytes));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->count, 0xffffffffu);
    EXPECT_FALSE(bare->operator[](5).size);
    // 0x300 means duration and size, 8 bytes per sample. Three samples need 24 bytes and 8 are
    // there.
    EXPECT_EQ(kindOf(movie::readTrun(bytes(concat({vf(0, 0x300), be32(3), be32(1), be32(2)})))),
              ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readTrun(bytes(concat({vf(0, 0x1), be32(1)})))), ErrorKind::Truncated);
}

// The walk over children: padding passes, a child that does not fit fails.
TEST(BoxReaders, ChildrenInMemory) {
    // A kind of nullopt means that the walk must succeed. The children are counted by the
    // callback, so the number also shows that a box that does not fit is refused before the
    // callback sees it.
    struct Case {
        const char* name;
        mb::Bytes payload;
        std::optional<ErrorKind> kind;
        int children;
    };
    // The four zero bytes after the two boxes are too few for an 8-byte header and pass as
    // padding. Size 1 announces a 64-bit size after the type, but only 4 bytes are left for it.
    // Unlike a list entry that is too large in stsd, a child that overruns its parent is Invalid,
    // not Truncated.
    const Case cases[] = {
        {"two boxes and padding", concat({mb::box(mb::fourcc("free")), mb::box(mb::fourcc("skip"), {1}), be32(0)}),
         std::nullopt, 2},
        {"a box larger than its parent", concat({be32(64), be32(mb::fourcc("free"))}), ErrorKind::Invalid, 0},
        {"a box of size 1 with no room for its size", concat({be32(1), be32(mb::fourcc("free")), be32(0)}),
         ErrorKind::Invalid, 0},
        {"size 0 runs to the end", concat({be32(0), be32(mb::fourcc("mdat")), mb::Bytes(20)}), std::nullopt, 1},
    };
    for (const Case& c : cases) {
        int n = 0;
        // The 16 limits the number of children, and the text names the place in an error. The
        // callback returns a Status, and Ok lets the walk go on to the next box.
        auto s = movie::forEachBox(bytes(c.payload), 16, "test",
                                   [&](const movie::BoxHeader&, movie::Bytes) -> movie::Status {
                                       ++n;
                                       return movie::Ok{};
                                   });
        EXPECT_EQ(kindOf(s), c.kind) << c.name;
        EXPECT_EQ(n, c.children) << c.name;
    }
    mb::Bytes many;
    // 17 boxes against a limit of 16, each of them well formed, so the count alone can make the
    // walk fail.
    for (int i = 0; i < 17; ++i) many = concat({many, mb::box(mb::fourcc("free"))});
    auto s = movie::forEachBox(bytes(many), 16, "moov",
                               [](const movie::BoxHeader&, movie::Bytes) { return movie::Status(movie::Ok{}); });
    ASSERT_FALSE(s.ok());
    // The whole error is compared, so the name passed to the walk must come back in it along with
    // the kind.
    EXPECT_EQ(s.error(), (movie::Error{ErrorKind::TooLarge, "moov"}));
}

namespace {

// A video sample description entry: the 86 bytes every one has, then `after`
// (a palette, child boxes).
mb::Bytes visualEntry(uint32_t format, uint16_t width, uint16_t height, uint16_t depth, int16_t colorTable,
                      const mb::Bytes& after = {}) {
    // Counted from the start of the entry, with its 4-byte size, the width is at offset 32, the
    // depth at 82 and the colour table at 84. The cases that cut or patch an entry depend on these
    // places. 72 << 16 is a resolution of 72 in 16.16 form.
    const mb::Bytes body = concat({be32(format), mb::Bytes(6), be16(1), be16(0), be16(0), be32(0), be32(0), be32(0),
                                   be16(width), be16(height), be32(72 << 16), be32(72 << 16), be32(0), be16(1),
                                   mb::Bytes(32), be16(depth), be16(uint16_t(colorTable)), after});
    // The size counts its own four bytes, so an entry with nothing after the fixed part says 86.
    return concat({be32(uint32_t(4 + body.size())), body});
}

mb::Bytes bytesOf(std::initializer_list<int> values) {
    mb::Bytes b;
    for (int v : values) b.push_back(uint8_t(v));
    return b;
}

bool sameBytes(std::optional<movie::Bytes> got, const mb::Bytes& want) {
    // An empty optional is never equal, not even to empty bytes. The form of std::equal with four
    // iterators compares lengths too, so a prefix does not match. Each call of bytes makes a new
    // span, but its iterators point into want and stay valid.
    return got && std::equal(got->begin(), got->end(), bytes(want).begin(), bytes(want).end());
}

}  // namespace

TEST(BoxReaders, VisualSampleEntriesAndWhatTheDecoderNeedsOfThem) {
    const mb::Bytes avcC = bytesOf({1, 0x64, 0, 0x1f, 0xff});
    const mb::Bytes entry = visualEntry(
        mb::fourcc("avc1"), 1920, 1080, 24, -1,
        concat({mb::box(mb::fourcc("avcC"), avcC), mb::box(mb::fourcc("fiel"), bytesOf({2, 9})),
                mb::box(mb::fourcc("colr"),
                        concat({be32(mb::fourcc("nclx")), be16(1), be16(1), be16(1), bytesOf({0x80})})),
                mb::box(mb::fourcc("pasp"), concat({be32(4), be32(3)})),
                mb::box(mb::fourcc("avcC"), bytesOf({9})),  // a second copy is not the configuration
                be32(0)}));                                 // the trailing zero some writers add
    // The first avcC wins, and the later one with the single byte 9 must not replace it. The zero
    // word at the end is passed over as padding. The entry has a name because avcC is compared
    // with it after the call.
    auto v = movie::readVisualSampleEntry(bytes(entry));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->format, mb::fourcc("avc1"));
    EXPECT_EQ(v->width, 1920);
    EXPECT_EQ(v->height, 1080);
    EXPECT_EQ(v->depth, 24);
    EXPECT_EQ(v->colorTableID, -1);
    EXPECT_TRUE(sameBytes(v->avcC, avcC));
    EXPECT_FALSE(v->hvcC || v->glbl || v->esds || v->aclrRange);
    ASSERT_TRUE(v->fiel && v->colr && v->pasp);
    EXPECT_EQ(v->fiel->count, 2);
    EXPECT_EQ(v->fiel->order, 9);
    EXPECT_EQ(v->colr->type, mb::fourcc("nclx"));
    EXPECT_EQ(v->colr->matrix, 1);
    // The range is the top bit of the last nclx byte, 0x80 here. The colr member keeps what that
    // box said, while fullRange on the entry is the final answer from colr and ACLR together.
    EXPECT_EQ(v->colr->fullRange, true);
    EXPECT_EQ(v->fullRange, true);
    EXPECT_EQ(v->pasp->h, 4u);
    EXPECT_EQ(v->pasp->v, 3u);

    // The range said last counts, by colr nclx or by Avid's ACLR; nclc and
    // ICC profiles say none.
    auto aclr = [](int range) {
        // The range is the word after the two codes: 2 is full and 1 is limited. A value such as 7
        // leaves the range unset and is not an error.
        return mb::box(mb::fourcc("ACLR"), concat({be32(mb::fourcc("ACLR")), be32(mb::fourcc("0001")),
                                                   be32(uint32_t(range)), be32(0)}));
    };
    const mb::Bytes nclxLimited = mb::box(mb::fourcc("colr"), concat({be32(mb::fourcc("nclx")), be16(1), be16(1),
                                                                      be16(1), bytesOf({0})}));
    const mb::Bytes nclc = mb::box(mb::fourcc("colr"),
                                   concat({be32(mb::fourcc("nclc")), be16(6), be16(1), be16(6)}));
    const mb::Bytes icc = mb::box(mb::fourcc("colr"), concat({be32(mb::fourcc("prof")), mb::Bytes(20)}));
    // The expected value has three states, because a range that was not stated must stay distinct
    // from a limited one. The first two cases hold the same two boxes in opposite order.
    struct RangeCase {
        const char* name;
        mb::Bytes children;
        std::optional<bool> fullRange;
    } ranges[] = {
        {"ACLR full, then nclx limited", concat({aclr(2), nclxLimited}), false},
        {"nclx limited, then ACLR full", concat({nclxLimited, aclr(2)}), true},
        {"ACLR limited", aclr(1), false},
        {"ACLR of no known range", aclr(7), std::nullopt},
        {"nclc", nclc, std::nullopt},
        {"an ICC profile", icc, std::nullopt},
    };
    for (const RangeCase& c : ranges) {
        // The entry is a temporary and is gone after this statement, so only plain values such as
        // fullRange may be read from r below.
        auto r = movie::readVisualSampleEntry(bytes(visualEntry(mb::fourcc("AVdh"), 256, 120, 24, -1, c.children)));
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r->fullRange, c.fullRange) << c.name;
    }
    auto withNclc = movie::readVisualSampleEntry(bytes(visualEntry(mb::fourcc("apch"), 64, 64, 24, -1, nclc)));
    ASSERT_TRUE(withNclc.ok() && withNclc->colr);
    EXPECT_EQ(withNclc->colr->primaries, 6);
    EXPECT_FALSE(withNclc->colr->fullRange);

    // 8-bit colour with colour table 0: a palette (entries 0 to 1) comes
    // before the child boxes.
    const mb::Bytes palette = concat({be32(0), be16(0), be16(1), mb::Bytes(16)});
    // The palette takes 8 bytes and then 8 per entry, 24 in all. It begins with a zero word, which
    // as a box size would mean a box that runs to the end. If it were not skipped, the pasp after
    // it would not be found.
    auto paletted = movie::readVisualSampleEntry(
        bytes(visualEntry(mb::fourcc("rle "), 16, 16, 8, 0,
                          concat({palette, mb::box(mb::fourcc("pasp"), concat({be32(1), be32(1)}))}))));
    ASSERT_TRUE(paletted.ok());
    EXPECT_TRUE(paletted->pasp);

    // The second entry of two, by its 1-based index.
    const mb::Bytes other = visualEntry(mb::fourcc("jpeg"), 32, 16, 24, -1);
    const mb::Bytes stsd = concat({vf(0), be32(2), entry, other});
    auto descriptions = movie::readStsd(bytes(stsd));
    ASSERT_TRUE(descriptions.ok());
    // The returned bytes are the whole entry with its size and format, ready for
    // readVisualSampleEntry. Index 0 and an index past the count are errors, not the nearest
    // entry.
    auto second = movie::descriptionEntry(*descriptions, 2);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(std::equal(second->begin(), second->end(), bytes(other).begin(), bytes(other).end()));
    EXPECT_EQ(kindOf(movie::descriptionEntry(*descriptions, 0)), ErrorKind::Invalid);
    EXPECT_EQ(kindOf(movie::descriptionEntry(*descriptions, 3)), ErrorKind::Invalid);
    EXPECT_EQ(kindOf(movie::readStsd(bytes(concat({vf(0), be32(2), entry})))), ErrorKind::Truncated);
    EXPECT_EQ(kindOf(movie::readStsd(bytes(concat({vf(0), be32(1), be32(400), mb::Bytes(20)})))),
              ErrorKind::Truncated);

    struct Case {
        const char* name;
        mb::Bytes entry;
        ErrorKind kind;
    };
    // Cut to 80 bytes with a size that agrees, the entry ends before the depth at offset 82. In
    // the next one the size says 200 with 86 bytes there. Entries this small have their size in
    // byte 3 alone, so one assignment is enough.
    mb::Bytes cut = visualEntry(mb::fourcc("avc1"), 64, 64, 24, -1);
    cut.resize(80);
    cut[3] = 80;
    mb::Bytes sizeLies = visualEntry(mb::fourcc("avc1"), 64, 64, 24, -1);
    sizeLies[3] = 200;
    // An entry that overruns its bytes is Truncated, but a child that overruns the entry is
    // Invalid. A last palette index of 3 means four entries, 32 bytes, and 8 are there. In the
    // last three cases the child box is whole and its content is too short, which also fails the
    // entry.
    const Case bad[] = {
        {"cut before its depth", cut, ErrorKind::Truncated},
        {"a size that is not its own", sizeLies, ErrorKind::Truncated},
        {"a child larger than the entry",
         visualEntry(mb::fourcc("avc1"), 64, 64, 24, -1,
                     concat({be32(100), be32(mb::fourcc("avcC")), mb::Bytes(4)})),
         ErrorKind::Invalid},
        {"a palette cut short",
         visualEntry(mb::fourcc("rle "), 16, 16, 8, 0, concat({be32(0), be16(0), be16(3), mb::Bytes(8)})),
         ErrorKind::Truncated},
        {"a fiel of one byte",
         visualEntry(mb::fourcc("jpeg"), 64, 64, 24, -1, mb::box(mb::fourcc("fiel"), bytesOf({2}))),
         ErrorKind::Truncated},
        {"an nclx without its range",
         visualEntry(mb::fourcc("apch"), 64, 64, 24, -1,
                     mb::box(mb::fourcc("colr"), concat({be32(mb::fourcc("nclx")), be16(1), be16(1), be16(1)}))),
         ErrorKind::Truncated},
        {"a pasp of one number",
         visualEntry(mb::fourcc("apch"), 64, 64, 24, -1, mb::box(mb::fourcc("pasp"), be32(1))),
         ErrorKind::Truncated},
    };
    for (const Case& c : bad) EXPECT_EQ(kindOf(movie::readVisualSampleEntry(bytes(c.entry))), c.kind) << c.name;
}

TEST(BoxReaders, MPEG4DecoderConfigurations) {
    const mb::Bytes info = bytesOf({0, 0, 1, 0xb0, 1});
    // A descriptor: tag, then its size in 7-bit groups (here padded to four bytes, as some writers do).
    auto descriptor = [](int tag, const mb::Bytes& body) {
        // Four groups of 7 bits hold sizes up to 2^28 - 1. The high bit on the first three bytes
        // says that another follows, so a size of 5 is written 80 80 80 05 in hex and the reader
        // must skip the empty groups.
        const auto n = uint32_t(body.size());
        return concat({bytesOf({tag, int(0x80 | (n >> 21 & 0x7f)), int(0x80 | (n >> 14 & 0x7f)),
                                int(0x80 | (n >> 7 & 0x7f)), int(n & 0x7f)}),
                       body});
    };
    // 13 fixed bytes follow the tag and size: the object type 0x20, one more byte, then 3 + 4 + 4
    // bytes. The nested descriptor with tag 5 holds the information that the reader returns.
    const mb::Bytes config = descriptor(4,
                                        concat({bytesOf({0x20, 0x11}), mb::Bytes(3 + 4 + 4), descriptor(5, info)}));
    // ES_ID, flags: a depended-on stream (2 bytes), a URL (counted), an OCR stream (2 bytes).
    const mb::Bytes es = descriptor(3, concat({be16(1), bytesOf({0xe0, 0, 0, 3, 'a', 'b', 'c', 0, 0}), config}));
    // The results point into these bytes.
    const mb::Bytes esds = concat({vf(0), es});
    // In this form the configuration is not nested: an empty descriptor with tag 0 and a 16-bit
    // number come first, and the descriptor with tag 4 follows them.
    const mb::Bytes bareEsds = concat({vf(0), descriptor(0, {}), be16(1), config});
    const mb::Bytes entry = visualEntry(mb::fourcc("mp4v"), 64, 64, 24, -1,
                                        mb::fullBox(mb::fourcc("esds"), 0, 0, es));
    auto d = movie::readEsds(bytes(esds));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->objectType, 0x20);
    EXPECT_TRUE(sameBytes(d->specificInfo, info));
    // Without the ES descriptor around it, as some QuickTime writers store it.
    auto bare = movie::readEsds(bytes(bareEsds));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->objectType, 0x20);
    EXPECT_TRUE(sameBytes(bare->specificInfo, info));
    // The same descriptors inside a sample entry must give the same information as when read
    // alone.
    auto inEntry = movie::readVisualSampleEntry(bytes(entry));
    ASSERT_TRUE(inEntry.ok() && inEntry->esds);
    EXPECT_TRUE(sameBytes(inEntry->esds->specificInfo, info));

    struct Case {
        const char* name;
        mb::Bytes payload;
        ErrorKind kind;
    };
    mb::Bytes infoLies = config;
    // The configuration is 28 bytes long and ends with the 5 bytes of information, so index 22 is
    // the last byte of their size. It now says 40 with 5 bytes left.
    infoLies[config.size() - info.size() - 1] = 40;  // the information's size, in its last group
    // A descriptor that is well formed but holds no tag 4 is Invalid, while lengths that run past
    // the bytes are Truncated. The short configuration has 2 of its 13 fixed bytes although its
    // own size is honest. The URL claims 50 bytes and has one, so its length must be checked
    // before it is skipped.
    const Case bad[] = {
        {"empty", {}, ErrorKind::Truncated},
        {"no decoder configuration",
         concat({vf(0), descriptor(3, concat({be16(1), bytesOf({0}), descriptor(6, {})}))}), ErrorKind::Invalid},
        {"a configuration cut short",
         concat({vf(0), descriptor(0, {}), be16(1), descriptor(4, bytesOf({0x20, 0x11}))}), ErrorKind::Truncated},
        {"information larger than the box", concat({vf(0), descriptor(0, {}), be16(1), infoLies}),
         ErrorKind::Truncated},
        {"a URL past the end", concat({vf(0), descriptor(3, concat({be16(1), bytesOf({0x40, 50, 'a'})}))}),
         ErrorKind::Truncated},
    };
    for (const Case& c : bad) EXPECT_EQ(kindOf(movie::readEsds(bytes(c.payload))), c.kind) << c.name;
}
