// The caller's side of the picture module (Fetchstamp, or a library linking
// this layer): finds fetchstamp-picture.so, checks that it may run it, loads
// it on first use, and wraps its C interface. No FFmpeg or PNG headers here:
// the caller must not depend on them.
#pragma once

#include "picture/picture_abi.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace picture {

// The module as loaded, or why none was.
struct ModuleStatus {
    const fsp_picture_api* api = nullptr;
    std::string path;  // of the module loaded, links resolved; empty without one
    // Without a module: for each place searched, why nothing was loaded from
    // there (not found; refused for its owner or mode, or a directory's on the
    // way; not a regular file; not a complete shared object of this interface;
    // dlopen's own words; the wrong interface version). Empty once loaded.
    std::string why;
    dev_t device = 0;  // of the loaded file, which nothing may overwrite
    ino_t inode = 0;
};

// The file that holds this code, found from one of its functions: the
// executable in a program, the shared object in a library that links this
// layer (a Python extension, which the interpreter loads). The module is
// looked for from its directory, and its owner is trusted beside root. The
// path is empty where the file cannot be known.
struct CodeFile {
    std::string path;  // links resolved
    uid_t owner = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
const CodeFile& codeFile();

// Loads the module on the first call and keeps it for the process's life.
// Prints nothing, whatever happens: the dynamic loader's messages stay in
// `why`.
const ModuleStatus& pictureModuleStatus();

// Where the module is looked for, in order: beside the code (codeFile():
// for a program the build tree), then in the install tree's library
// directory reached from the code's directory. Never the working directory or
// the environment. A module is loaded from there only when it is a regular
// file that belongs to root or to the code's owner and nobody else may write,
// every directory from the root down to it belongs to one of them as well,
// its own directory is writable by nobody else, any other is writable by
// others only when sticky and the next name on the way is root's or the
// owner's, and it is a whole shared object for this machine that exports the
// interface's entry point. The file checked is the file loaded: it is opened
// once, through directories held open, and loaded through its descriptor.
// Code installed elsewhere than the programs (a Python extension) reaches the
// module through a symbolic link beside it, checked as any other name.
std::vector<std::string> moduleCandidates();

// The install tree's module directory relative to the programs' directory
// (for example "../lib/x86_64-linux-gnu/fetchstamp").
const char* installedModuleDir();

// A PNG file's bytes, held in the module's memory until destroyed.
class PNG {
public:
    PNG(const fsp_picture_api* api, const fsp_png& png) : api_(api), png_(png) {}
    ~PNG() { api_->release_png(&png_); }
    PNG(const PNG&) = delete;
    PNG& operator=(const PNG&) = delete;

    const uint8_t* data() const { return png_.data; }
    size_t size() const { return png_.size; }

private:
    const fsp_picture_api* api_;
    fsp_png png_;
};

// A picture as pixels, owned: rows top to bottom with nothing between them,
// each `width` pixels of `channels` interleaved samples (R, G, B and, with
// four, alpha). A 16-bit sample is a uint16_t in the machine's byte order,
// as NumPy's uint16 reads it (the module's rows are big-endian, as PNG
// stores them).
struct Image {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0;  // 3 or 4
    uint32_t bitDepth = 0;  // 8 or 16
    std::vector<uint8_t> bytes;
};

// A decoded picture, held by the module until destroyed.
class Frame {
public:
    Frame(const fsp_picture_api* api, fsp_frame* frame) : api_(api), frame_(frame) {}
    ~Frame() { api_->release_frame(frame_); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The picture as PNG, or nullptr when it cannot be encoded.
    std::unique_ptr<PNG> encodePNG();

    // The pixels that PNG holds; nullopt when they cannot be made, or the
    // module is older than the call.
    std::optional<Image> rgb();

private:
    const fsp_picture_api* api_;
    fsp_frame* frame_;
};

// The frame asked for, or nullptr when there is no module or it finds none.
std::unique_ptr<Frame> grabFrame(const fsp_frame_request& request);

}  // namespace picture
