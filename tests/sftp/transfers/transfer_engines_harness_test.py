#!/usr/bin/env python3
"""The transfer queue's engines through the harness, black-box, against a real
sshd on loopback (through a relay that counts the bytes it carries):

    transfer_engines_harness_test.py <pallex-harness> kill [download|upload] [MiB] [kills] [MB/s]
        the harness (its own data folder) is killed with SIGKILL at random
        moments of a transfer; each new harness on the same folder restores
        it from the journal as waiting, resumes it once its host's file
        session is online, and it ends with the source's SHA-256. Prints the
        bytes that crossed the link again, which stay within the copy's
        in-flight window and the resume check per restart. Defaults: both
        directions, 64 MiB, 12 kills, the relay held to 64 MB/s (0: as fast as it goes).
    transfer_engines_harness_test.py <pallex-harness> dropped
        sshd is killed by its process id during a download and during an
        upload and started again on the same port, then the relay cuts the
        link under each: each transfer waits for its connection, finishes by
        itself byte for byte, and the new connection carries only the rest.
    transfer_engines_harness_test.py <pallex-harness> bad-input
        every start and control command answers a missing key, a wrong type, a
        NUL in a path, a relative or a FIFO or a device as its local path, an
        offset past the source's end and a 10 MB text with a short, clear
        reply, and the harness goes on answering."""

import hashlib
import json
import os
import pwd
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "py"))
from pallex_harness import TEST_USER, Harness, Sshd, make_client_key, pids_under, shut_sockets  # noqa: E402

MiB = 1024 * 1024
BIG = "x" * (10 * 1024 * 1024)
# What a copy holds in flight at most: the READs or WRITEs on the wire (8 MiB
# of reads, 4 MiB of writes), a download's data waiting for the disk (8.5 MiB)
# or an upload's read ahead (two 2 MiB batches), and what the SSH channel's
# window and the sockets (the relay's too) hold besides.
IN_FLIGHT = {"download": (8 + 8.5) * MiB, "upload": (4 + 4) * MiB}
LINK_BUFFERS = 6 * MiB
# The resume check reads two 64 KiB windows of the remote file (a download's).
CHECK_WINDOWS = 2 * 64 * 1024


class CountingRelay:
    """A TCP relay on 127.0.0.1 in front of `port` that counts the bytes it
    delivers each way, optionally at most `rate` bytes per second each way."""

    def __init__(self, port, rate=0):
        self.target = port
        self.rate = rate
        self.lock = threading.Lock()
        self.to_server = 0
        self.to_client = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        self.open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def cut(self):
        """Drops every connection it carries (new ones are still taken)."""
        with self.lock:
            sockets, self.open = self.open, []
        shut_sockets(sockets)

    def counts(self):
        with self.lock:
            return self.to_server, self.to_client

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for a, b, up in ((client, server, True), (server, client, False)):
                threading.Thread(target=self._pump, args=(a, b, up), daemon=True).start()

    def _pump(self, src, dst, up):
        buf = bytearray(256 * 1024)
        view = memoryview(buf)
        # A token bucket that holds at most 10 ms of bytes: an idle link gains no head start.
        tokens, last = 0.0, time.monotonic()
        try:
            while True:
                n = src.recv_into(buf)
                if n == 0:
                    break
                if self.rate:
                    now = time.monotonic()
                    tokens = min(self.rate / 100, tokens + (now - last) * self.rate)
                    last = now
                    if tokens < n:
                        time.sleep((n - tokens) / self.rate)
                        tokens, last = float(n), time.monotonic()
                    tokens -= n
                dst.sendall(view[:n])
                with self.lock:
                    if up:
                        self.to_server += n
                    else:
                        self.to_client += n
        except OSError:
            pass
        shut_sockets((src, dst), close=True)

    def close(self):
        self.closed = True
        self.listener.close()


def trace(text):
    if os.environ.get("PALLEX_TEST_TRACE"):
        print(text, flush=True)


def accept_host_keys(h, ev):
    if ev["event"] == "connections://host-key":
        h.send("ssh_host_key_decide", {"progressKey": ev["payload"]["requestKey"], "accepted": True})


def sha256(path):
    d = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(4 * MiB)
            if not block:
                return d.hexdigest()
            d.update(block)


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n


