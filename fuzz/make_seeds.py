#!/usr/bin/python3
"""Writes the seed corpus in fuzz/corpus/<target>/. Run again only when an
input format changes; the output is committed. Needs Debian's
python3-cryptography for the host keys and signatures."""
import os
import re
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
SIGNED = b"pelmo fuzz exchange hash 0123456"  # as in kex_reply.cc


def u8(v): return struct.pack(">B", v)
def u16(v): return struct.pack(">H", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def s(b): return u32(len(b)) + (b.encode() if isinstance(b, str) else b)


def mpint(n):
    if n == 0:
        return u32(0)
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    if b[0] & 0x80:
        b = b"\0" + b
    return s(b)


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def plain_packet(payload, block=8):
    pad = block - (5 + len(payload)) % block
    if pad < 4:
        pad += block
    return u32(1 + len(payload) + pad) + u8(pad) + payload + b"\0" * pad


def kexinit(kex, hostkey, ciphers, macs, comp="none", follows=False):
    lists = [kex, hostkey, ciphers, ciphers, macs, macs, comp, comp, "", ""]
    return u8(20) + bytes(range(16)) + b"".join(s(x) for x in lists) + u8(1 if follows else 0) + u32(0)


OPENSSH_KEX = ("sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org,"
               "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,"
               "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,"
               "kex-strict-s-v00@openssh.com")
OPENSSH_CIPHERS = ("chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
                   "aes128-gcm@openssh.com,aes256-gcm@openssh.com")
OPENSSH_MACS = ("umac-64-etm@openssh.com,umac-128-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
                "hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,umac-64@openssh.com,"
                "umac-128@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1")


def ident():
    write("ident", "openssh", b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n" + plain_packet(b"\x14" + b"\0" * 16))
    write("ident", "preamble", b"Welcome\r\nnot yet\n\nSSH-2.0-srv\r\n")
    write("ident", "old_compat", b"SSH-1.99-compat\n")
    write("ident", "version1", b"SSH-1.5-old\r\n")
    write("ident", "too_long", b"SSH-2.0-" + b"x" * 260 + b"\r\n")
    write("ident", "partial", b"SSH-2.0-half")


def packet_plain():
    write("packet_plain", "kexinit", plain_packet(kexinit(OPENSSH_KEX, "ssh-ed25519", OPENSSH_CIPHERS, OPENSSH_MACS)))
    write("packet_plain", "three", plain_packet(b"\x02" + s("ignore")) + plain_packet(b"\x15") + plain_packet(b"\x05"))
    write("packet_plain", "bad_padding", u32(12) + u8(2) + b"\x15" + b"\0" * 10)
    write("packet_plain", "too_long", u32(0x40001) + b"\0" * 12)
    write("packet_plain", "unaligned", u32(13) + u8(4) + b"\0" * 13)
    write("packet_plain", "cut", plain_packet(b"\x15" * 40)[:30])


def packet_keyed():
    recs = lambda *ps: b"".join(u16(len(p)) + p for p in ps)
    for suite in range(4):
        write("packet_keyed", f"roundtrip_{suite}", u8(suite) + u8(0) + u8(7) + u16(0) +
              recs(b"\x5e" + u32(0) + s(b"data" * 20), b"\x15", b""))
        write("packet_keyed", f"tamper_{suite}", u8(suite) + u8(2) + u8(16) + u16(0x123) + recs(b"\x02" + s(b"x" * 33)))
        write("packet_keyed", f"big_{suite}", u8(suite) + u8(4) + u8(0) + u16(0) + u16(40000) + b"\x5e\0\0\0\0")
        write("packet_keyed", f"garbage_{suite}", u8(suite) + u8(1) + u8(5) + u32(28) + bytes(range(60)))


def kexinit_seeds():
    write("kexinit", "openssh", kexinit(OPENSSH_KEX, "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519",
                                        OPENSSH_CIPHERS, OPENSSH_MACS, "none,zlib@openssh.com"))
    write("kexinit", "ctr_only", kexinit("diffie-hellman-group14-sha256", "rsa-sha2-256", "aes256-ctr", "hmac-sha1"))
    write("kexinit", "guess", kexinit("ecdh-sha2-nistp521,curve25519-sha256", "ecdsa-sha2-nistp384,ssh-ed25519",
                                      "aes128-gcm@openssh.com", "", follows=True))
    write("kexinit", "no_cipher", kexinit("curve25519-sha256", "ssh-ed25519", "3des-cbc", "hmac-md5"))
    write("kexinit", "mixed_mac", kexinit("curve25519-sha256", "ssh-ed25519",
                                          "aes128-ctr,aes128-gcm@openssh.com", "umac-64@openssh.com"))


def dh_prime(name):
    text = open(os.path.join(HERE, "..", "src", "ssh", "dh_groups.h")).read()
    m = re.search(name + r"\[\]\s*=\s*((?:\s*\"[0-9A-Fa-f]*\")+)", text)
    return int("".join(re.findall(r"\"([0-9A-Fa-f]*)\"", m.group(1))), 16)


def host_keys():
    """(name, blob, {algorithm: signature blob over SIGNED})"""
    out = []
    k = ed25519.Ed25519PrivateKey.generate()
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    out.append(("ed25519", s("ssh-ed25519") + s(pub), {"ssh-ed25519": s("ssh-ed25519") + s(k.sign(SIGNED))}))
    for bits, curve, h in ((256, ec.SECP256R1(), hashes.SHA256()), (384, ec.SECP384R1(), hashes.SHA384()),
                           (521, ec.SECP521R1(), hashes.SHA512())):
        k = ec.generate_private_key(curve)
        q = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        t = f"ecdsa-sha2-nistp{bits}"
        r, sv = decode_dss_signature(k.sign(SIGNED, ec.ECDSA(h)))
        out.append((f"p{bits}", s(t) + s(f"nistp{bits}") + s(q), {t: s(t) + s(mpint(r) + mpint(sv))}))
    k = rsa.generate_private_key(65537, 3072)
    n = k.public_key().public_numbers()
    sigs = {a: s(a) + s(k.sign(SIGNED, padding.PKCS1v15(), h))
            for a, h in (("rsa-sha2-512", hashes.SHA512()), ("rsa-sha2-256", hashes.SHA256()))}
    out.append(("rsa3072", s("ssh-rsa") + mpint(n.e) + mpint(n.n), sigs))
    return out


def kex_reply():
    methods = [("x25519", False), ("x25519b", False), ("p256", False), ("p384", False), ("p521", False),
               ("dh16", True), ("dh18", True), ("dh14", True)]
    keys = host_keys()
    curves = {"p256": ec.SECP256R1(), "p384": ec.SECP384R1(), "p521": ec.SECP521R1()}
    primes = {"dh14": dh_prime("kGroup14Hex"), "dh16": dh_prime("kGroup16Hex"), "dh18": dh_prime("kGroup18Hex")}
    pairs = []
    for i, (m, dh) in enumerate(methods):
        kname, blob, sigs = keys[i % len(keys)]
        pairs.append((i, m, dh, kname, blob, next(iter(sigs.items()))))
    # Every signature kind at least once.
    for kname, blob, sigs in keys:
        for alg, sig in sigs.items():
            pairs.append((0, "x25519", False, kname + "_" + alg, blob, (alg, sig)))
    for i, m, dh, kname, blob, (alg, sig) in pairs:
        if m.startswith("x25519"):
            pub = s(x25519.X25519PrivateKey.generate().public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw))
        elif m in curves:
            pub = s(ec.generate_private_key(curves[m]).public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))
        else:
            pub = mpint(pow(2, int.from_bytes(os.urandom(32), "big"), primes[m]))
        write("kex_reply", f"{m}_{kname}", u8(i) + u8(31) + s(blob) + pub + s(sig))
    write("kex_reply", "x25519_zero", u8(0) + u8(31) + s(keys[0][1]) + s(b"\0" * 32) + s(b""))
    write("kex_reply", "dh14_one", u8(7) + u8(31) + s(keys[0][1]) + mpint(1) + s(b""))


