// The frame grab as library calls, in this process: a frame's pixels against
// its PNG, saves that leave a host's signals alone, and the picture module
// found from the shared library that holds the layer (tests/picture_probe.cpp),
// as from a Python extension.
#include "movie/movie.h"
#include "picture/frame_request.h"
#include "picture/loader.h"
#include "picture/picture_abi.h"
#include "picture/save_png.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using testrun::fixture;
using testrun::readFile;

namespace {

const fsp_picture_api* module() {
    static const fsp_picture_api* api = pngref::loadModule(PICTURE_MODULE);
    return api;
}

// The frame the movie shows first, from the module loaded here.
std::unique_ptr<picture::Frame> firstFrame(movie::Movie& m) {
    const movie::Track* track = picture::firstEnabledVideoTrack(m);
    if (!track) return nullptr;
    auto position = picture::mediaPositionAt(*track, 0, m.duration().scale, m.duration().value);
    if (!position) return nullptr;
    picture::RequestParts parts;
    auto request = picture::frameRequest(m, *track, *position, parts);
    fsp_frame* frame = nullptr;
    if (!request || module()->grab_frame(&*request, &frame) != FSP_OK) return nullptr;
    return std::make_unique<picture::Frame>(module(), frame);
}

std::string bytesOf(const picture::PNG& png) { return {reinterpret_cast<const char*>(png.data()), png.size()}; }

// The pixels as libpng reads them from the PNG: rows of big-endian samples.
std::vector<uint8_t> storedOrder(const picture::Image& image) {
    std::vector<uint8_t> out = image.bytes;
    if (image.bitDepth == 16)
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
            uint16_t sample;
            std::memcpy(&sample, &image.bytes[i], 2);
            out[i] = static_cast<uint8_t>(sample >> 8);
            out[i + 1] = static_cast<uint8_t>(sample);
        }
    return out;
}

TEST(FramePixels, AreThePixelsItsPNGHolds) {
    ASSERT_NE(module(), nullptr) << dlerror();
    struct Case {
        const char* file;
        uint32_t channels, bitDepth;
    } cases[] = {
        {"grab-h264.mov", 3, 8},
        {"grab-tall-h264.mov", 3, 8},  // made RGB in bands for the PNG, whole here
        {"grab-prores.mov", 3, 16},    // 10 bits
        {"grab-prores4444.mov", 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto m = movie::Movie::open(fixture(c.file));
        ASSERT_TRUE(m);
        auto plain = firstFrame(*m);
        ASSERT_NE(plain, nullptr);
        auto png = plain->encodePNG();
        ASSERT_NE(png, nullptr);
        auto stored = pngref::decode(bytesOf(*png));
        ASSERT_TRUE(stored);

        auto frame = firstFrame(*m);
        ASSERT_NE(frame, nullptr);
        auto image = frame->rgb();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, stored->width);
        EXPECT_EQ(image->height, stored->height);
        EXPECT_EQ(image->channels, c.channels);
        EXPECT_EQ(static_cast<int>(image->channels), stored->channels());
        EXPECT_EQ(image->bitDepth, c.bitDepth);
        EXPECT_EQ(static_cast<int>(image->bitDepth), stored->bitDepth);
        std::vector<uint8_t> rows;
        for (const auto& row : stored->rows) rows.insert(rows.end(), row.begin(), row.end());
        EXPECT_TRUE(storedOrder(*image) == rows) << "other pixels than the PNG's";
        if (c.bitDepth == 16) {
            uint16_t first;
            std::memcpy(&first, image->bytes.data(), 2);
            EXPECT_EQ(first, rows[0] << 8 | rows[1]) << "a sample not in this machine's order";
        }

        // Asked for the pixels first, the frame still encodes the same file.
        auto after = frame->encodePNG();
        ASSERT_NE(after, nullptr);
        EXPECT_TRUE(bytesOf(*after) == bytesOf(*png));
    }
}

int gOldTableCalls = 0;
int countCall(fsp_frame*, fsp_rgb_image*) { return ++gOldTableCalls, FSP_DECODE; }

// A module of this interface version built before the call was appended:
// its table ends where the call begins, and what lies past it is not read.
TEST(FramePixels, NoneFromAModuleOlderThanTheCall) {
    ASSERT_NE(module(), nullptr) << dlerror();
    fsp_picture_api older = *module();
    older.size = offsetof(fsp_picture_api, frame_rgb);
    older.frame_rgb = countCall;
    picture::Frame held(&older, nullptr);  // releases nothing
    EXPECT_FALSE(held.rgb());
    EXPECT_EQ(gOldTableCalls, 0);
}

