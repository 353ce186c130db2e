#!/usr/bin/env bash
# Runs each fuzz target of a fuzz build for a while, starting from its kept
# corpus (read only: new inputs go to a scratch directory).
# usage: run_fuzzers.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
build=$1
seconds=$2
source_dir="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Each target takes the console's lock many thousand times a second: in a
# private IPC namespace, where the system allows one, it meets nobody else's.
private_ipc=()
if unshare --ipc true 2>/dev/null; then private_ipc=(unshare --ipc); fi

declare -A max_len=([fuzz_data_files]=8192 [fuzz_chains]=16384 [fuzz_history]=16384)
for target in fuzz_data_files fuzz_chains fuzz_history; do
  mkdir -p "$scratch/$target" "$scratch/artifacts"
  echo "fuzz: $target for ${seconds}s"
  log="$scratch/$target.log"
  if ! "${private_ipc[@]}" "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=120 \
      -max_len="${max_len[$target]}" -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" \
      "$scratch/$target" "$source_dir/corpus/$target" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $target found a failing input" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log"
done
