#!/usr/bin/env bash
# What a packager types first, with the defaults: a Release configure and build
# in a fresh tree, which must work and print not one compiler warning (so a
# -Werror build at -O3 passes too). The tree is then packaged by
# debian-package.sh; the prefix is the packages' own.
# Usage: plain-release-build.sh SOURCE TREE
set -u
src=$1 tree=$2
rm -rf "$tree"
mkdir -p "$tree"
log=$tree/../plain-release.log
# The default generator's build runs one job unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
{ cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr &&
  cmake --build "$tree"; } >"$log" 2>&1 ||
  { tail -n 50 "$log"; echo "FAIL: the plain Release build failed (log: $log)"; exit 1; }
if grep -n 'warning:' "$log"; then
  echo "FAIL: the plain Release build warns (log: $log)"
  exit 1
fi
echo "the plain Release build works without a warning"
