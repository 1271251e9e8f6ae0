#!/usr/bin/env python3
"""Writes a gzip-compressed tar for the plugin package tests.

usage: make_package.py OUT.tar.gz MEMBERS_JSON
MEMBERS_JSON is a list of {"name", "type": file|dir|symlink|hardlink|fifo,
"data" (file text), "target" (link target), "zeros" (file of that many zero bytes),
"uname" (the owner's name)}.
"""
import io
import json
import sys
import tarfile


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n


def main():
    out, members = sys.argv[1], json.loads(sys.argv[2])
    with tarfile.open(out, "w:gz", compresslevel=1, format=tarfile.GNU_FORMAT) as tar:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            kind = m.get("type", "file")
            info.uname = m.get("uname", "")
            fileobj = None
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, m["target"]
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, m["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            elif "zeros" in m:
                info.size, info.mode = m["zeros"], 0o644
                fileobj = io.BufferedReader(Zeros(m["zeros"]))
            else:
                data = m.get("data", "").encode()
                info.size, info.mode = len(data), m.get("mode", 0o644)
                fileobj = io.BytesIO(data)
            tar.addfile(info, fileobj)


main()
