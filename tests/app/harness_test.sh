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
# A picture sent as a long list of byte values goes through the byte-list reader
# and is saved byte for byte.
python3 - "$tmp" <<'PY'
import json, os, struct, sys, zlib
w = h = 48
raw = b"".join(b"\0" + os.urandom(w * 4) for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1] + "/expected.png", "wb").write(png)
line = {"id": 9, "cmd": "save_terminal_image", "args": {"path": sys.argv[1] + "/saved.png", "png": list(png)}}
open(sys.argv[1] + "/image.jsonl", "w").write(json.dumps(line) + "\n")
PY
image_out="$("$harness" < "$tmp/image.jsonl")"
grep -q '^{"id":9,"ok":' <<<"$image_out" || { echo "image not saved: $image_out"; exit 1; }
cmp "$tmp/expected.png" "$tmp/saved.png" || { echo "saved image differs"; exit 1; }

# The line reader: a second request hidden behind a NUL, nesting past the limit
# in the arguments or in a key's value, a line that is no object and a lone
# surrogate in an argument are each answered with an error, and the line after
# each is answered as usual.
python3 - "$tmp" <<'PY'
import sys
deep = "[" * 60000 + "]" * 60000
lines = [
    '{"id": 20, "cmd": "store_read"}\0{"id": 21, "cmd": "store_write", "args": {"json": "{}"}}',
    '{"id": 22, "cmd": "store_read"}',
    '{"id": 23, "cmd": "store_read", "args": {"a": ' + deep + '}}',
    '{"id": 24, "cmd": "store_read"}',
    '{"id": 25, "cmd": "store_read", "args": ' + deep + '}',
    '{"id": 26, "cmd": "store_read"}',
    '[1, 2]',
    '{"id": 27, "cmd": "store_read"}',
    '{"id": 28, "cmd": "store_write", "args": {"json": "\\udc80"}}',
    '{"id": 29, "cmd": "store_read"}',
]
open(sys.argv[1] + "/hostile.jsonl", "w").write("\n".join(lines) + "\n")
PY
hostile_out="$(timeout 60 "$harness" < "$tmp/hostile.jsonl")"
echo "$hostile_out" | cut -c1-200
expect_in() { grep -qxF -- "$2" <<<"$1" || { echo "missing line: $2"; exit 1; }; }
expect_in "$hostile_out" '{"id":20,"err":"harness: extra input after the request at byte 31: one request per line"}'
expect_in "$hostile_out" '{"id":null,"err":"harness: request is not valid JSON: JSON nested deeper than 256 levels"}'
expect_in "$hostile_out" '{"id":null,"err":"harness: request must be a JSON object, not sequence"}'
[ "$(grep -c 'nested deeper than 256 levels' <<<"$hostile_out")" = 2 ] || { echo "deep lines not both refused"; exit 1; }
expect_in "$hostile_out" '{"id":28,"err":"invalid args `json` for command `store_write`: invalid value: a text with a lone surrogate (\\udc80 at byte 51), which is no character"}'
for id in 22 24 26 27 29; do
  expect_in "$hostile_out" "{\"id\":$id,\"ok\":\"{\\\"k\\\": 1}\"}"
done
grep -q '"id":21' <<<"$hostile_out" && { echo "the request behind the NUL ran"; exit 1; }
echo "harness ok"
