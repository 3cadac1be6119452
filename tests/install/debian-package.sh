#!/usr/bin/env bash
# The .deb files that `make package` builds, made here with cpack from a
# Release tree: fetchstamp (the programs), fetchstamp-framegrab (the picture
# module) and, with PYTHON=1, python3-fetchstamp (the Python module, built
# for PYVERSION). Their dependencies, files and modes, the hardening of their
# ELF files, lintian's verdict, and every mode working from the unpacked
# packages.
# Usage: debian-package.sh BUILD SOURCE LIBDIR VERSION PYTHON PYVERSION
set -u
build=$1 src=$2 libdir=$3 version=$4 python=$5 pyversion=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=package-checks.sh
. "$here/package-checks.sh"

# Under umask 002 as well: the packages' modes must not depend on it.
(umask 002 && cpack --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }
arch=$(dpkg --print-architecture)
timecode=$tmp/out/fetchstamp_${version}_$arch.deb
framegrab=$tmp/out/fetchstamp-framegrab_${version}_$arch.deb
debs=("$timecode" "$framegrab")
if [ "$python" = 1 ]; then
  module=$tmp/out/python3-fetchstamp_${version}_$arch.deb
  debs+=("$module")
fi
diff <(printf '%s\n' "${debs[@]}" | sort) <(printf '%s\n' "$tmp"/out/*.deb | sort) ||
  { echo "FAIL: cpack made other packages than expected (< expected, > made)"; exit 1; }

# The timecode package must not pull in FFmpeg: the C and C++ runtimes alone,
# shared, so that they get the system's security updates.
echo "fetchstamp Depends: $(dpkg-deb -f "$timecode" Depends)"
[ "$(names "$timecode" Depends | tr '\n' ' ')" = "libc6 libgcc-s1 libstdc++6 " ] ||
  fail "fetchstamp depends on other than libc6, libgcc-s1 and libstdc++6"
[ "$(names "$timecode" Recommends | tr '\n' ' ')" = "fetchstamp-framegrab libdeflate0 zlib1g " ] ||
  fail "fetchstamp does not recommend fetchstamp-framegrab, libdeflate0 and zlib1g (for compressed movie boxes)"
echo "fetchstamp-framegrab Depends: $(dpkg-deb -f "$framegrab" Depends)"
dpkg-deb -f "$framegrab" Depends | grep -Fq "fetchstamp (= $version)" ||
  fail "fetchstamp-framegrab does not depend on fetchstamp $version"
for n in libc6 'libavcodec[0-9]+' 'libavformat[0-9]+' 'libswscale[0-9]+' 'libavutil[0-9]+' zlib1g; do
  names "$framegrab" Depends | grep -Eqx "$n" || fail "fetchstamp-framegrab Depends names no $n"
done

# Files with their modes; no maintainer scripts (no ldconfig for a module).
files() {  # DEB: "mode path" of each file
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $6 }' | sort -k 2
}
diff <(sed '/^$/d' <<EOT | sort -k 2
-rwxr-xr-x usr/bin/Fetchstamp
-rwxr-xr-x usr/bin/Reelpeek
-rw-r--r-- usr/share/doc/fetchstamp/changelog.gz
-rw-r--r-- usr/share/doc/fetchstamp/copyright
-rw-r--r-- usr/share/man/man1/Fetchstamp.1.gz
-rw-r--r-- usr/share/man/man1/Reelpeek.1.gz
EOT
) <(files "$timecode") || fail "fetchstamp: files differ from the expected (< expected, > packaged)"
diff <(sort -k 2 <<EOT
-rw-r--r-- usr/$libdir/fetchstamp/fetchstamp-picture.so
-rw-r--r-- usr/share/doc/fetchstamp-framegrab/changelog.gz
-rw-r--r-- usr/share/doc/fetchstamp-framegrab/copyright
EOT
) <(files "$framegrab") || fail "fetchstamp-framegrab: files differ from the expected (< expected, > packaged)"
if [ "$python" = 1 ]; then
  # Built for one Python, as dh_python3 says it; the C and C++ runtimes, no FFmpeg.
  echo "python3-fetchstamp Depends: $(dpkg-deb -f "$module" Depends)"
  # And on the package whose module its grabs load, version for version.
  [ "$(names "$module" Depends | tr '\n' ' ')" = \
    "fetchstamp-framegrab libc6 libgcc-s1 libstdc++6 python3 python3 python3:any " ] ||
    fail "python3-fetchstamp depends on other than the runtimes, python3 and fetchstamp-framegrab"
  dpkg-deb -f "$module" Depends | grep -Fq "fetchstamp-framegrab (= $version)" ||
    fail "python3-fetchstamp does not depend on fetchstamp-framegrab $version"
  minor=${pyversion#*.}
  dpkg-deb -f "$module" Depends | grep -Fq "python3 (<< 3.$((minor + 1))), python3 (>= $pyversion~)" ||
    fail "python3-fetchstamp does not depend on Python $pyversion"
  soabi=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  pydir=usr/lib/python3/dist-packages/fetchstamp
  diff <(sort -k 2 <<EOT
-rw-r--r-- $pydir/__init__.py
-rw-r--r-- $pydir/__init__.pyi
-rw-r--r-- $pydir/_fetchstamp$soabi
lrwxrwxrwx $pydir/fetchstamp-picture.so
-rw-r--r-- $pydir/py.typed
-rw-r--r-- usr/share/doc/python3-fetchstamp/changelog.gz
-rw-r--r-- usr/share/doc/python3-fetchstamp/copyright
-rwxr-xr-x usr/share/doc/python3-fetchstamp/examples/dask_batch.py
EOT
  ) <(files "$module") || fail "python3-fetchstamp: files differ from the expected (< expected, > packaged)"
fi
for deb in "${debs[@]}"; do
  wrong=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }')
  [ -z "$wrong" ] || fail "$(basename "$deb") has directories that are not 0755: $wrong"
  control=$(dpkg-deb -I "$deb" | awk '/^ +[0-9]+ bytes/ { print $5 }' | sort | tr '\n' ' ')
  [ "$control" = "control md5sums " ] || fail "$(basename "$deb") has control files: $control"
done

root=$tmp/root
dpkg-deb -x "$timecode" "$root"
dpkg-deb -x "$framegrab" "$root"
[ "$python" = 1 ] && dpkg-deb -x "$module" "$root"
# The extension's link leads to the module that fetchstamp-framegrab ships.
[ "$python" = 1 ] && { [ "$(readlink -f "$root/$pydir/fetchstamp-picture.so")" = \
                         "$root/usr/$libdir/fetchstamp/fetchstamp-picture.so" ] ||
                       fail "$pydir/fetchstamp-picture.so leads to $(readlink "$root/$pydir/fetchstamp-picture.so")"; }
for p in Fetchstamp Reelpeek; do
  zcat "$root/usr/share/man/man1/$p.1.gz" | cmp -s - "$src/man/$p.1" || fail "$p.1.gz is not man/$p.1"
done
cmp -s "$root/usr/share/doc/fetchstamp/copyright" "$src/debian/copyright" || fail "copyright file"

# Hardened and stripped as a Debian build is, without lintian too.
elfs=(usr/bin/Fetchstamp usr/bin/Reelpeek "usr/$libdir/fetchstamp/fetchstamp-picture.so")
[ "$python" = 1 ] && elfs+=("$pydir/_fetchstamp$soabi")
for elf in "${elfs[@]}"; do
  hardened "$root/$elf"
  readelf -SW "$root/$elf" | grep -Eq '\] \.(comment|note|symtab) ' && fail "$elf: .comment, .note or .symtab left in"
done

if command -v lintian >/dev/null; then
  lintian_clean "the packages" "${debs[@]}"
else
  echo "SKIP: lintian is not installed (tools/install-deps package)"
fi

"$here/check-modes.sh" "$root/usr/bin" "$src/sample/sample.mov" 1 "$root" "$version" ||
  failures=$((failures + 1))
[ "$python" = 1 ] && python_answers "$root/usr/lib/python3/dist-packages" "$src/sample/sample.mov"
[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "the ${#debs[@]} packages are as expected"
