// 128-bit integers for exact products of 64-bit times and 32-bit scales, and
// the 64-bit limits those products are checked against (here alone).
#pragma once

#include <cstdint>
#include <limits>

__extension__ typedef __int128 int128;

inline constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
