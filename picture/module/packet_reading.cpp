// Samples read for the decoder, their filler data left out.
#include "picture/module/packet_reading.h"

#include "picture/module/codec_parameters.h"
#include "picture/module/status.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace picture_module {
namespace {

// n bytes at `offset` of the file, as it is now; false where it has fewer.
// Inlined so that fortify sees the size of a buffer allocated by the caller.
[[gnu::always_inline]] inline bool readAt(int fd, uint64_t offset, size_t n, uint8_t* out) {
    for (size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// One sample's bytes, read through a window of 64 KiB: walking its NAL
// units costs a read a window, not one a unit, and a length that passes over
// megabytes of filler passes over them unread.
class SampleFile {
public:
    static constexpr size_t kWindow = 64 * 1024;

    SampleFile(int fd, uint64_t offset, uint64_t size, std::vector<uint8_t>& window)
        : fd_(fd), offset_(offset), size_(size), window_(window) {
        window_.resize(kWindow);
    }

    // n bytes at `at` of the sample.
    bool read(uint64_t at, uint64_t n, uint8_t* out) {
        if (at > size_ || n > size_ - at) return false;
        if (at >= windowAt_ && at - windowAt_ <= windowSize_ && n <= windowSize_ - (at - windowAt_)) {
            std::memcpy(out, window_.data() + (at - windowAt_), static_cast<size_t>(n));
            return true;
        }
        if (n >= kWindow) return readAt(fd_, offset_ + at, static_cast<size_t>(n), out);
        windowAt_ = at;
        windowSize_ = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - at));
        if (!readAt(fd_, offset_ + at, windowSize_, window_.data())) {
            windowSize_ = 0;
            return false;
        }
        std::memcpy(out, window_.data(), static_cast<size_t>(n));
        return true;
    }

private:
    int fd_;
    uint64_t offset_, size_;
    std::vector<uint8_t>& window_;
    uint64_t windowAt_ = 0;
    size_t windowSize_ = 0;
};

}  // namespace

void PacketReader::useNalUnits(const AVCodecParameters& par, uint32_t codedWidth, uint32_t codedHeight) {
    const auto codec = nalCodec(par.codec_id);
    if (!codec || !par.extradata || par.extradata_size <= 0) return;
    nal_ = nalLayout(*codec, {par.extradata, static_cast<size_t>(par.extradata_size)});
    pictureBound_ = pictureBytesBound(codedWidth, codedHeight);
}

// The caller's tables placed the sample inside the file, but the file is read
// as it is now. Of H.264 and HEVC, the NAL units but filler data, walked twice
// (to size the packet, then to fill it), so that nothing is held for the
// filler.
int PacketReader::read(const fsp_packet& p, PacketPtr& out) {
    if (p.offset > static_cast<uint64_t>(fileSize_) || p.size > static_cast<uint64_t>(fileSize_) - p.offset)
        return FSP_DECODE;
    if (!nal_ && p.size > kMaxPacketSize) return FSP_DECODE;
    SampleFile file(fd_, p.offset, p.size, window_);
    auto peek = [&](uint64_t at, size_t n, uint8_t* to) { return file.read(at, n, to); };
    uint64_t size = p.size;
    if (nal_) {
        size = 0;
        if (!keptParts(*nal_, p.size, peek, [&](uint64_t, uint64_t n) { size += n; })) return FSP_DECODE;
        if (size > pictureBound_) return FSP_DECODE;
    }
    out.reset(av_packet_alloc());
    if (!out) return FSP_NO_MEMORY;
    // Allocated here, where the compiler sees its size, so that fortify checks
    // each read against it (av_new_packet's buffer it cannot see).
    const size_t n = static_cast<size_t>(size);
    auto* data = static_cast<uint8_t*>(av_malloc(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) return FSP_NO_MEMORY;
    std::memset(data + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    bool ok = true;
    if (nal_) {
        // The file may have changed since the first walk: no more than sized.
        uint64_t filled = 0;
        const bool walked = keptParts(*nal_, p.size, peek, [&](uint64_t at, uint64_t part) {
            ok = ok && part <= size - filled && file.read(at, part, data + filled);
            if (ok) filled += part;
        });
        ok = ok && walked && filled == size;
    } else {
        ok = readAt(fd_, p.offset, n, data);
    }
    if (!ok) {
        av_free(data);
        return FSP_DECODE;
    }
    if (int e = av_packet_from_data(out.get(), data, static_cast<int>(n)); e < 0) {
        av_free(data);
        return statusOf(e);
    }
    out->pts = p.pts;
    out->dts = p.dts;
    out->duration = p.duration;
    if (p.key) out->flags |= AV_PKT_FLAG_KEY;
    return FSP_OK;
}

int PacketReader::withoutFiller(PacketPtr& p) const {
    if (!nal_) return FSP_OK;
    const uint8_t* data = p->data;
    const auto size = static_cast<uint64_t>(p->size);
    // keptParts peeks only inside the packet.
    auto peek = [&](uint64_t at, size_t n, uint8_t* to) {
        std::memcpy(to, data + at, n);
        return true;
    };
    uint64_t kept = 0;
    (void)keptParts(*nal_, size, peek, [&](uint64_t, uint64_t n) { kept += n; });
    if (kept > pictureBound_) return FSP_DECODE;
    if (kept == size) return FSP_OK;
    PacketPtr small(av_packet_alloc());
    if (!small || av_new_packet(small.get(), static_cast<int>(kept)) < 0 ||
        av_packet_copy_props(small.get(), p.get()) < 0)
        return FSP_NO_MEMORY;
    uint64_t filled = 0;
    (void)keptParts(*nal_, size, peek, [&](uint64_t at, uint64_t n) {
        std::memcpy(small->data + filled, data + at, static_cast<size_t>(n));
        filled += n;
    });
    p = std::move(small);
    return FSP_OK;
}

}  // namespace picture_module
