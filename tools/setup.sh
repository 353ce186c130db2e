#!/usr/bin/env bash
# Installs the Debian packages the machine lacks.
#   tools/setup.sh        what building and running the library and vpdctl
#                         needs: the compiler, CMake, Ninja and the tool's two
#                         header-only libraries;
#   tools/setup.sh --dev  besides, what the tests, the benchmarks, the fuzz
#                         targets, the packages and CI need: GoogleTest,
#                         clang and its fuzzing runtime, SQLite, matplotlib,
#                         the man page tools, pkg-config, dpkg-dev, lintian,
#                         and PostgreSQL's server and client library (vpdctl
#                         ship and fleet, and their tests against a private
#                         server).
set -euo pipefail
usage() { echo "usage: tools/setup.sh [--dev]" >&2; exit 2; }
build=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)
dev=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libsqlite3-dev python3 python3-matplotlib
     man-db pkg-config dpkg-dev file lintian postgresql libpq-dev)
wanted=("${build[@]}")
recommends=(--no-install-recommends)
case "${1:-}" in
  "") ;;
  --dev) wanted+=("${dev[@]}"); recommends=() ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

need=()
for pkg in "${wanted[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${recommends[@]}" "${need[@]}"
fi
