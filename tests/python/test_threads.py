"""fit and predict let other Python threads run while they work, and concurrent predict
calls on one model agree exactly with a serial call."""

import sys
import threading
import time

import numpy as np
import pytest

import kestrix_core as kc

# Enough work to span many ticks of the thread below on any machine.
ROWS, WIDTHS = 20000, (64, 256, 256, 8)


def build(widths, seed=11):
    kc.set_seed(seed)
    model = kc.Model()
    for i, (a, b) in enumerate(zip(widths, widths[1:])):
        if i:
            model.add(kc.ReLULayer())
        model.add(kc.DenseLayer(a, b))
    model.compile(kc.SGD(0.01), kc.MSELoss())
    return model


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((ROWS, WIDTHS[0])).astype(np.float32)
    y = rng.standard_normal((ROWS, WIDTHS[-1])).astype(np.float32)
    return build(WIDTHS), x, y


@pytest.fixture
def no_forced_switches():
    """A switch interval far longer than any call: a thread holding the GIL keeps it until
    it lets go itself, so ticks inside a call can only come from the call releasing it."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    yield
    sys.setswitchinterval(old)


def ticks_during(call):
    """Runs `call` while another thread records time.perf_counter() in a loop; returns how
    many of those ticks fall strictly inside the call."""
    ticks, stop, running = [], threading.Event(), threading.Event()

    def ticker():
        running.set()
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)  # lets go of the GIL so the caller can always take it back

    thread = threading.Thread(target=ticker)
    thread.start()
    running.wait()
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    thread.join()
    return sum(start < t < end for t in ticks)


def repeat_for(seconds, call):
    """Calls `call` again and again until `seconds` have passed."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        call()


@pytest.mark.parametrize(
    "call",
    [
        # One call of either lasts a few milliseconds on many fast cores: each is called for
        # 50 ms (between calls this thread keeps the GIL, so the ticks still come from inside them).
        pytest.param(lambda m, x, y: repeat_for(0.05, lambda: m.fit(x[:4000], y[:4000], epochs=1, batch_size=64,
                                                                   verbose=False)), id="fit"),
        pytest.param(lambda m, x, y: repeat_for(0.05, lambda: m.predict(x)), id="predict"),
    ],
)
def test_calls_release_the_gil(big, call, no_forced_switches):
    model, x, y = big
    assert ticks_during(lambda: call(model, x, y)) >= 5


@pytest.mark.parametrize("rows", [1, 7, 3000])  # 3000 rows take the multi-threaded product path
def test_concurrent_predict_on_one_model_matches_serial(rows):
    model = build((32, 128, 64, 5))
    x = np.random.default_rng(rows).standard_normal((rows, 32)).astype(np.float32)
    expected = model.predict(x)
    threads, repeats = 6, 20
    barrier = threading.Barrier(threads)
    results = [[] for _ in range(threads)]
    errors = []

    def worker(i):
        try:
            barrier.wait()
            for _ in range(repeats):
                results[i].append(model.predict(x))
        except BaseException as exc:  # surfaced in the main thread below
            errors.append(exc)

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert not errors
    for per_thread in results:
        assert len(per_thread) == repeats
        for got in per_thread:
            assert np.array_equal(got, expected)
