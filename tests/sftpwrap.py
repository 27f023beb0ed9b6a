#!/usr/bin/python3
"""A hostile SFTP server for the end-to-end tests: OpenSSH's sftp-server
with a small relay in front of it, run by sshd as its sftp subsystem
("Subsystem sftp /usr/bin/python3 sftpwrap.py CONFIG").

The relay passes every packet on unchanged except where CONFIG (a JSON
file, read at the start of each session) asks otherwise:

  "server":        the sftp-server to run (default /usr/lib/openssh/sftp-server)
  "events":        JSON-lines file that events are appended to
  "withhold_read": {"path": P, "offset": N, "marker": M}
                   the reply to the first READ at offset N of a handle opened
                   for path P is never sent on. The marker file M is created
                   then; a session that finds M already there runs sftp-server
                   without the relay. Events: "read" (offset) for every READ of
                   such a handle, "withheld" (id, offset).
  "release":       a file whose appearance ends the session: sftp-server is
                   killed and the relay exits, so the client sees its channel
                   close ("released" event).
  "rename":        {"from": "to"}: READDIR names equal to "from" are sent as
                   "to" (which may hold a NUL byte, "\\u0000").
  "full_paths":    true: every READDIR name is sent as the full path of the
                   listed directory joined with the name ("/r/x.txt"), a
                   directory's with a trailing "/".
  "cstring_paths": true: the paths of OPEN, OPENDIR, STAT, LSTAT and REALPATH
                   are cut at their first NUL byte before sftp-server sees
                   them, as a server written in C would read them (OpenSSH's
                   own server refuses such a path and ends the session).
Events for every OPEN and OPENDIR: "open"/"opendir" with the path as sent
(NUL bytes escaped as \\u0000 by JSON).
"""

import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

OPEN, CLOSE, READ, LSTAT, OPENDIR, READDIR, REALPATH, STAT = 3, 4, 5, 7, 11, 12, 16, 17
HANDLE, NAME = 102, 104
PATH_REQUESTS = (OPEN, OPENDIR, STAT, LSTAT, REALPATH)

CONFIG = {}
EVENTS = None
EVENTS_LOCK = threading.Lock()


def event(kind, **fields):
    if EVENTS is None:
        return
    rec = {"t": round(time.time(), 3), "pid": os.getpid(), "ev": kind}
    rec.update(fields)
    with EVENTS_LOCK:
        EVENTS.write(json.dumps(rec) + "\n")
        EVENTS.flush()


def get_string(buf, pos):
    (n,) = struct.unpack_from(">I", buf, pos)
    return bytes(buf[pos + 4:pos + 4 + n]), pos + 4 + n


def put_string(s):
    return struct.pack(">I", len(s)) + s


def text(b):
    return b.decode("utf-8", "surrogateescape")


def packets(fd):
    """Whole packets (length field included) read from fd, until its end."""
    buf = bytearray()
    while True:
        chunk = os.read(fd, 1 << 18)
        if not chunk:
            return
        buf += chunk
        pos = 0
        while len(buf) - pos >= 4:
            (n,) = struct.unpack_from(">I", buf, pos)
            if len(buf) - pos - 4 < n:
                break
            yield bytes(buf[pos:pos + 4 + n])
            pos += 4 + n
        del buf[:pos]


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


