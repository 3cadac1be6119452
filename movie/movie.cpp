#include "movie/movie.h"

#include "movie/box.h"
#include "movie/timecode_media.h"
#include "timecode/int128.h"

#include <algorithm>
#include <limits>

namespace movie {

namespace {

// Limits on what a movie may hold before we call it damaged. Real movies stay
// far below them; they keep a hostile file from making us walk or keep much.
constexpr size_t kMaxTopLevelBoxes = 4096;  // before the movie box is found
constexpr size_t kMaxMovieChildren = 4096;  // tracks and other boxes in moov
constexpr size_t kMaxTrackChildren = 256;
constexpr uint64_t kMaxHeaderPayload = 4096;      // mvhd, tkhd, mdhd are < 128 bytes
constexpr uint64_t kMaxEdits = 1u << 16;          // edit lists are a handful of entries
constexpr uint64_t kHandlerPrefix = 12;           // version/flags, component type, subtype

struct Failure {
    std::string what;
};

// mvhd: v0 time scale @12 of the payload, duration u32 @16; v1 time scale @20, duration u64 @24.
bool readMovieHeader(const File& file, const BoxHeader& box, int32_t& timeScale, int64_t& duration,
                     std::string& why) {
    auto data = readPayload(file, box, kMaxHeaderPayload);
    if (!data) return why = "mvhd unreadable", false;
    Reader r(*data);
    uint8_t version;
    uint32_t scale;
    if (!r.u8(version) || !r.skip(3)) return why = "mvhd truncated", false;
    if (version == 0) {
        uint32_t d;
        if (!r.skip(8) || !r.u32(scale) || !r.u32(d)) return why = "mvhd truncated", false;
        duration = d;
    } else if (version == 1) {
        uint64_t d;
        if (!r.skip(16) || !r.u32(scale) || !r.u64(d)) return why = "mvhd truncated", false;
        if (d > uint64_t(std::numeric_limits<int64_t>::max())) return why = "mvhd duration", false;
        duration = int64_t(d);
    } else {
        return why = "mvhd version", false;
    }
    if (scale == 0 || scale > uint32_t(std::numeric_limits<int32_t>::max()))
        return why = "mvhd time scale", false;
    timeScale = int32_t(scale);
    return true;
}

// tkhd: flags in the full-box header; v0 track ID @12, duration u32 @20, width/height @76/@80
// of the payload; v1 shifts everything after the dates by 8 and has a u64 duration.
bool readTrackHeader(const File& file, const BoxHeader& box, Track& t) {
    auto data = readPayload(file, box, kMaxHeaderPayload);
    if (!data) return false;
    Reader r(*data);
    uint8_t version, f1, f2, f3;
    if (!r.u8(version) || !r.u8(f1) || !r.u8(f2) || !r.u8(f3)) return false;
    t.flags = (uint32_t(f1) << 16) | (uint32_t(f2) << 8) | f3;
    if (version == 0) {
        uint32_t d;
        if (!r.skip(8) || !r.u32(t.trackID) || !r.skip(4) || !r.u32(d)) return false;
        t.duration = d;
    } else if (version == 1) {
        uint64_t d;
        if (!r.skip(16) || !r.u32(t.trackID) || !r.skip(4) || !r.u64(d)) return false;
        t.duration = int64_t(std::min<uint64_t>(d, uint64_t(std::numeric_limits<int64_t>::max())));
    } else {
        return false;
    }
    // reserved 8, layer, alternate group, volume, reserved 2, matrix 36
    if (!r.skip(8 + 2 + 2 + 2 + 2 + 36) || !r.u32(t.width) || !r.u32(t.height)) return false;
    return true;
}

// elst: count, then v0 entries (u32 duration, s32 media time, 16.16 rate) or v1 (u64, s64, rate).
bool readEditList(const File& file, const BoxHeader& box, Track& t) {
    auto data = readPayload(file, box, 8 + kMaxEdits * 20);
    if (!data) return false;
    Reader r(*data);
    uint8_t version;
    uint32_t count;
    if (!r.u8(version) || !r.skip(3) || !r.u32(count)) return false;
    if (version > 1) return false;
    const size_t entrySize = version == 0 ? 12 : 20;
    if (count > r.remaining() / entrySize) return false;
    t.edits.clear();
    t.edits.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Edit e;
        if (version == 0) {
            uint32_t d;
            int32_t m;
            if (!r.u32(d) || !r.i32(m)) return false;
            e.duration = d;
            e.mediaTime = m;
        } else {
            uint64_t d;
            if (!r.u64(d) || !r.i64(e.mediaTime)) return false;
            if (d > uint64_t(std::numeric_limits<int64_t>::max())) return false;
            e.duration = int64_t(d);
        }
        if (!r.i32(e.rate)) return false;
        t.edits.push_back(e);
    }
    t.hasEditList = true;
    return true;
}

// mdhd: v0 time scale @12 of the payload, duration u32 @16; v1 @20 and u64 @24.
bool readMediaHeader(const File& file, const BoxHeader& box, Track& t) {
    auto data = readPayload(file, box, kMaxHeaderPayload);
    if (!data) return false;
    Reader r(*data);
    uint8_t version;
    if (!r.u8(version) || !r.skip(3)) return false;
    if (version == 0) {
        uint32_t d;
        if (!r.skip(8) || !r.u32(t.mediaTimeScale) || !r.u32(d)) return false;
        t.mediaDuration = d;
    } else if (version == 1) {
        if (!r.skip(16) || !r.u32(t.mediaTimeScale) || !r.u64(t.mediaDuration)) return false;
    } else {
        return false;
    }
    return true;
}

// hdlr: only the subtype is needed; the name after it (a counted string in
// QuickTime, a C string in ISO files) is never read.
bool readHandler(const File& file, const BoxHeader& box, uint32_t& subtype) {
    if (box.payloadSize() < kHandlerPrefix) return false;
    std::byte raw[kHandlerPrefix];
    if (!file.readAt(box.payloadOffset(), raw)) return false;
    Reader r(raw);
    uint32_t versionFlags, componentType;
    return r.u32(versionFlags) && r.u32(componentType) && r.u32(subtype);
}

bool readMedia(const File& file, const BoxHeader& mdia, Track& t) {
    bool haveHeader = false, haveHandler = false;
    return forEachChild(file, mdia.payloadOffset(), mdia.end(), kMaxTrackChildren,
                        [&](const BoxHeader& b) {
                            switch (b.type) {
                            case fourcc("mdhd"):
                                if (haveHeader) return false;  // a second media header
                                haveHeader = true;
                                return readMediaHeader(file, b, t);
                            case fourcc("hdlr"):
                                // mdia's own handler names the media type (minf's data
                                // handler is a level deeper and never seen here).
                                if (haveHandler) return true;
                                haveHandler = true;
                                return readHandler(file, b, t.handlerType);
                            case fourcc("minf"):
                                if (!t.minf) t.minf = BoxSpan{b.payloadOffset(), b.payloadSize()};
                                return true;
                            default:
                                return true;  // udta and others: skipped by size
                            }
                        });
}

bool readTrack(const File& file, const BoxHeader& trak, Track& t) {
    bool haveHeader = false, haveMedia = false;
    return forEachChild(file, trak.payloadOffset(), trak.end(), kMaxTrackChildren,
                        [&](const BoxHeader& b) {
                            switch (b.type) {
                            case fourcc("tkhd"):
                                if (haveHeader) return false;
                                haveHeader = true;
                                return readTrackHeader(file, b, t);
                            case fourcc("edts"):
                                return forEachChild(file, b.payloadOffset(), b.end(), kMaxTrackChildren,
                                                    [&](const BoxHeader& e) {
                                                        if (e.type != fourcc("elst") || t.hasEditList)
                                                            return true;
                                                        return readEditList(file, e, t);
                                                    });
                            case fourcc("mdia"):
                                if (haveMedia) return false;
                                haveMedia = true;
                                return readMedia(file, b, t);
                            default:
                                return true;  // tref, udta, load, ...: skipped by size
                            }
                        });
}

}  // namespace