def auth_channel():
    def rec(msg, share=255, stretch_to=None):
        if stretch_to is None:
            return u8(share & 0x7f) + u16(len(msg)) + msg
        return u8(0x80 | (share & 0x7f)) + u16(stretch_to) + msg
    confirm = rec(u8(91) + u32(0) + u32(7) + u32(2097152) + u32(32768))
    write("auth_channel", "login", rec(u8(6) + s("ssh-userauth")) + rec(u8(53) + s("Hello\n") + s("")) +
          rec(u8(51) + s("publickey,password") + u8(0)) + rec(u8(51) + s("password") + u8(1)) +
          rec(u8(60) + s("expired") + s("")) + rec(u8(52)))
    write("auth_channel", "session", confirm + rec(u8(99) + u32(0)) + rec(u8(93) + u32(0) + u32(65536)) +
          rec(u8(94) + u32(0) + s(b"\0\0\0\5\2\0\0\0\3")) + rec(u8(95) + u32(0) + u32(1) + s("warning")) +
          rec(u8(98) + u32(0) + s("exit-status") + u8(0) + u32(0)) +
          rec(u8(98) + u32(0) + s("keepalive@openssh.com") + u8(1)) +
          rec(u8(80) + s("keepalive@openssh.com") + u8(1)) +
          rec(u8(90) + s("x11") + u32(3) + u32(1024) + u32(1024)) +
          rec(u8(96) + u32(0)) + rec(u8(97) + u32(0)) + rec(u8(97) + u32(0)))
    # Enough data to call for window adjusts, the reader sometimes behind.
    full = u8(94) + u32(0) + u32(32768)
    write("auth_channel", "window", confirm + b"".join(rec(full, share=(i * 37) % 128, stretch_to=len(full) + 32768)
                                                     for i in range(70)))
    write("auth_channel", "overflow", confirm + b"".join(rec(full, share=0, stretch_to=len(full) + 32768)
                                                       for i in range(65)))
    write("auth_channel", "before_open", rec(u8(94) + u32(0) + s("early")) + rec(u8(100) + u32(0)))
    write("auth_channel", "open_failed", rec(u8(92) + u32(0) + u32(1) + s("prohibited") + s("")))
    write("auth_channel", "other_channel", confirm + rec(u8(94) + u32(5) + s("x")) + rec(u8(3) + u32(9)))


