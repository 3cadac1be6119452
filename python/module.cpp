// The compiled half of `import fetchstamp`: a movie opened once, and the
// answers of Fetchstamp's modes as the program prints them, its frame grabs
// as arrays or PNG files, its error codes raised as exceptions. The modes and
// the picture layer do the work; this file only converts arguments and
// results, and keeps the interpreter's lock out of the reads and decodes.
#include "modes/modes.h"
#include "modes/tcmap.h"
#include "picture/grab.h"
#include "picture/loader.h"
#include "timecode/timecode.h"
#include "track/timecode_map.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

// What the program would print as "ERROR code".
struct CodeError {
    int code;
    std::string message;
};

// The exception class of each code, made at import and kept by the module
// for the interpreter's life.
std::array<PyObject*, 7> errorClasses{};

const char* codeText(int code) {
    switch (code) {
    case BAD_MOVIE: return "not a movie that can be read";
    case BAD_TIMECODE_TRACK: return "no timecode track, or its timecode cannot be read";
    case BAD_TIMECODE_STRING: return "timecode text that does not parse";
    case OUT_OF_RANGE: return "a timecode the movie does not show";
    case BAD_FRAME_GRAB: return "no picture";
    }
    return "failed";
}

// A path as the file system spells it: str through os.fsencode (undecodable
// bytes come back as they were), bytes and os.PathLike as they are.
std::string pathBytes(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Text for a mode that reads text: str as UTF-8, bytes unchanged.
std::optional<std::string> textArgument(py::handle value) {
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
    return std::nullopt;
}

// Seconds as "-qt2tc" reads them. A number becomes the shortest text that
// reads back as the same double; infinities a number too large for one
// (which reads as infinity), not-a-number the text "nan" (read as 0, as the
// program reads it).
std::string secondsText(double seconds) {
    if (std::isinf(seconds)) return seconds > 0 ? "1e999" : "-1e999";
    if (std::isnan(seconds)) return "nan";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, seconds).ptr;
    return std::string(text, end);
}

std::optional<std::string> secondsArgument(py::handle value) {
    if (auto text = textArgument(value)) return text;
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyNumber_Check(value.ptr())) {
        const double seconds = PyFloat_AsDouble(value.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return secondsText(seconds);
    }
    return std::nullopt;
}

bool numpyLoaded() { return py::module_::import("sys").attr("modules").contains("numpy"); }

// One question or many: str and bytes are one text, a number one number.
bool isScalar(py::handle value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return true;
    if (numpyLoaded() && py::isinstance<py::array>(value))
        return py::reinterpret_borrow<py::array>(value).ndim() == 0;
    return !py::isinstance<py::iterable>(value);
}

// Why a grab gave no picture where the picture module did not load: the
// first thing a user of a new install needs to know.
std::string noPictureText() {
    std::string text = codeText(BAD_FRAME_GRAB);
    const picture::ModuleStatus& status = picture::pictureModuleStatus();
    if (!status.api) text += " (the picture module did not load: " + status.why + ")";
    return text;
}

