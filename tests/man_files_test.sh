#!/usr/bin/env bash
# The files the programs make, held against what their manual pages say.
#
# Each operation of the table runs under strace in a fresh directory; every
# name it gives a file (open with O_CREAT, link, rename, mkdir and their
# kin; unnamed files count once they are linked) must be the archive, a
# file of the current directory that the operation was asked for (the
# members -x extracts), or a file that the page's FILES section names, and
# the set of them must be the one in the table. Only the program itself is
# traced: the ranlib and the assemblers it runs are stand-ins of the test.
#
# Then the spool files: where TMPDIR set, unset or empty, or -l, puts them,
# as the page's ENVIRONMENT entry for TMPDIR says. The spool file's creation
# is made to fail (strace injects EROFS into that call and every later
# open), so that no run writes outside the test's directory, not even with
# TMPDIR unset or empty; the directory it was to be made in is the one
# asked for.
#
# Exits 77 (skipped) when strace is missing or cannot trace, except under
# CI=true, where it must run.
#
# usage: man_files_test.sh TEST_BIN_DIR SOURCE_DIR
#   TEST_BIN_DIR holds the test build's ar and as, which look for ranlib and
#   the assemblers under ./toolchain, and the stand-in that plays them.
set -u
bin_dir=$(cd "$1" && pwd) || exit 1
src_dir=$2
triple=i686-keltra-osmira10
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI=true)"
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}

for program in ar as standin; do
  [ -x "$bin_dir/$program" ] || { echo "FAIL: no $bin_dir/$program"; exit 1; }
done
strace=$(command -v strace) || skip "strace is not installed"
"$strace" -qq -o /dev/null -e trace=none true 2>/dev/null || skip "strace cannot trace here"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/man_files.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
# Real paths, as strace shows them.
tmp=$(cd "$tmp" && pwd -P) || exit 1

