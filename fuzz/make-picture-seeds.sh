#!/usr/bin/env bash
# Writes the seed corpus of fuzz_picture: tiny QuickTime movies, one per codec
# and shape the frame grab meets (intra-only, reordered B-frames, 10-bit, alpha,
# non-square pixels, an edit list), each with a timecode track.
#   fuzz/make-picture-seeds.sh OUT_DIR
# Made with FFmpeg 5.1 (Debian 12); a few KB each.
set -euo pipefail
out=${1:?usage: $0 OUT_DIR}
mkdir -p "$out"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
src() { echo "testsrc2=size=$1:rate=25"; }
exact=(-fflags +bitexact -flags:v +bitexact -map_metadata -1 -timecode 01:00:00:00)

ff -f lavfi -i "$(src 32x18)" -frames:v 6 -c:v mpeg4 -bf 2 -g 3 -q:v 31 "${exact[@]}" "$out/mpeg4-bframes.mov"
ff -f lavfi -i "$(src 32x18)" -frames:v 3 -c:v mjpeg -q:v 31 -pix_fmt yuvj420p "${exact[@]}" "$out/mjpeg.mov"
ff -f lavfi -i "$(src 16x8)" -frames:v 2 -c:v png -pix_fmt rgba "${exact[@]}" "$out/png-alpha.mov"
ff -f lavfi -i "$(src 8x4)" -frames:v 2 -c:v rawvideo -pix_fmt rgb24 "${exact[@]}" "$out/raw-rgb.mov"
ff -f lavfi -i "$(src 32x16)" -frames:v 2 -c:v prores_ks -profile:v 0 -pix_fmt yuv422p10le "${exact[@]}" "$out/prores10.mov"
ff -f lavfi -i "$(src 32x18)" -frames:v 6 -c:v libx264 -preset ultrafast -crf 51 -bf 2 -g 4 "${exact[@]}" "$out/h264-bframes.mov"
ff -f lavfi -i "$(src 32x18)" -frames:v 3 -c:v mpeg2video -q:v 31 -vf setsar=4/3 "${exact[@]}" "$out/mpeg2-sar.mov"
ff -f lavfi -i "$(src 16x8)" -frames:v 2 -c:v qtrle "${exact[@]}" "$out/qtrle.mov"
# Video that starts 0.2 s into the movie: an empty edit first.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff -f lavfi -i "$(src 32x18)" -frames:v 4 -c:v mpeg4 -q:v 31 "${exact[@]}" "$tmp/base.mov"
ff -itsoffset 0.2 -i "$tmp/base.mov" -c copy -map 0 "${exact[@]}" "$out/mpeg4-delayed.mov"
