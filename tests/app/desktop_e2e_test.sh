#!/usr/bin/env bash
# End-to-end check of the real executable on its own X server (Xvfb) and a
# private session bus: the page loads from the embedded bundle under its
# policy and runs its self-check (PALLEX_SELF_TEST_REPORT); the check's
# findings are read here. Then: closing hides the window, the tray's left
# click and its "new local terminal" item work, a second start shows the
# running window and exits 0, and the tray's quit item ends the program.
#
#   desktop_e2e_test.sh <pallex executable> [screenshot.xwd]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/window_e2e_lib.sh"

if [ "${1:-}" != "--inner" ]; then
  exe="$1"
  shot="${2:-}"
  work="$(mktemp -d)"
  xvfb_pid=""
  cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    # The web view's helper processes may still write their cache for a moment.
    rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
  }
  trap cleanup EXIT
  start_xvfb "$work"
  dbus-run-session -- bash "$0" --inner "$exe" "$work" "$shot"
  exit $?
fi

exe="$2"
work="$3"
shot="$4"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config"
mkdir -p "$HOME"
report="$work/report.jsonl"
export PALLEX_SELF_TEST_REPORT="$report"
app_pid=""
stop_app() { [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null; app_pid=""; }
trap stop_app EXIT

window_id() { xwininfo -root -tree | awk '/"Pallex": \("pallex"/ && / 1320x840/ {print $1; exit}'; }
map_state() { xwininfo -id "$(window_id)" | awk '/Map State:/ {print $3}'; }
wait_map_state() {  # wait_map_state IsViewable|IsUnMapped
  for _ in $(seq 100); do [ "$(map_state 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
tray() {  # tray <interface.method> <object path> <args...>
  local method="$1" path="$2"
  shift 2
  gdbus call --session --dest "org.kde.StatusNotifierItem-$app_pid-1" --object-path "$path" --method "$method" "$@" >/dev/null
}

"$exe" >"$work/app.log" 2>&1 &
app_pid=$!

wait_for pong
check "the page is served by the own scheme" has page '"protocol":"pallex:"'
check "the inline script runs: its digest is in the policy" has page '"themeScriptRan":true'
check "the policy is in force: eval is refused" has page '"evalBlocked":true'
check "the page has its language and title" has page '"title":"Pallex","lang":"zh-CN"'
check "the window is 1320x840" has window-size '"width":1320,"height":840'
check "an own command answers the page" has own-command "\"ok\":true,\"value\":\"$XDG_DATA_HOME/com.pallex.app\""
check "app_data_dir made the folder" test -d "$XDG_DATA_HOME/com.pallex.app"
check "a built-in command without a grant is refused" has refused-builtin '"ok":false,"error":"plugin:window|set_size not allowed'
check "a granted built-in command answers" has granted-builtin '"ok":true,"value":"Pallex"'
check "a granted but unbuilt command says unsupported" has unbuilt-builtin '"error":"error.fallback: unsupported: plugin:path|join'
check "a backend event reaches the page" has pong '"payload":"from the backend"'
wait_for close
check "a local terminal in the page takes typing, a resize and its exit" has local-terminal '"ok":true,"value":{"exitCode":7,"sawSize":true}'
check "the view does not navigate away from the page" has still-here '"payload":"pallex://localhost/index.html?self-test"'
check "the window was visible" has visible-before-close '"ok":true,"value":true'
check "the window cannot shrink below 960x600" bash -c "xprop -id $(window_id) WM_NORMAL_HINTS | grep -q 'minimum size: 960 by 600'"
check "the window has no system frame" bash -c "xprop -id $(window_id) _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0, 0x0'"

check "closing hides the window" wait_map_state IsUnMapped
check "the program lives on after the close" kill -0 "$app_pid"

tray org.kde.StatusNotifierItem.Activate /StatusNotifierItem 0 0
check "a left click on the tray icon shows the window" wait_map_state IsViewable

# The page's host list is in the menu as a submenu; choosing its host tells the page.
check "the page set the tray's hosts" has tray-hosts-set '"ok":true,"value":null'
layout="$(gdbus call --session --dest "org.kde.StatusNotifierItem-$app_pid-1" --object-path /MenuBar \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')"
check "the menu has the hosts submenu" grep -qE "'label': <'SSH 主机'>, 'enabled': <true>, 'children-display': <'submenu'>" <<<"$layout"
host_id="$(grep -o "([0-9]*, {'label': <'web'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')"
tray com.canonical.dbusmenu.Event /MenuBar "$host_id" clicked '<"">' 0
wait_for tray-host
check "choosing a host tells the page its id" has tray-host '"payload":"h1"'

# Item 1 of the tray menu is "新建本地终端": it shows the window and tells the page.
tray com.canonical.dbusmenu.Event /MenuBar 1 clicked '<"">' 0
wait_for tray-event
check "the tray item sends its event to the page" has tray-event '"payload":null'
check "the page closed the window again" wait_map_state IsUnMapped

set +e
timeout 30 "$exe" --some-argument /some/file >"$work/second.log" 2>&1
second=$?
set -e
check "a second start exits 0" test "$second" -eq 0
check "a second start shows the running window" wait_map_state IsViewable
check "the first instance still runs" kill -0 "$app_pid"
[ -n "$shot" ] && sleep 1 && xwd -root -silent >"$shot"

# The last item ("退出") quits the program with status 0.
quit_id="$(gdbus call --session --dest "org.kde.StatusNotifierItem-$app_pid-1" --object-path /MenuBar \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' | grep -o '([0-9]*, {[^}]*退出' | grep -o '^([0-9]*' | tr -d '(')"
tray com.canonical.dbusmenu.Event /MenuBar "$quit_id" clicked '<"">' 0
set +e
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
wait "$app_pid"
status=$?
set -e
app_pid=""
check "the tray's quit item ends the program with status 0" test "$status" -eq 0

if [ "$failures" -ne 0 ]; then
  echo "--- report"; cat "$report"; echo "--- program output"; cat "$work/app.log"
  exit 1
fi
echo "desktop end-to-end: all checks passed"
