// The movie layer's one way of saying "failed": a kind and the box it concerns,
// returned by value. Nothing here allocates, so a failure can always be told.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace movie {

enum class ErrorKind {
    Truncated,    // the box or table ends before what it claims
    Invalid,      // values that contradict each other or the format
    Unsupported,  // well formed, but not something this reader handles
    TooLarge,     // beyond a cap that no real movie reaches
    IO,           // the file could not be read (or mapped)
};

struct Error {
    ErrorKind kind = ErrorKind::Invalid;
    const char* box = "";  // path such as "moov/trak/mdia/mdhd"; static text

    bool operator==(const Error& o) const = default;
};

const char* kindText(ErrorKind kind);

struct Ok {};

// A value or an Error. Reading the value of an error is a program mistake.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(error) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    T& value() {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const {
        assert(ok());
        return std::get<0>(v_);
    }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> v_;
};

using Status = Result<Ok>;

// Returns the error of a failed Result from the enclosing function.
#define MOVIE_TRY(expr)                                                               \
    do {                                                                              \
        if (auto movie_try_r = (expr); !movie_try_r.ok()) return movie_try_r.error(); \
    } while (0)

}  // namespace movie
