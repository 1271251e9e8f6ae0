#!/usr/bin/python3
"""End-to-end test of the page's file and host tools in the real window,
driven as a user drives it (WebDriver through WebKitWebDriver), against a
loopback sshd: the two-pane file workspace (browse both sides, breadcrumbs,
sort, hidden files, create, rename, chmod, delete with progress, search, a
folder of 10,000 entries), transfers (an upload by a drop, a download by the
menu, a conflict answered with "keep both", a transfer slowed by a rate
limit paused and resumed, one that waits while the sshd is dead and
finishes once it is back), compare and a sync rule (its runs, conflicts,
rescan and pause), previews (highlighted
text, a file of the host, CSV, an image, docx, xlsx), the built-in editor and an external editor
command, the process list with a kill, a service started (an init script the
sshd's sessions see in a private /etc/init.d), a cron job added and switched
off, and the monitor bookmarks. Screenshots of each view at 1320x840 and at
960x600 go to the folder given as the second argument.

    page_tools_e2e_test.py <pallex executable> <screenshot folder>
"""

import base64
import hashlib
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import time
import traceback
import zipfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_world import TEST_USER, World  # noqa: E402
from page_e2e_test import Run  # noqa: E402

SERVICE = f"pallex-e2e-{os.getpid()}"
SERVICE_MARK = f"/tmp/{SERVICE}.started"
SERVICE_SCRIPT = f"""#!/bin/sh
case "$1" in
  start) echo started > {SERVICE_MARK}; echo "starting {SERVICE}" ;;
  stop) rm -f {SERVICE_MARK} ;;
  restart) echo restarted > {SERVICE_MARK} ;;
  status) [ -f {SERVICE_MARK} ] ;;
  *) echo "usage: $0 start|stop|restart|status"; exit 3 ;;
esac
"""
MANY = 10000
OLD_MTIME = 1577880000  # 2020-01-01 12:00 UTC
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAGUlEQVR4nGP8z4AdMOGQGJUYlRiVGEISAEvBAQ/BjNpEAAAAAElFTkSuQmCC"
)


def txt(el):
    return el.get_property("textContent") or ""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_docx(path, text):
    """The smallest Word document: one paragraph."""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml", f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:body></w:document>')


def write_xlsx(path, rows):
    """The smallest workbook: one sheet of inline strings."""
    cells = "".join(
        f'<row r="{r + 1}">' + "".join(f'<c r="{chr(65 + c)}{r + 1}" t="inlineStr"><is><t>{v}</t></is></c>' for c, v in enumerate(row)) + "</row>"
        for r, row in enumerate(rows)
    )
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="数据" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>{cells}</sheetData></worksheet>')