std::unique_ptr<Movie> Movie::initWithFile(const std::string& path, OpenError* error) {
    auto fail = [&](std::string what) -> std::unique_ptr<Movie> {
        if (error) error->what = std::move(what);
        return nullptr;
    };
    auto file = File::open(path);
    if (!file) return fail("cannot open a regular file");
    if (file->size() == 0) return fail("empty file");

    // Top-level boxes may come in any order; the first movie box is the movie.
    std::optional<BoxHeader> moov;
    uint64_t offset = 0;
    for (size_t n = 0; !moov && n < kMaxTopLevelBoxes; ++n) {
        auto box = readBoxHeader(*file, offset, file->size());
        if (!box) break;
        if (box->type == fourcc("moov")) moov = box;
        offset = box->end();
    }
    if (!moov) return fail("no movie box");

    std::unique_ptr<Movie> m(new Movie());
    m->path_ = path;
    bool haveHeader = false;
    std::string why = "malformed movie box";
    bool ok = forEachChild(*file, moov->payloadOffset(), moov->end(), kMaxMovieChildren,
                           [&](const BoxHeader& b) {
                               if (b.type == fourcc("mvhd")) {
                                   if (haveHeader) return true;
                                   haveHeader = true;
                                   return readMovieHeader(*file, b, m->movieTimeScale_,
                                                          m->movieDuration_, why);
                               }
                               if (b.type == fourcc("trak")) {
                                   Track t;
                                   t.boxOffset = b.offset;
                                   if (!readTrack(*file, b, t)) {
                                       why = "malformed track";
                                       return false;
                                   }
                                   m->tracks_.push_back(std::move(t));
                               }
                               return true;
                           });
    if (!ok) return fail(why);
    if (!haveHeader) return fail("no movie header");
    m->file_ = std::move(file);
    return m;
}

Movie::~Movie() = default;

void Movie::setCurrentTime(QTTime t) {
    int64_t v = t.timeValue;
    if (t.timeScale != movieTimeScale_) {
        if (t.timeScale <= 0) return;
        // Exact conversion, rounding toward negative infinity; the clamp below
        // keeps any result inside the movie.
        int128 n = static_cast<int128>(t.timeValue) * movieTimeScale_;
        int128 q = n / t.timeScale;
        if (n % t.timeScale != 0 && n < 0) --q;
        v = q > movieDuration_ ? movieDuration_ : q < 0 ? 0 : static_cast<int64_t>(q);
    }
    position_ = std::clamp<int64_t>(v, 0, movieDuration_);
}

std::vector<const Track*> Movie::tracksOfMediaType(uint32_t handlerType) const {
    std::vector<const Track*> out;
    for (const Track& t : tracks_)
        if (t.handlerType == handlerType) out.push_back(&t);
    return out;
}

TimecodeMediaHandler* Movie::GetMediaHandler(const Track* track) {
    if (!track || track->handlerType != QTMediaTypeTimeCode) return nullptr;
    for (auto& [t, h] : handlers_)
        if (t == track) return h.get();
    handlers_.emplace_back(track, std::make_unique<TimecodeMediaHandler>(*this, *track));
    return handlers_.back().second.get();
}

}  // namespace movie
