#include "fetchstamp/picture/loader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {
namespace {

// The directory of the running executable, symbolic links resolved, so a
// link in a bin directory still finds the tree it points into.
std::string executableDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// What ssh's strict modes ask of a file it trusts: an owner who could have
// written the executable anyway, and nobody else able to change it.
std::string untrusted(const struct stat& st, uid_t exeOwner, const std::string& what) {
    if (st.st_uid != 0 && st.st_uid != exeOwner)
        return what + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the executable's owner (uid " +
               std::to_string(exeOwner) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return what + " is writable by group or others (mode " + octal(st.st_mode) + ")";
    return {};
}

bool readAt(int fd, void* out, size_t n, uint64_t at) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += static_cast<uint64_t>(r);
    }
    return true;
}

// [offset, offset + size) inside a file of `fileSize` bytes, without overflow.
bool inside(uint64_t offset, uint64_t size, uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

// The ELF header of the running executable: the module must be for the same
// machine, class and byte order.
const ElfW(Ehdr) * ownHeader() {
    static const ElfW(Ehdr)* header = []() -> const ElfW(Ehdr)* {
        static ElfW(Ehdr) h{};
        int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        const bool ok = readAt(fd, &h, sizeof h, 0);
        ::close(fd);
        return ok ? &h : nullptr;
    }();
    return header;
}

// Why the file open on `fd` is not a whole shared object for this machine
// that defines the interface's entry point, or empty when it is. dlopen maps
// whatever it is given: a truncated file ends in SIGBUS, not in an error.
std::string notASharedObject(int fd, uint64_t fileSize) {
    const ElfW(Ehdr)* own = ownHeader();
    ElfW(Ehdr) eh{};
    if (!own) return "the executable's own ELF header cannot be read";
    if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    if (eh.e_ident[EI_CLASS] != own->e_ident[EI_CLASS] || eh.e_ident[EI_DATA] != own->e_ident[EI_DATA] ||
        eh.e_machine != own->e_machine)
        return "an ELF file for another machine";
    if (eh.e_type != ET_DYN) return "not a shared object";
    if (eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum == 0 ||
        !inside(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(ElfW(Phdr)), fileSize))
        return "its program headers are not in the file";
    std::vector<ElfW(Phdr)> ph(eh.e_phnum);
    if (!readAt(fd, ph.data(), ph.size() * sizeof ph[0], eh.e_phoff)) return "its program headers cannot be read";
    for (const ElfW(Phdr)& p : ph)
        if ((p.p_type == PT_LOAD || p.p_type == PT_DYNAMIC) && !inside(p.p_offset, p.p_filesz, fileSize))
            return "truncated: a segment ends past the end of the file";

    // The entry point among the dynamic symbols, found through the section
    // headers (which every linker writes and strip keeps).
    if (eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0 ||
        !inside(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(ElfW(Shdr)), fileSize))
        return "its section headers are not in the file";
    std::vector<ElfW(Shdr)> sh(eh.e_shnum);
    if (!readAt(fd, sh.data(), sh.size() * sizeof sh[0], eh.e_shoff)) return "its section headers cannot be read";
    constexpr uint64_t kMaxTable = uint64_t{16} << 20;
    for (const ElfW(Shdr)& s : sh) {
        if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size()) continue;
        const ElfW(Shdr)& names = sh[s.sh_link];
        if (s.sh_entsize != sizeof(ElfW(Sym)) || s.sh_size > kMaxTable || names.sh_size > kMaxTable ||
            !inside(s.sh_offset, s.sh_size, fileSize) || !inside(names.sh_offset, names.sh_size, fileSize))
            return "truncated: its symbol table is not in the file";
        std::vector<ElfW(Sym)> syms(s.sh_size / sizeof(ElfW(Sym)));
        std::vector<char> text(names.sh_size + 1, '\0');
        if (!readAt(fd, syms.data(), syms.size() * sizeof syms[0], s.sh_offset) ||
            !readAt(fd, text.data(), names.sh_size, names.sh_offset))
            return "its symbol table cannot be read";
        for (const ElfW(Sym)& sym : syms) {
            if (sym.st_name >= names.sh_size || sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC)
                continue;
            if (std::strcmp(text.data() + sym.st_name, FETCHSTAMP_PICTURE_ENTRY) == 0) return {};
        }
    }
    return std::string("it does not define ") + FETCHSTAMP_PICTURE_ENTRY;
}

