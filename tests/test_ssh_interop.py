"""The SSH layer against OpenSSH's sshd with one algorithm forced at a time:
every key exchange, host-key type, cipher and MAC the program offers moves
a file byte for byte, and what sshd logged shows it was that algorithm.
The post-quantum hybrid needs an sshd that speaks it (OpenSSH 10, see
conftest.pq_sshd_binary); Debian 12's own still settles on curve25519.
Then re-keys: started by sshd, by the program, and by asyncssh (which keeps
sending channel data while its exchange runs)."""

import hashlib
import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

from harness import OPENSSH_PASSWORD, OPENSSH_USER, noise, task_line

MiB = 1024 * 1024
REKEY_BIN = os.environ.get("PELMO_SMALL_REKEY_BIN")

PQ_KEX = "mlkem768x25519-sha256"
# What Debian 12's sshd (OpenSSH 9.2) can be made to use; PQ_KEX comes first
# in our offer but needs a newer sshd.
KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
       "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512",
       "diffie-hellman-group18-sha512", "diffie-hellman-group14-sha256"]
HOST_KEYS = [("ed25519", "ssh-ed25519"), ("ecdsa256", "ecdsa-sha2-nistp256"),
             ("ecdsa384", "ecdsa-sha2-nistp384"), ("ecdsa521", "ecdsa-sha2-nistp521"),
             ("rsa3072", "rsa-sha2-512"), ("rsa3072", "rsa-sha2-256")]
CIPHERS = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
           "aes128-ctr", "aes192-ctr", "aes256-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
        "hmac-sha2-512", "hmac-sha1-etm@openssh.com", "hmac-sha1"]

_KEX_LINE = re.compile(r"kex: algorithm: (\S+)")
_HOSTKEY_LINE = re.compile(r"kex: host key algorithm: (\S+)")
_CIPHER_LINE = re.compile(r"kex: (client->server|server->client) cipher: (\S+) MAC: (\S+)")


def exchanges(log: str) -> list:
    """Per key exchange in sshd's log, what was negotiated."""
    out = []
    for line in log.splitlines():
        if m := _KEX_LINE.search(line):
            out.append({"kex": m.group(1)})
        elif out and (m := _HOSTKEY_LINE.search(line)):
            out[-1]["hostkey"] = m.group(1)
        elif out and (m := _CIPHER_LINE.search(line)):
            way = "c2s" if m.group(1) == "client->server" else "s2c"
            out[-1][f"cipher_{way}"] = m.group(2)
            out[-1][f"mac_{way}"] = m.group(3)
    return out


def kexinit_starters(log: str) -> list:
    """Who sent the first KEXINIT of each exchange in sshd's log ("server" or
    "client"): sshd logs a KEXINIT it receives before the one it answers
    with."""
    starters, first = [], None
    for line in log.splitlines():
        if "SSH2_MSG_KEXINIT sent" in line or "SSH2_MSG_KEXINIT received" in line:
            side = "server" if "sent" in line else "client"
            if first is None:
                first = side
            else:
                starters.append(first)
                first = None
    return starters


def client_proposal(log: str) -> dict:
    """The name-lists of the first KEXINIT that sshd got from the client."""
    lines = log.splitlines()
    start = next(i for i, line in enumerate(lines) if "peer client KEXINIT proposal" in line)
    out = {}
    for line in lines[start + 1:start + 12]:
        m = re.search(r"debug2: ([^:]+): ?(\S*)", line)
        if m:
            out[m.group(1)] = m.group(2).split(",") if m.group(2) else []
    return out


def cpu_has_aes() -> bool:
    with open("/proc/cpuinfo") as f:
        return any(line.startswith("flags") and " aes" in line for line in f)


def digest(data: bytes) -> tuple:
    return len(data), hashlib.sha256(data).hexdigest()


