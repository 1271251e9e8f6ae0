#!/usr/bin/env bash
# End-to-end check of the page's SSH terminals in the real executable on its
# own X server (Xvfb) and session bus: a loopback sshd is the one saved host of
# the settings; the page's SSH self-check (PALLEX_SELF_TEST_SUITE=ssh) presses
# the host's connect button, accepts the key in the host-key prompt, types
# `echo` in the SSH tab and looks for the output. The window in that state is
# saved as a screenshot (xwd) for the run's artifacts.
#
#   ssh_window_e2e_test.sh <pallex executable> [screenshot.xwd]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/window_e2e_lib.sh"

if [ "${1:-}" != "--inner" ]; then
  exe="$1"
  shot="${2:-}"
  work="$(mktemp -d)"
  chmod 755 "$work"
  xvfb_pid=""
  sshd_pid=""
  cleanup() {
    # Their exit status on the signal is not the test's.
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && { wait "$sshd_pid" 2>/dev/null || true; }
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && { wait "$xvfb_pid" 2>/dev/null || true; }
    # The web view's helper processes may still write their cache for a moment.
    rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
  }
  trap cleanup EXIT

  # The login user the sshd tests share, made once per machine.
  mkdir -p /var/lib/pallex-tests /run/sshd
  (
    flock 9
    id pallex-test >/dev/null 2>&1 || useradd --create-home --shell /bin/sh pallex-test
  ) 9>>/var/lib/pallex-tests/user.lock
  ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$work/id_ed25519"
  cp "$work/id_ed25519.pub" "$work/authorized_keys"
  for _ in 1 2 3 4 5; do
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    cat >"$work/sshd_config" <<CFG
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers pallex-test
LogLevel ERROR
CFG
    /usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break 2
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
    sshd_pid=""
  done
  [ -n "$sshd_pid" ] || { echo "sshd did not start"; cat "$work/sshd.log"; exit 1; }

  start_xvfb "$work"
  dbus-run-session -- bash "$0" --inner "$exe" "$work" "$shot" "$port"
  exit $?
fi

exe="$2"
work="$3"
shot="$4"
port="$5"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config"
mkdir -p "$XDG_DATA_HOME/com.pallex.app"
cat >"$XDG_DATA_HOME/com.pallex.app/config.json" <<JSON
{"hosts": {"hosts": [{"id": "loopback", "name": "本机测试", "host": "127.0.0.1", "port": $port,
  "username": "pallex-test", "auth": {"type": "key", "keyPath": "$work/id_ed25519"}}]}}
JSON
report="$work/report.jsonl"
export PALLEX_SELF_TEST_REPORT="$report" PALLEX_SELF_TEST_SUITE=ssh
app_pid=""
stop_app() { [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && { wait "$app_pid" 2>/dev/null || true; }; app_pid=""; }
trap stop_app EXIT


"$exe" >"$work/app.log" 2>&1 &
app_pid=$!

wait_for ssh-terminal 900 || true
check "the page lists the saved host" has ssh-hosts '"payload":["loopback"]'
check "the page asked about the unknown host key" has ssh-host-key '"status":"unknown","title":"未知的主机密钥"'
check "accepting the key opened the SSH tab on its channel" has ssh-pane '"tabShown":true'
check "typing echo in the SSH tab shows its output" has ssh-terminal '"ok":true,"sawOutput":true,"hostState":"online"'
check "the accepted key is in the known_hosts file" grep -q "127.0.0.1" "$XDG_DATA_HOME/com.pallex.app/known_hosts"
[ -n "$shot" ] && sleep 0.5 && xwd -root -silent >"$shot"

if [ "$failures" -ne 0 ]; then
  echo "--- report"; cat "$report" 2>/dev/null; echo "--- program output"; cat "$work/app.log"
  exit 1
fi
echo "ssh window end-to-end: all checks passed"
