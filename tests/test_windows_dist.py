"""The folder and zip the dist target makes for operators: its layout, the
licence texts of everything it ships, binaries without debug data that
still run under wine, and text files an old Notepad shows as lines. Run by
scripts/test-windows.sh after the dist target."""

import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from harness import BANNER_RE, PELMO_BIN, PELMO_EMULATOR, REPO

needs_wine = pytest.mark.skipif(not PELMO_EMULATOR,
                                reason="needs the Windows build and wine (scripts/test-windows.sh)")

VERSION = re.search(r"project\(pelmo VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
NAME = f"pelmo-{VERSION}-win64"
BUILD = PELMO_BIN.parent
DIST = BUILD / NAME
ZIP = BUILD / f"{NAME}.zip"
OBJDUMP = "x86_64-w64-mingw32-objdump"
BINARIES = ["pelmo.exe", "libgcrypt-20.dll", "libgpg-error-0.dll", "libwinpthread-1.dll"]
# Each licence file, and texts that show it is the one it is named for.
LICENSES = {
    "libgcrypt.txt": ["Libgcrypt", "LGPL"],
    "libgpg-error.txt": ["libgpg-error", "LGPL"],
    "LGPL-2.1.txt": ["GNU LESSER GENERAL PUBLIC LICENSE", "Version 2.1"],
    "zlib.txt": ["Jean-loup Gailly", "Mark Adler"],
    "mingw-w64-runtime.txt": ["winpthreads", "Permission is hereby granted"],
    "gcc-runtime.txt": ["GCC RUNTIME LIBRARY EXCEPTION", "libstdc++"],
    "GPL-3.txt": ["GNU GENERAL PUBLIC LICENSE", "Version 3"],
    "pelmo.txt": ["pelmo", *BINARIES[1:]],
}
TEXTS = {name: REPO / "dist" / name for name in ("README.txt", "pelmo-task.xml", "pelmo-task-console.xml")}


@pytest.fixture(scope="module")
def dist_made():
    if not DIST.is_dir() or not ZIP.is_file():
        pytest.fail(f"{DIST} or {ZIP} missing: cmake --build {BUILD} --target dist")


def objdump(path: Path, flag: str) -> str:
    return subprocess.run([OBJDUMP, flag, str(path)], capture_output=True, text=True, check=True,
                          timeout=60).stdout


@needs_wine
def test_zip_unpacks_to_one_folder_holding_exactly_the_dist(dist_made):
    want = set(BINARIES) | set(TEXTS) | {"licenses/" + n for n in LICENSES}
    on_disk = {str(p.relative_to(DIST)) for p in DIST.rglob("*") if p.is_file()}
    assert on_disk == want
    with zipfile.ZipFile(ZIP) as z:
        files = [i.filename for i in z.infolist() if not i.is_dir()]
        assert all(f.startswith(NAME + "/") for f in z.namelist()), z.namelist()
        assert sorted(f[len(NAME) + 1:] for f in files) == sorted(want)
        for f in files:
            assert z.read(f) == (DIST / f[len(NAME) + 1:]).read_bytes(), f


@needs_wine
def test_text_files_have_windows_line_ends(dist_made):
    for name, source in TEXTS.items():
        shipped = (DIST / name).read_bytes()
        assert shipped == source.read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"), name
    for name in LICENSES:
        text = (DIST / "licenses" / name).read_bytes()
        assert b"\n" in text and text.count(b"\n") == text.count(b"\r\n"), name


@needs_wine
def test_every_library_shipped_has_its_licence(dist_made):
    for name, needles in LICENSES.items():
        text = (DIST / "licenses" / name).read_text(encoding="utf-8", errors="replace")
        for needle in needles:
            assert needle in text, (name, needle)
    # Every DLL the program and its DLLs load is either shipped (and so named
    # in pelmo.txt with its licence) or one of Windows' own.
    system32 = {p.name.lower() for p in (Path(os.environ["WINEPREFIX"]) / "drive_c" / "windows" /
                                         "system32").iterdir()}
    shipped = {b.lower() for b in BINARIES}
    for binary in BINARIES:
        for dll in re.findall(r"DLL Name: (\S+)", objdump(DIST / binary, "-p")):
            assert dll.lower() in shipped or dll.lower() in system32, (binary, dll)
            if dll.lower() in shipped:
                assert dll in (DIST / "licenses" / "pelmo.txt").read_text(), dll


@needs_wine
def test_binaries_are_stripped_and_still_run(dist_made, tmp_path, start_pelmo):
    for binary in BINARIES:
        sections = objdump(DIST / binary, "-h")
        assert ".debug" not in sections, binary
        # The build's own copy keeps its debug data: the check can tell.
        assert ".debug" in objdump(BUILD / binary, "-h"), binary
    pelmo_exe = BUILD / "pelmo.exe"
    assert (DIST / "pelmo.exe").stat().st_size < pelmo_exe.stat().st_size
    # The folder alone, as an operator unpacks it: no DLLs from the build.
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(unpacked)
    prog = start_pelmo(None, binary=unpacked / NAME / "pelmo.exe")
    prog.wait_line(r"\[Init\] 已生成默认配置 tasks\.txt。", timeout=30)
    assert BANNER_RE.fullmatch(prog.lines()[0]), prog.transcript()
    assert (prog.workdir / "tasks.txt").is_file()


def test_readme_explains_every_console_message():
    """Each message the program can print, up to its first variable part,
    is in the operators' readme (where it is put into English)."""
    literal = re.compile(r'"((?:\\n|\\r)*(?:\[(?:Error|Init|实时状态)\][^"]*|\] 任务[^"]*))"')
    messages = set()
    for source in (REPO / "src").rglob("*.cc"):
        if source.name.endswith("_test.cc"):
            continue
        for text in literal.findall(source.read_text(encoding="utf-8")):
            text = text.replace("\\n", "").replace("\\r", "").strip()
            if text.startswith("]"):
                text = text[1:].strip()
            messages.add(text)
    # The run lines, the status line, and every error and notice line.
    assert {"任务启动:", "任务完成。", "[实时状态] 已下载:", "[Init] 已生成默认配置 tasks.txt。"} <= messages, messages
    assert sum(m.startswith("[Error]") for m in messages) >= 5, messages
    readme = (REPO / "dist" / "README.txt").read_text(encoding="utf-8")
    for message in messages:
        assert message in readme, message
