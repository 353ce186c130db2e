#!/usr/bin/env bash
# The EXAMPLES of vpdctl(1) run as written, one after the other, each with
# exit 0; the page's footer carries the tool's version.  The paths under
# /tmp of the examples are put under a scratch directory of this run.
#   man_examples.sh MAN_PAGE TOOL_DIR SAMPLE_DIR
set -uo pipefail
page=$(realpath "$1") tools=$(realpath "$2") sample=$(realpath "$3")
root=$(mktemp -d) || exit 1
trap 'rm -rf "$root"' EXIT
export PATH="$tools:$PATH" VPDCTL_SAMPLE_DIR="$sample" XDFC_DIR= XTR_FILE=
cd "$root" || exit 1
status=0 ran=0
while IFS= read -r line; do
  command=$(printf '%s' "$line" | sed -e 's/\\-/-/g' -e "s|/tmp/|$root/|g")
  ran=$((ran + 1))
  if ! out=$(bash -c "$command" 2>&1); then
    echo "man_examples: failed: $line"; echo "$out"; status=1
  fi
done < <(sed -n '/^\.SH EXAMPLES/,/^\.SH/{/^\.nf/,/^\.fi/{/^\.[a-z][a-z]$/d;p}}' "$page")
[ "$ran" -gt 0 ] || { echo "man_examples: no example found"; exit 1; }
version=$(vpdctl --version | sed -n 's/^vpdctl \([^ ]*\) .*/\1/p')
footer=$(sed -n '1s/^\.TH VPDCTL 1 [^ ]* "ubnvpdm \([^"]*\)".*/\1/p' "$page")
[ -n "$version" ] && [ "$footer" = "$version" ] ||
  { echo "man_examples: the footer says '$footer', the tool is $version"; status=1; }
echo "man_examples: $ran examples"
exit $status
