"""fit and predict give the same bits whether the engine runs on 1, 2, 3, 8 or 16 threads.

Each run is a fresh interpreter, since the thread count is read once per process."""

import os
import subprocess
import sys
import textwrap

import pytest

# Trains and predicts, then prints a digest of the trained weights and the predictions.
RUN = """
    import hashlib
    import numpy as np
    import kestrix_core as k

    widths, loss, optimizer, batch = {widths!r}, k.{loss}(), k.{optimizer}, {batch}
    rng = np.random.default_rng(3)
    x = rng.standard_normal((1000, widths[0])).astype(np.float32)
    y = np.eye(widths[-1], dtype=np.float32)[rng.integers(0, widths[-1], 1000)]
    k.set_seed(7)
    model, dense = k.Model(), []
    for i, (a, b) in enumerate(zip(widths, widths[1:])):
        if i:
            model.add(k.ReLULayer())
        dense.append(k.DenseLayer(a, b))
        model.add(dense[-1])
    model.compile(optimizer, loss, regularizer=k.L2Regularizer(1e-4))
    model.fit(x, y, 2, batch_size=batch, verbose=False)
    digest = hashlib.sha256()
    for layer in dense:
        for array in layer.get_weights():
            digest.update(np.ascontiguousarray(array).tobytes())
    digest.update(model.predict(np.tile(x, (3, 1))[:2500]).tobytes())  # two full blocks and a short one
    print(digest.hexdigest())
"""

# Products of each of these are large enough to be cut into pieces, by rows and by columns.
CASES = {
    "adam-softmax-wide": dict(widths=(96, 384, 256, 10), loss="SoftmaxCrossEntropyLoss", optimizer="Adam(0.001)",
                              batch=200),
    "sgd-mse-deep": dict(widths=(300, 256, 512, 128, 4), loss="MSELoss", optimizer="SGD(0.01)", batch=333),
}


def digest_with_threads(case, threads):
    env = {key: value for key, value in os.environ.items() if key != "OMP_NUM_THREADS"}
    env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN.format(**case))], capture_output=True,
                            text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("name", CASES)
def test_fit_and_predict_give_the_same_bits_at_any_thread_count(name):
    digests = {threads: digest_with_threads(CASES[name], threads) for threads in (1, 2, 3, 8, 16)}
    assert len(set(digests.values())) == 1, digests
