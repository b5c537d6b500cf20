#!/usr/bin/env bash
# Runs scripts/test with stand-ins for cmake, ctest and git, to check that its own checks cannot pass
# on a failure: a git command that fails in the end-of-run checks fails the run with its message, and
# a ctest that leaves no log fails the run without stopping the later parts.
# Usage: test_script_checks.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1"
work="$2"
real_git="$(command -v git)"
rm -rf "$work"
mkdir -p "$work/bin"

# A copy of the scripts in a repository of its own: scripts/test works in the tree it lies in, so
# nothing it does here reaches the real clone or its build trees.
repo="$work/repo"
mkdir -p "$repo/tests"
cp -r "$source_dir/scripts" "$repo/"
cp "$source_dir/tests/lsan.supp" "$source_dir/tests/alsa.conf" "$repo/tests/"
printf 'build/\n' >"$repo/.gitignore"
"$real_git" -C "$repo" init -q
"$real_git" -C "$repo" add -A
"$real_git" -C "$repo" -c user.name=vesk -c user.email=vesk@localhost commit -q -m scripts

# The builds do nothing.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
exit 0
EOF
# Each run of ctest is recorded; it writes a passing log into its tree unless that tree is named in
# NO_LOG_FOR.
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
tree=build/test
while [ $# -gt 0 ]; do
  if [ "$1" = --test-dir ]; then tree="$2"; shift; fi
  shift
done
echo "$tree" >>"$STAND_IN_DIR/ctest-runs"
if [ "${NO_LOG_FOR:-}" != "$tree" ]; then
  mkdir -p "$tree/Testing/Temporary"
  printf '1/1 Test: Stand.In\nTest Passed.\n' >"$tree/Testing/Temporary/LastTest.log"
fi
exit 0
EOF
# git answers truly for its first GIT_CALLS_THAT_WORK calls, then fails.
cat >"$work/bin/git" <<EOF
#!/usr/bin/env bash
count=\$(( \$(cat "\$STAND_IN_DIR/git-calls" 2>/dev/null || echo 0) + 1 ))
echo "\$count" >"\$STAND_IN_DIR/git-calls"
if [ "\$count" -gt "\${GIT_CALLS_THAT_WORK:-1000}" ]; then
  echo "fatal: a stand-in failure" >&2
  exit 128
fi
exec "$real_git" "\$@"
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest" "$work/bin/git"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Runs scripts/test in the copy with the stand-ins; sets rc, err (its standard error) and runs (the
# trees ctest ran in, one a line).
run_case() {
  local name="$1"
  shift
  local dir="$work/$name"
  mkdir -p "$dir"
  rc=0
  env "$@" STAND_IN_DIR="$dir" PATH="$work/bin:$PATH" VESK_JOBS=2 \
    bash "$repo/scripts/test" >"$dir/stdout" 2>"$dir/stderr" || rc=$?
  err="$(cat "$dir/stderr")"
  runs="$(cat "$dir/ctest-runs" 2>/dev/null || true)"
  rm -rf "$repo/build"
}

# Everything works: the stand-ins themselves let the run pass.
run_case passes
[ "$rc" -eq 0 ] || fail "a run where everything works exited $rc: $err"
[ "$(printf '%s\n' "$runs" | wc -l)" -eq 3 ] || fail "a run where everything works ran ctest as: $runs"

# git works for the three reads at the start and fails at the end.
for calls in 3 4 5; do
  run_case "git-fails-after-$calls" GIT_CALLS_THAT_WORK="$calls"
  [ "$rc" -ne 0 ] || fail "git failing after $calls calls: the run exited 0"
  case "$err" in
    *'scripts/test: "git '*'" failed in '*) ;;
    *) fail "git failing after $calls calls: no message naming it: $err" ;;
  esac
  [ "$(printf '%s\n' "$runs" | wc -l)" -eq 3 ] || fail "git failing after $calls calls: ctest ran as: $runs"
done

# ctest leaves no log for the switched build's tests: the sanitized suite still runs and the run fails.
run_case no-log NO_LOG_FOR=build/switches
[ "$rc" -ne 0 ] || fail "a ctest that left no log: the run exited 0"
[ "$(printf '%s\n' "$runs" | tail -n 1)" = build/test ] || fail "a ctest that left no log stopped the run before the sanitized suite: $runs"
case "$err" in
  *"ctest left no readable build/switches/Testing/Temporary/LastTest.log"*) ;;
  *) fail "a ctest that left no log: no message naming it: $err" ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "scripts/test's checks hold"
