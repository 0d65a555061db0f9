#!/usr/bin/env python3
"""How the engine's threads spend the CPUs: wall time against the process's CPU time, and
the speed-up from 1 to T threads, for fits that share work and fits that do not.

    .venv/bin/python benchmarks/threads.py [--cpus 4-11] [--one 4] [--rounds 4] [--only mid,mnist]
        [--module DIR ...]

Each turn runs one workload in a fresh interpreter pinned with taskset (T threads on the
CPUs of --cpus; one thread on the CPU of --one, with OMP_NUM_THREADS=1), timing the fit and
reading the process's CPU time (getrusage: every thread's user and system time) around it.
Turns alternate between the sides (each --module DIR holds a built kestrix_core to put
first on sys.path; the installed one when none is given) and the settings, and the table
gives the best of the rounds, the spread of the rounds (max/min, the A/A figure), CPU time
over wall time, and the digest of the trained weights (the same at every thread count).
"""

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time

# name: (layers, batch, optimizer, loss, rows, epochs)
WORKLOADS = {
    "idle": ((64, 100, 10), 32, "adam", "ce", 8192, 40),           # issue 46: runs on the calling thread
    "tiny": ((8, 32, 32, 1), 16, "sgd", "mse", 65536, 2),
    "small": ((64, 128, 10), 32, "adam", "ce", 32768, 2),
    "mid": ((100, 256, 128, 10), 200, "adam", "ce", 50000, 2),    # 50 000 x 100, (256, 128), batch 200
    "mnist": ((784, 256, 128, 10), 128, "adam", "ce", 30720, 2),
    "b1-adam": ((256, 256, 10), 1, "adam", "ce", 4000, 1),         # batch 1, 256-256-10, Adam
    "b1-sgd": ((512, 512, 10), 1, "sgd", "ce", 2000, 1),           # batch 1, 512-512-10, SGD
    "digits": None,                                                # kestrix.MLPClassifier on digits
}


def digits_turn():
    """kestrix.MLPClassifier on scikit-learn's digits, as a grid search would fit it."""
    import warnings

    import numpy as np
    from sklearn.datasets import load_digits
    from sklearn.exceptions import ConvergenceWarning
    from kestrix import MLPClassifier

    X, y = load_digits(return_X_y=True)
    X = (X / 16.0).astype(np.float32)

    def fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            return MLPClassifier(hidden_layer_sizes=(100,), max_iter=100, random_state=0).fit(X, y)

    fit()
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    model = fit()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    digest = hashlib.sha256(b"".join(np.ascontiguousarray(w).tobytes() for w in model.coefs_)).hexdigest()[:12]
    print(json.dumps(dict(wall=wall, cpu=cpu, digest=digest, threads=len(os.listdir("/proc/self/task")))))


def run_turn(name, module):
    """In the child: one warm-up fit and one timed fit; prints a JSON line."""
    if module:
        sys.path.insert(0, module)
    if name == "digits":
        return digits_turn()
    import numpy as np
    import kestrix_core as k

    layers, batch, optimizer, loss, rows, epochs = WORKLOADS[name]
    rng = np.random.default_rng(0)
    X = rng.standard_normal((rows, layers[0]), dtype=np.float32)
    if loss == "ce":
        Y = np.eye(layers[-1], dtype=np.float32)[rng.integers(0, layers[-1], rows)]
    else:
        Y = rng.standard_normal((rows, 1), dtype=np.float32)

    def fit(n_epochs):
        k.set_seed(0)
        m = k.Model()
        dense = []
        for i, (a, b) in enumerate(zip(layers[:-1], layers[1:])):
            dense.append(k.DenseLayer(a, b))
            m.add(dense[-1])
            if i < len(layers) - 2:
                m.add(k.ReLULayer())
        m.compile(k.Adam(0.001) if optimizer == "adam" else k.SGD(0.01),
                  k.SoftmaxCrossEntropyLoss() if loss == "ce" else k.MSELoss())
        m.fit(X, Y, n_epochs, batch_size=batch, tol=float("-inf"), n_iter_no_change=10, verbose=False)
        return [d.get_weights() for d in dense]

    fit(1)
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    m = fit(epochs)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    digest = hashlib.sha256(b"".join(np.ascontiguousarray(w).tobytes() for w in m)).hexdigest()[:12]
    print(json.dumps(dict(wall=wall, cpu=cpu, digest=digest, threads=len(os.listdir("/proc/self/task")))))


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.extend(range(int(a), int(b or a) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", default="4-11", help="CPUs of the T-thread turns (default: %(default)s)")
    parser.add_argument("--one", default="4", help="CPU of the one-thread turns (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--only", default=",".join(WORKLOADS))
    parser.add_argument("--module", action="append", default=[], help="a directory holding kestrix_core")
    parser.add_argument("--turn", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.turn:
        name, module = args.turn
        return run_turn(name, module if module != "-" else "")

    cpus = cpu_list(args.cpus)
    modules = args.module or ["-"]
    settings = [("1 thread", args.one, "1"), (f"{len(cpus)} threads", args.cpus, None)]
    results = {}
    for _ in range(args.rounds):
        for name in args.only.split(","):
            for module in modules:
                for label, where, omp in settings:
                    env = dict(os.environ)
                    env.pop("OMP_NUM_THREADS", None)
                    env["OPENBLAS_NUM_THREADS"] = "1"  # NumPy's own threads would spin beside the fit
                    if omp:
                        env["OMP_NUM_THREADS"] = omp
                    out = subprocess.run(["taskset", "-c", where, sys.executable, __file__, "--turn", name, module],
                                         env=env, capture_output=True, text=True, check=True,
                                         cwd=os.path.dirname(os.path.abspath(__file__))).stdout
                    results.setdefault((name, module, label), []).append(json.loads(out.splitlines()[-1]))
    print("| workload | module | setting | best wall (s) | spread | CPU / wall | digest |")
    print("|---|---|---|---:|---:|---:|---|")
    for (name, module, label), turns in results.items():
        walls = [t["wall"] for t in turns]
        best = min(turns, key=lambda t: t["wall"])
        ratio = statistics.median(t["cpu"] / t["wall"] for t in turns)
        digests = {t["digest"] for t in turns}
        print(f"| {name} | {os.path.basename(module.rstrip('/')) or 'installed'} | {label} | {best['wall']:.3f} | "
              f"{max(walls) / min(walls):.2f} | {ratio:.2f} | {','.join(sorted(digests))} |")


if __name__ == "__main__":
    main()
