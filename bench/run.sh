#!/usr/bin/env bash
# The benchmarks from one command, on a fresh machine:
#
#   bench/run.sh [options of bench/fuse_vs_dd.sh]
#   bench/run.sh --cards [options of bench/cards.sh]
#
# Installs what the build needs (scripts/setup.sh) when the compiler, CMake
# or CLI11 is missing, builds tavorin (and for --cards the pipeline's driver)
# in build/bench, and runs the benchmark with it. Root drops the caches
# between runs and attaches the loop devices; without root only the card
# image file is measured, with the page cache left warm (--cards needs
# root). Run from a user's shell, only the setup and the benchmark itself go
# through sudo, where sudo is there and lets the user in; run from a root
# shell in a user's checkout, build/ is given back to the user at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/owner.sh
keep_build_with_owner

as_root=()
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root=(sudo -E)
fi
mode=fuse_vs_dd
if [ "${1:-}" = --cards ]; then mode=cards; shift; fi

if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null ||
   [ ! -e /usr/include/CLI/CLI.hpp ] || [ ! -x /usr/bin/time ] ||
   [ ! -e /usr/include/liburing.h ]; then
  ${as_root[@]+"${as_root[@]}"} scripts/setup.sh
fi
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(tavorin)
[ "$mode" = fuse_vs_dd ] || targets+=(pipeline_bench)
cmake --build build/bench --target "${targets[@]}" -j "$(nproc)" >/dev/null
if [ "$mode" = cards ]; then
  ${as_root[@]+"${as_root[@]}"} bench/cards.sh --tavorin build/bench/cli/tavorin \
    --pipeline-bench build/bench/bench/pipeline_bench "$@"
else
  ${as_root[@]+"${as_root[@]}"} bench/fuse_vs_dd.sh --tavorin build/bench/cli/tavorin "$@"
fi
