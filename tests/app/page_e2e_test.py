#!/usr/bin/python3
"""End-to-end test of the page in the real window, driven as a user drives it
(WebDriver through WebKitWebDriver): hosts with a key and with a password
against a loopback sshd, the host-key prompt, typing in SSH and local
shells, search, tabs and splits, a page reload that finds the same shells,
a local forward fetched through, a cast recorded and played back, and the
import of ~/.ssh/config. Screenshots of each main view at 1320x840 and at
960x600 go to the folder given as the second argument.

    page_e2e_test.py <pallex executable> <screenshot folder>
"""

import os
import re
import socket
import sys
import time
import traceback
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import Select
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_world import TEST_USER, World  # noqa: E402

SIZES = [(1320, 840), (960, 600)]
# A proxy profile as an older page saved it, its password in the clear.
SEEDED_PROXY_PASSWORD = "seeded-proxy-pw-" + os.urandom(4).hex()
SEED = {"settings": {"proxyProfiles": [{"id": "seeded", "kind": "http", "host": "127.0.0.1", "port": 3128, "username": "u", "password": SEEDED_PROXY_PASSWORD}]}}


class Run:
    def __init__(self, world):
        self.w = world
        self.failures = []

    def check(self, what, ok):
        print(("ok: " if ok else "FAILED: ") + what, flush=True)
        if not ok:
            self.failures.append(what)

    def settled(self, test, limit, what):
        """Whether `test` holds within `limit` seconds: for what the page
        shows a moment after the event it follows (a line xterm draws on its
        next frame, a dot the next snapshot turns)."""
        try:
            return bool(self.w.wait(test, limit, what))
        except AssertionError:
            return False

    # ---- helpers on the page ----

    def view(self, name):
        self.w.click(f'.activity [data-view="{name}"]')

    def fill(self, selector, text):
        # Clicked and emptied with the keyboard, as a user does: the driver's
        # clear() neither tells the page's state nor keeps the focus.
        # A form that renders again just after it mounts can take the focus
        # from under the keys: then the field is found and typed into again.
        for attempt in range(3):
            el = self.w.click(selector)
            old = el.get_property("value") or ""
            ActionChains(self.w.driver).send_keys(Keys.END + Keys.BACKSPACE * len(old) + str(text)).perform()
            try:
                self.w.wait(lambda: el.get_property("value") == str(text), 5, f"{selector} to read {text!r}")
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def shots(self, name):
        for width, height in SIZES:
            self.w.driver.set_window_size(width, height)
            time.sleep(0.4)
            self.w.shot(f"{name}-{width}x{height}")
        self.w.driver.set_window_size(*SIZES[0])
        time.sleep(0.2)

    def pane_ids(self, kind=None):
        sel = f'.tab-panel:not([hidden]) .pane[data-kind="{kind}"]' if kind else ".tab-panel:not([hidden]) .pane"
        return [e.get_dom_attribute("data-pane-id") for e in self.w.css(sel)]

    def screen(self, pane_id):
        rows = self.w.css(f'.pane[data-pane-id="{pane_id}"] .xterm-rows > div')
        return "\n".join((r.get_property("textContent") or "").replace("\xa0", " ") for r in rows)

    def type_in(self, pane_id, text):
        self.w.click(f'.pane[data-pane-id="{pane_id}"] .xterm-screen')
        ActionChains(self.w.driver).send_keys(text).perform()

    def wait_screen(self, pane_id, pattern, limit=20):
        rx = re.compile(pattern)
        return self.w.wait(lambda: rx.search(self.screen(pane_id)), limit, f"/{pattern}/ in pane {pane_id}")

    def shell_pid(self, pane_id, tag):
        self.type_in(pane_id, f"echo {tag}-$$\n")
        return self.wait_screen(pane_id, rf"(?m)^{tag}-(\d+)\s*$").group(1)

    def wait_online(self, limit=30):
        """The shown tab's first online pane, once its shell has prompted
        (input sent before the shell reads its terminal may be dropped)."""
        pane = self.w.wait(
            lambda: next((e.get_dom_attribute("data-pane-id") for e in self.w.css('.tab-panel:not([hidden]) .pane[data-status="online"]')), None),
            limit,
            "an online pane",
        )
        self.wait_screen(pane, r"\S", limit)
        return pane

    def add_host(self, name, auth, secret_or_key):
        self.view("connections")
        self.w.click('[data-testid="host-add"]')
        self.w.one('[data-testid="host-form"]')
        self.fill('input[name="name"]', name)
        self.fill('input[name="host"]', "127.0.0.1")
        self.fill('input[name="port"]', self.w.sshd_port)
        self.fill('input[name="username"]', TEST_USER)
        if auth == "password":
            self.w.click('[data-testid="host-form"] .segmented [data-value="password"]')
            self.fill('input[name="password"]', secret_or_key)
        else:
            self.fill('input[name="keyPath"]', secret_or_key)
        self.w.click('[data-testid="host-save"]')
        self.w.wait(lambda: not self.w.css('[data-testid="host-form"]'), 10, "the form to close")
        return self.host_row(name)

    def host_row(self, name):
        def find():
            for e in self.w.css(".host-row"):
                if name in e.find_element("css selector", ".host-name").get_property("textContent"):
                    return e.get_dom_attribute("data-host-id")
            return None

        return self.w.wait(find, 10, f"the row of {name}")

    def status_agrees(self, online):
        """The status bar counts as online exactly the hosts whose rows are green."""
        w = self.w
        self.view("connections")

        def counts():
            m = re.search(r"主机 (\d+)/(\d+) 在线", w.one('[data-testid="status-hosts"]').get_property("textContent") or "")
            rows = w.css(".host-row")
            green = sum(1 for e in rows if e.get_dom_attribute("data-state") == "online")
            return m and (int(m.group(1)), int(m.group(2)), green, len(rows))

        try:
            w.wait(lambda: (lambda c: c and c[0] == c[2] and c[1] == c[3] and online(c[2]))(counts()), 20, "the status bar to agree with the rows")
        except AssertionError:
            pass
        said, total, green, rows = counts() or (-1, -1, -1, -1)
        self.check(f"the status bar's {said}/{total} online agrees with {green} green of {rows} hosts", said == green and total == rows and online(green))

    def connect(self, host_id):
        self.view("connections")
        self.w.click(f'.host-row[data-host-id="{host_id}"] [data-testid="host-connect"]')

    # ---- the story ----

    def run(self):
        w = self.w
        w.wait(lambda: w.one(".shell").get_dom_attribute("data-started") == "1", 30, "the page to start")
        self.check("the page mounts and shows the connection center", bool(w.one('[data-testid="connection-center"]')))
        seeded = next(p for p in w.config()["settings"]["proxyProfiles"] if p["id"] == "seeded")
        self.check("a clear proxy password moves into the vault at start", "password" not in seeded and seeded.get("passwordId"))
        self.check("the moved proxy password is not in the settings file", SEEDED_PROXY_PASSWORD not in open(os.path.join(w.data, "config.json")).read())

        key_id = self.add_host("密钥主机", "key", w.key)
        pw_id = self.add_host("密码主机", "password", w.password)
        time.sleep(0.6)  # the document is written shortly after a change
        doc = w.config()
        saved = {h["id"]: h for h in doc["hosts"]["hosts"]}
        self.check("both hosts are saved through store_write", key_id in saved and pw_id in saved)
        self.check("the key host keeps its key path", saved.get(key_id, {}).get("auth", {}).get("keyPath") == w.key)
        self.check("the password host names a vault secret", saved.get(pw_id, {}).get("auth", {}).get("passwordId", "").startswith("host-"))
        self.check("the password is not in the settings file", w.password not in open(os.path.join(w.data, "config.json")).read())
        w.click(f'.host-row[data-host-id="{key_id}"]')
        self.shots("connections")

        # Host form (dialog) for the screenshots.
        w.click('[data-testid="host-edit"]')
        w.one('[data-testid="host-form"]')
        time.sleep(0.3)
        self.shots("host-form")
        w.driver.find_element("css selector", '[data-testid="host-form"] .dialog-head .icon-btn').click()

        # Key host: connect, accept the unknown key, type.
        self.connect(key_id)
        prompt = w.one('[data-testid="host-key-prompt"]', 30)
        self.check("an unknown host key is asked about", "未知的主机密钥" in prompt.text and "SHA256:" in prompt.text)
        self.shots("host-key")
        w.click('[data-testid="host-key-accept"]')
        ssh_pane = self.wait_online()
        self.type_in(ssh_pane, "echo pallex-$((6*7))\n")
        self.check("typing in the SSH shell shows its output", bool(self.wait_screen(ssh_pane, r"(?m)^pallex-42\s*$")))
        known = open(os.path.join(w.data, "known_hosts")).read()
        self.check("the accepted key is in known_hosts", f"[127.0.0.1]:{w.sshd_port}" in known)

        # Search in the scrollback.
        w.click('[data-testid="find-open"]')
        self.fill('[data-testid="terminal-search-input"]', "pallex-42")
        count = w.wait(lambda: re.search(r"(\d+)/(\d+)", w.one('[data-testid="terminal-search-count"]').text), 10, "a search count")
        self.check("search finds the text in the terminal", int(count.group(2)) >= 1)
        w.one('[data-testid="terminal-search-input"]').send_keys(Keys.ESCAPE)

        # Password host: its password comes from the vault.
        self.connect(pw_id)
        self.w.wait(lambda: len(self.w.css(".tab")) == 2, 10, "a second tab")
        pw_pane = self.wait_online()
        self.check("the password host's tab is a new pane", pw_pane != ssh_pane)
        self.type_in(pw_pane, "echo pw-$((5*5))\n")
        self.check("the password login's shell answers", bool(self.wait_screen(pw_pane, r"(?m)^pw-25\s*$")))
        ssh_pid = self.shell_pid(pw_pane, "sshpid")
        self.status_agrees(lambda green: green == 2)


        # A host reached through a jump host (the key host, on the same sshd).
        self.view("connections")
        w.click('[data-testid="host-add"]')
        self.fill('input[name="name"]', "jump-target")
        self.fill('input[name="host"]', "127.0.0.1")
        self.fill('input[name="port"]', w.sshd_port)
        self.fill('input[name="username"]', TEST_USER)
        self.fill('input[name="keyPath"]', w.key)
        Select(w.one('[data-testid="jump-chain"] select')).select_by_value(key_id)
        w.wait(lambda: "密钥主机" in (w.one('[data-testid="jump-chain"] ol').get_property("textContent") or ""), 5, "the first hop")
        w.click('[data-testid="host-save"]')
        jump_id = self.host_row("jump-target")
        self.check("the jump chain is saved", w.wait(lambda: next((h for h in w.config()["hosts"]["hosts"] if h["id"] == jump_id), {}).get("jumpChain") == [key_id], 5, "the saved chain"))
        self.connect(jump_id)
        jump_pane = self.wait_online(40)
        self.type_in(jump_pane, "echo hop-$((7*6))\n")
        self.check("a shell through the jump host answers", bool(self.wait_screen(jump_pane, r"(?m)^hop-42\s*$")))
        w.click('.tab.on [data-testid="tab-close"]')

        # A serial port (one end of a pseudo-terminal pair).
        self.view("connections")
        w.click('[data-testid="serial-open"]')
        w.one('[data-testid="serial-path"][data-listed="1"]')  # the system's ports are listed
        self.fill('[data-testid="serial-path"]', w.tty_a)
        w.click('[data-testid="serial-connect"]')
        serial_pane = w.wait(lambda: next((e.get_dom_attribute("data-pane-id") for e in w.css('.tab-panel:not([hidden]) .pane[data-kind="serial"][data-status="online"]')), None), 15, "the serial pane")
        fd = os.open(w.tty_b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            os.write(fd, b"hello-serial\r\n")
            self.check("what the port receives shows in its tab", bool(self.wait_screen(serial_pane, r"hello-serial")))
            self.type_in(serial_pane, "ping")
            got = b""
            deadline = time.time() + 10
            while b"ping" not in got and time.time() < deadline:
                try:
                    got += os.read(fd, 64)
                except BlockingIOError:
                    time.sleep(0.05)
            self.check("typing in the serial tab goes out on the port", b"ping" in got)
        finally:
            os.close(fd)
        w.click('.tab.on [data-testid="tab-close"]')

        # Local tabs: two new ones (button and shortcut), one closed again.
        tabs_before = len(w.css(".tab"))
        w.click('[data-testid="new-local-tab"]')
        local_a = self.wait_online()
        w.click('[data-testid="new-local-tab"]')
        w.wait(lambda: len(w.css(".tab")) == tabs_before + 2, 10, "the second local tab")
        local_b = self.wait_online()
        self.check("two local tabs opened", local_a != local_b)
        self.type_in(local_b, "echo local-$((1+1))\n")
        self.check("the local shell answers", bool(self.wait_screen(local_b, r"(?m)^local-2\s*$")))
        w.click('.tab.on [data-testid="tab-close"]')
        w.wait(lambda: len(w.css(".tab")) == tabs_before + 1, 10, "the tab to close")
        self.check("closing a tab removes it", len(w.css(".tab")) == tabs_before + 1)

        # Split the local tab and keep its shell's pid.
        w.click(f'.tab[data-tab-id] .tab-title')  # first tab
        w.click('.tab:last-of-type')
        self.wait_online()
        local_pid = self.shell_pid(local_a, "localpid")
        w.click('.tabstrip-tools [title="向右拆分"]')
        w.wait(lambda: len(self.pane_ids()) == 2, 10, "a split pane")
        w.wait(lambda: len(w.css('.tab-panel:not([hidden]) .pane[data-status="online"]')) == 2, 15, "both panes online")
        self.check("splitting gives a second pane in the tab", len(self.pane_ids("local")) == 2)
        self.shots("terminals")

        # Reload: the same shells come back.
        w.driver.refresh()
        w.wait(lambda: w.one(".shell").get_dom_attribute("data-started") == "1", 30, "the page to start again")
        w.wait(lambda: w.css('[data-testid="terminal-workspace"]') and len(w.css(".tab")) == tabs_before + 1, 20, "the restored tabs")
        self.check("after a reload the tabs are restored", len(w.css(".tab")) == tabs_before + 1)
        w.click('.tab:last-of-type')
        w.wait(lambda: len(w.css('.tab-panel:not([hidden]) .pane[data-status="online"]')) == 2, 20, "the split panes re-attached")
        self.check("the restored local shell still shows its output", bool(self.wait_screen(local_a, r"localpid-\d+")))
        self.check("the restored local pane is the same shell", self.shell_pid(local_a, "again") == local_pid)
        w.click(".tab:nth-of-type(2)")
        w.wait(lambda: w.css(f'.pane[data-pane-id="{pw_pane}"][data-status="online"]'), 30, "the SSH pane re-attached")
        self.check("the restored SSH pane is the same remote shell", self.shell_pid(pw_pane, "sshagain") == ssh_pid)

        # Session config: a local forward, started, fetched through, stopped.
        self.view("connections")
        w.click(f'.host-row[data-host-id="{key_id}"]')
        w.click('[data-testid="open-session-config"]')
        w.click('[data-testid="tunnel-add"]')
        listen = free_port()
        self.fill('[data-testid="tunnel-form"] input[name="bindPort"]', listen)
        self.fill('[data-testid="tunnel-form"] input[name="targetPort"]', w.http_port)
        w.click('[data-testid="tunnel-add-save"]')
        w.click('[data-testid="tunnel-start"]')
        w.wait(lambda: "运行中" in w.one('[data-testid="tunnel-state"]').text, 30, "the forward to run")
        body = urllib.request.urlopen(f"http://127.0.0.1:{listen}/hello.txt", timeout=10).read().decode()
        self.check("a fetch through the local forward reaches the target", body == w.http_body)
        self.shots("session-config")
        w.click('[data-testid="tunnel-stop"]')
        w.wait(lambda: "未运行" in w.one('[data-testid="tunnel-state"]').text, 30, "the forward to stop")
        self.check("the stopped forward no longer listens", refused(listen))
        tunnels = w.config()["settings"]["pluginSettings"]["pallex-tunnels"]["tunnels"]
        self.check("the forward rule is kept in the settings", any(t["bindPort"] == listen for t in tunnels))
        self.forward_bind_failed(key_id)

        # Quick connect with a wrong password: a readable error, then the
        # password prompt, and the shell.
        self.view("connections")
        w.click('[data-testid="quick-connect-open"]')
        self.fill('[data-testid="quick-target"]', f"{TEST_USER}@127.0.0.1:{w.sshd_port}")
        self.fill('[data-testid="quick-connect"] input[name="secret"]', "not-the-password")
        w.click('[data-testid="quick-connect-go"]')
        error = w.one('[data-testid="pane-error"]', 40)
        text = error.get_property("textContent") or ""
        self.check("a refused login reads as a sentence", "连接失败" in text and "服务器拒绝了密码" in text and "error.fallback" not in text)
        error.find_element("css selector", ".error-text .link").click()
        detail = w.one('[data-testid="pane-error"] .error-detail').get_property("textContent") or ""
        self.check(f"its details are the system's own text, without a code, and name no jump host for a direct login ({detail!r})", "password authentication failed" in detail and "error.fallback" not in detail and "jump hop" not in detail)
        self.shots("login-error")
        w.click('[data-testid="pane-enter-secret"]')
        self.fill('[data-testid="secret-input"]', w.password)
        w.click('[data-testid="secret-submit"]')
        quick_pane = self.wait_online(40)
        self.type_in(quick_pane, "echo quick-$((2+3))\n")
        self.check("the password prompt's secret logs in", bool(self.wait_screen(quick_pane, r"(?m)^quick-5\s*$")))
        w.click('.tab.on [data-testid="tab-close"]')
        # A port nobody listens on: the sentence says so, the details keep the system's words.
        self.view("connections")
        w.click('[data-testid="quick-connect-open"]')
        self.fill('[data-testid="quick-target"]', f"{TEST_USER}@127.0.0.1:{free_port()}")
        self.fill('[data-testid="quick-connect"] input[name="secret"]', w.password)
        w.click('[data-testid="quick-connect-go"]')
        error = w.one('[data-testid="pane-error"]', 40)
        said = error.find_element("css selector", ".error-text").get_property("textContent") or ""
        error.find_element("css selector", ".error-text .link").click()
        detail = w.one('[data-testid="pane-error"] .error-detail').get_property("textContent") or ""
        self.check(f"a refused connection reads as a sentence ({said!r}), its details without a code ({detail!r})", "连接被拒绝" in said and not re.search(r"[A-Za-z]{4,}", said) and "Connection refused" in detail and "error." not in detail)
        self.shots("connect-refused")
        w.click('.tab.on [data-testid="tab-close"]')

        # Edit, duplicate and delete a host.
        self.view("connections")
        w.click(f'.host-row[data-host-id="{key_id}"] [data-testid="host-menu"]')
        w.click('.menu [data-menu="duplicate"]')
        copy_id = self.host_row("密钥主机 (副本)")
        w.click(f'.host-row[data-host-id="{copy_id}"]')
        w.click('[data-testid="host-edit"]')
        self.fill('input[name="name"]', "副本改名")
        w.click('[data-testid="host-save"]')
        self.check("an edited host shows its new name", self.host_row("副本改名") == copy_id)
        w.click(f'.host-row[data-host-id="{copy_id}"] [data-testid="host-menu"]')
        w.click('.menu [data-menu="delete"]')
        w.click('[data-testid="confirm-delete-ok"]')
        w.wait(lambda: not w.css(f'.host-row[data-host-id="{copy_id}"]'), 10, "the deleted row to go")
        time.sleep(0.6)
        self.check("a deleted host leaves the settings", copy_id not in {h["id"] for h in w.config()["hosts"]["hosts"]})

        # Recording: a cast of the local shell, then played back.
        self.view("terminals")
        w.click(".tab:last-of-type")
        self.type_in(local_a, "clear\n")
        recording = lambda: bool(w.css(f'.pane[data-pane-id="{local_a}"] .pane-recording'))  # noqa: E731
        w.click('[data-testid="record-toggle"]')
        w.wait(recording, 10, "the recording mark")
        # What is typed after a click on the button goes to the terminal (Enter on the button would stop it).
        ActionChains(w.driver).send_keys("echo rec-$((3*3))\n").perform()
        self.check("keys typed after a click on the record button reach the terminal", bool(self.wait_screen(local_a, r"(?m)^rec-9\s*$")))
        self.check("and leave the recording on", recording())
        time.sleep(0.3)
        w.click('[data-testid="record-toggle"]')
        w.wait(lambda: not recording(), 10, "the recording to stop")
        # Stopped and started again at once (the same second, the same title): a file of its own.
        w.click('[data-testid="record-toggle"]')
        w.wait(recording, 10, "the quick recording")
        w.click('[data-testid="record-toggle"]')
        w.wait(lambda: not recording(), 10, "the quick recording to stop")
        w.click('[data-testid="record-toggle"]')
        w.wait(recording, 10, "the next recording")
        ActionChains(w.driver).send_keys("echo again-$((2*4))\n").perform()
        self.wait_screen(local_a, r"(?m)^again-8\s*$")
        time.sleep(0.3)
        w.click('[data-testid="record-toggle"]')
        w.wait(lambda: not recording(), 10, "the next recording to stop")
        casts = w.wait(lambda: (lambda c: c if len(c) >= 3 else None)([r for r in w.config().get("recordings", []) if r["format"] == "cast"]), 10, "the three recordings listed")
        latest, quick, first = casts[:3]
        self.check(f"recordings started in one second write files of their own ({os.path.basename(quick['path'])}, {os.path.basename(latest['path'])})", len({first["path"], quick["path"], latest["path"]}) == 3)
        self.check("no recording's file holds another's output", "again-8" not in open(quick["path"]).read() and "again-8" in open(latest["path"]).read())
        self.view("recordings")
        w.click(f'.rec-row[data-path="{first["path"]}"]')
        w.one('[data-testid="cast-player"]')
        cast_text = lambda: w.one('[data-testid="cast-screen"] .xterm-rows').get_property("textContent") or ""  # noqa: E731
        w.wait(lambda: "rec-9" in cast_text(), 20, "the cast to play")
        self.check("the recorded cast plays back its output", "rec-9" in cast_text())
        self.check("the cast file exists", os.path.getsize(first["path"]) > 0)
        self.shots("recordings")

        # Import from ~/.ssh/config.
        self.view("connections")
        w.click('[data-testid="import-open"]')
        dialog = w.one('[data-testid="import-dialog"]')
        w.wait(lambda: "imported-box" in (dialog.get_property("textContent") or ""), 10, "the imported entry")
        dialog.find_element("css selector", ".btn-primary").click()
        self.check("a host imported from ~/.ssh/config is listed", bool(self.host_row("imported-box")))

        # Settings, the palette, and a theme change for the screenshots.
        self.view("settings")
        w.one('[data-testid="settings"]')
        w.click('.settings-nav [data-page="Appearance"]')
        w.click('[data-theme-choice="light"]')
        w.wait(lambda: w.driver.find_element("css selector", "html").get_dom_attribute("data-theme") == "light", 5, "the light theme")
        self.shots("settings-light")
        w.click('[data-theme-choice="sepia"]')
        self.view("terminals")
        self.shots("terminals-sepia")
        self.view("settings")
        w.click('[data-theme-choice="dark"]')
        for page in ["Terminal", "Shortcut", "Network", "Keys"]:
            w.click(f'.settings-nav [data-page="{page}"]')
            w.one(f'.settings-page[data-page="{page}"] .spage')
            if page == "Network":
                typed = "typed-proxy-pw-" + os.urandom(4).hex()
                self.fill('[data-testid="proxy-password"]', typed)
                w.click('[data-testid="proxy-add"]')
                added = w.wait(lambda: [p for p in w.config()["settings"]["proxyProfiles"] if p["id"] != "seeded"], 10, "the new proxy profile to be saved")
                self.check("a typed proxy password is only named by its profile", added[0].get("passwordId") and "password" not in added[0])
                self.check("the typed proxy password is not in the settings file", typed not in open(os.path.join(w.data, "config.json")).read())
        self.shots("settings-keys")
        for page in ["Workspace", "Monitoring", "Recording", "FileTransfer", "ProcessServices", "Plugins", "Update", "About"]:
            w.click(f'.settings-nav [data-page="{page}"]')
            w.one(f'.settings-page[data-page="{page}"] .spage')
        self.check("all 13 settings pages load", not w.css(".module-failed"))
        w.click('[data-testid="open-palette"]')
        w.one('[data-testid="palette"] input').send_keys("终端")
        w.wait(lambda: w.css('[data-testid="palette"] li[data-action]'), 5, "palette entries")
        self.shots("palette")
        w.one('[data-testid="palette"] input').send_keys(Keys.ESCAPE)

        self.reconnect_after_drop(key_id, pw_id)

        # Pointer and key actions come last: the driver's input state may
        # linger into typing that follows them. Linux selections (a
        # double-clicked word becomes the PRIMARY selection, a middle click
        # pastes PRIMARY), the terminal's own menu (in the page's language),
        # an image of the screen, a keyboard shortcut.
        self.view("terminals")
        sel_pane = self.wait_online()
        self.type_in(sel_pane, "clear; echo primary-word-xyz\n")
        self.wait_screen(sel_pane, r"(?m)^primary-word-xyz\s*$")
        row = next(r for r in w.css(f'.pane[data-pane-id="{sel_pane}"] .xterm-rows > div') if (r.get_property("textContent") or "").strip() == "primary-word-xyz")
        ActionChains(w.driver).move_to_element_with_offset(row, -row.rect["width"] / 2 + 30, 0).double_click().perform()
        self.check("a double-clicked word is the PRIMARY selection", w.wait(lambda: w.primary() == "primary-word-xyz", 10, "PRIMARY"))
        ActionChains(w.driver).context_click(w.one(f'.pane[data-pane-id="{sel_pane}"] .xterm-screen')).perform()
        w.click('.menu [data-menu="copy"]')
        self.check("the menu's copy puts the selection on the clipboard", w.wait(lambda: w.primary(selection="CLIPBOARD") == "primary-word-xyz", 10, "CLIPBOARD"))
        w.primary("echo pasted-$((4*4))")
        pos, box = w.driver.get_window_position(), w.one(f'.pane[data-pane-id="{sel_pane}"] .xterm-screen').rect
        w.x_middle_click(pos["x"] + box["x"] + box["width"] / 2, pos["y"] + box["y"] + box["height"] / 2)
        self.check("a middle click pastes PRIMARY", bool(self.wait_screen(sel_pane, r"echo pasted-\$\(\(4\*4\)\)")))

        self.paste_once()

        ActionChains(w.driver).context_click(w.one(f'.pane[data-pane-id="{sel_pane}"] .xterm-screen')).perform()
        menu = w.one(".menu")
        self.check("right-click opens the page's own menu", "复制" in (menu.get_property("textContent") or ""))
        w.click('.menu [data-menu="image-copy"]')
        w.wait(lambda: any("终端图像已复制" in (e.get_property("textContent") or "") for e in w.css('[data-testid="toast"]')), 15, "the image toast")
        self.check("the terminal's image goes to the clipboard", True)

        tabs_now = len(w.css(".tab"))
        ActionChains(w.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("t").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        w.wait(lambda: len(w.css(".tab")) == tabs_now + 1, 10, "the shortcut's tab")
        self.check("Ctrl+Shift+T opens a local tab", bool(self.wait_online()))
        self.tab_overflow()

    def tab_overflow(self):
        """Nine tabs and more: the shown tab is always in view, clear of the
        strip's buttons, at both sizes, and a list of every tab picks one."""
        w = self.w
        while len(w.css(".tab")) < 9:
            before = len(w.css(".tab"))
            w.click('[data-testid="new-local-tab"]')
            w.wait(lambda: len(w.css(".tab")) == before + 1, 10, "one more tab")
        shown = lambda: w.js(  # noqa: E731
            "const s = document.querySelector('.tabs-scroll').getBoundingClientRect();"
            "const a = document.querySelector('.tab.on').getBoundingClientRect();"
            "const tools = document.querySelector('.tabstrip-tools').getBoundingClientRect();"
            "return a.left >= s.left - 1 && a.right <= s.right + 1 && a.right <= tools.left + 1;"
        )
        for width, height in SIZES:
            w.driver.set_window_size(width, height)
            w.wait(shown, 5, f"the shown tab in view at {width}x{height}")
            self.check(f"at {width}x{height} the shown last tab is in view, clear of the buttons", shown())
        self.shots("tabs-many")
        w.driver.set_window_size(*SIZES[1])
        first = w.css(".tab")[0].get_dom_attribute("data-tab-id")
        w.click('[data-testid="tabs-overflow"]')
        w.click(f'.menu [data-menu="tab-{first}"]')
        w.wait(lambda: w.one(".tab.on").get_dom_attribute("data-tab-id") == first, 5, "the first tab to show")
        self.check("the list of tabs shows the first one, in view", bool(w.wait(shown, 5, "the first tab in view")))
        w.driver.set_window_size(*SIZES[0])


    def reconnect_after_drop(self, host_id, files_host_id):
        """The sshd dies under a terminal of one host and the file workspace of
        another (their supervisors apart, so neither reconnect wakes the
        other): the pane says the connection was lost and offers a reconnect,
        the file tab's dot leaves green; once the sshd is back the pane gets a
        working shell again (by Enter, or by the host's own next attempt) and
        the file pane lists again. A remote shell that ended by itself stays
        ended until Enter opens a new one in its place. The pane is the first
        tab's, whose channel the backend replaced while it was hidden (its
        connections were rebuilt after settings changes): it follows the new
        one."""
        w = self.w
        self.view("files")
        w.click(f'[data-testid="files-open-host"][data-host-id="{files_host_id}"]')
        remote = '[data-testid="pane-remote"]'
        w.wait(lambda: w.one(remote).get_dom_attribute("data-path") and w.one(remote).get_dom_attribute("data-loading") == "0", 30, "the remote pane")
        dot = lambda: w.one(f'.files-tab[data-host-id="{files_host_id}"]').get_dom_attribute("data-state")  # noqa: E731
        self.check("the host's file tab is green while connected", dot() == "online")
        self.view("terminals")
        w.click(".tab:first-of-type")
        pane = self.wait_online()
        w.kill_sshd()
        w.wait(lambda: w.css(f'.pane[data-pane-id="{pane}"] [data-testid="pane-reconnect"]'), 20, "the reconnect offer")
        said = lambda: (lambda text: "连接已断开" in text and "按 Enter 重新连接" in text and "代码 -1" not in text)(self.screen(pane))  # noqa: E731
        lost = self.settled(said, 5, "the pane's connection-lost line")
        self.check(f"a dropped pane says its connection was lost{'' if lost else ' (it shows ' + repr(self.screen(pane)[-300:]) + ')'}", lost)
        self.shots("pane-connection-lost")
        self.status_agrees(lambda green: green == 0)
        self.view("files")
        w.wait(lambda: dot() != "online", 20, "the file tab's dot to leave green")
        self.check(f"the file tab's dot follows the dropped connection ({dot()})", dot() in ("error", "offline", "connecting") and w.css('[data-testid="files-connection-lost"]'))
        self.shots("files-connection-lost")
        w.restart_sshd()
        # The pane comes back: by Enter, or by itself if the host's own next attempt is quicker.
        self.view("terminals")
        w.click(f'.pane[data-pane-id="{pane}"] .xterm-screen')
        ActionChains(w.driver).send_keys(Keys.ENTER).perform()
        online = lambda: next((e.get_dom_attribute("data-pane-id") for e in w.css('.tab-panel:not([hidden]) .pane[data-kind="ssh"][data-status="online"]')), None)  # noqa: E731
        again = w.wait(online, 40, "a shell in the pane's place")
        self.type_in(again, "echo back-$((20+22))\n")
        self.check("the dropped pane has a working shell again, below its old screen", bool(self.wait_screen(again, r"(?m)^back-42\s*$")) and "连接已断开" in self.screen(again))
        # A shell that ended by itself stays ended; Enter opens a new one in its place.
        self.type_in(again, "exit\n")
        w.wait(lambda: w.css(f'.pane[data-pane-id="{again}"] [data-testid="pane-reconnect"]'), 20, "the ended shell's reconnect")
        self.check("an ended remote shell says so", "代码 0" in (w.one(f'.pane[data-pane-id="{again}"] [data-testid="pane-ended"]').get_property("textContent") or ""))
        ActionChains(w.driver).send_keys(Keys.ENTER).perform()
        fresh = w.wait(lambda: (lambda p: p if p and p != again else None)(online()), 40, "a new shell for the ended one")
        self.type_in(fresh, "echo fresh-$((2*21))\n")
        self.check("Enter in an ended pane opens a new shell in its place", bool(self.wait_screen(fresh, r"(?m)^fresh-42\s*$")))
        # The pane's button does the same.
        self.type_in(fresh, "exit\n")
        w.click(f'.pane[data-pane-id="{fresh}"] [data-testid="pane-reconnect"]')
        clicked = w.wait(lambda: (lambda p: p if p and p != fresh else None)(online()), 40, "a new shell by the button")
        self.type_in(clicked, "echo button-$((6*7))\n")
        self.check("the pane's reconnect button opens a new shell in its place", bool(self.wait_screen(clicked, r"(?m)^button-42\s*$")))
        # The file pane: its reconnect (or the host's own next attempt) lists the folder through a new session.
        self.view("files")
        if w.css('[data-testid="files-connection-lost"]'):
            w.click(f'{remote} [data-testid="files-reconnect"]')
        w.wait(lambda: not w.css('[data-testid="files-connection-lost"]') and w.one(remote).get_dom_attribute("data-loading") == "0", 40, "the file pane to reconnect")
        listed = w.one(f"{remote} .fpane-body").get_property("textContent") or ""
        self.check(f"the file pane lists the folder again ({listed!r})", not w.css(f"{remote} .error-text") and (bool(w.css(f"{remote} .frow")) or "此文件夹是空的" in listed))
        green = self.settled(lambda: dot() == "online", 20, "the file tab's dot to turn green")
        self.check(f"and the tab's dot is green again ({dot()})", green)

    def forward_bind_failed(self, host_id):
        """A forward whose port another program holds reads failed, with its
        reason, and is not listed as running; a retry once the port is free
        starts it."""
        w = self.w
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        w.click('[data-testid="tunnel-add"]')
        self.fill('[data-testid="tunnel-form"] input[name="bindPort"]', busy)
        self.fill('[data-testid="tunnel-form"] input[name="targetPort"]', w.http_port)
        w.click('[data-testid="tunnel-add-save"]')
        row = ".tunnels li:last-child"
        w.click(f'{row} [data-testid="tunnel-start"]')
        w.wait(lambda: w.one(row).get_dom_attribute("data-state") == "failed", 30, "the forward to fail")
        text = w.one(row).get_property("textContent") or ""
        self.check(f"a forward whose port is taken reads failed with its reason ({text!r})", "监听失败" in text and "端口无法监听" in text and "运行中" not in text)
        self.check("a failed forward offers a retry", bool(w.css(f'{row} [data-testid="tunnel-retry"]')))
        self.shots("forward-failed")
        w.one('[data-testid="session-config"]').find_element("css selector", ".dialog-head .icon-btn").click()
        failed = w.one('[data-testid="host-forwards-failed"]')
        self.check("the host panel lists it apart from the running forwards", f":{busy}" in (failed.get_property("textContent") or "") and not w.css('[data-testid="host-forwards-running"]'))
        taken.close()
        w.click('[data-testid="open-session-config"]')
        w.click(f'{row} [data-testid="tunnel-retry"]')
        w.wait(lambda: w.one(row).get_dom_attribute("data-state") == "running", 30, "the retried forward to run")
        body = urllib.request.urlopen(f"http://127.0.0.1:{busy}/hello.txt", timeout=10).read().decode()
        self.check("the retry starts it once the port is free", body == w.http_body)
        w.click(f'{row} [data-testid="tunnel-stop"]')
        w.wait(lambda: w.one(row).get_dom_attribute("data-state") == "stopped", 30, "the forward to stop")
        w.one('[data-testid="session-config"]').find_element("css selector", ".dialog-head .icon-btn").click()

    def paste_once(self):
        """Every paste path runs a copied line once: dash has no bracketed
        paste, so each run of the line adds one line to a file."""
        w = self.w
        tabs_now = len(w.css(".tab"))
        back = w.one(".tab.on").get_dom_attribute("data-tab-id")
        w.click('[data-testid="choose-shell"]')
        # The shell list names each shell once (a merged /usr has /bin/sh and /usr/bin/sh), sorted by name.
        entries = w.wait(lambda: w.css(".menu [data-menu]"), 5, "the shell list")
        names = [re.sub(r" \(.*\)$", "", e.get_property("textContent") or "") for e in entries]
        self.check(f"the shell list names each shell once, sorted ({names})", len(names) >= 2 and len(set(names)) == len(names) and names == sorted(names))
        w.wait(lambda: w.js("const b = [...document.querySelectorAll('.menu [data-menu]')].find((e) => /^dash /.test(e.textContent)); if (b) b.click(); return !!b;"), 5, "dash in the shell list")
        w.wait(lambda: len(w.css(".tab")) == tabs_now + 1, 10, "the dash tab")
        pane = self.wait_online()
        count = os.path.join(w.work, "paste-count")
        line = f"echo run >> {count}\n"
        runs = lambda: open(count).read().count("run") if os.path.exists(count) else 0  # noqa: E731
        screen = w.one(f'.pane[data-pane-id="{pane}"] .xterm-screen')
        box = screen.rect

        def pasted(how, expected, act):
            act()
            w.wait(lambda: runs() >= expected, 10, f"the run pasted by {how}")
            time.sleep(0.6)  # a second or third paste would have come by now
            self.check(f"{how} pastes once ({runs() - expected + 1} runs)", runs() == expected)

        w.primary(line, hold=20, selection="CLIPBOARD")
        w.click(f'.pane[data-pane-id="{pane}"] .xterm-screen')
        pasted("Ctrl+Shift+V", 1, lambda: ActionChains(w.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("v").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform())
        pasted("Shift+Insert", 2, lambda: ActionChains(w.driver).key_down(Keys.SHIFT).send_keys(Keys.INSERT).key_up(Keys.SHIFT).perform())

        def menu_paste():
            ActionChains(w.driver).context_click(screen).perform()
            w.click('.menu [data-menu="paste"]')

        pasted("the menu's paste", 3, menu_paste)
        w.primary(line, hold=8)
        pos = w.driver.get_window_position()
        pasted("a middle click", 4, lambda: w.x_middle_click(pos["x"] + box["x"] + box["width"] / 2, pos["y"] + box["y"] + box["height"] / 2))
        # A shell that asks for bracketed paste gets the text between the brackets.
        # (The driver types "?" as "/": it is written in octal.)
        self.type_in(pane, "clear; printf '\\033[\\0772004h'; cat -v")
        time.sleep(0.3)
        ActionChains(w.driver).send_keys(Keys.RETURN).perform()
        w.primary("bracket-me", hold=8, selection="CLIPBOARD")
        ActionChains(w.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("v").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        self.check("a paste is bracketed when the shell asks", bool(self.wait_screen(pane, r"\^\[\[200~bracket-me\^\[\[201~")))
        w.click('.tab.on [data-testid="tab-close"]')
        w.click(f'.tab[data-tab-id="{back}"]')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True


def main():
    exe, shots = sys.argv[1], sys.argv[2]
    world = World(exe, shots)
    world.seed_config = SEED
    run = Run(world)
    started = time.time()
    try:
        world.start()
        run.run()
    except Exception:
        traceback.print_exc()
        run.failures.append("the run stopped early")
        if world.driver:
            try:
                print("failure screenshot:", world.shot(f"failure-{int(time.time())}"))
            except Exception:
                pass
        try:
            print("--- program output\n" + open(os.path.join(world.work, "app.log")).read()[-6000:])
        except OSError:
            pass
    finally:
        world.close()
    print(f"page end-to-end: {len(run.failures)} failed in {time.time() - started:.0f} s", flush=True)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
