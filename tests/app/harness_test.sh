#!/usr/bin/env bash
# Black-box check of the harness: replies by id in both forms, unknown names,
# malformed lines, and the data folder redirected through XDG_DATA_HOME.
set -euo pipefail
harness="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"

out="$("$harness" <<'IN'
{"id": 1, "cmd": "store_write", "args": {"json": "{\"k\": 1}"}}
{"id": 2, "cmd": "store_read", "args": {}}
{"id": 3, "cmd": "store_write", "args": {}}
{"id": 4, "cmd": "no_such_command"}
not json
{"id": 5, "cmd": "pty_create", "args": {}}
IN
)"
echo "$out"
expect() { grep -qxF -- "$1" <<<"$out" || { echo "missing line: $1"; exit 1; }; }
expect '{"id":1,"ok":null}'
expect '{"id":2,"ok":"{\"k\": 1}"}'
expect '{"id":3,"err":"invalid args `json` for command `store_write`: command store_write missing required key json"}'
expect '{"id":4,"err":"harness: no command named no_such_command"}'
grep -q '^{"id":null,"err":"harness: ' <<<"$out" || { echo "malformed line not reported"; exit 1; }
grep -q '^{"id":5,' <<<"$out" || { echo "no reply to id 5"; exit 1; }
[ "$(cat "$tmp/data/com.pallex.app/config.json")" = '{"k": 1}' ] || { echo "config.json not where expected"; exit 1; }
echo "harness ok"
