// 128-bit integers for exact products of 64-bit times and 32-bit scales.
#pragma once

__extension__ typedef __int128 int128;
