#!/usr/bin/env bash
# The source package and the packages that debian/ builds with
# `dpkg-buildpackage -us -uc` from a copy of the source, under umask 002:
# lintian finds nothing in any of them, the two packages hold the same files
# with the same modes, relations and descriptions as cpack's from BUILD, each
# comes with its debug symbols, and every mode works from the unpacked
# packages.
# With PYTHON=1, python3-fetchstamp as well.
# Usage: debhelper-packages.sh BUILD SOURCE VERSION PYTHON
set -u
build=$1 src=$2 version=$3 python=${4:-0}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=package-checks.sh
. "$here/package-checks.sh"

for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: no $tool: run tools/install-deps package"; exit 1; }
done

# The source as it is in the working tree, without build trees: what git
# tracks and what it would track, or else every file outside a CMake tree.
tree=$tmp/fetchstamp-$version
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z -co --exclude-standard | xargs -0 cp -a --parents -t "$tree")
else
  (cd "$src" && find . -mindepth 1 -maxdepth 1 ! -name '.git' -exec test ! -e '{}/CMakeCache.txt' \; \
     -exec cp -a -t "$tree" '{}' +)
fi || { echo "FAIL: copying the source"; exit 1; }

log=$tmp/dpkg-buildpackage.log
echo "dpkg-buildpackage -us -uc (nocheck: the tests run here already)"
(cd "$tree" && umask 002 &&
   DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc) \
  >"$log" 2>&1 || { tail -n 40 "$log"; echo "FAIL: dpkg-buildpackage"; exit 1; }
grep -n 'warning:' "$log" && fail "the package build warns"

arch=$(dpkg --print-architecture)
out=$tmp
packages=(fetchstamp fetchstamp-framegrab)
[ "$python" = 1 ] && packages+=(python3-fetchstamp)
want=$( (printf '%s\n' "fetchstamp_${version}.dsc" "fetchstamp_${version}.tar.xz"
         for package in "${packages[@]}"; do
           printf '%s\n' "${package}_${version}_$arch.deb" "$package-dbgsym_${version}_$arch.deb"
         done) | sort)
got=$(cd "$out" && ls -1 -- *.dsc *.tar.* *.deb 2>/dev/null | sort)
[ "$got" = "$want" ] || { echo "FAIL: dpkg-buildpackage made:"; echo "$got"; exit 1; }

# The source package's tags count too.
lintian_clean "the source and the $((2 * ${#packages[@]})) binary packages" "$out/fetchstamp_${version}_$arch.changes"

# cpack's packages from the Release tree, beside them.
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/cpack") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }

listing() {  # DEB: "mode path" of each entry (cpack's have no "./")
  dpkg-deb -c "$1" | awk '$6 != "./" { print $1, $6 }' | sort -k 2
}
for package in "${packages[@]}"; do
  dh=$out/${package}_${version}_$arch.deb cp=$tmp/cpack/${package}_${version}_$arch.deb
  diff <(listing "$cp") <(listing "$dh") ||
    fail "$package: debhelper's files differ from cpack's (< cpack, > debhelper)"
  for field in Depends Recommends; do
    [ "$(names "$cp" $field)" = "$(names "$dh" $field)" ] ||
      fail "$package $field: cpack '$(dpkg-deb -f "$cp" $field)', debhelper '$(dpkg-deb -f "$dh" $field)'"
  done
  for field in Description Section Priority Maintainer; do
    [ "$(dpkg-deb -f "$cp" $field)" = "$(dpkg-deb -f "$dh" $field)" ] ||
      fail "$package: its $field differs between cpack and debhelper"
  done
  # The debug symbols of each ELF file, by its build id.
  dbgsym=$out/$package-dbgsym_${version}_$arch.deb
  mkdir -p "$tmp/x/$package" "$tmp/dbg/$package"
  dpkg-deb -x "$dh" "$tmp/x/$package"
  dpkg-deb -x "$dbgsym" "$tmp/dbg/$package"
  while IFS= read -r elf; do
    id=$(readelf -nW "$elf" | sed -n 's/.*Build ID: *//p')
    [ -n "$id" ] && [ -f "$tmp/dbg/$package/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
      fail "$package-dbgsym has no debug symbols for ${elf#"$tmp/x/$package"}"
  done < <(find "$tmp/x/$package" -type f \( -path '*/bin/*' -o -name '*.so' \))
done

# The hardening comes from dpkg-buildflags: fortify and the rest.
root=$tmp/root
dpkg-deb -x "$out/fetchstamp_${version}_$arch.deb" "$root"
dpkg-deb -x "$out/fetchstamp-framegrab_${version}_$arch.deb" "$root"
[ "$python" = 1 ] && dpkg-deb -x "$out/python3-fetchstamp_${version}_$arch.deb" "$root"
for elf in "$root"/usr/bin/* "$root"/usr/lib/*/fetchstamp/*.so "$root"/usr/lib/python3/dist-packages/fetchstamp/*.so; do
  [ -e "$elf" ] || continue
  hardened "$elf"
  readelf -sW --dyn-syms "$elf" | grep -Eq '__[a-z0-9_]+_chk@' || fail "$elf: no fortified call"
done
"$here/check-modes.sh" "$root/usr/bin" "$src/sample/sample.mov" 1 "$root" "$version" ||
  failures=$((failures + 1))
[ "$python" = 1 ] && python_answers "$root/usr/lib/python3/dist-packages" "$src/sample/sample.mov"
[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "debian/ builds the packages that cpack builds, lintian-clean, with their debug symbols"
