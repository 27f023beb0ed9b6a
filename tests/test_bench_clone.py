"""bench/run.sh from a fresh clone, timing a pelmo built elsewhere (PELMO=):
nothing may depend on a build/ folder in the clone. Its floor mode needs no
server, so it runs here on a small set."""

import os
import shutil
import subprocess

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR, REPO


@pytest.mark.skipif(bool(PELMO_EMULATOR) or not shutil.which("git") or not shutil.which("gcc"),
                    reason="the Linux bench, with git and gcc")
def test_bench_floor_runs_from_a_fresh_clone_with_pelmo_given(tmp_path):
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", str(REPO), str(clone)], check=True, timeout=120)
    assert not (clone / "build").exists()
    env = dict(os.environ, PELMO=str(PELMO_BIN), BENCH_ROOT=str(tmp_path / "bench"), BIG_MIB="8", RUNS="1")
    r = subprocess.run(["bash", "bench/run.sh", "floor"], cwd=clone, env=env, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    floors = [line.split() for line in r.stdout.splitlines() if line.startswith("floor ")]
    assert [f[1] for f in floors] == ["aes128-gcm", "chacha20-poly1305"], r.stdout
    assert all(float(f[2]) > 0 for f in floors)
    assert f"pelmo: {PELMO_BIN.resolve()}" in r.stdout
    assert not (clone / "build").exists()
