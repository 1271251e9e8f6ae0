# Shared by the window end-to-end tests (sourced): the page's self-check
# findings in the report file ($report) and the checks made of them.

failures=0
check() {  # check <description> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
finding() { grep -F "\"self-test://$1\"" "$report" | tail -n 1; }
wait_for() {  # wait_for <finding name> [tenths of a second]
  for _ in $(seq "${2:-300}"); do [ -n "$(finding "$1" 2>/dev/null)" ] && return 0; sleep 0.1; done
  echo "no finding '$1' in time; report so far:"; cat "$report" 2>/dev/null || true
  return 1
}
has() { finding "$1" | grep -qF "$2"; }

# Starts Xvfb on a free display (it writes the number to fd 3) and exports
# DISPLAY; sets xvfb_pid for the caller's cleanup. <work folder>
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$1/display" 2>"$1/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  local display=":$(head -n 1 "$1/display")"
  [ "$display" != ":" ] || { echo "Xvfb reported no display"; cat "$1/xvfb.log"; return 1; }
  export DISPLAY="$display"
}
