#!/usr/bin/env bash
# The frame grab against FFmpeg's own and against the decode floor, side by
# side in one hyperfine run per movie and core count. Rows: 1080p ProRes 422
# HQ, DNxHR HQ, Motion JPEG, PNG; 1080p H.264 with a 2 s and a 10 s GOP (the
# frame late in it); 4K H.264; 4K HEVC 10-bit. Each on 2 and on 8 cores
# (taskset), all three commands pinned alike:
#   ffmpeg   ffmpeg -ss T -i M -frames:v 1 out.png
#   ours     Fetchstamp -framegrab M T out.png
#   floor    build/bench/decode-floor M T THREADS: FFmpeg's libraries decoding
#            only the frames the grab needs, with the grab's thread count
# The goal of a row: ours at most 0.5 x ffmpeg, or at most 1.15 x the floor
# where the floor alone is above 0.43 x ffmpeg; and always below ffmpeg's
# time and peak memory. Prints one line per row and exits 1 when a row misses
# it or a grab is not the frame ffmpeg decodes (PSNR below infinity with the
# same conversion).
#
# With FRAMEGRAB_STATIC=DIR, a tree built with -DFETCHSTAMP_FFMPEG=static, its
# grab is timed in the same hyperfine run and gets a line of its own under each
# row ("NAME static"), with the static build's goals: DNxHR, Motion JPEG and
# ProRes at most 0.25 x ffmpeg on 2 cores and 0.20 x on 8, H.264 and HEVC at
# most 1.05 x the floor, PNG as above; its PNG must be the shared one's bytes.
#
# Usage: bench/framegrab.sh [BUILD_DIR] [RUNS] [ROWS...]   (defaults: build, 15, all)
# Needs hyperfine, jq, GNU time, taskset and ffmpeg (tools/install-deps bench).
# Movies are made once in ${FRAMEGRAB_BENCH_DIR:-/tmp/fetchstamp-framegrab-bench}
# and reused. CORES="2 8" by default.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-15}
shift $(( $# < 2 ? $# : 2 ))
fetchstamp=$(realpath "$build/fetchstamp/Fetchstamp")
floor=$(realpath "$build/bench/decode-floor")
static=""
[ -n "${FRAMEGRAB_STATIC:-}" ] && static=$(realpath "$FRAMEGRAB_STATIC/fetchstamp/Fetchstamp")
work=${FRAMEGRAB_BENCH_DIR:-/tmp/fetchstamp-framegrab-bench}
mkdir -p "$work"
cd "$work"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
bt709=(-colorspace bt709 -color_primaries bt709 -color_trc bt709)
src() { echo "testsrc2=size=$1:rate=25"; }
tags=(-vf setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709)
# name | file | seconds (a frame's first instant) | how to make it
rows=(
  "prores|prores.mov|2.0|-f lavfi -i $(src 1920x1080) -t 4 ${tags[*]} -pix_fmt yuv422p10le -c:v prores_ks -profile:v 3"
  "dnxhr|dnxhr.mov|2.0|-f lavfi -i $(src 1920x1080) -t 4 -pix_fmt yuv422p -c:v dnxhd -profile:v dnxhr_hq"
  "mjpeg|mjpeg.mov|2.0|-f lavfi -i $(src 1920x1080) -t 4 -pix_fmt yuvj422p -c:v mjpeg -q:v 3"
  "png|png.mov|1.0|-f lavfi -i $(src 1920x1080) -t 2 -pix_fmt rgb24 -c:v png"
  "h264-gop2s|h264-gop2s.mov|3.0|-f lavfi -i $(src 1920x1080) -t 6 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 50 -keyint_min 50 -sc_threshold 0 ${bt709[*]}"
  "h264-gop10s|h264-gop10s.mov|9.6|-f lavfi -i $(src 1920x1080) -t 11 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 250 -keyint_min 250 -sc_threshold 0 ${bt709[*]}"
  "h264-4k|h264-4k.mov|3.0|-f lavfi -i $(src 3840x2160) -t 4 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 50 -keyint_min 50 -sc_threshold 0 ${bt709[*]}"
  "hevc-4k-10bit|hevc-4k.mov|3.0|-f lavfi -i $(src 3840x2160) -t 4 -pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:bframes=3:log-level=error -tag:v hvc1 ${bt709[*]}"
)
wanted=("$@")
is_wanted() { [ ${#wanted[@]} -eq 0 ] || printf '%s\n' "${wanted[@]}" | grep -qx "$1"; }
for row in "${rows[@]}"; do
  IFS='|' read -r name file _ recipe <<<"$row"
  is_wanted "$name" || continue
  [ -s "$file" ] && [ "$(cat "$file.recipe" 2>/dev/null)" = "$recipe" ] && continue
  echo "making $file" >&2
  # shellcheck disable=SC2086
  ff $recipe "$file"
  printf '%s' "$recipe" >"$file.recipe"
done

# Median of GNU time's max RSS (KB) over five runs.
peak_rss() {
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; done | sort -n | sed -n 3p
}
# The decoder threads the grab uses: the picture module's table, restated for
# the floor at these rows' sizes (picture/module/decoder_threads.cpp).
grab_threads() {  # grab_threads CORES NAME
  case $2 in
    prores|dnxhr) echo $(( 2 * $1 < 4 ? 2 * $1 : 4 )) ;;
    mjpeg|png) echo 1 ;;
    *) echo $(( 2 * $1 < 8 ? 2 * $1 : 8 )) ;;
  esac
}
# The conversion in picture/module/rgb_conversion.cpp, in ffmpeg's words.
sws_flags=bicubic

status=0
printf '%-18s %5s %9s %9s %9s %6s %6s %13s %s\n' row cores ffmpeg ours floor ours/ff floor/ff "RSS ours/ff" verdict
for row in "${rows[@]}"; do
  IFS='|' read -r name file t _ <<<"$row"
  is_wanted "$name" || continue
  for cores in ${CORES:-2 8}; do
    pin=(taskset -c "0-$((cores - 1))")
    threads=$(grab_threads "$cores" "$name")
    ours=("${pin[@]}" "$fetchstamp" -framegrab "$file" "$t" "ours-$name.png")
    theirs=("${pin[@]}" ffmpeg -v error -ss "$t" -i "$file" -frames:v 1 -y "theirs-$name.png")
    bare=("${pin[@]}" "$floor" "$file" "$t" "$threads")
    "${ours[@]}"
    commands=("${theirs[*]}" "${ours[*]}" "${bare[*]}")
    if [ -n "$static" ]; then
      mine=("${pin[@]}" "$static" -framegrab "$file" "$t" "static-$name.png")
      "${mine[@]}"
      commands+=("${mine[*]}")
    fi
    "${bare[@]}" || { echo "$name: the decode floor found no frame" >&2; status=1; }
    # The same frame from both, or the comparison means nothing.
    ffmpeg -v error -ss "$t" -i "$file" -frames:v 1 -sws_flags "$sws_flags" -y "same-$name.png"
    psnr=$(ffmpeg -hide_banner -i "ours-$name.png" -i "same-$name.png" -lavfi psnr -f null - 2>&1 |
           sed -n 's/.*average:\([0-9.a-z]*\).*/\1/p')
    # Each run writes a new file, as a batch does: replacing one costs the
    # grab an fsync (some 10 ms here) that ffmpeg's truncating write skips.
    hyperfine -N --warmup 3 --runs "$runs" --export-json "result-$name-$cores.json" \
      --prepare "rm -f theirs-$name.png" --prepare "rm -f ours-$name.png" --prepare true \
      ${static:+--prepare "rm -f static-$name.png"} "${commands[@]}" >/dev/null
    read -r m_theirs m_ours m_floor m_static < <(jq -r '[.results[].median] | map(. * 1000) | @tsv' "result-$name-$cores.json")
    rss_ours=$(peak_rss "${ours[@]}")
    rss_theirs=$(peak_rss "${theirs[@]}")
    verdict=$(awk -v o="$m_ours" -v f="$m_theirs" -v b="$m_floor" -v ro="$rss_ours" -v rf="$rss_theirs" 'BEGIN {
      ok = (o <= 0.5 * f) || (b > 0.43 * f && o <= 1.15 * b)
      if (!(o < f) || !(ro < rf)) ok = 0
      printf "%s", ok ? "met" : "MISSED"
      if (b > 0.43 * f) printf " (floor rule: ours/floor %.2f)", o / b }')
    [ "$psnr" = inf ] || { verdict="$verdict, NOT the same frame (PSNR $psnr dB)"; status=1; }
    case $verdict in met*) ;; *) status=1 ;; esac
    printf '%-18s %5s %7.1fms %7.1fms %7.1fms %6.2f %6.2f %6s/%-6s %s\n' "$name" "$cores" \
      "$m_theirs" "$m_ours" "$m_floor" "$(awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN{print a/b}')" \
      "$(awk -v a="$m_floor" -v b="$m_theirs" 'BEGIN{print a/b}')" "$((rss_ours / 1024))M" "$((rss_theirs / 1024))M" "$verdict"
    [ -n "$static" ] || continue
    rss_static=$(peak_rss "${mine[@]}")
    verdict=$(awk -v o="$m_static" -v f="$m_theirs" -v b="$m_floor" -v ro="$rss_static" -v rf="$rss_theirs" \
      -v name="$name" -v cores="$cores" 'BEGIN {
      if (name ~ /^(prores|dnxhr|mjpeg)$/) ok = o <= (cores < 8 ? 0.25 : 0.20) * f
      else if (name ~ /^(h264|hevc)/) ok = o <= 1.05 * b
      else ok = (o <= 0.5 * f) || (b > 0.43 * f && o <= 1.15 * b)
      if (!(o < f) || !(ro < rf)) ok = 0
      printf "%s (ours/floor %.2f)", ok ? "met" : "MISSED", o / b }')
    cmp -s "ours-$name.png" "static-$name.png" || { verdict="$verdict, NOT the shared build's PNG"; status=1; }
    case $verdict in met*) ;; *) status=1 ;; esac
    printf '%-18s %5s %7.1fms %7.1fms %7.1fms %6.2f %6.2f %6s/%-6s %s\n' "$name static" "$cores" \
      "$m_theirs" "$m_static" "$m_floor" "$(awk -v a="$m_static" -v b="$m_theirs" 'BEGIN{print a/b}')" \
      "$(awk -v a="$m_floor" -v b="$m_theirs" 'BEGIN{print a/b}')" "$((rss_static / 1024))M" "$((rss_theirs / 1024))M" "$verdict"
  done
done

# The PNG writer alone on the frames just grabbed, against libpng's defaults.
encode=$(dirname "$fetchstamp")/../bench/png-encode
if [ -x "$encode" ] && [ -f ours-h264-gop2s.png ] && [ -f ours-prores.png ]; then
  "$encode" "$(dirname "$fetchstamp")/fetchstamp-picture.so" ours-h264-gop2s.png ours-prores.png
fi
exit $status
