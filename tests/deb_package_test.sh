#!/usr/bin/env bash
# Builds this build's Debian package with cpack into a temporary directory
# and checks it: file name, control fields, the exact list of paths under
# the package prefix, the link targets, the programs' ELF class and machine,
# and that they need no shared library besides the C library (the package's
# Depends field names libc6 alone).
#
# usage: deb_package_test.sh BUILD_DIR ARCHITECTURE PREFIX VERSION
set -u
build=$1 arch=$2 prefix=$3 version=$4
triple=i686-keltra-osmira10
package=$triple-ar-as
tmp=$(mktemp -d "${TMPDIR:-/tmp}/deb-package.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for tool in cpack dpkg-deb readelf od; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done

echo "== cpack -G DEB --config $build/CPackConfig.cmake -B $tmp/out"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack failed"
  exit 1
fi
deb=$tmp/out/${package}_${version}_$arch.deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $deb; cpack made:"
  ls "$tmp/out"
  exit 1
fi

field() {
  dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
[ "$(field Section)" = devel ] || fail "Section: $(field Section)"
[ "$(field Depends)" = "libc6 (>= 2.34)" ] || fail "Depends: $(field Depends)"
maintainer=$(field Maintainer)
[[ "$maintainer" == *"<"*"@"*">" ]] || fail "Maintainer: '$maintainer'"
description=$(field Description)
[[ "$description" == "archive tool and assembler driver of the $triple cross tool chain"* ]] ||
  fail "Description: $description"

# The contents: type letter, path and link target of every entry.
dpkg-deb -c "$deb" | awk '{ t = substr($1, 1, 1); p = $6; if ($7 == "->") p = p " -> " $8; print t, p }' |
  LC_ALL=C sort >"$tmp/contents"
{
  d=.
  IFS=/ read -r -a parts <<<"${prefix#/}"
  for part in "${parts[@]}"; do
    d=$d/$part
    echo "d $d/"
  done
  echo "d $d/bin/"
  echo "- $d/bin/$triple-ar"
  echo "- $d/bin/$triple-as"
  echo "d $d/$triple/"
  echo "d $d/$triple/bin/"
  echo "l $d/$triple/bin/ar -> ../../bin/$triple-ar"
  echo "l $d/$triple/bin/as -> ../../bin/$triple-as"
  echo "d $d/share/"
  echo "d $d/share/man/"
  echo "d $d/share/man/man1/"
  echo "- $d/share/man/man1/$triple-ar.1"
  echo "- $d/share/man/man1/$triple-as.1"
} | LC_ALL=C sort >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/contents" || fail "package contents differ (- expected, + packaged)"

# The programs: 32-bit Intel 80386 code for i386, x86-64 code for amd64.
case $arch in
  i386) want_class=1 want_machine=3 ;;
  amd64) want_class=2 want_machine=62 ;;
  *) want_class="" want_machine="" ;;
esac
dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x failed"
for tool in ar as; do
  program=$tmp/root$prefix/bin/$triple-$tool
  [ -x "$program" ] || { fail "$program missing or not executable"; continue; }
  class=$(od -An -tu1 -j4 -N1 "$program" | tr -d ' ')
  machine=$(od -An -tu2 -j18 -N2 "$program" | tr -d ' ')
  if [ -n "$want_class" ] && { [ "$class" != "$want_class" ] || [ "$machine" != "$want_machine" ]; }; then
    fail "$triple-$tool: ELF class $class machine $machine, expected $want_class $want_machine"
  fi
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || fail "$triple-$tool needs '$needed', not only libc.so.6"
  newest=$(readelf -V "$program" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
  [ "$(printf '%s\n' "$newest" 2.34 | sort -V | tail -n 1)" = 2.34 ] ||
    fail "$triple-$tool needs GLIBC_$newest, newer than the 2.34 that Depends names"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