def give_to_test_user(path):
    pw = pwd.getpwnam(TEST_USER)
    os.chown(path, pw.pw_uid, pw.pw_gid)


class World:
    """An sshd, a relay in front of it, a remote folder the test user owns and
    a data folder for harnesses that one after the other start on it."""

    def __init__(self, exe, relay_rate=0, sftp_log=False):
        self.exe = exe
        self.home = tempfile.mkdtemp(prefix="pallex-engines-")
        self.key = make_client_key(self.home)
        self.sftp_log = None
        if sftp_log:
            os.chmod(self.home, 0o755)  # the server's user appends to its log here
            self.sftp_log = os.path.join(self.home, "sftp.log")
        self.sshd = Sshd(self.key, self.sftp_log)
        self.relay = CountingRelay(self.sshd.port, relay_rate)
        self.remote = tempfile.mkdtemp(prefix="pallex-engines-remote-")
        give_to_test_user(self.remote)
        os.chmod(self.remote, 0o755)
        self.local = os.path.join(self.home, "local")
        os.makedirs(self.local)
        self.host = {"id": "alpha", "name": "Alpha", "host": "127.0.0.1", "port": self.relay.port,
                     "username": TEST_USER, "auth": {"type": "key", "keyPath": self.key}}
        self.h = None

    def start(self):
        """A new harness on the data folder; nothing connected yet."""
        self.h = Harness(self.exe, self.home)
        self.h.on_event = accept_host_keys
        config = json.dumps({"hosts": {"hosts": [self.host]}})
        self.h.ok("store_write", {"json": config})
        self.h.ok("connections_initialize", {"config": json.loads(config)})
        return self.h

    def connect(self):
        """The host's file session (the flusher resumes waiting transfers on it)."""
        return self.h.ok("connection_ensure", {"host": self.host, "owner": "file"}, timeout=90)

    def kill(self):
        self.h.proc.send_signal(signal.SIGKILL)
        self.h.proc.wait()
        self.h = None

    def close(self):
        if self.h:
            self.h.close()
        self.relay.close()
        self.sshd.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.remote, ignore_errors=True)


def ended(tid):
    return lambda name, p: name == "transfer://" + tid and (p["done"] or "error" in p or p.get("paused"))


def summary_of(h, tid):
    for s in h.ok("transfers_snapshot"):
        if s["id"] == tid:
            return s
    return None


def paths_for(world, direction, name):
    remote = os.path.join(world.remote, name)
    local = os.path.join(world.local, name)
    return (remote, local) if direction == "download" else (local, remote)


def start_transfer(h, session, direction, source, target):
    if direction == "download":
        return h.ok("sftp_download", {"sessionId": session, "remotePath": source, "localPath": target})
    return h.ok("sftp_upload", {"sessionId": session, "localPath": source, "remotePath": target})


def make_source(world, direction, name, size):
    source, _ = paths_for(world, direction, name)
    write_random(source, size)
    if direction == "download":
        give_to_test_user(source)
    return source


def link_bytes(world, direction):
    up, down = world.relay.counts()
    return down if direction == "download" else up


def clean_run(world, direction, size):
    """One uninterrupted transfer of a file of `size`: the bytes its copy put on the link, and its seconds."""
    source = make_source(world, direction, "clean.bin", size)
    _, target = paths_for(world, direction, "clean-copy.bin")
    h = world.start()
    session = world.connect()
    before = link_bytes(world, direction)
    t0 = time.monotonic()
    tid = start_transfer(h, session, direction, source, target)
    final = h.wait_event(ended(tid), timeout=300, what="the clean transfer's end")
    seconds = time.monotonic() - t0
    assert final == {"transferred": size, "total": size, "done": True}, final
    moved = link_bytes(world, direction) - before
    assert sha256(target) == sha256(source)
    h.ok("transfer_forget", {"transferId": tid})
    h.close()
    world.h = None
    os.remove(target)
    return moved, seconds


