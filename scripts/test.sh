#!/usr/bin/env bash
# Runs every test: builds both trees, then runs ctest on the native one (the
# unit tests, the built program, the real window under Wine, the benchmarks
# at a small size, the installed tree, and the loop devices as root), and
# ends with one line that counts them all from ctest's own results. Exits 1
# when anything failed.
#
# Root or not: as another user the tests labelled root (the loop devices)
# skip, and are then run once more with `ctest -L root` through sudo when
# sudo is there and lets this user in; only that ctest runs as root, and
# what it writes under build/ is given back to the user. Without sudo they
# stay skipped, and the summary says so.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/owner.sh
. scripts/lib/ctest.sh
keep_build_with_owner

if ! scripts/build.sh; then
  echo "scripts/test.sh: the build failed; no tests were run"
  exit 1
fi
native=build/native
results=$PWD/build/test-results
rm -rf "$results"
mkdir -p "$results"

declare -A outcome=()
failed=0
record() { # NAME CTEST-STATUS: every test's outcome, later runs overriding
  local name=$1 rc=$2 kind test bad=0
  if [ ! -f "$results/$name.xml" ]; then
    echo "FAIL  ctest ($name) wrote no results (exit status $rc)"
    failed=$((failed + 1))
    return
  fi
  while read -r kind test; do
    outcome["$test"]=$kind
    [ "$kind" != fail ] || bad=1
  done < <(ctest_outcomes "$name")
  if [ "$rc" -ne 0 ] && [ "$bad" = 0 ]; then
    echo "FAIL  ctest ($name) ended with exit status $rc"
    failed=$((failed + 1))
  fi
}

run_ctest all
record all $?

# The root label once more as root, through sudo; build/ stays the user's.
can_sudo() {
  command -v sudo >/dev/null || return 1
  sudo -n true 2>/dev/null && return 0
  [ -t 0 ] || return 1
  echo "== test(s) needing root skipped ($*): asking sudo"
  sudo -v
}
skipped=()
for test in "${!outcome[@]}"; do
  [ "${outcome["$test"]}" != skip ] || skipped+=("$test")
done
if [ "$(id -u)" -ne 0 ] && [ "${#skipped[@]}" -gt 0 ] && can_sudo "${skipped[*]}"; then
  echo "== the tests labelled root, as root through sudo"
  sudo -n bash -c 'cd "$1" && native=$2 results=$3 &&
    . scripts/lib/owner.sh && . scripts/lib/ctest.sh && keep_build_with_owner &&
    run_ctest root -L root' _ "$PWD" "$native" "$results"
  record root $?
fi

passed=0 skipped=()
for test in "${!outcome[@]}"; do
  case ${outcome["$test"]} in
    pass) passed=$((passed + 1)) ;;
    fail) failed=$((failed + 1)) ;;
    skip) skipped+=("$test") ;;
  esac
done
[ "${#skipped[@]}" -eq 0 ] || mapfile -t skipped < <(printf '%s\n' "${skipped[@]}" | sort)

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
