"""predict keeps each dense layer's weights packed between calls: every way the weights change
makes the next predict use the new ones, threads share the kept copy safely, and memory does
not grow with the thread count and is returned with the model (peak RSS in a child process)."""

import copy
import os
import pickle
import re
import threading

import numpy as np
import pytest

import kestrix_core as k
from fresh_process import run

WIDTHS = (784, 256, 128, 10)
# Row counts that take every path: one row, a few tiles, one block, several blocks.
ROW_COUNTS = (1, 7, 32, 256, 2500)


def network(widths=WIDTHS, seed=3):
    k.set_seed(seed)
    model, dense = k.Model(), []
    for i, (a, b) in enumerate(zip(widths, widths[1:])):
        if i:
            model.add(k.ReLULayer())
        dense.append(k.DenseLayer(a, b))
        model.add(dense[-1])
    model.compile(k.Adam(0.01), k.SoftmaxCrossEntropyLoss())
    return model, dense


def rebuilt(dense):
    """A fresh model holding copies of the layers' current weights (nothing kept yet)."""
    model = k.Model()
    for i, layer in enumerate(dense):
        if i:
            model.add(k.ReLULayer())
        twin = k.DenseLayer(*layer.get_weights().shape)
        twin.set_weights(layer.get_weights())
        twin.set_bias(layer.get_bias())
        model.add(twin)
    return model


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((max(ROW_COUNTS), WIDTHS[0])).astype(np.float32)
    y = np.eye(WIDTHS[-1], dtype=np.float32)[rng.integers(0, WIDTHS[-1], len(x))]
    return x, y


def change_weights(model, dense, x, y):
    dense[0].set_weights(dense[0].get_weights() * 0.5)
    return model


def change_bias(model, dense, x, y):
    dense[1].set_bias(dense[1].get_bias() + 1.0)
    return model


def optimizer_step(model, dense, x, y):
    model.fit(x[:64], y[:64], epochs=1, batch_size=64, verbose=False)
    return model


def restore(model, dense, x, y):
    """A pickle of the model taken after a change predicts with the changed weights."""
    dense[2].set_weights(dense[2].get_weights() - 0.25)
    return pickle.loads(pickle.dumps(model))


def copy_then_change(model, dense, x, y):
    """A change of the original does not reach a deep copy's weights, kept or not."""
    twin = copy.deepcopy(model)
    twin_before = twin.predict(x[:32])
    dense[0].set_weights(dense[0].get_weights() + 0.125)
    assert np.array_equal(twin.predict(x[:32]), twin_before)
    return model


@pytest.mark.parametrize("change", [change_weights, change_bias, optimizer_step, restore, copy_then_change])
def test_predict_after_a_change_of_the_weights_uses_the_new_weights(data, change):
    x, y = data
    model, dense = network()
    before = {rows: model.predict(x[:rows]) for rows in ROW_COUNTS}  # packs and keeps the weights
    changed = change(model, dense, x, y)
    expected = rebuilt(dense).predict(x)
    for rows in ROW_COUNTS:
        got = changed.predict(x[:rows])
        assert np.array_equal(got, expected[:rows]), f"{change.__name__}, {rows} rows"
        assert not np.array_equal(got, before[rows]), f"{change.__name__}: the change shows at {rows} rows"


def test_a_row_predicts_the_same_bits_at_any_row_count_and_after_training(data):
    x, y = data
    model, dense = network((784, 1024, 64, 10))
    big = np.tile(x, (40, 1))  # 100 000 rows
    full = model.predict(big)
    for rows in (1, 8, 32, 1024, 1025, 4097):
        assert np.array_equal(model.predict(big[:rows]), full[:rows]), rows
    assert np.array_equal(model.predict(big[-1:]), full[-1:])
    optimizer_step(model, dense, x, y)
    trained = model.predict(big)
    assert np.array_equal(trained, rebuilt(dense).predict(big))
    for i in (0, 17, 99_999):
        assert np.array_equal(model.predict(big[i:i + 1]), trained[i:i + 1])


