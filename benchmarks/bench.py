#!/usr/bin/env python3
"""Benchmark driver: kestrix_core against PyTorch (eager and torch.compile), JAX and scikit-learn.

Run it with the kestrix venv's interpreter (benchmarks/run.sh does the setup):

    .venv/bin/python benchmarks/bench.py [--quick] [--only tiny,wide] [--threads N]
    .venv/bin/python benchmarks/bench.py --latency [...]   (benchmarks/latency.py: per-call latency)

Each side of each workload runs in its own interpreter (workers/*.py), in
alternating turns kestrix, kestrix-1t, portable, torch, torch-compile, jax, sklearn,
kestrix, ...; every turn starts a fresh process that warms up once (for the compiling
peers: compiles) and then times REPEATS runs. "portable" is kestrix_core from the
portable wheel (scripts/wheel.sh), installed in its own environment; "kestrix-1t" is
the native build on one thread, which shows how kestrix scales with threads.
The table reports the median and best time per epoch over all timed runs,
throughput, and peer_time / kestrix_time (above 1 means kestrix is faster).
"""

import argparse
import datetime as dt
import json
import math
import os
import platform
import re
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WORKERS = os.path.join(HERE, "workers")
sys.path.insert(0, WORKERS)

from common import PRODUCT_BOUND, WORKLOADS, describe, flops_per_unit  # noqa: E402

SIDES = ("kestrix", "kestrix-1t", "portable", "torch", "torch-compile", "jax", "sklearn", "kestrix-aa", "before")
# Sides run only when asked for: the native build again under another name, whose spread
# against "kestrix" is the run's A/A spread, and an older build (--before-python), for a
# change's before and after in one run.
ON_REQUEST = ("kestrix-aa", "before")
# The worker script and its extra arguments for each side.
WORKER = {"kestrix": ("kestrix_worker.py", []), "kestrix-1t": ("kestrix_worker.py", []),
          "portable": ("kestrix_worker.py", []),
          "torch": ("torch_worker.py", []), "torch-compile": ("torch_worker.py", ["--compile"]),
          "jax": ("jax_worker.py", []), "sklearn": ("sklearn_worker.py", []),
          "kestrix-aa": ("kestrix_worker.py", []), "before": ("kestrix_worker.py", [])}
