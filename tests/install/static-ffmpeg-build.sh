#!/usr/bin/env bash
# The build with FFmpeg linked into the picture module: a tarball in the cache
# that is not the pinned one stops the configure; then a Release tree built
# with -DFETCHSTAMP_FFMPEG=static (its FFmpeg from the shared cache, built
# there once), whose module must need no FFmpeg library and must write the
# very PNG bytes (or fail with the very answer) that the shared build's does,
# on every grab fixture at times across each movie.
# Usage: static-ffmpeg-build.sh SOURCE TREE SHARED_FETCHSTAMP
set -u
src=$1 tree=$2 shared=$3
fail=0
rm -rf "$tree"
mkdir -p "$tree"
log=$tree/../static-ffmpeg-build.log
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# A tampered source is refused before anything of it is unpacked or run,
# whether it sits in the cache or in the folder given for machines without apt
# (there, with an empty cache that apt must not fill).
bad=$tree/bad-cache
for where in cache folder; do
  if [ $where = cache ]; then
    args=(-DFETCHSTAMP_FFMPEG_CACHE="$bad")
  else
    args=(-DFETCHSTAMP_FFMPEG_CACHE="$tree/bad-empty" -DFETCHSTAMP_FFMPEG_SOURCE_DIR="$bad")
  fi
  mkdir -p "$bad"
  echo 'not FFmpeg' >"$bad/ffmpeg_5.1.9.orig.tar.xz"
  cp "$src/LICENSE" "$bad/ffmpeg_5.1.9-0+deb12u1.debian.tar.xz"
  if out=$(cmake -S "$src" -B "$tree/bad" -DBUILD_TESTING=OFF -DFETCHSTAMP_FFMPEG=static \
    "${args[@]}" 2>&1); then
    echo "FAIL: the configure took a source whose checksum is not the pinned one ($where)"
    fail=1
  elif ! grep -q 'd9b593bb2ba93d4b50f74177e0cdcd41747e708596367deed0c30348a71dd176' <<<"$out"; then
    echo "FAIL: a wrong checksum stopped the configure without saying so ($where):"
    tail -n 5 <<<"$out"
    fail=1
  elif [ "$(cat "$bad/ffmpeg_5.1.9.orig.tar.xz")" != 'not FFmpeg' ] || [ -d "$tree/bad/ffmpeg-static" ] ||
    [ -n "$(ls -A "$tree/bad-empty" 2>/dev/null)" ]; then
    echo "FAIL: the configure changed or unpacked the tarball it refused, or fetched another ($where)"
    fail=1
  fi
  rm -rf "$bad" "$tree/bad" "$tree/bad-empty"
done

(cmake -S "$src" -B "$tree/static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DFETCHSTAMP_WERROR=ON -DFETCHSTAMP_FFMPEG=static && cmake --build "$tree/static") >"$log" 2>&1 ||
  { tail -n 50 "$log"; echo "FAIL: the static build failed (log: $log)"; exit 1; }
static=$tree/static/fetchstamp/Fetchstamp
module=$tree/static/fetchstamp/fetchstamp-picture.so

if needed=$(readelf -d "$module" | grep -E 'NEEDED.*lib(av|sw|postproc)'); then
  echo "FAIL: the static module still needs FFmpeg's shared libraries:"
  echo "$needed"
  fail=1
fi
if exported=$(nm -D --defined-only "$module" | grep -E ' (av|avcodec|avformat|sws|ff)_'); then
  echo "FAIL: the static module exports FFmpeg's symbols:"
  head -n 5 <<<"$exported"
  fail=1
fi

# Every codec of the fixtures, through the module's own tables and through the
# demuxer (QuickTime Animation); the errors (no picture, a truncated file,
# past the end) must be the same answers too.
out=$tree/png
mkdir -p "$out"
grabs=0
for movie in "$src"/tests/fixtures/grab-*.mov; do
  name=$(basename "$movie" .mov)
  for t in 0 0.04 0.3 0.7 1.3 2.3; do
    a=$out/$name-$t-shared.png b=$out/$name-$t-static.png
    answer_a=$("$shared" -framegrab "$movie" "$t" "$a")
    rc_a=$?
    answer_b=$("$static" -framegrab "$movie" "$t" "$b")
    rc_b=$?
    if [ "$rc_a" != "$rc_b" ] || [ "$answer_a" != "$answer_b" ]; then
      echo "FAIL: $name at $t s: shared build status $rc_a '$answer_a', static build status $rc_b '$answer_b'"
      fail=1
    elif [ "$rc_a" = 0 ] && ! cmp -s "$a" "$b"; then
      echo "FAIL: $name at $t s: the two builds' PNGs differ ($a, $b)"
      fail=1
    elif [ "$rc_a" = 0 ]; then
      grabs=$((grabs + 1))
    fi
  done
done
if [ "$grabs" -lt 18 ]; then
  echo "FAIL: only $grabs grabs succeeded: the comparison compared next to nothing"
  fail=1
fi
[ "$fail" = 0 ] || exit 1
rm -rf "$out"
echo "the static build refuses a wrong tarball, needs no FFmpeg library and wrote the shared build's PNG bytes in $grabs grabs"