class RemoteFile:
    """One file in a directory of its own that sshd's user can read."""

    def __init__(self, size: int, seed: int):
        self.dir = Path(tempfile.mkdtemp(prefix="pelmo-e2e-", dir="/tmp"))
        os.chmod(self.dir, 0o755)
        self.name = f"file-{size}.bin"
        self.content = noise(size, seed)
        (self.dir / self.name).write_bytes(self.content)
        os.chmod(self.dir / self.name, 0o644)

    def task(self, address, local, name="ssh"):
        return task_line(name, address, OPENSSH_USER, OPENSSH_PASSWORD, self.dir, local)

    def check_copy(self, local: Path):
        got = local / self.name
        assert got.is_file(), f"{got} was not written"
        assert digest(got.read_bytes()) == digest(self.content)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def file_3m(openssh_user):
    f = RemoteFile(3 * MiB + 123, 3)
    yield f
    f.remove()


@pytest.fixture(scope="module")
def file_50m(openssh_user):
    f = RemoteFile(50 * 1000 * 1000, 50)
    yield f
    f.remove()


def copy_one(remote, sshd, start_pelmo, local, timeout=60, binary=None):
    prog = start_pelmo(remote.task(sshd.address, local), binary=binary)
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), timeout)
    assert not prog.errors()
    remote.check_copy(local)
    assert prog.settled_count() == 1
    return prog


ROWS = (
    [pytest.param({"KexAlgorithms": k}, {"kex": k}, id=f"kex-{k}") for k in KEX]
    + [pytest.param({"key": kind, "HostKeyAlgorithms": alg}, {"hostkey": alg},
                    id=f"hostkey-{kind}-{alg}") for kind, alg in HOST_KEYS]
    + [pytest.param({"Ciphers": c}, {"cipher_c2s": c, "cipher_s2c": c}, id=f"cipher-{c}")
       for c in CIPHERS]
    + [pytest.param({"Ciphers": "aes128-ctr", "MACs": m},
                    {"cipher_s2c": "aes128-ctr", "mac_c2s": m, "mac_s2c": m}, id=f"mac-{m}")
       for m in MACS]
)


@pytest.mark.parametrize("sshd, want", ROWS, indirect=["sshd"])
def test_forced_algorithm_copies_file(sshd, want, file_3m, start_pelmo, tmp_path):
    copy_one(file_3m, sshd, start_pelmo, tmp_path / "local")
    [first] = exchanges(sshd.log())
    assert {k: first.get(k) for k in want} == want


