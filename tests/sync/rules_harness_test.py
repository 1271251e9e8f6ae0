#!/usr/bin/env python3
"""The rule commands as the page sees them, through the harness on its own
data folder:

    rules_harness_test.py <pallex-harness>
        rules are saved, listed, deleted and survive a restart, and so
        does the remote watching switch; malformed
        arguments (a missing key, a wrong type, a NUL in a path, 10 MB texts)
        get clear errors and the next command is answered; a damaged journal
        is reported on standard error and by sync_rules_list and never
        rewritten; a harness killed (-9) in the middle of saves leaves a
        journal that loads, holding only rules as they were saved."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

INVALID = "invalid sync rule; "


def die_with_parent():
    import ctypes
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)


class Harness:
    """The harness with its data folders in `home`; standard error is kept."""

    def __init__(self, exe, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
                   XDG_CONFIG_HOME=home + "/config")
        self.err_path = os.path.join(home, "stderr-%d" % time.monotonic_ns())
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env,
                                     text=True, bufsize=1, preexec_fn=die_with_parent)
        self.next_id = 1
        self.cv = threading.Condition()
        self.replies = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "id" in msg:
                with self.cv:
                    self.replies[msg["id"]] = msg
                    self.cv.notify_all()

    def send(self, cmd, args=None):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": {} if args is None else args}) + "\n")
        self.proc.stdin.flush()
        return rid

    def call(self, cmd, args=None, timeout=60):
        rid = self.send(cmd, args)
        deadline = time.monotonic() + timeout
        with self.cv:
            while rid not in self.replies:
                left = deadline - time.monotonic()
                assert left > 0, f"no reply to {cmd} in {timeout} s"
                self.cv.wait(left)
            return self.replies.pop(rid)

    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        assert "ok" in r, f"{cmd} failed: {str(r.get('err'))[:300]}"
        return r["ok"]

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=40)
        self.err.close()

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.err.close()


def rule(rule_id, **changes):
    r = {"id": rule_id, "name": "rule " + rule_id, "hostId": "host", "hostName": "web",
         "localPath": "/data/" + rule_id, "remotePath": "/srv/" + rule_id, "mode": "both", "excludes": ["*.log"],
         "intervalSeconds": 60, "enabled": True, "propagateDeletes": False, "conflictPolicy": "manual"}
    r.update(changes)
    return r


def snapshot(r, status="waiting"):
    return {"rule": r, "status": status, "lastRun": None, "results": [], "error": None, "remoteWatch": None}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def journal_path(home):
    return os.path.join(home, "data", "com.pallex.app", "sync-rules.json")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def expect_err(reply, contains):
    assert "err" in reply, f"expected an error, got {str(reply)[:300]}"
    text = json.dumps(reply["err"])
    assert contains in text or contains in str(reply["err"]), f"{contains!r} not in {text[:400]}"


def check_commands(exe, home):
    h = Harness(exe, home)
    assert h.ok("sync_rules_list") == []
    assert h.ok("sync_rule_save", {"rule": rule("b")}) is None
    assert h.ok("sync_rule_save", {"rule": rule("a", enabled=False)}) is None
    assert h.ok("sync_rules_list") == [snapshot(rule("a", enabled=False), "paused"), snapshot(rule("b"))]
    # The journal: compact, records in id order, both sides of the switch written.
    expected = ('{"version":1,"records":[{"rule":' + compact(rule("a", enabled=False)) + ',"baseline":{}},{"rule":' +
                compact(rule("b")) + ',"baseline":{}}],"remote_watch_disabled":false}').encode()
    assert read_bytes(journal_path(home)) == expected, read_bytes(journal_path(home))[:300]

    # Malformed arguments: the reader's own message, naming command and key.
    expect_err(h.call("sync_rule_save", {}),
               "invalid args `rule` for command `sync_rule_save`: command sync_rule_save missing required key rule")
    expect_err(h.call("sync_rule_save", {"rule": "x"}), 'invalid type: string \\"x\\", expected struct Rule')
    expect_err(h.call("sync_rule_save", {"rule": rule("c", intervalSeconds="60")}), "expected u64")
    expect_err(h.call("sync_rule_save", {"rule": rule("c", enabled=1)}), "expected a boolean")
    expect_err(h.call("sync_rule_save", {"rule": rule("c", excludes=None)}), "expected a sequence")
    partial = rule("c")
    del partial["conflictPolicy"]
    expect_err(h.call("sync_rule_save", {"rule": partial}), "missing field `conflictPolicy`")
    expect_err(h.call("sync_rule_delete", {}), "missing required key ruleId")
    expect_err(h.call("sync_rule_delete", {"ruleId": 5}), "invalid type: integer `5`, expected a string")
    # Each refusal names its field and its limit; a NUL in either root is no absolute path.
    def refused(changes, detail):
        r = h.call("sync_rule_save", {"rule": rule("c", **changes)})
        assert r.get("err") == {"code": "error.fallback", "detail": INVALID + detail}, str(r)[:300]
    for key in ("localPath", "remotePath"):
        refused({key: "/data/c\u0000/x"}, key + " must be an absolute path (beginning with '/', no NUL)")
    refused({"intervalSeconds": 1}, "intervalSeconds must be between 2 and 3600 seconds")
    refused({"mode": "sideways"}, 'mode must be "both", "upload" or "download"')
    # 10 MB texts: an id and a pattern past their limits are refused; a 10 MB
    # unknown id deletes nothing.
    big = "x" * (10 * 1024 * 1024)
    refused({"id": big}, "id must be 1 to 128 bytes")
    refused({"excludes": [big]}, "excludes must be at most 200 exclusion patterns of at most 512 bytes each")
    refused({"excludes": ["x"] * 201}, "excludes must be at most 200 exclusion patterns of at most 512 bytes each")
    # A local root that is, holds or lies in the program's own folders, or that
    # is no real folder, is refused with the reason.
    own = os.path.dirname(journal_path(home))
    os.makedirs(os.path.join(home, "elsewhere"), exist_ok=True)
    os.symlink(own, os.path.join(home, "elsewhere", "link-to-data"))
    os.mkfifo(os.path.join(home, "elsewhere", "fifo"))
    for root in (home, own, os.path.join(own, "logs", "x"), os.path.join(home, "elsewhere", "link-to-data", "inner")):
        expect_err(h.call("sync_rule_save", {"rule": rule("c", localPath=root)}),
                   "localPath may not be, hold or lie inside the program's own folder")
    for name, what in (("link-to-data", "not a symbolic link"), ("fifo", "not a FIFO, device or socket")):
        expect_err(h.call("sync_rule_save", {"rule": rule("c", localPath=os.path.join(home, "elsewhere", name))}),
                   "localPath must be a real folder, " + what)
    assert h.ok("sync_rule_delete", {"ruleId": big}) is None
    expect_err(h.call("sync_rule_save", {"rule": rule("c", excludes=["ok", "[bad"])}), "sftp.sync_invalid_exclusion")
    expect_err(h.call("sync_rule_save", {"rule": rule("c", localPath="/data/b/inner")}),
               "enabled sync rules cannot use overlapping roots: localPath /data/b/inner is, holds or lies inside /data/b")
    assert read_bytes(journal_path(home)) == expected
    # Nothing is blocked: the next command is answered as usual.
    assert len(h.ok("sync_rules_list")) == 2
    assert h.ok("sync_rule_delete", {"ruleId": "a"}) is None
    # The remote watching switch: the current value writes nothing; a change is stored.
    written = read_bytes(journal_path(home))
    assert h.ok("sync_remote_watch", {"enabled": True}) is True
    assert read_bytes(journal_path(home)) == written
    expect_err(h.call("sync_remote_watch", {"enabled": "no"}), "expected a boolean")
    assert h.ok("sync_remote_watch", {"enabled": False}) is False
    assert read_bytes(journal_path(home)).endswith(b'"remote_watch_disabled":true}')
    h.close()

    # A restart reads the same rules and the switch back.
    h = Harness(exe, home)
    assert h.ok("sync_rules_list") == [snapshot(rule("b"))]
    written = read_bytes(journal_path(home))
    assert h.ok("sync_remote_watch", {"enabled": False}) is False
    assert read_bytes(journal_path(home)) == written
    assert h.ok("sync_remote_watch", {"enabled": True}) is True
    assert h.stderr() == ""
    h.close()


def check_damaged(exe, home):
    path = journal_path(home)
    good = read_bytes(path)
    cases = [
        (good[:len(good) // 2], "error.fallback: "),
        (good.replace(b'"version":1', b'"version":2'), "error.fallback: unsupported sync rule journal version"),
        (good.replace(b'"baseline":{}', b'"baseline":{},"baseline":{}'), "duplicate field `baseline`"),
    ]
    for text, error in cases:
        with open(path, "wb") as f:
            f.write(text)
        h = Harness(exe, home)
        r = h.call("sync_rules_list")
        assert "err" in r and r["err"]["code"] == "error.fallback", r
        shown = "error.fallback: " + r["err"]["detail"]
        assert error in shown, shown
        assert h.stderr() == "Sync rule journal unavailable: " + shown + "\n", h.stderr()
        assert h.call("sync_rule_save", {"rule": rule("z")})["err"] == r["err"]
        assert h.call("sync_rule_delete", {"ruleId": "b"})["err"] == r["err"]
        h.close()
        assert read_bytes(path) == text, "a damaged journal was rewritten"
    with open(path, "wb") as f:
        f.write(good)


def check_kill(exe, home, rounds=8):
    """Saves in flight when the process is killed: the next start loads the
    old document or the new one, never a half-written one."""
    saved = {}  # every version of every rule that was sent
    rng = random.Random(7)
    for round_no in range(rounds):
        h = Harness(exe, home)
        for i in range(200):
            rid = "k%d" % rng.randrange(8)
            r = rule(rid, name="round %d save %d" % (round_no, i), intervalSeconds=2 + i)
            saved.setdefault(rid, []).append(r)
            h.send("sync_rule_save", {"rule": r})
        time.sleep(rng.uniform(0.01, 0.3))
        h.proc.send_signal(signal.SIGKILL)
        h.kill()
        h = Harness(exe, home)
        listed = h.ok("sync_rules_list")
        for s in listed:
            r = s["rule"]
            if r["id"].startswith("k"):
                assert r in saved[r["id"]], f"a rule that was never saved: {r}"
        h.close()
        json.loads(read_bytes(journal_path(home)))


def main():
    exe = sys.argv[1]
    home = tempfile.mkdtemp(prefix="pallex-sync-rules-")
    try:
        check_commands(exe, home)
        check_damaged(exe, home)
        check_kill(exe, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("sync rules through the harness: ok")


if __name__ == "__main__":
    main()
