#!/usr/bin/env bash
# The .deb that `make package` builds, made here with cpack from the existing
# build: dependencies computed from its binaries, the expected files, and every
# mode working from the unpacked tree.
# Usage: debian-package.sh BUILD SOURCE PICTURE LIBDIR
set -u
build=$1 src=$2 picture=$3 libdir=$4
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: not one .deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names() {  # the package names, without versions
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//'
}
needed=(libc6 'libstdc\+\+6')
if [ "$picture" = 1 ]; then
  needed+=('libavcodec[0-9]+' 'libavformat[0-9]+' 'libswscale[0-9]+' 'libavutil[0-9]+' 'zlib1g')
else
  echo "SKIP: FFmpeg and PNG in Depends: fetchstamp/picture is absent, nothing links them yet"
fi
for n in "${needed[@]}"; do
  names | grep -Eqx "$n" || { echo "FAIL: Depends names no $n"; exit 1; }
done

dpkg-deb -x "$deb" "$tmp/root"
want=(usr/bin/Fetchstamp usr/bin/Reelpeek usr/share/man/man1/Fetchstamp.1 usr/share/man/man1/Reelpeek.1)
[ "$picture" = 1 ] && want+=("usr/$libdir/fetchstamp/fetchstamp-picture.so")
diff <(printf '%s\n' "${want[@]}" | sort) <(cd "$tmp/root" && find . -type f -printf '%P\n' | sort) ||
  { echo "FAIL: packaged files differ from the expected (< expected, > packaged)"; exit 1; }

"$here/check-modes.sh" "$tmp/root/usr/bin" "$src/sample/sample.mov" "$picture" "$tmp/root"
