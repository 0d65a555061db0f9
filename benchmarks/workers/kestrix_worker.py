"""kestrix_core side.

usage: python kestrix_worker.py WORKLOAD REPEATS [--epochs E] [--threads N]
Prints one JSON line with the wall time of each timed run.

The engine's thread count comes from OMP_NUM_THREADS, which the driver sets
before this interpreter starts (1 for the kestrix-1t side).
"""

import sys
import time

from common import CHECK_ROWS, WORKLOADS, check_loss, checksum, emit, make_data, parse_args


def build(k, w):
    k.set_seed(0)
    m = k.Model()
    ls = w["layers"]
    for i, (a, b) in enumerate(zip(ls[:-1], ls[1:])):
        m.add(k.DenseLayer(a, b))
        if i < len(ls) - 2:
            m.add(k.ReLULayer())
    opt = (k.SGD(learning_rate=w["lr"]) if w["opt"] == "sgd"
           else k.Adam(learning_rate=w["lr"]))
    loss = k.MSELoss() if w["loss"] == "mse" else k.SoftmaxCrossEntropyLoss()
    m.compile(opt, loss)
    return m


def version(k):
    v = getattr(k, "__version__", None)
    if v is None:
        try:
            from importlib.metadata import version as dist_version
            v = dist_version("kestrix")
        except Exception:
            v = "?"
    return v


def main():
    name, repeats, epochs, threads = parse_args(sys.argv)
    import numpy as np
    import kestrix_core as k

    w = WORKLOADS[name]
    X, Y, _ = make_data(name)
    data_sum = checksum(X, Y)

    if w["kind"] == "predict":
        m = build(k, w)

        def run(calls):
            t0 = time.perf_counter()
            for _ in range(calls):
                out = m.predict(X)
            return time.perf_counter() - t0, out

        run(1)  # warm-up
        totals = []
        for _ in range(repeats):
            t, out = run(epochs)
            totals.append(t)
        extra = dict(check=float(np.abs(out[:CHECK_ROWS]).mean()))
    else:
        def run(n_epochs):
            m = build(k, w)
            t0 = time.perf_counter()
            # tol=-inf: every finite improvement counts, so fit never stops early.
            m.fit(X, Y, n_epochs, batch_size=w["batch"], tol=float("-inf"),
                  n_iter_no_change=10, verbose=False)
            return time.perf_counter() - t0, m

        run(1)  # warm-up
        totals = []
        for _ in range(repeats):
            t, m = run(epochs)
            totals.append(t)
        out = m.predict(np.ascontiguousarray(X[:CHECK_ROWS]))
        extra = dict(check=check_loss(name, out, Y[:CHECK_ROWS]))

    extra.update(data=data_sum,
                 versions=dict(kestrix_core=version(k),
                               numpy=np.__version__, python=sys.version.split()[0]))
    emit("kestrix", name, epochs, threads, totals, extra)


if __name__ == "__main__":
    main()
