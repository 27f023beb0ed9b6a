"""A TCP relay on 127.0.0.1 between the program and an SSH server, for the
attack tests. It reads both directions' plaintext binary packets up to each
side's NEWKEYS of the first key exchange (identification lines first), can
replace or add server packets there, and can flip one bit at a given offset
of what the server sends encrypted. Every connection is recorded: when it
came, what the client sent before its NEWKEYS, when either side hung up."""

import socket
import struct
import threading
import time

MSG_IGNORE = 2
MSG_KEXINIT = 20
MSG_NEWKEYS = 21
MSG_KEX_REPLY = 31  # KEXDH_REPLY and KEX_ECDH_REPLY share the number
MSG_USERAUTH_REQUEST = 50


def packet(payload: bytes, block: int = 8) -> bytes:
    """An unencrypted binary packet (no MAC) around payload."""
    pad = -(len(payload) + 5) % block
    if pad < 4:
        pad += block
    return struct.pack(">IB", len(payload) + 1 + pad, pad) + payload + bytes(pad)


def payload_of(raw: bytes) -> bytes:
    length, pad = struct.unpack(">IB", raw[:5])
    return raw[5:4 + length - pad]


def string_spans(payload: bytes, offset: int, count: int) -> list:
    """(start, end) of the contents of `count` SSH strings from offset."""
    spans = []
    for _ in range(count):
        (n,) = struct.unpack(">I", payload[offset:offset + 4])
        spans.append((offset + 4, offset + 4 + n))
        offset += 4 + n
    return spans


class Connection:
    """What the relay saw of one client connection (times from monotonic)."""

    def __init__(self):
        self.accepted = time.monotonic()
        self.client_types = []      # message types the client sent before its NEWKEYS
        self.server_types = []      # same for the server (as it sent them)
        self.flipped = None         # when the bit flip went out
        self.client_closed = None   # when the client's side ended (EOF or error)
        self.server_closed = None
        self.done = threading.Event()


class Relay:
    """Listens on a free port; each connection is relayed to target_port.

    server_packet(index, raw) -> bytes, if given, is called for each plaintext
    packet the server sends before its NEWKEYS (index 0 is its KEXINIT) and
    returns what to send on instead: raw itself, a changed copy, or several
    packets. flip_at=N xors flip_mask into byte N of what the server sends
    after its NEWKEYS (0 is the first byte of its first encrypted packet)."""

    def __init__(self, target_port: int, server_packet=None, flip_at=None, flip_mask=0x10):
        self.target_port = target_port
        self.server_packet = server_packet
        self.flip_at = flip_at
        self.flip_mask = flip_mask
        self.connections = []
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self._stopping = False
        self._sockets = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            conn = Connection()
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), 5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._stopping:
                    client.close()
                    server.close()
                    return
                self.connections.append(conn)
                self._sockets += [client, server]
            up = threading.Thread(target=self._client_to_server, args=(conn, client, server),
                                  daemon=True)
            down = threading.Thread(target=self._server_to_client, args=(conn, server, client),
                                    daemon=True)
            up.start()
            down.start()
            threading.Thread(target=self._finish, args=(conn, up, down, client, server),
                             daemon=True).start()

    @staticmethod
    def _finish(conn, up, down, client, server):
        up.join()
        down.join()
        client.close()
        server.close()
        conn.done.set()

    @staticmethod
    def _packets(buf: bytearray):
        """Complete plaintext packets at the front of buf, removed from it."""
        while len(buf) >= 4:
            (length,) = struct.unpack(">I", buf[:4])
            if len(buf) < 4 + length:
                return
            raw = bytes(buf[:4 + length])
            del buf[:4 + length]
            yield raw

    @staticmethod
    def _split_ident(buf: bytearray):
        """The bytes up to and including the peer's identification line, or
        None while that line is incomplete (lines before it go with it)."""
        pos = 0
        while True:
            nl = buf.find(b"\n", pos)
            if nl < 0:
                return None
            if buf[pos:pos + 4] == b"SSH-":
                head = bytes(buf[:nl + 1])
                del buf[:nl + 1]
                return head
            pos = nl + 1

    def _client_to_server(self, conn, client, server):
        buf = bytearray()
        ident = False
        plain = True
        try:
            while chunk := client.recv(65536):
                server.sendall(chunk)
                if not plain:
                    continue
                buf += chunk
                if not ident:
                    if self._split_ident(buf) is None:
                        continue
                    ident = True
                for raw in self._packets(buf):
                    conn.client_types.append(raw[5])
                    if raw[5] == MSG_NEWKEYS:
                        plain = False
                        break
        except OSError:
            pass
        conn.client_closed = time.monotonic()
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _server_to_client(self, conn, server, client):
        buf = bytearray()
        ident = False
        plain = True
        index = 0
        sent = 0  # encrypted bytes passed on so far
        try:
            while chunk := server.recv(65536):
                if plain:
                    buf += chunk
                    chunk = b""
                    out = b""
                    if not ident:
                        head = self._split_ident(buf)
                        if head is None:
                            continue
                        ident = True
                        out += head
                    for raw in self._packets(buf):
                        kind = raw[5]
                        if self.server_packet:
                            raw = self.server_packet(index, raw)
                        index += 1
                        conn.server_types.append(kind)
                        out += raw
                        if kind == MSG_NEWKEYS:
                            plain = False
                            chunk = bytes(buf)
                            break
                    client.sendall(out)
                if chunk and self.flip_at is not None and sent <= self.flip_at < sent + len(chunk):
                    chunk = bytearray(chunk)
                    chunk[self.flip_at - sent] ^= self.flip_mask
                    conn.flipped = time.monotonic()
                client.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        conn.server_closed = time.monotonic()
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_connection(self, timeout: float = 20) -> Connection:
        """The first connection, once both of its directions have ended."""
        deadline = time.monotonic() + timeout
        while not self.connections:
            if time.monotonic() > deadline:
                raise AssertionError(f"nobody connected to the relay within {timeout} s")
            time.sleep(0.05)
        conn = self.connections[0]
        if not conn.done.wait(max(0.0, deadline - time.monotonic())):
            raise AssertionError(f"relayed connection still open after {timeout} s")
        return conn

    def stop(self):
        with self._lock:
            self._stopping = True
            sockets = list(self._sockets)
        self._listener.close()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