// Loads the module at `path` into `status`, or says why not.
std::string loadFrom(const std::string& path, uid_t exeOwner, ModuleStatus& status) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? "not found" : std::string("cannot be opened: ") + std::strerror(errno);
    struct stat file{};
    const bool statted = ::fstat(fd, &file) == 0;
    std::string problem;
    if (!statted) problem = "cannot be examined";
    else if (!S_ISREG(file.st_mode)) problem = "not a regular file";
    else problem = untrusted(file, exeOwner, "the file");
    // The directory it is named in, and the one it really lies in: either,
    // if someone else could write it, could swap the module before dlopen.
    if (problem.empty()) {
        char real[PATH_MAX];
        std::vector<std::string> dirs = {directoryOf(path)};
        if (::realpath(path.c_str(), real) && directoryOf(real) != dirs[0]) dirs.push_back(directoryOf(real));
        for (const std::string& dir : dirs) {
            struct stat st{};
            if (::stat(dir.c_str(), &st) != 0) problem = "its directory " + dir + " cannot be examined";
            else problem = untrusted(st, exeOwner, "its directory " + dir);
            if (!problem.empty()) break;
        }
    }
    if (problem.empty()) {
        problem = notASharedObject(fd, static_cast<uint64_t>(file.st_size));
        if (!problem.empty()) problem = "not a complete shared object: " + problem;
    }
    ::close(fd);
    if (!problem.empty()) return "refused: " + problem;

    // An absolute path: dlopen does no search of its own. Every symbol bound
    // now: a lazy binding that fails later ends the process with status 127
    // and a message on standard error.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::string("dlopen failed: ") + (why ? why : "no reason given");
    }
    struct stat now{};
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != file.st_dev || now.st_ino != file.st_ino) {
        ::dlclose(handle);
        return "refused: replaced while it was being loaded";
    }
    auto entry = reinterpret_cast<fsp_entry_fn>(::dlsym(handle, FETCHSTAMP_PICTURE_ENTRY));
    const fsp_picture_api* api = entry ? entry() : nullptr;
    if (!api || api->abi_version != FETCHSTAMP_PICTURE_ABI_VERSION || api->size < sizeof(fsp_picture_api) ||
        !api->grab_frame || !api->encode_frame || !api->release_frame || !api->encode_rgb || !api->release_png) {
        ::dlclose(handle);
        return "interface version " + std::to_string(api ? api->abi_version : 0) + " or incomplete, this program needs " +
               std::to_string(FETCHSTAMP_PICTURE_ABI_VERSION);
    }
    // Never closed: frames and PNG bytes point into it.
    status.api = api;
    status.path = path;
    status.device = file.st_dev;
    status.inode = file.st_ino;
    return {};
}

ModuleStatus load() {
    ModuleStatus status;
    struct stat exe{};
    if (::stat("/proc/self/exe", &exe) != 0) {
        status.why = "the executable cannot be examined";
        return status;
    }
    const std::vector<std::string> candidates = moduleCandidates();
    if (candidates.empty()) status.why = "the executable's directory is unknown";
    for (const std::string& path : candidates) {
        std::string why = loadFrom(path, exe.st_uid, status);
        if (why.empty()) {
            status.why.clear();
            return status;
        }
        status.why += (status.why.empty() ? "" : "; ") + path + ": " + why;
    }
    return status;
}

}  // namespace

const char* installedModuleDir() { return FETCHSTAMP_PICTURE_INSTALL_RELDIR; }

std::vector<std::string> moduleCandidates() {
    std::string dir = executableDir();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    return {dir + FETCHSTAMP_PICTURE_MODULE, dir + installedModuleDir() + "/" + FETCHSTAMP_PICTURE_MODULE};
}

const ModuleStatus& pictureModuleStatus() {
    static const ModuleStatus status = load();
    return status;
}

std::unique_ptr<PNG> Frame::encodePNG() {
    fsp_png png{};
    if (api_->encode_frame(frame_, &png) != FSP_OK) return nullptr;
    return std::make_unique<PNG>(api_, png);
}

std::unique_ptr<Frame> grabFrame(const fsp_frame_request& request) {
    const fsp_picture_api* api = pictureModuleStatus().api;
    if (!api) return nullptr;
    fsp_frame* frame = nullptr;
    if (api->grab_frame(&request, &frame) != FSP_OK || !frame) return nullptr;
    return std::make_unique<Frame>(api, frame);
}

}  // namespace picture
