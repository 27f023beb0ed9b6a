#!/usr/bin/python3
"""SSH/SFTP peer for the end-to-end tests, run as a subprocess.

Listens on 127.0.0.1, prints its port as the first stdout line, and appends
one JSON object per line to the events file for everything a test may want
to check afterwards: connections, authentication attempts, key exchanges,
SFTP requests and the misbehaviour it was asked for.

--mode picks how the server answers a session channel:
  normal        SFTP served from --root (a virtual root) or from / without it
  no-sftp       session channel accepted, every subsystem request refused
  reject-channel  session channel open answered with --reject-code/--reject-message
  stall         plain TCP: accepts, never sends its identification line
  stall-sftp    answers SSH_FXP_INIT, then never answers a request
  stall-init    accepts the sftp subsystem, never answers SSH_FXP_INIT
  sftp-reply    answers SSH_FXP_INIT with the bytes of --version-reply
  no-password   only publickey offered (and never accepted)
The other options bend the normal SFTP service (see --help).

Event kinds: connect, auth_begin (first userauth request, i.e. the client's
"none" probe), password (with the password tried), publickey, auth_ok,
kex_begin, kex_done (the client's NEWKEYS arrived), session, subsystem,
sftp_start, opendir, open, stat, denied, short_read (first one only), cut,
sftp_init, sftp_ignored, sftp_eof, stall_received, withheld (--withhold-read),
padded_rekey (--ignore-before-rekey), sent_in_kex (a connection
message sent between the server's KEXINIT and NEWKEYS of a re-key),
flood_sent (--kex-flood: what went out before a re-key's reply, with the
sequence numbers of the unknown messages), unimplemented (an UNIMPLEMENTED
from the client, with the sequence number it names), closed.
"""

import argparse
import asyncio
import hashlib
import json
import logging
import os
import posixpath
import random
import struct
import threading
import time

import asyncssh

ARGS = None
EVENTS = None
CONN_IDS = {}
CUT_DONE = False
TRICKLE_RATE = 256 * 1024  # bytes per second, --trickle


EVENTS_LOCK = threading.Lock()


def write_event(rec):
    # asyncssh logs from more than one thread: one whole line at a time.
    line = json.dumps(rec, ensure_ascii=False) + "\n"
    with EVENTS_LOCK:
        EVENTS.write(line)
        EVENTS.flush()


def event(conn, kind, **fields):
    rec = {"t": round(time.time(), 3), "conn": CONN_IDS.get(conn), "ev": kind}
    rec.update(fields)
    write_event(rec)


def text(path):
    return path.decode("utf-8", "surrogateescape") if isinstance(path, bytes) else path


class KexLog(logging.Handler):
    """asyncssh reports key exchanges only in its log; turn them into events."""

    MESSAGES = {"Beginning key exchange": "kex_begin",
                "Completed key exchange": "kex_done"}

    def emit(self, record):
        msg = record.getMessage()
        for needle, kind in self.MESSAGES.items():
            if msg.endswith(needle):
                # The log context names the connection as "[conn=N, ...]".
                conn_id = None
                if msg.startswith("[conn="):
                    conn_id = int(msg[6:msg.index("]")].split(",")[0])
                write_event({"t": round(time.time(), 3), "conn": conn_id, "ev": kind})


class Peer(asyncssh.SSHServer):
    def __init__(self):
        self.conn = None
        self.served = 0
        self.short_reads = 0
        self.trickle_at = 0.0

    def connection_made(self, conn):
        self.conn = conn
        # Same numbering as asyncssh's own log context, so kex events line up.
        CONN_IDS[conn] = int(conn.logger._context.split("=")[1])
        conn.peer = self
        event(conn, "connect")
        if ARGS.rsa_key:
            pair = MultiPrimeRsa(ARGS.rsa_key)
            conn._server_host_keys = {alg: pair for alg in (b"rsa-sha2-512", b"rsa-sha2-256")}
            conn._server_host_key_algs = list(conn._server_host_keys)

    def connection_lost(self, exc):
        event(self.conn, "closed", error=str(exc) if exc else None)

    def begin_auth(self, username):
        event(self.conn, "auth_begin", user=username)
        return True

    def password_auth_supported(self):
        return ARGS.mode != "no-password"

    def kbdint_auth_supported(self):
        return False

    def public_key_auth_supported(self):
        return ARGS.mode == "no-password"

    def validate_public_key(self, username, key):
        event(self.conn, "publickey", user=username)
        return False

    def validate_password(self, username, password):
        ok = username == ARGS.user and password == ARGS.password
        event(self.conn, "password", user=username, password=password, ok=ok)
        return ok

    def auth_completed(self):
        event(self.conn, "auth_ok")
        if ARGS.rekey_flood:
            # The first re-key; every later one follows the last NEWKEYS.
            def rekey(conn=self.conn):
                if conn._kex_complete and not conn._kexinit_sent:
                    conn._send_kexinit()
                    conn._kexinit_sent = True
            asyncio.get_running_loop().call_later(0.1, rekey)
        if ARGS.rekey_every_ms:
            start_rekey_rhythm(self.conn)
        if ARGS.swap_key:
            # The next key exchange (a re-key) signs with a different host key.
            pair = asyncssh.load_keypairs([ARGS.swap_key])[0]
            self.conn._server_host_keys = {alg: pair for alg in pair.host_key_algorithms}

    def session_requested(self):
        event(self.conn, "session")
        if ARGS.mode == "reject-channel":
            raise asyncssh.ChannelOpenError(ARGS.reject_code, ARGS.reject_message)
        return RawSession(self.conn)


