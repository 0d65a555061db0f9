#!/usr/bin/env python3
"""kestrix.MLPClassifier against sklearn.neural_network.MLPClassifier, with the same settings.

    OMP_NUM_THREADS=2 taskset -c 0-1 .venv/bin/python benchmarks/estimator.py [--epochs 20] [--rounds 3]

Both estimators fit the same synthetic problem (make_classification: 50 000 training rows
x 100 features, 10 classes, plus 10 000 held-out rows) with hidden_layer_sizes=(256, 128),
Adam, batch_size='auto' (200), alpha=1e-4 and a fixed number of epochs (the stopping rule
is switched off on both sides with n_iter_no_change=epochs, so both run every epoch). A
third side, "core", runs the same network and epochs in one call of kestrix_core's
Model.fit, without the estimator's work between epochs (the training loss, which takes a
forward pass over the training rows, the stopping rule, the reseeding). Each round fits
each side once, in alternating order, in a fresh process; the table gives the
best and the median fit time, the time per epoch, the held-out accuracy of each side and
the ratio scikit-learn time / kestrix time (above 1: kestrix is faster). Both sides use as
many threads as OMP_NUM_THREADS says (scikit-learn's through its BLAS, limited with
threadpoolctl).
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings

N_TRAIN, N_TEST, N_FEATURES, N_CLASSES = 50_000, 10_000, 100, 10
HIDDEN = (256, 128)
# kestrix.MLPClassifier, scikit-learn's, and the bare kestrix_core loop the estimator runs on.
SIDES = ("kestrix", "sklearn", "core")
LABELS = {"kestrix": "kestrix.MLPClassifier", "sklearn": "sklearn MLPClassifier", "core": "kestrix_core Model.fit alone"}


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=20, help="epochs per fit (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=3, help="fits per side (default: %(default)s)")
    parser.add_argument("--rows", type=int, default=N_TRAIN, help="training rows (default: %(default)s)")
    parser.add_argument("--side", choices=SIDES, help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def make_data(n_train):
    import numpy as np
    from sklearn.datasets import make_classification
    from sklearn.preprocessing import StandardScaler

    X, y = make_classification(n_samples=n_train + N_TEST, n_features=N_FEATURES, n_informative=60,
                               n_redundant=20, n_classes=N_CLASSES, n_clusters_per_class=2,
                               class_sep=1.5, random_state=0)
    X = StandardScaler().fit_transform(X).astype(np.float32)
    return X[:n_train], X[n_train:], y[:n_train], y[n_train:]


def run_side(side, epochs, n_train):
    """One fit in this process; prints a JSON line with its time and accuracy."""
    from sklearn.exceptions import ConvergenceWarning
    from threadpoolctl import threadpool_limits

    X_train, X_test, y_train, y_test = make_data(n_train)
    if side == "core":
        return run_core(epochs, X_train, X_test, y_train, y_test)
    if side == "kestrix":
        # This checkout's package (pure Python) on the installed module.
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from kestrix import MLPClassifier
    else:
        from sklearn.neural_network import MLPClassifier
    model = MLPClassifier(hidden_layer_sizes=HIDDEN, max_iter=epochs, n_iter_no_change=epochs, random_state=0)
    threads = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count()))
    with threadpool_limits(threads), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # a fixed epoch count, on purpose
        start = time.perf_counter()
        model.fit(X_train, y_train)
        seconds = time.perf_counter() - start
    print(json.dumps({"side": side, "seconds": seconds, "epochs": model.n_iter_,
                      "accuracy": float(model.score(X_test, y_test)), "loss": float(model.loss_)}))


def run_core(epochs, X_train, X_test, y_train, y_test):
    """The same network and epochs in one call of kestrix_core's Model.fit: the estimator's floor."""
    import numpy as np

    import kestrix_core as kc

    kc.set_seed(0)
    model = kc.Model()
    units = (N_FEATURES, *HIDDEN, N_CLASSES)
    for index in range(len(units) - 1):
        model.add(kc.DenseLayer(units[index], units[index + 1]))
        if index < len(units) - 2:
            model.add(kc.ReLULayer())
    model.compile(kc.Adam(0.001), kc.SoftmaxCrossEntropyLoss(), regularizer=kc.L2Regularizer(1e-4 / 200))
    targets = np.eye(N_CLASSES, dtype=np.float32)[y_train]
    start = time.perf_counter()
    model.fit(X_train, targets, epochs=epochs, batch_size=200, tol=-np.inf, verbose=False)
    seconds = time.perf_counter() - start
    accuracy = float(np.mean(model.predict(X_test).argmax(axis=1) == y_test))
    print(json.dumps({"side": "core", "seconds": seconds, "epochs": epochs, "accuracy": accuracy}))


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main(argv=None):
    args = parse_args(argv)
    if args.side:
        run_side(args.side, args.epochs, args.rows)
        return 0
    results = {side: [] for side in SIDES}
    for round_ in range(args.rounds):
        order = SIDES if round_ % 2 == 0 else SIDES[::-1]
        for side in order:
            out = subprocess.run([sys.executable, __file__, "--side", side, "--epochs", str(args.epochs),
                                  "--rows", str(args.rows)], check=True, capture_output=True, text=True)
            result = json.loads(out.stdout.strip().splitlines()[-1])
            results[side].append(result)
            print(f"round {round_ + 1} {side:>8}: {result['seconds']:7.2f} s, accuracy {result['accuracy']:.4f}",
                  file=sys.stderr)
    threads = os.environ.get("OMP_NUM_THREADS", "all")
    affinity = len(os.sched_getaffinity(0))
    print(f"\n{cpu_name()}, {affinity} CPUs in the affinity mask, OMP_NUM_THREADS={threads}; "
          f"{args.rows} x {N_FEATURES} training rows, {N_CLASSES} classes, hidden {HIDDEN}, "
          f"{args.epochs} epochs, batch 200, Adam, {args.rounds} rounds\n")
    print("| estimator | best fit | median fit | per epoch | held-out accuracy | sklearn / kestrix (best) |")
    print("|---|---:|---:|---:|---:|---:|")
    best = {side: min(r["seconds"] for r in runs) for side, runs in results.items()}
    for side, label in LABELS.items():
        runs = results[side]
        median = statistics.median(r["seconds"] for r in runs)
        accuracy = statistics.median(r["accuracy"] for r in runs)
        ratio = best["sklearn"] / best[side]
        print(f"| {label} | {best[side]:.2f} s | {median:.2f} s | {best[side] / args.epochs * 1000:.0f} ms | "
              f"{accuracy:.4f} | {ratio:.1f}× |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
