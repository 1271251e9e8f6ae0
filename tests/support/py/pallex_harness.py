"""Black-box helpers for tests that drive scripts/harness (JSON lines on
standard input and output) against real peers on loopback: the harness
process with its replies and events, and an OpenSSH sshd started for the test
and stopped by its own process id."""

import fcntl
import hashlib
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

TEST_USER = "pallex-test"
USER_LOCK = "/var/lib/pallex-tests/user.lock"


class Harness:
    """The harness with its data folders in `home`. call() waits for a reply;
    events are kept and handed to wait_event() in order, each to one waiter."""

    def __init__(self, exe, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
                   XDG_CONFIG_HOME=home + "/config")
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     bufsize=1, preexec_fn=die_with_parent)
        self.next_id = 1
        self.lock = threading.Condition()
        self.write_lock = threading.Lock()
        self.replies = {}
        self.names = {}
        self.events = []
        self.on_event = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            hook = None
            with self.lock:
                if "event" in msg:
                    self.events.append(msg)
                    hook = self.on_event
                else:
                    self.replies[msg["id"]] = msg
                self.lock.notify_all()
            if hook and "event" in msg:
                hook(self, msg)

    def send(self, cmd, args=None):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
            self.names[rid] = cmd
        with self.write_lock:  # whole lines, also from the event hook's thread
            self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
            self.proc.stdin.flush()
        return rid

    def reply(self, rid, timeout=60):
        deadline = time.monotonic() + timeout
        with self.lock:
            while rid not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no reply to request {rid} ({self.names.get(rid)}) in {timeout} s")
                self.lock.wait(left)
            return self.replies.pop(rid)

    def call(self, cmd, args=None, timeout=60):
        """The reply {"ok": value} or {"err": value}."""
        return self.reply(self.send(cmd, args), timeout)

    def ok(self, cmd, args=None, timeout=60):
        r = self.call(cmd, args, timeout)
        if "ok" not in r:
            raise AssertionError(f"{cmd} failed: {r.get('err')}")
        return r["ok"]

    def wait_event(self, match, timeout=60, what="event"):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, ev in enumerate(self.events):
                    if match(ev["event"], ev["payload"]):
                        return self.events.pop(i)["payload"]
                left = deadline - time.monotonic()
                if left <= 0:
                    # (the monitor's periodic samples say nothing about where a run stood)
                    recent = [ev for ev in self.events if not ev["event"].startswith("monitor://")][-5:]
                    last = "; ".join(f"{ev['event']} {json.dumps(ev['payload'])[:300]}" for ev in recent)
                    raise AssertionError(f"no {what} in {timeout} s; the last events not taken: {last or 'none'}")
                self.lock.wait(left)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def ensure_test_user():
    """The unprivileged login user every sshd test shares, made once per machine."""
    os.makedirs(os.path.dirname(USER_LOCK), mode=0o700, exist_ok=True)
    with open(USER_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if subprocess.run(["id", TEST_USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", TEST_USER], check=True)
    os.makedirs("/run/sshd", exist_ok=True)


SHELL_USER_PASSWORD = "/var/lib/pallex-tests/shell-user-password"


def ensure_shell_user(shell):
    """A login user whose login shell is `shell` (a path), made once per
    machine: "pallex-test-" and the shell's name. All of them share one random
    password, kept in a root-only file; the user and the password."""
    name = TEST_USER + "-" + os.path.basename(shell)
    os.makedirs(os.path.dirname(USER_LOCK), mode=0o700, exist_ok=True)
    with open(USER_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(SHELL_USER_PASSWORD) as f:
                password = f.read().strip()
        except FileNotFoundError:
            password = ""
        if not password:
            password = secrets.token_urlsafe(18)
            fd = os.open(SHELL_USER_PASSWORD + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(password)
                f.flush()
                os.fsync(f.fileno())
            os.rename(SHELL_USER_PASSWORD + ".tmp", SHELL_USER_PASSWORD)
        if subprocess.run(["id", name], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--create-home", "--shell", shell, name], check=True)
        subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)
    os.makedirs("/run/sshd", exist_ok=True)
    return name, password


def die_with_parent():
    """In a child before exec: it gets SIGTERM when the test process dies, so a
    killed test leaves no peer behind."""
    import ctypes
    import signal
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def shut_sockets(sockets, close=False):
    """Shuts both ways of every socket (and closes it), ignoring those already gone."""
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if close:
            s.close()


def pids_under(root):
    """`root` and every process below it (children found through /proc)."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(name))
            except (OSError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """An sshd on 127.0.0.1 with its own host key, letting TEST_USER in with
    the key `client_key` (made here, no passphrase); it serves SFTP."""

    def __init__(self, client_key, sftp_log=None, sftp_server=None, extra_config=(), shell_users=()):
        """With `sftp_log`, the SFTP server writes its INFO log (every open,
        and every close with the bytes read and written) to that file.
        `sftp_server` is another command for the "sftp" subsystem (run through
        TEST_USER's shell); `extra_config` more sshd_config lines (before the
        defaults, as sshd keeps the first value it reads). The `shell_users`
        (ensure_shell_user) log in too, with their password."""
        ensure_test_user()
        self.dir = tempfile.mkdtemp(prefix="pallex-sshd-")
        os.chmod(self.dir, 0o755)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.dir + "/host_key"], check=True)
        with open(client_key + ".pub") as pub, open(self.dir + "/authorized_keys", "w") as auth:
            auth.write(pub.read())
        os.chmod(self.dir + "/authorized_keys", 0o644)
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            with open(self.dir + "/sshd_config", "w") as cfg:
                cfg.write("\n".join(list(extra_config) + [
                    f"ListenAddress 127.0.0.1:{self.port}", f"HostKey {self.dir}/host_key", "PidFile none",
                    f"AuthorizedKeysFile {self.dir}/authorized_keys", "StrictModes no", "UsePAM no",
                    "PasswordAuthentication " + ("yes" if shell_users else "no"), "KbdInteractiveAuthentication no",
                    "PubkeyAuthentication yes", "PermitRootLogin no", "AllowUsers " + " ".join((TEST_USER,) + tuple(shell_users)),
                    "MaxSessions 50", "LogLevel ERROR", "Subsystem sftp " + (sftp_server or self._sftp_server(sftp_log)), ""]))
            if self._launch():
                return
        self.stop()
        raise RuntimeError("sshd did not start")

    @staticmethod
    def _sftp_server(log):
        if not log:
            return "/usr/lib/openssh/sftp-server"
        # The command runs through the user's shell, which sends the log to the file.
        with open(log, "a"):
            pass
        os.chmod(log, 0o666)
        return f"/usr/lib/openssh/sftp-server -e -l INFO 2>>{log}"

    def _launch(self):
        """Starts sshd on the written configuration; true once it accepts connections."""
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", self.dir + "/sshd_config", "-E",
                                      self.dir + "/sshd.log"], preexec_fn=die_with_parent)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    return False
                time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        return False

    def restart(self):
        """The same server again on the same port once the old process is gone
        (the port may linger a moment)."""
        for _ in range(100):
            if self._launch():
                return
            time.sleep(0.1)
        raise RuntimeError("sshd did not come back")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Dropbear:
    """A dropbear on 127.0.0.1 with its own host key: an SSH server of another
    make. Logins by password (the system's own: ensure_shell_user). The server
    and the sessions it forks form one process group, stopped by its id."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pallex-dropbear-")
        subprocess.run(["dropbearkey", "-t", "ed25519", "-f", self.dir + "/host_key"], check=True,
                       capture_output=True)
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            with open(self.dir + "/dropbear.log", "ab") as log:
                self.proc = subprocess.Popen(
                    ["/usr/sbin/dropbear", "-F", "-E", "-m", "-w", "-r", self.dir + "/host_key",
                     "-P", self.dir + "/dropbear.pid", "-p", f"127.0.0.1:{self.port}"],
                    stdout=subprocess.DEVNULL, stderr=log, start_new_session=True, preexec_fn=die_with_parent)
            if self._accepts():
                return
            self._end()
        self.stop()
        raise RuntimeError("dropbear did not start")

    def _accepts(self):
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                # The port may answer for another test's server: it counts only if ours still runs.
                time.sleep(0.05)
                return self.proc.poll() is None
            except OSError:
                if self.proc.poll() is not None:
                    return False
                time.sleep(0.05)
        return False

    def _end(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def stop(self):
        self._end()
        shutil.rmtree(self.dir, ignore_errors=True)


def server_sessions(server_pid):
    """The processes that serve the connections of the SSH server `server_pid`
    (sshd's or dropbear's own, below the listener; not the programs they run)."""
    own = ("sshd", "dropbear")
    found = []
    for pid in pids_under(server_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if pid != server_pid and name in own:
            found.append(pid)
    return found


def make_client_key(folder):
    path = folder + "/id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
    return path


def accept_host_keys(h, ev):
    """An event hook that accepts every host key the harness asks about."""
    if ev["event"] == "connections://host-key":
        h.send("ssh_host_key_decide", {"progressKey": ev["payload"]["requestKey"], "accepted": True})


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def hand_over(path):
    """`path` and everything below it to TEST_USER, links themselves included."""
    pw = pwd.getpwnam(TEST_USER)
    for folder, dirs, files in os.walk(path):
        os.chown(folder, pw.pw_uid, pw.pw_gid)
        for name in dirs + files:
            os.lchown(os.path.join(folder, name), pw.pw_uid, pw.pw_gid)


def status_mib(pid, key):
    """A size line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(key)


def save_host(h, host_id, port, key):
    """A host of TEST_USER on 127.0.0.1:`port` with `key`, saved in the settings and known
    to the connection manager; its record for connection_ensure."""
    host = {"id": host_id, "name": host_id, "host": "127.0.0.1", "port": port, "username": TEST_USER,
            "auth": {"type": "key", "keyPath": key}}
    config = {"hosts": {"hosts": [host]}}
    h.ok("store_write", {"json": json.dumps(config)})
    h.ok("connections_initialize", {"config": config})
    return host
