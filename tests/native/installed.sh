#!/usr/bin/env bash
# installed.sh CMAKE CC CXX TCLSH BUILD SOURCE PKGROOT
#
# The installed C interface is enough to build an extension: installs the
# build tree BUILD into a fresh prefix (packages under PKGROOT there), builds the native test extension
# from a copy of its source outside the source tree, once with pkg-config
# and once with find_package(Ivra), from the installed files only, and runs
# native.test with each against the installed packages; packages.test then
# checks the installed libraries and indexes.
set -euo pipefail
cmake=$1 cc=$2 cxx=$3 tclsh=$4 build=$5 src=$6 pkgroot=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name ivra.pc)
export PKG_CONFIG_PATH=${pc%/ivra.pc}
mkdir "$work/ext" "$work/pc"
cp "$src/tests/native/ivraTest.cpp" "$work/ext/"

# pkg-config: the extension in C++, and the header from C.
"$cxx" -std=c++17 -Wall -Wextra -Werror -shared -fPIC \
    -o "$work/pc/libivratest.so" "$work/ext/ivraTest.cpp" \
    $(pkg-config --cflags --libs ivra)
cat > "$work/ext/probe.c" <<'C'
#include <ivra.h>
int Probe_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL
	    || Ivra_InitStubs(interp, "1.0", 0) == NULL) {
	return TCL_ERROR;
    }
    return IvraGetObject(interp, "::ivra::Object") ? TCL_OK : TCL_ERROR;
}
C
"$cc" -std=c99 -Wall -Wextra -Werror -c -o "$work/pc/probe.o" \
    "$work/ext/probe.c" $(pkg-config --cflags ivra)

# find_package(Ivra) and the target Ivra::stubs.
cat > "$work/ext/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(ivratest CXX)
find_package(Ivra 1.0 REQUIRED)
add_library(ivratest MODULE ivraTest.cpp)
set_target_properties(ivratest PROPERTIES CXX_STANDARD 17)
target_compile_options(ivratest PRIVATE -Wall -Wextra -Werror)
target_link_libraries(ivratest PRIVATE Ivra::stubs)
CMAKE
"$cmake" -S "$work/ext" -B "$work/cmake" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
"$cmake" --build "$work/cmake" >/dev/null

# The sanitizer build's preload (IVRA_TEST_PRELOAD) is for the tests only,
# not for this script and the compilers.
runtest() {
    LD_PRELOAD=${IVRA_TEST_PRELOAD-} TCLLIBPATH=$work/prefix/$pkgroot \
	"$tclsh" "$src/tests/runtest.tcl" "$src/tests/$1"
}
for lib in "$work/pc/libivratest.so" "$work/cmake/libivratest.so"; do
    IVRA_TEST_NATIVE=$lib runtest native.test
done
runtest packages.test