// A tiny PNG from the module's writer.
std::unique_ptr<picture::PNG> tinyPNG() {
    static const uint8_t rows[2 * 6] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    const fsp_rgb_image image{2, 2, 3, 8, 6, rows};
    fsp_png png{};
    if (module()->encode_rgb(&image, &png) != FSP_OK) return nullptr;
    return std::make_unique<picture::PNG>(module(), png);
}

struct sigaction dispositionOf(int signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now;
}

extern "C" void hostsHandler(int) {}

// A host process (a Python interpreter) keeps its own handlers and its
// SIGPIPE and SIGXFSZ as they were; a broken pipe or a file size limit is a
// failed save, not the end of the host.
TEST(SavePNG, LeavesTheHostsSignalsAsTheyWere) {
    ASSERT_NE(module(), nullptr) << dlerror();
    auto png = tinyPNG();
    ASSERT_NE(png, nullptr);
    auto m = movie::Movie::open(fixture("grab-h264.mov"));
    ASSERT_TRUE(m);
    testrun::TempDir dir;

    struct sigaction host {};
    host.sa_handler = hostsHandler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &host, nullptr), 0);
    ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
    ASSERT_NE(signal(SIGTERM, SIG_DFL), SIG_ERR);
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ASSERT_NE(signal(SIGXFSZ, SIG_DFL), SIG_ERR);

    EXPECT_TRUE(picture::savePNG(*png, dir.file("a.png"), *m));
    EXPECT_EQ(readFile(dir.file("a.png")), bytesOf(*png));

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);
    EXPECT_FALSE(picture::savePNG(*png, "/dev/fd/" + std::to_string(pipeFds[1]), *m));
    close(pipeFds[1]);

    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = picture::savePNG(*png, dir.file("big.png"), *m);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(fs::exists(dir.file("big.png")));

    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&pending, SIGXFSZ));
    EXPECT_EQ(dispositionOf(SIGINT).sa_handler, hostsHandler);
    EXPECT_EQ(dispositionOf(SIGHUP).sa_handler, SIG_IGN);
    EXPECT_EQ(dispositionOf(SIGPIPE).sa_handler, SIG_DFL);
    EXPECT_EQ(dispositionOf(SIGXFSZ).sa_handler, SIG_DFL);
    // Where the default would end the process, the file beside is removed first.
    EXPECT_NE(dispositionOf(SIGTERM).sa_handler, SIG_DFL);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
        << "a file left beside";
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

// Each save has a file beside of its own, also with more saves at once than
// the signal handler keeps names for.
TEST(SavePNG, ManyThreadsSaveAtOnce) {
    ASSERT_NE(module(), nullptr) << dlerror();
    auto png = tinyPNG();
    ASSERT_NE(png, nullptr);
    auto m = movie::Movie::open(fixture("grab-h264.mov"));
    ASSERT_TRUE(m);
    testrun::TempDir dir;
    constexpr int kThreads = 80, kRounds = 10;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                if (!picture::savePNG(*png, dir.file(std::to_string(t) + ".png"), *m)) ++failed;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++files;
        EXPECT_EQ(readFile(e.path()), bytesOf(*png)) << e.path();
    }
    EXPECT_EQ(files, kThreads) << "files left beside";
}

// --- The module found from the library that holds the loader --------------------

struct Probe {
    std::string code, module, why;
};
using ProbeFn = void (*)(const char**, const char**, const char**);
using GrabFn = int (*)(const char*, int64_t, uint32_t, const char*);

