#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR, once with the configured prefix
# and once with another one given at install time: exactly the expected
# files, the plain names in the per-target directory linking to the
# programs, the programs built for the real tool-chain prefix (never the test
# variants), the manual pages (compressed), the copyright file and the
# changelog, and lintian's override for the per-target directory.
#
# usage: install_layout_test.sh BUILD_DIR INSTALL_PREFIX TOOLCHAIN_PREFIX SOURCE_DIR
set -u
build=$1 prefix=$2 toolchain=$3 src=$4
triple=i686-keltra-osmira10
package=$triple-ar-as
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install-layout.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The listing `find` gives of a staging directory: type letter and path.
listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort)
}

# What an install under prefix p must hold, in the same form.
expected_listing() {
  local p=${1#/} d=""
  local IFS=/
  for part in $p; do
    d="$d/$part"
    echo "d .$d"
  done
  echo "d .$d/bin"
  echo "f .$d/bin/$triple-ar"
  echo "f .$d/bin/$triple-as"
  echo "d .$d/$triple"
  echo "d .$d/$triple/bin"
  echo "l .$d/$triple/bin/ar"
  echo "l .$d/$triple/bin/as"
  echo "d .$d/share"
  echo "d .$d/share/doc"
  echo "d .$d/share/doc/$package"
  echo "f .$d/share/doc/$package/changelog.gz"
  echo "f .$d/share/doc/$package/copyright"
  echo "d .$d/share/lintian"
  echo "d .$d/share/lintian/overrides"
  echo "f .$d/share/lintian/overrides/$package"
  echo "d .$d/share/man"
  echo "d .$d/share/man/man1"
  echo "f .$d/share/man/man1/$triple-ar.1.gz"
  echo "f .$d/share/man/man1/$triple-as.1.gz"
}

check_install() {
  local stage=$1 p=$2
  shift 2
  echo "== DESTDIR=$stage cmake --install $build $*"
  if ! DESTDIR=$stage cmake --install "$build" "$@" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    fail "cmake --install $* failed"
    return
  fi
  if ! diff -u <(expected_listing "$p" | LC_ALL=C sort) <(listing "$stage"); then
    fail "layout under $p differs (- expected, + installed)"
  fi
  local root=$stage$p
  for tool in ar as; do
    local link=$root/$triple/bin/$tool target
    target=$(readlink "$link")
    [ "$target" = "../../bin/$triple-$tool" ] ||
      fail "$link points to '$target', not ../../bin/$triple-$tool"
    [ -x "$root/bin/$triple-$tool" ] || fail "$root/bin/$triple-$tool is not executable"
    cmp -s "$root/bin/$triple-$tool" "$build/bin/$tool" ||
      fail "$root/bin/$triple-$tool is not the program $build/bin/$tool"
    if cmp -s "$root/bin/$triple-$tool" "$build/test-bin/$tool"; then
      fail "$root/bin/$triple-$tool is the test variant"
    fi
    [ "$(stat -c %a "$root/share/man/man1/$triple-$tool.1.gz")" = 644 ] ||
      fail "$triple-$tool.1.gz is not mode 644"
  done

  # The plain names run the programs, which look for the rest of the tool
  # chain under the real prefix.
  local out status
  out=$("$root/$triple/bin/ar" 2>&1)
  status=$?
  [ "$status" = 1 ] || fail "ar without operands exited $status, not 1"
  [ "$(printf '%s\n' "$out" | head -n 1)" = "usage:  ar -d [-TLsv] archive file ..." ] ||
    fail "ar without operands printed: $out"
  out=$("$root/$triple/bin/as" -arch no-such-arch x.s 2>&1)
  status=$?
  [ "$status" = 1 ] || fail "as -arch no-such-arch exited $status, not 1"
  local want="$root/$triple/bin/as: assembler ($toolchain/$triple/lib/as/no-such-arch/as)"
  want="$want for architecture no-such-arch not installed"
  [ "$(printf '%s\n' "$out" | head -n 1)" = "$want" ] ||
    fail "as -arch no-such-arch printed '$out', expected first line '$want'"
}

check_install "$tmp/default" "$prefix"
# The pages name the tool-chain paths of this build's prefix.
for tool in ar as; do
  sed -e "s|/usr/bin/i686\\\\-keltra|$toolchain/bin/i686\\\\-keltra|g" \
      -e "s|/usr/i686\\\\-keltra|$toolchain/i686\\\\-keltra|g" "$src/man/$tool.1" >"$tmp/$tool.1"
  gzip -dc "$tmp/default$prefix/share/man/man1/$triple-$tool.1.gz" | cmp -s "$tmp/$tool.1" - ||
    fail "installed $triple-$tool.1.gz is not man/$tool.1 for the prefix $toolchain"
done

check_install "$tmp/other" /opt/cross --prefix /opt/cross

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install layout: all checks passed"
