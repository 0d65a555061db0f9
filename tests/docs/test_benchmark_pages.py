"""The performance pages' generator: the newest run of each machine kind is the one shown, a
cell the run did not measure shows a dash, and a results file of another schema is refused."""

import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "docs" / "_ext"))
import benchmark_pages  # noqa: E402


def run(date, machine, rows, schema=1):
    return dict(schema=schema, date=date, machine=machine, cpu="cpu", pinning="CPU 4", commit="abc",
                protocol="4 rounds", ratio="side / kestrix", source="test", rows=rows)


ROWS = [
    dict(workload="tiny", side="kestrix", threads=1, best_ms=5.3, ratio_best=1.0),
    dict(workload="tiny", side="jax", threads=1, best_ms=23.8, ratio_best=4.49),
    dict(workload="mnist", side="kestrix", threads=1, best_ms=134.0, ratio_best=1.0),
]


@pytest.fixture
def results(tmp_path):
    files = {
        "2026-12-15-a.json": run("2026-12-15T08:38:00Z", "a", ROWS),
        "2027-01-04-a.json": run("2027-01-04T16:00:00Z", "a", ROWS),
        "2026-12-18-b.json": run("2026-12-18T10:00:00Z", "b", ROWS),
    }
    for name, content in files.items():
        (tmp_path / name).write_text(json.dumps(content))
    return tmp_path


def test_the_newest_run_of_each_machine_is_shown(results):
    runs = benchmark_pages.load_runs(results)
    assert [r["file"] for r in runs] == ["2027-01-04-a.json", "2026-12-18-b.json", "2026-12-15-a.json"]
    assert [r["file"] for r in benchmark_pages.latest_per_machine(runs)] == ["2027-01-04-a.json", "2026-12-18-b.json"]


def test_the_table_has_a_line_per_workload_and_thread_count_and_a_dash_where_nothing_was_measured(results):
    table = benchmark_pages.run_table(benchmark_pages.load_runs(results)[0]).splitlines()
    assert table[0] == "| workload | threads | kestrix | jax |"
    assert table[2:] == ["| tiny | 1 | 5.3 ms | 23.8 ms (4.49×) |", "| mnist | 1 | 134 ms | — |"]


def test_a_results_file_of_another_schema_is_refused(tmp_path):
    (tmp_path / "x.json").write_text(json.dumps(run("2027-01-01T00:00:00Z", "a", ROWS, schema=2)))
    with pytest.raises(ValueError, match="schema 2"):
        benchmark_pages.load_runs(tmp_path)


def test_the_repository_results_files_load():
    folder = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "results"
    runs = benchmark_pages.load_runs(folder)
    assert runs and all(r["rows"] and r["cpu"] and r["pinning"] and r["commit"] for r in runs)


def test_what_a_benchmark_run_writes_is_what_the_pages_read(tmp_path, monkeypatch):
    benchmarks = pathlib.Path(__file__).resolve().parents[2] / "benchmarks"
    monkeypatch.syspath_prepend(str(benchmarks / "workers"))
    monkeypatch.syspath_prepend(str(benchmarks))
    bench = __import__("bench")
    monkeypatch.setattr(sys, "argv", ["bench.py", "--threads", "2", "--results", str(tmp_path)])
    args = bench.parse_args()
    info = dict(cpu="AMD EPYC 9B45 15-Core Processor", cores=15, platform="Linux", commit="abc1234",
                load=(0.1, 0.2, 0.3), disturbed=0)
    rows = [dict(workload="tiny", side="kestrix", best=0.0053, median=0.0055, n=8, ratio=1.0, ratio_best=1.0, compile=None),
            dict(workload="tiny", side="jax", best=0.0238, median=0.024, n=8, ratio=4.36, ratio_best=4.49, compile=0.8)]
    path = pathlib.Path(bench.write_results_file(args, info, rows, {}, 60.0))
    assert path.parent == tmp_path and path.name.endswith("-amd-epyc-9b45-15-cores.json")
    (loaded,) = benchmark_pages.load_runs(tmp_path)
    assert loaded["commit"] == "abc1234" and "taskset" in loaded["pinning"]
    assert benchmark_pages.run_table(loaded).splitlines()[2] == "| tiny | 2 | 5.3 ms | 23.8 ms (4.49×) |"
    sys.modules.pop("bench", None)
