#!/usr/bin/env bash
# Builds the native tree (tests, the command-line fuser, benchmarks) and the
# Windows program for i686 and x86-64. Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The native tree's Wine suite runs the i686 programs built here.
cmake -S . -B build/native -DTAVORIN_WERROR=ON \
  -DTAVORIN_WIN32_BUILD="$PWD/build/win32-i686" >/dev/null
cmake --build build/native -j "$jobs"
if [ "${TAVORIN_NATIVE_ONLY:-0}" != 1 ]; then
  for arch in i686 x86_64; do
    cmake -S . -B "build/win32-$arch" -DTAVORIN_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake" >/dev/null
    cmake --build "build/win32-$arch" -j "$jobs"
  done
fi
