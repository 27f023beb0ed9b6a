"""pelmo.exe as the cross build makes it: the stack protector with its
runtime linked in (no DLL beyond the shipped ones), ASLR with high entropy
and DEP in its PE header; and its --help and --version under wine. (The
Linux binary's flags are checked on the Debian package, test_package.py.)"""

import os
import re
import shutil
import subprocess

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR

OBJDUMP = "x86_64-w64-mingw32-objdump"
NM = "x86_64-w64-mingw32-nm"

windows = pytest.mark.skipif(not PELMO_EMULATOR or PELMO_BIN.suffix != ".exe",
                             reason="pelmo.exe under wine (scripts/test-windows.sh)")


@windows
@pytest.mark.skipif(shutil.which(OBJDUMP) is None, reason="mingw-w64 binutils missing")
def test_pelmo_exe_is_hardened():
    header = subprocess.run([OBJDUMP, "-p", str(PELMO_BIN)], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    flags = re.search(r"DllCharacteristics\s+([0-9a-f]+)", header)
    assert flags, header[:2000]
    value = int(flags.group(1), 16)
    # IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT.
    assert value & 0x0020 and value & 0x0040 and value & 0x0100, hex(value)
    # A relocation table, without which Windows cannot move it anyway.
    relocations = re.search(r"Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation Directory", header)
    assert relocations and int(relocations.group(1), 16) > 0, "no relocations: nothing for ASLR to move"
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", header)}
    assert not {d for d in dlls if "ssp" in d}, dlls
    symbols = subprocess.run([NM, str(PELMO_BIN)], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    assert re.search(r"(?m) T __stack_chk_fail$", symbols), "no stack protector runtime"
    # Functions are protected, not just the runtime linked: the guard is read.
    code = subprocess.run([OBJDUMP, "-d", str(PELMO_BIN)], capture_output=True, text=True, check=True,
                          timeout=300).stdout
    assert code.count("__stack_chk_fail") > 100


@windows
@pytest.mark.parametrize("arg", ["--help", "--version"])
def test_help_and_version_under_wine(tmp_path, arg):
    r = subprocess.run([*PELMO_EMULATOR, str(PELMO_BIN), arg], cwd=tmp_path, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r
    # Text mode on Windows: lines end in CR LF there.
    said = r.stdout.replace(b"\r\n", b"\n")
    assert said == b"pelmo 1.0.0\n" if arg == "--version" else said.startswith(b"Usage: pelmo\n"), r.stdout
    assert os.listdir(tmp_path) == []
