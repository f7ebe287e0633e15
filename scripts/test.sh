#!/usr/bin/env bash
# Runs every test: builds both trees, runs the native tests (with the
# loop-device tests when root), then the tests of the real window under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
for suite in tests/*/run.sh; do
  [ -x "$suite" ] || continue
  echo "== $suite"
  "$suite"
done
