// A shared library that links the picture layer, as the Python extension
// does, for picture_layer_test to load from places of its choosing: where
// this library lies decides where the module is looked for.
#include "movie/movie.h"
#include "picture/grab.h"
#include "picture/loader.h"

#include <cstdint>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// The file holding the layer's code, and the module loaded or why none was.
PROBE_EXPORT void picture_probe(const char** code, const char** module, const char** why) {
    *code = picture::codeFile().path.c_str();
    const picture::ModuleStatus& status = picture::pictureModuleStatus();
    *module = status.path.c_str();
    *why = status.why.c_str();
}

// framegrabAt at movie time value/scale; 0 when saved, 1 when not, 2 when the
// movie does not open.
PROBE_EXPORT int picture_probe_grab(const char* moviePath, int64_t value, uint32_t scale, const char* out) {
    auto movie = movie::Movie::open(moviePath);
    if (!movie) return 2;
    return picture::framegrabAt(*movie, {value, scale}, out) ? 0 : 1;
}
