/*
 * Serves byte ranges of one file from a few mapped windows or a single read buffer. A clock
 * advanced by each find and map stamps the windows, so the one with the oldest stamp is replaced
 * first. The last window is also cached as plain numbers, which are cleared before its mapping can
 * go.
 */
#include "base/file_windows.h"

#include <algorithm>

namespace movie {

FileWindows::FileWindows(const File& file, size_t windows, Mapping::Pages pages)
    : file_(file), count_(std::clamp<size_t>(windows, 1, kMostWindows)), pages_(pages) {}

void FileWindows::use(const Window& w) {
    lastBegin_ = w.begin;
    lastSize_ = w.size;
    lastBytes_ = w.map->bytes().data();
}

const std::byte* FileWindows::find(uint64_t at, uint64_t n) {
    ++clock_;
    for (size_t i = 0; i < count_; ++i) {
        Window& w = windows_[i];
        // Wraps to a huge number when `at` lies before the window, so one size test refuses both
        // sides: begin 4096 and at 4000 give 2^64 - 96.
        const uint64_t from = at - w.begin;
        if (w.map && from < w.size && n <= w.size - from) {
            w.used = clock_;
            use(w);
            return lastBytes_ + from;
        }
    }
    return nullptr;
}

const std::byte* FileWindows::map(uint64_t begin, uint64_t size) {
    ++clock_;
    Window* w = &windows_[0];
    for (size_t i = 0; i < count_; ++i) {
        Window& x = windows_[i];
        if (!x.map) {
            w = &x;
            break;
        }
        if (x.used < w->used) w = &x;
    }
    lastSize_ = 0;  // the window used last may be the one that goes
    if (w->map) {
        w->map.reset();
        --mapped_;
    }
    // The old window went first, so no more than count_ are mapped at once; a failure here leaves
    // the slot empty for a later call.
    auto m = Mapping::of(file_, begin, size, pages_);
    if (!m || size == 0) return nullptr;
    w->map = std::move(*m);
    ++mapped_;
    w->begin = begin;
    w->size = size;
    w->used = clock_;
    use(*w);
    return lastBytes_;
}

void FileWindows::unmap() {
    for (Window& w : windows_) w.map.reset();
    mapped_ = 0;
    lastSize_ = 0;
}

std::optional<std::span<const std::byte>> FileWindows::buffered(uint64_t at, uint64_t n) const {
    if (at < bufferAt_ || at - bufferAt_ > buffer_.size() || n > buffer_.size() - (at - bufferAt_))
        return std::nullopt;
    return buffer_.subspan(static_cast<size_t>(at - bufferAt_), static_cast<size_t>(n));
}

std::optional<std::span<const std::byte>> FileWindows::read(uint64_t at, uint64_t n, uint64_t ahead) {
    if (at > file_.size() || n > file_.size() - at) return std::nullopt;
    // `ahead` widens the read, but the end of the file caps it: n 4 and ahead 64 with 10 bytes
    // left read 10.
    const size_t size = static_cast<size_t>(std::min(std::max(n, ahead), file_.size() - at));
    std::span<std::byte> into(small_.data(), size);
    if (size > small_.size()) {
        large_.resize(size);
        into = large_;
    }
    buffer_ = {};  // what a failed read leaves is no file's bytes
    if (!file_.readAt(at, into)) return std::nullopt;
    buffer_ = into;
    bufferAt_ = at;
    return buffer_.first(static_cast<size_t>(n));
}

}  // namespace movie
