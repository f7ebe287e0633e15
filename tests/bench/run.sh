#!/usr/bin/env bash
# Runs the benchmark once at a small size so that it cannot rot: it still
# checks that dd and tavorin write the same bytes, and fails on any error.
# Its figures at this size mean nothing; the README holds the real ones.
# Extra arguments go to the benchmark (e.g. --tavorin PATH).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/fuse_vs_dd.sh --size-mb 8 --repeat 1 --memory-sizes "8 32" --compressed-mb 8 "$@"
