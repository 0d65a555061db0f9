#!/usr/bin/env python3
"""Latency benchmark: per-call p50 and p99 of predict at 1, 8, 32 and 256 rows, and of a
one-batch training step (batch 32), kestrix_core against onnxruntime (on kestrix's own ONNX
export) and torch eager, on one thread and on the default thread count.

    .venv/bin/python benchmarks/bench.py --latency [--cpus 0-3] [--one-cpu 3] [--rounds 2]
    bash benchmarks/run.sh --latency ...

Each side runs in its own interpreter (workers/latency_worker.py), pinned with taskset: the
one-thread turns to --one-cpu with one thread (OMP_NUM_THREADS=1, onnxruntime's
intra_op_num_threads=1, torch.set_num_threads(1)), the default turns to --cpus with each
side's own default thread count. Turns alternate between the sides for --rounds rounds; the
table shows each side's best round (lowest p50). Writes benchmarks/latency.md.
"""

import argparse
import datetime as dt
import json
import os
import platform
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WORKERS = os.path.join(HERE, "workers")
sys.path.insert(0, WORKERS)

from latency_worker import NETWORKS, ROWS  # noqa: E402


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cpus", default=None, help="CPU list for the default-thread turns (taskset -c); default: all")
    ap.add_argument("--one-cpu", default=None, help="CPU for the one-thread turns; default: the last of --cpus")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--nets", default=",".join(NETWORKS))
    ap.add_argument("--baseline", default=None,
                    help="a directory holding another kestrix_core build, timed as the side 'kestrix (before)'")
    ap.add_argument("--kestrix-python", default=sys.executable)
    ap.add_argument("--torch-python", default=os.path.join(REPO, ".venv-torch", "bin", "python"))
    ap.add_argument("--out", default=os.path.join(HERE, "latency.md"))
    ap.add_argument("--results", default=os.path.join(HERE, "results"),
                    help="directory of the dated results files (default: benchmarks/results)")
    ap.add_argument("--machine", default=None, help="the machine's kind in the results file's name")
    a = ap.parse_args(argv)
    cpus = sorted(os.sched_getaffinity(0))
    a.cpus = a.cpus or ",".join(map(str, cpus))
    a.one_cpu = a.one_cpu or a.cpus.replace("-", ",").split(",")[-1]
    a.nets = [n for n in a.nets.split(",") if n]
    return a


def cpu_count(cpu_list):
    n = 0
    for part in cpu_list.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def write_models(folder, nets):
    """Each network's weights (seeded Glorot draws) as NAME.npz and kestrix's ONNX export."""
    import kestrix_core as k

    for net in nets:
        ls = NETWORKS[net]["layers"]
        k.set_seed(0)
        m = k.Model()
        layers = []
        for i, (a, b) in enumerate(zip(ls[:-1], ls[1:])):
            layer = k.DenseLayer(a, b)
            rng = np.random.default_rng(i)
            layer.set_bias(rng.uniform(-0.1, 0.1, (1, b)).astype(np.float32))
            layers.append(layer)
            m.add(layer)
            if i < len(ls) - 2:
                m.add(k.ReLULayer())
        np.savez(os.path.join(folder, net + ".npz"),
                 **{f"W{i}": l.get_weights() for i, l in enumerate(layers)},
                 **{f"b{i}": l.get_bias() for i, l in enumerate(layers)})
        m.to_onnx(os.path.join(folder, net + ".onnx"))


def run_turn(cmd, cpus, env):
    p = subprocess.run(["taskset", "-c", cpus] + cmd, env=env, cwd=WORKERS, capture_output=True, text=True,
                       timeout=1800)
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()[-500:]}")
    return json.loads(lines[-1])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def best(rounds, key, net, rows=None):
    """(p50, p99) of the round with the lowest p50, or None."""
    picks = []
    for r in rounds:
        cell = r.get(key, {}).get(net)
        if cell is None:
            continue
        if rows is not None:
            cell = cell.get(str(rows))
        if cell is not None:
            picks.append(cell)
    return min(picks) if picks else None


def fmt(cell):
    if cell is None:
        return "–"
    p50, p99 = cell
    return f"{p50:.0f} / {p99:.0f}" if p50 >= 10 else f"{p50:.1f} / {p99:.1f}"