class Relay:
    def __init__(self, child):
        self.child = child
        self.lock = threading.Lock()
        self.opens = {}        # request id -> path, for OPEN and OPENDIR
        self.dirs = {}         # directory handle -> path
        self.targets = set()   # handles of the withheld file
        self.listings = {}     # READDIR request id -> directory path
        self.withheld = None   # request id whose reply is dropped
        self.withhold = CONFIG.get("withhold_read")

    def to_server(self):
        """Client requests to sftp-server; returns at the client's end."""
        out = self.child.stdin.fileno()
        for pkt in packets(0):
            ptype = pkt[4]
            if ptype in PATH_REQUESTS and len(pkt) >= 9:
                (rid,) = struct.unpack_from(">I", pkt, 5)
                path, end = get_string(pkt, 9)
                if ptype in (OPEN, OPENDIR):
                    event("open" if ptype == OPEN else "opendir", path=text(path))
                    with self.lock:
                        self.opens[rid] = (ptype, path)
                if CONFIG.get("cstring_paths") and b"\0" in path:
                    cut = path.split(b"\0", 1)[0]
                    body = pkt[4:9] + put_string(cut) + pkt[end:]
                    pkt = struct.pack(">I", len(body)) + body
            elif ptype == READ:
                (rid,) = struct.unpack_from(">I", pkt, 5)
                handle, end = get_string(pkt, 9)
                (offset,) = struct.unpack_from(">Q", pkt, end)
                with self.lock:
                    if handle in self.targets:
                        event("read", offset=offset)
                        if self.withheld is None and offset == self.withhold["offset"]:
                            self.withheld = rid
                            event("withheld", id=rid, offset=offset)
                            open(self.withhold["marker"], "w").close()
            elif ptype == READDIR:
                (rid,) = struct.unpack_from(">I", pkt, 5)
                handle, _ = get_string(pkt, 9)
                with self.lock:
                    if handle in self.dirs:
                        self.listings[rid] = self.dirs[handle]
            write_all(out, pkt)
        self.child.stdin.close()

    def rewrite_names(self, pkt, dirpath):
        rename = {k.encode("utf-8", "surrogateescape"): v.encode("utf-8", "surrogateescape")
                  for k, v in CONFIG.get("rename", {}).items()}
        full = CONFIG.get("full_paths")
        (count,) = struct.unpack_from(">I", pkt, 9)
        pos = 13
        body = bytearray(pkt[4:13])
        for _ in range(count):
            name, pos = get_string(pkt, pos)
            longname, pos = get_string(pkt, pos)
            attrs_start = pos
            (flags,) = struct.unpack_from(">I", pkt, pos)
            pos += 4
            perms = 0
            if flags & 1:
                pos += 8
            if flags & 2:
                pos += 8
            if flags & 4:
                (perms,) = struct.unpack_from(">I", pkt, pos)
                pos += 4
            if flags & 8:
                pos += 8
            if flags & 0x80000000:
                (ext,) = struct.unpack_from(">I", pkt, pos)
                pos += 4
                for _ in range(2 * ext):
                    _, pos = get_string(pkt, pos)
            if name in rename:
                name = rename[name]
            elif full:
                name = dirpath.rstrip(b"/") + b"/" + name
                if perms & 0o170000 == 0o040000:
                    name += b"/"
            body += put_string(name) + put_string(longname) + pkt[attrs_start:pos]
        return struct.pack(">I", len(body)) + bytes(body)

    def to_client(self):
        """sftp-server replies to the client."""
        out = 1
        for pkt in packets(self.child.stdout.fileno()):
            ptype = pkt[4]
            rid = struct.unpack_from(">I", pkt, 5)[0] if len(pkt) >= 9 else None
            with self.lock:
                if rid is not None and rid == self.withheld:
                    event("dropped", id=rid)
                    continue
                opened = self.opens.pop(rid, None)
                listing = self.listings.pop(rid, None)
            if ptype == HANDLE and opened:
                handle, _ = get_string(pkt, 9)
                kind, path = opened
                with self.lock:
                    if kind == OPENDIR:
                        self.dirs[handle] = path
                    elif self.withhold and text(path) == self.withhold["path"]:
                        self.targets.add(handle)
            if ptype == NAME and listing is not None:
                pkt = self.rewrite_names(pkt, listing)
            write_all(out, pkt)


def watch_release(child):
    path = CONFIG.get("release")
    if not path:
        return
    while not os.path.exists(path):
        time.sleep(0.05)
    event("released")
    child.kill()
    os._exit(0)


def main():
    global CONFIG, EVENTS
    with open(sys.argv[1]) as f:
        CONFIG = json.load(f)
    if CONFIG.get("events"):
        EVENTS = open(CONFIG["events"], "a")
    server = CONFIG.get("server", "/usr/lib/openssh/sftp-server")
    withhold = CONFIG.get("withhold_read")
    if withhold and os.path.exists(withhold["marker"]):
        event("passthrough")
        EVENTS.close()
        os.execv(server, [server])
    event("session")
    child = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    relay = Relay(child)
    threading.Thread(target=relay.to_server, daemon=True).start()
    threading.Thread(target=watch_release, args=(child,), daemon=True).start()
    try:
        relay.to_client()
    except (BrokenPipeError, OSError):
        pass
    child.kill()
    child.wait()


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
