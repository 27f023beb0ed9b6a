#!/usr/bin/python3
"""Runs a program under the system call filter of dist/pelmo.service, as
systemd would apply it: the unit's SystemCallFilter= lines (groups expanded
by systemd-analyze itself), its SystemCallErrorNumber= for what is refused,
and its RestrictAddressFamilies= on socket(), which then fails with
EAFNOSUPPORT. Also takes the unit's UMask=. The caller has already dropped
privileges and set no_new_privs, as systemd does before the filter.

    unit_sandbox.py UNIT PROGRAM [ARG...]
"""

import errno
import os
import socket
import subprocess
import sys
from pathlib import Path

import seccomp


def unit_values(text: str, key: str) -> list:
    """Every value of key= in the unit's [Service] section, in order."""
    out, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and line.partition("=")[0].strip() == key:
            out.append(line.partition("=")[2].strip())
    return out


def expand(name: str, seen=None) -> set:
    """The system calls a name stands for: a group as systemd-analyze lists
    it (nested groups expanded), or the call itself."""
    if not name.startswith("@"):
        return {name}
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry, seen)
    return calls


def allowed_calls(text: str) -> set:
    """SystemCallFilter= as systemd reads it: the first line without ~ makes
    an allow list, later ~ lines take calls away, later plain ones add."""
    allowed = None
    for value in unit_values(text, "SystemCallFilter"):
        deny = value.startswith("~")
        names = set().union(*(expand(n) for n in value.lstrip("~").split()))
        if allowed is None:
            assert not deny, "a deny list first is not what the unit has"
            allowed = names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    assert allowed, "the unit has no SystemCallFilter="
    return allowed


def build_filter(text: str) -> seccomp.SyscallFilter:
    refuse = unit_values(text, "SystemCallErrorNumber")
    code = getattr(errno, refuse[-1]) if refuse else errno.EPERM
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(code))
    families = [getattr(socket, name) for value in unit_values(text, "RestrictAddressFamilies")
                for name in value.split()]
    for call in sorted(allowed_calls(text) - {"socket"}):
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a call this architecture does not have
    if families:
        for family in families:
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, int(family)))
        for family in range(1, 64):
            if family not in families:
                f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                           seccomp.Arg(0, seccomp.EQ, family))
    else:
        f.add_rule(seccomp.ALLOW, "socket")
    return f


def main():
    text = Path(sys.argv[1]).read_text()
    umask = unit_values(text, "UMask")
    if umask:
        os.umask(int(umask[-1], 8))
    build_filter(text).load()
    os.execv(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