def test_threads_predicting_one_model_while_another_model_trains(data):
    x, y = data
    served, dense = network()
    trained, _ = network((784, 64, 10), seed=5)
    reference_model, _ = network((784, 64, 10), seed=5)
    served.predict(x[:1])
    dense[0].set_weights(dense[0].get_weights() * 2.0)  # the threads below find nothing kept
    expected = {rows: rebuilt(dense).predict(x[:rows]) for rows in ROW_COUNTS}
    k.set_seed(9)
    reference_model.fit(x, y, epochs=2, batch_size=32, verbose=False)
    wrong, errors, start = [], [], threading.Barrier(7)

    def serve(offset):
        try:
            start.wait()
            for i in range(12):
                rows = ROW_COUNTS[(i + offset) % len(ROW_COUNTS)]
                if not np.array_equal(served.predict(x[:rows]), expected[rows]):
                    wrong.append(rows)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def train():
        start.wait()
        k.set_seed(9)
        trained.fit(x, y, epochs=2, batch_size=32, verbose=False)

    threads = [threading.Thread(target=serve, args=(i,)) for i in range(6)] + [threading.Thread(target=train)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and not wrong
    assert np.array_equal(trained.predict(x), reference_model.predict(x))


# Peak anonymous memory of a predict call in a fresh process on `threads` threads, of the
# call after its model is deleted (and a later fit of another model), in MiB above the start.
MEMORY = """
    import ctypes, gc, json, os, threading, time
    import numpy as np

    def returned():
        # What the allocator still caches of what was freed goes back first: only memory the
        # module still holds counts.
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        return rss()
    import kestrix_core as k

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) / 1024

    def peak(call):
        samples, done = [rss()], threading.Event()
        def sample():
            while not done.is_set():
                samples.append(rss()); time.sleep(0.002)
        t = threading.Thread(target=sample); t.start()
        try:
            call()
        finally:
            done.set(); t.join()
        return max(samples + [rss()])

    widths = {widths!r}
    x = np.random.default_rng(0).standard_normal(({rows}, widths[0])).astype(np.float32)
    base = returned()
    k.set_seed(1)
    model = k.Model()
    for i, (a, b) in enumerate(zip(widths, widths[1:])):
        if i:
            model.add(k.ReLULayer())
        model.add(k.DenseLayer(a, b))
    model.predict(x[:8])  # the pool and the module's own memory warmed up
    start = rss()
    weights = sum(a * b for a, b in zip(widths, widths[1:])) * 4 / 2**20
    top = peak(lambda: model.predict(x))
    del model
    after = returned()
    # A fit on a tall single column: its packing buffers are bounded and freed with the call.
    tall = np.random.default_rng(1).standard_normal(({tall_rows}, 1)).astype(np.float32)
    small = k.Model(); small.add(k.DenseLayer(1, 16)); small.add(k.ReLULayer()); small.add(k.DenseLayer(16, 1))
    small.compile(k.SGD(0.001), k.MSELoss())
    fit_start = returned()
    fit_top = peak(lambda: small.fit(tall, tall, epochs=1, batch_size={tall_rows}, verbose=False))
    del small
    print(json.dumps(dict(weights=weights, peak=top - start, left=after - base, fit_peak=fit_top - fit_start,
                          fit_left=returned() - fit_start)))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator holds freed memory back in quarantine")
def test_memory_does_not_grow_with_the_threads_and_is_returned_with_the_model():
    values = dict(widths=(256, 2048, 2048, 2048, 10), rows=16384, tall_rows=2_000_000)
    one, _ = run(MEMORY, threads=1, **values)
    many, _ = run(MEMORY, threads=15, **values)
    weights = one["weights"]  # 34 MiB; the input is 16 MiB and the result 0.6 MiB
    # One thread: the kept weights, the result and one block's activations and packing buffers.
    assert one["peak"] < weights + 80, one
    # Fifteen threads hold about as many rows at once as one: no copy of the weights per thread.
    assert many["peak"] < one["peak"] + 48, (one, many)
    for result in (one, many):
        assert result["left"] < 8, result  # the kept weights and contexts went with the model
        # The tall fit's activations and gradients (three of 2 000 000 rows x 16 floats, 122
        # MiB each) are its own; its packing buffers are bounded by the chunks, not by the
        # 2 000 000-deep weight gradients, and freed with the call.
        assert result["fit_peak"] < 560, result
        assert result["fit_left"] < 8, result


# Fits while another thread predicts in a loop, so that copies of the weights are packed while
# steps write them; once each fit is over, predict must use the weights get_weights returns.
RACING_FIT = """
    import json, threading
    import numpy as np
    import kestrix_core as k

    k.set_seed(3)
    first, second = k.DenseLayer(784, 2048), k.DenseLayer(2048, 10)
    model = k.Model()
    for layer in (first, k.ReLULayer(), second):
        model.add(layer)
    model.compile(k.Adam(0.01), k.SoftmaxCrossEntropyLoss())
    rng = np.random.default_rng(0)
    x = rng.standard_normal((256, 784)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 256)]

    def forward(rows):  # in float64, from the weights get_weights returns
        h = np.maximum(rows @ first.get_weights().astype(np.float64) + first.get_bias(), 0)
        return h @ second.get_weights().astype(np.float64) + second.get_bias()

    stale = []
    for attempt in range({attempts}):
        done = threading.Event()
        def serve():
            while not done.is_set():
                model.predict(x[:1])
        server = threading.Thread(target=serve)
        server.start()
        model.fit(x, y, epochs=1, batch_size=16, verbose=False)
        done.set()
        server.join()
        logits = model.predict(x[:4])  # softmax-free: the network's own output
        stale.append(float(np.abs(logits - forward(x[:4])).max()))
    print(json.dumps(stale))
