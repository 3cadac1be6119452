#!/usr/bin/env bash
# `cmake --install` into a temporary prefix under umask 002: exactly the
# expected files with their modes, directories 0755, the man pages where man finds them, and every mode working from
# there.
# MODULE: the Python module's path under the prefix, empty where it is not built.
# Usage: install-tree.sh BUILD SOURCE PICTURE LIBDIR VERSION [MODULE]
set -u
build=$1 src=$2 picture=$3 libdir=$4 version=$5 module=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

# Under Debian's default umask for user private groups, which must not make
# anything group-writable (the loader would refuse the module).
(umask 002 && cmake --install "$build" --prefix "$prefix") >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1; }

want=("755 bin/Fetchstamp" "755 bin/Reelpeek"
      "644 share/man/man1/Fetchstamp.1.gz" "644 share/man/man1/Reelpeek.1.gz"
      "644 share/doc/fetchstamp/copyright" "644 share/doc/fetchstamp/changelog.gz")
[ "$picture" = 1 ] && want+=("644 $libdir/fetchstamp/fetchstamp-picture.so"
                             "644 share/doc/fetchstamp-framegrab/copyright"
                             "644 share/doc/fetchstamp-framegrab/changelog.gz")
if [ -n "$module" ]; then
  pydir=$(dirname "$module")
  want+=("644 $module" "644 $pydir/__init__.py" "644 $pydir/__init__.pyi" "644 $pydir/py.typed"
         "644 share/doc/python3-fetchstamp/copyright" "644 share/doc/python3-fetchstamp/changelog.gz"
         "755 share/doc/python3-fetchstamp/examples/dask_batch.py")
fi
diff <(printf '%s\n' "${want[@]}" | sort -k 2) <(cd "$prefix" && find . -type f -printf '%m %P\n' | sort -k 2) ||
  { echo "FAIL: installed files differ from the expected (< expected, > installed)"; exit 1; }
wrong=$(find "$prefix" -type d ! -perm 755 -printf '%m %p\n')
[ -z "$wrong" ] || { echo "FAIL: installed directories not 0755:"; echo "$wrong"; exit 1; }
for p in Fetchstamp Reelpeek; do
  page=$(man --manpath="$prefix/share/man" -w "$p" 2>&1)
  [ "$page" = "$prefix/share/man/man1/$p.1.gz" ] || { echo "FAIL: man -w $p: $page"; exit 1; }
  zcat "$page" | cmp -s - "$src/man/$p.1" || { echo "FAIL: $page is not man/$p.1"; exit 1; }
done

"$here/check-modes.sh" "$prefix/bin" "$src/sample/sample.mov" "$picture" "$prefix" "$version" || exit 1
if [ -n "$module" ]; then
  # shellcheck source=package-checks.sh
  . "$here/package-checks.sh"
  python_answers "$prefix/$(dirname "$pydir")" "$src/sample/sample.mov"
  [ "$failures" = 0 ] || exit 1
  echo "the Python module answers from the prefix"
fi
