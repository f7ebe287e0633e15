#!/usr/bin/env bash
# The benchmark of tavorin against dd from one command, on a fresh machine:
#
#   sudo bench/run.sh [options of bench/fuse_vs_dd.sh]
#
# Installs what the build needs (scripts/setup.sh) when the compiler, CMake
# or CLI11 is missing, builds the tavorin target in build/bench, and runs
# bench/fuse_vs_dd.sh with it. Root drops the caches between runs and
# attaches the loop device; without root only the card image file is
# measured, with the page cache left warm.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then
  exec sudo -E "$0" "$@"
fi
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null ||
   [ ! -e /usr/include/CLI/CLI.hpp ] || [ ! -x /usr/bin/time ]; then
  scripts/setup.sh
fi
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench --target tavorin -j "$(nproc)" >/dev/null
exec bench/fuse_vs_dd.sh --tavorin build/bench/cli/tavorin "$@"
