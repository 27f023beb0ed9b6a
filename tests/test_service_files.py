"""The files that keep pelmo running for months: the Windows scheduled task
definition dist/pelmo-task.xml and the systemd unit dist/pelmo.service.
Each trap an operator would meet only days later (a stop after three days,
a start in System32, no restart after a failure, a stop on batteries or
idle end) is a setting read here. The tools' own checks run too:
systemd-analyze verify on Linux, wine's schtasks under
scripts/test-windows.sh (which checks the file's form only)."""

import ntpath
import os
import re
import shutil
import signal
import subprocess
import time
import uuid
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR, REPO

TASK_XML = REPO / "dist" / "pelmo-task.xml"
# The second recipe: at log-on, in the operator's session and console.
CONSOLE_XML = REPO / "dist" / "pelmo-task-console.xml"
UNIT = REPO / "dist" / "pelmo.service"
NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"


def task_tree(path: Path = TASK_XML) -> ET.Element:
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    return ET.fromstring(path.read_bytes(), parser=parser)


def find(root: ET.Element, path: str) -> ET.Element:
    node = root.find("/".join(NS + part for part in path.split("/")))
    assert node is not None, f"{path} missing in {TASK_XML.name}"
    return node


def duration_seconds(text: str) -> int:
    """An xs:duration of days, hours, minutes and seconds, as seconds."""
    m = re.fullmatch(r"P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?", text)
    assert m and text not in ("P", "PT"), f"not a duration: {text!r}"
    d, h, mi, s = (int(g or 0) for g in m.groups())
    return ((d * 24 + h) * 60 + mi) * 60 + s


# Element, accepted values, and the trap it closes.
TASK_SETTINGS = [
    ("Triggers/BootTrigger/Enabled", {"true"}, "started at every boot"),
    ("Triggers/RegistrationTrigger/Enabled", {"true"}, "started from the day it is imported"),
    ("Settings/ExecutionTimeLimit", {"PT0S"}, "the default stops the task after 3 days"),
    ("Settings/MultipleInstancesPolicy", {"IgnoreNew"}, "never two pelmo in one folder"),
    ("Settings/DisallowStartIfOnBatteries", {"false"}, "starts on batteries"),
    ("Settings/StopIfGoingOnBatteries", {"false"}, "not stopped on batteries"),
    ("Settings/IdleSettings/StopOnIdleEnd", {"false"}, "not stopped when the machine is used"),
    ("Settings/RunOnlyIfIdle", {"false"}, "runs while the machine is used"),
    ("Settings/Enabled", {"true"}, "the task is on"),
    ("Principals/Principal/LogonType", {"Password", "S4U"}, "runs whether the user is logged on or not"),
]


@pytest.mark.parametrize("path,accepted,why", TASK_SETTINGS, ids=[s[0] for s in TASK_SETTINGS])
def test_task_setting(path, accepted, why):
    value = (find(task_tree(), path).text or "").strip()
    assert value in accepted, f"{path} is {value!r}, want one of {sorted(accepted)}: {why}"


def test_task_file_shape():
    raw = TASK_XML.read_bytes()
    # Declared as what it is: UTF-16 with its mark, or UTF-8 (plain ASCII
    # here, so any reading of it agrees).
    if not raw.startswith((b"\xff\xfe", b"\xfe\xff")):
        assert re.match(rb'<\?xml version="1\.0" encoding="UTF-8"\?>', raw), "encoding not declared"
        raw.decode("ascii")
    root = task_tree()
    assert root.tag == NS + "Task"
    # RestartOnFailure came with schema 1.2.
    assert tuple(map(int, root.get("version").split("."))) >= (1, 2)
    # At boot, and from the import on (else nothing starts pelmo again
    # until the first reboot); no logon trigger, which would start none
    # while nobody logs on.
    triggers = [t for t in find(root, "Triggers") if t.tag is not ET.Comment]
    assert [t.tag for t in triggers] == [NS + "BootTrigger", NS + "RegistrationTrigger"]
    # A trigger's elements form a sequence in the schema (wine's schtasks
    # does not check it; Windows refuses the file).
    order = ["Enabled", "StartBoundary", "EndBoundary", "Repetition", "ExecutionTimeLimit", "Delay"]
    for trigger in triggers:
        seen = [e.tag[len(NS):] for e in trigger if e.tag is not ET.Comment]
        assert set(seen) <= set(order), f"{trigger.tag}: elements the schema does not know: {seen}"
        assert seen == sorted(seen, key=order.index), f"{trigger.tag}: elements out of order: {seen}"
    # A limit on the trigger stops the task as the one in Settings would.
    for limit in root.iter(NS + "ExecutionTimeLimit"):
        assert limit.text == "PT0S"
    # A start that failed is tried again, within the bounds Task Scheduler
    # accepts: one minute to 31 days, 1 to 255 times.
    restart = find(root, "Settings/RestartOnFailure")
    assert 60 <= duration_seconds(find(restart, "Interval").text) <= 31 * 86400
    assert 1 <= int(find(restart, "Count").text) <= 255
    # That covers failed starts only: a pelmo that ended is started again by
    # each trigger's repetition, the same for both, for ever (no Duration),
    # ignored while it runs.
    repeats = []
    for trigger in triggers:
        repeat = find(trigger, "Repetition")
        assert 60 <= duration_seconds(find(repeat, "Interval").text) <= 3600
        assert repeat.find(NS + "Duration") is None
        assert (repeat.findtext(NS + "StopAtDurationEnd") or "false") == "false"
        repeats.append(find(repeat, "Interval").text)
    assert len(set(repeats)) == 1, repeats


