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
# The package's version: the program's, then the packaging's revision.
DEB_VERSION = VERSION + "-" + re.search(r"set\(PELMO_DEB_RELEASE (\S+)\)",
                                        (REPO / "cmake/package.cmake").read_text()).group(1)
DEB = Path(os.environ.get("PELMO_DEB", BUILD / f"pelmo_{DEB_VERSION}_amd64.deb"))

# Every file of the package, with its mode; directories are 0755.
PACKAGE_FILES = {
    "usr/bin/pelmo": 0o755,
    "usr/lib/systemd/system/pelmo.service": 0o644,
    "usr/lib/sysusers.d/pelmo.conf": 0o644,
    "usr/share/doc/pelmo/README.md": 0o644,
    "usr/share/doc/pelmo/README.Debian": 0o644,
    "usr/share/doc/pelmo/copyright": 0o644,
    "usr/share/doc/pelmo/changelog.Debian.gz": 0o644,
    "usr/share/man/man8/pelmo.8.gz": 0o644,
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
    # The unit names the binary where this prefix has it, and is the
    # shipped one otherwise.
    unit = (prefix / "lib/systemd/system/pelmo.service").read_text()
    assert f"\nExecStart={prefix}/bin/pelmo\n" in unit
    assert unit.replace(f"={prefix}/bin/", "=/usr/bin/") == UNIT.read_text()


def package_fields() -> dict:
    info = run("dpkg-deb", "--field", deb(), check=True).stdout
    return dict(re.findall(r"(?m)^(\S+): (.*(?:\n .*)*)", info))


def test_package_fields_and_library_dependencies(tmp_path):
    fields = package_fields()
    assert DEB.name == f"{fields['Package']}_{fields['Version']}_{fields['Architecture']}.deb"
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("pelmo", DEB_VERSION, "amd64")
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
    for name in ("postinst", "prerm", "postrm"):
        assert re.search(rf"(?m)^\s+\d+ bytes,\s+\d+ lines\s+\*\s+{name}\s+#!/bin/sh$", scripts), scripts
    if shutil.which("lintian") is None:
        pytest.skip("lintian missing (scripts/install-deps.sh)")
    report = run("lintian", "--display-level", ">=info", DEB)
    said = [line for line in report.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert report.returncode == 0 and not [line for line in said if line.startswith("E:")], report.stdout
    # A warning is kept only with a reason here (none so far).
    kept = {}
    assert [line for line in said if line.split()[2] not in kept] == [], report.stdout
    # Not even lintian's notes on hardening.
    assert "hardening" not in report.stdout, report.stdout


@pytest.mark.skipif(shutil.which("hardening-check") is None, reason="devscripts missing (scripts/install-deps.sh)")
def test_packaged_binary_is_hardened(tmp_path):
    run("dpkg-deb", "-x", deb(), tmp_path, check=True)
    binary = tmp_path / "usr/bin/pelmo"
    # Control flow protection is left to the check below: Debian 12's own
    # start-up objects carry no CET note, so no binary linked here gets one.
    r = run("hardening-check", "--nocfprotection", binary)
    assert r.returncode == 0, r.stdout
    for item in ("Position Independent Executable: yes", "Stack protected: yes",
                 "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"):
        assert item in r.stdout, r.stdout
    # Our own code is built for it: its functions start with endbr64.
    code = run("objdump", "-d", "--no-show-raw-insn", binary, check=True).stdout
    assert code.count("endbr64") > 1000, "built without -fcf-protection"
    # The same check finds a binary that lacks them.
    plain = tmp_path / "plain"
    built = run("g++", "-x", "c++", "-O2", "-fno-stack-protector", "-no-pie", "-o", plain, "-",
                input="#include <cstdio>\n#include <cstring>\nint main(int c, char** v) { char b[64]; "
                "std::strcpy(b, v[0]); std::puts(b); }\n")
    assert built.returncode == 0, built.stderr
    assert run("hardening-check", "--nocfprotection", plain).returncode != 0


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
    assert gzip.decompress((root / "usr/share/man/man8/pelmo.8.gz").read_bytes()).decode().startswith(".TH PELMO 8")
    changelog = gzip.decompress((root / "usr/share/doc/pelmo/changelog.Debian.gz").read_bytes()).decode()
    assert changelog.startswith(f"pelmo ({DEB_VERSION}) ")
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
    groups = {line.split(":")[0]: line.split(":") for line in (root / "etc/group").read_text().splitlines()}
    assert groups["pelmo"][2] == gid
    # The mirror's readers' group, another one, with nobody in it.
    assert groups["pelmo-mirror"][2] != gid and groups["pelmo-mirror"][3] == ""


class Sandbox:
    """The maintainer scripts run as dpkg runs them, as root, over the host's
    read-only root with a copy of /etc, an empty /var/lib and /run, the
    package's unit where systemd looks for it, the real deb-systemd-helper
    and deb-systemd-invoke, and a systemctl that writes down how it was
    called and says the service runs when told so (`running`)."""

    def __init__(self, tmp_path: Path, root: Path, sysusers: bool):
        self.tmp, self.sysusers = tmp_path, sysusers
        self.etc, self.var_lib, self.log = tmp_path / "etc", tmp_path / "var-lib", tmp_path / "log"
        shutil.copytree("/etc", self.etc, symlinks=True)
        # What the host's own systemd and earlier packages left is not ours.
        shutil.rmtree(self.etc / "pelmo", ignore_errors=True)
        for link in (self.etc / "systemd/system").rglob("pelmo.service"):
            link.unlink()
        self.var_lib.mkdir()
        self.log.mkdir()
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        fake = self.bin / "systemctl"
        fake.write_text(f'#!/bin/sh\necho "$*" >> {self.log}/systemctl\n'
                        f'case "$*" in *is-active*) [ -e {self.log}/running ] || exit 3 ;; esac\n')
        fake.chmod(0o755)
        self.control = tmp_path / "control"
        run("dpkg-deb", "-e", deb(), self.control, check=True)
        self.root = root

    @property
    def running(self) -> bool:
        return (self.log / "running").exists()

    @running.setter
    def running(self, on: bool):
        (self.log / "running").touch() if on else (self.log / "running").unlink(missing_ok=True)

    def run(self, *command, uid=None, gid=None, env=()) -> subprocess.CompletedProcess:
        """command in the sandbox, as root or as uid:gid with no other group;
        env: (name, value) pairs to set."""
        units = self.root / "usr/lib/systemd/system"
        mounts = ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                  "--bind", self.etc, "/etc", "--bind", self.var_lib, "/var/lib",
                  "--tmpfs", "/run", "--dir", "/run/systemd/system",
                  "--bind", self.log, self.log, "--bind", self.control, self.control,
                  "--ro-bind", self.root / "usr/lib/sysusers.d", "/usr/lib/sysusers.d",
                  "--tmpfs", "/usr/lib/systemd/system", "--ro-bind", units / "pelmo.service",
                  "/usr/lib/systemd/system/pelmo.service"]
        if not self.sysusers:
            # Not a program there: the script falls back to adduser.
            mounts += ["--ro-bind", "/dev/null", shutil.which("systemd-sysusers")]
        if os.path.exists("/usr/sbin/policy-rc.d"):
            # Another install on this machine may hold services back meanwhile.
            mounts += ["--ro-bind", "/dev/null", "/usr/sbin/policy-rc.d"]
        for name, value in (("PATH", f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin"), *env):
            mounts += ["--setenv", name, value]
        mounts.append("--")
        if uid is not None:
            mounts += ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"]
        return run(*mounts, *command, timeout=120)

    def script(self, name: str, *args) -> subprocess.CompletedProcess:
        # As dpkg calls it (deb-systemd-helper does nothing otherwise).
        return self.run("/bin/sh", "-e", self.control / name, *args,
                        env=(("DPKG_MAINTSCRIPT_PACKAGE", "pelmo"), ("DPKG_MAINTSCRIPT_NAME", name)))

    def account(self, name: str, db: str) -> list:
        for line in (self.etc / db).read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split(":")
        return []

    def calls(self) -> list:
        """systemctl's calls since the last look."""
        f = self.log / "systemctl"
        said = f.read_text().splitlines() if f.exists() else []
        f.unlink(missing_ok=True)
        return said


needs_sandbox = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("bwrap") is None
                                   or shutil.which("deb-systemd-helper") is None,
                                   reason="needs root, bubblewrap and init-system-helpers")


def owner_and_mode(path: Path) -> tuple:
    st = path.lstat()
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


@needs_sandbox
@pytest.mark.parametrize("sysusers", [True, False], ids=["systemd-sysusers", "adduser"])
def test_maintainer_scripts_install_upgrade_remove_purge(scratch_root, tmp_path, sysusers):
    if sysusers and shutil.which("systemd-sysusers") is None:
        pytest.skip("systemd-sysusers missing")
    box = Sandbox(tmp_path, scratch_root, sysusers)
    r = box.script("postinst", "configure")
    assert r.returncode == 0, r.stdout + r.stderr
    user, group = box.account("pelmo", "passwd"), box.account("pelmo", "group")
    mirror_group = box.account("pelmo-mirror", "group")
    assert user and group and mirror_group, r.stdout + r.stderr
    uid, gid, mgid = int(user[2]), int(group[2]), int(mirror_group[2])
    assert uid < 1000 and int(user[3]) == gid and user[5] == "/var/lib/pelmo" and user[6].endswith("nologin")
    assert mgid < 1000 and mgid != gid and mirror_group[3] == ""
    # root owns the configuration, pelmo may read it; pelmo owns the
    # mirror, whose group is the mirror's readers'. Nobody else gets in.
    conf, state = box.etc / "pelmo", box.var_lib / "pelmo"
    for path, expected in ((conf, (0, gid, 0o750)), (conf / "tasks.txt", (0, gid, 0o640)),
                           (conf / "known_hosts", (0, gid, 0o640)), (state, (0, 0, 0o755)),
                           (state / "mirror", (uid, mgid, 0o2750))):
        assert owner_and_mode(path) == expected, path
    assert sorted(os.listdir(conf)) == ["known_hosts", "tasks.txt"]
    # The task file has only comments: a service started now does nothing.
    tasks = (conf / "tasks.txt").read_text().splitlines()
    assert tasks and all(line.startswith("#") for line in tasks)
    assert (conf / "known_hosts").read_bytes() == b""
    # systemd learns of the unit; nothing is enabled or started.
    assert box.calls() == ["--system daemon-reload"]
    assert not (box.etc / "systemd/system/multi-user.target.wants/pelmo.service").exists()

    # The administrator enables it (the link systemctl enable makes).
    wants = box.etc / "systemd/system/multi-user.target.wants"
    wants.mkdir(parents=True, exist_ok=True)
    (wants / "pelmo.service").symlink_to("/lib/systemd/system/pelmo.service")
    (conf / "tasks.txt").write_text("mine | h:22 | u | p | /r | /var/lib/pelmo/mirror/r | 1h | false\n")
    os.chmod(conf / "known_hosts", 0o644)

    # An upgrade keeps what the administrator wrote and changed, and
    # restarts the service only if it runs.
    for running, expected in ((True, ["--quiet --system restart pelmo.service"]), (False, [])):
        box.running = running
        assert box.script("prerm", "upgrade", VERSION).returncode == 0
        assert box.calls() == []
        r = box.script("postinst", "configure", VERSION)
        assert r.returncode == 0, r.stdout + r.stderr
        calls = box.calls()
        assert calls[0] == "--system daemon-reload" and "--quiet is-active pelmo.service" in calls, calls
        assert [c for c in calls if "restart" in c] == expected, calls
    assert (conf / "tasks.txt").read_text().startswith("mine |")
    assert stat.S_IMODE((conf / "known_hosts").stat().st_mode) == 0o644
    assert box.account("pelmo", "passwd") == user

    # Removal stops it; purge takes the configuration and the enablement
    # link, leaves mirrored files and the accounts.
    (state / "mirror" / "kept.bin").write_bytes(b"data")
    box.running = True
    assert box.script("prerm", "remove").returncode == 0
    assert box.calls() == ["stop pelmo.service"]
    box.running = False
    for phase in (("remove",), ("purge",)):
        r = box.script("postrm", *phase)
        assert r.returncode == 0, r.stdout + r.stderr
    # Reloads only (deb-systemd-helper's own purge reloads too).
    assert set(box.calls()) <= {"--system daemon-reload", "daemon-reload"}
    assert not conf.exists()
    assert not (wants / "pelmo.service").is_symlink()
    assert not list((box.var_lib / "systemd").rglob("pelmo.service*"))
    assert (state / "mirror" / "kept.bin").read_bytes() == b"data"
    assert box.account("pelmo", "passwd") == user and box.account("pelmo-mirror", "group") == mirror_group


@needs_sandbox
def test_mirror_group_reads_mirrored_files_and_not_the_passwords(scratch_root, tmp_path):
    box = Sandbox(tmp_path, scratch_root, sysusers=shutil.which("systemd-sysusers") is not None)
    assert box.script("postinst", "configure").returncode == 0
    uid, gid = int(box.account("pelmo", "passwd")[2]), int(box.account("pelmo", "group")[2])
    mgid = int(box.account("pelmo-mirror", "group")[2])
    (box.etc / "pelmo" / "tasks.txt").write_text("t | h:22 | u | secret | /r | /var/lib/pelmo/mirror/t | 1h | false\n")
    # What the service makes in the mirror, as the service's account with
    # the unit's umask, belongs to the mirror's group, folders too.
    made = box.run("sh", "-c", "umask 027 && mkdir -p /var/lib/pelmo/mirror/t/sub && "
                   "echo data > /var/lib/pelmo/mirror/t/sub/f.txt", uid=uid, gid=gid)
    assert made.returncode == 0, made.stderr
    sub, f = box.var_lib / "pelmo/mirror/t/sub", box.var_lib / "pelmo/mirror/t/sub/f.txt"
    assert owner_and_mode(sub) == (uid, mgid, 0o2750) and owner_and_mode(f) == (uid, mgid, 0o640)
    reader = 64998
    said = {path: box.run("cat", path, uid=reader, gid=mgid)
            for path in ("/var/lib/pelmo/mirror/t/sub/f.txt", "/etc/pelmo/tasks.txt")}
    assert said["/var/lib/pelmo/mirror/t/sub/f.txt"].stdout == "data\n"
    assert said["/etc/pelmo/tasks.txt"].returncode != 0 and "Permission denied" in said["/etc/pelmo/tasks.txt"].stderr
    # The service's own group does read it.
    assert "secret" in box.run("cat", "/etc/pelmo/tasks.txt", uid=reader, gid=gid).stdout


@needs_sandbox
def test_upgrade_from_1_0_0_moves_its_files_to_etc_unchanged(scratch_root, tmp_path):
    box = Sandbox(tmp_path, scratch_root, sysusers=shutil.which("systemd-sysusers") is not None)
    r = box.run("sh", "-c", "systemd-sysusers /usr/lib/sysusers.d/pelmo.conf 2>/dev/null || "
                "adduser --system --group --no-create-home --quiet pelmo")
    assert r.returncode == 0, r.stderr
    uid, gid = int(box.account("pelmo", "passwd")[2]), int(box.account("pelmo", "group")[2])
    # As 1.0.0 left it, tasks.txt made root's alone as its README advised.
    old = box.var_lib / "pelmo"
    old.mkdir()
    os.chown(old, 0, gid)
    os.chmod(old, 0o750)
    (old / "mirror").mkdir()
    os.chown(old / "mirror", uid, gid)
    os.chmod(old / "mirror", 0o750)
    tasks = "old | h:22 | u | p | /r | /var/lib/pelmo/mirror/old | 1h | false\n".encode()
    known = b"[h]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE\n"
    for name, data, mode in (("tasks.txt", tasks, 0o600), ("known_hosts", known, 0o640)):
        (old / name).write_bytes(data)
        os.chown(old / name, 0, gid)
        os.chmod(old / name, mode)
    r = box.script("postinst", "configure", "1.0.0")
    assert r.returncode == 0, r.stdout + r.stderr
    mgid = int(box.account("pelmo-mirror", "group")[2])
    conf = box.etc / "pelmo"
    assert (conf / "tasks.txt").read_bytes() == tasks and (conf / "known_hosts").read_bytes() == known
    assert owner_and_mode(conf / "tasks.txt") == (0, gid, 0o640)
    assert not (old / "tasks.txt").exists() and not (old / "known_hosts").exists()
    assert owner_and_mode(old) == (0, 0, 0o755) and owner_and_mode(old / "mirror") == (uid, mgid, 0o2750)
    # A second configure finds nothing more to move and changes nothing.
    (old / "tasks.txt").write_bytes(b"# a stray copy\n")
    assert box.script("postinst", "configure", "1.0.0-2").returncode == 0
    assert (conf / "tasks.txt").read_bytes() == tasks and (old / "tasks.txt").read_bytes() == b"# a stray copy\n"


@needs_sandbox
def test_postinst_follows_no_link_and_refuses_a_folder_others_may_change(scratch_root, tmp_path):
    box = Sandbox(tmp_path, scratch_root, sysusers=shutil.which("systemd-sysusers") is not None)
    conf, victim = box.etc / "pelmo", box.etc / "victim"
    conf.mkdir()
    # A link where the new file is made: replaced, never written through.
    (conf / "tasks.txt.new").symlink_to(victim)
    r = box.script("postinst", "configure")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not victim.exists() and not (conf / "tasks.txt").is_symlink()
    assert (conf / "tasks.txt").read_text().startswith("#")
    # A folder someone else may change is refused, and nothing is made in it.
    shutil.rmtree(conf)
    conf.mkdir()
    os.chown(conf, 4321, 0)
    r = box.script("postinst", "configure")
    assert r.returncode != 0 and "/etc/pelmo must be a folder that only root may change" in r.stderr
    assert os.listdir(conf) == []
