#!/usr/bin/env bash
# Runs the benchmarks once at a small size so that they cannot rot: they
# still check that dd and tavorin write the same bytes, and fail on any
# error. Their figures at this size mean nothing; docs/benchmarks.md holds
# the real ones.
#
#   tests/bench/run.sh files TAVORIN
#   tests/bench/run.sh devices TAVORIN [PIPELINE-BENCH]
#
# files: a card image file and tavorin's memory, as any user.
# devices (root): loop devices, compressed images and several cards at a
# card's speed (bench/card_speed.sh; rows it cannot throttle are left out
# and say so), and with PIPELINE-BENCH the write pipeline on its own. Exits
# 77 (skipped) when not root.
set -euo pipefail
part=${1:?usage: run.sh files|devices TAVORIN [PIPELINE-BENCH]}
tavorin=$(realpath "${2:?usage: run.sh files|devices TAVORIN [PIPELINE-BENCH]}")
pipeline_bench=${3:-}
cd "$(dirname "$0")/../.."
small=(--size-mb 8 --repeat 1 --tavorin "$tavorin")
case $part in
  files)
    bench/fuse_vs_dd.sh "${small[@]}" --no-loop --memory-sizes "8 32"
    ;;
  devices)
    if [ "$(id -u)" -ne 0 ] || ! command -v losetup >/dev/null; then
      echo "skipped: needs root and losetup"; exit 77
    fi
    bench/fuse_vs_dd.sh "${small[@]}" --no-file --compressed-mb 8
    extra=()
    [ -z "$pipeline_bench" ] || extra=(--pipeline-bench "$(realpath "$pipeline_bench")")
    bench/cards.sh "${small[@]}" --card-mb 4 --cards 2 "${extra[@]}"
    ;;
  *) echo "usage: run.sh files|devices TAVORIN [PIPELINE-BENCH]" >&2; exit 2 ;;
esac
