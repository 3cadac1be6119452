#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: exactly the expected files, the
# man pages where man finds them, and every mode working from there.
# Usage: install-tree.sh BUILD SOURCE PICTURE LIBDIR
set -u
build=$1 src=$2 picture=$3 libdir=$4
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1; }

want=(bin/Fetchstamp bin/Reelpeek share/man/man1/Fetchstamp.1 share/man/man1/Reelpeek.1)
[ "$picture" = 1 ] && want+=("$libdir/fetchstamp/fetchstamp-picture.so")
diff <(printf '%s\n' "${want[@]}" | sort) <(cd "$prefix" && find . -type f -printf '%P\n' | sort) ||
  { echo "FAIL: installed files differ from the expected (< expected, > installed)"; exit 1; }
for p in Fetchstamp Reelpeek; do
  [ -x "$prefix/bin/$p" ] || { echo "FAIL: bin/$p is not executable"; exit 1; }
  page=$(man --manpath="$prefix/share/man" -w "$p" 2>&1)
  [ "$page" = "$prefix/share/man/man1/$p.1" ] || { echo "FAIL: man -w $p: $page"; exit 1; }
done

"$here/check-modes.sh" "$prefix/bin" "$src/sample/sample.mov" "$picture" "$prefix"
