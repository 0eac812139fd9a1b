#!/bin/bash
# Stand-in for the product's command-line tool `vostrel`.
#
# Every call appends one record to $FAKE_VOSTREL_LOG (when set):
#   argv <arguments separated by single blanks>
#   env HOME=<value>
#   env PATH=<value>
#
# What a subcommand does is read from files in $FAKE_VOSTREL_DIR (when set),
# named after the subcommand's key: coordinate, workspace_clone, seat_dir,
# refresh, or the first argument for anything else.
#   KEY.out    printed on standard output
#   KEY.err    printed on standard error
#   KEY.pid    written next: this process's id
#   KEY.pids   appended to next, one line per run: "<pid> <arguments>" (runs
#              of one subcommand beside each other, told apart by arguments)
#   KEY.sleep  seconds to sleep before exiting (a run past its deadline)
#   KEY.bg     seconds a background child keeps running, holding our output;
#              it ends sooner when whoever ran us (the test, or the daemon a
#              test started) is gone, so that no run leaves it behind
#   KEY.exit   exit status (default 0)
#   refresh.auth  copied over $HOME/.vostrel/auth.json by `refresh`
set -u

case "${1:-}" in
  workspace) key="workspace_${2:-}" ;;
  seat-dir) key=seat_dir ;;
  *) key="${1:-none}" ;;
esac

if [ -n "${FAKE_VOSTREL_LOG:-}" ]; then
  record="argv"
  for a in "$@"; do record="$record $a"; done
  printf '%s\nenv HOME=%s\nenv PATH=%s\n' "$record" "${HOME-}" "${PATH-}" >>"$FAKE_VOSTREL_LOG"
fi

dir="${FAKE_VOSTREL_DIR:-}"
[ -n "$dir" ] || exit 0
f="$dir/$key"

[ -f "$f.out" ] && cat "$f.out"
[ -f "$f.err" ] && cat "$f.err" >&2
echo $$ >"$f.pid.$$" && mv "$f.pid.$$" "$f.pid"
echo "$$ $*" >>"$f.pids"
if [ "$key" = refresh ] && [ -f "$dir/refresh.auth" ]; then
  mkdir -p "$HOME/.vostrel" && cp "$dir/refresh.auth" "$HOME/.vostrel/auth.json"
fi
if [ -f "$f.bg" ]; then
  bg_until=$((SECONDS + $(cat "$f.bg")))
  caller=$PPID
  (
    while [ "$SECONDS" -lt "$bg_until" ] && kill -0 "$caller" 2>/dev/null; do sleep 0.2; done
  ) &
fi
if [ -f "$f.sleep" ]; then
  sleep "$(cat "$f.sleep")"
fi
status=0
[ -f "$f.exit" ] && status="$(cat "$f.exit")"
exit "$status"
