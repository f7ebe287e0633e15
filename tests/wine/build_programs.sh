#!/usr/bin/env bash
# Brings the Wine suite's programs up to date in an i686 Windows build tree,
# configuring the tree first when it is new:
#
#   build_programs.sh SOURCE-DIR BUILD-DIR [WERROR]
#
# An existing tree keeps the options it was made with (a tree made by
# scripts/build.sh is only rebuilt where sources changed).
set -euo pipefail
source=${1:?usage: build_programs.sh SOURCE-DIR BUILD-DIR [WERROR]}
build=${2:?usage: build_programs.sh SOURCE-DIR BUILD-DIR [WERROR]}
werror=${3:-OFF}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$source" -B "$build" -DTAVORIN_WERROR="$werror" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake"
fi
cmake --build "$build" -j "$(nproc)" --target Tavorin tavorin-wine-harness Tavorin-simcard
