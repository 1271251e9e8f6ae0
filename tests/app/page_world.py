"""The world of the page's end-to-end test: a private X server, session bus
and keyring, a loopback sshd (key and password logins), a small HTTP server
as a forward's target, and the program driven through WebDriver
(WebKitWebDriver, with the window's "--automation" switch). Every process
started here is stopped by its pid when the world closes."""

import contextlib
import fcntl
import http.server
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "py"))
from pallex_harness import pids_under  # noqa: E402

from selenium import webdriver
from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        StaleElementReferenceException, WebDriverException)
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.support.ui import WebDriverWait

TEST_USER = "pallex-test"
PASSWORD_FILE = "/var/lib/pallex-tests/sshd-user-password"
USER_LOCK = "/var/lib/pallex-tests/user.lock"
APP_ID = "com.pallex.app"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=10.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
        time.sleep(0.05)
    return False


def test_user_password():
    """The sshd tests' shared login, made once per machine (as the C++ fixture does)."""
    os.makedirs(os.path.dirname(PASSWORD_FILE), mode=0o700, exist_ok=True)
    with open(USER_LOCK, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        exists = subprocess.run(["id", TEST_USER], capture_output=True).returncode == 0
        password = ""
        if os.path.exists(PASSWORD_FILE):
            password = open(PASSWORD_FILE).read().strip()
        if not password or not exists:
            if not exists:
                subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", TEST_USER], check=True)
            alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
            password = "".join(secrets.choice(alphabet) for _ in range(24))
            subprocess.run(["chpasswd"], input=f"{TEST_USER}:{password}\n", text=True, check=True)
            tmp = PASSWORD_FILE + ".tmp"
            with open(tmp, "w") as f:
                f.write(password)
            os.replace(tmp, PASSWORD_FILE)
    os.makedirs("/run/sshd", exist_ok=True)
    return password


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class World:
    def __init__(self, exe, shots, init_scripts=None):
        self.exe = exe
        self.shots = shots
        # {name: script text}: init scripts the sshd's sessions see in
        # /etc/init.d (a private copy of the folder, bound over it in a mount
        # namespace of its own), so a service can be started without touching
        # the machine's services.
        self.init_scripts = init_scripts or {}
        self.work = tempfile.mkdtemp(prefix="pallex-page-e2e-")
        os.chmod(self.work, 0o755)
        self.procs = []
        self.driver = None
        self.http = None
        self.seed_config = None  # a settings document the program finds at start

    # ---- processes ----

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def close(self):
        if self.driver:
            with contextlib.suppress(Exception):
                self.driver.quit()
        if self.http:
            self.http.shutdown()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # The web view's helpers may still write their cache for a moment.
        for _ in range(3):
            try:
                shutil.rmtree(self.work)
                break
            except OSError:
                time.sleep(1)

    def start(self):
        self.password = test_user_password()
        self.start_sshd()
        self.start_http()
        self.start_display()
        self.start_bus_and_keyring()
        self.start_serial_pair()
        self.home = os.path.join(self.work, "home")
        self.data = os.path.join(self.home, "data", APP_ID)
        os.makedirs(self.data)
        if self.seed_config is not None:
            import json

            with open(os.path.join(self.data, "config.json"), "w") as f:
                json.dump(self.seed_config, f)
        os.makedirs(os.path.join(self.home, ".ssh"))
        with open(os.path.join(self.home, ".ssh", "config"), "w") as f:
            f.write(f"Host imported-box\n  HostName localhost\n  Port {self.sshd_port}\n  User {TEST_USER}\n  IdentityFile {self.key}\n")
        self.env.update(
            HOME=self.home,
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
        )
        self.env.pop("SSH_AUTH_SOCK", None)
        self.start_driver()

    def start_sshd(self):
        w = self.work
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{w}/host_key"], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{w}/id_ed25519"], check=True)
        os.chmod(f"{w}/id_ed25519", 0o600)
        shutil.copy(f"{w}/id_ed25519.pub", f"{w}/authorized_keys")
        os.chmod(f"{w}/authorized_keys", 0o644)
        self.key = f"{w}/id_ed25519"
        for _ in range(5):
            port = free_port()
            with open(f"{w}/sshd_config", "w") as f:
                f.write(
                    f"ListenAddress 127.0.0.1:{port}\nHostKey {w}/host_key\nPidFile none\n"
                    f"AuthorizedKeysFile {w}/authorized_keys\nStrictModes no\nUsePAM no\n"
                    "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    f"PermitRootLogin no\nAllowUsers {TEST_USER}\nAllowTcpForwarding yes\nLogLevel ERROR\n"
                    "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                )
            command = self.sshd_command(["/usr/sbin/sshd", "-D", "-f", f"{w}/sshd_config", "-E", f"{w}/sshd.log"])
            p = self.spawn(command)
            if wait_port(port, p):
                self.sshd_port = port
                self.sshd = p
                self.sshd_args = command
                return
            p.terminate()
            p.wait()
        raise RuntimeError("sshd did not start: " + open(f"{w}/sshd.log").read())

    def kill_sshd(self):
        """SIGKILL to the listening sshd and every process under it (its
        connections, their shells and SFTP servers), as a host that dies does."""
        # All are stopped before any is killed: a shell killed before its
        # session would let the session report the shell's end, and close its
        # channel in order, as a dying host never does.
        pids = pids_under(self.sshd.pid)
        for sig in (signal.SIGSTOP, signal.SIGKILL):
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, sig)
        self.sshd.wait()

    def restart_sshd(self):
        """The same sshd again on the same port (the port may linger a moment)."""
        for _ in range(100):
            p = self.spawn(self.sshd_args)
            if wait_port(self.sshd_port, p):
                self.sshd = p
                return
            if p.poll() is None:
                p.terminate()
            p.wait()
            time.sleep(0.1)
        raise RuntimeError("sshd did not come back: " + open(f"{self.work}/sshd.log").read())

    def sshd_command(self, sshd):
        if not self.init_scripts:
            return sshd
        folder = os.path.join(self.work, "init.d")
        shutil.copytree("/etc/init.d", folder, symlinks=True)
        for name, text in self.init_scripts.items():
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        # exec keeps the pid: stopping it stops sshd, and the namespace goes with it.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind "$0" /etc/init.d && exec "$@"', folder, *sshd]

    def start_http(self):
        root = os.path.join(self.work, "www")
        os.makedirs(root)
        self.http_body = "pallex-forward-" + secrets.token_hex(4)
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write(self.http_body)
        handler = lambda *a, **k: Quiet(*a, directory=root, **k)  # noqa: E731
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.http_port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def start_serial_pair(self):
        """Two joined pseudo-terminals: the page opens one as its serial port, the test talks on the other."""
        self.tty_a = os.path.join(self.work, "ttyA")
        self.tty_b = os.path.join(self.work, "ttyB")
        self.spawn(["socat", f"pty,raw,echo=0,link={self.tty_a}", f"pty,raw,echo=0,link={self.tty_b}"], stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not (os.path.exists(self.tty_a) and os.path.exists(self.tty_b)):
            if time.time() > deadline:
                raise RuntimeError("socat made no terminal pair")
            time.sleep(0.05)

    def primary(self, text=None, hold=8.0, selection="PRIMARY"):
        """An X selection (PRIMARY, or CLIPBOARD): read it, or own it with
        `text` for `hold` seconds (a helper process serves it)."""
        script = (
            "import sys, gi\n"
            "gi.require_version('Gtk', '3.0')\n"
            "from gi.repository import Gtk, Gdk, GLib\n"
            f"cb = Gtk.Clipboard.get(Gdk.SELECTION_{selection})\n"
            "if len(sys.argv) > 1:\n"
            "    cb.set_text(sys.argv[1], -1)\n"
            "    GLib.timeout_add(int(float(sys.argv[2]) * 1000), Gtk.main_quit)\n"
            "    print('owned', flush=True)\n"
            "    Gtk.main()\n"
            "else:\n"
            "    print(cb.wait_for_text() or '', end='')\n"
        )
        if text is None:
            return subprocess.run(["/usr/bin/python3", "-c", script], env=self.env, capture_output=True, text=True, timeout=10).stdout
        p = self.spawn(["/usr/bin/python3", "-c", script, text, str(hold)], env=self.env, stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        return p

    def x_middle_click(self, x, y):
        """A real middle click at screen point (x, y) through the X test
        extension (the driver's synthetic clicks do not paste PRIMARY)."""
        script = (
            "import ctypes, sys, time\n"
            "x11 = ctypes.CDLL('libX11.so.6'); xt = ctypes.CDLL('libXtst.so.6')\n"
            "x11.XOpenDisplay.restype = ctypes.c_void_p\n"
            "d = ctypes.c_void_p(x11.XOpenDisplay(None))\n"
            "xt.XTestFakeMotionEvent(d, -1, int(sys.argv[1]), int(sys.argv[2]), 0); x11.XFlush(d); time.sleep(0.1)\n"
            "xt.XTestFakeButtonEvent(d, 2, 1, 0); x11.XFlush(d); time.sleep(0.05)\n"
            "xt.XTestFakeButtonEvent(d, 2, 0, 0); x11.XFlush(d); time.sleep(0.05)\n"
            "x11.XCloseDisplay(d)\n"
        )
        subprocess.run(["/usr/bin/python3", "-c", script, str(int(x)), str(int(y))], env=self.env, check=True, timeout=10)

    def x_drag(self, x1, y1, x2, y2, steps=8):
        """A real drag with the left button from screen point (x1, y1) to
        (x2, y2) through the X test extension."""
        script = (
            "import ctypes, sys, time\n"
            "x11 = ctypes.CDLL('libX11.so.6'); xt = ctypes.CDLL('libXtst.so.6')\n"
            "x11.XOpenDisplay.restype = ctypes.c_void_p\n"
            "d = ctypes.c_void_p(x11.XOpenDisplay(None))\n"
            "x1, y1, x2, y2, n = (int(v) for v in sys.argv[1:6])\n"
            "xt.XTestFakeMotionEvent(d, -1, x1, y1, 0); x11.XFlush(d); time.sleep(0.1)\n"
            "xt.XTestFakeButtonEvent(d, 1, 1, 0); x11.XFlush(d); time.sleep(0.1)\n"
            "for i in range(1, n + 1):\n"
            "    xt.XTestFakeMotionEvent(d, -1, x1 + (x2 - x1) * i // n, y1 + (y2 - y1) * i // n, 0); x11.XFlush(d); time.sleep(0.05)\n"
            "xt.XTestFakeButtonEvent(d, 1, 0, 0); x11.XFlush(d); time.sleep(0.1)\n"
            "x11.XCloseDisplay(d)\n"
        )
        subprocess.run(["/usr/bin/python3", "-c", script, *(str(int(v)) for v in (x1, y1, x2, y2, steps))], env=self.env, check=True, timeout=10)

    def start_display(self):
        r, wfd = os.pipe()
        p = self.spawn(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError(f"Xvfb reported no display (exit {p.poll()})")
            number += chunk
        os.close(r)
        self.env = dict(os.environ)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def start_bus_and_keyring(self):
        run = os.path.join(self.work, "run")
        os.makedirs(run, mode=0o700)
        conf = os.path.join(self.work, "bus.conf")
        with open(conf, "w") as f:
            f.write(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f"<busconfig><type>session</type><listen>unix:dir={run}</listen>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n'
            )
        bus = self.spawn(["dbus-daemon", f"--config-file={conf}", "--nofork", "--print-address=1"], stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon printed no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env["XDG_RUNTIME_DIR"] = run
        kenv = dict(self.env, HOME=self.work, XDG_DATA_HOME=os.path.join(self.work, "keyring"))
        ring = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=kenv, text=True)
        ring.stdin.write("keyring-password")
        ring.stdin.close()
        deadline = time.time() + 10
        while time.time() < deadline:
            out = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
                capture_output=True, text=True, env=self.env,
            ).stdout
            if "true" in out:
                return
            time.sleep(0.1)
        raise RuntimeError("the keyring did not take its name")

    def start_driver(self):
        port = free_port()
        self.app_log = open(os.path.join(self.work, "app.log"), "w")
        driver = self.spawn(["WebKitWebDriver", f"--port={port}"], env=self.env, stdout=self.app_log, stderr=subprocess.STDOUT)
        if not wait_port(port, driver):
            raise RuntimeError("WebKitWebDriver did not start")
        self.driver_url = f"http://127.0.0.1:{port}"
        self.attach()

    def attach(self):
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.exe
        options.add_argument("--automation")
        caps = options.to_capabilities()
        caps["browserName"] = "Pallex"
        caps.pop("version", None)
        caps.pop("platform", None)
        self.driver = webdriver.Remote(command_executor=self.driver_url, desired_capabilities=caps)
        # Text that happens to name a file is typed, not uploaded.
        self.driver.file_detector = UselessFileDetector()
        # The page loaded before the session attached; a load under the
        # session's eyes is one it tracks to the end.
        self.driver.get("pallex://localhost/index.html")

    # ---- the page ----

    def wait(self, test, limit=20.0, what="condition"):
        try:
            # A node the page re-drew while it was being looked at is looked at again.
            return WebDriverWait(self.driver, limit, poll_frequency=0.1, ignored_exceptions=[StaleElementReferenceException]).until(lambda d: test())
        except Exception as e:
            raise AssertionError(f"timed out waiting for {what}") from e

    def css(self, selector):
        # Now and then the driver gets no readable answer from a lookup made
        # while the page re-draws ("Could not parse element info", an unknown
        # error); the same lookup asked again answers.
        for attempt in range(5):
            try:
                return self.driver.find_elements(By.CSS_SELECTOR, selector)
            except WebDriverException as e:
                if "Could not parse element info" not in (e.msg or "") or attempt == 4:
                    raise
                time.sleep(0.05)

    def one(self, selector, limit=20.0):
        return self.wait(lambda: (self.css(selector) or [None])[0], limit, selector)

    def click(self, selector, limit=20.0):
        """Clicks the first enabled match; a click that something covers
        for a moment (a closing dialog, a re-drawn row) is tried again."""

        def attempt():
            for el in self.css(selector):
                try:
                    if not el.is_enabled():
                        continue
                    el.click()
                    return el
                except (ElementClickInterceptedException, StaleElementReferenceException, ElementNotInteractableException):
                    return None
            return None

        return self.wait(attempt, limit, f"a click on {selector}")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def shot(self, name):
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, f"{name}.png")
        self.driver.save_screenshot(path)
        return path

    def config(self):
        import json

        with open(os.path.join(self.data, "config.json")) as f:
            return json.load(f)
