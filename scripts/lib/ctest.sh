# Sourced by scripts/test.sh, also in the shell it runs as root through sudo.
# Needs $native (the native build tree) and $results (an absolute directory
# for the results).

# run_ctest NAME [ctest options...]: ctest on the native tree, its results
# in $results/NAME.xml (JUnit) and $results/NAME.failed (ctest's own list of
# the tests that failed or could not run, one "number:name" a line).
run_ctest() {
  local name=$1 rc failed_log=$native/Testing/Temporary/LastTestsFailed.log
  shift
  rm -f "$failed_log" "$results/$name.xml" "$results/$name.failed"
  ctest --test-dir "$native" --output-on-failure -j "$(nproc)" \
    --output-junit "$results/$name.xml" "$@"
  rc=$?
  if [ -f "$failed_log" ]; then
    cp "$failed_log" "$results/$name.failed"
  else
    : >"$results/$name.failed"
  fi
  return "$rc"
}

# ctest_outcomes NAME: one line per test of that run, "pass TEST", "fail
# TEST" or "skip TEST". JUnit says "notrun" both for a test that skipped
# itself (SKIP_RETURN_CODE) and for one that could not run (no program, a
# failed fixture); ctest lists the second kind among its failures.
ctest_outcomes() {
  awk -v failed="$results/$1.failed" '
    BEGIN {
      while ((getline line <failed) > 0) { sub(/^[0-9]+:/, "", line); bad[line] = 1 }
    }
    /^[[:space:]]*<testcase / {
      name = $0; sub(/^[^<]*<testcase name="/, "", name); sub(/".*/, "", name)
      status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
      gsub(/&quot;/, "\"", name); gsub(/&apos;/, "'\''", name)
      gsub(/&lt;/, "<", name); gsub(/&gt;/, ">", name); gsub(/&amp;/, "\\&", name)
      if (status == "run") print "pass", name
      else if (status == "fail" || name in bad) print "fail", name
      else print "skip", name
    }' "$results/$1.xml"
}
