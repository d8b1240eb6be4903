#!/usr/bin/env bash
# The examples of the manual pages and the README's console listings, run
# as a user would run them: in order, each sequence in a fresh directory
# that holds the files its text says it assumes, the programs reached under
# the names the text uses. Every command's output (standard output and
# standard error together) must be what the text shows, once dates, user and
# group ids and the tool-chain prefix are normalised.
#
# The examples are read from the texts themselves: the .EX/.EE blocks of a
# page's EXAMPLES section, the ```console blocks of the README. A line that
# begins with "$ " is a command; the lines up to the next command are its
# output.
#
# A sequence reaches only the programs its text says are there: the pages
# both names of each program, the README's blocks for an installed tool
# chain the installed names, its block for the source tree build/bin/ar and
# build/bin/as and nothing on PATH. The README's ar examples run a second
# time as it says to run them where no ranlib is installed.
#
# usage: man_examples_test.sh TEST_BIN_DIR SOURCE_DIR
#   TEST_BIN_DIR holds the test build's ar and as, which look for ranlib and
#   the assemblers under ./toolchain, and the stand-in that plays them.
set -u
bin_dir=$(cd "$1" && pwd) || exit 1
src_dir=$2
for program in ar as standin; do
  [ -x "$bin_dir/$program" ] || { echo "FAIL: no $bin_dir/$program"; exit 1; }
