#!/usr/bin/env python3
"""The host metrics monitor as the page sees it, through the harness, against
real sshd on loopback behind a relay the test can cut.

    monitor_harness_test.py <pallex-harness>
        a saved host connects and its monitor reports "ready" with every
        figure and a growing history, at the monitor's own pace; a process
        started on the host is listed and ended; the relay is cut and the
        monitor shows the host offline and samples nothing while it stays
        away; the host comes back by itself and the monitor is ready again on
        the new session."""

import json
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "py"))
from pallex_harness import TEST_USER, Harness, Sshd, make_client_key, shut_sockets  # noqa: E402


class Relay:
    """127.0.0.1:<port> → the target port. cut() drops every relayed
    connection and refuses new ones (each is closed at once) until resume()."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []
        self.refusing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.refusing:
                    client.close()
                    continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        shut_sockets((src, dst))

    def cut(self):
        with self.lock:
            self.refusing = True
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.open = []

    def resume(self):
        with self.lock:
            self.refusing = False

    def close(self):
        self.cut()
        self.listener.close()


def accept_host_keys(h, ev):
    if ev["event"] == "connections://host-key":
        h.send("ssh_host_key_decide", {"progressKey": ev["payload"]["requestKey"], "accepted": True})


def report(check):
    return lambda name, p: name == "monitor://changed" and p["hostId"] == "alpha" and p["entry"] is not None \
        and check(p["entry"], p)


def ready_with_history(points, session=None):
    def check(entry, _):
        return entry["metrics"]["status"] == "ready" and len(entry["history"]["cpu"]) >= points \
            and (session is None or entry["activeSessionId"] == session)
    return report(check)


def scenario(h, relay, key):
    alpha = {"id": "alpha", "name": "alpha", "host": "127.0.0.1", "port": relay.port, "username": TEST_USER,
             "auth": {"type": "key", "keyPath": key}}
    config = json.dumps({"hosts": {"hosts": [alpha]}})
    h.ok("store_write", {"json": config})
    h.ok("connections_initialize", {"config": json.loads(config)})
    session = h.ok("connection_ensure", {"host": alpha, "owner": "terminal"}, timeout=90)

    first = h.wait_event(ready_with_history(1, session), timeout=60, what="a ready report")
    started = time.monotonic()
    third = h.wait_event(ready_with_history(3, session), timeout=60, what="a history of three points")
    metrics = third["entry"]["metrics"]
    assert isinstance(metrics["cpuPercent"], (int, float)), metrics
    for part, key_ in (("memory", "percent"), ("disk", "percent"), ("network", "rxBytesPerSec")):
        assert isinstance(metrics[part][key_], (int, float)), metrics
    assert first["entry"]["metrics"]["platform"], first
    # Two more samples at a pace of 1.5 s: not sooner than about 3 s.
    assert time.monotonic() - started >= 2.0, "samples come faster than the monitor's pace"
    h.wait_event(report(lambda e, p: isinstance(p["latencyMs"], int)), timeout=30, what="a latency figure")
    print("ok: the monitor reports ready with every figure, a growing history and the latency")

    # A process started on the host is listed and ended.
    # The test user is shared with other tests: a length of sleep of its own marks the process.
    marker = f"sleep {random.randrange(10**6, 10**7)}"
    h.ok("ssh_exec", {"sessionId": session, "command": marker + " >/dev/null 2>&1 </dev/null &"})
    rows = h.ok("list_processes", {"sessionId": session})
    (row,) = [r for r in rows if r["args"] == marker]
    h.ok("kill_process", {"sessionId": session, "pid": row["pid"]})
    # Gone, or a zombie nobody reaps yet (its arguments are then "[sleep] <defunct>").
    rows = h.ok("list_processes", {"sessionId": session})
    left = [r for r in rows if r["pid"] == row["pid"] and r["args"] == marker]
    assert not left, left
    err = h.call("kill_process", {"sessionId": session, "pid": 0})
    assert "err" in err, err
    print("ok: a process of the host is listed and ended; pid 0 is refused")

    # The link is cut: the monitor shows the host away and samples nothing.
    with h.lock:  # reports from before the connection had no session either
        h.events = [ev for ev in h.events if ev["event"] != "monitor://changed"]
    relay.cut()
    h.wait_event(report(lambda e, p: e["metrics"]["status"] in ("offline", "loading")
                        and e["activeSessionId"] is None), timeout=60, what="the monitor without a session")
    with h.lock:
        h.events = [ev for ev in h.events if ev["event"] != "monitor://changed"]
    time.sleep(4)
    with h.lock:
        sampled = [ev["payload"] for ev in h.events if ev["event"] == "monitor://changed"
                   and ev["payload"]["entry"] is not None and ev["payload"]["entry"]["activeSessionId"] is not None]
    assert not sampled, sampled
    print("ok: the monitor samples nothing while the host is away")

    # The host comes back by itself; the monitor follows to the new session.
    relay.resume()
    back = h.wait_event(lambda name, p: name == "connections://changed" and p["hostId"] == "alpha"
                        and p["terminal"]["status"] == "online" and p["terminal"]["sessionId"] not in ("", session),
                        timeout=90, what="the host online again")
    h.wait_event(ready_with_history(2, back["terminal"]["sessionId"]), timeout=60, what="ready on the new session")
    print("ok: the monitor is ready again on the new session")


def main():
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="pallex-monitor-")
    os.chmod(work, 0o755)
    key = make_client_key(work)
    sshd = Sshd(key)
    relay = Relay(sshd.port)
    h = Harness(exe, work + "/home")
    h.on_event = accept_host_keys
    try:
        scenario(h, relay, key)
    finally:
        h.close()
        relay.close()
        sshd.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("monitor harness: all checks passed")


if __name__ == "__main__":
    main()
