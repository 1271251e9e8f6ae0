#!/usr/bin/env python3
"""file_operation and file_operation_cancel through the harness, black-box,
with bad input: a missing key, a wrong type, a NUL in a path, a FIFO and a
device path, paths past 4,096 bytes and 10 MB strings; on local paths and on
remote paths over a real sshd on loopback. Every reply is clear, nothing is opened that is no regular
file, nothing is overwritten, and the harness goes on answering.

    file_operation_harness_test.py <pallex-harness>"""

import json
import os
import pwd
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "py"))
from pallex_harness import TEST_USER, Harness, Sshd, make_client_key  # noqa: E402

BIG = "x" * (10 * 1024 * 1024)


def accept_host_keys(h, ev):
    if ev["event"] == "connections://host-key":
        h.send("ssh_host_key_decide", {"progressKey": ev["payload"]["requestKey"], "accepted": True})


def give_to_test_user(path):
    pw = pwd.getpwnam(TEST_USER)
    os.lchown(path, pw.pw_uid, pw.pw_gid)


def arg_error(h, cmd, args, key, reason):
    r = h.call(cmd, args)
    assert "err" in r, (cmd, str(r)[:300])
    expected = f"invalid args `{key}` for command `{cmd}`: {reason}"
    assert r["err"].startswith(expected), (cmd, r["err"][:300], expected)
    assert len(json.dumps(r)) < 2000, (cmd, len(json.dumps(r)))


def outcomes(results):
    return [(r["outcome"], (r["message"] or "")[:200]) for r in results]


def bad_arguments(h):
    def op(**more):
        return {"request": dict({"opId": "bad", "action": "delete", "paths": []}, **more)}

    arg_error(h, "file_operation", {}, "request", "command file_operation missing required key request")
    arg_error(h, "file_operation", {"request": 5}, "request", "invalid type: integer `5`, expected struct FileOperation")
    arg_error(h, "file_operation", {"request": {"opId": "o", "action": "copy"}}, "request", "missing field `paths`")
    arg_error(h, "file_operation", op(action=1), "request", "invalid type: integer `1`, expected a string")
    arg_error(h, "file_operation", op(paths=["/tmp/a\0b"]), "request",
              "invalid value: a path with a NUL character (at byte 6)")
    arg_error(h, "file_operation", op(destination="\0"), "request",
              "invalid value: a path with a NUL character (at byte 0)")
    arg_error(h, "file_operation", op(mode=BIG), "request", "invalid type: string")
    arg_error(h, "file_operation", op(names={"a": 5}), "request", "invalid type: integer `5`, expected a string")
    arg_error(h, "file_operation", op(recursive="yes"), "request", "invalid type: string")
    r = h.call("file_operation", op(action=BIG, paths=["/nowhere"]))
    assert r["err"] == {"code": "error.fallback", "detail": "unsupported file operation"}, str(r)[:300]
    r = h.call("file_operation", op(action="chmod", mode=0o10000))
    assert r["err"] == {"code": "error.fallback", "detail": "permissions must be between 0000 and 7777"}, r
    r = h.call("file_operation", op(sessionId=BIG, paths=["/nowhere"]))
    assert r["err"]["code"] == "sftp.ssh_session_not_found", str(r)[:300]
    # Paths, the destination and a rename's new names are held to the start commands' 4,096 bytes, before
    # anything runs. (Only paths that do not exist: should the check be gone, nothing real is touched.)
    long_path = "/nowhere-" + "x" * 4088  # 4,097 bytes
    for more, what in ((dict(action="copy", destination="/nowhere", paths=["/nowhere", long_path]), "path"),
                       (dict(action="copy", destination="/nowhere", paths=["/nowhere-" + BIG]), "path"),
                       (dict(action="copy", destination=long_path, paths=["/nowhere"]), "destination"),
                       (dict(action="rename", paths=["/nowhere"], names={"/nowhere": BIG}), "new name"),
                       (dict(action="rename", paths=["/nowhere"], names={long_path: "n"}), "path")):
        r = h.call("file_operation", op(**more))
        assert r.get("err") == {"code": "error.fallback", "detail": what + " is longer than 4096 bytes"}, str(r)[:300]
    r = h.call("file_operation", op(action="copy", destination="/nowhere", paths=[long_path[:4096]]))
    assert r["ok"][0]["outcome"] == "failed" and len(json.dumps(r)) < 10_000, str(r)[:300]

    arg_error(h, "file_operation_cancel", {}, "opId", "command file_operation_cancel missing required key opId")
    arg_error(h, "file_operation_cancel", {"opId": 5}, "opId", "invalid type: integer `5`, expected a string")
    for odd in ("a\0b", BIG):
        assert h.call("file_operation_cancel", {"opId": odd})["ok"] is None
    print("ok: bad arguments get the argument reader's reply")


