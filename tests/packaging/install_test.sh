#!/usr/bin/env bash
# The library as a project outside the tree finds it: the build installed
# into a stage (DESTDIR), the examples built against the stage through
# pkg-config and through find_package(zorv), each linked with the stage's
# shared library and run with it.
#
#   install_test.sh BUILD_DIR SOURCE_DIR PREFIX LIBDIR CC [FLAGS]
#
# PREFIX and LIBDIR are the build's own (LIBDIR relative to PREFIX); FLAGS,
# for compiling and linking, are the sanitizers of a build that has them.
set -euo pipefail
build=$1 source=$2 prefix=$3 libdir=$4 cc=$5 flags=${6:-}
read -r -a flag_words <<<"$flags"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C.UTF-8 TZ=UTC
stage=$work/stage
libraries=$stage$prefix/$libdir
fail() {
    echo "install_test: $*" >&2
    exit 1
}

DESTDIR=$stage cmake --install "$build" >install.log 2>&1 || { cat install.log; fail "the staged install failed"; }
for file in libzorv.so.1 libzorv.so libzorv.a pkgconfig/zorv.pc cmake/zorv/zorv-config.cmake \
    cmake/zorv/zorv-config-version.cmake; do
    [ -e "$libraries/$file" ] || fail "no $libraries/$file"
done

# What the examples run on: an archive made by the staged program, and a
# file of text.
seq 1 5000 >numbers.txt
"$stage$prefix/bin/zorv" aq sample.lzh numbers.txt || fail "the staged zorv made no archive"

# $1 the example's program: linked with libzorv.so.1, and running.
run_examples() {
    local bin=$1 needed output
    needed=$(readelf -d "$bin/list_archive" | sed -n 's/.*(NEEDED).*\[\(libzorv[^]]*\)\].*/\1/p')
    [ "$needed" = libzorv.so.1 ] || fail "$bin/list_archive needs \"$needed\", not libzorv.so.1"
    output=$(LD_LIBRARY_PATH=$libraries "$bin/list_archive" sample.lzh) || fail "$bin/list_archive failed: $output"
    [[ $output == *" -lh5- "*" numbers.txt" ]] || fail "$bin/list_archive printed: $output"
    output=$(LD_LIBRARY_PATH=$libraries "$bin/stream_round_trip" numbers.txt) ||
        fail "$bin/stream_round_trip failed: $output"
    [[ $output == "$(stat -c %s numbers.txt) bytes, "*" packed, the same after expanding" ]] ||
        fail "$bin/stream_round_trip printed: $output"
}

# pkg-config, looking in the stage alone; the paths it gives are under the
# stage (the sysroot).
mkdir pkg-config
export PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$libraries/pkgconfig
unset PKG_CONFIG_PATH
version=$(pkg-config --modversion zorv) || fail "pkg-config found no zorv"
[ "$version" = "$(sed -n 's/^#define ZORV_VERSION_STRING "\(.*\)"$/\1/p' "$stage$prefix/include/zorv.h")" ] ||
    fail "zorv.pc says version $version"
read -r -a cflags <<<"$(pkg-config --cflags zorv)"
read -r -a libs <<<"$(pkg-config --libs zorv)"
for example in list_archive stream_round_trip; do
    "$cc" "${flag_words[@]}" "${cflags[@]}" "$source/examples/$example.c" -o "pkg-config/$example" "${libs[@]}" ||
        fail "$example did not build through pkg-config"
done
run_examples pkg-config
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

# find_package(zorv), with the stage first in the search, and the package
# found there.
cmake -S "$source/examples" -B cmake -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$stage$prefix" >cmake.log 2>&1 ||
    { cat cmake.log; fail "the examples' project found no zorv"; }
found=$(sed -n 's/^zorv_DIR:PATH=//p' cmake/CMakeCache.txt)
[ "$found" = "$libraries/cmake/zorv" ] || fail "find_package found zorv in $found"
cmake --build cmake >build.log 2>&1 || { cat build.log; fail "the examples did not build through find_package"; }
run_examples cmake
echo "install_test: the examples built through pkg-config and find_package run with the staged libzorv"
