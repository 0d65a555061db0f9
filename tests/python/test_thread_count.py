"""fit and predict give the same bits whether the engine runs on 1, 2, 3, 8 or 16 threads.

Each run is a fresh interpreter, since the thread count is read once per process."""

import os

import pytest

from fresh_process import TRAINING, run

# Products of each of these are large enough to be cut into pieces, by rows and by columns.
CASES = {
    "adam-softmax-wide": ((96, 384, 256, 10), "SoftmaxCrossEntropyLoss", "Adam(0.001)", 200),
    "sgd-mse-deep": ((300, 256, 512, 128, 4), "MSELoss", "SGD(0.01)", 333),
}


@pytest.mark.parametrize("name", CASES)
def test_fit_and_predict_give_the_same_bits_at_any_thread_count(name):
    case = {name: CASES[name]}
    digests = {threads: run(TRAINING, threads=threads, cases=case)[0]["digests"][name] for threads in (1, 2, 3, 8, 16)}
    assert len(set(digests.values())) == 1, digests


# Pins the interpreter to `cpus` before the engine reads its thread count, then prints how
# many threads a predict that shares its row blocks starts.
WORKERS = """
    import json
    import os
    os.sched_setaffinity(0, {cpus!r})
    import numpy as np
    import kestrix_core as k

    model = k.Model()
    model.add(k.DenseLayer(64, 8))
    model.compile(k.SGD(0.01), k.MSELoss())
    before = len(os.listdir("/proc/self/task"))
    model.predict(np.ones((8192, 64), np.float32))
    print(json.dumps(dict(started=len(os.listdir("/proc/self/task")) - before)))
"""


def test_by_default_the_engine_uses_only_the_cpus_the_process_may_run_on():
    cpus = sorted(os.sched_getaffinity(0))
    started = {n: run(WORKERS, threads=None, cpus=cpus[:n])[0]["started"] for n in {1, len(cpus)}}
    assert started[1] == 0
    if len(cpus) > 1:
        assert started[len(cpus)] >= 1


@pytest.mark.parametrize("setting", ["99999999999", "4294967297", "abc", "-3", "2,4"])
def test_a_thread_count_that_is_not_one_uses_the_cpus_with_a_warning(setting):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    result, warning = run(WORKERS, threads=setting, cpus=cpus)
    assert result["started"] == len(cpus) - 1
    assert f"RuntimeWarning: OMP_NUM_THREADS={setting} is not a whole number from 1 to 1024" in warning
