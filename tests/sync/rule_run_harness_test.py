#!/usr/bin/env python3
"""A two-way sync rule run by the program's own scheduler, black-box through
the harness (its own data folder) against a real sshd on loopback; the harness
is killed with SIGKILL at a random moment of a run, again and again:

    rule_run_harness_test.py <pallex-harness> [rounds, default 10]

Each round adds new files on both sides and lets the scheduler start the
rule's run; once the run has begun copying, the harness is killed. Then no
file is lost (each is still whole on the side it was made on, and whole or
absent on the other: a copy in progress lives only in its ".pallex-part"
file); a new harness on the same data folder connects again, the rule's next
runs finish the job, and `rsync -anci` (checksums) finds the two trees equal."""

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

KiB = 1024
RULE = "kill-rule"
OP = "sync-rule:" + RULE
FILES_PER_SIDE = 6


def differences(local, remote):
    out = subprocess.run(["rsync", "-anci", "--delete", "--no-owner", "--no-group", "--omit-dir-times",
                          "--exclude=*.pallex-part", local + "/", remote + "/"],
                         capture_output=True, text=True, check=True)
    return [line for line in out.stdout.splitlines() if line]


class World:
    def __init__(self, exe):
        self.exe = exe
        self.home = tempfile.mkdtemp(prefix="pallex-rule-kill-")
        self.key = make_client_key(self.home)
        self.sshd = Sshd(self.key)
        self.trees = tempfile.mkdtemp(prefix="pallex-rule-kill-trees-")
        os.chmod(self.trees, 0o755)
        self.local = os.path.join(self.trees, "local")
        self.remote = os.path.join(self.trees, "remote")
        os.makedirs(self.local)
        os.makedirs(self.remote)
        hand_over(self.trees)
        self.host = {"id": "alpha", "name": "Alpha", "host": "127.0.0.1", "port": self.sshd.port,
                     "username": TEST_USER, "auth": {"type": "key", "keyPath": self.key}}
        self.made = {}  # relative path -> (the side it was made on, its digest)
        self.h = None

    def start(self):
        self.h = Harness(self.exe, self.home)
        self.h.on_event = accept_host_keys
        config = {"hosts": {"hosts": [self.host]}}
        self.h.ok("store_write", {"json": json.dumps(config)})
        self.h.ok("connections_initialize", {"config": config})
        self.h.ok("connection_ensure", {"host": self.host, "owner": "file"}, timeout=90)

    def save_rule(self):
        rule = {"id": RULE, "name": "kill", "hostId": "alpha", "hostName": "Alpha", "localPath": self.local,
                "remotePath": self.remote, "mode": "both", "excludes": [], "intervalSeconds": 2, "enabled": True,
                "propagateDeletes": False, "conflictPolicy": "manual"}
        assert self.h.ok("sync_rule_save", {"rule": rule}) is None

    def add_files(self, round_no, rng):
        for side, root in (("local", self.local), ("remote", self.remote)):
            for i in range(FILES_PER_SIDE):
                rel = f"{side}-{round_no}/sub-{i % 2}/f-{i}.bin"
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(os.urandom(rng.randrange(64, 1024) * KiB))
                self.made[rel] = (root, digest(path))
        hand_over(self.remote)

    def check_nothing_lost(self):
        """Every file is whole where it was made, and whole or absent on the other side."""
        copied = 0
        for rel, (origin, want) in self.made.items():
            assert digest(os.path.join(origin, rel)) == want, f"{rel} changed on the side it was made on"
            other = os.path.join(self.remote if origin == self.local else self.local, rel)
            if os.path.lexists(other):
                assert digest(other) == want, f"{rel} is not whole on the other side"
                copied += 1
        for root in (self.local, self.remote):
            for folder, _, files in os.walk(root):
                for name in files:
                    rel = os.path.relpath(os.path.join(folder, name), root)
                    assert rel in self.made or name.endswith(".pallex-part"), f"unknown file {rel}"
        return copied

    def rule_event(self, statuses, timeout):
        return self.h.wait_event(lambda name, p: name == "sync://rules" and p["rule"]["id"] == RULE and
                                 p["status"] in statuses, timeout=timeout, what=f"the rule {statuses}")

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


def settle(world, what):
    """The rule's runs after a start until one ends with both trees equal."""
    deadline = time.monotonic() + 150
    last = None
    while time.monotonic() < deadline:
        try:
            last = world.rule_event(("watching", "conflict", "error"), timeout=max(1, deadline - time.monotonic()))
        except AssertionError:
            break
        if last["status"] == "watching" and not differences(world.local, world.remote):
            return last
    raise AssertionError(f"{what}: the rule never settled; last status {json.dumps(last)[:600]}, "
                         f"differences {differences(world.local, world.remote)[:10]}")


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rng = random.Random(int(os.environ.get("PALLEX_TEST_SEED", time.time_ns())))
    world = World(exe)
    try:
        world.start()
        world.save_rule()
        settle(world, "the first run")
        for round_no in range(rounds):
            with world.h.lock:
                world.h.events.clear()  # the apply of this round's run, not of an earlier one
            world.add_files(round_no, rng)
            # Killed once the run copies, at a random moment of its copying.
            world.h.wait_event(lambda name, p: name == "sync://progress" and p.get("opId") == OP and
                               p.get("phase") == "apply", timeout=120, what="the run's apply")
            time.sleep(rng.uniform(0, 0.4))
            world.kill()
            world.check_nothing_lost()
            mine = [rel for rel in world.made if rel.split("/")[0].endswith(f"-{round_no}")]
            copied = sum(os.path.lexists(os.path.join(world.local, r)) and os.path.lexists(os.path.join(world.remote, r))
                         for r in mine)
            print(f"round {round_no}: killed with {copied} of its {len(mine)} files on both sides", flush=True)
            world.start()
            settle(world, f"round {round_no}")
            assert world.check_nothing_lost() == len(world.made)
        # The next start finds the rule as it was left, idle.
        world.h.close()
        world.start()
        settle(world, "the last start")
    finally:
        world.close()
    print("ok")


if __name__ == "__main__":
    main()
