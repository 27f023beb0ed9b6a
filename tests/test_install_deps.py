"""scripts/install-deps.sh as a fresh machine meets it, in a sandbox: apt-get,
dpkg-query, systemctl and update-rc.d are stand-ins that write down what
they were asked (apt-get also what policy-rc.d answers while it runs), over
a private /usr/sbin, so the host's packages and policy stay untouched."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import PELMO_EMULATOR, REPO

SCRIPT = REPO / "scripts" / "install-deps.sh"
SERVERS = ["openssh-server", "proftpd-core", "proftpd-mod-crypto"]
DOCKER_POLICY = "#!/bin/sh\n# what the image had\nexit 101\n"

pytestmark = pytest.mark.skipif(bool(PELMO_EMULATOR) or os.geteuid() != 0 or not shutil.which("bwrap"),
                                reason="needs root and bubblewrap")

FAKES = {
    # Installed: the packages named in $INSTALLED. -L: a server's files.
    "dpkg-query": r'''#!/bin/sh
if [ "$1" = -L ]; then
  case "$2" in
    openssh-server) printf '%s\n' /lib/systemd/system/ssh.service /lib/systemd/system/ssh.socket \
      /etc/init.d/ssh /usr/sbin/sshd ;;
    proftpd-core) printf '%s\n' /lib/systemd/system/proftpd.service /lib/systemd/system/proftpd@.service \
      /etc/init.d/proftpd ;;
  esac
  exit 0
fi
for p in $INSTALLED; do [ "$p" = "$3" ] && { printf 'install ok installed'; exit 0; }; done
exit 1
''',
    "apt-get": r'''#!/bin/sh
answer=none
[ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d ssh start; answer=$?; }
echo "apt-get $* | policy $answer" >> "$LOG"
case " $* " in *" $FAIL_ON "*) exit 100 ;; esac
exit 0
''',
    "systemctl": '#!/bin/sh\necho "systemctl $*" >> "$LOG"\n',
    "update-rc.d": '#!/bin/sh\necho "update-rc.d $*" >> "$LOG"\n',
}


def install_deps(tmp_path: Path, *args, installed=(), policy=None, fail_on="-") -> tuple:
    """Runs the script in the sandbox; returns (exit code, the stand-ins'
    log lines, policy-rc.d afterwards or None)."""
    fakes = tmp_path / "fakes"
    fakes.mkdir(exist_ok=True)
    for name, text in FAKES.items():
        (fakes / name).write_text(text)
        (fakes / name).chmod(0o755)
    log = tmp_path / "log"
    log.write_text("")
    # A copy in the folder the sandbox shows: the checkout may be under the
    # /tmp it hides.
    script = tmp_path / SCRIPT.name
    shutil.copy(SCRIPT, script)
    after = tmp_path / "policy-after"
    setup = ""
    if policy is not None:
        (tmp_path / "policy-before").write_text(policy)
        setup = f"cp '{tmp_path}/policy-before' /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d; "
    shell = (setup + f"bash '{script}' {' '.join(args)}; rc=$?; "
             f"if [ -e /usr/sbin/policy-rc.d ]; then cp /usr/sbin/policy-rc.d '{after}'; fi; exit $rc")
    command = ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
               "--tmpfs", "/usr/sbin", "--tmpfs", "/tmp", "--bind", str(tmp_path), str(tmp_path),
               "--setenv", "PATH", f"{fakes}:/usr/bin:/bin", "--setenv", "LOG", str(log),
               "--setenv", "INSTALLED", " ".join(installed), "--setenv", "FAIL_ON", fail_on,
               "--", "/bin/sh", "-c", shell]
    r = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return r.returncode, log.read_text().splitlines(), after.read_text() if after.exists() else None


def listed(*args) -> list:
    r = subprocess.run(["bash", str(SCRIPT), "--list", *args], capture_output=True, text=True,
                       check=True, timeout=30)
    return r.stdout.split()


def test_demo_installs_only_what_the_demo_needs(tmp_path):
    demo = listed("demo")
    assert {"build-essential", "cmake", "libgcrypt20-dev", "zlib1g-dev", "python3-asyncssh"} <= set(demo)
    everything = listed()
    assert set(demo) < set(everything) and set(SERVERS) <= set(everything)
    # Nothing that serves, cross-compiles, emulates or fuzzes.
    heavy = {"openssh-server", "proftpd-core", "wine64", "g++-mingw-w64-x86-64-posix", "clang", "libgtest-dev"}
    assert not heavy & set(demo)
    rc, log, policy = install_deps(tmp_path, "demo")
    assert rc == 0
    installs = [line for line in log if line.startswith("apt-get install")]
    assert len(installs) == 1 and installs[0].split(" | ")[0].split()[-len(demo):] == demo, log
    assert not [line for line in log if line.startswith(("systemctl", "update-rc.d"))]
    assert policy is None


@pytest.mark.parametrize("before", [None, DOCKER_POLICY], ids=["no-policy", "image-policy"])
def test_servers_install_with_services_held_and_the_policy_put_back(tmp_path, before):
    rc, log, policy = install_deps(tmp_path, policy=before)
    assert rc == 0, log
    installs = [line for line in log if line.startswith("apt-get install")]
    # Every install ran with services refused; the servers in one of their own.
    assert installs and all(line.endswith("| policy 101") for line in installs), log
    assert any(line.split(" | ")[0].split()[-len(SERVERS):] == SERVERS for line in installs), log
    # Not enabled at boot either; a template unit has nothing to disable.
    disabled = [line for line in log if line.startswith(("systemctl", "update-rc.d"))]
    assert disabled == ["systemctl disable --quiet ssh.service", "systemctl disable --quiet ssh.socket",
                        "update-rc.d ssh disable", "systemctl disable --quiet proftpd.service",
                        "update-rc.d proftpd disable"]
    assert policy == before


@pytest.mark.parametrize("before", [None, DOCKER_POLICY], ids=["no-policy", "image-policy"])
def test_policy_is_put_back_when_the_install_fails(tmp_path, before):
    rc, log, policy = install_deps(tmp_path, policy=before, fail_on="proftpd-core")
    assert rc != 0
    assert any("proftpd-core" in line and line.endswith("| policy 101") for line in log), log
    assert policy == before


def test_a_server_installed_before_is_left_as_it_was(tmp_path):
    rc, log, _ = install_deps(tmp_path, installed=["openssh-server"])
    assert rc == 0
    assert not [line for line in log if "ssh" in line and line.startswith(("systemctl", "update-rc.d"))]
    assert "systemctl disable --quiet proftpd.service" in log
    assert not [line for line in log if line.startswith("apt-get install") and "openssh-server" in line.split()]
