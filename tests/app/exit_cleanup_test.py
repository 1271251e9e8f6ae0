#!/usr/bin/env python3
"""Every way the program can end leaves none of its children behind: the end
of the harness's input, SIGTERM, SIGINT and SIGHUP (its exit steps run, and
the status says which signal), and SIGKILL or a crash (SIGSEGV, SIGABRT),
where the guard process ends them. A sidecar and a plugin process, each with
a child of its own, run at the end; the process table is searched for them,
and for the guard, by a marker in their environment. Where the exit steps
run, the plugin process's end is announced as "killed" before the program exits.

    exit_cleanup_test.py <pallex-harness>
"""

import json
import os
import resource
import shutil
import signal
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "py"))
from pallex_harness import Harness  # noqa: E402

MARKER = "PALLEX_EXIT_TEST_MARKER"
PLUGIN = "exit-check"


def marked(marker, but=()):
    """The live processes whose environment carries the marker."""
    needle = f"{MARKER}={marker}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in but:
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue  # gone meanwhile; a zombie shows no environment
        if needle in env:
            found.append(int(name))
    return found


def describe(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                out.append(f"{pid}: " + f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return "; ".join(out)


def run(exe, how):
    home = tempfile.mkdtemp(prefix="pallex-exit-")
    marker = uuid.uuid4().hex
    os.environ[MARKER] = marker
    harness = None
    try:
        plugin = f"{home}/data/com.pallex.app/plugins/{PLUGIN}"
        os.makedirs(plugin + "/bin")
        with open(plugin + "/plugin.json", "w") as f:
            json.dump({"id": PLUGIN}, f)
        with open(plugin + "/bin/sidecar", "w") as f:
            f.write("#!/bin/sh\nsleep 600 &\nsleep 600\n")
        os.chmod(plugin + "/bin/sidecar", 0o755)

        harness = Harness(exe, home)
        harness.ok("sidecar_spawn", {"pluginId": PLUGIN, "binPath": "bin/sidecar", "args": []})
        proc_id = harness.ok("process_spawn", {"pluginId": PLUGIN, "command": "sh",
                                               "args": ["-c", "sleep 600 & sleep 600"]})
        own = (os.getpid(), harness.proc.pid)
        # Two shells, four sleeps and the guard.
        deadline = time.monotonic() + 10
        while len(marked(marker, own)) < 7:
            if time.monotonic() > deadline:
                raise AssertionError(f"{how}: the children did not all start: {describe(marked(marker, own))}")
            time.sleep(0.05)

        if how == "end of input":
            harness.proc.stdin.close()
            expected = 0
        else:
            signo = getattr(signal, how)
            harness.proc.send_signal(signo)
            handled = signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
            expected = 128 + signo if handled else -signo
        status = harness.proc.wait(timeout=30)
        if status != expected:
            raise AssertionError(f"{how}: the harness ended with {status}, not {expected}")
        # The exit steps ran (they, not the guard, ended the plugin process) exactly
        # when the program could run them.
        harness.reader.join(timeout=10)
        ended = [e for e in harness.events if e["event"] == f"proc://{proc_id}/exit"]
        by_steps = ended == [{"event": f"proc://{proc_id}/exit", "payload": {"code": None, "error": "killed"}}]
        if by_steps != (expected >= 0):
            raise AssertionError(f"{how}: the plugin process's exit events were {ended}")

        deadline = time.monotonic() + 10
        while marked(marker, (os.getpid(),)):
            if time.monotonic() > deadline:
                left = marked(marker, (os.getpid(),))
                raise AssertionError(f"{how}: left behind: {describe(left)}")
            time.sleep(0.05)
        print(f"ok: {how} leaves nothing behind")
    finally:
        if harness and harness.proc.poll() is None:
            harness.proc.kill()
            harness.proc.wait()
        for pid in marked(marker, (os.getpid(),)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        del os.environ[MARKER]
        shutil.rmtree(home, ignore_errors=True)


def main():
    exe = sys.argv[1]
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the crashes write no core files
    for how in ("end of input", "SIGTERM", "SIGINT", "SIGHUP", "SIGKILL", "SIGSEGV", "SIGABRT"):
        run(exe, how)
    print("exit cleanup: all checks passed")


if __name__ == "__main__":
    main()
