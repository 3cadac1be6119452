#!/usr/bin/env bash
# Runs every mode of the programs in BINDIR on the bundled sample from a fresh
# working directory, and checks each answer byte for byte.
# Usage: check-modes.sh BINDIR SAMPLE PICTURE ROOT VERSION
# PICTURE=1: "-framegrab" must save a PNG, with the picture module loaded from
# under ROOT (the tree being checked, never the build tree).
set -u
bindir=$1 sample=$2 picture=$3 root=$4 version=$5
work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cp "$sample" "$work/sample.mov"
cd "$work" || exit 1
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect STATUS OUTPUT PROGRAM ARGS...: exact stdout, status, empty stderr.
expect() {
  local status=$1 want=$2 program=$3
  shift 3
  [[ "$program" == */* ]] || program=$bindir/$program
  "$program" "$@" >out 2>err
  local rc=$?
  if [ "$rc" != "$status" ] || ! printf '%s' "$want" | cmp -s - out || [ -s err ]; then
    fail "$program $* -> status $rc, stdout '$(cat out)', stderr '$(cat err)';" \
         "want status $status, stdout '$want'"
  fi
}

expect 0 "25.00 NDF 10:00:00:00 10:00:09:24" Fetchstamp -tcproperties sample.mov
expect 0 "10:00:02:12" Fetchstamp -qt2tc sample.mov 2.5
expect 0 "2.480000" Fetchstamp -tc2qt sample.mov 10:00:02:12
expect 0 $'Dropframe: no\nTimescale: 12800\nFrame duration: 512\nFrame rate: 25\n' Reelpeek sample.mov

# "--version" and "--help" answer only as the one argument; every other
# command line keeps its answer.
licence="Licensed under the Apache License, Version 2.0."
expect 0 $'Reelpeek '"$version"$'\n'"$licence"$'\n' Reelpeek --version
expect 1 "ERROR 1" Fetchstamp
expect 1 "ERROR 1" Fetchstamp -h
expect 1 "ERROR 1" Fetchstamp --version sample.mov
expect 2 "ERROR 2" Fetchstamp --help missing.mov
expect 2 "ERROR 2" Fetchstamp -tcproperties --version
expect 1 $'Invalid movie file\n' Reelpeek
expect 1 $'Invalid movie file\n' Reelpeek --version sample.mov
for program in Fetchstamp Reelpeek; do
  "$bindir/$program" --help >out 2>err
  rc=$?
  # The usage first, and the text ends its last line.
  [ "$rc" = 0 ] && [ ! -s err ] && head -n 1 out | grep -q "^Usage: $program " &&
    [ "$(tail -c 1 out | od -An -c | tr -d ' ')" = '\n' ] ||
    fail "$program --help -> status $rc, stdout '$(cat out)', stderr '$(cat err)'"
done
for mode in -qt2tc -tc2qt -tcproperties -framegrab; do
  grep -q -- "Fetchstamp $mode MOVIE" <("$bindir/Fetchstamp" --help) || fail "Fetchstamp --help has no $mode"
done

# Fetchstamp's version also tells where the module came from, or why none loaded.
module_line() {  # PROGRAM: sets $line to the second line of its --version, checks the rest
  "$1" --version >out 2>err
  local rc=$?
  [ "$rc" = 0 ] && [ ! -s err ] && [ "$(sed -n '1p;3p' out)" = "Fetchstamp $version"$'\n'"$licence" ] &&
    [ "$(wc -l <out)" = 3 ] || fail "$1 --version -> status $rc, stdout '$(cat out)', stderr '$(cat err)'"
  line=$(sed -n 2p out)
}
if [ "$picture" = 1 ]; then
  module_line "$bindir/Fetchstamp"
  module=${line#Frame grab: picture module loaded from }
  case "$module" in
    "$(realpath "$root")"/*/fetchstamp/fetchstamp-picture.so) [ -f "$module" ] ;;
    *) false ;;
  esac || fail "Fetchstamp --version: '$line', not the module under $root"
fi
# Alone, then beside a file that is no module: a grab fails as before.
mkdir alone
cp "$bindir/Fetchstamp" alone/
module_line alone/Fetchstamp
[[ "$line" == "Frame grab: picture module not loaded: "*"$work/alone/fetchstamp-picture.so"*"install the fetchstamp-framegrab package"* ]] ||
  fail "Fetchstamp without its module, naming no package: '$line'"
missing=$line
# A module there but refused wants mending, not the package.
echo 'not a module' >alone/fetchstamp-picture.so
module_line alone/Fetchstamp
[[ "$line" == "Frame grab: picture module not loaded: "*"$work/alone/fetchstamp-picture.so: "?* &&
   "$line" != "$missing" && "$line" != *fetchstamp-framegrab* ]] ||
  fail "Fetchstamp beside a broken module: '$line'"
expect 6 "ERROR 6" alone/Fetchstamp -framegrab sample.mov 2.5 frame.png

if [ "$picture" = 1 ]; then
  "$bindir/Fetchstamp" -framegrab sample.mov 2.5 frame.png >out
  rc=$?
  [ "$rc" = 0 ] && [ ! -s out ] || fail "-framegrab -> status $rc, stdout '$(cat out)'"
  # PNG signature, then IHDR with 320 x 180.
  header=$(head -c 24 frame.png 2>/dev/null | od -An -tx1 | tr -d ' \n')
  [ "$header" = 89504e470d0a1a0a0000000d4948445200000140000000b4 ] ||
    fail "-framegrab: frame.png is not a 320x180 PNG (first bytes: ${header:-none})"
  # The module is loaded through its descriptor (the dynamic loader logs
  # /proc/self/fd/N): --version names the file that descriptor was opened on.
  module_line "$bindir/Fetchstamp"
  module=${line#Frame grab: picture module loaded from }
  [ "$module" != "$line" ] || module=
  case "$(realpath -m "$module")" in
    "$(realpath "$root")"/*) ;;
    *) fail "-framegrab loaded the picture module from '${module:-nowhere}', not from under $root" ;;
  esac
else
  echo "SKIP: -framegrab: picture/ is absent, no picture module to grab with"
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed in $bindir"; exit 1; }
echo "every mode answers as expected from $bindir"