def kill_scenario(exe, direction, mib, kills, rate):
    world = World(exe, rate)
    try:
        size = mib * MiB
        clean_bytes, clean_seconds = clean_run(world, direction, size)
        trace(f"  clean run: {clean_bytes} bytes on the link in {clean_seconds:.2f} s")
        source = make_source(world, direction, "big.bin", size)
        _, target = paths_for(world, direction, "big-copy.bin")
        speed = rate if rate else size / clean_seconds  # bytes a second, at most
        # The kills fall at random moments of the copy. Each is drawn from what is left of it, shared
        # among the kills still to come, so that all of them land before its end.
        rng = random.Random(os.environ.get("PALLEX_KILL_SEED", str(time.time())))

        h = world.start()
        session = world.connect()
        before = link_bytes(world, direction)
        tid = start_transfer(h, session, direction, source, target)
        data_bytes = 0
        landed = 0
        runs = 1
        while True:
            # Wait until this run's copy moves, then kill it at a random moment.
            seen = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                status = h.ok("transfer_status", {"transferId": tid})
                if status["done"] or status["error"]:
                    break
                if not seen or seen[-1] != status["transferred"]:
                    seen.append(status["transferred"])
                # The restored count, then the resume offset, then the copy's own count.
                if len(seen) >= 3 or (len(seen) == 2 and seen[1] > seen[0] + MiB):
                    break
                time.sleep(0.002)
            status = h.ok("transfer_status", {"transferId": tid})
            if status["done"] or landed == kills:
                break
            left_seconds = (size - status["transferred"]) / speed
            delay = rng.uniform(0, 1.2 * left_seconds / (kills - landed + 1))
            time.sleep(delay)
            world.kill()
            trace(f"  run {runs}: seen {seen}, killed {delay * 1000:.0f} ms later")
            landed += 1
            data_bytes += link_bytes(world, direction) - before
            # A new harness on the same folder: the journal brings the transfer back waiting for its connection.
            h = world.start()
            restored = summary_of(h, tid)
            trace(f"  restored: transferred {restored and restored['transferred']}, done {restored and restored['done']}")
            if restored and restored["done"]:
                landed -= 1  # it had just finished: that kill came too late
                break
            assert restored and restored["waitingForConnection"] and not restored["done"] \
                and not restored["paused"] and not restored["running"], restored
            session = world.connect()
            before = link_bytes(world, direction)
            runs += 1
        if not summary_of(h, tid)["done"]:
            final = h.wait_event(ended(tid), timeout=300, what="the resumed transfer's end")
            assert final == {"transferred": size, "total": size, "done": True}, final
        data_bytes += link_bytes(world, direction) - before
        assert landed == kills, f"only {landed} of {kills} kills landed before the end"
        assert sha256(target) == sha256(source), "the resumed copy differs from its source"
        leftovers = [n for n in os.listdir(os.path.dirname(target)) if n.endswith(".pallex-part")]
        assert not leftovers, leftovers
        again = max(0, data_bytes - clean_bytes)
        bound = kills * (IN_FLIGHT[direction] + LINK_BUFFERS + CHECK_WINDOWS)
        print(f"{direction}: {mib} MiB, {kills} kills in {runs} runs, "
              f"sent again {again} bytes ({again / MiB:.1f} MiB; {again / MiB / kills:.2f} MiB per restart), "
              f"bound {bound / MiB:.1f} MiB (in flight {IN_FLIGHT[direction] / MiB:.1f} MiB + link buffers "
              f"{LINK_BUFFERS / MiB:.0f} MiB + check windows {CHECK_WINDOWS // 1024} KiB per restart)")
        assert again <= bound, (again, bound)
        h.close()
        world.h = None
    finally:
        world.close()


def kill_sshd_and_restart(sshd):
    """SIGKILL to the listening sshd and every process under it (its
    connections), then the same server again on the same port."""
    listener = sshd.proc.pid
    for pid in pids_under(listener):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sshd.proc.wait()
    sshd.restart()


