#!/usr/bin/env python3
"""A folder upload through the harness, black-box, against a real sshd on
loopback (through a relay held to a few MB/s so the upload lasts):

    tree_upload_harness_test.py <pallex-harness> [kills] [MB/s]
    tree_upload_harness_test.py <pallex-harness> beside

A tree of small files in folders (names with blanks, non-ASCII letters and a
leading dot) and a few large files goes up while the harness (its own data
folder) is killed with SIGKILL at random moments. After each kill the journal
on disk names the files this transfer had committed; each new harness restores
the transfer as waiting, resumes it once its host's file session is online,
and in the end every file is on the host byte for byte, no partial is left,
and no file the journal called committed was sent again (its remote inode and
modification time are the ones it had at the kill). Defaults: 3 kills, 8 MB/s.

"beside": small files go up beside two large ones through a relay of 4 MB/s,
all on the one SSH connection. Every request waits there behind the data in
flight ahead of it, so while small files are left the large ones keep little
in flight: every small file is in place before either large one is."""

import glob
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transfer_engines_harness_test import MiB, World, ended, sha256, summary_of, trace, write_random  # noqa: E402

NAMES = ["plain", "with blank", "ünïcødé ☃", ".dotted"]


def make_tree(root, rng):
    """Small files in 12 folders and three large ones; their relative paths."""
    files = []
    for d in range(12):
        folder = os.path.join(root, f"{NAMES[d % 4]} {d}")
        os.makedirs(folder)
        for f in range(20):
            rel = os.path.relpath(os.path.join(folder, f"{NAMES[f % 4]}-{f}.txt"), root)
            with open(os.path.join(root, rel), "wb") as out:
                out.write(os.urandom(rng.randint(0, 6000)))
            files.append(rel)
    os.makedirs(os.path.join(root, "large ones"))
    for i in range(3):
        rel = os.path.join("large ones", f"{NAMES[i]}-{i}.bin")
        write_random(os.path.join(root, rel), 6 * MiB + i * 4096)
        files.append(rel)
    return files


def journal_on_disk(home):
    """The journal as a start would load it: transfers.json with the lines of
    changes saved beside it (transfers.json.changes) applied. The changes
    count only when their first line names this document's length, and a
    last line without its newline was cut off by the kill."""
    paths = glob.glob(os.path.join(home, "**", "transfers.json"), recursive=True)
    assert paths, "no journal under " + home
    with open(paths[0], "rb") as f:
        document = f.read()
    journal = json.loads(document)
    try:
        with open(paths[0] + ".changes", "rb") as f:
            lines = f.read().split(b"\n")[:-1]
    except FileNotFoundError:
        lines = []
    if lines and json.loads(lines[0]).get("bytes") == len(document):
        tasks = {task["id"]: task for task in journal["tasks"]}
        for line in lines[1:]:
            change = json.loads(line)
            for task in change.get("tasks", []):
                tasks[task["id"]] = task
            for gone in change.get("removed", []):
                tasks.pop(gone, None)
        journal["tasks"] = list(tasks.values())
    return journal


def committed_in_journal(home, tid):
    """The remote targets the journal on disk records as committed by the transfer."""
    for task in journal_on_disk(home)["tasks"]:
        if task["id"] == tid:
            return {b["target"] for b in task["upload"].values() if b["committed"]}
    return set()