HOST_KEY_ORDER = ["ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                  "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256"]


@pytest.mark.parametrize("sshd, known", [
    ({"key": "ed25519"}, ["ssh-ed25519"]),
    ({"key": "ecdsa384"}, ["ecdsa-sha2-nistp384"]),
    ({"key": "rsa3072"}, ["rsa-sha2-512", "rsa-sha2-256"]),
], indirect=["sshd"], ids=["ed25519", "ecdsa384", "rsa3072"])
def test_offered_algorithms(sshd, known, file_3m, start_pelmo, tmp_path):
    copy_one(file_3m, sshd, start_pelmo, tmp_path / "local")
    offer = client_proposal(sshd.log())
    assert offer["KEX algorithms"] == [PQ_KEX] + KEX + ["kex-strict-c-v00@openssh.com"]
    # Our first choice when this sshd has it, else curve25519 as before.
    [first] = exchanges(sshd.log())
    assert first["kex"] == (PQ_KEX if PQ_KEX in sshd.kex_offered() else "curve25519-sha256")
    # The types known_hosts has for the host go first; never SHA-1 "ssh-rsa".
    assert offer["host key algorithms"] == known + [a for a in HOST_KEY_ORDER if a not in known]
    for way in ("ctos", "stoc"):
        if cpu_has_aes():
            assert offer[f"ciphers {way}"] == CIPHERS
        else:
            assert sorted(offer[f"ciphers {way}"]) == sorted(CIPHERS)
        assert offer[f"MACs {way}"] == MACS
        assert offer[f"compression {way}"] == ["none"]


@pytest.mark.parametrize("sshd", [
    pytest.param({"binary": "pq", "KexAlgorithms": PQ_KEX}, id="forced"),
    pytest.param({"binary": "pq", "KexAlgorithms": PQ_KEX, "RekeyLimit": "512K"},
                 id="forced-server-rekeys"),
    pytest.param({"binary": "pq"}, id="sshd-default-set"),
], indirect=True)
def test_hybrid_exchange_copies_file(sshd, file_3m, start_pelmo, tmp_path):
    copy_one(file_3m, sshd, start_pelmo, tmp_path / "local")
    log = sshd.log()
    done = exchanges(log)
    assert done and all(e["kex"] == PQ_KEX for e in done), done
    if "RekeyLimit" in sshd.options:
        # 3 MiB at a 512 KiB limit: several exchanges, sshd starting them.
        assert len(done) >= 4, done
        assert kexinit_starters(log).count("server") >= 4
    else:
        assert len(done) == 1


@pytest.mark.parametrize("sshd", [
    pytest.param({"Ciphers": "chacha20-poly1305@openssh.com", "RekeyLimit": "1M"},
                 id="chacha20-poly1305"),
    pytest.param({"Ciphers": "aes128-ctr", "MACs": "hmac-sha2-256-etm@openssh.com",
                  "RekeyLimit": "1M"}, id="aes128-ctr-etm"),
], indirect=True)
def test_server_rekeys_during_large_copy(sshd, file_50m, start_pelmo, tmp_path):
    copy_one(file_50m, sshd, start_pelmo, tmp_path / "local", timeout=180)
    starters = kexinit_starters(sshd.log())
    # 50 MB at a 1 MiB limit: dozens of exchanges, nearly all of them sshd's.
    assert starters.count("server") >= 20, starters
    done = exchanges(sshd.log())
    assert len(done) == len(starters)
    # Every exchange settles on the forced algorithms again.
    assert len({(e["cipher_s2c"], e["mac_s2c"]) for e in done}) == 1


@pytest.mark.skipif(not REKEY_BIN, reason="PELMO_SMALL_REKEY_BIN (a build with a 1 MiB "
                                          "re-key mark, see scripts/test.sh) not set")
def test_own_rekey_after_its_mark(sshd, openssh_user, start_pelmo, tmp_path):
    remote = RemoteFile(12 * MiB, 12)
    try:
        copy_one(remote, sshd, start_pelmo, tmp_path / "local", timeout=120, binary=REKEY_BIN)
    finally:
        remote.remove()
    starters = kexinit_starters(sshd.log())
    # The first exchange, then the program's own after every MiB; sshd has
    # no limit of its own set here. Data already in flight when an exchange
    # starts (up to the 2 MiB window) arrives under the old keys and counts
    # for none, so one period may take up to 3 MiB of the 12 when the
    # exchange is slow (a loaded machine): at least four.
    assert starters[0] == "server"
    assert starters[1:].count("client") >= 4, starters
    assert "server" not in starters[1:], starters
    assert len(exchanges(sshd.log())) == len(starters)


def test_asyncssh_rekey_with_data_sent_during_exchange(start_peer, start_pelmo, tmp_path):
    remote = tmp_path / "remote"
    (remote / "data").mkdir(parents=True)
    content = noise(24 * MiB + 5, 24)
    (remote / "data" / "big.bin").write_bytes(content)
    peer = start_peer(root=remote, rekey_bytes=MiB)
    prog = start_pelmo(task_line("asyncssh", peer.address, remote="/data",
                                 local=tmp_path / "local"))
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), 120)
    assert not prog.errors()
    assert digest((tmp_path / "local" / "big.bin").read_bytes()) == digest(content)
    assert len(peer.events("kex_done")) >= 10
    # The case this is about: SFTP data on the channel between the server's
    # KEXINIT and its NEWKEYS.
    assert peer.events("sent_in_kex")