def known_hosts():
    key = "AAAAC3NzaC1lZDI1NTE5AAAAIMMMZXKAksyL2oSBUWY6htQVULClund7TS2MOhfBwRNT"
    other = "AAAAC3NzaC1lZDI1NTE5AAAAIOZ2n1n2xqg1ZqkcqWw8cRYf9w7uQ0Wm6wQ6z0w3v2Xh"
    hashed = "|1|nTJc3okt2iRG5BtwkGMlPE6dZWI=|UOlmFKCg8DqZoK8vCsEuyG0rMac="
    rsa_key = "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7"
    write("known_hosts", "plain", f"# comment\nexample.org ssh-ed25519 {key}\n\n[127.0.0.1]:2222 ssh-rsa {rsa_key}\n".encode())
    write("known_hosts", "hashed", f"{hashed} ssh-ed25519 {key}\n".encode())
    write("known_hosts", "patterns", f"*.org,!bad.org ssh-ed25519 {other}\nexam?le.org,[127.0.0.*]:* ssh-ed25519 {key}\n"
          f"!example.org ssh-ed25519 {key}\n".encode())
    write("known_hosts", "markers", f"@revoked example.org ssh-ed25519 {key}\n@cert-authority *.org ssh-ed25519 {key}\n"
          f"@other example.org ssh-ed25519 {key}\n".encode())
    write("known_hosts", "crlf", f"EXAMPLE.ORG ecdsa-sha2-nistp256 {other}\r\n[127.0.0.1]:2222\tssh-ed25519\t{key} c\r\n".encode())
    write("known_hosts", "broken", f"example.org ssh-ed25519 ###\nexample.org\n|1|x|y ssh-ed25519 {key}\n|1|\n".encode())
    # Notepad's "Unicode" in both byte orders, and PowerShell 5.1's >> on a
    # UTF-8 file: a UTF-16 line without a mark.
    write("known_hosts", "utf16le", b"\xff\xfe" + f"example.org ssh-ed25519 {key}\r\n".encode("utf-16-le"))
    write("known_hosts", "utf16be", b"\xfe\xff" + f"[127.0.0.1]:2222 ssh-ed25519 {key}\r\n".encode("utf-16-be"))
    write("known_hosts", "utf16_line", f"example.org ssh-ed25519 {other}\r\n".encode()
          + f"example.org ssh-ed25519 {key}\r\n".encode("utf-16-le"))


