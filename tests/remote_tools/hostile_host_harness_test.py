#!/usr/bin/env python3
"""Remote commands through the harness against a hostile host: a real sshd on
loopback whose forced command (hostile_host_command.sh) answers the metrics
script and a plain command with 1 GB of output and ps with a 300-digit pid.

    hostile_host_harness_test.py <pallex-harness>
        each exec of 1 GB fails at its 64 MiB cap and the process's resident
        size comes back to within 64 MiB of where it started; the process
        listing fails and says why rather than answer no process; the
        monitor shows the cap's error at once and keeps showing it while it
        tries again."""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "py"))
from pallex_harness import Harness, Sshd, accept_host_keys, make_client_key, save_host, status_mib  # noqa: E402

CAP_ERROR = {"code": "error.fallback", "detail": "command output exceeds 67108864 bytes"}
FLOODS = 8


def floods_give_memory_back(h, session):
    before = status_mib(h.proc.pid, "VmRSS")
    for _ in range(FLOODS):
        r = h.call("ssh_exec", {"sessionId": session, "command": "flood", "timeoutSecs": 60}, timeout=90)
        assert r.get("err") == CAP_ERROR, r
    time.sleep(1)
    after = status_mib(h.proc.pid, "VmRSS")
    peak = status_mib(h.proc.pid, "VmHWM")
    assert after < before + 64, f"resident {before:.0f} MiB before {FLOODS} floods, {after:.0f} MiB after"
    print(f"ok: {FLOODS} execs of 1 GB fail at the cap; resident {before:.0f} -> {after:.0f} MiB (peak {peak:.0f} MiB)")


def listing_says_why(h, session):
    r = h.call("list_processes", {"sessionId": session})
    assert r.get("err") == {"code": "proc.ps_failed",
                            "detail": "unreadable output, line 1: pid " + "9" * 40 + "\u2026 is out of range"}, r
    print("ok: a listing with a 300-digit pid fails and says why")


def monitor_keeps_the_error(h, host):
    session = h.ok("connection_ensure", {"host": host, "owner": "terminal"}, timeout=90)
    started = time.monotonic()

    def failed(name, p):
        return name == "monitor://changed" and p["entry"] is not None and p["entry"]["activeSessionId"] == session \
            and p["entry"]["metrics"]["status"] == "error"
    first = h.wait_event(failed, timeout=30, what="the monitor's error")
    assert first["entry"]["metrics"]["error"] == CAP_ERROR, first
    took = time.monotonic() - started
    # Several more tries at the monitor's pace of 1.5 s: each starts with the error still shown.
    time.sleep(5)
    with h.lock:
        later = [ev["payload"]["entry"]["metrics"] for ev in h.events if ev["event"] == "monitor://changed"
                 and ev["payload"]["revision"] > first["revision"] and ev["payload"]["entry"] is not None]
    assert len(later) >= 2, later
    shown = [(m["status"], m["error"]) for m in later]
    assert all(s == ("error", CAP_ERROR) for s in shown), shown
    print(f"ok: the monitor shows the cap's error within {took:.1f} s of the session and keeps it "
          f"through {len(later)} reports")


def main():
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="pallex-hostile-host-")
    os.chmod(work, 0o755)
    key = make_client_key(work)
    sshd = Sshd(key, extra_config=["ForceCommand " + os.path.join(HERE, "hostile_host_command.sh")])
    h = Harness(exe, work + "/home")
    h.on_event = accept_host_keys
    try:
        host = save_host(h, "hostile", sshd.port, key)
        # The file manager's session: the monitor samples only the terminal's.
        session = h.ok("connection_ensure", {"host": host, "owner": "file"}, timeout=90)
        floods_give_memory_back(h, session)
        listing_says_why(h, session)
        monitor_keeps_the_error(h, host)
    finally:
        h.close()
        sshd.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("hostile host through the harness: all checks passed")


if __name__ == "__main__":
    main()