# Settings both task files share, against the same traps.
SHARED_SETTINGS = [(path, accepted) for path, accepted, _ in TASK_SETTINGS
                   if path.startswith("Settings/")]


def test_console_task():
    root = task_tree(CONSOLE_XML)
    for path, accepted in SHARED_SETTINGS:
        assert (find(root, path).text or "").strip() in accepted, path
    # Started at the operator's own log-on, in the session (so with a
    # window), never at boot beside the other task.
    triggers = [t for t in find(root, "Triggers") if t.tag is not ET.Comment]
    assert [t.tag for t in triggers] == [NS + "LogonTrigger"]
    order = ["Enabled", "StartBoundary", "EndBoundary", "Repetition", "ExecutionTimeLimit", "UserId", "Delay"]
    seen = [e.tag[len(NS):] for e in triggers[0] if e.tag is not ET.Comment]
    assert set(seen) <= set(order) and seen == sorted(seen, key=order.index), seen
    assert find(root, "Triggers/LogonTrigger/Enabled").text == "true"
    user = find(root, "Principals/Principal/UserId").text
    assert find(root, "Triggers/LogonTrigger/UserId").text == user
    assert find(root, "Principals/Principal/LogonType").text == "InteractiveToken"
    for limit in root.iter(NS + "ExecutionTimeLimit"):
        assert limit.text == "PT0S"
    # Settings in the schema's order, as in the boot task's file.
    def settings(r):
        return [e.tag for e in find(r, "Settings") if e.tag is not ET.Comment]
    assert settings(root) == settings(task_tree())


@pytest.mark.parametrize("task_xml", [TASK_XML, CONSOLE_XML], ids=lambda p: p.name)
def test_task_starts_pelmo_in_its_folder_with_the_edits_marked(task_xml):
    root = task_tree(task_xml)
    execs = find(root, "Actions").findall(NS + "Exec")
    assert len(execs) == 1
    command = find(execs[0], "Command").text.strip()
    workdir = find(execs[0], "WorkingDirectory").text.strip()
    assert [e.tag[len(NS):] for e in execs[0] if e.tag is not ET.Comment] == ["Command", "WorkingDirectory"]
    assert ntpath.basename(command).lower() == "pelmo.exe"
    # Without it the task starts in System32 and pelmo writes a fresh
    # tasks.txt there.
    assert ntpath.isabs(workdir) and ntpath.normcase(workdir) == ntpath.normcase(ntpath.dirname(command))
    # Every place the operator must change has an EDIT comment just before it.
    for parent in root.iter():
        children = list(parent)
        for before, node in zip(children, children[1:]):
            if node.tag in (NS + "Command", NS + "WorkingDirectory", NS + "UserId"):
                assert before.tag is ET.Comment and "EDIT" in before.text, f"{node.tag} not marked"


