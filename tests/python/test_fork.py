"""A child forked after the engine has used its worker threads still trains and predicts."""

import subprocess
import sys
import textwrap

CHILD_AFTER_THREADS = """
    import os, warnings
    import numpy as np, kestrix_core as k
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a threaded process
    k.set_seed(1)
    m = k.Model()
    m.add(k.DenseLayer(256, 256))
    m.compile(k.SGD(), k.MSELoss())
    X = np.ones((4096, 256), np.float32)
    expected = m.predict(X)  # large enough to start the worker threads
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(m.predict(X), expected)
        m.fit(X[:512], X[:512], 1, batch_size=256, verbose=False)
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    print("child exit", os.waitstatus_to_exitcode(status))
"""


def test_forked_child_does_not_wait_for_lost_worker_threads():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD_AFTER_THREADS)], capture_output=True,
                            text=True, timeout=120, env={"OMP_NUM_THREADS": "2", "PATH": ""})
    assert result.stdout.strip() == "child exit 0", result.stderr