def beside_scenario(exe):
    world = World(exe, 4 * 1000 * 1000)
    try:
        tree = os.path.join(world.local, "tree")
        small = []
        for d in range(4):
            os.makedirs(os.path.join(tree, f"{NAMES[d]} {d}"))
            for f in range(7):
                rel = os.path.join(f"{NAMES[d]} {d}", f"{NAMES[f % 4]}-{f}.txt")
                with open(os.path.join(tree, rel), "wb") as out:
                    out.write(os.urandom(3000 + 100 * f))
                small.append(rel)
        os.makedirs(os.path.join(tree, "large ones"))
        large = [os.path.join("large ones", f"big-{i}.bin") for i in range(2)]
        for rel in large:
            write_random(os.path.join(tree, rel), 8 * MiB)
        root = os.path.join(world.remote, "up")
        h = world.start()
        session = world.connect()
        begun = time.monotonic()
        tid = h.ok("upload_dir", {"sessionId": session, "localPath": tree, "remotePath": root, "presentation": {}})
        placed = {}  # relative path -> seconds from the start until its target was there
        while len(placed) < len(small) + len(large) and time.monotonic() - begun < 120:
            for rel in small + large:
                if rel not in placed and os.path.exists(os.path.join(root, rel)):
                    placed[rel] = time.monotonic() - begun
            time.sleep(0.005)
        final = h.wait_event(ended(tid), timeout=120, what="the upload's end")
        assert final.get("done") and "error" not in final, final
        for rel in small + large:
            assert sha256(os.path.join(root, rel)) == sha256(os.path.join(tree, rel)), rel
        last_small = max(placed[rel] for rel in small)
        first_large = min(placed[rel] for rel in large)
        print(f"the last small file in place after {last_small:.2f} s, the first large one after {first_large:.2f} s")
        assert last_small < first_large, "small files waited behind the large ones' data in flight"
        h.close()
        world.h = None
    finally:
        world.close()


def main():
    exe = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "beside":
        beside_scenario(exe)
        return
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rate = int(float(sys.argv[3]) * 1000 * 1000) if len(sys.argv) > 3 else 8 * 1000 * 1000
    world = World(exe, rate)
    rng = random.Random(os.environ.get("PALLEX_KILL_SEED", str(time.time())))
    try:
        tree = os.path.join(world.local, "tree")
        files = make_tree(tree, rng)
        size = sum(os.path.getsize(os.path.join(tree, f)) for f in files)
        root = os.path.join(world.remote, "up")
        h = world.start()
        session = world.connect()
        tid = h.ok("upload_dir", {"sessionId": session, "localPath": tree, "remotePath": root, "presentation": {}})
        kept = {}  # remote target -> (inode, mtime) when the journal first called it committed
        landed = 0
        while landed < kills:
            # Once this run's upload moves (past the count it was restored with), a kill at a random moment.
            # The last kill also waits for the journal to name a committed file if none did yet.
            first = h.ok("transfer_status", {"transferId": tid})["transferred"]
            needs_commit = not kept and landed == kills - 1
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                status = h.ok("transfer_status", {"transferId": tid})
                if status["done"]:
                    break
                if status["transferred"] > first + 256 * 1024 and (not needs_commit or committed_in_journal(world.home, tid)):
                    break
                time.sleep(0.005)
            time.sleep(rng.uniform(0.05, 0.6))
            if summary_of(h, tid)["done"]:
                break
            world.kill()
            landed += 1
            for target in committed_in_journal(world.home, tid):
                st = os.stat(target)
                kept.setdefault(target, (st.st_ino, st.st_mtime_ns))
            trace(f"  kill {landed}: {len(kept)} files committed so far")
            h = world.start()
            restored = summary_of(h, tid)
            assert restored and not restored["running"], restored
            if restored["done"]:
                break
            assert restored["waitingForConnection"], restored
            world.connect()
        if not summary_of(h, tid)["done"]:
            final = h.wait_event(ended(tid), timeout=300, what="the resumed upload's end")
            assert final.get("done") and "error" not in final, final
        assert landed == kills, f"only {landed} of {kills} kills landed before the end"
        assert kept, "no kill came after a file was committed"
        for rel in files:
            assert sha256(os.path.join(root, rel)) == sha256(os.path.join(tree, rel)), rel
        leftovers = [os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n.endswith(".pallex-part")]
        assert not leftovers, leftovers
        for target, (inode, mtime) in kept.items():
            st = os.stat(target)
            assert (st.st_ino, st.st_mtime_ns) == (inode, mtime), f"{target} was sent again"
        print(f"{len(files)} files, {size / MiB:.1f} MiB, {landed} kills; "
              f"{len(kept)} files committed before a kill were never sent again")
        h.close()
        world.h = None
    finally:
        world.close()


if __name__ == "__main__":
    main()
