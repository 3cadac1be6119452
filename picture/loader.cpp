#include "picture/loader.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {
namespace {

// The directory of `path`, "/" for a name in the root.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

// The file this code was loaded from, links resolved, so that a link in a bin
// directory still finds the tree it points into. The dynamic loader names the
// main program by argv[0], which its caller chose: the kernel's name for the
// executable is taken instead. A shared object is named as it was opened;
// one opened by a relative name (resolved against a working directory that
// may have changed since) is not looked from.
std::string codePath() {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<const void*>(&codePath), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0 ||
        !map)
        return {};
    if (!map->l_name || map->l_name[0] == '\0') {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
        return std::string(buf, static_cast<size_t>(n));
    }
    if (map->l_name[0] != '/') return {};
    char resolved[PATH_MAX];
    if (!::realpath(map->l_name, resolved)) return {};
    return resolved;
}

std::string octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// A descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Kept open for the process's life.
    void keep() { fd_ = -1; }

private:
    int fd_;
};

// One name on the way to the module, as it was when it was opened.
struct Step {
    std::string path;  // physical, from the root
    struct stat st;
    int parent;  // index of the directory it was found in; -1 for the root
};

bool trustedOwner(const struct stat& st, uid_t codeOwner) { return st.st_uid == 0 || st.st_uid == codeOwner; }

// Debian gives each user a group of their own and a umask of 002, so a tree
// they build is group-writable by nobody but them. As Debian's ssh does, group
// write is let pass where the group has exactly one member, the owner: as
// primary group and as listed member together.
bool ownersOwnGroup(const struct stat& st) {
    const struct group* gr = ::getgrgid(st.st_gid);
    if (!gr) return false;
    const gid_t gid = gr->gr_gid;
    std::string listed = gr->gr_mem[0] ? gr->gr_mem[0] : "";
    if (gr->gr_mem[0] && gr->gr_mem[1]) return false;
    int members = 0;
    ::setpwent();
    bool others = false;
    while (const struct passwd* pw = ::getpwent()) {
        if (pw->pw_gid != gid) continue;
        ++members;
        if (pw->pw_uid != st.st_uid) others = true;
    }
    ::endpwent();
    if (others) return false;
    if (!listed.empty()) {
        const struct passwd* owner = ::getpwuid(st.st_uid);
        if (!owner || listed != owner->pw_name) return false;
        ++members;
    }
    return members > 0;
}

// Whether anyone but the owner may change what is in it.
bool othersMayWrite(const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    return (st.st_mode & S_IWGRP) && !ownersOwnGroup(st);
}

// The rule of ssh's strict modes, for every directory from the root down and
// the file itself: each belongs to root or to whoever could have replaced the
// code (the executable, or the library holding it) anyway, and nobody else
// may change it. A directory that others may write is allowed only where that
// cannot change the way down: it is
// sticky (others may not rename or remove what is not theirs) and the next
// name on the way is root's or the owner's; the module's own directory may
// not be writable by others at all, sticky or not. Group write by the owner's
// own group is the owner's write.
std::string untrusted(const std::vector<Step>& steps, uid_t codeOwner) {
    auto owner = [&](const Step& s, const char* what) {
        return std::string(what) + s.path + " is owned by uid " + std::to_string(s.st.st_uid) +
               ", neither root nor the owner of " + codeFile().path + " (uid " + std::to_string(codeOwner) + ")";
    };
    auto writable = [](const Step& s, const char* what, const char* rest) {
        return std::string(what) + s.path + " is writable by group or others (mode " + octal(s.st.st_mode) + ")" +
               rest;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const bool last = i + 1 == steps.size();
        const char* what = S_ISLNK(s.st.st_mode) ? "the link " : last ? "the file " : "the directory ";
        // A link's own owner matters only in a sticky directory, below.
        if (!S_ISLNK(s.st.st_mode) && !trustedOwner(s.st, codeOwner)) return owner(s, what);
        if (last && othersMayWrite(s.st)) return writable(s, what, "");
        if (s.parent < 0) continue;
        const Step& dir = steps[static_cast<size_t>(s.parent)];
        if (!othersMayWrite(dir.st)) continue;
        if (last) return writable(dir, "its directory ", "");
        if (!(dir.st.st_mode & S_ISVTX)) return writable(dir, "the directory ", " and not sticky");
        if (!trustedOwner(s.st, codeOwner)) return owner(s, what);
    }
    return {};
}

