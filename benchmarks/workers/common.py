"""Workload table, synthetic data and small helpers shared by every worker.

This module only needs NumPy, so it is imported both by the workers (each in
its own interpreter: the kestrix venv, the torch venv) and by the driver.
"""

import json
import math
import os
import sys
import zlib

import numpy as np

# Every training workload uses ReLU between the dense layers and no activation
# after the last one (softmax lives in the loss).
#
#   layers   widths, input first
#   batch    mini-batch size
#   loss     "mse" (targets: one column) or "ce" (softmax cross-entropy, one-hot)
#   opt      "sgd" (plain, no momentum) or "adam" (betas 0.9/0.999, eps 1e-8)
#   samples  rows of the synthetic training set (a multiple of batch)
#   epochs   epochs per timed fit; the driver may raise it so that one kestrix
#            fit lasts long enough to time (same value for every side)
#
# "predict" times one forward pass over `samples` rows; `epochs` there is the
# number of predict calls per timed run.
WORKLOADS = {
    "tiny": dict(kind="train", layers=[8, 32, 32, 1], batch=16, loss="mse",
                 opt="sgd", lr=0.01, samples=65536, epochs=20, seed=101),
    "small": dict(kind="train", layers=[64, 128, 10], batch=32, loss="ce",
                  opt="adam", lr=0.001, samples=32768, epochs=8, seed=102),
    "mnist": dict(kind="train", layers=[784, 256, 128, 10], batch=128, loss="ce",
                  opt="adam", lr=0.001, samples=30720, epochs=2, seed=103),
    "wide": dict(kind="train", layers=[784, 1024, 1024, 10], batch=256, loss="ce",
                 opt="adam", lr=0.001, samples=4096, epochs=2, seed=104),
    "predict": dict(kind="predict", layers=[784, 256, 10], batch=None, loss="ce",
                    opt="adam", lr=0.001, samples=100000, epochs=2, seed=105),
}

# Workloads whose time is dominated by the matrix products; for these the
# driver compares the attained GFLOP/s with NumPy's sgemm rate.
PRODUCT_BOUND = ("mnist", "wide", "predict")

# Rows used for the after-the-fact sanity check of the trained model.
CHECK_ROWS = 2048


def describe(name):
    w = WORKLOADS[name]
    arch = "-".join(str(v) for v in w["layers"])
    if w["kind"] == "predict":
        return f"predict {w['samples']} rows through {arch}"
    loss = "MSE" if w["loss"] == "mse" else "softmax CE"
    return f"{arch}, batch {w['batch']}, {loss}, {w['opt'].upper()} lr {w['lr']}"


def weight_count(name):
    """Sum of in*out over the dense layers (biases are left out)."""
    ls = WORKLOADS[name]["layers"]
    return sum(a * b for a, b in zip(ls[:-1], ls[1:]))


def flops_per_unit(name):
    """FLOPs of one epoch (training) or one predict call (predict).

    Training: forward, input gradient and weight gradient are each one
    product, 2*in*out per sample apiece, hence 6x.  Predict: forward only.
    """
    w = WORKLOADS[name]
    per_sample = (2 if w["kind"] == "predict" else 6) * weight_count(name)
    return float(per_sample) * w["samples"]


def make_data(name):
    """Deterministic float32 data for a workload: (X, Y, labels).

    Y is (rows, 1) for MSE and one-hot (rows, K) for cross-entropy; labels
    are the integer classes (None for MSE).  Targets are computed in float64
    so that every NumPy build produces bit-identical arrays.
    """
    w = WORKLOADS[name]
    n, d, k = w["samples"], w["layers"][0], w["layers"][-1]
    rng = np.random.default_rng(w["seed"])
    X = rng.standard_normal((n, d), dtype=np.float32)
    if w["kind"] == "predict":
        return np.ascontiguousarray(X), None, None
    W = rng.standard_normal((d, k)) / math.sqrt(d)
    noise = rng.standard_normal((n, k))
    Z = X.astype(np.float64) @ W
    if w["loss"] == "mse":
        Y = (np.tanh(Z) + 0.1 * noise).astype(np.float32)
        labels = None
    else:
        labels = np.argmax(Z + 0.5 * noise, axis=1).astype(np.int64)
        Y = np.zeros((n, k), dtype=np.float32)
        Y[np.arange(n), labels] = 1.0
    return np.ascontiguousarray(X), np.ascontiguousarray(Y), labels


def checksum(*arrays):
    """Cheap fingerprint used by the driver to confirm all sides saw the same data."""
    h = 1
    for a in arrays:
        if a is not None:
            h = zlib.adler32(memoryview(np.ascontiguousarray(a)).cast("B"), h)
    return f"{h:08x}"


def check_loss(name, outputs, Y):
    """Loss of raw model outputs (logits for CE) against the targets, in float64."""
    out = np.asarray(outputs, dtype=np.float64)
    if WORKLOADS[name]["loss"] == "mse":
        return float(np.mean((out.reshape(len(Y), -1) - Y) ** 2))
    out = out - out.max(axis=1, keepdims=True)
    logp = out - np.log(np.exp(out).sum(axis=1, keepdims=True))
    return float(-np.mean(np.sum(Y * logp, axis=1)))


def parse_args(argv):
    """argv: WORKLOAD REPEATS [--epochs E] [--threads N]"""
    if len(argv) < 3 or argv[1] not in WORKLOADS:
        sys.exit(f"usage: {os.path.basename(argv[0])} WORKLOAD REPEATS "
                 f"[--epochs E] [--threads N]; workloads: {', '.join(WORKLOADS)}")
    name, repeats = argv[1], int(argv[2])
    epochs = WORKLOADS[name]["epochs"]
    threads = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))
    rest = argv[3:]
    while rest:
        flag = rest.pop(0)
        if flag == "--epochs":
            epochs = int(rest.pop(0))
        elif flag == "--threads":
            threads = int(rest.pop(0))
        else:
            sys.exit(f"unknown argument {flag!r}")
    return name, repeats, epochs, threads


def emit(side, name, epochs, threads, totals, extra):
    """Print the one JSON line the driver reads."""
    w = WORKLOADS[name]
    out = dict(side=side, workload=name, kind=w["kind"], epochs=epochs,
               samples=w["samples"], threads=threads,
               totals=totals, per_epoch=[t / epochs for t in totals])
    out.update(extra)
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