class RawSession(asyncssh.SSHServerSession):
    """Session for the modes that bend the SFTP start (bytes, no encoding)."""

    def __init__(self, conn):
        self.conn = conn
        self.chan = None
        self.buf = b""
        self.inited = False

    def connection_made(self, chan):
        self.chan = chan

    def subsystem_requested(self, subsystem):
        ok = ARGS.mode in ("stall-sftp", "stall-init", "sftp-reply") and subsystem == "sftp"
        event(self.conn, "subsystem", name=subsystem, ok=ok)
        return ok

    def shell_requested(self):
        return False

    def exec_requested(self, command):
        return False

    def data_received(self, data, datatype):
        self.buf += data
        while len(self.buf) >= 5:
            size, kind = struct.unpack(">IB", self.buf[:5])
            if len(self.buf) < 4 + size:
                return
            self.buf = self.buf[4 + size:]
            if kind == 1 and not self.inited:
                self.inited = True
                event(self.conn, "sftp_init")
                if ARGS.mode == "stall-sftp":
                    self.chan.write(struct.pack(">IBI", 5, 2, 3))
                elif ARGS.mode == "sftp-reply" and ARGS.version_reply == "eof":
                    self.chan.write_eof()
                    self.chan.close()
                elif ARGS.mode == "sftp-reply":
                    self.chan.write(bytes.fromhex(ARGS.version_reply))
            else:
                event(self.conn, "sftp_ignored", type=kind)

    def eof_received(self):
        event(self.conn, "sftp_eof")
        # Never end the stream: the client's close has to give up on its own.
        return True