def dropped_scenario(exe):
    world = World(exe, relay_rate=32 * 1000 * 1000)
    try:
        h = world.start()
        session = world.connect()
        size = 48 * MiB
        for drop in ("sshd", "relay"):
            for direction in ("download", "upload"):
                name = f"{direction}-{drop}"
                source = make_source(world, direction, name + ".bin", size)
                _, target = paths_for(world, direction, name + "-copy.bin")
                tid = start_transfer(h, session, direction, source, target)
                h.wait_event(lambda n, p, tid=tid: n == "transfer://" + tid and p.get("stage") == "transferring"
                             and p["transferred"] > 4 * MiB, timeout=60, what="the copy under way")
                if drop == "sshd":
                    kill_sshd_and_restart(world.sshd)
                else:
                    world.relay.cut()
                cut_at = link_bytes(world, direction)
                interrupted = h.wait_event(lambda n, p, tid=tid: n == "transfers://changed" and p["id"] == tid
                                           and p["waitingForConnection"] and not p["running"], timeout=60,
                                           what="the transfer waiting for its connection")
                assert not interrupted["done"] and not interrupted["paused"], interrupted
                held = interrupted["transferred"]
                assert held > 4 * MiB, interrupted
                # The run the cut ended reported its failure (done false); the restarted run ends done.
                final = h.wait_event(lambda n, p, tid=tid: n == "transfer://" + tid and p["done"], timeout=120,
                                     what="the transfer finishing by itself")
                assert final == {"transferred": size, "total": size, "done": True}, final
                assert sha256(target) == sha256(source), name + ": the copy differs from its source"
                # Resumed from the partial: the new connection carried the rest, the resume check and the
                # SSH framing, far less than the whole file again.
                again = link_bytes(world, direction) - cut_at
                # Slack for the login, the resume check and the framing (256 KiB was once 175 KB short).
                bound = (size - held) * 1.01 + CHECK_WINDOWS + 1024 * 1024
                assert again <= bound, (name, again, bound, held)
                summary = summary_of(h, tid)
                assert summary["sessionId"] != session and not summary["waitingForConnection"], summary
                session = summary["sessionId"]
                print(f"ok: {direction} through a {'killed sshd' if drop == 'sshd' else 'cut link'}: "
                      f"{held} bytes held, {again} bytes on the new connection for the other {size - held}, "
                      "byte for byte")
    finally:
        world.close()


