"""pelmo started in a private mount namespace of its own (as root), with
mounts made for it first: journald's socket folder led to a test's socket,
a folder made read-only or small. The script given to start_pelmo as its
binary; it ends by exec'ing pelmo, so the process the test ends is pelmo."""

import os
import shlex
import stat
from pathlib import Path

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR


def need_namespaces():
    if PELMO_EMULATOR:
        pytest.skip("mount namespaces serve the Linux build")
    if os.geteuid() != 0:
        pytest.skip("mounts in a private namespace need root")


def wrapper(path: Path, mounts: list, journal_stream: bool = False) -> Path:
    """A script at `path` running PELMO_BIN after the shell commands
    `mounts`; with journal_stream, JOURNAL_STREAM names its standard output
    as systemd sets it for a service whose output is the journal."""
    inner = [*mounts]
    if journal_stream:
        # fd 3 is pelmo's standard output inside the command substitution.
        inner += ["exec 3>&1", 'JOURNAL_STREAM="$(stat -L -c %d:%i /proc/self/fd/3)"',
                  "export JOURNAL_STREAM", "exec 3>&-"]
    inner.append(f"exec {shlex.quote(str(PELMO_BIN))}")
    script = " && ".join(inner)
    path.write_text("#!/bin/sh\nexec unshare --mount --propagation private /bin/sh -c "
                    + shlex.quote(script) + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def journal_socket_at(folder: Path) -> list:
    """Mounts that make /run/systemd/journal `folder` (the rest of /run
    hidden under an empty tmpfs)."""
    return ["mount -t tmpfs tmpfs /run", "mkdir -p /run/systemd/journal",
            f"mount --bind {shlex.quote(str(folder))} /run/systemd/journal"]
