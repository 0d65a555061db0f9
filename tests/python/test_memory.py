"""fit reads each mini-batch's rows straight from X and y: the data set is never copied,
so a memory-mapped file trains with memory bounded by the batch and the model."""

import os
import threading
import time

import numpy as np
import pytest

import kestrix_core as kc

MiB = 1 << 20


def rss_anon():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no RssAnon in /proc/self/status")


def peak_during(call, interval=0.002):
    """Runs `call` while a thread samples RssAnon; returns the highest sample."""
    samples, done = [rss_anon()], threading.Event()

    def sample():
        while not done.is_set():
            samples.append(rss_anon())
            time.sleep(interval)

    thread = threading.Thread(target=sample)
    thread.start()
    try:
        call()
    finally:
        done.set()
        thread.join()
    samples.append(rss_anon())
    return max(samples)


def memmap_data(folder, rows, features, classes, seed=0):
    """Features and one-hot targets written to .npy files and opened read-only as memmaps."""
    rng = np.random.default_rng(seed)
    x = np.lib.format.open_memmap(folder / "x.npy", mode="w+", dtype=np.float32, shape=(rows, features))
    for start in range(0, rows, 8192):
        x[start:start + 8192] = rng.standard_normal((min(8192, rows - start), features), dtype=np.float32)
    y = np.lib.format.open_memmap(folder / "y.npy", mode="w+", dtype=np.float32, shape=(rows, classes))
    y[np.arange(rows), rng.integers(0, classes, rows)] = 1.0
    x.flush()
    y.flush()
    del x, y
    return np.load(folder / "x.npy", mmap_mode="r"), np.load(folder / "y.npy", mmap_mode="r")


def classifier(features, classes, seed=1):
    kc.set_seed(seed)
    model = kc.Model()
    model.add(kc.DenseLayer(features, 32))
    model.add(kc.ReLULayer())
    model.add(kc.DenseLayer(32, classes))
    model.compile(kc.Adam(0.001), kc.SoftmaxCrossEntropyLoss())
    return model


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator holds freed memory back in quarantine")
def test_fit_on_a_memmap_needs_memory_for_the_batch_not_the_data(tmp_path):
    x, y = memmap_data(tmp_path, rows=120_000, features=784, classes=10)  # 363 MiB on disk
    model = classifier(784, 10)
    model.fit(x[:512], y[:512], epochs=1, batch_size=256, verbose=False)  # arena and workers warmed up
    before = rss_anon()
    peak = peak_during(lambda: model.fit(x, y, epochs=2, batch_size=256, verbose=False))
    # Two index lists of 120 000 rows take under 1 MiB; a copy of X alone would take 359 MiB.
    assert peak - before < 32 * MiB, f"{(peak - before) / MiB:.1f} MiB of anonymous memory during fit"


@pytest.mark.parametrize("batch_size", [1, 7, 64, 10_000])
def test_memmap_trains_exactly_like_the_same_data_in_memory(tmp_path, batch_size):
    x_map, y_map = memmap_data(tmp_path, rows=300, features=12, classes=3)
    results = []
    for x, y in ((x_map, y_map), (np.array(x_map), np.array(y_map))):
        model = classifier(12, 3)
        kc.set_seed(5)
        model.fit(x, y, epochs=3, batch_size=batch_size, verbose=False)
        results.append(model.predict(x))
    np.testing.assert_array_equal(results[0], results[1])


@pytest.mark.parametrize("shape", [(2**31 + 100, 1), (2**32 + 1024, 1), (1, 2**31 + 4)],
                         ids=["rows-past-int32", "rows-past-uint32", "columns-past-int32"])
def test_counts_past_signed_32_bits_are_a_memory_error_before_anything_is_read(tmp_path, shape):
    path = tmp_path / "x.f32"
    with open(path, "wb") as file:
        file.truncate(shape[0] * shape[1] * 4)  # a sparse file: neither memory nor disk behind it
    X = np.memmap(path, np.float32, "r", shape=shape)
    model = kc.Model()
    model.add(kc.ReLULayer())
    model.compile(kc.SGD(), kc.MSELoss())
    count = rf"{max(shape)} {'rows' if shape[0] > shape[1] else 'columns'}, more than the 2147483647"
    with pytest.raises(MemoryError, match=rf"^predict: X has {count}"):
        model.predict(X)
    with pytest.raises(MemoryError, match=rf"^fit: X has {count}"):
        model.fit(X, X, epochs=1, verbose=False)


def test_a_predict_result_past_signed_32_bits_is_a_memory_error_naming_its_size(tmp_path):
    """70 000 000 rows and 32 outputs each fit 32 bits; the 2 240 000 000 results do not."""
    path = tmp_path / "x.f32"
    with open(path, "wb") as file:
        file.truncate(70_000_000 * 4)  # sparse: 70 000 000 rows of one feature, never read
    X = np.memmap(path, np.float32, "r", shape=(70_000_000, 1))
    model = kc.Model()
    model.add(kc.DenseLayer(1, 32))
    with pytest.raises(MemoryError, match=r"^predict: the result would hold 2240000000 elements, more than the "
                                          r"2147483647 a signed 32-bit count holds$"):
        model.predict(X)

