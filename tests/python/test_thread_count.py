"""fit and predict give the same bits whether the engine runs on 1, 2, 3, 8 or 16 threads.

Each run is a fresh interpreter, since the thread count is read once per process."""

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