@pytest.mark.skipif(not PELMO_EMULATOR, reason="needs wine (scripts/test-windows.sh)")
def test_schtasks_under_wine_accepts_the_task_and_dist_ships_it(tmp_path):
    def schtasks(*args, timeout=60):
        return subprocess.run([*PELMO_EMULATOR, "schtasks", *args], capture_output=True, timeout=timeout)

    def forget(task: str):
        try:
            schtasks("/delete", "/tn", task, "/f", timeout=20)
        except subprocess.TimeoutExpired:
            pass  # nothing was made then

    def create(path: Path, name: str, timeout=60):
        return schtasks("/create", "/xml", "Z:" + str(path).replace("/", "\\"), "/tn", name, timeout=timeout)

    name = f"pelmo-test-{uuid.uuid4().hex[:8]}"
    # Wine's task service does not always answer in a fresh prefix (a call
    # then fails at once or hangs, for any file): a task of one action tells
    # that apart from a refusal of ours.
    control = tmp_path / "control.xml"
    control.write_text('<?xml version="1.0" encoding="UTF-8"?>\n'
                       '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
                       '<Actions Context="Author"><Exec><Command>C:\\windows\\system32\\cmd.exe</Command>'
                       '</Exec></Actions></Task>\n')
    answered = False
    for attempt in range(2):
        try:
            answered = create(control, f"{name}-control{attempt}", timeout=30).returncode == 0
        except subprocess.TimeoutExpired:
            answered = False
        forget(f"{name}-control{attempt}")
        if answered:
            break
        time.sleep(2)
    if not answered:
        pytest.skip("wine's task service does not answer in this prefix, not even for a task of one action")
    for number, task_xml in enumerate((TASK_XML, CONSOLE_XML)):
        try:
            made = create(task_xml, f"{name}-{number}")
            assert made.returncode == 0, (task_xml.name, made)
        finally:
            forget(f"{name}-{number}")
    # The check is real: the same file with one end tag gone is refused.
    # (Cut short, it makes wine's schtasks hang.)
    broken = tmp_path / "broken.xml"
    text = TASK_XML.read_bytes()
    assert text.count(b"</Settings>") == 1
    broken.write_bytes(text.replace(b"</Settings>", b""))
    refused = create(broken, name + "-broken")
    forget(name + "-broken")
    assert refused.returncode != 0

    # Shipped as it is, with Windows line ends (test_windows_dist.py checks
    # the rest of the folder).
    version = re.search(r"project\(pelmo VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
    name = f"pelmo-{version}-win64"
    build = PELMO_BIN.parent
    for task_xml in (TASK_XML, CONSOLE_XML):
        shipped = task_xml.read_bytes().replace(b"\n", b"\r\n")
        assert (build / name / task_xml.name).read_bytes() == shipped
        with zipfile.ZipFile(build / f"{name}.zip") as z:
            assert z.read(f"{name}/{task_xml.name}") == shipped


def unit_settings(text: str) -> dict:
    """section -> key -> last value, as systemd reads a unit."""
    out, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = out.setdefault(line.strip("[]"), {})
        else:
            key, _, value = line.partition("=")
            section[key.strip()] = value.strip()
    return out


MAN_PAGE = REPO / "dist" / "pelmo.8"


def span_seconds(text: str) -> float:
    """A systemd time span such as 10s, 2min or 1h 30min, in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "ms": 0.001}
    parts = re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", text)
    assert parts and "".join(n + u for n, u in parts) == text.replace(" ", ""), text
    return sum(float(n) * units[u] for n, u in parts)


def verify_unit(text: str, d: Path) -> str:
    """What systemd-analyze verify says of the unit, with its ExecStart on a
    stand-in program in `d` (verify wants one that exists) and the manual
    page its Documentation= names where man finds it; "" when clean. Its
    exit code alone passes many mistakes it only warns about."""
    stand_in = d / "pelmo"
    shutil.copy("/bin/true", stand_in)
    unit = d / "pelmo.service"
    unit.write_text(re.sub(r"(?m)^ExecStart=\S+", f"ExecStart={stand_in}", text))
    (d / "man" / "man8").mkdir(parents=True, exist_ok=True)
    shutil.copy(MAN_PAGE, d / "man" / "man8" / "pelmo.8")
    r = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "MANPATH": str(d / "man")})
    said = (r.stdout + r.stderr).strip()
    return said or ("" if r.returncode == 0 else f"exit {r.returncode}")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze missing (scripts/install-deps.sh)")
def test_systemd_unit_verifies(tmp_path):
    text = UNIT.read_text()
    assert verify_unit(text, tmp_path) == ""
    # The check sees the mistakes it only warns about.
    for line, broken in (("Restart=", "Restart=sometimes"), ("WorkingDirectory=", "WorkingDirectry=/srv"),
                         ("Documentation=", "Documentation=man:pelmo-missing(8)")):
        bad = re.sub(rf"(?m)^{line}.*$", broken, text, count=1)
        assert bad != text and verify_unit(bad, tmp_path) != "", broken


def test_systemd_unit_settings():
    text = UNIT.read_text()
    # The places the operator must change, each under an EDIT comment.
    for key in ("User", "WorkingDirectory", "ExecStart", "ReadWritePaths"):
        assert re.search(rf"(?m)^# EDIT:.*\n(?:#.*\n)*{key}=", text), f"{key}= not marked"
    unit = unit_settings(text)
    service = unit["Service"]
    assert service.get("WorkingDirectory", "").startswith("/"), "a start elsewhere writes a fresh tasks.txt"
    assert service.get("ExecStart", "").startswith("/")
    assert service.get("Restart") in ("always", "on-failure")
    assert span_seconds(service.get("RestartSec", "0")) >= 1, "restarts spaced out"
    # A unit that cannot start (its starts fail at once, RestartSec apart)
    # reaches the start limit and ends failed; a pelmo that ran 30 s before
    # each end never does, and is restarted for ever.
    limit, burst = span_seconds(unit["Unit"]["StartLimitIntervalSec"]), int(unit["Unit"]["StartLimitBurst"])
    pause = span_seconds(service["RestartSec"])
    assert 0 < (burst - 1) * pause < limit < (burst - 1) * (pause + 30), (limit, burst, pause)
    assert unit["Unit"].get("Documentation") == "man:pelmo(8)"
    assert service.get("StandardOutput") == "journal"
    assert service.get("User") not in (None, "", "root", "0")
    assert "network-online.target" in unit["Unit"].get("After", "")
    assert unit["Install"].get("WantedBy") == "multi-user.target"
    # Name lookup needs the local families beside the Internet ones.
    assert set(service.get("RestrictAddressFamilies", "").split()) == {
        "AF_UNIX", "AF_NETLINK", "AF_INET", "AF_INET6"}
    # Room for thousands of tasks' sockets, soft limit included.
    assert int(service.get("LimitNOFILE", "0").split(":")[0]) >= 65536
    # Everything read-only but the mirror folders: tasks.txt and known_hosts
    # in WorkingDirectory stay as root wrote them.
    assert service.get("ProtectSystem") == "strict"
    # Beside them the metrics file's folder, where node_exporter reads it.
    metrics = Path(service["Environment"].partition("PELMO_METRICS_FILE=")[2].split()[0])
    assert metrics.name.endswith(".prom")
    writable = [p.lstrip("-") for line in re.findall(r"(?m)^ReadWritePaths=(.*)$", text) for p in line.split()]
    assert str(metrics.parent) in writable
    writable.remove(str(metrics.parent))
    assert writable and all(p.startswith(("/var/lib/pelmo/", "/srv/")) for p in writable), writable
    workdir = Path(service["WorkingDirectory"])
    assert not any(workdir == Path(p) or Path(p) in workdir.parents for p in writable)


# The lines that make up the sandbox; the unit without them is the one before.
SANDBOX_KEYS = re.compile(r"(?m)^(ReadWritePaths|Protect\w+|Private\w+|ProcSubset|Restrict\w+|LockPersonality|"
                          r"MemoryDenyWriteExecute|RemoveIPC|CapabilityBoundingSet|AmbientCapabilities|"
                          r"SystemCall\w+|UMask)=.*\n")


def security_exposure(text: str, d: Path) -> float:
    """systemd-analyze's overall exposure of the unit (0 safest, 10 worst)."""
    unit = d / "pelmo.service"
    unit.write_text(text)
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", str(unit)],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for pelmo\.service: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    return float(m.group(1))


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze missing (scripts/install-deps.sh)")
def test_systemd_unit_sandbox_scores_at_most_1_5(tmp_path):
    text = UNIT.read_text()
    assert security_exposure(text, tmp_path) <= 1.5
    # The measure sees the sandbox: without it the unit is exposed.
    bare = SANDBOX_KEYS.sub("", text)
    assert "ProtectSystem" not in bare and security_exposure(bare, tmp_path) > 5


@pytest.mark.skipif(bool(PELMO_EMULATOR), reason="the systemd unit runs the Linux build")
def test_systemd_stop_ends_pelmo_within_its_timeout(start_pelmo):
    service = unit_settings(UNIT.read_text())["Service"]
    assert service.get("KillSignal", "SIGTERM") == "SIGTERM"
    timeout = float(service["TimeoutStopSec"].rstrip("s"))
    prog = start_pelmo("")
    prog.wait_for("a status print", lambda p: b"\r" in p.raw, 10)
    # What systemctl stop sends, unless the unit names another signal.
    prog.proc.send_signal(signal.SIGTERM)
    prog.proc.wait(timeout / 2)
    assert prog.proc.returncode == -signal.SIGTERM
