#!/usr/bin/env bash
# The README's tour, pasted in order as a reader would on a fresh clone:
# every "$ " line of its console block runs in a copy of the source tree's
# data, and what it prints on standard output must be what the README shows.
# Arguments: README, the directory of the built vpdctl, the source tree.
set -euo pipefail
readme=$1 tools=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"

# The README opens with its two commands, which CI runs: the first run, which
# builds the library and vpdctl only, and the test command.
awk '/^```sh/ {inblock = 1; next} inblock && /^```/ {exit} inblock {print}' "$readme" >"$work/commands"
[ "$(wc -l <"$work/commands")" -eq 2 ] || { echo "readme_tour: the README does not open with two commands"; exit 1; }
grep -q -- "--build --preset vpdctl && build/default/tools/vpdctl show " <(sed -n 1p "$work/commands") ||
  { echo "readme_tour: the first command does not build vpdctl alone and run it"; exit 1; }
grep -q -- "setup.sh --dev && .*ctest --preset default$" <(sed -n 2p "$work/commands") ||
  { echo "readme_tour: the second command does not set up everything and run every test"; exit 1; }
cp -r "$source/data/sample" "$work/data/"

# The console block of the tour, split into commands and their output.
awk '/^## A short tour/ {tour = 1} tour && /^```console/ {inblock = 1; next}
     inblock && /^```/ {exit} inblock {print}' "$readme" >"$work/block"
[ -s "$work/block" ] || { echo "readme_tour: no console block in the tour"; exit 1; }

n=0 failed=0
run_step() {
  [ -n "${cmd:-}" ] || return 0
  n=$((n + 1))
  # The tour puts the build's tools first on PATH; here the build is given.
  (cd "$work" && PATH="$tools:$PATH" XDFC_DIR= bash -c "${cmd//\$PWD\/build\/default\/tools/$tools}" \
     >"$work/out.$n" 2>"$work/err.$n") || true
  if ! diff -u "$work/expected.$n" "$work/out.$n" >"$work/diff.$n"; then
    echo "readme_tour: '$cmd' prints other than the README shows:"
    cat "$work/diff.$n" "$work/err.$n"
    failed=$((failed + 1))
  fi
}
cmd=
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    run_step
    cmd=${line#\$ }
    : >"$work/expected.$((n + 1))"
  else
    printf '%s\n' "$line" >>"$work/expected.$((n + 1))"
  fi
done <"$work/block"
run_step
[ "$failed" -eq 0 ] || { echo "readme_tour: $failed of $n commands differ"; exit 1; }
echo "readme_tour: $n commands print what the README shows"
