// Input maker for bench/run.
//
//   bench-movie layout FILE           top-level boxes: "type offset size", one a line
//   bench-movie widen IN OUT BYTES    IN with BYTES of never-written media data
//                                     in front of its own, as a sparse file
//   bench-movie compress IN OUT       IN with its movie box (the last box)
//                                     compressed, as QuickTime flattens it: cmov
//
// "widen" gives a real movie the shape of a large one without the disk: the
// media box gets a 64-bit size that covers a hole of BYTES, the real media data
// follows the hole, and the movie box comes last with every chunk offset moved
// past the hole (as co64, since the offsets no longer fit 32 bits).
#include "movie/box.h"
#include "movie/movie.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench-movie: %s\n", what.c_str());
    std::exit(1);
}

uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void putBE(Bytes& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

using movie::fourcc;
using Box = movie::BoxHeader;

// The input read through the movie layer's file and box-header rules; here a
// malformed input is the script's mistake, so it stops the run.
class Input {
public:
    explicit Input(const char* path) : file_(movie::File::open(path)) {
        if (!file_) die(std::string("cannot open ") + path);
    }

    uint64_t size() const { return file_->size(); }

    Bytes read(uint64_t offset, uint64_t n) const {
        Bytes b(n);
        if (!file_->readAt(offset, std::as_writable_bytes(std::span(b)))) die("read past the end of the input");
        return b;
    }

    std::vector<Box> children(uint64_t begin, uint64_t end) const {
        std::vector<Box> out;
        for (uint64_t at = begin; end - at >= movie::kBoxHeaderSize; at = out.back().end()) {
            auto b = movie::readBoxHeader(*file_, at, end);
            if (!b) die("malformed box at " + std::to_string(at));
            out.push_back(*b);
        }
        return out;
    }

private:
    std::unique_ptr<movie::File> file_;
};

// The box rebuilt with chunk offsets moved by `delta`; containers are rebuilt
// so that their sizes follow the grown co64 tables, everything else is copied.
Bytes rewrite(const Input& in, const Box& b, uint64_t delta) {
    const uint64_t payload = b.payloadOffset();
    const uint64_t end = b.end();
    Bytes body;
    switch (b.type) {
    case fourcc("moov"):
    case fourcc("trak"):
    case fourcc("mdia"):
    case fourcc("minf"):
    case fourcc("stbl"):
    case fourcc("edts"):
    case fourcc("dinf"):
        for (const Box& c : in.children(payload, end)) {
            const Bytes child = rewrite(in, c, delta);
            body.insert(body.end(), child.begin(), child.end());
        }
        break;
    case fourcc("stco"):
    case fourcc("co64"): {
        const bool wide = b.type == fourcc("co64");
        const Bytes raw = in.read(payload, end - payload);
        if (raw.size() < 8) die("short chunk offset table");
        const uint64_t count = be(&raw[4], 4);
        const uint64_t entry = wide ? 8 : 4;
        if (count > (raw.size() - 8) / entry) die("chunk offset count past its box");
        body.insert(body.end(), raw.begin(), raw.begin() + 8);
        for (uint64_t i = 0; i < count; ++i) putBE(body, be(&raw[8 + i * entry], int(entry)) + delta, 8);
        Bytes out;
        putBE(out, 8 + body.size(), 4);
        putBE(out, fourcc("co64"), 4);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    default: return in.read(b.offset, b.size);
    }
    Bytes out;
    putBE(out, 8 + body.size(), 4);
    putBE(out, b.type, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void writeAll(int fd, const Bytes& b, uint64_t offset) {
    uint64_t done = 0;
    while (done < b.size()) {
        const ssize_t w = ::pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write failed");
        done += static_cast<uint64_t>(w);
    }
}

int layout(const char* path) {
    Input in(path);
    for (const Box& b : in.children(0, in.size()))
        std::printf("%s %" PRIu64 " %" PRIu64 "\n", movie::fourccText(b.type).c_str(), b.offset, b.size);
    return 0;
}

int widen(const char* inPath, const char* outPath, uint64_t hole) {
    Input in(inPath);
    std::optional<Box> ftyp, mdat, moov;
    for (const Box& b : in.children(0, in.size())) {
        if (b.type == fourcc("ftyp") && !ftyp) ftyp = b;
        if (b.type == fourcc("mdat")) {
            if (mdat) die("more than one media box");
            mdat = b;
        }
        if (b.type == fourcc("moov") && !moov) moov = b;
    }
    if (!mdat || !moov) die("needs a media box and a movie box");

    const Bytes head = ftyp ? in.read(ftyp->offset, ftyp->size) : Bytes{};
    const uint64_t oldPayload = mdat->payloadOffset();
    const uint64_t dataSize = mdat->payloadSize();
    const uint64_t newPayload = head.size() + 16;
    const uint64_t delta = newPayload + hole - oldPayload;

    Bytes mdatHeader;
    putBE(mdatHeader, 1, 4);
    putBE(mdatHeader, fourcc("mdat"), 4);
    putBE(mdatHeader, 16 + hole + dataSize, 8);
    const Bytes movieBox = rewrite(in, *moov, delta);

    const std::string tmp = std::string(outPath) + ".part";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die("cannot create " + tmp);
    writeAll(out, head, 0);
    writeAll(out, mdatHeader, head.size());
    // The hole is never written: pwrite past it leaves it sparse.
    for (uint64_t done = 0; done < dataSize;) {
        const uint64_t n = std::min<uint64_t>(dataSize - done, 1 << 20);
        writeAll(out, in.read(oldPayload + done, n), newPayload + hole + done);
        done += n;
    }
    writeAll(out, movieBox, newPayload + hole + dataSize);
    if (::close(out) != 0) die("close failed");
    if (::rename(tmp.c_str(), outPath) != 0) die("cannot rename to " + std::string(outPath));
    return 0;
}

// The media data stays where it is: the movie box must be the file's last box.
int compress(const char* inPath, const char* outPath) {
    Input in(inPath);
    const std::vector<Box> boxes = in.children(0, in.size());
    if (boxes.empty() || boxes.back().type != fourcc("moov")) die("the movie box must come last");
    const Box& moov = boxes.back();
    const Bytes raw = in.read(moov.offset, moov.size);
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packedSize);
    if (::compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) !=
        Z_OK)
        die("zlib failed");
    packed.resize(packedSize);
    Bytes cmvd, dcom, cmov, box;
    putBE(dcom, 12, 4);
    putBE(dcom, fourcc("dcom"), 4);
    putBE(dcom, fourcc("zlib"), 4);
    putBE(cmvd, 12 + packed.size(), 4);
    putBE(cmvd, fourcc("cmvd"), 4);
    putBE(cmvd, raw.size(), 4);
    cmvd.insert(cmvd.end(), packed.begin(), packed.end());
    putBE(cmov, 8 + dcom.size() + cmvd.size(), 4);
    putBE(cmov, fourcc("cmov"), 4);
    cmov.insert(cmov.end(), dcom.begin(), dcom.end());
    cmov.insert(cmov.end(), cmvd.begin(), cmvd.end());
    putBE(box, 8 + cmov.size(), 4);
    putBE(box, fourcc("moov"), 4);
    box.insert(box.end(), cmov.begin(), cmov.end());

    const std::string tmp = std::string(outPath) + ".part";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die("cannot create " + tmp);
    for (uint64_t done = 0; done < moov.offset;) {
        const uint64_t n = std::min<uint64_t>(moov.offset - done, 1 << 20);
        writeAll(out, in.read(done, n), done);
        done += n;
    }
    writeAll(out, box, moov.offset);
    if (::close(out) != 0) die("close failed");
    if (::rename(tmp.c_str(), outPath) != 0) die("cannot rename to " + std::string(outPath));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "layout") == 0) return layout(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "widen") == 0) {
        char* end = nullptr;
        const unsigned long long hole = std::strtoull(argv[4], &end, 10);
        if (!end || *end) die("BYTES must be a number");
        return widen(argv[2], argv[3], hole);
    }
    if (argc == 4 && std::strcmp(argv[1], "compress") == 0) return compress(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench-movie layout FILE | widen IN OUT BYTES | compress IN OUT\n");
    return 2;
}
