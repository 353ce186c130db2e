#!/usr/bin/env bash
# Each man page renders without a warning: through man -l where man-db is
# there, and through groff's man macros with every warning on.
set -uo pipefail
status=0 checked=0
for page in "$@"; do
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man -l $page:"; echo "$warnings"; status=1; }
    checked=1
  fi
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "groff $page:"; echo "$warnings"; status=1; }
    checked=1
  fi
done
[ "$checked" = 1 ] || { echo "neither man nor groff is installed: skipped"; exit 77; }
exit $status
