#!/usr/bin/env python3
"""kestrix fits in pools of processes, at the engine's default thread count against
OMP_NUM_THREADS=1: multiprocessing.Pool, concurrent.futures.ProcessPoolExecutor and
joblib's loky backend, with as many processes as CPUs.

    taskset -c 4-11 .venv/bin/python benchmarks/processes.py [--rounds 4] [--fits 16]

Each turn runs in a fresh interpreter (pinned as this one is) that starts a pool of n
processes (n = the CPUs it may use) and maps `fits` core fits over it; the table gives
the best wall time of the rounds for each pool, network and setting, the ratio default /
OMP_NUM_THREADS=1, and the spread of the rounds (max/min).
"""

import argparse
import json
import os
import subprocess
import sys
import time

# name: (layers, batch, rows, epochs): a small network and an mnist-size one
NETWORKS = {"small": ((64, 128, 10), 32, 8192, 3), "mnist": ((784, 256, 128, 10), 128, 3072, 2)}
POOLS = ("multiprocessing", "executor", "loky")


def one_fit(network):
    import numpy as np
    import kestrix_core as k

    layers, batch, rows, epochs = NETWORKS[network]
    rng = np.random.default_rng(0)
    X = rng.standard_normal((rows, layers[0]), dtype=np.float32)
    Y = np.eye(layers[-1], dtype=np.float32)[rng.integers(0, layers[-1], rows)]
    k.set_seed(0)
    m = k.Model()
    for i, (a, b) in enumerate(zip(layers[:-1], layers[1:])):
        m.add(k.DenseLayer(a, b))
        if i < len(layers) - 2:
            m.add(k.ReLULayer())
    m.compile(k.Adam(0.001), k.SoftmaxCrossEntropyLoss())
    m.fit(X, Y, epochs, batch_size=batch, verbose=False)
    return os.getpid()


def run_turn(pool, network, fits):
    n = len(os.sched_getaffinity(0))
    start = time.perf_counter()
    if pool == "multiprocessing":
        import multiprocessing

        with multiprocessing.Pool(n) as workers:
            workers.map(one_fit, [network] * fits)
    elif pool == "executor":
        from concurrent.futures import ProcessPoolExecutor

        with ProcessPoolExecutor(n) as workers:
            list(workers.map(one_fit, [network] * fits))
    else:
        from joblib import Parallel, delayed

        Parallel(n_jobs=n, backend="loky")(delayed(one_fit)(network) for _ in range(fits))
    print(json.dumps(dict(seconds=time.perf_counter() - start, processes=n)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--fits", type=int, default=16)
    parser.add_argument("--turn", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.turn:
        pool, network, fits = args.turn
        return run_turn(pool, network, int(fits))
    results = {}
    for _ in range(args.rounds):
        for network in NETWORKS:
            for pool in POOLS:
                for setting in ("default", "1"):
                    env = {key: value for key, value in os.environ.items() if key != "OMP_NUM_THREADS"}
                    env["OPENBLAS_NUM_THREADS"] = "1"
                    if setting == "1":
                        env["OMP_NUM_THREADS"] = "1"
                    out = subprocess.run([sys.executable, __file__, "--turn", pool, network, str(args.fits)],
                                         env=env, capture_output=True, text=True, check=True).stdout
                    results.setdefault((network, pool, setting), []).append(json.loads(out)["seconds"])
    n = len(os.sched_getaffinity(0))
    print(f"{n} processes, {args.fits} fits a turn, best of {args.rounds} rounds")
    print("| network | pool | default (s) | OMP_NUM_THREADS=1 (s) | default / 1 | spread |")
    print("|---|---|---:|---:|---:|---:|")
    for network in NETWORKS:
        for pool in POOLS:
            default, one = results[(network, pool, "default")], results[(network, pool, "1")]
            spread = max(max(default) / min(default), max(one) / min(one))
            print(f"| {network} | {pool} | {min(default):.3f} | {min(one):.3f} | {min(default) / min(one):.2f} | {spread:.2f} |")


if __name__ == "__main__":
    main()
