"""examples/sweep.py end to end on a tiny grid: on its own two-process LocalCluster, and on an
existing cluster (a scheduler and two worker processes started here) through --scheduler."""

import json
import pathlib
import pickle
import re
import subprocess
import sys
import time

import pytest

import kestrix_core as kc

pytest.importorskip("dask.distributed")

SWEEP = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sweep.py"
GRID = ["--learning-rates", "0.01", "0.03", "--widths", "8", "--epochs", "3"]
ROW = re.compile(r"^\s*(0\.0[13])\s+8\s+([01]\.\d{4})$", re.MULTILINE)

pytestmark = pytest.mark.skipif(not SWEEP.is_file(), reason="examples/ is not part of this checkout")


def run_sweep(output, *extra):
    result = subprocess.run(
        [sys.executable, str(SWEEP), *GRID, "--output", str(output), *extra],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def check_results(stdout, output):
    rows = ROW.findall(stdout)
    assert [lr for lr, _ in rows] == ["0.01", "0.03"], stdout
    best_score = max(float(score) for _, score in rows)
    assert best_score > 0.5, stdout  # ten classes: chance is 0.1
    assert "same predictions" in stdout
    best = pickle.loads((output / "sweep_best.pkl").read_bytes())
    assert isinstance(best, kc.Model) and repr(best).startswith("Model([DenseLayer(64, 8), ReLULayer()")
    assert (output / "sweep.png").read_bytes().startswith(b"\x89PNG")


def test_sweep_on_a_local_cluster(tmp_path):
    stdout = run_sweep(tmp_path, "--workers", "2")
    assert "on 2 Dask workers" in stdout
    check_results(stdout, tmp_path)


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two single-threaded worker processes on loopback; yields the scheduler's address."""
    scheduler_file = tmp_path / "scheduler.json"
    common = ["--no-dashboard", "--scheduler-file", str(scheduler_file)]
    logs = (tmp_path / "cluster.log").open("w")
    processes = [
        subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", *common],
            stdout=logs,
            stderr=subprocess.STDOUT,
        )
    ]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.is_file():
            assert time.monotonic() < deadline and processes[0].poll() is None, "the scheduler did not start"
            time.sleep(0.2)
        processes.append(
            subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", "--nworkers", "2", "--nthreads", "1",
                 "--host", "127.0.0.1", *common],
                stdout=logs,
                stderr=subprocess.STDOUT,
            )
        )
        yield json.loads(scheduler_file.read_text())["address"]
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        logs.close()


def test_sweep_on_an_existing_cluster(cluster, tmp_path):
    stdout = run_sweep(tmp_path / "out", "--scheduler", cluster)
    assert cluster in stdout
    check_results(stdout, tmp_path / "out")
