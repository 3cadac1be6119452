#!/usr/bin/env bash
# Writes sample/sample.mov, the movie `make demo` runs both programs on: a real
# QuickTime movie with a picture (FFmpeg's test pattern, 320x180, H.264) and a
# timecode track, 25 fps, 10 s from 10:00:00:00. Made with FFmpeg 5.1 and
# libx264 (Debian 12); one encoder thread and bit-exact flags keep it the same
# from run to run.
set -euo pipefail
cd "$(dirname "$0")"

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=320x180:rate=25" -frames:v 250 \
  -c:v libx264 -preset medium -b:v 120k -maxrate 160k -bufsize 320k -g 50 \
  -pix_fmt yuv420p -threads 1 \
  -fflags +bitexact -flags:v +bitexact -map_metadata -1 \
  -timecode 10:00:00:00 sample.mov
