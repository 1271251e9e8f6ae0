#!/usr/bin/env python3
"""The page's connection commands through the harness, black-box, against
real sshd on loopback.

    connection_harness_test.py <pallex-harness> hosts
        a settings write with two hosts and the initialisation; a host removed
        from the settings goes offline and is unlisted; a second
        connection_ensure supersedes a waiting one; a changed host reconnects
        with its new profile.
    connection_harness_test.py <pallex-harness> pane
        a settings write with two hosts, the initialisation, a pane, typing in
        its channel, and a disconnect."""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "py"))
from pallex_harness import TEST_USER, Harness, Sshd, make_client_key  # noqa: E402


def host(host_id, port, key, name=None):
    return {"id": host_id, "name": name or host_id, "host": "127.0.0.1", "port": port, "username": TEST_USER,
            "auth": {"type": "key", "keyPath": key}}


def settings(*hosts):
    return json.dumps({"hosts": {"hosts": list(hosts)}})


def accept_host_keys(h, ev):
    if ev["event"] == "connections://host-key" and h.accept_keys:
        h.send("ssh_host_key_decide", {"progressKey": ev["payload"]["requestKey"], "accepted": True})


def changed(host_id, check):
    return lambda name, p: name == "connections://changed" and p["hostId"] == host_id and check(p)


def generation_of(prompt):
    return int(prompt["requestKey"].split("-")[3])


def initialise(h, *hosts):
    config = settings(*hosts)
    h.ok("store_write", {"json": config})
    init = h.ok("connections_initialize", {"config": json.loads(config)})
    assert set(init) == {"connections", "hostKeys", "monitor", "workspace"}, init
    assert sorted(s["hostId"] for s in init["connections"]) == sorted(x["id"] for x in hosts), init


def pane_scenario(h, key, first, second):
    alpha = host("alpha", first.port, key)
    beta = host("beta", second.port, key)
    initialise(h, alpha, beta)
    pane = {"id": "p1", "hostId": "alpha", "cols": 100, "rows": 30}
    h.ok("connection_panes", {"panes": [pane], "hosts": [alpha], "workspace": {"tabs": ["p1"]}})
    snap = h.ok("connection_pane", {"paneId": "p1", "hostId": "alpha"}, timeout=90)
    (p1,) = [p for p in snap["panes"] if p["id"] == "p1"]
    assert p1["status"] == "online" and p1["backendId"], snap
    channel = p1["backendId"]
    h.ok("terminal_output_subscribe", {"backendId": channel, "consumerId": "harness"})
    h.ok("ssh_write", {"channelId": channel, "data": "echo typed-$((6*7))\n"})
    seen = []

    def output(name, payload):
        if name != f"sshch://{channel}/chunk":
            return False
        seen.extend(c["data"] for c in payload)
        return "typed-42" in "".join(seen)

    h.wait_event(output, what="the typed command's output")
    print("ok: a pane of a saved host takes typing")

    h.ok("connection_disconnect", {"hostId": "alpha"}, timeout=60)
    res = h.ok("connection_resources", {"hostId": "alpha"})
    assert res["terminalSessionId"] == "" and not res["terminalTransportActive"], res
    assert res["paneIds"] == ["p1"], res
    print("ok: a disconnect leaves the host idle with its pane still wanted")


def hosts_scenario(h, key, first, second):
    alpha = host("alpha", first.port, key)
    beta = host("beta", first.port, key)
    initialise(h, alpha, beta)

    # beta leaves the settings: it goes offline and is marked removed.
    h.wait_event(changed("beta", lambda p: p["terminal"]["status"] == "online"), timeout=90, what="beta online")
    h.ok("store_write", {"json": settings(alpha)})
    h.wait_event(changed("beta", lambda p: p["removed"] and p["terminal"]["status"] == "offline"), timeout=60,
                 what="beta offline and removed")
    res = h.ok("connection_resources", {"hostId": "beta"})
    assert not res["terminalTransportActive"] and not res["fileTransportActive"], res
    print("ok: a host removed from the settings goes offline and is unlisted")

    # gamma (a new host key) waits at its host-key prompt; a second ensure for
    # its file owner announces a change and supersedes the first wait. gamma is
    # idle first, so the prompt comes from the first ensure's own generation:
    # its wish is recorded before the prompt can show.
    h.accept_keys = False
    gamma = host("gamma", second.port, key)
    h.ok("store_write", {"json": settings(alpha, gamma)})
    first_prompt = h.wait_event(lambda name, p: name == "connections://host-key", what="gamma's first prompt")
    h.ok("connection_disconnect", {"hostId": "gamma"}, timeout=90)
    with h.lock:  # the disconnect withdrew every prompt of gamma's first attempts
        h.events = [ev for ev in h.events if ev["event"] != "connections://host-key"]
    waiting = h.send("connection_ensure", {"host": gamma, "owner": "terminal"})
    # An attempt of gamma's first generation may still show a prompt after the
    # disconnect; the wanted one belongs to a later generation
    # ("managed-<host>-<slot>-<generation>-<id>").
    prompt = h.wait_event(lambda name, p: name == "connections://host-key"
                          and p["requestKey"].startswith("managed-gamma-")
                          and int(p["requestKey"].split("-")[3]) > generation_of(first_prompt),
                          what="a host-key prompt of the ensure's generation")
    assert prompt["request"]["status"] == "unknown", prompt
    later = h.send("connection_ensure", {"host": gamma, "owner": "file"})
    r = h.reply(waiting)
    assert r.get("err", {}).get("code") == "ssh.connection_superseded", r
    h.wait_event(lambda name, p: name == "connections://host-key-closed" and p == prompt["requestKey"],
                 what="the withdrawn prompt")
    h.accept_keys = True
    with h.lock:
        shown = [ev for ev in h.events if ev["event"] == "connections://host-key"]
    for ev in shown:  # a prompt of the new attempt may already be shown
        accept_host_keys(h, ev)
    r = h.reply(later, timeout=90)
    assert isinstance(r.get("ok"), str) and r["ok"], r
    print("ok: a second connection_ensure supersedes a waiting one")

    # alpha's profile changes while it is online: it reconnects to the new port.
    first_session = h.ok("connection_ensure", {"host": alpha, "owner": "terminal"}, timeout=90)
    moved = host("alpha", second.port, key, name="alpha moved")
    h.ok("store_write", {"json": settings(moved)})
    state = h.wait_event(changed("alpha", lambda p: p["terminal"]["status"] == "online"
                                 and p["terminal"]["sessionId"] not in ("", first_session)),
                         timeout=90, what="alpha online again")
    out = h.ok("ssh_exec", {"sessionId": state["terminal"]["sessionId"], "command": "echo $SSH_CONNECTION"})
    assert out["stdout"].split()[3] == str(second.port), out
    print("ok: a changed host reconnects with its new profile")


def main():
    exe, scenario = sys.argv[1], sys.argv[2]
    run = {"pane": pane_scenario, "hosts": hosts_scenario}[scenario]
    work = tempfile.mkdtemp(prefix="pallex-conn-")
    os.chmod(work, 0o755)
    key = make_client_key(work)
    first = Sshd(key)
    second = Sshd(key)
    h = Harness(exe, work + "/home")
    h.accept_keys = True
    h.on_event = accept_host_keys
    try:
        run(h, key, first, second)
    finally:
        h.close()
        first.stop()
        second.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"connection harness ({scenario}): all checks passed")


if __name__ == "__main__":
    main()
