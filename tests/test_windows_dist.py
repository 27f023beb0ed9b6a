"""The folder and zip the dist target makes for operators: its layout and
the paths the task definitions and the readme give for it, the licence
texts of everything it ships, the sources of its LGPL libraries and the
checksums beside it, pelmo.exe's version, manifest and icon, binaries
without debug data that still run under wine, and text files an old
Notepad shows as lines. Run by scripts/test-windows.sh after the dist
target."""

import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path, PureWindowsPath

import pytest

from harness import BANNER_RE, PELMO_BIN, PELMO_EMULATOR, REPO

needs_wine = pytest.mark.skipif(not PELMO_EMULATOR,
                                reason="needs the Windows build and wine (scripts/test-windows.sh)")

VERSION = re.search(r"project\(pelmo VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
NAME = f"pelmo-{VERSION}-win64"
BUILD = PELMO_BIN.parent
DIST = BUILD / NAME
ZIP = BUILD / f"{NAME}.zip"
SOURCES_ZIP = BUILD / f"{NAME}-sources.zip"
OBJDUMP = "x86_64-w64-mingw32-objdump"
BINARIES = ["pelmo.exe", "libgcrypt-20.dll", "libgpg-error-0.dll", "libwinpthread-1.dll"]
LGPL_DLLS = ["libgcrypt-20.dll", "libgpg-error-0.dll"]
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
    if not DIST.is_dir() or not ZIP.is_file() or not SOURCES_ZIP.is_file():
        pytest.fail(f"{DIST}, {ZIP} or {SOURCES_ZIP} missing: cmake --build {BUILD} --target dist")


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


def host_path(root: Path, windows_path: str) -> Path:
    """Where C:\\X\\Y lands when `root` stands for C:\\."""
    p = PureWindowsPath(windows_path)
    assert p.drive.upper() == "C:", windows_path
    return root.joinpath(*p.parts[1:])


@needs_wine
def test_readme_install_gives_the_folder_both_task_definitions_name(dist_made, tmp_path):
    """README.txt's install steps, done on the zip: both task definitions
    then start the real pelmo.exe in the folder that holds it, and every
    C:\\pelmo path the readme and the definitions give is there (or is a
    file the operator or pelmo makes there)."""
    readme = (REPO / "dist" / "README.txt").read_text(encoding="utf-8")
    # Every release name in the readme and pelmo.txt is this release's.
    for text in (readme, (REPO / "dist" / "licenses" / "pelmo.txt").read_text()):
        assert set(re.findall(r"pelmo-[0-9][^\s\\,()]*?-win64", text)) == {NAME}
    expand = re.search(r"^ +Expand-Archive (\S+) -DestinationPath (\S+)$", readme, re.M)
    rename = re.search(r"^ +Rename-Item (\S+) (\S+)$", readme, re.M)
    assert expand and rename, "the readme's install commands are missing"
    assert expand.group(1) == ZIP.name
    drive = tmp_path / "c"
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(host_path(drive, expand.group(2)))
    unpacked = host_path(drive, rename.group(1))
    assert unpacked.is_dir(), rename.group(1)
    installed = unpacked.with_name(rename.group(2))
    unpacked.rename(installed)

    made_later = {"tasks.txt", "known_hosts"}
    for xml in ("pelmo-task.xml", "pelmo-task-console.xml"):
        root = ET.parse(REPO / "dist" / xml).getroot()
        ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
        command = root.find("t:Actions/t:Exec/t:Command", ns).text
        workdir = root.find("t:Actions/t:Exec/t:WorkingDirectory", ns).text
        exe = host_path(drive, command)
        assert exe.read_bytes() == (DIST / "pelmo.exe").read_bytes(), (xml, command)
        assert host_path(drive, workdir) == exe.parent == installed, (xml, workdir)
        assert (host_path(drive, workdir) / "libgcrypt-20.dll").is_file()
    for text in [readme] + [(REPO / "dist" / x).read_text() for x in ("pelmo-task.xml", "pelmo-task-console.xml")]:
        for path in set(re.findall(r"C:\\pelmo(?:\\[\w.-]+)*", text)):
            if path == rename.group(1):
                continue  # the folder as unpacked, before its rename
            where = host_path(drive, path)
            assert where.exists() or (where.name in made_later and where.parent == installed), path


def resources(path: Path):
    import pefile
    pe = pefile.PE(str(path))
    by_type = {e.id: e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries}
    return pe, by_type


def resource_data(pe, entry) -> list:
    out = []
    for name in entry.directory.entries:
        for lang in name.directory.entries:
            d = lang.data.struct
            out.append(pe.get_data(d.OffsetToData, d.Size))
    return out


@needs_wine
def test_pelmo_exe_carries_version_manifest_and_icon(dist_made):
    pe, by_type = resources(DIST / "pelmo.exe")
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    notice = (REPO / "dist" / "licenses" / "pelmo.txt").read_text()
    copyright_line = re.search(r"^Copyright \d{4} (.+)$", notice, re.M)
    assert strings["ProductName"] == "pelmo" and strings["OriginalFilename"] == "pelmo.exe"
    assert strings["FileVersion"] == strings["ProductVersion"] == VERSION
    assert strings["LegalCopyright"] == copyright_line.group(0)
    assert strings["CompanyName"] == copyright_line.group(1)
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in VERSION.split(".")] + [0]
    assert [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
            fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF] == numbers[:4]

    [manifest] = resource_data(pe, by_type[24])
    root = ET.fromstring(manifest)
    level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    assert level.get("level") == "asInvoker" and level.get("uiAccess") == "false"
    supported = {e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
    assert "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in supported  # Windows 10 and 11
    assert "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}" in supported  # Windows 7
    aware = root.find(".//{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")
    assert aware is not None and aware.text == "true"
    identity = root.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
    assert identity.get("version") == ".".join(map(str, numbers[:4]))

    # The icon's images are the ones in the repository's .ico, each size.
    ico = (REPO / "dist" / "windows" / "pelmo.ico").read_bytes()
    count = int.from_bytes(ico[4:6], "little")
    images = []
    for i in range(count):
        entry = ico[6 + 16 * i: 22 + 16 * i]
        size, offset = int.from_bytes(entry[8:12], "little"), int.from_bytes(entry[12:16], "little")
        images.append(ico[offset:offset + size])
    assert sorted(resource_data(pe, by_type[3])) == sorted(images) and len(images) == 3
    assert len(resource_data(pe, by_type[14])) == 1


@needs_wine
def test_checksums_beside_the_zips(dist_made):
    sums = (BUILD / "SHA256SUMS").read_text()
    want = {z.name: hashlib.sha256(z.read_bytes()).hexdigest() for z in (ZIP, SOURCES_ZIP)}
    assert dict(reversed(line.split("  ")) for line in sums.splitlines()) == want
    # The format that sha256sum (and so any Linux machine) checks.
    subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=BUILD, check=True, timeout=60)