class PeerSFTP(asyncssh.SFTPServer):
    def __init__(self, chan):
        super().__init__(chan, chroot=ARGS.root)
        self.conn = chan.get_connection()
        event(self.conn, "sftp_start")

    def map_path(self, path):
        # asyncssh keeps a leading "//" through normpath and so escapes the root.
        if ARGS.root:
            path = posixpath.normpath(b"/" + path.lstrip(b"/")).lstrip(b"/")
            return posixpath.join(self._chroot, path)
        return path

    def _denied(self, path):
        if text(path) in ARGS.deny:
            event(self.conn, "denied", path=text(path))
            raise asyncssh.SFTPPermissionDenied("permission denied")

    def listdir(self, path):
        event(self.conn, "opendir", path=text(path))
        self._denied(path)
        # Sorted, so that tests know which entry comes first.
        names = sorted(super().listdir(path))
        if not ARGS.drop_attrs:
            return names
        out = []
        for name in names:
            attrs = asyncssh.SFTPAttrs.from_local(
                super().lstat(os.path.join(path, name)))
            if name not in (b".", b"..") and not (attrs.permissions or 0) & 0o040000:
                if "size" in ARGS.drop_attrs:
                    attrs.size = None
                if "perms" in ARGS.drop_attrs:
                    attrs.permissions = None
            out.append(asyncssh.SFTPName(name, attrs=attrs))
        return out

    def open(self, path, pflags, attrs):
        event(self.conn, "open", path=text(path), pflags=pflags)
        self._denied(path)
        return super().open(path, pflags, attrs)

    def stat(self, path):
        event(self.conn, "stat", path=text(path))
        return super().stat(path)

    async def read(self, file_obj, offset, size):
        global CUT_DONE
        peer = self.conn.peer
        if ARGS.cut_after is not None and not CUT_DONE and peer.served >= ARGS.cut_after:
            CUT_DONE = True
            event(self.conn, "cut", served=peer.served)
            self.conn.abort()
            await asyncio.Event().wait()
        if offset == ARGS.withhold_read:
            event(self.conn, "withheld", offset=offset)
            await asyncio.Event().wait()
        data = super().read(file_obj, offset, size)
        if peer.served < ARGS.trickle:
            # Paced as one stream, however many reads are outstanding.
            now = time.monotonic()
            peer.trickle_at = max(peer.trickle_at, now) + len(data) / TRICKLE_RATE
            await asyncio.sleep(peer.trickle_at - now)
        if ARGS.ignore_before_reply:
            # One packet as large as a client has to take, before each reply.
            from asyncssh.constants import MSG_IGNORE
            from asyncssh.packet import String
            self.conn.send_packet(MSG_IGNORE, String(bytes(ARGS.ignore_before_reply)))
        if ARGS.short_reads and len(data) > 1:
            if ARGS.short_reads == "half":
                keep = len(data) // 2
            else:
                keep = random.randint((len(data) + 1) // 2, len(data) - 1)
            if not peer.short_reads:
                event(self.conn, "short_read", offset=offset, asked=size, sent=keep)
            peer.short_reads += 1
            data = data[:keep]
        peer.served += len(data)
        return data


async def stall_client(reader, writer):
    peer = "%s:%d" % writer.get_extra_info("peername")
    event(None, "connect", peer=peer)
    first = await reader.read(256)
    event(None, "stall_received", peer=peer, data=first.decode("latin-1"))
    while first:
        first = await reader.read(65536)
    event(None, "closed", peer=peer, error=None)
    writer.close()


def note_packets_sent_during_rekey():
    """asyncssh 2.10 starts a byte-count re-key from inside send_packet and
    then sends the very packet that triggered it, channel data included,
    right after its KEXINIT. A client has to take such packets; record each
    one so that tests can tell the case really came up."""
    from asyncssh.connection import SSHConnection
    original = SSHConnection.send_packet

    def send_packet(self, pkttype, *args, handler=None):
        original(self, pkttype, *args, handler=handler)
        if self._auth_complete and not self._kex_complete and pkttype >= 80:
            event(self, "sent_in_kex", type=pkttype)

    SSHConnection.send_packet = send_packet


def send_raw_packets(conn, payloads):
    """Sends payloads as fast as the cipher goes (asyncssh's send_packet puts
    an IGNORE before each); returns their sequence numbers."""
    from asyncssh.packet import Byte, UInt32
    enc, out, seqs = conn._send_encryption, [], []
    for payload in payloads:
        padlen = -(conn._send_enchdrlen + len(payload)) % conn._send_blocksize
        if padlen < 4:
            padlen += conn._send_blocksize
        body = Byte(padlen) + payload + os.urandom(padlen)
        seq = conn._send_seq
        packet, mac = enc.encrypt_packet(seq, UInt32(len(body)), body)
        out.append(packet + mac)
        seqs.append(seq)
        conn._send_seq = (seq + 1) & 0xffffffff
        if len(out) >= 4096:
            conn._send(b"".join(out))
            out = []
    conn._send(b"".join(out))
    return seqs


class MultiPrimeRsa:
    """--rsa-key: an RSA host key of many primes (a JSON file with n, e
    and the primes in hex): signing costs little however large n is, while
    a client's check costs what n and e make it cost."""

    DIGEST_INFO = {b"rsa-sha2-256": ("sha256", bytes.fromhex("3031300d060960864801650304020105000420")),
                   b"rsa-sha2-512": ("sha512", bytes.fromhex("3051300d060960864801650304020305000440"))}

    def __init__(self, path):
        with open(path) as f:
            k = json.load(f)
        self.n, self.e = int(k["n"], 16), int(k["e"], 16)
        primes = [int(p, 16) for p in k["primes"]]
        self.size = (self.n.bit_length() + 7) // 8
        # Per prime: its exponent and its CRT coefficient mod n.
        self.parts = []
        for p in primes:
            m = self.n // p
            self.parts.append((p, pow(self.e, -1, p - 1), m * pow(m, -1, p) % self.n))
        self.algorithm = self.sig_algorithm = b"rsa-sha2-256"
        self.public_data = ssh_string(b"ssh-rsa") + ssh_mpint(self.e) + ssh_mpint(self.n)

    def set_sig_algorithm(self, alg):
        self.sig_algorithm = alg

    def sign(self, data):
        name, info = self.DIGEST_INFO[self.sig_algorithm]
        t = info + hashlib.new(name, data).digest()
        em = int.from_bytes(b"\0\1" + b"\xff" * (self.size - len(t) - 3) + b"\0" + t, "big")
        s = sum(pow(em % p, d, p) * c for p, d, c in self.parts) % self.n
        return ssh_string(self.sig_algorithm) + ssh_string(s.to_bytes(self.size, "big"))


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def ssh_mpint(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return ssh_string(b)


def start_rekey_rhythm(conn):
    """--rekey-every-ms: a new key exchange that long after each one ends."""
    loop = asyncio.get_running_loop()

    def rekey():
        if conn._transport is None:
            return
        if conn._kex_complete and not conn._kexinit_sent:
            conn._send_kexinit()
            conn._kexinit_sent = True
    conn.rekey_rhythm = lambda: loop.call_later(ARGS.rekey_every_ms / 1000, rekey)
    conn.rekey_rhythm()


def misbehave_in_exchanges():
    """--kex-flood, --rekey-flood, --tiny-dh and --ignore-before-rekey: what a
    hostile server can do to a client's key exchanges once it is logged in;
    and --withhold-read, which needs reads answered side by side."""
    from asyncssh import kex_dh
    from asyncssh.connection import SSHConnection
    from asyncssh.constants import MSG_NEWKEYS, MSG_UNIMPLEMENTED

    if ARGS.tiny_dh:
        # f = g^8200 mod p: passes the client's (1, p-1) check, costs us nothing.
        def tiny_shared(self):
            self._f = pow(self._g, 8200, self._p)
            return pow(self._e, 8200, self._p)
        kex_dh._KexDHBase._compute_server_shared = tiny_shared

    if ARGS.kex_flood or ARGS.unknown_in_kex:
        original_reply = kex_dh._KexDHBase._perform_reply

        def perform_reply(self, key, key_data):
            conn = self._conn
            if conn._auth_complete:
                # Unknown messages first: each makes the client answer (and so
                # send, and wait for the exchange) while the reply is held.
                unknown = send_raw_packets(conn, [bytes([150]) + b"u"] * ARGS.unknown_in_kex)
                # Noted before the flood: the client may hang up while it goes out.
                event(conn, "flood_sent", unknown=unknown, count=ARGS.kex_flood)
                flood = bytes([82]) + bytes(max(0, ARGS.kex_flood_size - 1))
                send_raw_packets(conn, [flood] * ARGS.kex_flood)
            original_reply(self, key, key_data)
        kex_dh._KexDHBase._perform_reply = perform_reply

    # The handlers are looked up in a table made with the class.
    handlers = SSHConnection._packet_handlers
    original_unimplemented = handlers[MSG_UNIMPLEMENTED]

    def process_unimplemented(self, pkttype, pktid, packet):
        event(self, "unimplemented", seq=int.from_bytes(packet.get_remaining_payload()[:4], "big"))
        original_unimplemented(self, pkttype, pktid, packet)
    handlers[MSG_UNIMPLEMENTED] = process_unimplemented

    if ARGS.ignore_before_rekey:
        from asyncssh.constants import MSG_IGNORE
        from asyncssh.packet import String
        original_kexinit = SSHConnection._send_kexinit

        def send_kexinit(self):
            if self._auth_complete:
                # Counted from here, or the padding would start this re-key again.
                self._rekey_bytes_sent = 0
                left = ARGS.ignore_before_rekey
                while left > 0:
                    n = min(left, 32768)
                    self.send_packet(MSG_IGNORE, String(bytes(n)))
                    left -= n
                event(self, "padded_rekey", bytes=ARGS.ignore_before_rekey)
            original_kexinit(self)
        SSHConnection._send_kexinit = send_kexinit

    if ARGS.withhold_read is not None:
        # Requests are answered one after another; reads are let run side by
        # side, so that the withheld one holds back only itself.
        from asyncssh.sftp import FXP_READ, SFTPServerHandler
        original_process = SFTPServerHandler._process_packet

        async def process_packet(self, pkttype, pktid, packet):
            if pkttype == FXP_READ:
                asyncio.ensure_future(original_process(self, pkttype, pktid, packet))
            else:
                await original_process(self, pkttype, pktid, packet)
        SFTPServerHandler._process_packet = process_packet

    if ARGS.rekey_flood or ARGS.rekey_every_ms:
        original_newkeys = handlers[MSG_NEWKEYS]

        def process_newkeys(self, pkttype, pktid, packet):
            original_newkeys(self, pkttype, pktid, packet)
            if not self._auth_complete:
                return
            if ARGS.rekey_every_ms:
                self.rekey_rhythm()
            elif not self._kexinit_sent:
                self._send_kexinit()
                self._kexinit_sent = True
        handlers[MSG_NEWKEYS] = process_newkeys


async def main():
    loop = asyncio.get_running_loop()
    if ARGS.mode == "stall":
        server = await asyncio.start_server(stall_client, "127.0.0.1", ARGS.port)
        port = server.sockets[0].getsockname()[1]
    else:
        options = dict(server_host_keys=[ARGS.host_key], server_factory=Peer,
                       encoding=None, allow_scp=False)
        if ARGS.mode in ("normal", "no-password"):
            options["sftp_factory"] = PeerSFTP
        if ARGS.rekey_bytes:
            options["rekey_bytes"] = ARGS.rekey_bytes
            note_packets_sent_during_rekey()
        if ARGS.kex:
            options["kex_algs"] = ARGS.kex
        if ARGS.window:
            options["window"] = ARGS.window
        misbehave_in_exchanges()
        server = await asyncssh.listen("127.0.0.1", ARGS.port, **options)
        port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(15, stop.set)
    await stop.wait()
    server.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host-key", required=True, help="private host key file")
    p.add_argument("--events", required=True, help="JSON-lines file to append to")
    p.add_argument("--mode", default="normal",
                   choices=["normal", "no-sftp", "reject-channel", "stall",
                            "stall-sftp", "stall-init", "sftp-reply", "no-password"])
    p.add_argument("--root", help="serve SFTP with this directory as /")
    p.add_argument("--user", default="tester")
    p.add_argument("--password", default="secret")
    p.add_argument("--reject-code", type=int, default=1)
    p.add_argument("--reject-message", default="no sessions")
    p.add_argument("--version-reply", default="eof",
                   help="hex bytes sent for SSH_FXP_INIT (sftp-reply); eof: end the stream")
    p.add_argument("--deny", action="append", default=[],
                   help="SFTP path (as the client sends it) whose opendir/open fails")
    p.add_argument("--drop-attrs", default="",
                   help="comma list of size,perms left out of listed non-directories")
    p.add_argument("--short-reads", choices=["half", "random"])
    p.add_argument("--cut-after", type=int,
                   help="abort the connection once it has served this many file bytes (once)")
    p.add_argument("--rekey-bytes", type=int, help="re-key after this many bytes sent")
    p.add_argument("--swap-key", help="host key to present from the first re-key on")
    p.add_argument("--kex", action="append", help="key exchange method offered (repeatable)")
    p.add_argument("--tiny-dh", type=int, default=0,
                   help="1: DH exchanges with the exponent 8200, cheap for us, valid for the client")
    p.add_argument("--rekey-flood", type=int, default=0,
                   help="1: once logged in, start a new key exchange right after each one ends")
    p.add_argument("--kex-flood", type=int, default=0,
                   help="in every re-key, this many one-byte REQUEST_FAILURE messages before the reply")
    p.add_argument("--kex-flood-size", type=int, default=1,
                   help="the size of each --kex-flood message (the type byte and zeros)")
    p.add_argument("--ignore-before-rekey", type=int, default=0,
                   help="bytes of IGNORE sent before each re-key the server starts once logged in")
    p.add_argument("--ignore-before-reply", type=int, default=0,
                   help="an IGNORE message of this many bytes before every READ reply")
    p.add_argument("--withhold-read", type=int,
                   help="the READ at this offset is never answered (the others are)")
    p.add_argument("--unknown-in-kex", type=int, default=0,
                   help="in every re-key, this many messages of unknown type 150 before the flood")
    p.add_argument("--rekey-every-ms", type=int, default=0,
                   help="once logged in, start a key exchange this many ms after each one ends")
    p.add_argument("--trickle", type=int, default=0,
                   help="serve the first this many file bytes at 256 KiB/s")
    p.add_argument("--rsa-key", help="JSON of a many-prime RSA key to present as host key")
    p.add_argument("--window", type=int, default=0,
                   help="the server's own receive window on channels (how much the client may send)")
    p.add_argument("--log", help="asyncssh debug log file")
    args = p.parse_args()
    args.drop_attrs = {a for a in args.drop_attrs.split(",") if a}
    return args


if __name__ == "__main__":
    ARGS = parse_args()
    EVENTS = open(ARGS.events, "a", encoding="utf-8")
    asyncssh.set_log_level(logging.DEBUG)
    asyncssh.set_debug_level(1)
    logging.getLogger("asyncssh").addHandler(KexLog())
    if ARGS.log:
        handler = logging.FileHandler(ARGS.log)
        handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
        logging.getLogger("asyncssh").addHandler(handler)
    logging.getLogger("asyncssh").propagate = False
    asyncio.run(main())