PEERS = ("torch", "torch-compile", "jax")  # the sides kestrix has to beat
# Sides that run on a fixed thread count instead of --threads.
FIXED_THREADS = {"kestrix-1t": 1}
# One core's float32 FMA peak on this project's machine (AVX-512: 2 FMA units x 16
# lanes x 2 FLOPs per cycle at its clock), as measured for the performance issue.
PEAK_GFLOPS_PER_CORE = 213.0
MIN_KESTRIX_RUN = 0.2     # seconds: shortest kestrix timed run we accept
TARGET_KESTRIX_RUN = 0.25 # what the epoch count is raised to aim for
MAX_EPOCH_SCALE = 25      # never raise a workload's epochs by more than this
WORKER_TIMEOUT = 900      # seconds per worker process
IDLE_BUSY_MAX = 0.10      # CPU share used by others that still counts as idle
FOREIGN_SHARE_MAX = 0.05  # CPU share others may take during a turn before it is rerun
TURN_RETRIES = 2
IDLE_WAIT_MAX = 60.0      # seconds to wait for an idle machine before a turn


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="fewer rounds and repeats (smoke test)")
    ap.add_argument("--only", default="",
                    help="comma-separated workloads (%s)" % ",".join(WORKLOADS))
    ap.add_argument("--threads", type=int, default=None,
                    help="threads for every side but kestrix-1t (default: number of cores)")
    ap.add_argument("--cpus", default=None,
                    help="CPUs to pin every side's process to, as taskset -c takes them "
                         "(default: the first --threads CPUs this process may use; kestrix-1t "
                         "gets the first of them)")
    ap.add_argument("--sides", default=",".join(s for s in SIDES if s not in ON_REQUEST),
                    help="comma-separated sides to run (default: all but %s)" % ", ".join(ON_REQUEST))
    ap.add_argument("--rounds", type=int, default=None,
                    help="alternating turns per side (default 4, quick 2)")
    ap.add_argument("--repeats", type=int, default=None,
                    help="timed runs per turn after the warm-up (default 2, quick 1)")
    ap.add_argument("--no-wait-idle", dest="wait_idle", action="store_false",
                    help="start each turn at once instead of waiting (up to "
                         f"{IDLE_WAIT_MAX:.0f} s) for other work on the machine to settle")
    ap.add_argument("--retries", type=int, default=TURN_RETRIES,
                    help=f"reruns of a turn disturbed by other processes (default {TURN_RETRIES})")
    ap.add_argument("--kestrix-python", default=sys.executable)
    ap.add_argument("--torch-python", default=os.path.join(REPO, ".venv-torch", "bin", "python"))
    ap.add_argument("--sklearn-python", default=sys.executable)
    ap.add_argument("--portable-python", default=os.path.join(REPO, "build", "wheel", "venv", "bin", "python"))
    ap.add_argument("--jax-python", default=os.path.join(REPO, ".venv-jax", "bin", "python"))
    ap.add_argument("--before-python", default=None,
                    help="the interpreter of an older build, for the side \"before\"")
    ap.add_argument("--out", default=os.path.join(REPO, "build", "benchmarks"),
                    help="directory for this run's results.md / results.png (default: build/benchmarks)")
    ap.add_argument("--results", default=os.path.join(HERE, "results"),
                    help="directory of the dated results files (default: benchmarks/results)")
    ap.add_argument("--machine", default=None,
                    help="the machine's kind in the results file's name (default: from the CPU model and count)")
    a = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    a.cpus = parse_cpu_list(a.cpus) if a.cpus else None
    # --cpus alone: one thread per CPU listed, so that no side runs more threads than cores
    a.threads = a.threads or (len(a.cpus) if a.cpus else len(allowed))
    a.cpus = a.cpus or allowed[:a.threads]
    if not set(a.cpus) <= set(allowed):
        ap.error(f"--cpus {format_cpu_list(a.cpus)} is not within the CPUs this process may use "
                 f"({format_cpu_list(allowed)})")
    a.rounds = a.rounds or (2 if a.quick else 4)
    a.repeats = a.repeats or (1 if a.quick else 2)
    a.only = [w for w in a.only.split(",") if w] or list(WORKLOADS)
    a.sides = [s for s in a.sides.split(",") if s]
    for w in a.only:
        if w not in WORKLOADS:
            ap.error(f"unknown workload {w!r}; choose from {', '.join(WORKLOADS)}")
    if "before" in a.sides and not a.before_python:
        ap.error("the side \"before\" needs --before-python")
    for s in a.sides:
        if s not in SIDES:
            ap.error(f"unknown side {s!r}; choose from {', '.join(SIDES)}")
    return a


def parse_cpu_list(text):
    """CPU numbers from a taskset -c list such as "0-3,8"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def format_cpu_list(cpus):
    """The shortest taskset -c list for `cpus` ("0-3,8")."""
    runs, cpus = [], sorted(cpus)
    for c in cpus:
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in runs)


def side_cpus(side, a):
    """The CPUs a side's process is pinned to: --cpus, or its first one for one thread."""
    return a.cpus[:1] if side_threads(side, a.threads) == 1 else a.cpus


def side_threads(side, threads):
    """Thread count a side runs with: its fixed count, else --threads."""
    return FIXED_THREADS.get(side, threads)


