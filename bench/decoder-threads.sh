#!/usr/bin/env bash
# What the picture module's decoder thread table is read from: for each codec
# and picture size, the decode floor (bench/decode_floor.cpp: FFmpeg decoding
# the frames a grab needs) at 1, 2, 4 and 8 threads side by side in one
# hyperfine run, pinned to 2 and to 8 cores. Codecs: H.264, HEVC 10-bit,
# ProRes 422 HQ, DNxHR HQ, Motion JPEG, PNG; sizes 320x180, 720x576,
# 1920x1080, 3840x2160. Long-GOP movies have 2 s GOPs with 3 B-frames and the
# frame is 25 pictures into one. Prints one line per movie and core count:
# medians in ms at 1/2/4/8 threads, and the load average before the run.
#
# Usage: bench/decoder-threads.sh [BUILD_DIR] [RUNS] [NAMES...]
#   (defaults: build, 20, all; a name is CODEC-WxH, e.g. hevc-3840x2160)
# Movies are made once in ${DECODER_THREADS_BENCH_DIR:-/tmp/fetchstamp-decoder-threads}.
# CORES="2 8" by default. Needs hyperfine, jq, taskset and ffmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-20}
shift $(( $# < 2 ? $# : 2 ))
floor=$(realpath "$build/bench/decode-floor")
work=${DECODER_THREADS_BENCH_DIR:-/tmp/fetchstamp-decoder-threads}
mkdir -p "$work"
cd "$work"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
bt709=(-colorspace bt709 -color_primaries bt709 -color_trc bt709)
# codec | seconds of the frame | how to encode
codecs=(
  "h264|3.0|-t 4 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 50 -keyint_min 50 -sc_threshold 0 ${bt709[*]}"
  "hevc|3.0|-t 4 -pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:bframes=3:log-level=error -tag:v hvc1 ${bt709[*]}"
  "prores|1.0|-t 2 -pix_fmt yuv422p10le -c:v prores_ks -profile:v 3"
  "dnxhr|1.0|-t 2 -pix_fmt yuv422p -c:v dnxhd -profile:v dnxhr_hq"
  "mjpeg|1.0|-t 2 -pix_fmt yuvj422p -c:v mjpeg -q:v 3"
  "png|1.0|-t 2 -pix_fmt rgb24 -c:v png"
)
sizes=(320x180 720x576 1920x1080 3840x2160)
wanted=("$@")
is_wanted() { [ ${#wanted[@]} -eq 0 ] || printf '%s\n' "${wanted[@]}" | grep -qx "$1"; }

printf '%-18s %5s %-28s %s\n' movie cores "ms at 1/2/4/8 threads" load
for entry in "${codecs[@]}"; do
  IFS='|' read -r codec t recipe <<<"$entry"
  for size in "${sizes[@]}"; do
    name=$codec-$size
    is_wanted "$name" || continue
    file=$name.mov
    if ! { [ -s "$file" ] && [ "$(cat "$file.recipe" 2>/dev/null)" = "$recipe" ]; }; then
      echo "making $file" >&2
      # shellcheck disable=SC2086
      ff -f lavfi -i "testsrc2=size=$size:rate=25" $recipe "$file"
      printf '%s' "$recipe" >"$file.recipe"
    fi
    for cores in ${CORES:-2 8}; do
      pin="taskset -c 0-$((cores - 1))"
      commands=()
      for n in 1 2 4 8; do commands+=("$pin $floor $file $t $n"); done
      load=$(cut -d' ' -f1 /proc/loadavg)
      hyperfine -N --warmup 3 --runs "$runs" --export-json "threads-$name-$cores.json" "${commands[@]}" >/dev/null
      medians=$(jq -r '[.results[].median * 1000 | . * 10 | round / 10 | tostring] | join("/")' "threads-$name-$cores.json")
      printf '%-18s %5s %-28s %s\n' "$name" "$cores" "$medians" "$load"
    done
  done
done
