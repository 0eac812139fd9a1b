#!/usr/bin/env bash
# The leftover check that ends scripts/test and scripts/sanitize, tried on
# processes planted for it: one left behind (parented to init, as a test's
# stray background child is) is listed, killed and fails the check; one
# that ends within the grace, and those of another run, do not.
#   leftovers_check_test.sh PATH_TO_scripts/leftovers
set -uo pipefail
check=$1
[[ -d /proc/self ]] || exit 77

work=$(mktemp -d)
marker="selftest-$$-$RANDOM"
planted=()
cleanup() {
  local p
  for p in "${planted[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Starts argv with the environment entries before it, orphaned; echoes its pid.
plant() {
  (
    env "$@" </dev/null >/dev/null 2>&1 &
    echo $!
  )
}

# Gone, or a zombie nobody reaps (a container's init may not).
gone() {
  local stat
  kill -0 "$1" 2>/dev/null || return 0
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ "${stat:0:1}" == Z ]]
}

left=$(plant "VOSTREL_TEST_RUN=$marker" sleep 300)
other=$(plant "VOSTREL_TEST_RUN=${marker}x" sleep 301)
mention=$(plant "VOSTREL_TEST_RUN=none" "NOTE=VOSTREL_TEST_RUN=$marker" sleep 302)
planted+=("$left" "$other" "$mention")

VOSTREL_LEFTOVER_GRACE=1 "$check" "$marker" 2>"$work/err"
status=$?
[[ $status == 1 ]] || fail "a process left running: exit $status, want 1"
grep -q "left running: pid $left .*sleep 300" "$work/err" || fail "the leftover is not listed: $(cat "$work/err")"
grep -q "sleep 30[12]" "$work/err" && fail "another run's process is listed: $(cat "$work/err")"
gone "$left" || fail "the leftover $left still runs"
gone "$other" && fail "another run's process was killed"
gone "$mention" && fail "a process that only mentions the marker was killed"

VOSTREL_LEFTOVER_GRACE=1 "$check" "$marker" 2>"$work/err"
status=$?
[[ $status == 0 ]] || fail "nothing left: exit $status, want 0: $(cat "$work/err")"
[[ -s "$work/err" ]] && fail "nothing left, yet it printed: $(cat "$work/err")"

# Still ending when the run is over: given its time.
dying=$(plant "VOSTREL_TEST_RUN=$marker" sleep 2)
planted+=("$dying")
VOSTREL_LEFTOVER_GRACE=120 "$check" "$marker" 2>"$work/err"
status=$?
[[ $status == 0 ]] || fail "a process that ends within the grace: exit $status, want 0: $(cat "$work/err")"

if ((failures > 0)); then exit 1; fi
echo "leftover check: all cases right"
