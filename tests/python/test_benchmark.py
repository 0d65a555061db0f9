"""The benchmark runs each side's process on the CPUs it is given (--threads N: N of them),
so that a side that ignores thread settings (JAX's CPU backend) uses no more cores than the
others."""

import argparse
import importlib
import json
import os
import pathlib
import sys

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[2] / "benchmarks"
# A worker that reports the CPUs it may run on.
AFFINITY = [sys.executable, "-c", "import json, os; print(json.dumps(dict(cpus=sorted(os.sched_getaffinity(0)))))"]


@pytest.fixture(scope="module")
def bench():
    folders = [str(BENCHMARKS), str(BENCHMARKS / "workers")]
    sys.path[:0] = folders
    yield importlib.import_module("bench")
    sys.modules.pop("bench", None)
    for folder in folders:
        sys.path.remove(folder)


def test_every_side_runs_on_its_cpus_alone(bench):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    args = argparse.Namespace(threads=len(cpus), cpus=cpus)
    for side, expected in (("kestrix", cpus), ("jax", cpus), ("torch", cpus), ("kestrix-1t", cpus[:1])):
        got, error = bench.run_json(AFFINITY, dict(os.environ), bench.side_cpus(side, args))
        assert error is None and got["cpus"] == expected, side


@pytest.mark.parametrize("text, cpus", [("0", [0]), ("0-3", [0, 1, 2, 3]), ("2,0-1,7", [0, 1, 2, 7]), ("5-5,9", [5, 9])])
def test_cpu_lists_read_and_write_as_taskset_takes_them(bench, text, cpus):
    assert bench.parse_cpu_list(text) == cpus
    assert bench.parse_cpu_list(bench.format_cpu_list(cpus)) == cpus


# Threads and CPUs from the command line: --cpus alone runs one thread per CPU it lists
# (more threads than CPUs would share cores), --threads alone takes that many CPUs.
@pytest.mark.parametrize("given, threads, cpu_count", [
    (["--cpus", "FIRST"], 1, 1),
    (["--threads", "1"], 1, 1),
    (["--threads", "3", "--cpus", "FIRST"], 3, 1),
])
def test_threads_and_cpus_follow_each_other(bench, monkeypatch, given, threads, cpu_count):
    first = str(sorted(os.sched_getaffinity(0))[0])
    monkeypatch.setattr(sys, "argv", ["bench.py"] + [first if g == "FIRST" else g for g in given])
    args = bench.parse_args()
    assert (args.threads, len(args.cpus)) == (threads, cpu_count)
