#!/usr/bin/env bash
# -DBUILD_TESTING=OFF alone, as distributions configure: neither GoogleTest nor
# Google Benchmark is looked for (CMake fails a disabled package that is
# required), and the build has the shipped targets and no test or benchmark.
# Usage: without-tests.sh SOURCE TREE
set -u
src=$1 tree=$2
rm -rf "$tree"
cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$tree.log" 2>&1 ||
  { cat "$tree.log"; echo "FAIL: configure with BUILD_TESTING=OFF"; exit 1; }
# Whatever its name, a build tree keeps itself out of git.
grep -qx '\*' "$tree/.gitignore" 2>/dev/null || { echo "FAIL: $tree/.gitignore does not ignore the tree"; exit 1; }
want=$(printf '%s\n' Fetchstamp Reelpeek fetchstamp-picture | sort)
# And the Python module where this machine has what it needs.
if grep -q 'Python module: for' "$tree.log"; then
  want=$(printf '%s\n' Fetchstamp Reelpeek fetchstamp-picture _fetchstamp | sort)
fi
# What gets linked other than static libraries: programs and modules.
got=$(ninja -C "$tree" -t targets all | sed -n 's/: CX*_\(EXECUTABLE\|MODULE_LIBRARY\|SHARED_LIBRARY\)_LINKER.*$//p' |
      sed 's|.*/||; s/\.cpython-.*$//; s/\.so$//' | sort)
[ "$got" = "$want" ] || { echo "FAIL: with BUILD_TESTING=OFF the build links:"; echo "$got"; exit 1; }
echo "BUILD_TESTING=OFF: no GoogleTest, no Google Benchmark, and only the shipped programs and module"
