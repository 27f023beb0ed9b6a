"""Plumbing shared by the end-to-end tests: running the program and the
asyncssh peer as subprocesses, reading the program's console stream, host
keys, task lines and file trees."""

import base64
import fcntl
import hashlib
import hmac
import json
import os
import pwd
import random
import re
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
from pathlib import Path

import asyncssh

TESTS = Path(__file__).resolve().parent
REPO = TESTS.parent
PELMO_BIN = Path(os.environ.get("PELMO_BIN", REPO / "build" / "pelmo"))
# The command PELMO_BIN runs under, if any: wine for pelmo.exe.
PELMO_EMULATOR = os.environ.get("PELMO_EMULATOR", "").split()
PYTHON = "/usr/bin/python3"
OPENSSH_USER = "pelmotest"
OPENSSH_PASSWORD = "pt-Pass-42"

STATUS_PREFIX = "\r[实时状态] 已下载: ".encode()
RULE = "-" * 50
BANNER_RE = re.compile(r"pelmo v1\.0\.0 \| SFTP 自动化下载器 \| \S+")
START_RE = re.compile(r"\[\d\d:\d\d:\d\d\] 任务启动: (.*)")
DONE_RE = re.compile(r"\[\d\d:\d\d:\d\d\] 任务完成。")
SSH_ERROR = "[Error] SSH 连接失败: "
SFTP_ERROR = "[Error] SFTP 开启失败: "
HANDSHAKE = SSH_ERROR + "ssh: handshake failed: "
# fcntl.F_SETPIPE_SZ, named by Python only from 3.10 on.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

# A status print runs from "\r[实时状态]" up to the next print, a message's
# leading line feed, or an error line (which starts without one).
_STATUS_SEGMENT = re.compile(
    re.escape("\r[实时状态]".encode()) + rb".*?(?=\r|\n|\[Error\]|\Z)", re.S)
_STATUS_FIELDS = re.compile(
    re.escape(STATUS_PREFIX) + rb"(\d+) \| " + re.escape("当前: ".encode()) + rb"(.*)", re.S)


def logical_lines(raw: bytes) -> list:
    """The finished messages of the stream, status prints dropped."""
    text = _STATUS_SEGMENT.sub(b"", raw).decode("utf-8", "replace")
    return [line for line in text.split("\n")[:-1] if line]


def status_prints(raw: bytes) -> list:
    """Every status print as (count, name field bytes)."""
    out = []
    for seg in _STATUS_SEGMENT.findall(raw):
        m = _STATUS_FIELDS.fullmatch(seg)
        assert m, f"malformed status print {seg!r}"
        out.append((int(m.group(1)), m.group(2)))
    return out


def framing_faults(raw: bytes) -> list:
    """Messages not framed as on a console: run messages stand between line
    feeds of their own, error lines start right after whatever came before
    (after a run message or another error line, that is a line's start)."""
    faults = []
    for word in ("任务启动: ", "任务完成。"):
        total = raw.count(word.encode())
        framed = len(re.findall(rb"\n\[\d\d:\d\d:\d\d\] " + word.encode() + rb"[^\n\r]*\n", raw))
        if framed != total:
            faults.append(f"{total - framed} of {total} {word!r} messages misframed")
    for m in re.finditer(re.escape(b"[Error] "), raw):
        before = raw[:m.start()]
        if before.endswith(b"\n") and not re.search(rb"(\n\[[\d:]{8}\] |\[Error\] )[^\n]*\n\Z", before):
            faults.append(f"error line at {m.start()} starts with its own line feed")
    return faults


