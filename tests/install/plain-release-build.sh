#!/usr/bin/env bash
# What a packager types first, with the defaults: a Release configure and build
# in a fresh tree under umask 002, which must work, print not one compiler
# warning (so a -Werror build at -O3 passes too) and grab from the tree. The
# tree is then packaged by debian-package.sh; the prefix is the packages' own.
# Usage: plain-release-build.sh SOURCE TREE
set -u
src=$1 tree=$2
rm -rf "$tree"
# The tree itself made under umask 002 too, group-writable as a user's own would be.
(umask 002 && mkdir -p "$tree")
log=$tree/../plain-release.log
# The default generator's build runs one job unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Under umask 002, Debian's default for user private groups, which must leave
# nothing the loader refuses: the module and its directory not group-writable.
(umask 002 && cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr &&
  cmake --build "$tree") >"$log" 2>&1 ||
  { tail -n 50 "$log"; echo "FAIL: the plain Release build failed (log: $log)"; exit 1; }
if grep -n 'warning:' "$log"; then
  echo "FAIL: the plain Release build warns (log: $log)"
  exit 1
fi
# A grab from the build tree, where a developer runs it.
grab=$(cd "$tree" && fetchstamp/Fetchstamp -framegrab "$src/sample/sample.mov" 2.5 frame.png)
rc=$?
if [ "$rc" != 0 ] || [ ! -s "$tree/frame.png" ]; then
  echo "FAIL: -framegrab from the build tree -> status $rc, '$grab'; its --version says:"
  "$tree/fetchstamp/Fetchstamp" --version
  exit 1
fi
rm -f "$tree/frame.png"
echo "the plain Release build works without a warning, and its grab works under umask 002"
