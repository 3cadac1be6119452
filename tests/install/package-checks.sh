# Sourced by the package tests: a scratch folder, the count of failed checks,
# and the checks both kinds of package are held to.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

names() {  # DEB FIELD: the package names in a relation field, without versions
  dpkg-deb -f "$1" "$2" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | sed '/^$/d' | sort
}

hardened() {  # ELF: linked as Debian's hardening has it (a program also as PIE)
  grep -q '__stack_chk_fail' < <(readelf -sW --dyn-syms "$1") || fail "$1: no stack protector"
  readelf -dW "$1" | grep -q 'BIND_NOW' || fail "$1: not linked with -z now"
  readelf -lW "$1" | grep -q 'GNU_RELRO' || fail "$1: not linked with -z relro"
  case $1 in
    *.so) ;;
    *) readelf -hW "$1" | grep -q 'DYN (Position-Independent Executable file)' || fail "$1: not PIE" ;;
  esac
}

lintian_clean() {  # WHAT FILE...: every lintian tag is a finding, not only errors and warnings
  local what=$1 tags
  shift
  tags=$(lintian -EvIL +pedantic "$@" 2>&1 | grep -E '^[EWIPXO]: ')
  if [ -n "$tags" ]; then
    echo "$tags"
    fail "lintian tags $what"
  else
    echo "lintian -EvIL +pedantic on $what: no tags"
  fi
}

python_answers() {  # DIR SAMPLE: the module imported from DIR (not the build tree) answers and grabs
  local got
  got=$(cd / && PYTHONPATH=$1 PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import sys, fetchstamp
assert fetchstamp.__file__.startswith(sys.argv[1]), fetchstamp.__file__
with fetchstamp.open(sys.argv[2]) as m:
    print(m.tcproperties(), m.qt2tc(2.5), m.tc2qt("10:00:02:12"), m.tc2qt_exact("10:00:02:12"),
          m.grab(2.5).shape, m.grab_at_timecode("10:00:02:12").dtype)
' "$1" "$2" 2>&1)
  [ "$got" = "25.00 NDF 10:00:00:00 10:00:09:24 10:00:02:12 2.480000 62/25 (180, 320, 3) uint8" ] ||
    fail "the Python module from $1 answers: $got"
}
