"""An RSA key of 16384 bits with the public exponent 2^64-1, made of 16
primes of 1024 bits: a signature check costs a client what any such key
costs (64 squarings of a 16384-bit number), signing costs the server 16
small exponentiations. Written as JSON (hex numbers) for sshserver.py --rsa-key; the
OpenSSH public key line for known_hosts comes with it."""

import base64
import json
import random
import struct
from math import gcd
from pathlib import Path

E = 2**64 - 1
SMALL_PRIMES = [p for p in range(3, 2000) if all(p % q for q in range(2, int(p**0.5) + 1))]


def _probably_prime(n: int, rng: random.Random) -> bool:
    if any(n % p == 0 for p in SMALL_PRIMES):
        return False
    d, r = n - 1, 0
    while d % 2 == 0:
        d, r = d // 2, r + 1
    for _ in range(24):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def _prime(rng: random.Random, bits: int) -> int:
    # Close to 2^bits, so that 16 of them make exactly 16 * bits bits.
    low = 2**bits - 2**bits // 32
    while True:
        p = rng.randrange(low, 2**bits) | 1
        if gcd(E, p - 1) == 1 and _probably_prime(p, rng):
            return p


def _string(b: bytes) -> bytes:
    return struct.pack(">I", len(b)) + b


def _mpint(v: int) -> bytes:
    return _string(v.to_bytes(v.bit_length() // 8 + 1, "big"))


def make_key(path: Path, seed: int = 16384) -> str:
    """Writes the key to `path` (reused when there); returns the public key
    as "ssh-rsa BASE64"."""
    if not path.exists():
        rng = random.Random(seed)
        primes = []
        while len(primes) < 16:
            p = _prime(rng, 1024)
            if p not in primes:
                primes.append(p)
        n = 1
        for p in primes:
            n *= p
        assert n.bit_length() == 16384
        path.write_text(json.dumps({"n": hex(n), "e": hex(E), "primes": [hex(p) for p in primes]}))
    k = json.loads(path.read_text())
    blob = _string(b"ssh-rsa") + _mpint(int(k["e"], 16)) + _mpint(int(k["n"], 16))
    return "ssh-rsa " + base64.b64encode(blob).decode()