def special_paths(h, folder, session_id=None):
    """A FIFO and a device are refused without being opened, and a plain file
    after them is still copied."""
    side = "remote" if session_id else "local"
    src = os.path.join(folder, side)
    dst = os.path.join(src, "dst")
    os.makedirs(dst)
    os.mkfifo(os.path.join(src, "fifo"))
    with open(os.path.join(src, "plain"), "w") as f:
        f.write("plain")
    with open(os.path.join(dst, "kept"), "w") as f:
        f.write("old")
    for p in (src, dst, src + "/fifo", src + "/plain", dst + "/kept"):
        give_to_test_user(p)
    request = {"opId": side, "action": "copy", "destination": dst,
               "paths": [src + "/fifo", "/dev/null", src + "/plain"]}
    if session_id:
        request["sessionId"] = session_id
    results = h.ok("file_operation", {"request": request}, timeout=120)
    got = outcomes(results)
    assert [o for o, _ in got] == ["failed", "failed", "completed"], got
    assert got[0][1] == "error.fallback: unsupported file type: " + src + "/fifo", got
    assert got[1][1] == "error.fallback: unsupported file type: /dev/null", got
    assert sorted(os.listdir(dst)) == ["kept", "plain"], os.listdir(dst)
    assert open(dst + "/plain").read() == "plain"

    # Nothing is overwritten, and a rename to a name that cannot be one fails its path.
    request.update(opId=side + "-again", paths=[src + "/plain"], destination=src + "/dst")
    again = h.ok("file_operation", {"request": request})
    expected = "destination already exists" if session_id else "File exists (os error 17)"
    assert outcomes(again) == [("failed", "error.fallback: " + expected)], outcomes(again)
    request.update(opId=side + "-rename", action="rename", paths=[dst + "/kept"], names={dst + "/kept": "a/b"})
    renamed = h.ok("file_operation", {"request": request})
    assert outcomes(renamed) == [("failed", "error.fallback: rename requires a filename without path separators")], \
        outcomes(renamed)
    assert open(dst + "/kept").read() == "old"

    # A FIFO is deleted as the entry it is; the device is never listed.
    request = {"opId": side + "-delete", "action": "delete", "paths": [src + "/fifo"]}
    if session_id:
        request["sessionId"] = session_id
    assert outcomes(h.ok("file_operation", {"request": request})) == [("completed", "")]
    assert not os.path.exists(src + "/fifo")
    print(f"ok: {side} FIFO and device paths")


def main():
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="pallex-fileop-")
    os.chmod(work, 0o755)
    key = make_client_key(work)
    sshd = Sshd(key)
    h = Harness(exe, work + "/home")
    h.on_event = accept_host_keys
    try:
        bad_arguments(h)
        special_paths(h, work)
        host = {"id": "alpha", "name": "alpha", "host": "127.0.0.1", "port": sshd.port, "username": TEST_USER,
                "auth": {"type": "key", "keyPath": key}}
        config = json.dumps({"hosts": {"hosts": [host]}})
        h.ok("store_write", {"json": config})
        h.ok("connections_initialize", {"config": json.loads(config)})
        session_id = h.ok("connection_ensure", {"host": host, "owner": "file"}, timeout=90)
        special_paths(h, work, session_id)
        # Still answering.
        assert h.ok("file_operation", {"request": {"opId": "last", "action": "delete", "paths": []}}) == []
    finally:
        h.close()
        sshd.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("file_operation harness: all checks passed")


if __name__ == "__main__":
    main()