def sftp_reply():
    def pkt(t, body):
        return u32(1 + len(body)) + u8(t) + body

    def reply(t, rid, body=b""):
        return pkt(t, u32(rid) + body)

    def attrs(size=None, perm=None, ext=False):
        flags, body = 0, b""
        if size is not None:
            flags |= 1
            body += u64(size)
        flags |= 2
        body += u32(1000) + u32(1000)
        if perm is not None:
            flags |= 4
            body += u32(perm)
        flags |= 8
        body += u32(1700000000) + u32(1700000001)
        if ext:
            flags |= 0x80000000
            body += u32(1) + s("name@x") + s("value")
        return u32(flags) + body

    version = pkt(2, u32(3) + s("posix-rename@openssh.com") + s("1"))
    status = lambda rid, code, msg="": reply(101, rid, u32(code) + s(msg) + s("en"))
    names = reply(104, 2, u32(2) + s("a.gz") + s("-rw-r--r-- 1 u u 10 a.gz") + attrs(10, 0o100644) +
                  s("sub") + s("drwxr-xr-x 2 u u 0 sub") + attrs(0, 0o40755, ext=True))
    data = lambda rid, n: reply(103, rid, s(b"\xab" * n))
    happy = (version + reply(102, 1, s("D1")) + names + status(3, 1) + status(4, 0) + reply(105, 5, attrs(10, 0o100644)) +
             reply(105, 7, attrs(100000)) + reply(102, 6, s("F1")) + data(9, 100) + data(8, 300) + status(11, 1) +
             data(10, 5))
    write("sftp_reply", "happy", u8(0) + happy)
    write("sftp_reply", "trickle", u8(3) + happy)
    write("sftp_reply", "errors", u8(0) + version + status(1, 2, "No such file") + status(2, 3, "denied\x1b[0m") +
          status(3, 4) + reply(101, 4, b"\0"))
    write("sftp_reply", "bad_version", u8(0) + pkt(2, u32(2)))
    write("sftp_reply", "unknown_id", u8(0) + version + reply(102, 77, s("x")))
    write("sftp_reply", "too_long", u8(0) + version + u32(0x40001) + b"\x66")
    write("sftp_reply", "cut_name", u8(0) + version + reply(102, 1, s("D")) + reply(104, 2, u32(3) + s("x")))


def kex_hybrid():
    # Mode 0: whole reply messages (the ciphertext here is random: it decaps
    # to the rejection value); mode 1: masks over the valid reply; mode 2:
    # bare ciphertexts.
    kname, blob, sigs = host_keys()[0]
    sig = next(iter(sigs.values()))
    x = x25519.X25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    write("kex_hybrid", "reply", u8(0) + u8(31) + s(blob) + s(os.urandom(1088) + x) + s(sig))
    write("kex_hybrid", "reply_short", u8(0) + u8(31) + s(blob) + s(os.urandom(1088) + x[:31]) + s(sig))
    write("kex_hybrid", "reply_x25519_zero", u8(0) + u8(31) + s(blob) + s(os.urandom(1088) + b"\0" * 32) + s(sig))
    write("kex_hybrid", "valid", u8(1) + b"\0" * 1120)
    write("kex_hybrid", "flip_ciphertext", u8(1) + b"\0" * 500 + b"\x01" + b"\0" * 619)
    write("kex_hybrid", "flip_x25519", u8(1) + b"\0" * 1100 + b"\x04" + b"\0" * 19)
    write("kex_hybrid", "ciphertext_random", u8(2) + os.urandom(1088))
    write("kex_hybrid", "ciphertext_zero", u8(2) + b"\0" * 1088)
    write("kex_hybrid", "ciphertext_ones", u8(2) + b"\xff" * 1088)


TARGETS = {"ident": ident, "packet_plain": packet_plain, "packet_keyed": packet_keyed, "kexinit": kexinit_seeds,
           "kex_reply": kex_reply, "kex_hybrid": kex_hybrid, "auth_channel": auth_channel, "known_hosts": known_hosts, "sftp_reply": sftp_reply}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