def _stop(proc: subprocess.Popen):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Pelmo:
    """The program under test, started in `workdir`, stdout collected raw.
    `binary` replaces PELMO_BIN (another build of the program); `args` are
    its command line's arguments; `pipe_size` shrinks the output pipe to
    that many bytes before the program starts (a pipe it has written to
    refuses to shrink below what it holds). `registry`, a list, gets the
    program the moment it runs, so that whoever keeps it stops it even if
    the rest of the start-up fails."""

    def __init__(self, workdir: Path, umask: int = -1, binary: Path = None, pipe_size: int = None,
                 args=(), registry: list = None):
        binary = Path(binary or PELMO_BIN)
        if not binary.is_file():
            raise FileNotFoundError(f"{binary} not built (set PELMO_BIN)")
        self.workdir = workdir
        self._buf = bytearray()
        self._cond = threading.Condition()
        self._flowing = threading.Event()
        self._flowing.set()
        self._reader = None
        self.proc = None
        # Another build given as `binary` is a native one, unless it is a
        # Windows program (the dist folder's).
        emulated = binary == PELMO_BIN or binary.suffix == ".exe"
        command = [*PELMO_EMULATOR, str(binary)] if emulated else [str(binary)]
        read_end, write_end = os.pipe()
        try:
            if pipe_size:
                fcntl.fcntl(write_end, F_SETPIPE_SZ, pipe_size)
            self._out = os.fdopen(read_end, "rb", buffering=0)
            read_end = -1
            self._stderr = open(workdir.parent / f"{workdir.name}-stderr.log", "ab")
            self.proc = subprocess.Popen(command + [str(a) for a in args], cwd=workdir,
                                         stdin=subprocess.DEVNULL, stdout=write_end,
                                         stderr=self._stderr, umask=umask)
        finally:
            os.close(write_end)
            if read_end >= 0:
                os.close(read_end)
        if registry is not None:
            registry.append(self)
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()

    def _pump(self):
        fd = self._out.fileno()
        while self._flowing.wait() and (chunk := os.read(fd, 65536)):
            with self._cond:
                self._buf += chunk
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def hold_output(self):
        """Stop reading the program's output (after the read under way),
        as a reader that hangs would."""
        self._flowing.clear()

    def release_output(self):
        self._flowing.set()

    def unread_bytes(self) -> int:
        """Bytes the program wrote that sit in the pipe unread."""
        return struct.unpack("i", fcntl.ioctl(self._out.fileno(), termios.FIONREAD,
                                              b"\0\0\0\0"))[0]

    @property
    def raw(self) -> bytes:
        with self._cond:
            return bytes(self._buf)

    def lines(self) -> list:
        return logical_lines(self.raw)

    def starts(self) -> list:
        """Task names of the start messages so far."""
        return [m.group(1) for m in map(START_RE.fullmatch, self.lines()) if m]

    def completions(self) -> int:
        return sum(1 for line in self.lines() if DONE_RE.fullmatch(line))

    def errors(self) -> list:
        return [line for line in self.lines() if line.startswith("[Error]")]

    def wait_for(self, what: str, predicate, timeout: float):
        """Wait until predicate(self) is truthy and return its value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate(self)
                if value:
                    return value
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"program ended (exit {self.proc.returncode}) while "
                                         f"waiting for {what}\n{self.transcript()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout} s\n{self.transcript()}")
                self._cond.wait(min(left, 0.5))

    def wait_line(self, pattern, timeout: float = 10, count: int = 1) -> list:
        """Wait for `count` logical lines matching the regex; return them."""
        rx = re.compile(pattern)

        def found(p):
            hits = [line for line in p.lines() if rx.fullmatch(line)]
            return hits if len(hits) >= count else None
        return self.wait_for(f"{count} line(s) matching {pattern!r}", found, timeout)

    def wait_done(self, count: int = 1, timeout: float = 30):
        self.wait_for(f"{count} completion message(s)", lambda p: p.completions() >= count, timeout)

    def settled_count(self) -> int:
        """The download count of a status print made after this call."""
        seen = len(status_prints(self.raw))
        prints = self.wait_for("two more status prints",
                               lambda p: (s := status_prints(p.raw)) and len(s) >= seen + 2 and s,
                               5)
        return prints[-1][0]

    def transcript(self) -> str:
        return "--- logical lines ---\n" + "\n".join(self.lines())

    def stop(self):
        self._flowing.set()
        if self.proc is not None:
            _stop(self.proc)
        if self._reader is not None:
            self._reader.join(5)
        if self._reader is None or not self._reader.is_alive():
            self._out.close()
        self._stderr.close()


# Host key kinds: asyncssh's algorithm name and key size.
KEY_KINDS = {
    "ed25519": ("ssh-ed25519", None),
    "ecdsa256": ("ecdsa-sha2-nistp256", None),
    "ecdsa384": ("ecdsa-sha2-nistp384", None),
    "ecdsa521": ("ecdsa-sha2-nistp521", None),
    "rsa3072": ("ssh-rsa", 3072),
}


class HostKey:
    """A host key (ed25519 unless `kind` says otherwise, see KEY_KINDS)
    written to `path` in OpenSSH format."""

    def __init__(self, path: Path, kind: str = "ed25519"):
        algorithm, size = KEY_KINDS[kind]
        key = asyncssh.generate_private_key(algorithm, **({"key_size": size} if size else {}))
        key.write_private_key(str(path))
        os.chmod(path, 0o600)
        self.path = path
        self.algorithm, self.b64 = key.export_public_key("openssh").decode().split()[:2]
        blob = base64.b64decode(self.b64)
        self.fingerprint = "SHA256:" + base64.b64encode(
            hashlib.sha256(blob).digest()).decode().rstrip("=")

    @property
    def public(self) -> str:
        return f"{self.algorithm} {self.b64}"

    def known_hosts_line(self, port: int, host: str = "127.0.0.1") -> str:
        name = host if port == 22 else f"[{host}]:{port}"
        return f"{name} {self.public}\n"


def hashed_known_hosts_line(key: HostKey, port: int, host: str = "127.0.0.1") -> str:
    salt = os.urandom(20)
    name = host if port == 22 else f"[{host}]:{port}"
    digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
    b64 = lambda b: base64.b64encode(b).decode()
    return f"|1|{b64(salt)}|{b64(digest)} {key.public}\n"


class Peer:
    """tests/sshserver.py as a subprocess; see its --help for the options."""

    def __init__(self, dirpath: Path, key: HostKey, mode="normal", cwd=None, **options):
        dirpath.mkdir(parents=True, exist_ok=True)
        self.key = key
        self.events_path = dirpath / "events.jsonl"
        self.log_path = dirpath / "peer.log"
        args = [PYTHON, "-W", "ignore", str(TESTS / "sshserver.py"), "--port", "0",
                "--host-key", str(key.path), "--events", str(self.events_path),
                "--mode", mode, "--log", str(self.log_path)]
        for name, value in options.items():
            if value is None:
                continue
            flag = "--" + name.replace("_", "-")
            for v in value if isinstance(value, (list, tuple)) else [value]:
                args += [flag, str(v)]
        self._stderr = open(dirpath / "peer-stderr.log", "ab")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._stderr, cwd=cwd)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("sshserver.py did not start: "
                               + (dirpath / "peer-stderr.log").read_text())
        self.port = int(line)
        self.address = f"127.0.0.1:{self.port}"

    def events(self, kind=None) -> list:
        return read_events(self.events_path, kind)

    def wait_event(self, kind, timeout: float = 10, count: int = 1) -> list:
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(kind)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"peer saw no {count}x {kind} within {timeout} s: "
                                     f"{self.events()}")
            time.sleep(0.05)

    def stop(self):
        _stop(self.proc)
        self._stderr.close()


def read_events(path: Path, kind=None) -> list:
    """The whole lines of a server's JSON event log, of one kind or all."""
    if not path.exists():
        return []
    # The server may be writing a line right now: only whole lines count.
    # Lines end at "\n" only: an event may carry raw bytes as latin-1, and
    # splitlines() would also cut at U+0085 and its kin.
    text = path.read_text()
    rows = [json.loads(line) for line in text[:max(text.rfind("\n"), 0)].split("\n") if line]
    return [r for r in rows if kind is None or r["ev"] == kind]


