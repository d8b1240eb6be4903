#!/usr/bin/env bash
# Builds this build's Debian package with cpack into a temporary directory
# and checks it: file name, control fields, the exact list of paths under
# the package prefix, the link targets, the programs' ELF class and machine,
# that they need no shared library besides the C library (the package's
# Depends field names libc6 alone), that they are this build's programs
# stripped, with their debug information in the debug package (.ddeb) under
# their build IDs, and that the manual pages and the changelog are
# compressed as Debian does it (gzip -9n). Then lintian, where installed
# (required under CI=true), over both packages: any error or warning fails,
# and so does an override that matches nothing.
#
# A build whose programs carry no debug information (a Release build) has
# none to put in the debug package: the test is then skipped (exit 77) with
# a one-line notice, before cpack.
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

sections=$(readelf -S -W "$build/bin/ar" 2>&1) || {
  echo "FAIL: readelf cannot read $build/bin/ar: $sections"
  exit 1
}
if ! grep -q ' \.debug_info ' <<<"$sections"; then
  echo "skipped: $build/bin/ar carries no debug information (built without -g), so there is no debug package to check"
  exit 77
fi

echo "== cpack -G DEB --config $build/CPackConfig.cmake -B $tmp/out"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack failed"
  exit 1
fi
deb=$tmp/out/${package}_${version}_$arch.deb
ddeb=$tmp/out/$package-dbgsym_${version}_$arch.ddeb
for f in "$deb" "$ddeb"; do
  if [ ! -f "$f" ]; then
    echo "FAIL: no $f; cpack made:"
    ls "$tmp/out"
    exit 1
  fi
done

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
  echo "d $d/share/doc/"
  echo "d $d/share/doc/$package/"
  echo "- $d/share/doc/$package/changelog.gz"
  echo "- $d/share/doc/$package/copyright"
  echo "d $d/share/lintian/"
  echo "d $d/share/lintian/overrides/"
  echo "- $d/share/lintian/overrides/$package"
  echo "d $d/share/man/"
  echo "d $d/share/man/man1/"
  echo "- $d/share/man/man1/$triple-ar.1.gz"
  echo "- $d/share/man/man1/$triple-as.1.gz"
} | LC_ALL=C sort >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/contents" || fail "package contents differ (- expected, + packaged)"

# The programs: 32-bit Intel 80386 code for i386, x86-64 code for amd64.
case $arch in
  i386) want_class=1 want_machine=3 ;;
  amd64) want_class=2 want_machine=62 ;;
  *) want_class="" want_machine="" ;;
esac
dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x failed"
dpkg-deb -x "$ddeb" "$tmp/dbgsym" || fail "dpkg-deb -x of the debug package failed"
[ "$(dpkg-deb -f "$ddeb" Package)" = "$package-dbgsym" ] ||
  fail "debug package named $(dpkg-deb -f "$ddeb" Package)"
[ "$(dpkg-deb -f "$ddeb" Depends)" = "$package (= $version)" ] ||
  fail "debug package Depends: $(dpkg-deb -f "$ddeb" Depends)"

build_id() {
  readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'
}
for tool in ar as; do
  program=$tmp/root$prefix/bin/$triple-$tool
  [ -x "$program" ] || { fail "$program missing or not executable"; continue; }
  class=$(od -An -tu1 -j4 -N1 "$program" | tr -d ' ')
  machine=$(od -An -tu2 -j18 -N2 "$program" | tr -d ' ')
  if [ -n "$want_class" ] && { [ "$class" != "$want_class" ] || [ "$machine" != "$want_machine" ]; }; then
    fail "$triple-$tool: ELF class $class machine $machine, expected $want_class $want_machine"
  fi
  # This build's program, stripped: the same build ID, no symbol table and
  # no debug sections left; those are in the debug package.
  id=$(build_id "$program")
  if [ -z "$id" ] || [ "$id" != "$(build_id "$build/bin/$tool")" ]; then
    fail "$triple-$tool has build ID '$id', $build/bin/$tool '$(build_id "$build/bin/$tool")'"
  fi
  if readelf -S -W "$program" | grep -E -q ' \.(symtab|debug_[a-z]+) '; then
    fail "$triple-$tool is not stripped"
  fi
  debug=$tmp/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [ -z "$id" ] || [ ! -f "$debug" ]; then
    fail "the debug package has no $debug"
  else
    readelf -S -W "$debug" 2>/dev/null | grep -q ' \.debug_info ' || fail "$debug holds no .debug_info"
    [ "$(build_id "$debug")" = "$id" ] || fail "$debug has build ID $(build_id "$debug")"
  fi
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || fail "$triple-$tool needs '$needed', not only libc.so.6"
  newest=$(readelf -V "$program" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
  [ "$(printf '%s\n' "$newest" 2.34 | sort -V | tail -n 1)" = 2.34 ] ||
    fail "$triple-$tool needs GLIBC_$newest, newer than the 2.34 that Depends names"
done

# gzip -9n: no file name (flag bit 3) and no time stamp in the header, and
# the flag byte of the best compression.
for f in share/man/man1/$triple-ar.1.gz share/man/man1/$triple-as.1.gz share/doc/$package/changelog.gz; do
  path=$tmp/root$prefix/$f
  [ -f "$path" ] || continue
  head=$(od -An -tx1 -N9 "$path" | tr -d ' \n')
  [ "${head:0:6}" = 1f8b08 ] || fail "$f is not gzip data: $head"
  flags=$((0x${head:6:2} & 8))
  if [ "$flags" != 0 ] || [ "${head:8:8}" != 00000000 ] || [ "${head:16:2}" != 02 ]; then
    fail "$f is not compressed with gzip -9n (header $head)"
  fi
done
gzip -dc "$tmp/root$prefix/share/doc/$package/changelog.gz" | head -n 1 |
  grep -q "^$package ($version) " || fail "the changelog's first entry is not $package ($version)"

if command -v lintian >/dev/null 2>&1; then
  echo "== lintian $(basename "$deb") $(basename "$ddeb")"
  # Root is warned about on standard error; the tags come on standard output.
  lintian "$deb" "$ddeb" >"$tmp/lintian.log" 2>"$tmp/lintian.err"
  cat "$tmp/lintian.log"
  if grep -E -q '^[EW]: |(unused|mismatched)-override' "$tmp/lintian.log"; then
    fail "lintian found errors, warnings or overrides that match nothing"
  fi
  grep -v 'running with root privileges is not recommended' "$tmp/lintian.err" |
    grep . && fail "lintian reported a problem of its own"
elif [ "${CI:-}" = true ]; then
  fail "lintian is not installed (CI=true)"
else
  echo "note: lintian is not installed; the package was not checked with it"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