// A frame's pixels as an array that owns them, without a copy.
py::array arrayOf(picture::Image&& image) {
    const std::vector<py::ssize_t> shape{image.height, image.width, image.channels};
    auto bytes = std::make_unique<std::vector<uint8_t>>(std::move(image.bytes));
    const uint8_t* data = bytes->data();
    py::capsule owner(bytes.get(), [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
    bytes.release();  // the capsule's now
    if (image.bitDepth == 16) return py::array_t<uint16_t>(shape, reinterpret_cast<const uint16_t*>(data), owner);
    return py::array_t<uint8_t>(shape, data, owner);
}

[[noreturn]] void raise(const CodeError& e) {
    PyObject* cls = static_cast<size_t>(e.code) < errorClasses.size() ? errorClasses[static_cast<size_t>(e.code)]
                                                                      : nullptr;
    PyErr_SetString(cls ? cls : errorClasses[0], e.message.c_str());
    throw py::error_already_set();
}

// Where a grab is taken: the unit "-framegrab" parks the seconds at (as
// "-qt2tc" reads them, movie or no timecode track), or the unit "-tc2qt"
// answers, with its codes 3, 4 and 5.
auto atSeconds(py::handle seconds) {
    auto text = secondsArgument(seconds);
    if (!text) throw py::type_error("seconds must be a number, str or bytes");
    return [text = std::move(*text)](movie::Movie& m) {
        return MovieTimeAnswer{0, movieTimeAt(m, doubleValue(text))};
    };
}
auto atTimecode(py::handle timecode) {
    auto text = textArgument(timecode);
    if (!text) throw py::type_error("a timecode must be str or bytes");
    return [text = std::move(*text)](movie::Movie& m) { return tc2qtMovieTime(m, text); };
}

class Movie {
public:
    static std::unique_ptr<Movie> open(const py::object& pathObject) {
        std::string path = pathBytes(pathObject);
        auto m = std::make_unique<Movie>();
        m->path_ = pathObject;
        std::optional<movie::Error> failed;
        {
            py::gil_scoped_release unlocked;
            try {
                auto opened = movie::Movie::open(path);
                if (opened) {
                    m->movie_ = std::make_unique<movie::Movie>(std::move(*opened));
                } else {
                    failed = opened.error();
                }
            } catch (const std::bad_alloc&) {
                // As the program answers: out of memory while opening, the movie is bad.
                failed = movie::Error{movie::ErrorKind::TooLarge, ""};
            }
        }
        if (failed) {
            std::string message = std::string(codeText(BAD_MOVIE)) + ": " +
                                  py::str(pathObject).cast<std::string>() + " (" + movie::kindText(failed->kind);
            if (*failed->box) message += std::string(" at ") + failed->box;
            raise({BAD_MOVIE, message + ")"});
        }
        return m;
    }

    void close() {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        movie_.reset();
    }
    bool closed() {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        return !movie_;
    }
    const py::object& path() const { return path_; }

    movie::MovieTime duration() {
        return read([](movie::Movie& m) { return m.duration(); });
    }

    // Each call runs a mode as the program does, on the movie opened once.
    py::object qt2tc(py::handle seconds) {
        if (isScalar(seconds)) {
            const auto text = secondsArgument(seconds);
            if (!text) throw py::type_error("seconds must be a number, str or bytes");
            return py::str(answer([&](movie::Movie& m) { return qt2tcMode(m, *text); }));
        }
        if (numpyLoaded() && py::isinstance<py::array>(seconds) &&
            py::reinterpret_borrow<py::array>(seconds).dtype().kind() != 'U' &&
            py::reinterpret_borrow<py::array>(seconds).dtype().kind() != 'S' &&
            py::reinterpret_borrow<py::array>(seconds).dtype().kind() != 'O') {
            const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(seconds);
            if (!values) throw py::error_already_set();
            if (values.ndim() != 1) throw py::value_error("an array of seconds must have one dimension");
            const double* data = values.data();
            const size_t n = static_cast<size_t>(values.size());
            return listOf(
                answers(n, [&](movie::Movie& m, size_t i) { return qt2tcMode(m, secondsText(data[i])); }));
        }
        std::vector<std::string> texts;
        for (py::handle item : seconds) {
            auto text = secondsArgument(item);
            if (!text) throw py::type_error("each of the seconds must be a number, str or bytes");
            texts.push_back(std::move(*text));
        }
        return listOf(answers(texts.size(), [&](movie::Movie& m, size_t i) { return qt2tcMode(m, texts[i]); }));
    }

    py::object tc2qt(py::handle timecode) {
        if (isScalar(timecode)) {
            const auto text = textArgument(timecode);
            if (!text) throw py::type_error("a timecode must be str or bytes");
            return py::str(answer([&](movie::Movie& m) { return tc2qtMode(m, *text); }));
        }
        std::vector<std::string> texts;
        for (py::handle item : timecode) {
            auto text = textArgument(item);
            if (!text) throw py::type_error("each timecode must be str or bytes");
            texts.push_back(std::move(*text));
        }
        return listOf(answers(texts.size(), [&](movie::Movie& m, size_t i) { return tc2qtMode(m, texts[i]); }));
    }

    py::object tc2qtExact(py::handle timecode) {
        const auto text = textArgument(timecode);
        if (!text) throw py::type_error("a timecode must be str or bytes");
        movie::MovieTime at;
        const ModeResult r = read([&](movie::Movie& m) {
            return run(m, [&](movie::Movie& mm) {
                const MovieTimeAnswer found = tc2qtMovieTime(mm, *text);
                at = found.time;
                return ModeResult{found.status, {}};
            });
        });
        if (r.status != 0) raise({r.status, codeText(r.status)});
        return py::module_::import("fractions").attr("Fraction")(at.value, at.scale);
    }

    std::string tcproperties() {
        return answer([](movie::Movie& m) { return tcpropertiesMode(m); });
    }

    // The map as "-tcmap" makes it, with its code 2 where memory runs out or
    // the file changed while read.
    movie::TimecodeMap timecodeMap() {
        movie::TimecodeMap map;
        answer(
            [&](movie::Movie& m) {
                map = movie::timecodeMap(m);
                return ModeResult{};
            },
            BAD_MOVIE);
        return map;
    }

    py::object timecodeMapDocument() {
        const std::string json = answer([](movie::Movie& m) { return tcmapMode(m); }, BAD_MOVIE);
        return py::module_::import("json").attr("loads")(json);
    }

    // The frame "-framegrab" saves for these seconds, as pixels or as a PNG
    // file; "-tcgrab"'s at the unit "-tc2qt" answers for a timecode.
    py::array grab(py::handle seconds) { return imageAt(atSeconds(seconds)); }
    void grabPNG(py::handle seconds, const py::object& path) { pngAt(atSeconds(seconds), path); }
    py::array grabAtTimecode(py::handle timecode) { return imageAt(atTimecode(timecode)); }
    void grabPNGAtTimecode(py::handle timecode, const py::object& path) { pngAt(atTimecode(timecode), path); }

private:
    template <typename Where>
    py::array imageAt(const Where& where) {
        std::optional<picture::Image> image;
        grabAt(where, [&](movie::Movie& m, movie::MovieTime t) {
            image = picture::imageAt(m, t);
            return image.has_value();
        });
        return arrayOf(std::move(*image));
    }

    template <typename Where>
    void pngAt(const Where& where, const py::object& path) {
        const std::string file = pathBytes(path);
        grabAt(where, [&](movie::Movie& m, movie::MovieTime t) { return picture::framegrabAt(m, t, file); });
    }

    // `take` at the unit `where` finds, as the grab modes end: no picture,
    // out of memory, or a file that changed while read give code 6. The
    // movie is held through the decode: its tables are the request's.
    template <typename Where, typename Take>
    void grabAt(const Where& where, const Take& take) {
        const ModeResult r = read([&](movie::Movie& m) {
            return run(
                m,
                [&](movie::Movie& mm) -> ModeResult {
                    const MovieTimeAnswer at = where(mm);
                    if (at.status != 0) return {at.status, {}};
                    return {take(mm, at.time) ? 0 : BAD_FRAME_GRAB, {}};
                },
                BAD_FRAME_GRAB);
        });
        if (r.status == BAD_FRAME_GRAB) raise({r.status, noPictureText()});
        if (r.status != 0) raise({r.status, codeText(r.status)});
    }

    // `body` on the movie, without the interpreter's lock and with the
    // movie's: the movie keeps what it has read of its tables, so one call
    // at a time reads it. Other movies read in parallel.
    template <typename Body>
    auto read(Body&& body) -> decltype(body(std::declval<movie::Movie&>())) {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        // Translated to ValueError once the lock is back.
        if (!movie_) throw py::value_error("the movie is closed");
        return body(*movie_);
    }

    // A mode's result as the program would end: out of memory, or a file
    // that changed while read, gives the code of the mode's read failure (a
    // track that cannot be read, for the timecode modes).
    static ModeResult run(movie::Movie& m, const auto& mode, int readError = BAD_TIMECODE_TRACK) {
        return answerOrReadError(m, readError, [&] { return mode(m); });
    }

    template <typename Mode>
    std::string answer(Mode&& mode, int readError = BAD_TIMECODE_TRACK) {
        ModeResult r = read([&](movie::Movie& m) { return run(m, mode, readError); });
        if (r.status != 0) raise({r.status, codeText(r.status)});
        return std::move(r.text);
    }

    // n answers in one hold of the movie; nullopt where the mode failed.
    template <typename Mode>
    std::vector<std::optional<std::string>> answers(size_t n, Mode&& mode) {
        return read([&](movie::Movie& m) {
            std::vector<std::optional<std::string>> out(n);
            for (size_t i = 0; i < n; ++i) {
                ModeResult r = run(m, [&](movie::Movie& mm) { return mode(mm, i); });
                if (r.status == 0) out[i] = std::move(r.text);
            }
            return out;
        });
    }

    static py::list listOf(const std::vector<std::optional<std::string>>& texts) {
        py::list list(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i]) {
                list[i] = py::str(*texts[i]);
            } else {
                list[i] = py::none();
            }
        }
        return list;
    }

    std::mutex mutex_;
    std::unique_ptr<movie::Movie> movie_;  // null once closed
    py::object path_;
};

