#!/usr/bin/env bash
# Each page renders without a single groff warning, and its NAME line is one
# that mandb and apropos can read.
# Usage: man-pages.sh PAGE...
set -u
failures=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: $page:"; echo "$warnings"; failures=$((failures + 1)); }
  name=$(lexgrog "$page" 2>&1)
  grep -q ': "[A-Za-z]* - ' <<<"$name" || { echo "FAIL: NAME line: $name"; failures=$((failures + 1)); }
done
[ "$failures" = 0 ] && echo "$# page(s) render cleanly"
