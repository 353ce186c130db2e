#!/usr/bin/env bash
# The README's first command on a machine with only what tools/setup.sh
# installs: the project configures without the packages of the tests and the
# benchmarks nor libpq (here hidden from find_package), leaves the tests, the
# benchmarks and vpdctl's ship and fleet out, and still offers the library
# and vpdctl.
# Arguments: the source tree, cmake, the generator.
set -euo pipefail
source=$1 cmake=$2 generator=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "first_run_configure: $*"; cat "$work/configure.log"; exit 1; }
"$cmake" -S "$source" -B "$work/build" -G "$generator" -DUBNVPDM_WERROR=ON \
         -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON \
         -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
         >"$work/configure.log" 2>&1 || fail "configuring without GoogleTest and SQLite failed"
grep -q "GoogleTest not found: the tests are not built" "$work/configure.log" || fail "no word of the tests left out"
grep -q "SQLite not found: the benchmarks are not built" "$work/configure.log" || fail "no word of the benchmarks left out"
grep -q "libpq not found: vpdctl is built without ship and fleet" "$work/configure.log" || fail "no word of libpq"
targets=$("$cmake" --build "$work/build" --target help)
for target in ubnvpdm vpdctl; do
  grep -q "^$target:" <<<"$targets" || fail "no target $target"
done
! grep -q "^vpd_alter_test:" <<<"$targets" || fail "the tests are built all the same"
echo "first_run_configure: configured without the test packages; ubnvpdm and vpdctl offered"