void defineErrors(py::module_& m) {
    struct Class {
        int code;
        const char* name;
        const char* doc;
    };
    const Class classes[] = {
        {BAD_MOVIE, "NotAMovieError", "The file cannot be opened as a movie (code 2)."},
        {BAD_TIMECODE_TRACK, "NoTimecodeError",
         "The movie has no timecode track, or its timecode cannot be read (code 3)."},
        {BAD_TIMECODE_STRING, "BadTimecodeError",
         "The timecode text does not parse, or its minutes or seconds exceed 60 (code 4)."},
        {OUT_OF_RANGE, "OutOfRangeError", "The timecode is shown nowhere in the movie (code 5)."},
        {BAD_FRAME_GRAB, "NoPictureError", "No picture can be taken from the movie (code 6)."},
    };
    py::dict none;
    none["code"] = py::none();
    PyObject* base = PyErr_NewExceptionWithDoc(
        "fetchstamp.Error",
        "A failure of a call, as Fetchstamp would report it. `code` is the program's exit code for the "
        "same failure.",
        PyExc_Exception, none.ptr());
    if (!base) throw py::error_already_set();
    errorClasses[0] = base;
    m.add_object("Error", py::reinterpret_borrow<py::object>(base));
    for (const Class& c : classes) {
        py::dict attributes;
        attributes["code"] = c.code;
        // Text that does not parse is a bad value as well.
        py::tuple bases = c.code == BAD_TIMECODE_STRING
                              ? py::make_tuple(py::handle(base), py::handle(PyExc_ValueError))
                              : py::make_tuple(py::handle(base));
        PyObject* cls = PyErr_NewExceptionWithDoc((std::string("fetchstamp.") + c.name).c_str(), c.doc, bases.ptr(),
                                                  attributes.ptr());
        if (!cls) throw py::error_already_set();
        errorClasses.at(static_cast<size_t>(c.code)) = cls;  // a reference the module's table keeps
        m.add_object(c.name, py::reinterpret_borrow<py::object>(cls));
    }
}

