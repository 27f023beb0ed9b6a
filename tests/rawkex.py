"""A hostile SSH server that speaks in the clear only as far as the key
exchange reply: identification, a KEXINIT with name-lists of the test's
choosing, and one KEX_ECDH_REPLY with a host key, public value and signature
of the test's choosing. It never gets further, so it shows what the program
does with those bytes before any key is trusted. With `disconnect` it sends
an SSH_MSG_DISCONNECT of that description right after its identification
instead. Each connection is served on its own thread; `connections` counts
them."""

import os
import socket
import struct
import threading

MSG_DISCONNECT = 1
MSG_KEXINIT = 20
MSG_KEX_ECDH_INIT = 30
MSG_KEX_ECDH_REPLY = 31


def string(b: bytes) -> bytes:
    return struct.pack(">I", len(b)) + b


def packet(payload: bytes) -> bytes:
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + os.urandom(pad)


def ed25519_blob(q: bytes) -> bytes:
    return string(b"ssh-ed25519") + string(q)


DEFAULT_LISTS = [b"curve25519-sha256", b"ssh-ed25519", b"aes128-ctr", b"aes128-ctr",
                 b"hmac-sha2-256", b"hmac-sha2-256", b"none", b"none", b"", b""]


class RawKexServer:
    def __init__(self, lists=None, host_key: bytes = b"", server_public: bytes = None,
                 signature: bytes = None, disconnect: bytes = None):
        self.lists = lists or DEFAULT_LISTS
        self.disconnect = disconnect
        self.host_key = host_key
        self.server_public = server_public or bytes([9]) + bytes(31)
        self.signature = signature or string(b"ssh-ed25519") + string(bytes(range(64)))
        self.connections = 0
        self.replies = 0
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket):
        conn.settimeout(30)
        try:
            with conn:
                conn.sendall(b"SSH-2.0-rawkex\r\n")
                if self.disconnect is not None:
                    conn.sendall(packet(bytes([MSG_DISCONNECT]) + struct.pack(">I", 2)
                                        + string(self.disconnect) + string(b"")))
                    while self._recv(conn):
                        pass
                kexinit = bytes([MSG_KEXINIT]) + os.urandom(16)
                kexinit += b"".join(string(x) for x in self.lists) + b"\0" + bytes(4)
                conn.sendall(packet(kexinit))
                buf = b""
                while b"\n" not in buf:
                    buf += self._recv(conn)
                buf = buf[buf.index(b"\n") + 1:]
                # Their KEXINIT, then their exchange init.
                for _ in range(2):
                    while len(buf) < 4 or len(buf) < 4 + struct.unpack(">I", buf[:4])[0]:
                        buf += self._recv(conn)
                    n = struct.unpack(">I", buf[:4])[0]
                    kind = buf[5]
                    buf = buf[4 + n:]
                    if kind == MSG_KEX_ECDH_INIT:
                        break
                reply = bytes([MSG_KEX_ECDH_REPLY]) + string(self.host_key)
                reply += string(self.server_public) + string(self.signature)
                conn.sendall(packet(reply))
                with self._lock:
                    self.replies += 1
                # Hold the line until the client gives up on it.
                while self._recv(conn):
                    pass
        except (OSError, ConnectionError, IndexError):
            pass

    @staticmethod
    def _recv(conn) -> bytes:
        data = conn.recv(65536)
        if not data:
            raise ConnectionError("closed")
        return data

    def stop(self):
        self._sock.close()