// Opens `path` name by name from the root, each directory through the one
// checked before it and no name looked up twice, so that what is checked is
// what is loaded however the names are changed meanwhile. Symbolic links are
// followed by hand and ".." goes back up the way taken, as the kernel would.
// Nothing is opened for reading: a FIFO or a device is refused unopened.
// On success `file` is an O_PATH descriptor of the regular file and `steps`
// ends with it.
std::string walkTo(const std::string& path, Fd& file, std::vector<Step>& steps) {
    if (path.empty() || path[0] != '/') return "not an absolute path";
    std::vector<std::string> rest;  // names still to take, the next one last
    for (size_t at = path.size(); at > 0;) {
        const size_t slash = path.rfind('/', at - 1);
        if (at - slash - 1 > 0) rest.push_back(path.substr(slash + 1, at - slash - 1));
        at = slash;
    }
    std::vector<Fd> open;       // the directories on the way, the root first
    std::vector<size_t> index;  // of each in `steps`
    auto enterRoot = [&]() -> bool {
        open.clear();
        index.clear();
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (root.get() < 0 || ::fstat(root.get(), &st) != 0) return false;
        steps.push_back({"/", st, -1});
        open.push_back(std::move(root));
        index.push_back(steps.size() - 1);
        return true;
    };
    if (!enterRoot()) return "the root directory cannot be examined";
    for (int links = 0; !rest.empty();) {
        std::string name;
        name.swap(rest.back());
        rest.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (open.size() > 1) {
                open.pop_back();
                index.pop_back();
            }
            continue;
        }
        const std::string& above = steps[index.back()].path;
        const std::string here = above + (above == "/" ? "" : "/") + name;
        Fd fd(::openat(open.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            return errno == ENOENT ? "not found" : here + " cannot be opened: " + std::strerror(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return here + " cannot be examined";
        steps.push_back({here, st, static_cast<int>(index.back())});
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "the link " + here + " cannot be read";
            if (++links > 40) return "too many symbolic links";
            const std::string to(target, static_cast<size_t>(n));
            for (size_t at = to.size(); at > 0;) {
                const size_t slash = to.rfind('/', at - 1);
                const size_t from = slash == std::string::npos ? 0 : slash + 1;
                if (at > from) rest.push_back(to.substr(from, at - from));
                at = slash == std::string::npos ? 0 : slash;
            }
            if (to[0] == '/' && !enterRoot()) return "the root directory cannot be examined";
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            open.push_back(std::move(fd));
            index.push_back(steps.size() - 1);
            continue;
        }
        if (!rest.empty()) return "not found";  // a file where a directory should be
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        file = std::move(fd);
        return {};
    }
    return "not a regular file";  // the path names a directory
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
const ElfW(Ehdr)* ownHeader() {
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
    if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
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

// Whether the dynamic loader holds an object of that name: dlopen would
// hand it back for the name alone, without opening anything.
bool loadedAs(const std::string& name) {
    auto same = [](struct dl_phdr_info* info, size_t, void* wanted) -> int {
        return info->dlpi_name && *static_cast<const std::string*>(wanted) == info->dlpi_name;
    };
    return ::dl_iterate_phdr(same, const_cast<std::string*>(&name)) != 0;
}

// The table as the first modules of this version wrote it: a module of this
// version ends no sooner. Calls appended since are looked for in its size.
constexpr size_t kFirstTable = offsetof(fsp_picture_api, frame_rgb);

// Loads the module at `path` into `status`, or says why not. The module is
// loaded from the file checked, through its descriptor, which stays open so
// that no other file ever takes its name under /proc/self/fd: `held` keeps
// those of refused candidates until the search ends.
std::string loadFrom(const std::string& path, uid_t codeOwner, ModuleStatus& status, std::vector<Fd>& held) {
    Fd file;
    std::vector<Step> steps;
    std::string problem = walkTo(path, file, steps);
    if (problem == "not found") return problem;
    if (problem.empty()) problem = untrusted(steps, codeOwner);
    if (!problem.empty()) return "refused: " + problem;
    const struct stat st = steps.back().st;

    // The kernel gives the open file for its /proc/self/fd name, not whatever
    // the path names now; the dynamic loader opens that name and nothing else.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    Fd readable(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat again {};
    if (readable.get() < 0 || ::fstat(readable.get(), &again) != 0)
        return "refused: it cannot be reopened through /proc/self/fd (is /proc mounted?)";
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return "refused: /proc/self/fd gave another file";
    problem = notASharedObject(readable.get(), static_cast<uint64_t>(st.st_size));
    if (!problem.empty()) return "refused: not a complete shared object: " + problem;
    const std::string name = "/proc/self/fd/" + std::to_string(readable.get());
    if (loadedAs(name)) return "refused: another object is already loaded as " + name;

    // Every symbol bound now: a lazy binding that fails later ends the
    // process with status 127 and a message on standard error.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        held.push_back(std::move(readable));
        const char* why = ::dlerror();
        return std::string("dlopen failed: ") + (why ? why : "no reason given");
    }
    auto entry = reinterpret_cast<fsp_entry_fn>(::dlsym(handle, FETCHSTAMP_PICTURE_ENTRY));
    const fsp_picture_api* api = entry ? entry() : nullptr;
    if (!api || api->abi_version != FETCHSTAMP_PICTURE_ABI_VERSION || api->size < kFirstTable || !api->grab_frame ||
        !api->encode_frame || !api->release_frame || !api->encode_rgb || !api->release_png) {
        ::dlclose(handle);
        held.push_back(std::move(readable));
        return "interface version " + std::to_string(api ? api->abi_version : 0) +
               " or incomplete, this program needs " + std::to_string(FETCHSTAMP_PICTURE_ABI_VERSION);
    }
    // Never closed: frames and PNG bytes point into it.
    readable.keep();
    status.api = api;
    status.path = steps.back().path;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    return {};
}

ModuleStatus load() {
    ModuleStatus status;
    const CodeFile& code = codeFile();
    if (code.path.empty()) {
        status.why = "the file holding this code cannot be found or examined";
        return status;
    }
    const std::vector<std::string> candidates = moduleCandidates();
    std::vector<Fd> held;
    for (const std::string& path : candidates) {
        std::string why = loadFrom(path, code.owner, status, held);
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

const CodeFile& codeFile() {
    static const CodeFile code = [] {
        CodeFile c;
        const std::string path = codePath();
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return c;
        c.path = path;
        c.owner = st.st_uid;
        c.device = st.st_dev;
        c.inode = st.st_ino;
        return c;
    }();
    return code;
}

std::vector<std::string> moduleCandidates() {
    std::string dir = directoryOf(codeFile().path);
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

std::optional<Image> Frame::rgb() {
    if (api_->size < offsetof(fsp_picture_api, frame_rgb) + sizeof api_->frame_rgb || !api_->frame_rgb)
        return std::nullopt;
    fsp_rgb_image rows{};
    if (api_->frame_rgb(frame_, &rows) != FSP_OK || !rows.rows) return std::nullopt;
    if ((rows.channels != 3 && rows.channels != 4) || (rows.bit_depth != 8 && rows.bit_depth != 16) ||
        rows.width == 0 || rows.height == 0)
        return std::nullopt;
    const size_t sampleBytes = rows.bit_depth / 8;
    const size_t rowBytes = size_t{rows.width} * rows.channels * sampleBytes;
    if (rows.stride < rowBytes || rows.height > SIZE_MAX / rowBytes) return std::nullopt;
    Image image;
    image.width = rows.width;
    image.height = rows.height;
    image.channels = rows.channels;
    image.bitDepth = rows.bit_depth;
    image.bytes.resize(rowBytes * rows.height);
    for (uint32_t y = 0; y < rows.height; ++y) {
        const uint8_t* from = rows.rows + y * rows.stride;
        uint8_t* to = image.bytes.data() + y * rowBytes;
        if (sampleBytes == 1) {
            std::memcpy(to, from, rowBytes);
            continue;
        }
        for (size_t i = 0; i < rowBytes; i += 2) {
            const auto sample = static_cast<uint16_t>(from[i] << 8 | from[i + 1]);
            std::memcpy(to + i, &sample, sizeof sample);
        }
    }
    return image;
}

std::unique_ptr<Frame> grabFrame(const fsp_frame_request& request) {
    const fsp_picture_api* api = pictureModuleStatus().api;
    if (!api) return nullptr;
    fsp_frame* frame = nullptr;
    if (api->grab_frame(&request, &frame) != FSP_OK || !frame) return nullptr;
    return std::make_unique<Frame>(api, frame);
}

}  // namespace picture