std::string definitionRepr(const TimecodeDefinition& d) {
    return "TimecodeDefinition(time_scale=" + std::to_string(d.timeScale) +
           ", frame_duration=" + std::to_string(d.frameDuration) +
           ", frames_per_second=" + std::to_string(d.framesPerSecond) + ", flags=" + std::to_string(d.flags) + ")";
}

}  // namespace

PYBIND11_MODULE(_fetchstamp, m) {
    m.doc() = "The compiled part of the fetchstamp package; import fetchstamp instead.";
    defineErrors(m);

    py::class_<TimecodeDefinition>(m, "TimecodeDefinition",
                                   "A timecode track's definition, as its sample description stores it.")
        .def_readonly("time_scale", &TimecodeDefinition::timeScale, "Time units per second.")
        .def_readonly("frame_duration", &TimecodeDefinition::frameDuration, "Time units per frame.")
        .def_readonly("frames_per_second", &TimecodeDefinition::framesPerSecond,
                      "Whole frames counted per timecode second, as stored (30 at 29.97).")
        .def_readonly("flags", &TimecodeDefinition::flags, "The flags as stored.")
        .def_property_readonly(
            "drop_frame", [](const TimecodeDefinition& d) { return (d.flags & kTimecodeDropFrame) != 0; },
            "Whether the drop-frame flag is set.")
        .def_property_readonly(
            "wraps_24h", [](const TimecodeDefinition& d) { return (d.flags & kTimecode24HourMax) != 0; },
            "Whether hours wrap at 24.")
        .def_property_readonly(
            "negative", [](const TimecodeDefinition& d) { return (d.flags & kTimecodeNegativeOK) != 0; },
            "Whether negative timecodes are allowed.")
        .def_property_readonly(
            "counter", [](const TimecodeDefinition& d) { return (d.flags & kTimecodeCounter) != 0; },
            "Whether the track counts frames rather than time.")
        .def("__repr__", &definitionRepr);

    py::class_<movie::TimecodeSegment>(
        m, "TimecodeSegment",
        "A stretch [start, end) of movie units over which the timecode counts on without a jump.")
        .def_readonly("start", &movie::TimecodeSegment::start, "First movie unit of the stretch.")
        .def_readonly("end", &movie::TimecodeSegment::end, "The movie unit after the stretch.")
        .def_readonly("first", &movie::TimecodeSegment::first, "The timecode shown at start.")
        .def_readonly("last", &movie::TimecodeSegment::last, "The timecode shown at end - 1.")
        .def_readonly("first_frame", &movie::TimecodeSegment::firstFrame, "The frame number shown at start.")
        .def_readonly("last_frame", &movie::TimecodeSegment::lastFrame, "The frame number shown at end - 1.")
        .def("__repr__", [](const movie::TimecodeSegment& s) {
            return "TimecodeSegment(start=" + std::to_string(s.start) + ", end=" + std::to_string(s.end) +
                   ", first='" + s.first + "', last='" + s.last + "')";
        });

    py::class_<movie::TimecodeTrackMap>(m, "TimecodeTrack",
                                        "One timecode track of a movie, as \"-tcmap\" shows it.")
        .def_readonly("track_id", &movie::TimecodeTrackMap::trackID)
        .def_readonly("enabled", &movie::TimecodeTrackMap::enabled)
        .def_readonly("used", &movie::TimecodeTrackMap::used,
                      "Whether the other calls read this track (the first).")
        .def_readonly("reel", &movie::TimecodeTrackMap::reel, "The reel name, or None without one.")
        .def_readonly("definition", &movie::TimecodeTrackMap::definition,
                      "The definition, or None for none usable.")
        .def_readonly("counting_rate", &movie::TimecodeTrackMap::countingRate, "The rate labels are counted at.")
        .def_readonly("first", &movie::TimecodeTrackMap::first,
                      "The first timecode, as tcproperties() shows it; None for \"(null)\".")
        .def_readonly("last", &movie::TimecodeTrackMap::last,
                      "The last timecode, as tcproperties() shows it; None for \"(null)\".")
        .def_readonly("segments", &movie::TimecodeTrackMap::segments, "The segments, in movie order.")
        .def_readonly("error", &movie::TimecodeTrackMap::error,
                      "Why the track has no segments; None where it read.")
        .def("__repr__", [](const movie::TimecodeTrackMap& t) {
            return "TimecodeTrack(track_id=" + std::to_string(t.trackID) +
                   ", reel=" + (t.reel ? "'" + *t.reel + "'" : std::string("None")) +
                   ", first=" + (t.first ? "'" + *t.first + "'" : std::string("None")) +
                   ", last=" + (t.last ? "'" + *t.last + "'" : std::string("None")) + ")";
        });

    py::class_<Movie>(m, "Movie",
                      "A movie opened by fetchstamp.open(). Its calls answer what Fetchstamp's modes print; a "
                      "failure raises the fetchstamp.Error subclass of the program's code. Usable from several "
                      "threads: calls on one movie take turns, calls on different movies (grabs too) run in "
                      "parallel.")
        .def_property_readonly(
            "duration", [](Movie& self) { return self.duration().value; },
            "The movie's duration in whole units of time_scale.")
        .def_property_readonly(
            "time_scale", [](Movie& self) { return self.duration().scale; }, "Movie time units per second.")
        .def_property_readonly("path", &Movie::path, "The path the movie was opened from.")
        .def_property_readonly("closed", &Movie::closed, "Whether close() was called.")
        .def("qt2tc", &Movie::qt2tc, py::arg("seconds"),
             "The timecode shown at a movie time in seconds, as \"-qt2tc\" prints it.\n\n"
             "seconds: a number, or text read as the program reads its argument. A list or a NumPy array\n"
             "of them gives a list of answers in one call, None where a single call would raise.")
        .def("tc2qt", &Movie::tc2qt, py::arg("timecode"),
             "The earliest movie time showing a timecode, as \"-tc2qt\" prints it (seconds, six decimals).\n\n"
             "A list of timecodes gives a list of answers in one call, None where a single call would raise.")
        .def("tc2qt_exact", &Movie::tc2qtExact, py::arg("timecode"),
             "The movie time that tc2qt() prints, exactly: a fractions.Fraction of seconds (the whole\n"
             "movie unit over the time scale).")
        .def("tcproperties", &Movie::tcproperties,
             "Rate, DF or NDF, first and last timecode, as \"-tcproperties\" prints them.")
        .def_property_readonly(
            "timecode_tracks", [](Movie& self) { return std::move(self.timecodeMap().tracks); },
            "Every timecode track of the movie, in file order (a list of TimecodeTrack).")
        .def("timecode_map", &Movie::timecodeMapDocument,
             "The document \"-tcmap\" prints, as a dict (the same JSON, parsed).")
        .def("grab", &Movie::grab, py::arg("seconds"),
             "The frame \"-framegrab\" saves for a movie time in seconds, as a NumPy array of its pixels.\n\n"
             "seconds: a number, or text read as the program reads its argument; the movie is parked\n"
             "at the nearest whole unit, clamped into it. The array is height x width x 3 (RGB), or\n"
             "x 4 (RGBA) where the saved PNG has alpha; uint8, or uint16 where the PNG has 16 bits a\n"
             "sample (deep sources). Raises NoPictureError (code 6) where nothing would be saved.")
        .def("grab_png", &Movie::grabPNG, py::arg("seconds"), py::arg("path"),
             "Save the frame grab() gives as PNG at path (str, bytes or os.PathLike): the file\n"
             "\"-framegrab\" writes, under its rules (never over the movie, a file replaced only once\n"
             "the PNG is whole). Raises NoPictureError (code 6) where nothing was saved.")
        .def("grab_at_timecode", &Movie::grabAtTimecode, py::arg("timecode"),
             "The frame \"-tcgrab\" saves: at the movie time tc2qt() answers for the timecode. Raises\n"
             "as tc2qt() does (codes 3, 4, 5), then NoPictureError (code 6).")
        .def("grab_png_at_timecode", &Movie::grabPNGAtTimecode, py::arg("timecode"), py::arg("path"),
             "Save the frame grab_at_timecode() gives as PNG at path, as \"-tcgrab\" does.")
        .def("close", &Movie::close, "Release the file. Calls after it raise ValueError.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Movie& self, py::args) { self.close(); })
        .def("__repr__", [](Movie& self) {
            const std::string path = py::repr(self.path()).cast<std::string>();
            if (self.closed()) return "<fetchstamp.Movie " + path + " closed>";
            const auto d = self.duration();
            return "<fetchstamp.Movie " + path + " duration=" + std::to_string(d.value) +
                   " time_scale=" + std::to_string(d.scale) + ">";
        });

    m.def("open", &Movie::open, py::arg("path"),
          "Open a movie file (str, bytes or os.PathLike) for reading. Raises NotAMovieError (code 2)\n"
          "where Fetchstamp would print ERROR 2.");
}