def task_line(name, host, user="tester", password="secret", remote="/data",
              local="local", interval="1000h", ungzip="false") -> str:
    return " | ".join(str(f) for f in
                      (name, host, user, password, remote, local, interval, ungzip)) + "\n"


def make_tree(root: Path, tree: dict):
    """Create files (bytes values) and directories (dict values) under root."""
    root.mkdir(parents=True, exist_ok=True)
    for name, content in tree.items():
        if isinstance(content, dict):
            make_tree(root / name, content)
        else:
            (root / name).write_bytes(content)


def read_tree(root: Path) -> dict:
    """Relative path -> bytes for files, -> None for directories."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        base = Path(dirpath)
        for d in dirnames:
            out[str((base / d).relative_to(root))] = None
        for f in filenames:
            out[str((base / f).relative_to(root))] = (base / f).read_bytes()
    return out


def noise(size: int, seed: int = 1) -> bytes:
    """Incompressible bytes, reproducible per seed."""
    return random.Random(seed).randbytes(size)


class Sshd:
    """A private OpenSSH sshd (see start_sshd), its log read back as text."""

    def __init__(self, proc, port, log, key, binary=None, config=None, options=None):
        self.proc, self.port, self.log_path, self.key = proc, port, log, key
        self.binary, self.config, self.options = binary, config, dict(options or {})
        self.address = f"127.0.0.1:{port}"

    def kex_offered(self) -> list:
        """The key exchange methods this sshd's configuration offers."""
        return sshd_kex_algorithms(self.binary, self.config)

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def mark(self) -> int:
        """A position in the log; log_since(mark) is what came after."""
        return self.log_path.stat().st_size

    def log_since(self, mark: int) -> str:
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            return f.read().decode(errors="replace")

    def wait_log(self, needle: str, timeout: float = 10) -> str:
        deadline = time.monotonic() + timeout
        while needle not in self.log():
            if time.monotonic() > deadline:
                raise AssertionError(f"sshd log has no {needle!r}:\n{self.log()[-3000:]}")
            time.sleep(0.05)
        return self.log()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SYSTEM_SSHD = Path("/usr/sbin/sshd")


