"""The Linux build as an administrator gets it: a plain configure that needs
no test tools, `cmake --install`, and the Debian package that `cpack -G DEB`
makes (scripts/test.sh builds it and names it in PELMO_DEB): its fields and
dependencies, lintian's verdict, its files unpacked into a scratch root, and
its maintainer scripts run in a sandbox over a copy of /etc."""

import gzip
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR, REPO
from test_service_files import UNIT, verify_unit

pytestmark = pytest.mark.skipif(bool(PELMO_EMULATOR) or shutil.which("dpkg-deb") is None,
                                reason="the Linux build on Debian")

BUILD = PELMO_BIN.parent
VERSION = re.search(r"project\(pelmo VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
DEB = Path(os.environ.get("PELMO_DEB", BUILD / f"pelmo_{VERSION}_amd64.deb"))

# Every file of the package, with its mode; directories are 0755.
PACKAGE_FILES = {
    "usr/bin/pelmo": 0o755,
    "usr/lib/systemd/system/pelmo.service": 0o644,
    "usr/lib/sysusers.d/pelmo.conf": 0o644,
    "usr/share/doc/pelmo/README.md": 0o644,
    "usr/share/doc/pelmo/copyright": 0o644,
    "usr/share/doc/pelmo/changelog.gz": 0o644,
    "usr/share/man/man1/pelmo.1.gz": 0o644,
}


def run(*args, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("timeout", 300)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def deb() -> Path:
    if not DEB.is_file():
        if "PELMO_DEB" in os.environ:
            pytest.fail(f"PELMO_DEB names {DEB}, which is missing")
        pytest.skip(f"no package at {DEB} (cd {BUILD} && cpack -G DEB)")
    return DEB


def cmake_targets(build: Path) -> set:
    out = run("ninja", "-C", build, "-t", "targets", "all", check=True).stdout
    return {line.split(":")[0] for line in out.splitlines()}


@pytest.mark.skipif(shutil.which("ninja") is None, reason="ninja missing")
def test_plain_configure_needs_no_googletest_and_builds_pelmo_alone(tmp_path):
    # GoogleTest made unfindable: a plain configure must not look for it.
    no_gtest = ["-G", "Ninja", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
    plain = run("cmake", "-S", REPO, "-B", tmp_path / "plain", *no_gtest)
    assert plain.returncode == 0, plain.stderr
    targets = cmake_targets(tmp_path / "plain")
    assert "pelmo" in targets
    assert not targets & {"pelmo_tests", "kex_cost"}, sorted(targets)
    # The tests, once asked for, do need it.
    tests = run("cmake", "-S", REPO, "-B", tmp_path / "tests", *no_gtest, "-DPELMO_TESTS=ON")
    assert tests.returncode != 0 and "GTest" in tests.stderr + tests.stdout


def test_cmake_install_layout(tmp_path):
    if not (BUILD / "cmake_install.cmake").is_file():
        pytest.skip(f"{BUILD} is not a CMake build")
    prefix = tmp_path / "prefix"
    r = run("cmake", "--install", BUILD, "--prefix", prefix)
    assert r.returncode == 0, r.stderr
    installed = {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()}
    assert installed == {f[len("usr/"):] for f in PACKAGE_FILES}
    assert os.access(prefix / "bin" / "pelmo", os.X_OK)
    # The unit names the binary and the docs where this prefix has them, and
    # is the shipped one otherwise.
    unit = (prefix / "lib/systemd/system/pelmo.service").read_text()
    assert f"\nExecStart={prefix}/bin/pelmo\n" in unit
    assert f"Documentation=file://{prefix}/share/doc/pelmo/README.md" in unit
    assert unit.replace(str(prefix), "/usr") == UNIT.read_text()


def package_fields() -> dict:
    info = run("dpkg-deb", "--field", deb(), check=True).stdout
    return dict(re.findall(r"(?m)^(\S+): (.*(?:\n .*)*)", info))


def test_package_fields_and_library_dependencies(tmp_path):
    fields = package_fields()
    assert DEB.name == f"{fields['Package']}_{fields['Version']}_{fields['Architecture']}.deb"
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("pelmo", VERSION, "amd64")
    assert fields["Description"].startswith("keeps local folders in step")
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # Every shared library the binary needs comes from a package it depends on.
    run("dpkg-deb", "-x", DEB, tmp_path, check=True)
    needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", tmp_path / "usr/bin/pelmo", check=True).stdout)
    assert "libgcrypt.so.20" in needed and "libz.so.1" in needed, needed
    for lib in needed:
        owners = {line.split(":")[0] for line in run("dpkg", "-S", f"*/{lib}").stdout.splitlines()}
        assert owners & depends, f"{lib} is in {sorted(owners)}, none among the dependencies {sorted(depends)}"
    # The maintainer script's account fallback.
    assert "adduser" in depends


def test_package_contents_and_lintian():
    listing = run("dpkg-deb", "--contents", deb(), check=True).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        path = path.removeprefix("./").rstrip("/")
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", line
        else:
            files[path] = mode
    expected = {p: stat.filemode(m | stat.S_IFREG) for p, m in PACKAGE_FILES.items()}
    assert files == expected
    scripts = run("dpkg-deb", "--info", DEB, check=True).stdout
    assert re.search(r"(?m)^\s+\d+ bytes,\s+\d+ lines\s+\*\s+postinst\s+#!/bin/sh$", scripts), scripts
    if shutil.which("lintian") is None:
        pytest.skip("lintian missing (scripts/install-deps.sh)")
    report = run("lintian", "--display-level", ">=warning", DEB)
    said = [line for line in report.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert report.returncode == 0 and not [line for line in said if line.startswith("E:")], report.stdout
    # A warning is kept only with a reason here (none so far).
    kept = {}
    assert [line for line in said if line.split()[2] not in kept] == [], report.stdout


@pytest.fixture
def scratch_root(tmp_path) -> Path:
    root = tmp_path / "root"
    run("dpkg-deb", "-x", deb(), root, check=True)
    return root


def test_unpacked_package_layout_unit_and_account(scratch_root, tmp_path):
    root = scratch_root
    for path, mode in PACKAGE_FILES.items():
        assert stat.S_IMODE((root / path).stat().st_mode) == mode, path
    unit = (root / "usr/lib/systemd/system/pelmo.service").read_text()
    assert unit == UNIT.read_text()
    if shutil.which("systemd-analyze"):
        assert verify_unit(unit, tmp_path) == ""
    assert gzip.decompress((root / "usr/share/man/man1/pelmo.1.gz").read_bytes()).decode().startswith(".TH PELMO 1")
    changelog = gzip.decompress((root / "usr/share/doc/pelmo/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"pelmo ({VERSION}) ")
    # The sysusers.d entry makes the system account with its home at the
    # working directory, in a root of its own.
    if shutil.which("systemd-sysusers") is None:
        pytest.skip("systemd-sysusers missing")
    conf = root / "usr/lib/sysusers.d/pelmo.conf"
    (root / "etc").mkdir()
    r = run("systemd-sysusers", f"--root={root}", conf)
    assert r.returncode == 0, r.stderr
    user = [line.split(":") for line in (root / "etc/passwd").read_text().splitlines()
            if line.startswith("pelmo:")]
    assert len(user) == 1
    _, _, uid, gid, _, home, shell = user[0]
    assert int(uid) < 1000 and home == "/var/lib/pelmo" and shell.endswith("nologin")
    group = [line.split(":") for line in (root / "etc/group").read_text().splitlines()
             if line.startswith("pelmo:")]
    assert len(group) == 1 and group[0][2] == gid


class Sandbox:
    """The maintainer scripts run as dpkg runs them, as root, over the host's
    read-only root with a copy of /etc, an empty /var/lib and /run, and a
    systemctl that only writes down how it was called."""

    def __init__(self, tmp_path: Path, root: Path, sysusers: bool):
        self.tmp, self.sysusers = tmp_path, sysusers
        self.etc, self.var_lib, self.log = tmp_path / "etc", tmp_path / "var-lib", tmp_path / "log"
        shutil.copytree("/etc", self.etc, symlinks=True)
        self.var_lib.mkdir()
        self.log.mkdir()
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        fake = self.bin / "systemctl"
        fake.write_text(f'#!/bin/sh\necho "$*" >> {self.log}/systemctl\n')
        fake.chmod(0o755)
        self.control = tmp_path / "control"
        run("dpkg-deb", "-e", deb(), self.control, check=True)
        self.sysusers_d = root / "usr/lib/sysusers.d"

    def script(self, name: str, *args) -> subprocess.CompletedProcess:
        command = ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                   "--bind", self.etc, "/etc", "--bind", self.var_lib, "/var/lib",
                   "--tmpfs", "/run", "--dir", "/run/systemd/system",
                   "--bind", self.log, self.log,
                   "--ro-bind", self.sysusers_d, "/usr/lib/sysusers.d"]
        if not self.sysusers:
            # Not a program there: the script falls back to adduser.
            command += ["--ro-bind", "/dev/null", shutil.which("systemd-sysusers")]
        command += ["--setenv", "PATH", f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin",
                    "--", "/bin/sh", "-e", self.control / name, *args]
        return run(*command, timeout=120)

    def account(self, name: str, db: str) -> list:
        for line in (self.etc / db).read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split(":")
        return []

    def systemctl_calls(self) -> list:
        f = self.log / "systemctl"
        return f.read_text().splitlines() if f.exists() else []


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("bwrap") is None,
                    reason="needs root and bubblewrap (scripts/install-deps.sh)")
@pytest.mark.parametrize("sysusers", [True, False], ids=["systemd-sysusers", "adduser"])
def test_maintainer_scripts_make_account_and_folder_and_start_nothing(scratch_root, tmp_path, sysusers):
    if sysusers and shutil.which("systemd-sysusers") is None:
        pytest.skip("systemd-sysusers missing")
    box = Sandbox(tmp_path, scratch_root, sysusers)
    r = box.script("postinst", "configure")
    assert r.returncode == 0, r.stdout + r.stderr
    user, group = box.account("pelmo", "passwd"), box.account("pelmo", "group")
    assert user and group, r.stdout + r.stderr
    uid, gid = int(user[2]), int(group[2])
    assert uid < 1000 and int(user[3]) == gid and user[5] == "/var/lib/pelmo" and user[6].endswith("nologin")
    # root owns the folder and the two files, pelmo may read them; pelmo
    # owns the mirror. Nobody else gets in.
    work = box.var_lib / "pelmo"
    for path, owner, mode in ((work, (0, gid), 0o750), (work / "mirror", (uid, gid), 0o750),
                              (work / "tasks.txt", (0, gid), 0o640), (work / "known_hosts", (0, gid), 0o640)):
        st = path.stat()
        assert ((st.st_uid, st.st_gid), stat.S_IMODE(st.st_mode)) == (owner, mode), path
    # The task file has only comments: a service started now does nothing.
    tasks = (work / "tasks.txt").read_text().splitlines()
    assert tasks and all(line.startswith("#") for line in tasks)
    assert (work / "known_hosts").read_bytes() == b""
    # systemd learns of the unit; nothing is enabled or started.
    assert box.systemctl_calls() == ["--system daemon-reload"]

    # An upgrade keeps what the administrator wrote and changed.
    (work / "tasks.txt").write_text("mine | h:22 | u | p | /r | /var/lib/pelmo/mirror/r | 1h | false\n")
    os.chmod(work / "known_hosts", 0o644)
    r = box.script("postinst", "configure", VERSION)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (work / "tasks.txt").read_text().startswith("mine |")
    assert stat.S_IMODE((work / "known_hosts").stat().st_mode) == 0o644
    assert box.account("pelmo", "passwd") == user

    # Purge takes the configuration, leaves mirrored files and the account.
    (work / "mirror" / "kept.bin").write_bytes(b"data")
    for phase in (("remove",), ("purge",)):
        r = box.script("postrm", *phase)
        assert r.returncode == 0, r.stdout + r.stderr
    assert not (work / "tasks.txt").exists() and not (work / "known_hosts").exists()
    assert (work / "mirror" / "kept.bin").read_bytes() == b"data"
    assert box.account("pelmo", "passwd") == user
    assert all(call == "--system daemon-reload" for call in box.systemctl_calls())