class ToolsRun(Run):
    def __init__(self, world):
        super().__init__(world)
        self.remote_root = None
        self.sleeper = None

    # ---- the two trees ----

    def make_trees(self):
        w = self.w
        user = pwd.getpwnam(TEST_USER)
        self.remote_root = os.path.join(user.pw_dir, f"pallex-e2e-{secrets.token_hex(4)}")
        r = self.remote_root
        os.makedirs(f"{r}/docs/deep")
        os.makedirs(f"{r}/many")
        with open(f"{r}/docs/readme.md", "w") as f:
            f.write("# read me\n")
        with open(f"{r}/docs/deep/old.txt", "w") as f:
            f.write("old\n")
        with open(f"{r}/notes.txt", "w") as f:
            f.write("remote notes\n")
        with open(f"{r}/.hidden-file", "w") as f:
            f.write("hidden\n")
        with open(f"{r}/big.bin", "wb") as f:
            f.write(b"\0" * 50000)
        for i in range(MANY):
            open(f"{r}/many/entry-{i:05d}.txt", "w").close()
        for dirpath, dirnames, filenames in os.walk(r):
            os.chown(dirpath, user.pw_uid, user.pw_gid)
            for name in filenames:
                os.chown(os.path.join(dirpath, name), user.pw_uid, user.pw_gid)
        self.local_root = os.path.join(w.home, "local-files")
        l = self.local_root
        os.makedirs(f"{l}/sub")
        with open(f"{l}/hello.py", "w") as f:
            f.write("def greet(name):\n    return f'hello {name}'\n\nprint(greet('pallex'))\n")
        with open(f"{l}/table.csv", "w") as f:
            f.write("name,size,kind\n" + "".join(f"row-{i},{i * 10},file\n" for i in range(200)))
        with open(f"{l}/pixel.png", "wb") as f:
            f.write(PNG)
        write_docx(f"{l}/report.docx", "docx-preview-text")
        write_xlsx(f"{l}/sheet.xlsx", [["城市", "人口"], ["杭州", "1200"], ["宁波", "950"]])
        with open(f"{l}/edit-me.txt", "w") as f:
            f.write("first line\n")
        for name in ("slow.bin", "through-restart.bin"):
            with open(f"{l}/{name}", "wb") as f:
                f.write(os.urandom(1500000))
        os.makedirs(f"{l}/batch")
        for name in ("one.txt", "two.txt"):
            with open(f"{l}/batch/{name}", "w") as f:
                f.write(name)
        # Sources with a time of their own, which their copies keep.
        os.utime(f"{l}/hello.py", (OLD_MTIME, OLD_MTIME))
        os.utime(f"{r}/notes.txt", (OLD_MTIME + 60, OLD_MTIME + 60))

    # ---- helpers ----

    def shots(self, name):
        # Toasts of earlier steps would cover what the picture is about.
        self.w.js("document.querySelectorAll('[data-testid=\"toast\"] .icon-btn').forEach((b) => b.click())")
        time.sleep(0.2)
        super().shots(name)

    def pane(self, side):
        return f'[data-testid="pane-{side}"]'

    def rows(self, side):
        return self.w.js("return [...document.querySelectorAll(arguments[0])].map((e) => e.dataset.path)", f"{self.pane(side)} .frow")

    def wait_path(self, side, path, limit=20):
        self.w.wait(lambda: self.w.one(self.pane(side)).get_dom_attribute("data-path") == path and self.w.one(self.pane(side)).get_dom_attribute("data-loading") == "0", limit, f"the {side} pane at {path}")

    def row(self, side, path):
        return f'{self.pane(side)} .frow[data-path="{path}"]'

    def open_row(self, side, path):
        el = self.w.one(self.row(side, path))
        ActionChains(self.w.driver).double_click(el).perform()

    def row_menu(self, side, path, item):
        el = self.w.one(self.row(side, path))
        ActionChains(self.w.driver).context_click(el).perform()
        self.w.click(f'.menu [data-menu="{item}"]')

    def real_drop(self, side, path, onto):
        """Drags a row of one pane onto the other with the real mouse (the X test extension)."""
        w = self.w
        pos = w.driver.get_window_position()
        row = w.one(self.row(side, path)).rect
        body = w.one(f'{self.pane(onto)} .fpane-body').rect
        w.x_drag(pos["x"] + row["x"] + 50, pos["y"] + row["y"] + row["height"] / 2, pos["x"] + body["x"] + body["width"] / 2, pos["y"] + body["y"] + body["height"] - 20, steps=16)

    def drop(self, side, path, onto):
        """Drags a row of one pane onto the other pane (the events a drag sends)."""
        self.w.js(
            """
            const [src, dst] = arguments;
            const dt = new DataTransfer();
            src.dispatchEvent(new DragEvent("dragstart", {bubbles: true, dataTransfer: dt}));
            dst.dispatchEvent(new DragEvent("dragover", {bubbles: true, cancelable: true, dataTransfer: dt}));
            dst.dispatchEvent(new DragEvent("drop", {bubbles: true, cancelable: true, dataTransfer: dt}));
            """,
            self.w.one(self.row(side, path)),
            self.w.one(f'{self.pane(onto)} .fpane-body'),
        )

    def transfer_row(self, name):
        """The newest row of the queue for a file of that name (the list puts new ones first)."""
        return self.w.js("return [...document.querySelectorAll('[data-transfer-id]')].find((e) => e.querySelector('.tq-name').textContent === arguments[0]) || null", name)

    def wait_transfer(self, name, state, limit=30):
        row = lambda: self.transfer_row(name)  # noqa: E731
        self.w.wait(lambda: row() is not None and row().get_dom_attribute("data-state") == state, limit, f"the transfer of {name} to be {state}")

    def transfer_button(self, name, action):
        self.w.js("arguments[0].querySelector(`[data-testid='transfer-${arguments[1]}']`).click()", self.transfer_row(name), action)

    def queue_count(self):
        """How many rows the transfer queue lists (it is unfolded for the count and left as it was)."""
        w = self.w
        folded = w.one('[data-testid="transfer-queue"]').get_dom_attribute("data-open") != "1"
        if folded:
            w.click('[data-testid="transfer-queue-toggle"]')
        rows = w.css('[data-testid="transfer-rows"]')
        count = int(rows[0].get_dom_attribute("data-count")) if rows else 0
        if folded:
            w.click('[data-testid="transfer-queue-toggle"]')
        return count

    def edit_and_save(self, side, path, text):
        """Opens the file in the built-in editor, types `text` at its end and saves."""
        w = self.w
        self.open_row(side, path)
        w.click('[data-testid="preview-edit"]')
        area = w.one('[data-testid="editor-area"]', 15)
        area.click()
        w.js("arguments[0].setSelectionRange(arguments[0].value.length, arguments[0].value.length)", area)
        ActionChains(w.driver).send_keys(text).perform()
        w.click('[data-testid="editor-save"]')

    def set_rate_limit(self, kib):
        w = self.w
        w.click('[data-testid="transfer-limits"]')
        self.set_value('[data-testid="limit-rate"]', str(kib))
        w.click('[data-testid="transfer-limits-save"]')
        w.wait(lambda: not w.css('[data-testid="transfer-limits-dialog"]'), 10, "the limits dialog to close")

    def answer(self, text):
        self.fill('[data-testid="prompt-input"]', text)
        self.w.click('[data-testid="prompt-ok"]')
        self.w.wait(lambda: not self.w.css('[data-testid="files-name-dialog"]'), 10, "the name dialog to close")

    def set_value(self, selector, text):
        """A text with characters the driver types unreliably (shifted ones)
        set as the field's value, with the input event a typed change sends."""
        el = self.w.one(selector)
        self.w.js(
            "const [el, text] = arguments; const proto = Object.getPrototypeOf(el);"
            "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);"
            "el.dispatchEvent(new Event('input', {bubbles: true}));",
            el,
            text,
        )
        self.w.wait(lambda: el.get_property("value") == text, 5, f"{selector} to read {text!r}")

    def toast_with(self, text, limit=15):
        return self.w.wait(lambda: next((e for e in self.w.css('[data-testid="toast"]') if text in (e.get_property("textContent") or "")), None), limit, f"a toast with {text!r}")

    def until(self, test, limit=15, what="condition"):
        deadline = time.time() + limit
        while time.time() < deadline:
            if test():
                return True
            time.sleep(0.1)
        return False

    # ---- compare and sync rules ----

    def compare_and_rule(self, host_id, l, r):
        w = self.w
        # The compare starts from the two folders the panes show.
        w.click('[data-testid="files-compare"]')
        w.one('[data-testid="compare-panel"]')
        self.check("the compare panel has the panes' folders", w.one('[data-testid="compare-local"]').get_property("value") == l and w.one('[data-testid="compare-remote"]').get_property("value") == r)
        self.fill('[data-testid="compare-excludes"]', "many/")
        w.click('[data-testid="compare-run"]')
        w.one('[data-testid="compare-plan"]', 30)
        plan = dict(w.js("return [...document.querySelectorAll('[data-testid=\"plan-row\"]')].map((e) => [e.dataset.path, e.dataset.action])"))
        self.check(f"the plan lists the local files to upload and the remote-only ones as skipped ({len(plan)} paths)", plan.get("table.csv") == "new" and plan.get("sub") == "mkdir" and plan.get("big.bin") == "skipped")
        self.check("an excluded folder takes no part in the plan", not any(p == "many" or p.startswith("many/") for p in plan))
        self.check(f"a file just uploaded compares as unchanged ({plan.get('hello.py')})", plan.get("hello.py") in (None, "unchanged"))
        self.shots("sync-compare")
        # The apply: its results, or the backend's "not available yet" until it is built.
        w.click('[data-testid="plan-apply"]')
        w.wait(lambda: w.css('[data-testid="apply-results"]') or w.css('.plan-foot .error-text'), 60, "the apply to end")
        if w.css('.plan-foot .error-text'):
            self.check("an apply the backend does not offer yet says so", "尚不可用" in txt(w.one('.plan-foot .error-text')))
        else:
            self.check("the apply copies the selected new file", os.path.exists(f"{r}/table.csv"))
        self.shots("sync-applied")

        # A rule from the compare: refused by the backend first, then saved and listed.
        w.click('[data-testid="compare-save-rule"]')
        w.one('[data-testid="rule-editor"]')
        self.fill('[data-testid="rule-name"]', "e2e-rule")
        self.fill('[data-testid="rule-interval"]', "1")
        w.click('[data-testid="rule-save"]')
        err = w.one('[data-testid="rule-error"]', 10)
        self.check("the backend's refusal of a rule shows in the editor", "2–3600" in txt(err))
        self.shots("sync-rule-editor")
        # Saved with a short interval, the rule runs at once and then every two seconds.
        self.fill('[data-testid="rule-interval"]', "2")
        w.click('[data-testid="rule-save"]')
        w.wait(lambda: not w.css('[data-testid="rule-editor"]'), 10, "the rule editor to close")
        w.click('[data-testid="files-sync-rules"]')
        row = w.one('[data-testid="rule-row"]', 10)
        self.check("the saved rule is listed with its status", "e2e-rule" in txt(row) and txt(w.one('[data-testid="rule-status"]')) != "")
        rule_id = row.get_dom_attribute("data-rule-id")
        rule = f'[data-rule-id="{rule_id}"]'
        status = lambda: w.one(rule).get_dom_attribute("data-status")  # noqa: E731
        settled = ("watching", "waiting", "conflict")
        w.wait(lambda: "上次运行" in txt(w.one(f'{rule} [data-testid="rule-last"]')) and status() in settled, 60, "the rule's first run to end")
        # Without a baseline, a file only on the host is a conflict of an upload-only rule: neither copy is touched.
        self.check(f"the rule's first run ends with its conflicts listed ({status()})", status() == "conflict" and w.css(f'{rule} [data-testid="rule-conflicts"]'))
        w.click(f'{rule} [data-testid="rule-conflicts"]')
        dialog = w.one('[data-testid="sync-results"]')
        self.check("the conflicts name the host's own file, kept", "hello (1).py" in txt(dialog) and os.path.exists(f"{r}/hello (1).py"))
        # The files the page and the apply just copied kept their times: they are alike, no conflicts.
        self.check(f"the files just copied are no conflicts ({txt(dialog)!r})", not any(n in txt(dialog) for n in ("hello.py", "notes.txt", "table.csv")))
        why = w.one('[data-testid="sync-result-message"]')
        clipped = w.js("const e = arguments[0]; return e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1;", why)
        self.check(f"a conflict's whole reason shows in the page's language ({txt(why)!r})", "两边都有改动" in txt(why) and not clipped and "conflict" not in (why.get_dom_attribute("title") or ""))
        self.shots("sync-rule-conflicts")
        w.click('[data-testid="sync-results"] .dialog-head .icon-btn')
        w.wait(lambda: not w.css('[data-testid="sync-results"]'), 10, "the conflicts to close")
        with open(f"{l}/from-rule.txt", "w") as f:
            f.write("carried by the rule\n")
        self.check("a new local file reaches the host by the rule's next run", self.until(lambda: os.path.exists(f"{r}/from-rule.txt") and open(f"{r}/from-rule.txt").read() == "carried by the rule\n", 60))
        self.shots("sync-rule-run")
        w.click(f'{rule} [data-testid="rule-rescan"]')
        self.toast_with("将在下一轮完整扫描两侧")
        w.wait(lambda: status() in settled, 60, "the rescan to end")
        self.check(f"a full rescan runs and ends settled ({status()})", True)
        w.click(f'{rule} [data-testid="rule-pause"]')
        w.wait(lambda: status() == "paused", 20, "the rule to pause")
        self.check("pausing a rule shows it paused", True)
        self.shots("sync-rules")
        w.click('[data-testid="sync-back"]')
        self.wait_path("local", l)

    # ---- the story ----

    def run(self):
        w = self.w
        w.wait(lambda: w.one(".shell").get_dom_attribute("data-started") == "1", 30, "the page to start")
        self.make_trees()
        host_id = self.add_host("文件主机", "key", w.key)

        # The file workspace of the host: the host key is asked about first.
        self.view("files")
        self.shots("files-empty")
        w.click(f'[data-testid="files-open-host"][data-host-id="{host_id}"]')
        w.one('[data-testid="host-key-prompt"]', 30)
        w.click('[data-testid="host-key-accept"]')
        home = pwd.getpwnam(TEST_USER).pw_dir
        self.wait_path("remote", home, 30)
        self.wait_path("local", w.home)
        self.check("the remote pane opens at the login's home folder", True)
        self.check("the local pane opens at the local home folder", self.row("local", self.local_root) and bool(w.css(self.row("local", self.local_root))))
        # Only the host's file connection is up: it counts as online, and its tab is green.
        status = txt(w.one('[data-testid="status-hosts"]'))
        self.check(f"the status bar counts a host online through its file connection ({status!r})", status == "主机 1/1 在线" and w.one(f'.files-tab[data-host-id="{host_id}"]').get_dom_attribute("data-state") == "online")

        # Remote: into the test folder, hidden files, sort by size, breadcrumbs.
        r = self.remote_root
        self.open_row("remote", r)
        self.wait_path("remote", r)
        names = self.rows("remote")
        self.check("a remote folder lists its entries, folders first", names[:2] == [f"{r}/docs", f"{r}/many"] and f"{r}/notes.txt" in names)
        self.check("hidden files are left out by default", f"{r}/.hidden-file" not in names)
        w.js("arguments[0].click()", w.one(f'{self.pane("remote")} [data-testid="files-hidden"]'))
        w.wait(lambda: f"{r}/.hidden-file" in self.rows("remote"), 5, "the hidden file")
        self.check("the hidden-files switch shows them", True)
        w.click(f'{self.pane("remote")} .fhead [data-sort="size"]')
        w.click(f'{self.pane("remote")} .fhead [data-sort="size"]')
        files = [p for p in self.rows("remote") if not p.endswith(("/docs", "/many"))]
        self.check("sorting by size (largest first) puts big.bin first", files and files[0] == f"{r}/big.bin")
        w.click(f'{self.pane("remote")} .fhead [data-sort="name"]')

        # Create a folder and a file, rename, chmod, on the remote side.
        w.click(f'{self.pane("remote")} [data-testid="files-new-folder"]')
        self.answer("新文件夹")
        w.wait(lambda: w.css(self.row("remote", f"{r}/新文件夹")), 10, "the new folder's row")
        self.check("a new remote folder exists on the host", os.path.isdir(f"{r}/新文件夹"))
        w.click(f'{self.pane("remote")} [data-testid="files-new-file"]')
        self.answer("created.txt")
        w.wait(lambda: w.css(self.row("remote", f"{r}/created.txt")), 10, "the new file's row")
        self.check("a new remote file exists and is empty", os.path.getsize(f"{r}/created.txt") == 0)
        w.click(f'{self.pane("remote")} [data-testid="files-new-file"]')
        self.answer("created.txt")
        self.toast_with("无法创建文件")
        self.check("creating a file over an existing one is refused with a sentence", True)
        self.row_menu("remote", f"{r}/created.txt", "rename")
        self.answer("renamed.txt")
        w.wait(lambda: w.css(self.row("remote", f"{r}/renamed.txt")), 10, "the renamed row")
        self.check("a rename reaches the host", os.path.exists(f"{r}/renamed.txt") and not os.path.exists(f"{r}/created.txt"))
        self.row_menu("remote", f"{r}/renamed.txt", "chmod")
        w.one('[data-testid="files-chmod"]')
        self.fill('[data-testid="files-chmod-octal"]', "600")
        w.click('[data-testid="files-chmod-ok"]')
        w.wait(lambda: not w.css('[data-testid="files-chmod"]'), 10, "the permissions dialog to close")
        self.check("chmod 600 reaches the host", (os.stat(f"{r}/renamed.txt").st_mode & 0o777) == 0o600)
        w.wait(lambda: "rw-------" in (w.one(self.row("remote", f"{r}/renamed.txt")).get_property("textContent") or ""), 10, "the new permissions in the row")
        self.shots("files-remote")

        # Search the remote tree.
        self.fill(f'{self.pane("remote")} [data-testid="files-search-input"]', "readme")
        w.click(f'{self.pane("remote")} [data-testid="files-search"]')
        state = lambda: txt(w.one(f'{self.pane("remote")} [data-testid="files-search-state"]'))  # noqa: E731
        w.wait(lambda: "找到" in state() and "正在搜索" not in state(), 20, "the search to end")
        self.check("a remote search finds readme.md in a subfolder", self.rows("remote") == [f"{r}/docs/readme.md"])
        w.click(f'{self.pane("remote")} [data-testid="files-search-close"]')
        self.fill(f'{self.pane("remote")} [data-testid="files-search-input"]', "")

        # Delete a folder with content (with progress) and a file, together.
        w.click(self.row("remote", f"{r}/docs"))
        # A click with Ctrl held (dispatched: the driver's held keys linger into later typing).
        w.js("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}))", w.one(self.row("remote", f"{r}/renamed.txt")))
        self.check("Ctrl+click selects a second row", "已选 2 项" in txt(w.one(f'{self.pane("remote")} [data-testid="files-count"]')))
        w.one(f'{self.pane("remote")} .fpane-body').send_keys(Keys.DELETE)
        w.click('[data-testid="files-delete-confirm-ok"]')
        self.toast_with("已删除 2 项", 20)
        self.check("a delete removes the folder tree and the file on the host", not os.path.exists(f"{r}/docs") and not os.path.exists(f"{r}/renamed.txt"))

        # A folder of 10,000 entries stays a short list of drawn rows.
        self.open_row("remote", f"{r}/many")
        self.wait_path("remote", f"{r}/many", 30)
        rows_el = w.one(f'{self.pane("remote")} [data-testid="files-rows"]')
        count = int(rows_el.get_dom_attribute("data-count"))
        drawn = len(self.rows("remote"))
        self.check(f"a folder of {MANY} entries lists them all ({count}) and draws few rows ({drawn})", count == MANY and drawn < 120)
        started = time.time()
        w.js("arguments[0].scrollTop = arguments[0].scrollHeight; arguments[0].dispatchEvent(new Event('scroll'))", rows_el)
        w.wait(lambda: f"{r}/many/entry-{MANY - 1:05d}.txt" in self.rows("remote"), 5, "the last entry")
        self.check(f"scrolling to the end draws the last entry ({time.time() - started:.2f} s)", True)
        self.shots("files-many")
        crumb = w.one(f'{self.pane("remote")} .crumb[data-path="{r}"]')
        crumb.click()
        self.wait_path("remote", r)
        self.check("a breadcrumb goes back up", True)
        # Backspace goes up a folder, also with the focus on the breadcrumb just clicked.
        ActionChains(w.driver).send_keys(Keys.BACKSPACE).perform()
        self.wait_path("remote", os.path.dirname(r))
        self.check("Backspace goes up a folder", True)
        self.open_row("remote", r)
        self.wait_path("remote", r)

        # Local side: into the folder, new folder, rename, delete.
        l = self.local_root
        self.open_row("local", l)
        self.wait_path("local", l)
        self.check("the local folder lists its files", f"{l}/hello.py" in self.rows("local"))
        w.click(f'{self.pane("local")} [data-testid="files-new-folder"]')
        self.answer("local-new")
        w.wait(lambda: w.css(self.row("local", f"{l}/local-new")), 10, "the local folder's row")
        self.check("a new local folder exists", os.path.isdir(f"{l}/local-new"))
        self.row_menu("local", f"{l}/local-new", "rename")
        self.answer("sub")
        self.toast_with("重命名失败")
        self.check("a local rename onto an existing name is refused (nothing replaced)", os.path.isdir(f"{l}/sub") and os.path.isdir(f"{l}/local-new"))
        self.row_menu("local", f"{l}/local-new", "delete")
        w.click('[data-testid="files-delete-confirm-ok"]')
        w.wait(lambda: not w.css(self.row("local", f"{l}/local-new")), 10, "the local folder to go")
        self.check("a local delete removes the folder", not os.path.exists(f"{l}/local-new"))

        self.shots("files-local")

        # Transfers: a drop uploads, the row's menu downloads, and the pane
        # that shows the target folder lists it again.
        self.real_drop("local", f"{l}/hello.py", "remote")
        self.wait_transfer("hello.py", "completed")
        self.check("a drag with the mouse leaves no text selected", w.js("return window.getSelection().toString()") == "")
        self.check("a dropped file is uploaded whole", digest(f"{r}/hello.py") == digest(f"{l}/hello.py"))
        self.check("the upload keeps the source's modification time", int(os.stat(f"{r}/hello.py").st_mtime) == OLD_MTIME)
        w.wait(lambda: w.css(self.row("remote", f"{r}/hello.py")), 10, "the uploaded file in the remote pane")
        self.row_menu("remote", f"{r}/notes.txt", "transfer")
        self.wait_transfer("notes.txt", "completed")
        self.check("the row's menu downloads a file", open(f"{l}/notes.txt").read() == "remote notes\n")
        self.check("the download keeps the source's modification time", int(os.stat(f"{l}/notes.txt").st_mtime) == OLD_MTIME + 60)
        # The same upload again: its target exists, the page asks; keep both.
        self.drop("local", f"{l}/hello.py", "remote")
        w.one('[data-testid="transfer-conflict"]', 30)
        self.check("an existing target is asked about", r + "/hello.py" in txt(w.one('[data-testid="conflict-target"]')))
        w.wait(lambda: "修改于 2020-01-0" in txt(w.one('[data-testid="conflict-existing"]')), 10, "the existing file's time")
        source = txt(w.one('[data-testid="conflict-source"]'))
        self.check(f"the question shows both files' times ({source!r})", "修改于 2020-01-0" in source)
        self.shots("transfer-conflict")
        w.click('[data-testid="conflict-rename"]')
        w.wait(lambda: w.css(self.row("remote", f"{r}/hello (1).py")), 30, "the second copy in the remote pane")
        self.check("'keep both' uploads beside the existing file", digest(f"{r}/hello (1).py") == digest(f"{l}/hello.py"))
        self.wait_transfer("hello (1).py", "completed")
        self.check("its queue row is named after the new file", True)
        # A folder whose files are all skipped: its row says so.
        self.drop("local", f"{l}/batch", "remote")
        self.wait_transfer("batch", "completed")
        self.drop("local", f"{l}/batch", "remote")
        w.one('[data-testid="transfer-conflict"]', 30)
        w.js("arguments[0].click()", w.one('[data-testid="conflict-all"]'))
        w.click('[data-testid="conflict-skip"]')
        w.wait(lambda: "跳过 2 个" in txt(self.transfer_row("batch")), 30, "the skipped files in the folder's row")
        self.check(f"a folder's row counts the files a decision skipped, in the page's words ({txt(self.transfer_row('batch'))!r})", "复制 0 个" in txt(self.transfer_row("batch")) and "conflict" not in txt(self.transfer_row("batch")))
        # A transfer held back by a rate limit is paused, then resumed without the limit.
        self.set_rate_limit(100)
        self.drop("local", f"{l}/slow.bin", "remote")
        self.wait_transfer("slow.bin", "running")
        w.wait(lambda: "KiB /" in txt(self.transfer_row("slow.bin")), 20, "bytes of slow.bin moving")
        self.shots("transfers")
        self.transfer_button("slow.bin", "pause")
        self.wait_transfer("slow.bin", "paused")
        before = txt(self.transfer_row("slow.bin"))
        time.sleep(1.5)
        self.check("a paused transfer moves no more bytes and leaves no half-written target", txt(self.transfer_row("slow.bin")) == before and not os.path.exists(f"{r}/slow.bin"))
        self.set_rate_limit(0)
        self.transfer_button("slow.bin", "resume")
        self.wait_transfer("slow.bin", "completed", 60)
        self.check("a resumed transfer completes whole", digest(f"{r}/slow.bin") == digest(f"{l}/slow.bin"))
        # The sshd dies under a transfer: it waits for its connection and
        # finishes by itself once the sshd is back.
        name = "through-restart.bin"
        self.set_rate_limit(100)
        self.drop("local", f"{l}/{name}", "remote")
        self.wait_transfer(name, "running")
        w.wait(lambda: "KiB /" in txt(self.transfer_row(name)), 20, f"bytes of {name} moving")
        w.kill_sshd()
        self.wait_transfer(name, "waiting", 60)
        self.check("a transfer whose sshd died waits for its connection", not os.path.exists(f"{r}/{name}"))
        self.shots("transfer-waiting")
        self.set_rate_limit(0)
        w.restart_sshd()
        self.wait_transfer(name, "completed", 120)
        self.check("the waiting transfer finishes whole once the sshd is back", digest(f"{r}/{name}") == digest(f"{l}/{name}"))
        w.wait(lambda: w.css(self.row("remote", f"{r}/{name}")), 20, "the file in the remote pane")
        self.check("the remote pane lists again through the host's new file session", not w.css(f'{self.pane("remote")} .error-text'))
        w.click('[data-testid="transfer-queue-toggle"]')
        self.compare_and_rule(host_id, l, r)

        # Previews: highlighted text, CSV, an image, docx and xlsx.
        self.open_row("local", f"{l}/hello.py")
        w.wait(lambda: w.css('[data-testid="preview-text"][data-highlighted="1"] .hljs-keyword'), 15, "highlighted code")
        self.check("a text file previews with syntax highlighting (from the worker)", "greet" in txt(w.one('[data-testid="preview-text"]')))
        self.shots("preview-text")
        w.click('[data-testid="preview-close"]')
        # A text file of the host previews from the copy fetched for it.
        rows_before = self.queue_count()
        self.open_row("remote", f"{r}/notes.txt")
        w.wait(lambda: "remote notes" in txt(w.one('[data-testid="preview-text"]')), 20, "the remote file's text")
        self.check("a text file of the host previews", True)
        w.click('[data-testid="preview-close"]')
        time.sleep(0.5)
        self.check(f"the preview's copy is no row of the queue ({rows_before} rows)", self.queue_count() == rows_before)
        # The host's file edited: its scratch copy goes there and back, and is no row either.
        self.edit_and_save("remote", f"{r}/notes.txt", "edited there")
        self.check("an edited file of the host is saved there", self.until(lambda: open(f"{r}/notes.txt").read() == "remote notes\nedited there", 20))
        w.click('[data-testid="editor-close"]')
        time.sleep(0.5)
        self.check(f"the editor's copies are no rows of the queue ({self.queue_count()} rows)", self.queue_count() == rows_before)
        self.open_row("local", f"{l}/table.csv")
        csv = w.one('[data-testid="preview-csv"]', 15)
        self.check("a CSV file previews as a table (parsed in the worker)", csv.get_dom_attribute("data-rows") == "201" and "row-0" in txt(csv))
        self.shots("preview-csv")
        w.click('[data-testid="preview-close"]')
        self.open_row("local", f"{l}/pixel.png")
        img = w.one('[data-testid="preview-image"] img', 15)
        self.check("an image previews", w.wait(lambda: w.js("return arguments[0].complete && arguments[0].naturalWidth", img) == 8, 10, "the image to load"))
        w.click('[data-testid="preview-close"]')
        self.open_row("local", f"{l}/report.docx")
        w.wait(lambda: w.css('[data-testid="preview-docx"][data-done="1"]'), 20, "the docx preview")
        self.check("a docx file previews its text", "docx-preview-text" in txt(w.one('[data-testid="preview-docx"]')))
        self.shots("preview-docx")
        w.click('[data-testid="preview-close"]')
        self.open_row("local", f"{l}/sheet.xlsx")
        sheet = w.one('[data-testid="preview-xlsx"]', 20)
        self.check("an xlsx file previews its cells", "杭州" in txt(sheet) and "1200" in txt(sheet))
        self.shots("preview-xlsx")
        w.click('[data-testid="preview-close"]')

        # The built-in editor saves through an atomic write.
        self.edit_and_save("local", f"{l}/edit-me.txt", "second line")
        self.toast_with("已保存")
        saved = open(f"{l}/edit-me.txt").read()
        self.check(f"the editor saves the file ({saved!r})", saved == "first line\nsecond line")
        self.shots("editor")
        w.click('[data-testid="editor-close"]')

        # An external editor command gets the file and its end is told.
        self.view("settings")
        w.click('.settings-nav [data-page="FileTransfer"]')
        # The editor's end is an event named by the id the start replies, so a
        # command that ends at once could end before the page listens: this one waits a moment.
        self.set_value('[data-testid="editor-command"]', "sh -c 'sleep 1; printf external > \"$1\"' editor {path}")
        self.view("files")
        self.open_row("local", f"{l}/edit-me.txt")
        w.click('[data-testid="open-with-editor"]')
        self.toast_with("编辑器已关闭", 15)
        self.check("the external editor command ran on the file", open(f"{l}/edit-me.txt").read() == "external")
        w.click('[data-testid="preview-close"]')

        # Processes: find a sleeping process of the login and end it.
        self.sleeper = w.spawn(["sleep", "4242"], user=TEST_USER)
        self.view("tools")
        Select(w.one('[data-testid="tools-host"]')).select_by_value(host_id)
        w.wait(lambda: int(w.one('[data-testid="process-rows"]').get_dom_attribute("data-count")) > 3, 30, "the process list")
        self.fill('[data-testid="process-filter"]', str(self.sleeper.pid))
        w.wait(lambda: w.css(f'.prow[data-pid="{self.sleeper.pid}"]'), 10, "the sleeper's row")
        self.shots("processes")
        w.click(f'.prow[data-pid="{self.sleeper.pid}"] [data-testid="process-kill"]')
        w.click('[data-testid="kill-confirm-ok"]')
        # This test's process is the sleeper's parent and reaps it only below: TERM leaves a zombie, which has ended.
        said = txt(self.toast_with(f"进程 {self.sleeper.pid}"))
        self.check(f"a process that TERM ended reads as ended, its zombie too ({said!r})", "已结束" in said and "TERM" not in said)
        self.check("killing a process ends it on the host", self.until(lambda: self.sleeper.poll() is not None, 10))
        # Another user's process: the kill is refused, and the page says so.
        roots = w.spawn(["sleep", "4343"])
        self.fill('[data-testid="process-filter"]', str(roots.pid))
        w.click('[data-testid="process-refresh"]')
        w.wait(lambda: w.css(f'.prow[data-pid="{roots.pid}"]'), 10, "root's sleeper's row")
        w.click(f'.prow[data-pid="{roots.pid}"] [data-testid="process-kill"]')
        w.click('[data-testid="kill-confirm-ok"]')
        self.toast_with("没有权限结束这个进程")
        self.check("killing another user's process says the permission was refused", roots.poll() is None)

        # Services: the private init script is listed and started.
        w.click('.tools-bar .segmented [data-value="services"]')
        w.wait(lambda: w.css(f'[data-service="{SERVICE}"]'), 30, "the test service")
        note = txt(w.one('[data-testid="services-note"]'))
        self.check(f"how the host runs its services is a sentence of the page's language ({note!r})", "service" in note and "systemctl" not in note and "using" not in note and "offline" not in note)
        self.fill('[data-testid="service-filter"]', "pallex-e2e")
        self.shots("services")
        w.click(f'[data-service="{SERVICE}"] [data-action="start"]')
        self.toast_with(f"已启动服务 {SERVICE}", 30)
        self.check("starting a service runs its start action on the host", os.path.exists(SERVICE_MARK))

        # Cron: a job added through the form, saved, then switched off.
        w.click('.tools-bar .segmented [data-value="cron"]')
        w.one('[data-testid="cron-save"]', 30)
        self.set_value('[data-testid="cron-schedule"]', "61 * * * MONDAY")
        self.fill('[data-testid="cron-command"]', "/bin/true")
        w.click('[data-testid="cron-add"]')
        self.check("a schedule that does not read is refused", "时间格式不正确" in txt(w.one('[data-testid="cron"]')))
        self.set_value('[data-testid="cron-schedule"]', "*/7 * * * *")
        self.fill('[data-testid="cron-command"]', "/bin/echo pallex-cron")
        w.click('[data-testid="cron-add"]')
        w.click('[data-testid="cron-save"]')
        self.toast_with("定时任务已保存", 20)
        crontab = lambda: subprocess.run(["crontab", "-l", "-u", TEST_USER], capture_output=True, text=True).stdout  # noqa: E731
        self.check("the saved crontab holds the new job", "*/7 * * * * /bin/echo pallex-cron" in crontab())
        w.wait(lambda: w.css('.cron-row[data-cron-id] [data-testid="cron-toggle"]'), 20, "the listed job")
        system = txt(w.one('[data-testid="cron"]'))
        self.check("the system crontab's example comment is no job", "user-name" not in system and "command to be executed" not in system)
        self.shots("cron")
        w.js("arguments[0].click()", w.one('.cron-row[data-cron-id] [data-testid="cron-toggle"]'))
        w.click('[data-testid="cron-save"]')
        self.toast_with("定时任务已保存", 20)
        self.check("switching a job off comments it out", self.until(lambda: "#*/7 * * * * /bin/echo pallex-cron" in crontab(), 10))

        # Monitor bookmarks: the host's live figures.
        self.view("monitor")
        self.shots("monitor-empty")
        Select(w.one('[data-testid="monitor-pick"]')).select_by_value(host_id)
        w.click('[data-testid="monitor-add"]')
        card = f'[data-testid="monitor-card"][data-host-id="{host_id}"]'
        w.wait(lambda: w.one(card).get_dom_attribute("data-status") == "ready", 30, "the monitor figures")
        w.wait(lambda: "%" in txt(w.one(f'{card} [data-testid="monitor-cpu"]')), 20, "a CPU figure")
        self.check("a bookmarked host shows live figures", "%" in txt(w.one(f'{card} [data-testid="monitor-memory"]')))
        self.shots("monitor")
        time.sleep(0.6)
        self.check("the bookmark is kept in the settings", host_id in w.config().get("monitorBookmarks", []))

    def cleanup(self):
        if self.remote_root:
            shutil.rmtree(self.remote_root, ignore_errors=True)
        subprocess.run(["crontab", "-r", "-u", TEST_USER], capture_output=True)
        if os.path.exists(SERVICE_MARK):
            os.remove(SERVICE_MARK)


def main():
    exe, shots = sys.argv[1], sys.argv[2]
    world = World(exe, shots, init_scripts={SERVICE: SERVICE_SCRIPT})
    run = ToolsRun(world)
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
        run.cleanup()
        world.close()
    print(f"page tools end-to-end: {len(run.failures)} failed in {time.time() - started:.0f} s", flush=True)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
