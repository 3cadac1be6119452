#!/usr/bin/env bash
# Runs the examples of the README and the man pages and compares what the
# programs print with what the documents show.
#
# An example is a line "$ COMMAND" in a README code block or in a man page's
# EXAMPLES section, followed by the lines it prints (up to the next command, a
# blank line or the end of the block). "# exit status N" after a command is the
# status it must end with; without it, 0. Commands run one after another in one
# working directory that holds sample.mov.
# Usage: doc-examples.sh PATHDIRS SAMPLE PICTURE DOCUMENT...
set -u
pathdirs=$1 sample=$2 picture=$3
shift 3
export PATH="$pathdirs:$PATH" LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$sample" "$work/sample.mov"
failures=0 examples=0

# Prints the example lines of a document: from a README the code blocks, from
# a man page its EXAMPLES section as man renders it, unindented.
example_text() {
  case "$1" in
    *.md) awk '/^```/ { inside = !inside; print ""; next } inside' "$1" ;;
    *) MANWIDTH=200 man -l "$1" 2>/dev/null | awk '/^[A-Z]/ { inside = ($0 == "EXAMPLES"); next } inside' |
         sed 's/^ *//' ;;
  esac
}

run_example() {
  local doc=$1 cmd=$2 want=$3
  [ -n "$cmd" ] || return 0
  examples=$((examples + 1))
  if [ "$picture" != 1 ] && [[ "$cmd" == *-framegrab* || "$cmd" == *frame.png* ]]; then
    echo "SKIP: $doc: \$ $cmd (picture/ is absent)"
    return 0
  fi
  local status=0
  [[ "$cmd" =~ \#\ exit\ status\ ([0-9]+) ]] && status=${BASH_REMATCH[1]}
  local got rc
  got=$(cd "$work" && bash -c "$cmd" 2>&1)
  rc=$?
  if [ "$got" != "$want" ] || [ "$rc" != "$status" ]; then
    echo "FAIL: $doc: \$ $cmd"
    echo "  shows (status $status):"; sed 's/^/    /' <<<"$want"
    echo "  prints (status $rc):"; sed 's/^/    /' <<<"$got"
    failures=$((failures + 1))
  fi
}

for doc in "$@"; do
  before=$examples cmd='' want='' collecting=0
  while IFS= read -r line; do
    if [[ "$line" == '$ '* ]]; then
      run_example "$doc" "$cmd" "$want"
      cmd=${line#\$ } want='' collecting=1
    elif [ -z "$line" ]; then
      [ "$collecting" = 1 ] && run_example "$doc" "$cmd" "$want"
      cmd='' want='' collecting=0
    elif [ "$collecting" = 1 ]; then
      want+=${want:+$'\n'}$line
    fi
  done < <(example_text "$doc"; echo)
  [ "$examples" -gt "$before" ] || { echo "FAIL: $doc: no example found"; failures=$((failures + 1)); }
done

[ "$failures" = 0 ] || { echo "$failures of $examples example(s) differ"; exit 1; }
echo "$examples example(s) print what the documents show"
