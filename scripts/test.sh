#!/usr/bin/env bash
# Runs every test: builds both trees, runs the native tests, then every suite
# tests/*/run.sh (the real window under Wine, the benchmark at a small size),
# and ends with one line that counts them all together. Exits 1 when anything
# failed.
#
# Root or not: as another user the native tests that need root (the loop
# devices) are skipped by ctest and then run once more through sudo when
# sudo is there and lets this user in; only those commands run as root, and
# they write nothing under build/, so the tree stays the user's own.
# Without sudo they stay skipped, and the summary says so.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/owner.sh
keep_build_with_owner

if ! scripts/build.sh; then
  echo "scripts/test.sh: the build failed; no tests were run"
  exit 1
fi
logs=build/test-logs
mkdir -p "$logs"
passed=0 failed=0
skipped=()

# ---- Native tests (ctest) ---------------------------------------------------
ctest --test-dir build/native --output-on-failure -j "$(nproc)" 2>&1 | tee "$logs/ctest.log"
rc=${PIPESTATUS[0]}
# "97% tests passed, 3 tests failed out of 160"; skipped tests count as
# passed there and are listed under "The following tests did not run:".
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest.log" | tail -1)
if [ -z "$summary" ]; then
  echo "FAIL  ctest printed no summary (exit status $rc)"
  failed=$((failed + 1))
else
  total=${summary##* out of }
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  mapfile -t not_run < <(sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \((Skipped|Not Run|Disabled)\)$/\1/p' "$logs/ctest.log")
  passed=$((passed + total - bad - ${#not_run[@]}))
  failed=$((failed + bad))
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "FAIL  ctest ended with exit status $rc"
    failed=$((failed + 1))
  fi
  skipped=("${not_run[@]}")
fi

# Tests skipped for want of root, run again as root through sudo: each from
# the command and directory ctest has for it. A test still skipped as root
# stays skipped.
can_sudo() {
  command -v sudo >/dev/null || return 1
  sudo -n true 2>/dev/null && return 0
  [ -t 0 ] || return 1
  echo "== ${#skipped[@]} skipped test(s) need root (${skipped[*]}): asking sudo"
  sudo -v
}
if [ "$(id -u)" -ne 0 ] && [ "${#skipped[@]}" -gt 0 ] && can_sudo; then
  ctest --test-dir build/native --show-only=json-v1 >"$logs/ctest-tests.json"
  still=()
  for name in "${skipped[@]}"; do
    command=$(python3 - "$logs/ctest-tests.json" "$name" <<'PY'
import json, shlex, sys
tests = json.load(open(sys.argv[1]))["tests"]
for t in tests:
    if t["name"] == sys.argv[2]:
        wd = next((p["value"] for p in t.get("properties", [])
                   if p["name"] == "WORKING_DIRECTORY"), ".")
        print("cd %s && %s" % (shlex.quote(wd), shlex.join(t["command"])))
PY
)
    echo "== $name, as root through sudo"
    if [ -z "$command" ]; then
      echo "FAIL  $name: ctest has no command for it"; failed=$((failed + 1)); continue
    fi
    sudo -n bash -c "$command" 2>&1 | tee "$logs/$name.root.log"
    case ${PIPESTATUS[0]} in
      0) echo "ok    $name (as root)"; passed=$((passed + 1)) ;;
      77) still+=("$name") ;;
      *) echo "FAIL  $name (as root)"; failed=$((failed + 1)) ;;
    esac
  done
  skipped=("${still[@]}")
fi

# ---- The other suites --------------------------------------------------------
# A suite that prints "ok    NAME" and "FAIL  NAME" lines counts each of them;
# one that prints neither counts as one test, passed when it exits 0. A
# suite that fails without a FAIL line counts one failure more.
for suite in tests/*/run.sh; do
  [ -x "$suite" ] || continue
  echo "== $suite"
  log=$logs/$(basename "$(dirname "$suite")").log
  "$suite" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  ok=$(grep -c '^ok ' "$log")
  bad=$(grep -c '^FAIL' "$log")
  if [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ]; then
    if [ "$rc" -eq 0 ]; then ok=1; else bad=1; fi
  elif [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    bad=1
  fi
  passed=$((passed + ok))
  failed=$((failed + bad))
done

echo
line="All tests: $passed passed, $failed failed"
if [ "${#skipped[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    line+=", ${#skipped[@]} skipped (${skipped[*]}: needs root; run scripts/test.sh as root to include it)"
  else
    line+=", ${#skipped[@]} skipped (${skipped[*]})"
  fi
fi
echo "$line"
[ "$failed" -eq 0 ]
