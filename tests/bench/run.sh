#!/usr/bin/env bash
# Runs the benchmark once at a small size so that it cannot rot: it still
# checks that dd and tavorin write the same bytes, and fails on any error.
# Its figures at this size mean nothing; the README holds the real ones.
# Extra arguments go to both benchmarks (e.g. --tavorin PATH).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/fuse_vs_dd.sh --size-mb 8 --repeat 1 --memory-sizes "8 32" --compressed-mb 8 "$@"
# The devices' benchmark needs root, the card throttle and the pipeline's
# driver; without them it is left out, and says so.
slow_card=$(cd .. && pwd)/shared/tools/slow-card
if [ "$(id -u)" -eq 0 ] && [ -x "$slow_card" ] && [ -x build/native/bench/pipeline_bench ]; then
  bench/cards.sh --size-mb 8 --card-mb 4 --repeat 1 --cards 2 \
    --pipeline-bench build/native/bench/pipeline_bench "$@"
else
  echo "bench/cards.sh: skipped (needs root, $slow_card and build/native/bench/pipeline_bench)"
fi
