#!/usr/bin/env python3
"""Folder downloads through the harness, black-box, against a real sshd on
loopback whose SFTP server logs every open and close:

    folder_download_harness_test.py <pallex-harness> kill [kills] [folders] [files per folder] [big files] [big MiB] [MB/s]
        the harness (its own data folder) is killed with SIGKILL at random
        moments of a tree download (names with blanks, non-ASCII letters and
        a leading dot, a few big files among many small ones); each new
        harness on the same folder restores the transfer from the journal and
        resumes it once its host's file session is online. In the end every
        file is byte for byte its source, no partial is left, and no file
        that was in place at a kill is opened on the server again (the
        server's log says which files each run read). Defaults: 10 kills,
        12 folders of 20 files, 2 big files of 8 MiB, the link held to 40 MB/s."""

import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transfer_engines_harness_test import (MiB, World, ended, give_to_test_user, summary_of,  # noqa: E402
                                           trace, write_random)

OPTIONS = {"preserveModified": True, "preservePermissions": False, "rejectSymlinks": False}


def make_tree(root, folders, per_folder, big, big_mib):
    """The remote tree; its files by path."""
    rng = random.Random(7)
    files = {}
    for d in range(folders):
        folder = os.path.join(root, ["folder %d" % d, "dossier-é-%d" % d, ".dot%d" % d][d % 3])
        os.makedirs(folder)
        for f in range(per_folder):
            name = [".hidden", "with space.txt", "ünïcødé ✓.dat"][f] if f < 3 else "f%d" % f
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(rng.randbytes(rng.randrange(0, 20000)))
            files[path] = None
    deep = os.path.join(root, "deep", "er")
    os.makedirs(deep)
    for b in range(big):
        path = os.path.join(deep, "big %d.bin" % b)
        write_random(path, big_mib * MiB)
        files[path] = None
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            give_to_test_user(os.path.join(dirpath, name))
    give_to_test_user(root)
    for path in files:
        with open(path, "rb") as f:
            files[path] = f.read()
    return files


def local_of(path, root, target):
    return os.path.join(target, os.path.relpath(path, root))


def in_place(files, root, target):
    """The sources whose target is there with their bytes (an empty file is
    always fetched again, which moves nothing)."""
    out = set()
    for path, content in files.items():
        if not content:
            continue
        try:
            with open(local_of(path, root, target), "rb") as f:
                if f.read() == content:
                    out.add(path)
        except OSError:
            pass
    return out


def bytes_held(target):
    """The bytes already on the local side: targets and partials (a resumed
    run counts a partial's bytes as moved only once its batch is committed)."""
    total = 0
    for dirpath, _, names in os.walk(target):
        for name in names:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_size
            except OSError:
                pass
    return total


def unescape(logged):
    """A path as the server's log writes it (bytes outside printable ASCII as
    backslash and three octal digits, a backslash doubled)."""
    raw = re.sub(rb"\\\\|\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]) if m.group(1) else b"\\",
                 logged)
    return raw.decode("utf-8", "replace")


def opened_since(log, offset):
    """The paths the server opened in its log from `offset` on."""
    with open(log, "rb") as f:
        f.seek(offset)
        text = f.read()
    out = []
    for line in text.splitlines():
        if line.startswith(b'open "') and b" flags READ" in line:
            out.append(unescape(line[len(b'open "'):line.rindex(b'" flags')]))
    return out


