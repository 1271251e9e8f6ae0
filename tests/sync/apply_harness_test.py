#!/usr/bin/env python3
"""Applying compares' plans through the harness, black-box, against a real
sshd on loopback; the harness (its own data folder) is killed with SIGKILL at
random moments of an apply, in both directions:

    apply_harness_test.py <pallex-harness> [rounds per direction, default 3]
    apply_harness_test.py <pallex-harness> exit

After each kill every file on the target side is either absent or byte for
byte the source's (a copy in progress lives only in its ".pallex-part" file);
then a new harness on the same data folder compares and applies again, and
`rsync -rnci` (checksums) finds nothing left to copy. With "exit", the
harness's input ends in the middle of a slowed apply, each way: the program
is gone within a few seconds, and what it left is whole or absent."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "py"))
from pallex_harness import (TEST_USER, Harness, Sshd, accept_host_keys, digest, hand_over,  # noqa: E402
                            make_client_key)

MiB = 1024 * 1024
FILES = 16


def make_tree(root):
    for i in range(FILES):
        folder = os.path.join(root, f"folder-{i % 4}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file-{i}.bin"), "wb") as f:
            f.write(os.urandom((1 + i % 4) * MiB))


def check_whole_or_absent(source, target):
    """Every file below `target` that is no partial is the source's copy."""
    whole = 0
    for folder, _, files in os.walk(target):
        for name in files:
            path = os.path.join(folder, name)
            if name.endswith(".pallex-part"):
                continue
            rel = os.path.relpath(path, target)
            assert digest(path) == digest(os.path.join(source, rel)), f"{rel} is not the source's copy"
            whole += 1
    return whole


def differences(source, target):
    out = subprocess.run(["rsync", "-rnci", "--exclude=*.pallex-part", source + "/", target + "/"],
                         capture_output=True, text=True, check=True)
    return [line for line in out.stdout.splitlines() if line]


class World:
    def __init__(self, exe):
        self.exe = exe
        self.home = tempfile.mkdtemp(prefix="pallex-apply-")
        self.key = make_client_key(self.home)
        self.sshd = Sshd(self.key)
        self.trees = tempfile.mkdtemp(prefix="pallex-apply-trees-")
        os.chmod(self.trees, 0o755)
        self.host = {"id": "alpha", "name": "Alpha", "host": "127.0.0.1", "port": self.sshd.port,
                     "username": TEST_USER, "auth": {"type": "key", "keyPath": self.key}}
        self.h = None

    def start(self):
        self.h = Harness(self.exe, self.home)
        self.h.on_event = accept_host_keys
        config = {"hosts": {"hosts": [self.host]}}
        self.h.ok("store_write", {"json": json.dumps(config)})
        self.h.ok("connections_initialize", {"config": config})
        return self.h.ok("connection_ensure", {"host": self.host, "owner": "file"}, timeout=90)

    def compare(self, session, op_id, local, remote, direction):
        request = {"opId": op_id, "sessionId": session, "localPath": local, "remotePath": remote,
                   "direction": direction, "excludes": [], "mirror": False,
                   "presentation": {"taskId": op_id, "options": {"preserveModified": True}}}
        plan = self.h.ok("sftp_compare", {"request": request}, timeout=120)
        return plan["planId"], [c["path"] for c in plan["changes"] if c["action"] in ("new", "mkdir", "changed")]

    def sync(self, op_id, plan_id, selected):
        return self.h.send("sftp_sync", {"opId": op_id, "planId": plan_id, "selected": selected,
                                         "allowDeletes": False})

    def kill(self):
        self.h.proc.send_signal(signal.SIGKILL)
        self.h.proc.wait()
        self.h = None

    def close(self):
        if self.h:
            self.h.close()
        self.sshd.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.trees, ignore_errors=True)


def prepare(world, direction, name):
    """Two new folders, the source's tree made, and a started harness:
    local, remote, source, target and the session."""
    local = os.path.join(world.trees, f"{direction}-{name}-local")
    remote = os.path.join(world.trees, f"{direction}-{name}-remote")
    os.makedirs(local)
    os.makedirs(remote)
    source, target = (local, remote) if direction == "upload" else (remote, local)
    make_tree(source)
    hand_over(world.trees)
    return local, remote, source, target, world.start()


def scenario(world, direction, round_no):
    local, remote, source, target, session = prepare(world, direction, round_no)
    op = f"apply-{direction}-{round_no}"
    plan_id, selected = world.compare(session, "cmp-" + op, local, remote, direction)
    world.sync(op, plan_id, selected)
    # Killed once the apply has started a file, a little later each time.
    world.h.wait_event(lambda name, p: name == "sync://progress" and p.get("phase") == "apply" and p["completed"] >= 4,
                       timeout=120, what="the apply's progress")
    time.sleep(random.uniform(0, 0.3))
    world.kill()
    whole = check_whole_or_absent(source, target)
    print(f"{direction} round {round_no}: killed with {whole} of {FILES} files whole, none half-written", flush=True)

    # A new harness on the same data folder finishes the job with a new compare.
    session = world.start()
    hand_over(world.trees)
    plan_id, selected = world.compare(session, "cmp2-" + op, local, remote, direction)
    results = world.h.reply(world.sync(op + "-again", plan_id, selected), timeout=180)
    assert "ok" in results, results
    failed = [r for r in results["ok"] if r["outcome"] != "completed"]
    assert not failed, failed
    assert differences(source, target) == [], differences(source, target)
    world.h.close()
    world.h = None


EXIT_WITHIN = 5.0


def exit_scenario(world, direction):
    local, remote, source, target, session = prepare(world, direction, "exit")
    # Slowed so that the apply outlasts the exit by far (40 MiB at 1 MiB/s).
    world.h.ok("transfer_limits", {"limits": {"globalConcurrency": 8, "hostConcurrency": 4,
                                              "bytesPerSecond": MiB, "hostBytesPerSecond": 0}})
    op = f"apply-{direction}-exit"
    plan_id, selected = world.compare(session, "cmp-" + op, local, remote, direction)
    world.sync(op, plan_id, selected)
    world.h.wait_event(lambda name, p: name == "sync://progress" and p.get("phase") == "apply" and p["completed"] >= 1,
                       timeout=120, what="the apply's progress")
    started = time.monotonic()
    world.h.proc.stdin.close()
    world.h.proc.wait(timeout=60)
    took = time.monotonic() - started
    world.h = None
    assert took < EXIT_WITHIN, f"{direction}: the program took {took:.1f} s to exit in the middle of an apply"
    whole = check_whole_or_absent(source, target)
    print(f"{direction}: exited in {took:.1f} s in the middle of an apply, {whole} of {FILES} files whole", flush=True)


def main():
    exe = sys.argv[1]
    world = World(exe)
    try:
        if len(sys.argv) > 2 and sys.argv[2] == "exit":
            for direction in ("upload", "download"):
                exit_scenario(world, direction)
        else:
            rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
            for direction in ("upload", "download"):
                for r in range(rounds):
                    scenario(world, direction, r)
    finally:
        world.close()
    print("ok")


if __name__ == "__main__":
    main()
