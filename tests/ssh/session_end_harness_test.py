#!/usr/bin/env python3
"""However a pane's session ends, its shell and the shell's foreground job end
with it, as under `ssh -tt` or a terminal emulator: a `sleep` with an argument
no other process has is started in a pane, and the process (found by
`pgrep -f` of that argument, then watched by its own id) is gone within 2 s
after each way of ending. Black-box, through the harness.

    session_end_harness_test.py <pallex-harness> sshd|dropbear
        a remote pane on that loopback server, for bash, zsh and fish as the
        login shell: connection_close_pane, connection_disconnect, the
        server's own processes of the connection killed, the program's
        normal exit, the program killed with SIGKILL.
    session_end_harness_test.py <pallex-harness> local
        a local terminal of bash, zsh and fish: pty_kill, the program's
        normal exit, the program killed with SIGKILL."""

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
from pallex_harness import (Dropbear, Harness, Sshd, accept_host_keys, ensure_shell_user, make_client_key,  # noqa: E402
                            server_sessions)

SHELLS = ("/bin/bash", "/bin/zsh", "/usr/bin/fish")
GONE_WITHIN = 2.0


def unique_sleep():
    """A sleep whose argument no other process has: what it runs and what pgrep looks for."""
    argument = f"86399.{random.randrange(10**8, 10**9)}"
    return f"sleep {argument}", argument


def pid_of(marker, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()
        if found:
            assert len(found) == 1, f"more than one process has {marker}: {found}"
            return int(found[0])
        time.sleep(0.02)
    raise AssertionError(f"no process has {marker}")


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone_within(pid, limit=GONE_WITHIN):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not running(pid):
            return True
        time.sleep(0.02)
    return not running(pid)


def wait_output(h, event, needle, what):
    seen = []

    def match(name, payload):
        if name != event:
            return False
        seen.extend(c["data"] for c in payload)
        return needle in "".join(seen)

    h.wait_event(match, timeout=30, what=what)


def end_program(h, how):
    if how == "exit":
        h.close()
    else:
        h.proc.kill()
        h.proc.wait()


def check_end(exe, home, label, how, open_terminal):
    """A new harness; `open_terminal(h)` opens a terminal and gives back how to
    write to it and how to end it `how`. A unique sleep started there must be
    gone within GONE_WITHIN of the end."""
    h = Harness(exe, home)
    h.on_event = accept_host_keys
    sleep = None
    try:
        write, end = open_terminal(h)
        command, marker = unique_sleep()
        write(command)
        sleep = pid_of(marker)
        end()
        assert gone_within(sleep), f"{label}: the sleep outlived {how}"
        print(f"ok: {label}, {how}: the sleep ended")
    finally:
        if h.proc.poll() is None:
            h.close()
        if sleep and running(sleep):
            os.kill(sleep, signal.SIGKILL)


def remote_case(exe, home, server, shell, how):
    user, password = ensure_shell_user(shell)
    host_id = "quick-" + os.path.basename(shell)
    host = {"id": host_id, "name": host_id, "host": "127.0.0.1", "port": server.port, "username": user,
            "auth": {"type": "password", "passwordId": host_id}}

    def open_pane(h):
        h.ok("connection_quick_secret", {"id": host_id, "secret": password})
        config = {"hosts": {"hosts": [host]}}
        h.ok("store_write", {"json": json.dumps(config)})
        h.ok("connections_initialize", {"config": config})
        pane = {"id": "p1", "hostId": host_id, "cols": 100, "rows": 30}
        h.ok("connection_panes", {"panes": [pane], "hosts": [host], "workspace": {"tabs": ["p1"]}})
        snap = h.ok("connection_pane", {"paneId": "p1", "hostId": host_id}, timeout=90)
        (p1,) = [p for p in snap["panes"] if p["id"] == "p1"]
        assert p1["status"] == "online" and p1["backendId"], snap
        channel = p1["backendId"]
        h.ok("terminal_output_subscribe", {"backendId": channel, "consumerId": "harness"})
        # The shell's integration is in place: its first prompt has ended.
        wait_output(h, f"sshch://{channel}/chunk", "\x1b]133;B\x07", f"{shell}'s first prompt")

        def end():
            if how == "close_pane":
                h.ok("connection_close_pane", {"paneId": "p1"}, timeout=30)
            elif how == "disconnect":
                h.ok("connection_disconnect", {"hostId": host_id}, timeout=30)
            elif how == "server_session_killed":
                serving = server_sessions(server.proc.pid)
                assert serving, "no server process serves the connection"
                for pid in serving:
                    os.kill(pid, signal.SIGKILL)
            else:
                end_program(h, how)

        return lambda command: h.ok("ssh_write", {"channelId": channel, "data": command + "\n"}), end

    check_end(exe, home, shell, how, open_pane)


def local_case(exe, home, shell, how):
    def open_pty(h):
        pty = h.ok("pty_create", {"shell": shell, "cols": 100, "rows": 30})
        h.ok("terminal_output_subscribe", {"backendId": pty, "consumerId": "harness"})
        wait_output(h, f"pty://{pty}/chunk", "\x1b]133;B\x07", f"{shell}'s first prompt")

        def end():
            if how == "pty_kill":
                h.ok("pty_kill", {"ptyId": pty})
            else:
                end_program(h, how)

        return lambda command: h.ok("pty_write", {"ptyId": pty, "data": command + "\r"}), end

    check_end(exe, home, "local " + shell, how, open_pty)


def main():
    exe, where = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="pallex-session-end-")
    os.chmod(work, 0o755)
    server = None
    try:
        if where == "local":
            for shell in SHELLS:
                for how in ("pty_kill", "exit", "sigkill"):
                    local_case(exe, f"{work}/home-{os.path.basename(shell)}-{how}", shell, how)
        else:
            users = [ensure_shell_user(shell)[0] for shell in SHELLS]
            server = Sshd(make_client_key(work), shell_users=users) if where == "sshd" else Dropbear()
            for shell in SHELLS:
                for how in ("close_pane", "disconnect", "server_session_killed", "exit", "sigkill"):
                    remote_case(exe, f"{work}/home-{os.path.basename(shell)}-{how}", server, shell, how)
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"session ends ({where}): all checks passed")


if __name__ == "__main__":
    main()
