#!/usr/bin/env python3
"""The SFTP commands through the harness, black-box, against a hostile SFTP
server of our own (tests/support/py/hostile_sftp_server.py) that a real sshd
runs as its "sftp" subsystem on loopback: a listing that never ends fails at
its cap with the folder named while the process stays small; every walk over
a listing that trickles in for ever (search, tree delete, file operation,
folder download, compare) stops within a second or two of its cancel; a
server's 100 KB status message and 64 KiB name reach replies cut and
escaped, and a 10 KB handle is named as too long; and closing the harness's
input while a listing still trickles ends it in seconds.

    hostile_sftp_harness_test.py <pallex-harness>"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "py"))
from pallex_harness import TEST_USER, Harness, Sshd, accept_host_keys, make_client_key, status_mib  # noqa: E402

SERVER = "/usr/bin/python3 " + os.path.join(HERE, "..", "support", "py", "hostile_sftp_server.py")
# What a cancelled walk may take to reply: a few replies of the trickling server, and the close of its handle.
CANCEL_WITHIN = 3.0


def connect(h, port, key):
    host = {"id": "hostile", "name": "hostile", "host": "127.0.0.1", "port": port, "username": TEST_USER,
            "auth": {"type": "key", "keyPath": key}}
    h.ok("connections_initialize", {"config": {"hosts": {"hosts": [host]}}})
    return h.ok("connection_ensure", {"host": host, "owner": "file"}, timeout=90)


def endless_listing(h, session):
    """A million entries and then the cap, naming the folder; the process stays bounded
    and gives its memory back once the reply is out."""
    before = status_mib(h.proc.pid, "VmRSS")
    started = time.monotonic()
    r = h.call("sftp_list", {"sessionId": session, "path": "/endless"}, timeout=120)
    took = time.monotonic() - started
    assert r.get("err") == {"code": "sftp.readdir_failed",
                            "detail": "/endless: Limit exceeded: the listing of /endless holds more than 1000000 entries"}, r
    peak = status_mib(h.proc.pid, "VmHWM")
    time.sleep(1)  # the freed memory goes back a moment after the reply
    after = status_mib(h.proc.pid, "VmRSS")
    assert peak < 512, f"peak {peak:.0f} MiB"
    assert after < before + 64, f"resident {before:.0f} MiB before, {after:.0f} MiB after"
    print(f"ok: a listing that never ends fails at its cap in {took:.1f} s (peak {peak:.0f} MiB, "
          f"{before:.0f} -> {after:.0f} MiB resident)")


def cancels(h, session, work):
    """Each walk over a listing that trickles in for ever stops soon after its cancel."""
    def timed(name, start, cancel, finished):
        started = time.monotonic()
        token = start()
        time.sleep(0.5)
        cancelled_at = time.monotonic()
        cancel(token)
        outcome = finished(token)
        took = time.monotonic() - cancelled_at
        assert took < CANCEL_WITHIN, f"{name}: {took:.1f} s after the cancel ({outcome})"
        print(f"ok: {name} stops {took:.2f} s after its cancel ({time.monotonic() - started:.1f} s in all)")
        return outcome

    def search_start():
        return h.send("sftp_search", {"opId": "search", "sessionId": session, "root": "/trickle", "query": "zz",
                                      "showHidden": True})
    reply = timed("sftp_search", search_start, lambda _: h.ok("file_operation_cancel", {"opId": "search"}),
                  lambda rid: h.reply(rid, timeout=30))
    assert reply["ok"]["cancelled"] is True, reply

    def delete_start():
        return h.send("sftp_delete_with_progress", {"opId": "del", "sessionId": session, "path": "/trickle"})

    def delete_end(rid):
        last = h.wait_event(lambda n, p: n == "fs-progress://del" and p.get("done"), timeout=30)
        h.reply(rid, timeout=30)
        return last
    last = timed("sftp_delete_with_progress", delete_start, lambda _: h.ok("fsop_cancel", {"opId": "del"}), delete_end)
    assert last.get("cancelled") is True, last

    def operation_start():
        return h.send("file_operation", {"request": {"opId": "op", "action": "delete", "sessionId": session,
                                                     "paths": ["/trickle"]}})
    reply = timed("file_operation", operation_start, lambda _: h.ok("file_operation_cancel", {"opId": "op"}),
                  lambda rid: h.reply(rid, timeout=30))
    assert [r["outcome"] for r in reply["ok"]] == ["cancelled"], reply

    def download_start():
        return h.ok("sftp_download_dir", {"sessionId": session, "remoteDir": "/trickle",
                                          "localDir": os.path.join(work, "download")})

    def download_end(tid):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status = h.ok("transfer_status", {"transferId": tid})
            if status["error"] or status["done"]:
                return status
            time.sleep(0.02)
        raise AssertionError("the download did not end")
    status = timed("sftp_download_dir", download_start, lambda tid: h.ok("transfer_cancel", {"transferId": tid}),
                   download_end)
    assert status["error"] in ("cancelled", "error.fallback: cancelled"), status

    def compare_start():
        return h.send("sftp_compare", {"request": {
            "opId": "cmp", "sessionId": session, "localPath": work, "remotePath": "/trickle", "direction": "download",
            "excludes": [], "mirror": False, "presentation": {}}})
    reply = timed("sftp_compare", compare_start, lambda _: h.ok("file_operation_cancel", {"opId": "cmp"}),
                  lambda rid: h.reply(rid, timeout=30))
    assert reply.get("err", {}).get("code") == "sftp.sync_cancelled", reply


def hostile_texts(h, session):
    """A server's 100 KB message and 64 KiB name reach replies cut and escaped; a 10 KB handle is named."""
    r = h.call("sftp_stat", {"sessionId": session, "path": "/longstatus"})
    detail = r["err"]["detail"]
    assert detail.startswith("stat /longstatus failed: Failure: \\x1b[31m<script>alert(1)</script>\\x07xxx"), detail
    assert len(detail) < 400 and "\x1b" not in detail, len(detail)

    results = h.ok("file_operation", {"request": {"opId": "names", "action": "delete", "sessionId": session,
                                                  "paths": ["/longname"]}})
    # The folder stays (the name in it is never used), and the name is reported in its printable form.
    assert len(str(results)) < 2000 and "\x1b" not in str(results), str(results)[:300]
    assert [(r["outcome"], r["message"]) for r in results] == [
        ("failed", "error.fallback: Failure: Failure"), ("skipped", "invalid entry name")], results
    assert results[1]["path"].startswith("/longname/\\x1b]0;owned\\x07nnn"), results

    r = h.call("sftp_list", {"sessionId": session, "path": "/longhandle"})
    assert r["err"]["detail"] == ("/longhandle: Limit exceeded: the server's handle of 10240 bytes is longer than "
                                  "256 bytes"), r
    print("ok: a 100 KB status message and a 64 KiB name arrive cut and escaped; a 10 KB handle is named")


def main():
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="pallex-hostile-sftp-")
    os.chmod(work, 0o755)
    key = make_client_key(work)
    sshd = Sshd(key, sftp_server=SERVER)
    h = Harness(exe, work + "/home")
    h.on_event = accept_host_keys
    try:
        session = connect(h, sshd.port, key)
        endless_listing(h, session)
        cancels(h, session, work)
        hostile_texts(h, session)
        # Input ends while a listing still trickles: the harness ends its SSH sessions and exits.
        h.send("sftp_list", {"sessionId": session, "path": "/trickle"})
        started = time.monotonic()
        h.close()
        took = time.monotonic() - started
        assert h.proc.returncode == 0 and took < 10, (h.proc.returncode, took)
        print(f"ok: the harness ends {took:.1f} s after its input, a listing still trickling")
    finally:
        h.close()
        sshd.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("hostile SFTP server through the harness: all checks passed")


if __name__ == "__main__":
    main()
