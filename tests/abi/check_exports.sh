#!/usr/bin/env bash
# The shared library exports exactly the names of its external interface.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWi]$/ {print $3}' | sort)
if ! diff <(sort "$expected") <(echo "$actual"); then
  echo "check_exports: the dynamic symbol table differs from the external interface (< expected, > exported)"
  exit 1
fi
echo "check_exports: $(echo "$actual" | wc -l) names, as expected"
