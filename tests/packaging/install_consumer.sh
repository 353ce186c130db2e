#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, checks what landed there, and
# builds and runs a C consumer through find_package and through pkg-config.
# Arguments: build dir, work dir, consumer source dir, C compiler, cmake,
# generator, extra compile and link flags (the sanitizers' or empty), the
# project's version.
set -euo pipefail
build=$1 work=$2 source=$3 cc=$4 cmake=$5 generator=$6 flags=$7 version=$8

command -v pkg-config >/dev/null || { echo "pkg-config is missing: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install_consumer: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libubnvpdm.so' -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "libubnvpdm.so not installed"
for lib in ubnvpdm xplat; do
  [ -L "$libdir/lib$lib.so" ] || fail "lib$lib.so is not a link"
  [ -L "$libdir/lib$lib.so.1" ] || fail "lib$lib.so.1 (the SONAME link) is missing"
  [ -f "$libdir/lib$lib.so.$version" ] || fail "lib$lib.so.$version is missing"
done
for file in include/ubnvpdm/xvpd_struct.h include/ubnvpdm/xvpd_files.h include/ubnvpdm/xvpd_store.h include/xplat/xdfc.h bin/vpdctl \
            share/man/man1/vpdctl.1.gz share/man/man3/ubnvpdm.3.gz share/ubnvpdm/sample/ubnvpd.dat; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
# The library's folder holds its two headers; the services' folder no
# internal one.
[ "$(ls "$prefix/include/ubnvpdm" | tr '\n' ' ')" = "xvpd_files.h xvpd_store.h xvpd_struct.h " ] || fail "include/ubnvpdm holds $(ls "$prefix/include/ubnvpdm")"
[ ! -e "$prefix/include/xplat/xplat_internal.h" ] || fail "an internal header was installed"
# No path of the build machine in an installed file (a sanitizer build names
# its sources for its reports).
if [ -z "$flags" ]; then
  for tree in "$(cd "$source/../../.." && pwd)" "$build"; do
    if grep -rlF "$tree" "$prefix" >"$work/paths.log"; then
      fail "installed files name $tree: $(tr '\n' ' ' <"$work/paths.log")"
    fi
  done
fi

# The store the consumers work on: a copy of the installed sample.
store=$work/store
cp -r "$prefix/share/ubnvpdm/sample" "$store"
export XDFC_DIR=$store XDFC_SYNC=0
unset XTR_FILE XLOG_FILE XPLAT_FAULTS

expect_output() {
  local out
  out=$("$@") || fail "$* failed"
  [ "$out" = "U0.1-P1-C1 12R3456" ] || fail "$* printed '$out'"
}

# 1. find_package(ubnvpdm): the consumer links ubnvpdm::ubnvpdm.
"$cmake" -S "$source" -B "$work/cmake-build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/cmake-configure.log" || { cat "$work/cmake-configure.log"; fail "find_package consumer: configure failed"; }
"$cmake" --build "$work/cmake-build" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "find_package consumer: build failed"; }
expect_output "$work/cmake-build/consumer" U0.1-P1-C1

# 2. pkg-config ubnvpdm: the same consumer, compiled by hand.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion ubnvpdm)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion ubnvpdm)"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/pc-consumer" "$source/consumer.c" $(pkg-config --cflags --libs ubnvpdm) \
  || fail "pkg-config consumer: build failed"
LD_LIBRARY_PATH=$libdir expect_output "$work/pc-consumer" U0.1-P1-C1
# Its flags name the library's header folder alone; the services' headers
# come with xplat.pc.
read -r -a cflags <<<"$(pkg-config --cflags ubnvpdm)"
[ ${#cflags[@]} -eq 1 ] && [[ ${cflags[0]} == -I*/include/ubnvpdm ]] \
  || fail "pkg-config --cflags ubnvpdm gives ${cflags[*]}"
echo '#include "xdfc.h"' >"$work/services.c"
# shellcheck disable=SC2046
"$cc" -fsyntax-only $(pkg-config --cflags xplat) "$work/services.c" || fail "xplat.pc does not reach xdfc.h"

# 3. The installed tool runs from the prefix (it finds the libraries by
#    itself) and, given no store, works on the sample store under its prefix:
#    one made by the installed tool's init with a record of its own.
unset XDFC_DIR
vpdctl=$prefix/bin/vpdctl
"$vpdctl" init "$work/own-sample" --location U9-PREFIX --pn 99P9999 >"$work/init.log" 2>&1 \
  || { cat "$work/init.log"; fail "installed vpdctl init failed"; }
rm -f "$prefix/share/ubnvpdm/sample/"*
cp "$work/own-sample/"ubnvpd*.dat "$prefix/share/ubnvpdm/sample/"
out=$(cd "$work" && "$vpdctl" show U9-PREFIX 2>"$work/vpdctl.err") || fail "installed vpdctl show failed: $out $(cat "$work/vpdctl.err")"
case $out in *99P9999*) ;; *) fail "installed vpdctl printed: $out" ;; esac
grep -q "scratch copy of the sample store" "$work/vpdctl.err" || fail "vpdctl did not use the sample store"

echo "install_consumer: 3 passed, 0 failed"