void* openProbe(const fs::path& at) {
    void* handle = dlopen(at.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

Probe probeAt(const fs::path& at) {
    void* handle = openProbe(at);
    auto fn = handle ? reinterpret_cast<ProbeFn>(dlsym(handle, "picture_probe")) : nullptr;
    if (!fn) return {};
    const char *code = nullptr, *found = nullptr, *why = nullptr;
    fn(&code, &found, &why);
    return {code, found, why};
}

// The directories from `top` down to `dir`, as an install makes them: the
// loader refuses a group-writable one.
void makeDirs(const fs::path& top, const fs::path& dir) {
    fs::path p = top;
    for (const fs::path& name : dir.lexically_relative(top)) {
        p /= name;
        fs::create_directory(p);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
}

TEST(PictureModule, FoundFromTheLibraryThatHoldsTheLoader) {
    const fs::path builtModule = fs::canonical(PICTURE_MODULE);
    testrun::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    const fs::path installed = (top / "bin" / picture::installedModuleDir() / "fetchstamp-picture.so")
                                   .lexically_normal();
    struct Case {
        const char* what;
        fs::path probe;
        fs::path module;  // where a copy of the module is put; empty: none
        fs::path link;    // where a link to the built module is put; empty: none
        fs::path found;   // the module loaded; empty: none
        const char* copied = PICTURE_MODULE;
    } cases[] = {
        {"in the build tree, beside the module", fs::canonical(PICTURE_PROBE), {}, {}, builtModule},
        {"alone", top / "alone" / "picture_probe.so", {}, {}, {}},
        {"in an install tree's bin directory", top / "bin" / "picture_probe.so", installed, {}, installed},
        {"installed elsewhere, a link to the module beside it",
         top / "ext" / "picture_probe.so",
         {},
         top / "ext" / "fetchstamp-picture.so",
         builtModule},
        // A module of this version from before frame_rgb was appended: the
        // packages of the programs and of the module may come apart.
        {"beside a module with an older table",
         top / "old" / "picture_probe.so",
         top / "old" / "fetchstamp-picture.so",
         {},
         top / "old" / "fetchstamp-picture.so",
         PLANTED_OLD_TABLE_MODULE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.probe != fs::canonical(PICTURE_PROBE)) {
            makeDirs(top, c.probe.parent_path());
            fs::copy_file(PICTURE_PROBE, c.probe);
        }
        if (!c.module.empty()) {
            makeDirs(top, c.module.parent_path());
            fs::copy_file(c.copied, c.module);
            fs::permissions(c.module, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
        }
        if (!c.link.empty()) fs::create_symlink(builtModule, c.link);
        const Probe p = probeAt(c.probe);
        EXPECT_EQ(p.code, c.probe.string());
        EXPECT_EQ(p.module, c.found.string()) << p.why;
        if (c.found.empty()) {
            EXPECT_NE(p.why.find(c.probe.parent_path().string() + "/fetchstamp-picture.so: not found"),
                      std::string::npos)
                << p.why;
        }
    }
    // This test program, which holds a loader of its own, has no module
    // beside it or an install tree.
    EXPECT_EQ(picture::pictureModuleStatus().api, nullptr);
}

// A grab at an exact movie time, through the library that finds the module:
// the first unit of a frame shows it, the unit before shows the one before,
// where seconds text would have to round.
TEST(FramegrabAt, TakesTheMovieTimeExactly) {
    auto m = movie::Movie::open(fixture("grab-h264.mov"));
    ASSERT_TRUE(m);
    const movie::MovieTime duration = m->duration();
    ASSERT_EQ(duration.scale % 25, 0u) << "a movie of whole units a frame";
    void* handle = openProbe(PICTURE_PROBE);
    auto grab = handle ? reinterpret_cast<GrabFn>(dlsym(handle, "picture_probe_grab")) : nullptr;
    ASSERT_NE(grab, nullptr);
    testrun::TempDir dir;
    const int64_t frame = duration.scale / 25;
    struct Case {
        int64_t value;
        int index;  // of the frame shown, as the pictures draw it
    } cases[] = {{25 * frame, 25}, {25 * frame - 1, 24}, {0, 0}, {duration.value + 1000, 59}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string out = dir.file(std::to_string(c.value) + ".png");
        ASSERT_EQ(grab(fixture("grab-h264.mov").c_str(), c.value, duration.scale, out.c_str()), 0);
        auto png = pngref::decode(readFile(out));
        ASSERT_TRUE(png);
        int index = 0;
        for (int k = 0; k < 16; ++k) {
            const uint32_t x = (2 * (k % 4) + 1) * png->width / 8;
            const uint32_t y = (2 * (k / 4) + 1) * png->height / 8;
            if (png->rows[y][x * 3] > 128) index |= 1 << k;
        }
        EXPECT_EQ(index, c.index);
    }
    EXPECT_EQ(grab(fixture("grab-h264.mov").c_str(), 0, duration.scale, dir.file("no/such/dir.png").c_str()), 1);
}

}  // namespace
