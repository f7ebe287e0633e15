#!/usr/bin/env bash
# Runs the benchmark once at a small size so that it cannot rot. Its figures
# at this size mean nothing; the README holds the real ones.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/fuse_vs_dd.sh --size-mb 8 --repeat 1 --memory-sizes "8 32"
