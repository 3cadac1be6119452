// Times as values that carry their scale, and the one exact rescale between
// scales. Movie time counts units of the movie header's time scale, media time
// units of a track's media header scale; frame numbers are plain int64_t.
#pragma once

#include "base/int128.h"
#include "base/time_scale.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace movie {

struct MovieTime {
    int64_t value = 0;
    TimeScale scale = 0;  // > 0 in an open movie
    bool operator==(const MovieTime&) const = default;
};

struct MediaTime {
    int64_t value = 0;
    TimeScale scale = 0;  // > 0 for a track that can be mapped
    bool operator==(const MediaTime&) const = default;
};

enum class Rounding { Down, Up };

// value * to / from, exact: the product is formed in 128 bits (|value| < 2^63
// and to < 2^32 keep it below 2^95), then divided with the stated rounding
// (toward negative or positive infinity). nullopt for from 0 or a result
// outside int64_t.
inline std::optional<int64_t> rescale(int64_t value, TimeScale from, TimeScale to, Rounding rounding) {
    if (from == 0) return std::nullopt;
    const int128 n = static_cast<int128>(value) * to;
    int128 q = n / from;
    const int128 r = n % from;
    if (r != 0 && rounding == Rounding::Down && n < 0) --q;
    if (r != 0 && rounding == Rounding::Up && n > 0) ++q;
    if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(q);
}

}  // namespace movie