def bytes_read(log):
    total = 0
    with open(log, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            if line.startswith("close ") and " bytes read " in line:
                total += int(line.split(" bytes read ")[1].split()[0])
    return total


def kill_scenario(exe, kills, folders, per_folder, big, big_mib, rate):
    world = World(exe, rate, sftp_log=True)
    try:
        root = os.path.join(world.remote, "tree")
        files = make_tree(root, folders, per_folder, big, big_mib)
        size = sum(len(c) for c in files.values())
        target = os.path.join(world.local, "copy")
        speed = rate if rate else size / 2.0  # bytes a second, at most
        rng = random.Random(os.environ.get("PALLEX_KILL_SEED", str(time.time())))

        h = world.start()
        session = world.connect()
        tid = h.ok("transfer_start", {"sessionId": session, "direction": "download", "kind": "dir",
                                      "localPath": target, "remotePath": root,
                                      "presentation": {"options": OPTIONS}})
        landed, runs = 0, 1
        watched = []  # (log offset at a kill, the files in place then)
        while landed < kills:
            # Wait until this run's files move, then kill it at a random moment.
            start_count = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                status = h.ok("transfer_status", {"transferId": tid})
                if status["done"] or status["error"]:
                    break
                if start_count is None and status["total"]:
                    start_count = status["transferred"]
                if start_count is not None and status["transferred"] > start_count:
                    break
                time.sleep(0.002)
            if status["done"] or status["error"]:
                break
            # A random moment of what is left of the copy, shared among the kills still to come,
            # so that all of them land before its end.
            left_seconds = max(0, size - max(status["transferred"], bytes_held(target))) / speed
            delay = rng.uniform(0, 1.2 * left_seconds / (kills - landed + 1))
            time.sleep(delay)
            world.kill()
            landed += 1
            placed = in_place(files, root, target)
            watched.append((os.path.getsize(world.sftp_log), placed))
            trace(f"  run {runs}: killed {delay * 1000:.0f} ms after it moved, {len(placed)} of {len(files)} in place, "
                  f"{left_seconds * 1000:.0f} ms of the copy left")
            h = world.start()
            restored = summary_of(h, tid)
            if restored and restored["done"]:
                landed -= 1  # it had just finished: that kill came too late
                break
            assert restored and restored["waitingForConnection"] and not restored["done"], restored
            session = world.connect()
            runs += 1
        if not summary_of(h, tid)["done"]:
            final = h.wait_event(ended(tid), timeout=300, what="the resumed download's end")
            assert final["done"] and "error" not in final, final
        assert landed == kills, f"only {landed} of {kills} kills landed before the end"
        assert not h.ok("transfer_results", {"transferId": tid}) or all(
            r["outcome"] != "failed" for r in h.ok("transfer_results", {"transferId": tid}))
        for path, content in files.items():
            with open(local_of(path, root, target), "rb") as f:
                assert f.read() == content, "differs from its source: " + path
        leftovers = [os.path.join(d, n) for d, _, names in os.walk(target) for n in names if n.endswith(".pallex-part")]
        assert not leftovers, leftovers
        # Every file shows in the log as the server names it, so the check below cannot miss one.
        seen = set(opened_since(world.sftp_log, 0))
        assert all(p in seen for p, c in files.items() if c), "the log names paths otherwise"
        again = []
        for offset, placed in watched:
            again += [p for p in opened_since(world.sftp_log, offset) if p in placed]
        assert not again, "files in place at a kill were read again: " + repr(sorted(set(again))[:10])
        _, delivered = world.relay.counts()
        print(f"folder download: {len(files)} files, {size / MiB:.1f} MiB, {kills} kills in {runs} runs; "
              f"the link carried {delivered / MiB:.1f} MiB to the program in all, the server's closed files "
              f"{bytes_read(world.sftp_log) / MiB:.1f} MiB; no file in place at a kill opened again")
        h.close()
        world.h = None
    finally:
        world.close()


def main():
    exe, what = sys.argv[1], sys.argv[2]
    if what == "kill":
        args = [int(a) for a in sys.argv[3:9]]
        kills, folders, per_folder, big, big_mib = (args + [10, 12, 20, 2, 8][len(args):])[:5]
        rate = int(float(sys.argv[8]) * 1000 * 1000) if len(sys.argv) > 8 else 40 * 1000 * 1000
        kill_scenario(exe, kills, folders, per_folder, big, big_mib, rate)
    else:
        raise SystemExit("unknown scenario " + what)


if __name__ == "__main__":
    main()