"""


def test_a_copy_packed_while_a_fit_steps_never_outlives_the_step():
    # On two threads, a copy packed during the last step stayed in use (0.05 to 1.3 away from
    # the true weights) in about two fits of three before the count moved after the writes.
    stale, _ = run(RACING_FIT, threads=2, attempts=12)
    assert max(stale) < 1e-2, stale


# Anonymous memory a layer of each shape keeps after a one-row predict, in MiB, beside its
# weights' size.
NARROW_KEPT = """
    import ctypes, gc, json
    import numpy as np
    import kestrix_core as k

    def rss():
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) / 1024 for line in f if line.startswith("RssAnon:"))

    warm = k.Model(); warm.add(k.DenseLayer(4, 4)); warm.predict(np.ones((1, 4), np.float32))  # the pool started
    kept = {{}}
    for fan_in, fan_out in {shapes!r}:
        layer = k.DenseLayer(fan_in, fan_out)
        model = k.Model(); model.add(layer)
        row = np.ones((1, fan_in), np.float32)
        start = rss()
        model.predict(row)
        kept[f"{{fan_in}}x{{fan_out}}"] = (rss() - start, fan_in * fan_out * 4 / 2**20)
        del model, layer
    print(json.dumps(kept))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator holds freed memory back in quarantine")
@pytest.mark.parametrize("capability", [None, "avx2"], ids=["best", "avx2"])
def test_a_layer_keeps_less_than_twice_its_weights_whatever_its_width(capability):
    # One output, one more than a panel of either tile (AVX2 16, AVX-512 32), and wide.
    shapes = [(2_000_000, 1), (100_000, 17), (100_000, 33), (2_000, 1_000)]
    kept, _ = run(NARROW_KEPT, threads=1, capability=capability, shapes=shapes)
    for shape, (mib, weights) in kept.items():
        assert mib < 2 * weights + 2, (shape, mib, weights)


# A predict under an address-space limit with room for the layer but not for its packed copy,
# then the same predict with room again.
NO_ROOM_TO_PACK = """
    import json, resource
    import numpy as np
    import kestrix_core as k

    k.set_seed(1)
    layer = k.DenseLayer(6000, 6000)  # 137 MiB of weights, and as much packed
    model = k.Model(); model.add(layer)
    rows = np.ones((2, 6000), np.float32)
    warm = k.Model(); warm.add(k.DenseLayer(64, 64)); warm.predict(np.ones((2, 64), np.float32))  # the pool started
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20), hard))
    try:
        model.predict(rows)
        message = None
    except MemoryError as error:
        message = str(error)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    expected = rows @ layer.get_weights().astype(np.float64) + layer.get_bias()
    print(json.dumps(dict(message=message, error=float(np.abs(model.predict(rows) - expected).max()))))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves more address space")
def test_no_room_for_the_packed_weights_is_a_memory_error_that_names_them_and_the_model_stays_usable():
    result, _ = run(NO_ROOM_TO_PACK, threads=2)
    assert re.fullmatch(r"predict: no room for the packed copy of a DenseLayer's \(6000, 6000\) weights "
                        r"\(13\d\.\d MiB\)", result["message"] or ""), result
    assert result["error"] < 1e-2, result
