// The "-tcmap" mode: the timecode map of a movie as one JSON document.
#pragma once

#include "modes/modes.h"
#include "track/timecode_map.h"

#include <string>

// The map as JSON (UTF-8, ending in a newline).
std::string timecodeMapJson(const movie::TimecodeMap& map);

// Status 0 and the document.
ModeResult tcmapMode(movie::Movie& movie);
