#!/usr/bin/env bash
# Runs every mode of the programs in BINDIR on the bundled sample from a fresh
# working directory, and checks each answer byte for byte.
# Usage: check-modes.sh BINDIR SAMPLE PICTURE ROOT
# PICTURE=1: "-framegrab" must save a PNG, with the picture module loaded from
# under ROOT (the tree being checked, never the build tree).
set -u
bindir=$1 sample=$2 picture=$3 root=$4
work=$(mktemp -d)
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
  "$bindir/$program" "$@" >out 2>err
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

if [ "$picture" = 1 ]; then
  # LD_DEBUG logs each object the dynamic loader maps ("generating link map"),
  # the dlopen'ed module too.
  LD_DEBUG=files "$bindir/Fetchstamp" -framegrab sample.mov 2.5 frame.png >out 2>loads
  rc=$?
  [ "$rc" = 0 ] && [ ! -s out ] || fail "-framegrab -> status $rc, stdout '$(cat out)'"
  # PNG signature, then IHDR with 320 x 180.
  header=$(head -c 24 frame.png 2>/dev/null | od -An -tx1 | tr -d ' \n')
  [ "$header" = 89504e470d0a1a0a0000000d4948445200000140000000b4 ] ||
    fail "-framegrab: frame.png is not a 320x180 PNG (first bytes: ${header:-none})"
  module=$(sed -n 's/.*file=\([^ ]*fetchstamp-picture[^ ]*\) .*generating link map.*/\1/p' loads | head -n 1)
  case "$(realpath -m "$module")" in
    "$(realpath "$root")"/*) ;;
    *) fail "-framegrab loaded the picture module from '${module:-nowhere}', not from under $root" ;;
  esac
else
  echo "SKIP: -framegrab: fetchstamp/picture is absent, no picture module to grab with"
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed in $bindir"; exit 1; }
echo "every mode answers as expected from $bindir"
