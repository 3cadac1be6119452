// The floor of a fragmented movie's open: what it takes only to bring every
// moof into the process, through windows mapped as the fragment walk maps them
// (4 MiB from a 2 MiB multiple of the file), each moof's lines and the header
// after it touched, nothing parsed but the top-level box headers. The timecode
// modes' time on such a movie, less this, is what the parse costs; its peak
// memory, over the empty program's, is the page cache one window maps.
//
//   fragment-floor MOVIE
//
// Prints the moofs it touched; exit status 0 when the walk reached the end.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    constexpr uint64_t kWindow = uint64_t{4} << 20, kAlign = uint64_t{2} << 20;
    const unsigned char* window = nullptr;
    uint64_t begin = 0, length = 0;
    // The bytes [at, at + n) from the window, mapped anew where it ends.
    auto bytes = [&](uint64_t at, uint64_t n) -> const unsigned char* {
        if (window && at >= begin && at + n <= begin + length) return window + (at - begin);
        if (window) munmap(const_cast<unsigned char*>(window), length);
        begin = at / kAlign * kAlign;
        length = std::min(std::max(at - begin + n, kWindow), size - begin);
        void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(begin));
        window = p == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(p);
        return window ? window + (at - begin) : nullptr;
    };
    unsigned sum = 0;
    uint64_t moofs = 0;
    for (uint64_t at = 0; size - at >= 16;) {
        const unsigned char* h = bytes(at, 16);
        if (!h) return 1;
        uint32_t size32, type;
        std::memcpy(&size32, h, 4);
        std::memcpy(&type, h + 4, 4);
        uint64_t box = __builtin_bswap32(size32);
        if (box == 1) {
            std::memcpy(&box, h + 8, 8);
            box = __builtin_bswap64(box);
        } else if (box == 0) {
            box = size - at;
        }
        if (box < 8 || box > size - at) break;
        if (type == 0x666f6f6d /* "moof" */) {
            const uint64_t n = std::min<uint64_t>(box + 16, size - at);
            const unsigned char* moof = bytes(at, n);
            if (!moof) return 1;
            for (uint64_t i = 0; i < n; i += 64) sum += moof[i];
            ++moofs;
        }
        at += box;
    }
    std::printf("%llu moofs%s", static_cast<unsigned long long>(moofs), sum == 1 ? " " : "");
    return 0;
}
