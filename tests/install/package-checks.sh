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
