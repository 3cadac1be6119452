#include "fetchstamp/picture/sample_check.h"

#include "movie/box.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace picture {
namespace {

using movie::BoxHeader;
using movie::fourcc;

// The largest table a track within the sample limit needs: stsc's 12 bytes
// for every chunk, one sample each.
constexpr uint64_t kMaxTableBytes = 12 * kMaxPictureSamples + 16;

uint32_t be32(const std::vector<std::byte>& p, uint64_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | uint32_t(p[at + 3]);
}

uint64_t be64(const std::vector<std::byte>& p, uint64_t at) { return uint64_t{be32(p, at)} << 32 | be32(p, at + 4); }

// A table box read whole: its payload, and the entries it counts (the u32
// after `countAt` bytes), which must all be in it.
struct Table {
    std::vector<std::byte> payload;
    uint32_t count = 0;
};

std::optional<Table> readTable(const movie::File& file, const BoxHeader& box, uint64_t countAt, uint64_t entryBits) {
    auto payload = movie::readPayload(file, box, kMaxTableBytes);
    if (!payload || payload->size() < countAt + 4) return std::nullopt;
    Table t{std::move(*payload), 0};
    t.count = be32(t.payload, countAt);
    if ((uint64_t{t.count} * entryBits + 7) / 8 > t.payload.size() - countAt - 4) return std::nullopt;
    return t;
}

}  // namespace

bool sampleTablesFit(const movie::Movie& movie, const movie::Track& track) {
    if (!track.minf) return true;
    const movie::File& file = movie.file();
    const uint64_t minfEnd = track.minf->payloadOffset + track.minf->payloadSize;
    std::optional<BoxHeader> stbl;
    if (!movie::forEachChild(file, track.minf->payloadOffset, minfEnd, 1024, [&](const BoxHeader& b) {
            if (b.type == fourcc("stbl") && !stbl) stbl = b;
            return true;
        }))
        return false;
    if (!stbl) return true;

    std::optional<BoxHeader> sizes, chunks, chunkOffsets;
    bool ok = true, wideOffsets = false, compactSizes = false;
    ok = movie::forEachChild(file, stbl->payloadOffset(), stbl->end(), 1024, [&](const BoxHeader& b) {
        switch (b.type) {
        case fourcc("stsz"): case fourcc("stz2"):
            compactSizes = b.type == fourcc("stz2");
            sizes = b;
            break;
        case fourcc("stsc"): chunks = b; break;
        case fourcc("stco"): case fourcc("co64"):
            wideOffsets = b.type == fourcc("co64");
            chunkOffsets = b;
            break;
        // The tables the demuxer reads whole by their counts, checked here
        // for their bytes only.
        case fourcc("stts"): case fourcc("ctts"): return readTable(file, b, 4, 64).has_value();
        case fourcc("stss"): case fourcc("stps"): return readTable(file, b, 4, 32).has_value();
        default: break;
        }
        return true;
    });
    if (!ok) return false;
    if (!sizes) return true;  // no samples

    // stsz: a size for all, or (size 0) one u32 each; stz2: 4, 8 or 16 bits each.
    auto sizeTable = movie::readPayload(file, *sizes, kMaxTableBytes);
    if (!sizeTable || sizeTable->size() < 12) return false;
    const uint32_t fixedSize = compactSizes ? 0 : be32(*sizeTable, 4);
    const uint32_t fieldBits = compactSizes ? uint32_t(uint8_t((*sizeTable)[7])) : 32;
    const uint64_t samples = be32(*sizeTable, 8);
    if (compactSizes && fieldBits != 4 && fieldBits != 8 && fieldBits != 16) return false;
    if (samples > kMaxPictureSamples) return false;
    if (fixedSize == 0 && (samples * fieldBits + 7) / 8 > sizeTable->size() - 12) return false;
    auto sizeOf = [&](uint64_t i) -> uint64_t {
        if (fixedSize) return fixedSize;
        if (fieldBits == 32) return be32(*sizeTable, 12 + 4 * i);
        if (fieldBits == 16) return uint32_t(uint8_t((*sizeTable)[12 + 2 * i])) << 8 | uint8_t((*sizeTable)[13 + 2 * i]);
        if (fieldBits == 8) return uint8_t((*sizeTable)[12 + i]);
        const auto b = uint8_t((*sizeTable)[12 + i / 2]);
        return i % 2 ? b & 0xF : b >> 4;
    };
    if (samples == 0 || !chunks || !chunkOffsets) return true;  // nothing the demuxer could index

    auto toChunk = readTable(file, *chunks, 4, 96);
    auto offsets = readTable(file, *chunkOffsets, 4, wideOffsets ? 64 : 32);
    if (!toChunk || !offsets) return false;

    // Every sample where the tables place it: chunk by chunk, each sample
    // after the one before it in its chunk. A movie cut short keeps the
    // samples still in it (the module refuses a frame that needs one that is
    // not); the bytes in the file are stored once, so the samples that lie in
    // it cannot add up to more than the file.
    const uint64_t fileSize = file.size();
    if (samples > fileSize) return false;
    uint64_t sample = 0, inFile = 0;
    uint32_t run = 0;  // the stsc entry in force
    for (uint32_t c = 1; c <= offsets->count && sample < samples && toChunk->count > 0; ++c) {
        while (run + 1 < toChunk->count && be32(toChunk->payload, 8 + 12 * (uint64_t{run} + 1)) <= c) ++run;
        const uint32_t perChunk = be32(toChunk->payload, 8 + 12 * uint64_t{run} + 4);
        uint64_t at = wideOffsets ? be64(offsets->payload, 8 + 8 * uint64_t{c - 1})
                                  : be32(offsets->payload, 8 + 4 * uint64_t{c - 1});
        for (uint32_t k = 0; k < perChunk && sample < samples; ++k, ++sample) {
            const uint64_t size = sizeOf(sample);
            if (at < fileSize) inFile += std::min(size, fileSize - at);
            if (inFile > fileSize || size > UINT64_MAX - at) return false;
            at += size;
        }
    }
    return true;
}

}  // namespace picture
