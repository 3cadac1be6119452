#include "fetchstamp/picture/loader.h"

#include <dlfcn.h>
#include <limits.h>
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

ModuleStatus load() {
    ModuleStatus status;
    const std::vector<std::string> candidates = moduleCandidates();
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        status.path = path;
        // An absolute path: dlopen does no search of its own. Lazy binding: a
        // grab calls few of the functions of the module's 136 libraries.
        void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            status.why = error ? error : "dlopen failed";
            continue;
        }
        auto entry = reinterpret_cast<fsp_entry_fn>(::dlsym(handle, FETCHSTAMP_PICTURE_ENTRY));
        const fsp_picture_api* api = entry ? entry() : nullptr;
        if (api && api->abi_version == FETCHSTAMP_PICTURE_ABI_VERSION &&
            api->size >= sizeof(fsp_picture_api) && api->grab_frame && api->release_image &&
            api->encode_png && api->release_buffer) {
            status.api = api;  // never closed: images and buffers point into it
            status.why.clear();
            return status;
        }
        ::dlclose(handle);
        status.why = path + ": not a picture module of this version";
    }
    if (status.why.empty()) {
        status.path.clear();
        status.why = "not found";
        for (size_t i = 0; i < candidates.size(); ++i)
            status.why += (i == 0 ? " at " : " nor at ") + candidates[i];
    }
    return status;
}

}  // namespace

const char* installedModuleDir() { return FETCHSTAMP_PICTURE_INSTALL_RELDIR; }

std::vector<std::string> moduleCandidates() {
    std::string dir = executableDir();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    return {dir + FETCHSTAMP_PICTURE_MODULE,
            dir + installedModuleDir() + "/" + FETCHSTAMP_PICTURE_MODULE};
}

const ModuleStatus& pictureModuleStatus() {
    static const ModuleStatus status = load();
    return status;
}

std::unique_ptr<Image> grabFrame(const fsp_frame_request& request) {
    const fsp_picture_api* api = pictureModule();
    if (!api) return nullptr;
    fsp_image image{};
    if (api->grab_frame(&request, &image) != FSP_OK) return nullptr;
    return std::make_unique<Image>(api, image);
}

std::unique_ptr<PNGData> encodePNG(const Image& image) {
    const fsp_picture_api* api = pictureModule();
    if (!api) return nullptr;
    fsp_buffer buffer{};
    if (api->encode_png(&image.raw(), &buffer) != FSP_OK) return nullptr;
    return std::make_unique<PNGData>(api, buffer);
}

}  // namespace picture