def sshd_config(d: Path, key: HostKey, port: int, subsystem: str = "internal-sftp",
                log_level="DEBUG3", binary: Path = SYSTEM_SSHD, **options) -> Path:
    """An sshd_config in directory d; see start_sshd."""
    d.mkdir(parents=True, exist_ok=True)
    config = d / "sshd_config"
    extra = "".join(f"{name} {value}\n" for name, value in options.items() if value is not None)
    # A build of its own finds its helpers only when told where they are.
    for keyword, helper in (("SshdSessionPath", "sshd-session"), ("SshdAuthPath", "sshd-auth")):
        if binary != SYSTEM_SSHD and (binary.parent / helper).is_file():
            extra += f"{keyword} {binary.parent / helper}\n"
    config.write_text(f"""\
ListenAddress 127.0.0.1:{port}
HostKey {key.path}
PidFile {d}/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
Subsystem sftp {subsystem}
LogLevel {log_level}
{extra}""")
    return config


def sshd_kex_algorithms(binary: Path, config: Path) -> list:
    """What `sshd -T` says that sshd's configuration offers for key exchange."""
    out = subprocess.run([str(binary), "-T", "-f", str(config)], capture_output=True,
                         text=True, timeout=30).stdout
    for line in out.splitlines():
        if line.lower().startswith("kexalgorithms "):  # 10.x prints "KexAlgorithms"
            return line.split(" ", 1)[1].split(",")
    return []


def start_sshd(d: Path, key: HostKey, subsystem: str = "internal-sftp", log_level="DEBUG3",
               binary: Path = SYSTEM_SSHD, **options) -> Sshd:
    """sshd on a free 127.0.0.1 port with password logins, its files in
    directory d. Further sshd_config keywords as options, e.g.
    KexAlgorithms="curve25519-sha256" or RekeyLimit="1M"; binary is another
    OpenSSH build's sshd, its sshd-session and sshd-auth beside it."""
    port = free_port()
    config = sshd_config(d, key, port, subsystem, log_level, binary, **options)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    subprocess.run([str(binary), "-t", "-f", str(config)], check=True)
    log = d / "sshd.log"
    with open(log, "wb") as err:
        proc = subprocess.Popen([str(binary), "-D", "-e", "-f", str(config)],
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    server = Sshd(proc, port, log, key, binary, config, options)
    try:
        server.wait_log(f"Server listening on 127.0.0.1 port {port}")
    except BaseException:
        server.stop()
        raise
    return server


def ensure_openssh_user():
    """The sshd login user with its password (needs root)."""
    try:
        pwd.getpwnam(OPENSSH_USER)
    except KeyError:
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", OPENSSH_USER], check=True)
    subprocess.run(["chpasswd"], input=f"{OPENSSH_USER}:{OPENSSH_PASSWORD}\n",
                   text=True, check=True)
    return pwd.getpwnam(OPENSSH_USER)