def bad_input_scenario(exe):
    world = World(exe)
    try:
        h = world.start()
        session = world.connect()
        fifo = os.path.join(world.local, "fifo")
        os.mkfifo(fifo)
        remote = os.path.join(world.remote, "r.bin")
        write_random(remote, 1024)
        give_to_test_user(remote)

        def short(r, what):
            assert len(json.dumps(r)) < 2000, (what, len(json.dumps(r)))
            return r

        def arg_error(cmd, args, key, reason):
            r = short(h.call(cmd, args), cmd)
            expected = f"invalid args `{key}` for command `{cmd}`: {reason}"
            assert "err" in r and isinstance(r["err"], str) and r["err"].startswith(expected), (cmd, r, expected)

        def refused(cmd, args, detail):
            r = short(h.call(cmd, args), cmd)
            assert r.get("err") == {"code": "error.fallback", "detail": detail}, (cmd, str(r)[:400], detail)

        starts = {
            "sftp_upload": {"sessionId": session, "localPath": remote, "remotePath": "/tmp/x"},
            "upload_dir": {"sessionId": session, "localPath": world.local, "remotePath": "/tmp/x",
                           "presentation": {}},
            "transfer_start": {"sessionId": session, "direction": "download", "localPath": "/tmp/x",
                               "remotePath": remote, "presentation": {}},
            "sftp_download": {"sessionId": session, "remotePath": remote, "localPath": "/tmp/x"},
            "sftp_download_dir": {"sessionId": session, "remoteDir": world.remote, "localDir": "/tmp/x"},
        }
        path_keys = {"sftp_upload": ("localPath", "remotePath"), "upload_dir": ("localPath", "remotePath"),
                     "transfer_start": ("localPath", "remotePath"), "sftp_download": ("remotePath", "localPath"),
                     "sftp_download_dir": ("remoteDir", "localDir")}
        for cmd, good in starts.items():
            for key in good:
                missing = {k: v for k, v in good.items() if k != key}
                arg_error(cmd, missing, key, f"command {cmd} missing required key {key}")
            arg_error(cmd, dict(good, sessionId=7), "sessionId", "invalid type: integer `7`, expected a string")
            for key in path_keys[cmd]:
                arg_error(cmd, dict(good, **{key: "a\0b"}), key, "invalid value: a path with a NUL character")
                arg_error(cmd, dict(good, **{key: ["a"]}), key, "invalid type: sequence, expected a string")
                refused(cmd, dict(good, **{key: BIG}),
                        ("local" if key.startswith("local") else "remote") + " path is longer than 4096 bytes")
            r = short(h.call(cmd, dict(good, sessionId=BIG)), cmd)
            assert r["err"]["detail"].startswith("ssh session not found"), (cmd, str(r)[:300])
        arg_error("sftp_upload", dict(starts["sftp_upload"], offset=-1), "offset",
                  "invalid value: integer `-1`, expected an unsigned integer in range")
        arg_error("sftp_download_dir", dict(starts["sftp_download_dir"], concurrency="4"), "concurrency",
                  "invalid type: string \"4\", expected an unsigned integer")
        arg_error("transfer_start", dict(starts["transfer_start"], direction="sideways"), "direction",
                  "unknown variant `sideways`, expected `upload` or `download`")
        arg_error("transfer_start", dict(starts["transfer_start"], kind=1), "kind", "invalid type: integer `1`")
        arg_error("transfer_start", dict(starts["transfer_start"], presentation=None), "presentation",
                  "invalid type: null")
        arg_error("upload_dir", dict(starts["upload_dir"], presentation="p"), "presentation",
                  "invalid type: string")
        arg_error("sftp_download_dir", dict(starts["sftp_download_dir"], conflicts={"/a": {"action": "burn"}}),
                  "conflicts", "unknown variant `burn`")

        # A FIFO or a device as the local path: refused before anything is registered.
        for local in (fifo, "/dev/null"):
            kind = "a FIFO" if local == fifo else "a character device"
            refused("sftp_upload", dict(starts["sftp_upload"], localPath=local), "upload source must be a regular file")
            refused("transfer_start", dict(starts["transfer_start"], direction="upload", localPath=local),
                    "unsupported upload source type")
            refused("upload_dir", dict(starts["upload_dir"], localPath=local), "upload root must be a real directory")
            refused("sftp_download", dict(starts["sftp_download"], localPath=local),
                    f"target is not a regular file ({kind})")
            refused("transfer_start", dict(starts["transfer_start"], localPath=local),
                    f"target is not a regular file ({kind})")
            refused("sftp_download_dir", dict(starts["sftp_download_dir"], localDir=local), "target is not a directory")
        # A relative local path would name a place below the program's working folder.
        local_keys = {"sftp_upload": "localPath", "upload_dir": "localPath", "transfer_start": "localPath",
                      "sftp_download": "localPath", "sftp_download_dir": "localDir"}
        for cmd, key in local_keys.items():
            for relative in ("x", "./x", "../x"):
                refused(cmd, dict(starts[cmd], **{key: relative}), "local path is not absolute")
        compare = {"opId": "c", "sessionId": session, "localPath": "x", "remotePath": world.remote,
                   "direction": "upload", "excludes": [], "mirror": False, "presentation": {}}
        refused("sftp_compare", {"request": compare}, "local path is not absolute")
        # The compare and the apply of a plan: bad input gets its error at once.
        compare = dict(compare, localPath=world.local)
        for cmd in ("sftp_compare", "sftp_compare_progress"):
            arg_error(cmd, {}, "request", f"command {cmd} missing required key request")
            arg_error(cmd, {"request": dict(compare, excludes="x")}, "request", "invalid type: string")
            arg_error(cmd, {"request": dict(compare, localPath="/a\0b")}, "request",
                      "invalid value: a path with a NUL character")
            for key, what in (("localPath", "local"), ("remotePath", "remote")):
                refused(cmd, {"request": dict(compare, **{key: "/" + BIG})}, what + " path is longer than 4096 bytes")
            refused(cmd, {"request": dict(compare, excludes=[BIG])}, "too many or overly long exclusion patterns")
            arg_error(cmd, {"request": dict(compare, opId="sync-rule:" + BIG)}, "request",
                      'invalid value: opId may not begin with "sync-rule:"')
        sync = {"opId": "s", "planId": "no-plan", "selected": [], "allowDeletes": False}
        arg_error("sftp_sync", {k: v for k, v in sync.items() if k != "planId"}, "planId",
                  "command sftp_sync missing required key planId")
        arg_error("sftp_sync", dict(sync, selected="a"), "selected", "invalid type: string")
        arg_error("sftp_sync", dict(sync, allowDeletes="no"), "allowDeletes", "invalid type: string")
        for bad in (dict(sync, planId=BIG), dict(sync, selected=[BIG, "a\0b"]), dict(sync, opId=BIG)):
            refused("sftp_sync", bad, "comparison expired; compare again")
        arg_error("sftp_sync", dict(sync, opId="sync-rule:r1"), "opId",
                  'invalid value: opId may not begin with "sync-rule:", which only sync rules use')
        # An offset past the source's end: refused by the download, which counts nothing of it.
        tid = h.ok("sftp_download", dict(starts["sftp_download"], localPath=os.path.join(world.local, "past"),
                                          offset=2 ** 63))
        end = h.wait_event(ended(tid), what="the refused offset's end")
        assert end["error"] == f"error.fallback: offset {2 ** 63} larger than remote file size 1024", end
        status = h.ok("transfer_status", {"transferId": tid})
        assert status["transferred"] == 0 and status["total"] == 1024, status
        h.ok("transfer_forget", {"transferId": tid})
        refused("transfer_start", dict(starts["transfer_start"], presentation={"taskId": "sync-rule:r1"}),
                "taskId `sync-rule:r1` is reserved for the transfers of sync rules")
        refused("upload_dir", dict(starts["upload_dir"], presentation={"taskId": "sync-rule:" + BIG}),
                "taskId `sync-rule:" + "x" * 90 + "\u2026` is reserved for the transfers of sync rules")
        assert h.ok("transfers_snapshot") == [], "no refused start left a transfer behind"

        controls = ("transfer_pause", "transfer_resume", "transfer_retry", "transfer_describe", "transfer_forget",
                    "transfer_resolve_conflicts")
        extra = {"transfer_describe": {"presentation": {}}, "transfer_resolve_conflicts": {"request": 1, "decisions": {}}}
        for cmd in controls:
            good = dict({"transferId": "no-such"}, **extra.get(cmd, {}))
            for key in good:
                missing = {k: v for k, v in good.items() if k != key}
                arg_error(cmd, missing, key, f"command {cmd} missing required key {key}")
            arg_error(cmd, dict(good, transferId=5), "transferId", "invalid type: integer `5`, expected a string")
            for odd in ("a\0b", BIG):
                r = short(h.call(cmd, dict(good, transferId=odd)), cmd)
                assert r["err"]["detail"].startswith("transfer not found: "), (cmd, str(r)[:300])
        arg_error("transfer_resolve_conflicts", {"transferId": "t", "request": "1", "decisions": {}}, "request",
                  "invalid type: string \"1\", expected an unsigned integer")
        arg_error("transfer_resolve_conflicts", {"transferId": "t", "request": 1, "decisions": {"/a": 5}},
                  "decisions", "invalid type: integer `5`")
        arg_error("transfer_describe", {"transferId": "t", "presentation": {"priority": BIG}}, "presentation",
                  "unknown variant `xxxx")
        # Still answering, with nothing changed by the refusals.
        assert h.ok("transfers_snapshot") == []
        print("ok: bad input gets short, clear replies from every start and control command")
    finally:
        world.close()


def main():
    exe, what = sys.argv[1], sys.argv[2]
    if what == "kill":
        directions = [sys.argv[3]] if len(sys.argv) > 3 and sys.argv[3] != "both" else ["download", "upload"]
        mib = int(sys.argv[4]) if len(sys.argv) > 4 else 64
        kills = int(sys.argv[5]) if len(sys.argv) > 5 else 12
        rate = int(float(sys.argv[6]) * 1000 * 1000) if len(sys.argv) > 6 else 64 * 1000 * 1000
        for direction in directions:
            kill_scenario(exe, direction, mib, kills, rate)
    elif what == "dropped":
        dropped_scenario(exe)
    elif what == "bad-input":
        bad_input_scenario(exe)
    else:
        raise SystemExit("unknown scenario " + what)


if __name__ == "__main__":
    main()
