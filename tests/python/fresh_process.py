"""Scripts run in a fresh interpreter, for tests of what is read once per process (the
thread count, the instruction set)."""

import json
import os
import subprocess
import sys
import textwrap

# Trains each case and predicts, then prints the capability in use and a digest per case of
# the trained weights and biases and of predictions over two full blocks and a short one.
# `cases` maps a name to (widths, loss, optimizer, batch).
TRAINING = """
    import hashlib
    import json
    import numpy as np
    import kestrix_core as k

    digests = {{}}
    for name, (widths, loss, optimizer, batch) in {cases!r}.items():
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
        model.compile(eval("k." + optimizer), eval("k." + loss + "()"), regularizer=k.L2Regularizer(1e-4))
        model.fit(x, y, 2, batch_size=batch, verbose=False)
        digest = hashlib.sha256()
        for layer in dense:
            digest.update(layer.get_weights().tobytes())
            digest.update(layer.get_bias().tobytes())
        digest.update(model.predict(np.tile(x, (3, 1))[:2500]).tobytes())
        digests[name] = digest.hexdigest()
    print(json.dumps(dict(capability=k.cpu_capability(), digests=digests)))
"""


def run(script, threads=2, capability=None, **values):
    """Runs `script` (formatted with `values`) on `threads` threads (None: the engine's own
    choice), and the instruction set `capability` when given; returns its standard output read
    as JSON, and its standard error."""
    env = {key: value for key, value in os.environ.items() if key not in ("OMP_NUM_THREADS", "KESTRIX_CPU_CAPABILITY")}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    if capability is not None:
        env["KESTRIX_CPU_CAPABILITY"] = capability
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script.format(**values))], capture_output=True,
                            text=True, timeout=600, env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout), result.stderr
