#!/usr/bin/env python3
"""The package's native fit loop (kestrix._engine.Trainer) against scikit-learn's MLPClassifier.

    .venv/bin/python benchmarks/engine_fit.py [--cpus 0] [--rounds 4] [--workload digits|wide|all]

Each side runs in a fresh process pinned with taskset to the same CPUs, with OMP_NUM_THREADS
set to their count (scikit-learn's BLAS limited by threadpoolctl too), and times one whole
fit of a fixed number of epochs (the stopping rule off: n_iter_no_change = epochs) from the
same initial weights. Rounds alternate the sides; "engine again" is the engine run a second
time in each round (the A/A side: how far two runs of the same code land apart here). The
table gives the best time of each side, scikit-learn's best / the engine's best, and the
engine's rate in GFLOP/s (the products of forward and backward passes: 2 · rows · (3 · Σ
fan_in · fan_out - the first layer's), the error of the input not being computed).

Workloads: digits (1797 × 64, 10 classes, hidden (100,), 200 epochs, batch 200) and wide
(50 000 × 100, 10 classes, hidden (256, 128), 3 epochs, batch 200); Adam, relu.
"""

import argparse
import json
import os
import subprocess
import sys

WORKLOADS = {
    "digits": dict(rows=1797, features=64, classes=10, hidden=(100,), epochs=200, batch=200),
    "wide": dict(rows=50_000, features=100, classes=10, hidden=(256, 128), epochs=3, batch=200),
}
SIDES = ("engine", "sklearn", "engine again")

CHILD = r"""
import json, sys, time, warnings
import numpy as np
w = json.loads(sys.argv[1]); side = sys.argv[2]
rng = np.random.default_rng(0)
if w["rows"] == 1797:
    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
else:
    X = rng.normal(size=(w["rows"], w["features"]))
    y = rng.integers(0, w["classes"], w["rows"])
units = [X.shape[1], *w["hidden"], w["classes"]]
coefs = [rng.uniform(-1, 1, size=(a, b)) * np.sqrt(6 / (a + b)) for a, b in zip(units[:-1], units[1:])]
intercepts = [rng.uniform(-1, 1, size=b) * np.sqrt(6 / (a + b)) for a, b in zip(units[:-1], units[1:])]
if side == "sklearn":
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier
    from threadpoolctl import threadpool_limits
    clf = MLPClassifier(hidden_layer_sizes=w["hidden"], batch_size=w["batch"], max_iter=w["epochs"],
                        n_iter_no_change=w["epochs"], random_state=0)
    with threadpool_limits(int(sys.argv[3])), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        start = time.perf_counter()
        clf.fit(X, y)
        elapsed = time.perf_counter() - start
else:
    from kestrix import _engine as engine
    X32 = np.ascontiguousarray(X, dtype=np.float32)
    Y = np.eye(w["classes"], dtype=np.float32)[y]
    net = engine.Network([c.astype(np.float32) for c in coefs], [b.astype(np.float32) for b in intercepts],
                         "relu", "softmax")
    trainer = engine.Trainer(net, solver="adam", loss="log_loss", batch_size=w["batch"], alpha=1e-4,
                             n_iter_no_change=w["epochs"], seed=0, score="accuracy")
    start = time.perf_counter()
    trainer.run(X32, Y, None, max_epochs=w["epochs"])
    elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed}))
"""


def flops(w):
    units = [w["features"], *w["hidden"], w["classes"]]
    macs = [a * b for a, b in zip(units[:-1], units[1:])]
    return 2.0 * w["rows"] * w["epochs"] * (3 * sum(macs) - macs[0])


def run_side(w, side, cpus):
    threads = len(cpus.split(","))
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": str(threads)}
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", CHILD, json.dumps(w),
                          "sklearn" if side == "sklearn" else "engine", str(threads)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", default="0", help="taskset CPU list, e.g. 0 or 0,1 (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--workload", default="all", choices=[*WORKLOADS, "all"])
    args = parser.parse_args()
    names = list(WORKLOADS) if args.workload == "all" else [args.workload]
    for name in names:
        w = WORKLOADS[name]
        times = {side: [] for side in SIDES}
        for r in range(args.rounds):
            order = SIDES if r % 2 == 0 else tuple(reversed(SIDES))
            for side in order:
                times[side].append(run_side(w, side, args.cpus))
        best = {side: min(t) for side, t in times.items()}
        rate = flops(w) / best["engine"] / 1e9
        print(f"{name}: CPUs {args.cpus}, best of {args.rounds} rounds")
        for side in SIDES:
            print(f"  {side:13s} {best[side] * 1e3:9.1f} ms   (all: {', '.join(f'{t * 1e3:.1f}' for t in times[side])})")
        print(f"  scikit-learn / engine: {best['sklearn'] / best['engine']:.2f}x;  engine again / engine: "
              f"{best['engine again'] / best['engine']:.3f};  engine {rate:.1f} GFLOP/s")


if __name__ == "__main__":
    main()