def without_stamp(pe: bytes) -> bytes:
    """A PE file without the two header fields strip rewrites each time:
    the time stamp and the checksum."""
    at = int.from_bytes(pe[0x3C:0x40], "little")
    stamp, checksum = at + 8, at + 24 + 64
    return pe[:stamp] + bytes(4) + pe[stamp + 4:checksum] + bytes(4) + pe[checksum + 4:]


def debian_origin(name: str):
    """The installed file this build shipped as `name`, its package, and
    that package's source name and version."""
    built = (BUILD / name).read_bytes()
    listing = subprocess.run(["dpkg", "-S", name], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        package, path = line.split(": ", 1)
        if Path(path).is_file() and Path(path).read_bytes() == built:
            fields = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package],
                                    capture_output=True, text=True, check=True).stdout.split()
            return Path(path), package, fields[0], fields[1]
    pytest.fail(f"no installed package holds the {name} the build shipped")


@needs_wine
def test_sources_zip_holds_each_shipped_lgpl_library_source(dist_made, tmp_path):
    """For each LGPL DLL: the Debian source package it was built from, of
    the version installed, every file its .dsc names with that checksum,
    the upstream tarball a real source tree; BUILD.txt names the DLL's
    package and the build commands; and the shipped DLL is the package's,
    stripped and nothing else."""
    with zipfile.ZipFile(SOURCES_ZIP) as z:
        names = z.namelist()
        assert all(n.startswith(f"{NAME}-sources/") for n in names), names
        files = {n.split("/", 1)[1]: n for n in names if not n.endswith("/")}
        build_txt = z.read(files["BUILD.txt"]).decode()
        assert "\r\n" in build_txt
        listed = {"BUILD.txt"}
        for dll in LGPL_DLLS:
            path, package, source, version = debian_origin(dll)
            dsc_name = f"{source}_{version.split(':')[-1]}.dsc"
            assert dsc_name in files, (dll, dsc_name, sorted(files))
            dsc = z.read(files[dsc_name]).decode()
            parts = []
            for line in dsc.split("\nChecksums-Sha256:\n", 1)[1].splitlines():
                if not line.startswith(" "):
                    break
                parts.append(line.split())
            kinds = set()
            for digest, _, fname in parts:
                assert hashlib.sha256(z.read(files[fname])).hexdigest() == digest, fname
                kinds.add("orig" if ".orig.tar." in fname and not fname.endswith(".asc") else
                          "debian" if ".debian.tar." in fname else "other")
                listed.add(fname)
            listed.add(dsc_name)
            assert {"orig", "debian"} <= kinds, (dll, parts)
            orig = next(f for _, _, f in parts if ".orig.tar." in f and not f.endswith(".asc"))
            with tarfile.open(fileobj=io.BytesIO(z.read(files[orig]))) as t:
                members = t.getnames()
            upstream = version.split(":")[-1].rsplit("-", 1)[0]
            assert any(m.endswith(f"-{upstream}/configure") for m in members), (orig, members[:5])
            assert any(m.endswith(".c") for m in members)
            for needle in (dll, f"Debian package: {package}", f"Source package: {source} {version}",
                           "--host=", "dpkg-buildpackage"):
                assert needle in build_txt, (dll, needle)
            # What ships is Debian's DLL run through the strip named there.
            stripped = tmp_path / dll
            subprocess.run(["x86_64-w64-mingw32-strip", "--strip-unneeded", "-o", str(stripped), str(path)],
                           check=True, timeout=60)
            assert without_stamp(stripped.read_bytes()) == without_stamp((DIST / dll).read_bytes()), dll
        # Nothing but the sources and BUILD.txt.
        assert set(files) == listed, sorted(set(files) - listed)
