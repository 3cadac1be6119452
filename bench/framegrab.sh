#!/usr/bin/env bash
# The frame grab against FFmpeg's own, side by side in one hyperfine run per
# movie: 1080p H.264 (B-frames, 2 s GOPs, a frame in the middle of a GOP) and
# 1080p ProRes 422. Prints the median wall times and their ratio, and the peak
# memory (max RSS) of each command; then the PNG writer alone against libpng
# on the grabbed frames. Exits 1 when a grab takes more than half of FFmpeg's
# median time or more memory than FFmpeg.
#
# Usage: bench/framegrab.sh [BUILD_DIR] [RUNS]   (defaults: build, 30)
# Needs hyperfine, jq, GNU time and ffmpeg (tools/install-deps bench).
# Movies are made once in ${FRAMEGRAB_BENCH_DIR:-/tmp/fetchstamp-framegrab-bench}
# and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-30}
fetchstamp=$(realpath "$build/fetchstamp/Fetchstamp")
work=${FRAMEGRAB_BENCH_DIR:-/tmp/fetchstamp-framegrab-bench}
mkdir -p "$work"
cd "$work"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
bt709=(-colorspace bt709 -color_primaries bt709 -color_trc bt709)
# 25 fps, sync samples every 50 frames (2 s); 3.0 s is the middle of a GOP.
[ -s h264.mov ] || ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 8 -pix_fmt yuv420p \
  -c:v libx264 -preset medium -crf 20 -bf 3 -g 50 -keyint_min 50 -sc_threshold 0 "${bt709[@]}" h264.mov
# prores_ks takes the colour tags from the frames.
[ -s prores.mov ] || ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 4 \
  -vf setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709 -pix_fmt yuv422p10le \
  -c:v prores_ks -profile:v 2 prores.mov

# Median of GNU time's max RSS (KB) over five runs.
peak_rss() {
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; done | sort -n | sed -n 3p
}

# The conversion to RGB in fetchstamp/picture/grab.cpp, in ffmpeg's words.
sws_flags=bicubic

status=0
for movie in "h264.mov 3.0" "prores.mov 2.0"; do
  set -- $movie
  file=$1 t=$2
  ours=("$fetchstamp" -framegrab "$file" "$t" "ours-${file%.mov}.png")
  theirs=(ffmpeg -v error -ss "$t" -i "$file" -frames:v 1 -y theirs.png)
  # The same frame from both, or the comparison means nothing: with the
  # conversion Fetchstamp uses, ffmpeg must give the very same pixels.
  "${ours[@]}"
  ffmpeg -v error -ss "$t" -i "$file" -frames:v 1 -sws_flags "$sws_flags" -y same.png
  psnr=$(ffmpeg -hide_banner -i "ours-${file%.mov}.png" -i same.png -lavfi psnr -f null - 2>&1 |
         sed -n 's/.*average:\([0-9.a-z]*\).*/\1/p')
  hyperfine -N --warmup 3 --runs "$runs" --export-json "result-$file.json" \
    "${ours[*]}" "${theirs[*]}" >/dev/null
  read -r m_ours m_theirs < <(jq -r '[.results[].median] | map(. * 1000) | @tsv' "result-$file.json")
  rss_ours=$(peak_rss "${ours[@]}")
  rss_theirs=$(peak_rss "${theirs[@]}")
  ratio=$(awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN { printf "%.2f", a / b }')
  printf '%-10s at %s s: Fetchstamp %6.1f ms, ffmpeg %6.1f ms, ratio %s; max RSS %s KB vs %s KB; same frame: %s\n' \
    "$file" "$t" "$m_ours" "$m_theirs" "$ratio" "$rss_ours" "$rss_theirs" "$([ "$psnr" = inf ] && echo yes || echo "no (PSNR $psnr dB)")"
  [ "$psnr" = inf ] || status=1
  if awk -v r="$ratio" 'BEGIN { exit !(r > 0.5) }' || [ "$rss_ours" -gt "$rss_theirs" ]; then
    echo "  MISSED: at most half of ffmpeg's time and no more memory"
    status=1
  fi
done

# The PNG writer alone on the frames just grabbed, against libpng's defaults.
encode=$(dirname "$fetchstamp")/../bench/png-encode
if [ -x "$encode" ]; then
  "$encode" "$(dirname "$fetchstamp")/fetchstamp-picture.so" ours-h264.png ours-prores.png
fi
exit $status