def worker_env(threads, drop=()):
    env = dict(os.environ)
    for key in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[key] = str(threads)
    for key in drop:
        env.pop(key, None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_json(cmd, env, cpus, timeout=WORKER_TIMEOUT):
    """Run a worker pinned to `cpus` (as taskset -c does: every thread it starts may run
    on those alone, whatever its own thread settings), return (parsed JSON line, None) or
    (None, error text)."""
    try:
        p = subprocess.run(cmd, env=env, cwd=WORKERS, capture_output=True, text=True, timeout=timeout,
                           preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout} s"
    except OSError as e:
        return None, str(e)
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    if p.returncode != 0 or not lines:
        tail = (p.stderr or p.stdout).strip().splitlines()[-3:]
        return None, f"exit {p.returncode}: " + " | ".join(tail)
    return json.loads(lines[-1]), None


def cpu_busy(interval=0.3):
    """Fraction of all CPUs busy over `interval` (while this process sleeps)."""
    def sample():
        with open("/proc/stat") as f:
            vals = [int(v) for v in f.readline().split()[1:]]
        idle = vals[3] + (vals[4] if len(vals) > 4 else 0)
        return idle, sum(vals)
    try:
        i0, t0 = sample()
        time.sleep(interval)
        i1, t1 = sample()
    except OSError:
        return 0.0
    return 1.0 - (i1 - i0) / max(t1 - t0, 1)


class ForeignLoad:
    """CPU time used by processes other than our worker while the block runs,
    as a share of wall time x CPUs (from /proc/stat minus the child's rusage)."""

    def __enter__(self):
        self.share = 0.0
        self.b0, self.c0, self.t0 = self._busy(), self._children(), time.monotonic()
        return self

    def __exit__(self, *exc):
        wall = time.monotonic() - self.t0
        if self.b0 is not None and wall > 0:
            foreign = (self._busy() - self.b0) - (self._children() - self.c0)
            self.share = max(0.0, foreign / (wall * (os.cpu_count() or 1)))
        return False

    @staticmethod
    def _busy():
        try:
            with open("/proc/stat") as f:
                vals = [int(v) for v in f.readline().split()[1:]]
        except OSError:
            return None
        busy = sum(vals[:8]) - vals[3] - vals[4]  # all but idle and iowait
        return busy / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def _children():
        ru = resource.getrusage(resource.RUSAGE_CHILDREN)
        return ru.ru_utime + ru.ru_stime


def wait_for_idle():
    """Wait until other processes leave the CPUs alone; False if they never did."""
    deadline = time.monotonic() + IDLE_WAIT_MAX
    warned = False
    while True:
        busy = cpu_busy()
        if busy <= IDLE_BUSY_MAX:
            return True
        if time.monotonic() > deadline:
            print(f"  machine still {busy:.0%} busy; starting the turn anyway", flush=True)
            return False
        if not warned:
            print(f"  machine {busy:.0%} busy; waiting for it to settle", flush=True)
            warned = True
        time.sleep(1.0)


def machine_info(threads):
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = ""
    return dict(cpu=cpu, cores=os.cpu_count(), threads=threads, load=os.getloadavg(),
                platform=platform.platform(),
                date=dt.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
                commit=commit or "(uncommitted)",
                openblas_env={k: os.environ.get(k) for k in
                              ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")})


def blas_probe(python, threads, cpus):
    # OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE pin an older kernel on some hosts;
    # drop them for this measurement only so the rate is what the CPU can do.
    env = worker_env(threads, drop=("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"))
    res, err = run_json([python, "blas_probe.py", "1024", "30"], env, cpus, timeout=300)
    if err:
        print(f"  BLAS probe failed: {err}", flush=True)
    return res


def fmt_time(s):
    if s is None:
        return "—"
    return f"{s * 1e3:.1f} ms" if s < 10 else f"{s:.2f} s"


def fmt_rate(v):
    if v is None:
        return "—"
    for unit, div in (("M", 1e6), ("k", 1e3)):
        if v >= div:
            return f"{v / div:.2f}{unit}"
    return f"{v:.0f}"


def main():
    if "--latency" in sys.argv[1:]:  # the latency benchmark (benchmarks/latency.py) instead
        import latency
        return latency.main([x for x in sys.argv[1:] if x != "--latency"])
    a = parse_args()
    pythons = {"kestrix": a.kestrix_python, "kestrix-1t": a.kestrix_python,
               "portable": a.portable_python, "torch": a.torch_python,
               "torch-compile": a.torch_python, "jax": a.jax_python, "sklearn": a.sklearn_python,
               "kestrix-aa": a.kestrix_python, "before": a.before_python}
    envs = {s: worker_env(side_threads(s, a.threads)) for s in SIDES}
    info = machine_info(a.threads)
    t_start = time.perf_counter()
    print(f"# {info['cpu']}, {info['cores']} cores, {a.threads} threads, pinned to CPUs "
          f"{format_cpu_list(a.cpus)}, {a.rounds} rounds x {a.repeats} timed runs per side", flush=True)
    if info["load"][0] > 0.5:
        print(f"  note: 1-minute load average is {info['load'][0]:.2f}; other work on "
              f"the machine skews these timings", flush=True)

    probes = [blas_probe(a.kestrix_python, a.threads, a.cpus)]
    if probes[0]:
        print(f"  NumPy sgemm 1024^3: {probes[0]['gflops']:.1f} GFLOP/s", flush=True)

    disturbed = [0]
    results = {}   # workload -> side -> dict(per_epoch=[...], meta={...}, error=str)
    epochs_used = {}
    for name in a.only:
        w = WORKLOADS[name]
        epochs = w["epochs"]
        print(f"\n## {name}: {describe(name)}", flush=True)
        side_res = {s: dict(per_epoch=[], compile=[], meta=None, error=None) for s in a.sides}

        def turn(side, repeats, n_epochs):
            """One worker process; reruns it (up to TURN_RETRIES times) when
            other processes took a noticeable share of the CPUs meanwhile."""
            script, extra = WORKER[side]
            cmd = [pythons[side], script, name, str(repeats), "--epochs", str(n_epochs),
                   "--threads", str(side_threads(side, a.threads))] + extra
            for attempt in range(a.retries + 1):
                if a.wait_idle:
                    wait_for_idle()
                with ForeignLoad() as load:
                    res, err = run_json(cmd, envs[side], side_cpus(side, a))
                if err or load.share <= FOREIGN_SHARE_MAX:
                    return res, err
                if attempt < a.retries:
                    print(f"  {side}: other processes used {load.share:.0%} of the CPUs "
                          f"during the turn; running it again", flush=True)
            disturbed[0] += 1
            print(f"  {side}: turn kept although other processes used "
                  f"{load.share:.0%} of the CPUs", flush=True)
            return res, err

        # Calibration turn (not counted): make sure one kestrix run is long
        # enough to time; every side then runs the same number of epochs.
        if "kestrix" in a.sides:
            res, err = turn("kestrix", 1, epochs)
            if err:
                side_res["kestrix"]["error"] = err
                print(f"  kestrix: {err}", flush=True)
            elif res["totals"][0] < MIN_KESTRIX_RUN:
                scale = min(MAX_EPOCH_SCALE,
                            TARGET_KESTRIX_RUN / max(res["totals"][0], 1e-6))
                new_epochs = max(epochs + 1, math.ceil(epochs * scale))
                print(f"  one kestrix run took {res['totals'][0] * 1e3:.0f} ms; "
                      f"epochs {epochs} -> {new_epochs}", flush=True)
                epochs = new_epochs
        epochs_used[name] = epochs

        for rnd in range(a.rounds):
            for side in a.sides:
                if side_res[side]["error"]:
                    continue
                res, err = turn(side, a.repeats, epochs)
                if err:
                    side_res[side]["error"] = err
                    print(f"  {side}: {err}", flush=True)
                    continue
                side_res[side]["per_epoch"] += res["per_epoch"]
                if res.get("compile_s") is not None:
                    side_res[side]["compile"].append(res["compile_s"])
                side_res[side]["meta"] = res
                print(f"  round {rnd + 1} {side:10s} "
                      + " ".join(fmt_time(t) for t in res["per_epoch"]), flush=True)
        results[name] = side_res

        sums = {s: r["meta"]["data"] for s, r in side_res.items() if r["meta"]}
        if len(set(sums.values())) > 1:
            print(f"  WARNING: sides saw different data: {sums}", flush=True)
            for s in side_res:
                if side_res[s]["meta"]:
                    side_res[s]["meta"]["data_mismatch"] = True

    probes.append(blas_probe(a.kestrix_python, a.threads, a.cpus))
    info["load_end"] = os.getloadavg()
    probes = [p for p in probes if p]
    blas = max(probes, key=lambda p: p["gflops"]) if probes else None

    info["disturbed"] = disturbed[0]
    rows = summarise(results, epochs_used, blas, a.threads)
    elapsed = time.perf_counter() - t_start
    md = render_markdown(a, info, rows, results, epochs_used, blas, probes, elapsed)
    print("\n" + md, flush=True)
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "results.md"), "w") as f:
        f.write(md)
    chart = os.path.join(a.out, "results.png")
    try:
        plot(rows, chart, info)
        print(f"wrote {os.path.join(a.out, 'results.md')} and {chart}")
    except Exception as e:  # a missing matplotlib should not lose the numbers
        print(f"wrote {os.path.join(a.out, 'results.md')}; chart failed: {e}")
    print(f"wrote {write_results_file(a, info, rows, results, elapsed)}")
    failed = [f"{n}/{s}" for n, r in results.items() for s, v in r.items() if v["error"]]
    return 1 if failed else 0


def machine_kind(cpu, cores):
    """A file-name-safe kind of machine, such as 'amd-epyc-7b13-15-cores'."""
    words = re.sub(r"\(r\)|\(tm\)|\d+-core|processor|cpu|@.*$|[^a-z0-9]+", " ", cpu.lower()).split()
    return "-".join(words[:4] + [str(cores), "cores"])


def write_results_file(a, info, rows, results, elapsed):
    """The run as data: benchmarks/results/<date>-<machine>.json (machine, CPU, pinning, commit, table)."""
    now = dt.datetime.now(dt.timezone.utc)
    machine = a.machine or machine_kind(info["cpu"], info["cores"])
    versions = {}
    for side_res in results.values():
        for side, r in side_res.items():
            if r["meta"]:
                versions[side] = ", ".join(f"{k} {v}" for k, v in r["meta"].get("versions", {}).items())
    table = []
    for row in rows:
        if row["best"] is None:
            continue
        entry = dict(workload=row["workload"], side=row["side"], threads=side_threads(row["side"], a.threads),
                     median_ms=round(row["median"] * 1e3, 4), best_ms=round(row["best"] * 1e3, 4), runs=row["n"])
        if row["ratio"] is not None:
            entry.update(ratio_median=round(row["ratio"], 4), ratio_best=round(row["ratio_best"], 4))
        if row["compile"] is not None:
            entry["compile_s"] = round(row["compile"], 2)
        table.append(entry)
    one = "".join(f"; {s}: CPU {side_cpus(s, a)[0]}" for s in a.sides if len(side_cpus(s, a)) == 1 and len(a.cpus) > 1)
    run = {
        "schema": 1,
        "date": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "machine": machine,
        "cpu": f"{info['cpu']} ({info['cores']} CPUs)",
        "platform": info["platform"],
        "pinning": f"every side's process on CPUs {format_cpu_list(a.cpus)} (taskset -c){one}",
        "threads": sorted({e["threads"] for e in table}),
        "commit": info["commit"],
        "protocol": (f"{a.rounds} alternating rounds per side, each a fresh process with one warm-up run and "
                     f"{a.repeats} timed run(s){'; quick mode' if a.quick else ''}; {elapsed / 60:.1f} min; "
                     f"turns disturbed by other processes: {info['disturbed']}"),
        "load_average": " / ".join(f"{v:.2f}" for v in info["load"]),
        "versions": versions,
        "ratio": "side's time / kestrix's time on the same run (above 1: kestrix is faster); "
                 "kestrix-1t: kestrix on one thread",
        "source": "benchmarks/bench.py",
        "rows": table,
    }
    os.makedirs(a.results, exist_ok=True)
    path = os.path.join(a.results, f"{now:%Y-%m-%d-%H%M}-{machine}.json")
    with open(path, "w") as f:
        json.dump(run, f, indent=1)
        f.write("\n")
    return path


def summarise(results, epochs_used, blas, threads):
    rows = []
    for name, side_res in results.items():
        w = WORKLOADS[name]
        k_med = k_best = None
        kr = side_res.get("kestrix")
        if kr and kr["per_epoch"]:
            k_med, k_best = statistics.median(kr["per_epoch"]), min(kr["per_epoch"])
        for side, r in side_res.items():
            row = dict(workload=name, side=side, error=r["error"], n=len(r["per_epoch"]),
                       median=None, best=None, rate=None, ratio=None, ratio_best=None,
                       gflops=None, gflops_best=None, pct_peak=None, compile=None,
                       pct_blas=None, pct_blas_best=None, check=None, run_seconds=None)
            if r["compile"]:
                row["compile"] = statistics.median(r["compile"])
            if r["per_epoch"]:
                med = statistics.median(r["per_epoch"])
                row.update(median=med, best=min(r["per_epoch"]),
                           rate=w["samples"] / med,
                           gflops=flops_per_unit(name) / med / 1e9,
                           gflops_best=flops_per_unit(name) / min(r["per_epoch"]) / 1e9,
                           check=r["meta"].get("check"),
                           run_seconds=med * epochs_used[name])
                if blas:
                    row["pct_blas"] = 100.0 * row["gflops"] / blas["gflops"]
                    row["pct_blas_best"] = 100.0 * row["gflops_best"] / blas["gflops"]
                row["pct_peak"] = 100.0 * row["gflops"] / (
                    PEAK_GFLOPS_PER_CORE * side_threads(side, threads))
                if k_med:
                    row["ratio"] = med / k_med
                    row["ratio_best"] = row["best"] / k_best
            rows.append(row)
    return rows


def render_markdown(a, info, rows, results, epochs_used, blas, probes, elapsed):
    L = []
    L.append("# kestrix_core benchmark results\n")
    L.append(f"- Date: {info['date']}")
    L.append(f"- CPU: {info['cpu']} ({info['cores']} cores), {info['platform']}")
    fixed = "".join(f"; {s}: {n}" for s, n in FIXED_THREADS.items() if s in a.sides)
    L.append(f"- Threads per side: {a.threads} (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, "
             f"torch.set_num_threads){fixed}")
    one = "".join(f"; {s}: CPU {side_cpus(s, a)[0]}" for s in a.sides if len(side_cpus(s, a)) == 1
                  and len(a.cpus) > 1)
    L.append(f"- Pinning: every side's process runs on CPUs {format_cpu_list(a.cpus)} only "
             f"(its CPU affinity, as taskset -c sets it){one}")
    L.append(f"- Repo commit: {info['commit']}")
    L.append("- Load average (1/5/15 min) at start: "
             + " / ".join(f"{v:.2f}" for v in info["load"])
             + "; at end: " + " / ".join(f"{v:.2f}" for v in info["load_end"]))
    vers = {}
    for side_res in results.values():
        for side, r in side_res.items():
            if r["meta"]:
                vers[side] = r["meta"].get("versions", {})
    for side in SIDES:
        if side in vers:
            L.append(f"- {side}: " + ", ".join(f"{k} {v}" for k, v in vers[side].items()))
    L.append(f"- Protocol: {a.rounds} alternating rounds per side, each a fresh process "
             f"with one warm-up run and {a.repeats} timed run(s); "
             f"{'quick mode; ' if a.quick else ''}total wall time {elapsed / 60:.1f} min")
    L.append(f"- Turns in which other processes used over {FOREIGN_SHARE_MAX:.0%} of the "
             f"CPUs even after {a.retries} reruns (kept, treat with care): {info['disturbed']}")
    L.append("")

    L.append("## Time per epoch (predict: per call)\n")
    L.append("Ratio = peer time / kestrix time (from the medians, and from the best runs): "
             "above 1 means kestrix is faster; for kestrix-1t it is kestrix's 1-thread time "
             "over its time on --threads threads (see Scaling). "
             "samples/s is at the median.\n")
    L.append("Compile: the first (warm-up) run of a compiling peer, compile time included.\n")
    L.append("| workload | side | median | best | samples/s | ratio (median) | ratio (best) "
             "| compile | runs |")
    L.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")

    def ratio_cell(r, key):
        if r[key] is None:
            return "—"
        return "ref" if r["side"] == "kestrix" else f"{r[key]:.2f}×"

    for r in rows:
        if r["error"] and not r["median"]:
            L.append(f"| {r['workload']} | {r['side']} | error | | | | | | 0 |")
            continue
        comp = "—" if r["compile"] is None else f"{r['compile']:.1f} s"
        L.append(f"| {r['workload']} | {r['side']} | {fmt_time(r['median'])} | "
                 f"{fmt_time(r['best'])} | {fmt_rate(r['rate'])} | {ratio_cell(r, 'ratio')} | "
                 f"{ratio_cell(r, 'ratio_best')} | {comp} | {r['n']} |")
    L.append("")

    L.append("## Against the fastest peer, and the portable wheel against the native build\n")
    L.append("Fastest peer: the lowest best time among " + ", ".join(PEERS) + "; its time over "
             "kestrix's (above 1: kestrix is faster). Portable / native: best times.\n")
    L.append("| workload | fastest peer | peer / kestrix (best) | portable / native (best) |")
    L.append("|---|---|---:|---:|")
    by = {(r["workload"], r["side"]): r for r in rows}
    for name in results:
        k = by.get((name, "kestrix"))
        if not k or not k["best"]:
            continue
        peers = [by[(name, p)] for p in PEERS if by.get((name, p)) and by[(name, p)]["best"]]
        fast = min(peers, key=lambda r: r["best"]) if peers else None
        port = by.get((name, "portable"))
        peer_cell = f"{fast['best'] / k['best']:.2f}×" if fast else "—"
        port_cell = f"{port['best'] / k['best']:.2f}" if port and port["best"] else "—"
        L.append(f"| {name} | {fast['side'] if fast else '—'} | {peer_cell} | {port_cell} |")
    L.append("")
    if "kestrix-1t" in a.sides:
        L.extend(scaling_table(results, by, a.threads))

    L.append("## Physical limit (product-bound workloads)\n")
    if blas:
        b = blas.get("blas") or {}
        L.append(f"NumPy {blas['numpy']} float32 matmul 1024×1024 @ 1024×1024, best of "
                 f"{len(probes)} probe(s) × 30 runs: **{blas['gflops']:.1f} GFLOP/s** "
                 f"({b.get('internal_api', '?')} {b.get('version', '?')}, kernel "
                 f"{b.get('architecture', '?')}, {b.get('num_threads', '?')} threads; "
                 f"OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE unset for the probe). "
                 f"Probe results: " + ", ".join(f"{p['gflops']:.0f}" for p in probes)
                 + " GFLOP/s.\n")
    else:
        L.append("NumPy BLAS probe failed; no reference rate.\n")
    L.append("FLOPs: training 6 × samples × Σ(in×out) per epoch; predict 2 × rows × Σ(in×out).\n")
    L.append(f"FMA peak: {PEAK_GFLOPS_PER_CORE:.0f} GFLOP/s per core × {a.threads} threads = "
             f"{PEAK_GFLOPS_PER_CORE * a.threads:.0f} GFLOP/s.\n")
    L.append("GFLOP/s and the shares from the median time; the best time's beside them, "
             "as NumPy's rate is a best too.\n")
    L.append("| workload | side | GFLOP/s | % of FMA peak | % of NumPy sgemm | GFLOP/s (best) "
             "| % of NumPy sgemm (best) |")
    L.append("|---|---|---:|---:|---:|---:|---:|")
    for r in rows:
        if r["workload"] in PRODUCT_BOUND and r["gflops"] and r["side"] not in FIXED_THREADS:
            pct = "—" if r["pct_blas"] is None else f"{r['pct_blas']:.0f}%"
            pct_best = "—" if r["pct_blas_best"] is None else f"{r['pct_blas_best']:.0f}%"
            L.append(f"| {r['workload']} | {r['side']} | {r['gflops']:.1f} | {r['pct_peak']:.0f}% | {pct} "
                     f"| {r['gflops_best']:.1f} | {pct_best} |")
    L.append("")

    L.append("## Workloads\n")
    L.append("| workload | network | samples | epochs per timed run | GFLOP per epoch/call |")
    L.append("|---|---|---:|---:|---:|")
    for name in results:
        w = WORKLOADS[name]
        L.append(f"| {name} | {describe(name)} | {w['samples']} | {epochs_used[name]} | "
                 f"{flops_per_unit(name) / 1e9:.2f} |")
    L.append("")
    notes = []
    for r in rows:
        if r["side"] == "kestrix" and r["run_seconds"] is not None \
                and r["run_seconds"] < MIN_KESTRIX_RUN:
            notes.append(f"- {r['workload']}: a kestrix timed run lasted only "
                         f"{r['run_seconds'] * 1e3:.0f} ms; treat its ratio with care.")
        if r["error"]:
            notes.append(f"- {r['workload']}/{r['side']} failed: {r['error']}")
        if r["check"] is not None and not math.isfinite(r["check"]):
            notes.append(f"- {r['workload']}/{r['side']}: non-finite outputs after training.")
    for name, side_res in results.items():
        if any(v["meta"] and v["meta"].get("data_mismatch") for v in side_res.values()):
            notes.append(f"- {name}: the sides' data checksums differ.")
    L.append("Sanity check, loss on the first 2048 rows after the last timed run "
             "(each side starts from its own initial weights): " + "; ".join(
                 f"{r['workload']}/{r['side']} {r['check']:.3g}" for r in rows
                 if r["check"] is not None and WORKLOADS[r["workload"]]["kind"] == "train")
             + ".\n")
    if notes:
        L.append("## Notes\n")
        L.extend(notes)
        L.append("")
    L.append("Chart: results.png")
    return "\n".join(L) + "\n"


def scaling_table(results, by, threads):
    """Markdown lines: the native build's best time at one thread and at `threads`."""
    def best(name, side):
        r = by.get((name, side))
        return r["best"] if r else None

    L = ["## Scaling\n",
         f"The native build's best time per epoch (predict: per call) on 1 thread "
         f"(kestrix-1t) and on {threads} (kestrix); their ratio is the speed-up from "
         f"the extra threads, ideally {threads}. "
         f"Portable / native: best times, as above.\n",
         f"| workload | 1 thread (best) | {threads} threads (best) "
         f"| 1 thread / {threads} threads | portable / native (best) |",
         "|---|---:|---:|---:|---:|"]
    for name in results:
        one, many, port = best(name, "kestrix-1t"), best(name, "kestrix"), best(name, "portable")
        speedup = f"{one / many:.2f}×" if one and many else "—"
        port_cell = f"{port / many:.2f}" if port and many else "—"
        L.append(f"| {name} | {fmt_time(one)} | {fmt_time(many)} | {speedup} | {port_cell} |")
    L.append("")
    return L


def plot(rows, path, info):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(r["workload"] for r in rows))
    sides = [s for s in SIDES if any(r["side"] == s for r in rows)]
    colours = {"kestrix": "#d95f02", "kestrix-1t": "#d95f02", "portable": "#fdb863",
               "torch": "#7570b3", "torch-compile": "#b2abd2", "jax": "#e7298a",
               "sklearn": "#1b9e77", "kestrix-aa": "#e6ab02", "before": "#666666"}
    # kestrix-1t: kestrix's colour, hollow and hatched, so it reads as the same engine.
    styles = {"kestrix-1t": dict(color="white", edgecolor=colours["kestrix"], hatch="///")}
    get = {(r["workload"], r["side"]): r for r in rows}
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 4.8))
    width = 0.8 / max(len(sides), 1)
    for i, s in enumerate(sides):
        xs = [j + (i - (len(sides) - 1) / 2) * width for j in range(len(names))]
        rates = [(get.get((n, s)) or {}).get("rate") or 0 for n in names]
        ax1.bar(xs, rates, width, label=s, **styles.get(s, dict(color=colours[s])))
    ax1.set_yscale("log")
    ax1.set_xticks(range(len(names)), names)
    ax1.set_ylabel("samples / s (log)")
    ax1.set_title("Throughput (higher is better)")

    # kestrix-1t is kestrix itself on fewer threads, not a peer: Scaling in results.md.
    peers = [s for s in sides if s != "kestrix" and s not in FIXED_THREADS]
    width = 0.8 / max(len(peers), 1)
    for i, s in enumerate(peers):
        xs = [j + (i - (len(peers) - 1) / 2) * width for j in range(len(names))]
        ratios = [(get.get((n, s)) or {}).get("ratio") or 0 for n in names]
        bars = ax2.bar(xs, ratios, width, label=s, color=colours[s])
        for b, v in zip(bars, ratios):
            if v:
                ax2.annotate(f"{v:.2g}×", (b.get_x() + b.get_width() / 2, v),
                             ha="center", va="bottom", fontsize=8)
    ax2.axhline(1.0, color="black", linewidth=1, linestyle="--")
    ax2.set_yscale("log")
    ax2.set_xticks(range(len(names)), names)
    ax2.set_ylabel("peer time / kestrix time (log)")
    ax2.set_title("Speed-up of kestrix over peer (>1: kestrix faster)")
    fixed = "".join(f" ({s}: {n})" for s, n in FIXED_THREADS.items() if s in sides)
    fig.suptitle(f"kestrix_core vs peers — {info['cpu']}, {info['threads']} threads{fixed}, "
                 f"{info['date']}", fontsize=10)
    # One legend under both panels (same colours), so no bars are hidden behind it.
    handles, labels = ax1.get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(sides), frameon=False)
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