# A page's text with its markup undone: font macros (the alternating ones
# join their arguments), font escapes and the escapes the pages use.
unroff() {
  awk '
    {
      line = $0
      gsub(/\\-/, "-", line); gsub(/\\&/, "", line); gsub(/\\%/, "", line)
      gsub(/\\f[BIRP]/, "", line); gsub(/\\\(lq|\\\(rq/, "\"", line)
      if (line !~ /^\.[BIR][BIR]?( |$)/) { print line; next }
      macro = substr(line, 2, index(line " ", " ") - 2)
      rest = substr(line, length(macro) + 3)
      n = 0; arg = ""; have = 0; quoted = 0
      for (i = 1; i <= length(rest); i++) {
        c = substr(rest, i, 1)
        if (c == "\"") { quoted = !quoted; have = 1; continue }
        if (c == " " && !quoted) { if (have) { args[++n] = arg; arg = ""; have = 0 }; continue }
        arg = arg c; have = 1
      }
      if (have) args[++n] = arg
      out = ""
      for (i = 1; i <= n; i++) out = out (i > 1 && length(macro) == 1 ? " " : "") args[i]
      print out
    }'
}

# The tags of a page's FILES section, one a line, as the reader sees them.
files_entries() {
  awk '/^\.SH / { section = $2; next }
       section == "FILES" && /^\.TP/ { tag = 1; next }
       section == "FILES" && tag { print; tag = 0 }' "$1" | unroff
}

# The text of the ENVIRONMENT entry for one variable, on one line.
environment_entry() {  # page variable
  awk -v tag=".B $2" '/^\.SH / { section = $2; inside = 0; next }
       section != "ENVIRONMENT" { next }
       /^\.TP/ { inside = 0; after_tp = 1; next }
       after_tp { inside = ($0 == tag); after_tp = 0; next }
       inside { print }' "$1" | unroff | tr '\n' ' '
}

# The names that a traced run gave to files, one real path a line: what an
# open with O_CREAT returned, the new name of a link, rename, symlink, mkdir
# or mknod (for the *at calls, relative to the directory descriptor before
# it).
made_files() {  # strace-log cwd
  awk -v cwd="$2" '
    function last(s, re,   found) {
      found = ""
      while (match(s, re)) { found = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH) }
      return found
    }
    /^(open|openat|creat)\(/ {
      if ($0 !~ /^creat\(/ && ($0 !~ /O_CREAT/ || $0 ~ /O_TMPFILE/)) next
      p = last($0, "= [0-9]+<[^>]*>$")
      sub(/^= [0-9]+</, "", p); sub(/>$/, "", p)
      if (p != "") print p
      next
    }
    /^(link|rename|symlink|mkdir|mknod)\(/ {
      p = last($0, "\"[^\"]*\"")
      p = substr(p, 2, length(p) - 2)
      print (p ~ /^\// ? p : cwd "/" p)
      next
    }
    /^(linkat|renameat|renameat2|symlinkat|mkdirat|mknodat)\(/ {
      pair = last($0, "[A-Z_0-9]+<[^>]*>, \"[^\"]*\"")
      dir = pair; sub(/^[^<]*</, "", dir); sub(/>, ".*$/, "", dir)
      p = pair; sub(/^[^"]*"/, "", p); sub(/"$/, "", p)
      print (p ~ /^\// ? p : dir "/" p)
    }' "$1"
}

# A made file's name as the page would write it: the archive (and the
# names built on it) as "archive", the row's spool directory (TMPDIR, or
# the current directory under -l) as /tmp, the directory FILES names, and
# any other file of the current directory as ./NAME.
page_name() {  # path work spool
  local path=$1 work=$2 spool=$3
  case $path in
  "$work/lib.a"*) printf 'archive%s\n' "${path#"$work/lib.a"}" ;;
  "$spool"/*) printf '/tmp/%s\n' "${path#"$spool"/}" ;;
  "$work"/*) printf './%s\n' "${path#"$work"/}" ;;
  *) printf '%s\n' "$path" ;;
  esac
}

# The environment of every run: nothing but what it needs, and a sanitizer
# build's settings.
run_env=(env -i PATH=/usr/bin:/bin LC_ALL=C TZ=UTC
  ${ASAN_OPTIONS+"ASAN_OPTIONS=$ASAN_OPTIONS"} ${UBSAN_OPTIONS+"UBSAN_OPTIONS=$UBSAN_OPTIONS"})
traced_calls=open,openat,creat,link,linkat,rename,renameat,renameat2,symlink,symlinkat,mkdir,mkdirat,mknod,mknodat

# A fresh directory for one run: the object files, the stand-in ranlib and
# assembler, and, unless the row makes it, lib.a holding the object files.
fresh_dir() {  # n archive(new|old)
  local dir=$tmp/$1
  mkdir -p "$dir/work" "$dir/spool" "$dir/work/toolchain/bin" \
    "$dir/work/toolchain/$triple/lib/as/i386" || return 1
  printf 'sin!\n' >"$dir/work/sin.o" && printf 'cos!\n' >"$dir/work/cos.o" &&
    printf 'tan!\n' >"$dir/work/tan.o" && printf '\tnop\n' >"$dir/work/x.s" || return 1
  cp "$bin_dir/standin" "$dir/work/toolchain/bin/$triple-ranlib" &&
    cp "$bin_dir/standin" "$dir/work/toolchain/$triple/lib/as/i386/as" || return 1
  if [ "$2" = old ]; then
    (cd "$dir/work" && "${run_env[@]}" "$bin_dir/ar" -qcS lib.a sin.o cos.o tan.o) || return 1
  fi
}

# --- What each operation makes ------------------------------------------------
# page | lib.a before | command (program and arguments) | the files it makes,
# as the page names them, sorted
made_table='
ar.1|new|ar -qc lib.a sin.o|archive
ar.1|new|ar -rc lib.a sin.o|archive
ar.1|old|ar -q lib.a sin.o|
ar.1|old|ar -r lib.a sin.o|archive-journal
ar.1|old|ar -rl lib.a sin.o|archive-journal
ar.1|old|ar -rb cos.o lib.a x.s|archive-journal
ar.1|old|ar -d lib.a cos.o|archive-journal
ar.1|old|ar -m lib.a sin.o|archive-journal
ar.1|old|ar -t lib.a|
ar.1|old|ar -tv lib.a|
ar.1|old|ar -p lib.a|
ar.1|old|ar -x lib.a|
ar.1|old|ar -s lib.a|
as.1|new|as -o x.o x.s|
as.1|new|as -arch m68k -o x.o x.s|
'
n=0
while IFS='|' read -r page archive command want; do
  [ -n "$page" ] || continue
  n=$((n + 1))
  fresh_dir "$n" "$archive" || { fail "cannot set up the directory for: $command"; continue; }
  work=$tmp/$n/work spool=$tmp/$n/spool
  read -r program args <<<"$command"
  [ "$program" = as ] && status_ok="0 1" || status_ok=0
  if [[ $command == "ar -rl "* ]]; then spool_dir=$work; else spool_dir=$spool; fi
  # shellcheck disable=SC2086  # the arguments are words of the table
  (cd "$work" && "${run_env[@]}" TMPDIR="$spool" "$strace" -o "$tmp/$n/trace" -qq -z -y \
    -e signal=none -e trace="$traced_calls" "$bin_dir/$program" $args >"$tmp/$n/out" 2>&1)
  status=$?
  if [[ " $status_ok " != *" $status "* ]]; then
    fail "$command: exit status $status"
    cat "$tmp/$n/out"
  fi
  mapfile -t entries < <(files_entries "$src_dir/man/$page")
  [ "${#entries[@]}" -gt 0 ] || fail "man/$page: no FILES entries found"
  made=()
  while IFS= read -r path; do
    name=$(page_name "$path" "$work" "$spool_dir")
    found=""
    for entry in "${entries[@]}"; do
      # The page's XXXXXX stands for any six characters, * for any text.
      # shellcheck disable=SC2053  # the entry is a pattern
      if [[ $name == ${entry//XXXXXX/??????} ]]; then
        found=$entry
        break
      fi
    done
    if [ -z "$found" ]; then
      case $name in
      archive | ./*) found=$name ;;
      *) fail "man/$page: $command made $name, which FILES does not name" ;;
      esac
    fi
    made+=("${found:-$name}")
  done < <(made_files "$tmp/$n/trace" "$work")
  got=$(printf '%s\n' "${made[@]}" | LC_ALL=C sort -u | tr '\n' ' ')
  got=${got# }
  got=${got% }
  [ "$got" = "$want" ] || fail "$command made '$got', not '$want'"
done <<<"$made_table"

# --- Where the spool files go --------------------------------------------------
# TMPDIR (set: the test's spool directory) | ar's first word | the
# directory the spool file is made in without a name, TMPDIR standing for
# its value
spool_table='
set|-r|TMPDIR
unset|-r|/tmp
empty|-r|/
set|-rl|.
empty|-rl|.
'
tmpdir_text=$(environment_entry "$src_dir/man/ar.1" TMPDIR)
[ -n "$tmpdir_text" ] || fail "man/ar.1: no ENVIRONMENT entry for TMPDIR"

# The number of the open that makes the first spool file, counted among the
# opens of a run with TMPDIR set: the runs below differ from it only in
# where that file goes.
n=$((n + 1))
fresh_dir "$n" old || fail "cannot set up the directory for the spool runs"
(cd "$tmp/$n/work" && "${run_env[@]}" TMPDIR="$tmp/$n/spool" "$strace" -o "$tmp/$n/trace" -qq \
  -e signal=none -e trace=openat "$bin_dir/ar" -r lib.a sin.o >/dev/null 2>&1)
spool_open=$(awk -v spool="\"$tmp/$n/spool\"" '/^openat\(/ { n++ }
  /^openat\(/ && index($0, spool) && /O_TMPFILE/ { print n; exit }' "$tmp/$n/trace")
[ -n "$spool_open" ] || fail "ar -r made no spool file in TMPDIR"

while IFS='|' read -r setting word want; do
  if [ -z "$setting" ] || [ -z "$spool_open" ]; then
    continue
  fi
  n=$((n + 1))
  fresh_dir "$n" old || { fail "cannot set up the directory for TMPDIR $setting"; continue; }
  work=$tmp/$n/work spool=$tmp/$n/spool
  cp "$work/lib.a" "$tmp/$n/lib.a.before"
  case $setting in
  set) tmpdir=(TMPDIR="$spool") ;;
  empty) tmpdir=(TMPDIR=) ;;
  unset) tmpdir=() ;;
  esac
  out=$(cd "$work" && "${run_env[@]}" "${tmpdir[@]}" "$strace" -o "$tmp/$n/trace" -qq \
    -e signal=none -e trace=openat -e inject=openat:error=EROFS:when="$spool_open+" \
    "$bin_dir/ar" "$word" lib.a sin.o 2>&1)
  status=$?
  what="ar $word with TMPDIR $setting"
  # The path the injected open was given, as the page writes it.
  path=$(awk '/\(INJECTED\)$/ { if (match($0, /"[^"]*"/)) print substr($0, RSTART + 1, RLENGTH - 2); exit }' \
    "$tmp/$n/trace")
  name=${path/#"$spool"/TMPDIR}
  [ "$name" = "$want" ] || fail "$what: the spool file was to be '$path', not $want"
  [[ $tmpdir_text == *" $want"[\ .,\;]* ]] ||
    fail "man/ar.1: the entry for TMPDIR does not say $want (for $what): $tmpdir_text"
  [ "$status" = 1 ] || fail "$what, the spool file refused: exit status $status, not 1"
  [ "$out" = "ar: temporary file: Read-only file system" ] ||
    fail "$what, the spool file refused, printed: $out"
  cmp -s "$work/lib.a" "$tmp/$n/lib.a.before" || fail "$what: the archive changed"
done <<<"$spool_table"

[ "$failures" -eq 0 ] || exit 1
echo "files: what ar and as make is named in their pages, the spool files where TMPDIR says"
