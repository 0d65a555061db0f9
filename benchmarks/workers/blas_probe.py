"""NumPy float32 matmul rate: the practical ceiling for a dense-layer engine here.

usage: python blas_probe.py [N] [REPEATS]
Prints one JSON line: best GFLOP/s of an N x N @ N x N float32 product and the
BLAS library threadpoolctl finds (kernel architecture, thread count).
The driver starts this with OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed so
OpenBLAS picks its kernel for the actual CPU.
"""

import json
import os
import sys
import time

import numpy as np


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    rng = np.random.default_rng(0)
    a = rng.standard_normal((n, n), dtype=np.float32)
    b = rng.standard_normal((n, n), dtype=np.float32)
    c = np.empty((n, n), dtype=np.float32)
    # Spin for a moment first so thread start-up and clock ramp are not timed.
    t_end = time.perf_counter() + 0.3
    while time.perf_counter() < t_end:
        np.matmul(a, b, out=c)
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        np.matmul(a, b, out=c)
        best = min(best, time.perf_counter() - t0)
    info = None
    try:
        from threadpoolctl import threadpool_info
        blas = [d for d in threadpool_info() if d.get("user_api") == "blas"]
        info = blas[0] if blas else None
    except ImportError:
        pass
    print(json.dumps(dict(n=n, best_seconds=best, gflops=2.0 * n ** 3 / best / 1e9,
                          numpy=np.__version__, blas=info,
                          openblas_env={k: os.environ.get(k) for k in
                                        ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")})))


if __name__ == "__main__":
    main()
