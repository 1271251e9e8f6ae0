#!/usr/bin/env python3
"""The transfer queue's commands through the harness, black-box:

- a transfers.json that does not load is moved aside at start-up, reported by
  transfers_health and on standard error, and the queue goes on with a new,
  writable journal, which the next start loads;
- every command built here answers bad input (a missing key, a wrong type, a
  NUL in a text, a 10 MB string) with a short, clear reply, and the harness
  goes on answering.

    transfer_commands_harness_test.py <pallex-harness>"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "py"))
from pallex_harness import Harness  # noqa: E402

BIG = "x" * (10 * 1024 * 1024)


def env_for(home):
    return dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
                XDG_CONFIG_HOME=home + "/config")


def run_once(exe, home, requests):
    """Runs the harness on `requests` (cmd, args) to the end: the replies by id and standard error."""
    lines = "".join(json.dumps({"id": i, "cmd": c, "args": a}) + "\n" for i, (c, a) in enumerate(requests, 1))
    done = subprocess.run([exe], input=lines, capture_output=True, text=True, env=env_for(home), timeout=120)
    replies = {}
    for line in done.stdout.splitlines():
        msg = json.loads(line)
        if "id" in msg:
            replies[msg["id"]] = msg
    return replies, done.stderr


def unreadable_journal_is_moved_aside(exe, home):
    data = os.path.join(home, "data", "com.pallex.app")
    os.makedirs(data)
    journal = os.path.join(data, "transfers.json")
    with open(journal, "w") as f:
        f.write('{"version":1,"limits":{},"tasks":[')
    replies, stderr = run_once(exe, home, [
        ("transfers_health", {}),
        ("transfer_limits", {"limits": {"globalConcurrency": 3}}),
        ("transfers_snapshot", {}),
    ])
    health = replies[1]["ok"]
    assert health.startswith("error.fallback: read transfer journal: "), health
    aside = [n for n in os.listdir(data) if n.startswith("transfers.json.unreadable-")]
    assert len(aside) == 1, os.listdir(data)
    assert os.path.join(data, aside[0]) in health, health
    assert open(os.path.join(data, aside[0])).read() == '{"version":1,"limits":{},"tasks":[', "kept as it was"
    assert ("Transfer journal unavailable: " + health + "\n") in stderr, stderr
    assert replies[2]["ok"]["globalConcurrency"] == 3, replies[2]
    assert replies[3]["ok"] == [], replies[3]
    written = json.load(open(journal))
    assert written == {"version": 1, "tasks": [], "limits": {"globalConcurrency": 3, "hostConcurrency": 4,
                                                             "bytesPerSecond": 0, "hostBytesPerSecond": 0}, "cleanups": []}, written
    assert os.stat(journal).st_mode & 0o777 == 0o600

    # The next start loads the new journal: no error, and the limits it holds.
    replies, stderr = run_once(exe, home, [("transfers_health", {}), ("transfer_limits", {})])
    assert replies[1]["ok"] is None, replies[1]
    assert replies[2]["ok"]["globalConcurrency"] == 3, replies[2]
    assert "Transfer journal unavailable" not in stderr, stderr


def bad_input_gets_clear_replies(exe, home):
    h = Harness(exe, home)
    try:
        def arg_error(cmd, args, key, reason):
            r = h.call(cmd, args)
            assert "err" in r, (cmd, r)
            expected = f"invalid args `{key}` for command `{cmd}`: {reason}"
            assert r["err"].startswith(expected), (cmd, r["err"][:300], expected)
            assert len(json.dumps(r)) < 2000, (cmd, len(json.dumps(r)))

        for cmd in ("transfer_status", "transfer_results", "transfer_cancel"):
            arg_error(cmd, {}, "transferId", f"command {cmd} missing required key transferId")
            arg_error(cmd, {"transferId": 5}, "transferId", "invalid type: integer `5`, expected a string")
            arg_error(cmd, {"transferId": None}, "transferId", "invalid type: null, expected a string")
            for odd in ("a\0b", BIG):
                r = h.call(cmd, {"transferId": odd})
                assert len(json.dumps(r)) < 2000, (cmd, len(json.dumps(r)))
                if cmd == "transfer_results":
                    err = r["err"]
                    assert err["code"] == "error.fallback" and err["detail"].startswith("transfer not found: "), err
                else:
                    assert r == {"id": r["id"], "ok": None}, (cmd, str(r)[:300])

        arg_error("transfer_limits", {"limits": 5}, "limits", "invalid type: integer `5`, expected struct Limits")
        arg_error("transfer_limits", {"limits": "\0"}, "limits", "invalid type: string")
        arg_error("transfer_limits", {"limits": {"globalConcurrency": BIG}}, "limits", "invalid type: string")
        arg_error("transfer_limits", {"limits": {"hostConcurrency": 1.5}}, "limits", "invalid type: floating point")
        r = h.call("transfer_limits", {"limits": {"globalConcurrency": 0, "note": BIG}})
        assert r["err"] == {"code": "error.fallback",
                            "detail": "concurrency limits must be global 1–32 and per host 1–16"}, r
        for cmd in ("transfers_snapshot", "transfers_health"):
            r = h.call(cmd, {"unexpected": BIG})
            assert "ok" in r and len(json.dumps(r)) < 2000, (cmd, str(r)[:300])
        # Still answering, with nothing changed by the refusals.
        assert h.ok("transfer_limits", {})["globalConcurrency"] == 8
        assert h.ok("transfers_snapshot") == []
    finally:
        h.close()


def main():
    exe = sys.argv[1]
    for scenario in (unreadable_journal_is_moved_aside, bad_input_gets_clear_replies):
        home = tempfile.mkdtemp(prefix="pallex-transfers-")
        try:
            scenario(exe, home)
            print(scenario.__name__, "ok")
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
