#include "modes/tcmap.h"

std::string timecodeMapJson(const movie::TimecodeMap&) { return "{}\n"; }

ModeResult tcmapMode(movie::Movie& movie) { return {0, timecodeMapJson(movie::timecodeMap(movie))}; }