def main(argv):
    a = parse_args(argv)
    base_env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for key in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        base_env.pop(key, None)
    sides = [("kestrix", a.kestrix_python, {})]
    if a.baseline:
        sides.append(("kestrix (before)", a.kestrix_python, {"PYTHONPATH": os.path.abspath(a.baseline)}))
    sides += [("onnxruntime", a.kestrix_python, {}), ("torch eager", a.torch_python, {})]
    worker_side = {"kestrix": "kestrix", "kestrix (before)": "kestrix", "onnxruntime": "onnxruntime",
                   "torch eager": "torch"}
    settings = [("1 thread", a.one_cpu, 1), (f"default threads ({cpu_count(a.cpus)} CPUs)", a.cpus, 0)]
    results = {}  # (setting, side) -> list of rounds
    with tempfile.TemporaryDirectory() as folder:
        write_models(folder, a.nets)
        for r in range(a.rounds):
            for setting, cpus, threads in settings:
                for side, python, extra in sides:
                    env = dict(base_env, **extra)
                    if threads == 1:
                        env["OMP_NUM_THREADS"] = "1"
                    cmd = [python, "latency_worker.py", worker_side[side], folder, "--threads", str(threads),
                           "--nets", ",".join(a.nets)]
                    print(f"  round {r + 1}: {side}, {setting}", flush=True)
                    results.setdefault((setting, side), []).append(run_turn(cmd, cpus, env))

    lines = [f"# Latency: {cpu_model()}, {os.cpu_count()} CPUs on the machine; one-thread turns pinned to CPU "
             f"{a.one_cpu}, default-thread turns to CPUs {a.cpus}; best of {a.rounds} rounds", "",
             "Per call, p50 / p99 in µs. predict: rows given; train: one fit of one epoch of one batch of 32 "
             "(kestrix) or one zero_grad, forward, loss, backward and optimizer step (torch).", ""]
    names = [s[0] for s in sides]
    for setting, _, _ in settings:
        lines += [f"## {setting}", "", "| network | rows | " + " | ".join(names) + " | kestrix / onnxruntime (p50) "
                  "| kestrix / torch (p50) |", "|---|---:|" + "---:|" * (len(names) + 2)]
        for net in a.nets:
            for rows in list(ROWS) + ["train 32"]:
                key, rr = ("train", None) if rows == "train 32" else ("predict", rows)
                cells = {n: best(results[(setting, n)], key, net, rr) for n in names}
                ratio = lambda peer: (f"{cells['kestrix'][0] / cells[peer][0]:.2f}"  # noqa: E731
                                      if cells.get(peer) and cells.get("kestrix") else "–")
                lines.append(f"| {net} | {rows} | " + " | ".join(fmt(cells[n]) for n in names) +
                             f" | {ratio('onnxruntime')} | {ratio('torch eager')} |")
        lines.append("")
    reads = {net: min(r["read_us"][net] for r in results[(settings[0][0], "kestrix")]) for net in a.nets}
    lines.append("Reading each network's weights once (NumPy's dot product of as many floats with themselves, "
                 "warm in cache, one thread): " + ", ".join(f"{net} {reads[net]:.1f} µs" for net in a.nets) + ".")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(a.out, "w") as f:
        f.write(text)
    print(f"wrote {a.out} and {write_results_file(a, settings, names, results)}")
    return 0


def write_results_file(a, settings, names, results):
    """The run as data: benchmarks/results/<date>-<machine>-latency.json, as bench.py writes its runs."""
    from bench import machine_kind

    now = dt.datetime.now(dt.timezone.utc)
    cpu = cpu_model()
    machine = a.machine or machine_kind(cpu, os.cpu_count())
    rows = []
    for setting, _, threads in settings:
        threads = threads or cpu_count(a.cpus)
        for net in a.nets:
            for count in list(ROWS) + ["train 32"]:
                key, rr = ("train", None) if count == "train 32" else ("predict", count)
                cells = {n: best(results[(setting, n)], key, net, rr) for n in names}
                for side, cell in cells.items():
                    if cell is None:
                        continue
                    row = dict(workload=f"{net}, {count if key == 'train' else f'{count} row' + ('s' if count != 1 else '')}", side=side,
                               threads=threads, p50_us=cell[0], p99_us=cell[1])
                    if cells.get("kestrix"):
                        row["ratio_best"] = round(cell[0] / cells["kestrix"][0], 4)
                    rows.append(row)
    try:
        commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        commit = ""
    run = {
        "schema": 1, "kind": "latency", "date": now.strftime("%Y-%m-%dT%H:%M:%SZ"), "machine": machine,
        "cpu": f"{cpu} ({os.cpu_count()} CPUs)", "platform": platform.platform(),
        "pinning": f"one-thread turns on CPU {a.one_cpu}, default-thread turns on CPUs {a.cpus} (taskset -c)",
        "threads": sorted({r["threads"] for r in rows}), "commit": commit or "(uncommitted)",
        "protocol": f"per call p50 / p99 in µs, the best of {a.rounds} rounds (lowest p50)",
        "versions": {},
        "ratio": "side's p50 / kestrix's p50 (above 1: kestrix is faster)",
        "source": "benchmarks/latency.py", "rows": rows,
    }
    os.makedirs(a.results, exist_ok=True)
    path = os.path.join(a.results, f"{now:%Y-%m-%d-%H%M}-{machine}-latency.json")
    with open(path, "w") as f:
        json.dump(run, f, indent=1)
        f.write("\n")
    return path


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
