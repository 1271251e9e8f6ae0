import { test } from "node:test";
import assert from "node:assert/strict";
import { cronLine, crontabText, toggleCronLine, validCronField, validSchedule } from "../src/lib/cron.js";
import { filterProcesses, killOutcome } from "../src/stores/tools.js";
import { liveBookmarks, movedBookmark, withBookmark, withoutBookmark } from "../src/stores/bookmarks.js";

test("time fields read as the host's listing reads them", () => {
  for (const good of ["*", "5", "*/15", "1-5", "1,2,10", "mon-fri", "JAN", "99", "0-59/5", "*/1"]) assert.ok(validCronField(good), good);
  for (const bad of ["", "1,,2", "/5", "*/", "*/x", "MONDAY", "1-", "-1", "a-b"]) assert.ok(!validCronField(bad), bad);
  assert.ok(validSchedule("*/5 * * * *"));
  assert.ok(validSchedule("@DAILY"));
  assert.ok(!validSchedule("@every"));
  assert.ok(!validSchedule("* * * *"));
  assert.ok(!validSchedule("* * * * * *"));
});

test("a new job is one line of schedule and command, or nothing", () => {
  assert.equal(cronLine(" */5  *  * * * ", " /bin/x --y "), "*/5 * * * * /bin/x --y");
  assert.equal(cronLine("@reboot", "/x"), "@reboot /x");
  assert.equal(cronLine("61 0 * * MONDAY", "/x"), null);
  assert.equal(cronLine("* * * * *", "  "), null);
  assert.equal(cronLine("* * * * *", "/x\n* * * * * /evil"), null);
});

test("switching a job off and on touches only its leading #", () => {
  assert.equal(toggleCronLine("0 5 * * 1 tar czf /b.tgz /home", false), "#0 5 * * 1 tar czf /b.tgz /home");
  assert.equal(toggleCronLine("#0 5 * * 1 /x", true), "0 5 * * 1 /x");
  assert.equal(toggleCronLine("# 0 5 * * 1 /x", true), "0 5 * * 1 /x");
  assert.equal(toggleCronLine("0 5 * * 1 /x", true), "0 5 * * 1 /x");
  assert.equal(toggleCronLine("#0 5 * * 1 /x", false), "#0 5 * * 1 /x");
  assert.equal(crontabText(["MAILTO=a", "", "* * * * * /x"]), "MAILTO=a\n\n* * * * * /x\n");
  assert.equal(crontabText([]), "");
  assert.equal(crontabText([""]), "");
});

test("kill replies and the process filter", () => {
  assert.deepEqual(killOutcome("TERM pid 12"), { forced: false, pid: 12 });
  assert.deepEqual(killOutcome("TERM then KILL pid 7"), { forced: true, pid: 7 });
  assert.deepEqual(killOutcome("something else"), { forced: false, pid: null });
  const list = [
    { pid: 30, user: "root", pcpu: 1.5, pmem: 0.1, comm: "sshd", args: "sshd: /usr/sbin/sshd -D" },
    { pid: 4, user: "alice", pcpu: 9, pmem: 2, comm: "sleep", args: "sleep 4242" },
    { pid: 300, user: "bob", pcpu: 9, pmem: 5, comm: "python3", args: "python3 serve.py" },
  ];
  assert.deepEqual(filterProcesses(list, "").map((p) => p.pid), [4, 300, 30]); // CPU first, ties by pid
  assert.deepEqual(filterProcesses(list, "30").map((p) => p.pid), [30]); // a pid matches whole
  assert.deepEqual(filterProcesses(list, "SLEEP 42").map((p) => p.pid), [4]);
  assert.deepEqual(filterProcesses(list, "", "pid", false).map((p) => p.pid), [4, 30, 300]);
  assert.deepEqual(filterProcesses(list, "", "user", false).map((p) => p.user), ["alice", "bob", "root"]);
});

test("bookmarks keep their order, once each, and drop deleted hosts", () => {
  let list = withBookmark(withBookmark([], "a"), "b");
  assert.deepEqual(withBookmark(list, "a"), ["a", "b"]);
  list = withBookmark(list, "c");
  assert.deepEqual(movedBookmark(list, "c", -1), ["a", "c", "b"]);
  assert.deepEqual(movedBookmark(list, "a", -1), ["a", "b", "c"]);
  assert.deepEqual(movedBookmark(list, "a", 5), ["b", "c", "a"]);
  assert.deepEqual(withoutBookmark(list, "b"), ["a", "c"]);
  assert.deepEqual(liveBookmarks(list, [{ id: "c" }, { id: "a" }]), ["a", "c"]);
});
