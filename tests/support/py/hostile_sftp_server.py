#!/usr/bin/env python3
"""A hostile SFTP version 3 server on standard input and output, for sshd to
run as its "sftp" subsystem (so the client meets it over a real SSH channel).
Its tree is made up; what each path does is in SCENARIOS below:

    /                 a folder holding the folders below
    /endless          a folder whose listing never ends: 100 new names a reply
    /trickle          the same, one reply every TRICKLE_PAUSE seconds
    /longstatus       every request on it fails with a 100 KB status message
                      that holds escape bytes and markup
    /longname         a folder holding one file with a 64 KiB name (with an
                      escape byte in it); removing anything in it fails with a
                      100 KB status message
    /longhandle       opening it (a folder or a file) gives a 10 KB handle

Everything else is missing. Removing /endless or /trickle fails (they are
folders); nothing is ever really changed."""

import struct
import sys
import time

NAMES_PER_REPLY = 100
TRICKLE_PAUSE = 0.05
FOLDER, FILE = 0o040755, 0o100644
HOSTILE_TEXT = "\x1b[31m<script>alert(1)</script>\a" + "x" * 100_000
LONG_NAME = "\x1b]0;owned\a" + "n" * (64 * 1024)

# Packet types and status codes of version 3.
INIT, VERSION = 1, 2
OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK, SYMLINK = range(11, 21)
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, FAILURE, OP_UNSUPPORTED = 0, 1, 2, 4, 8

out = sys.stdout.buffer


def send(kind, rid, body=b""):
    payload = struct.pack(">BI", kind, rid) + body
    out.write(struct.pack(">I", len(payload)) + payload)
    out.flush()


def string(b):
    if isinstance(b, str):
        b = b.encode("utf-8", "surrogateescape")
    return struct.pack(">I", len(b)) + b


def attrs(mode, size=1):
    # size, uid and gid, permissions, times
    return struct.pack(">IQIIIII", 0x1 | 0x2 | 0x4 | 0x8, size, 0, 0, mode, 1_700_000_000, 1_700_000_000)


def status(rid, code, message=""):
    send(STATUS, rid, struct.pack(">I", code) + string(message) + string(""))


def names(rid, entries):
    body = struct.pack(">I", len(entries))
    for name, mode in entries:
        body += string(name) + string(name) + attrs(mode)
    send(NAME, rid, body)


class Listing:
    """An open folder handle: what its READDIRs give."""

    def __init__(self, path):
        self.path = path
        self.served = 0
        self.done = False

    def next_batch(self):
        if self.path in ("/endless", "/trickle"):
            if self.path == "/trickle":
                time.sleep(TRICKLE_PAUSE)
            batch = [(f"entry-{self.served + i:09d}", FILE) for i in range(NAMES_PER_REPLY)]
            self.served += len(batch)
            return batch
        if self.done:
            return []
        self.done = True
        if self.path == "/":
            return [(n, FOLDER) for n in ("endless", "trickle", "longstatus", "longname", "longhandle")]
        if self.path == "/longname":
            return [(".", FOLDER), ("..", FOLDER), (LONG_NAME, FILE)]
        return []


def kind_of(path):
    if path in ("/", "/endless", "/trickle", "/longname", "/longhandle"):
        return FOLDER
    if path.startswith("/longname/"):
        return FILE
    return None


def main():
    handles = {}
    next_handle = 0
    stdin = sys.stdin.buffer

    def read_exact(n):
        data = b""
        while len(data) < n:
            more = stdin.read(n - len(data))
            if not more:
                sys.exit(0)
            data += more
        return data

    while True:
        (length,) = struct.unpack(">I", read_exact(4))
        body = read_exact(length)
        kind = body[0]
        if kind == INIT:
            out.write(struct.pack(">IBI", 5, VERSION, 3))
            out.flush()
            continue
        (rid,) = struct.unpack(">I", body[1:5])
        rest = body[5:]
        first = b""
        if len(rest) >= 4:
            (n,) = struct.unpack(">I", rest[:4])
            first = rest[4:4 + n]
        path = first.decode("utf-8", "surrogateescape")
        if path.startswith("/longstatus"):
            status(rid, FAILURE, HOSTILE_TEXT)
        elif kind in (OPEN, OPENDIR) and path == "/longhandle":
            send(HANDLE, rid, string("h" * 10_240))
        elif kind == OPENDIR:
            if kind_of(path) != FOLDER:
                status(rid, NO_SUCH_FILE, "No such file")
                continue
            next_handle += 1
            handle = f"d{next_handle}"
            handles[handle] = Listing(path)
            send(HANDLE, rid, string(handle))
        elif kind == READDIR:
            listing = handles.get(path)
            if listing is None:
                status(rid, FAILURE, "bad handle")
                continue
            batch = listing.next_batch()
            if batch:
                names(rid, batch)
            else:
                status(rid, EOF, "End of file")
        elif kind == CLOSE:
            handles.pop(path, None)
            status(rid, OK, "Success")
        elif kind in (LSTAT, STAT):
            mode = kind_of(path)
            if mode is None:
                status(rid, NO_SUCH_FILE, "No such file")
            else:
                send(ATTRS, rid, attrs(mode))
        elif kind == REALPATH:
            names(rid, [(path or "/", FOLDER)])
        elif kind in (REMOVE, RMDIR) and path.startswith("/longname/"):
            status(rid, FAILURE, HOSTILE_TEXT)
        elif kind in (REMOVE, RMDIR):
            status(rid, FAILURE, "Failure")
        else:
            status(rid, OP_UNSUPPORTED, "Operation unsupported")


if __name__ == "__main__":
    main()