done
triple=i686-keltra-osmira10
work=$(mktemp -d "${TMPDIR:-/tmp}/man_examples.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
commands=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

# The example blocks of a manual page, one marker line before each
# sequence, with the page's escapes undone. An escape this does not know
# is reported, never passed on silently.
page_examples() {
  printf '@sequence %s\n' "$1"
  awk '/^\.SH / { section = $2; next }
       section == "EXAMPLES" && /^\.EX$/ { inside = 1; next }
       section == "EXAMPLES" && /^\.EE$/ { inside = 0; next }
       inside { print }' "$src_dir/$1" |
    sed -e 's/^\./\x02./' -e 's/\\e/\x01/g' -e 's/\\-/-/g' -e 's/\\&//g' \
        -e 's/\\ / /g' -e "s/\\\\(aq/'/g" -e 's/\\f[BIRP]//g'
}

# The README's console blocks, each its own sequence; the first, the ar
# examples, once more for a machine without ranlib.
readme_examples() {
  awk '/^```console$/ { inside = 1; lines = ""; n++; next }
       inside && /^```$/ {
         inside = 0
         printf "@sequence README.md block %d\n%s", n, lines
         if (n == 1) printf "@sequence README.md block %d without ranlib\n%s", n, lines
         next
       }
       inside { lines = lines $0 "\n" }' "$src_dir/README.md"
}

# Dates and ids of a long listing and the test build's tool-chain prefix
# are the only parts of an output that differ from run to run.
normalise() {
  sed -E -e 's#\./toolchain/#/usr/#g' \
    -e 's#^(x{9}) [ 0-9]{5}[0-9]/[0-9][ 0-9]{5} #\1 <uid>/<gid> #' \
    -e '/^x{9} /s#[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9] [0-9]{4} #<date> #'
}

put() {  # path text
  mkdir -p "$(dirname "$1")" && printf '%s' "$2" >"$1"
}

install_ranlib() {
  mkdir -p "$dir/toolchain/bin" && cp "$bin_dir/standin" "$dir/toolchain/bin/$triple-ranlib"
}

# Makes the programs reachable under the names given, on PATH.
reach() {
  local name
  for name in "$@"; do
    case $name in
    *ar) ln -s "$bin_dir/ar" "$names/$name" ;;
    *as) ln -s "$bin_dir/as" "$names/$name" ;;
    esac || return 1
  done
}

install_assemblers() {
  local family
  for family in "$@"; do
    mkdir -p "$dir/toolchain/$triple/lib/as/$family"
    cp "$bin_dir/standin" "$dir/toolchain/$triple/lib/as/$family/as"
  done
}

# The files and programs each sequence assumes, as its text describes them.
set_up() {
  case $1 in
  man/ar.1)
    put "$dir/sin.o" $'sin!\n' && put "$dir/cos.o" $'cos!\n' && put "$dir/tan.o" $'tan!\n' &&
      reach ar as "$triple-ar" "$triple-as" && install_ranlib ;;
  "README.md block 1" | "README.md block 1 without ranlib")
    put "$dir/sin.o" $'sin\n' && put "$dir/cos.o" $'cos!\n' && put "$dir/tan.o" $'tan\n' &&
      put "$dir/a_rather_long_member_name.o" $'long member\n' &&
      put "$dir/sub/tan.o" $'tan, again\n' && reach "$triple-ar" "$triple-as" || return 1
    [ "$1" != "README.md block 1" ] || install_ranlib ;;
  "README.md block 2")
    # The source tree after the quick start's command 1.
    put "$dir/README.md" $'# read me\n' && put "$dir/CMakeLists.txt" $'project(x)\n' &&
      mkdir -p "$dir/build/bin" && ln -s "$bin_dir/ar" "$dir/build/bin/ar" &&
      ln -s "$bin_dir/as" "$dir/build/bin/as" ;;
  man/as.1)
    put "$dir/x.s" $'\tnop\n' && reach ar as "$triple-ar" "$triple-as" &&
      install_assemblers i386 ppc ;;
  "README.md block 3")
    put "$dir/x.s" $'\tnop\n' && reach "$triple-ar" "$triple-as" && install_assemblers i386 ppc ;;
  *)
    fail "no files are known for the examples of $1"
    return 1 ;;
  esac
}

# Where no ranlib is installed, the README says, -S goes into the first word
# of every ar command but those it marks "needs ranlib", which then fail
# with ranlib's two messages and nothing else. Changes command and expected
# of check.
without_ranlib() {
  if [[ $command == *"# "*"needs ranlib"* ]]; then
    expected="$triple-ar: can't find or exec: /usr/bin/$triple-ranlib (No such file or directory)
$triple-ar: internal ranlib command failed"
  elif [[ $command =~ ^($triple-ar\ -)([A-Za-z]+)(\ .*)?$ ]]; then
    command=${BASH_REMATCH[1]}${BASH_REMATCH[2]}S${BASH_REMATCH[3]}
  else
    fail "$1: no option word to add -S to: \$ $command"
    return 1
  fi
}

# Runs one command of the sequence and compares its output.
check() {  # sequence command expected
  local actual command=$2 expected=$3
  commands=$((commands + 1))
  if [[ $1 == *" without ranlib" ]]; then
    without_ranlib "$1" || return
  fi
  # The names directory is all of PATH: a name that does not reach the
  # programs under test is "command not found", never some other program.
  # Spool files stay in the sequence's own directory; a sanitizer build's
  # settings are passed on.
  actual=$(cd "$dir" && env -i PATH="$names" HOME="$dir" TMPDIR="$spools" TZ=UTC LC_ALL=C \
    ${ASAN_OPTIONS+"ASAN_OPTIONS=$ASAN_OPTIONS"} ${UBSAN_OPTIONS+"UBSAN_OPTIONS=$UBSAN_OPTIONS"} \
    "$BASH" --norc --noprofile -c "$command" 2>&1 </dev/null | normalise)
  expected=$(printf '%s' "$expected" | normalise)
  if [ "$actual" != "$expected" ]; then
    fail "$1: \$ $command"
    diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") |
      sed -e '1s/.*/--- shown/' -e '2s/.*/+++ printed/'
  fi
}

# Reads marker, command and output lines; runs each sequence in its own
# directory, with the programs under the names its text says it has.
run_sequences() {
  local line sequence="" command="" expected="" have_command=0 n=0 count=0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
    @sequence\ *)
      [ "$have_command" -eq 1 ] && check "$sequence" "$command" "$expected"
      [ -n "$sequence" ] && [ "$count" -eq 0 ] && fail "$sequence: no example commands found"
      have_command=0 count=0 sequence=${line#@sequence }
      n=$((n + 1))
      dir=$work/$n/work names=$work/$n/bin spools=$work/$n/tmp
      mkdir -p "$dir" "$names" "$spools"
      set_up "$sequence" || sequence="" ;;
    *)
      [ -n "$sequence" ] || continue
      case $line in
      *$'\x02'* | *\\*) fail "$sequence: roff markup the test cannot read: ${line//$'\x02'/}"
        continue ;;
      esac
      line=${line//$'\x01'/\\}
      if [ "${line#\$ }" != "$line" ]; then
        [ "$have_command" -eq 1 ] && check "$sequence" "$command" "$expected"
        command=${line#\$ } expected="" have_command=1 count=$((count + 1))
      elif [ "$have_command" -eq 0 ]; then
        fail "$sequence: output before any command: $line"
      else
        expected+="$line"$'\n'
      fi ;;
    esac
  done
  [ "$have_command" -eq 1 ] && check "$sequence" "$command" "$expected"
  [ -n "$sequence" ] && [ "$count" -eq 0 ] && fail "$sequence: no example commands found"
}

run_sequences < <(page_examples man/ar.1; page_examples man/as.1; readme_examples)
[ "$commands" -gt 0 ] || fail "no examples found at all"
[ "$failures" -eq 0 ] || exit 1
echo "examples: $commands commands of the manual pages and the README print what they show"
