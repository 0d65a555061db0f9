"""
Data larger than memory
=======================

A float32 ``.npy`` file opened with ``numpy.load(..., mmap_mode="r")`` trains without being
loaded: :meth:`kestrix_core.Model.fit` reads each batch's rows where they are, and the
operating system pages in the rows each batch touches. This example writes two files in
chunks (never whole in memory), trains on their memory maps while a thread samples the
process's memory, and shows the difference between the pages of the file (which the system
may drop again at any time) and the process's own memory, which stays flat. A float64 map
of the same rows, by contrast, is converted to a float32 copy for the call. The script fails
when training from the float32 map takes more than a tenth of the file's size in memory of
its own. Linux only (it reads ``/proc/self/status``).

From a checkout::

    python examples/larger_than_memory.py [--rows N] [--epochs N]
"""

import argparse
import pathlib
import tempfile
import threading
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kestrix_core as k  # noqa: E402

FEATURES = 64


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="kestrix_core trains on memory-mapped .npy files.")
    parser.add_argument("--rows", type=int, default=400_000, help="rows of the data set (default: %(default)s)")
    parser.add_argument("--epochs", type=int, default=2, help="training epochs (default: %(default)s)")
    return parser.parse_args()


def memory_mib():
    """(the process's own resident memory, resident pages of mapped files) in MiB."""
    fields = dict(line.split(":", 1) for line in pathlib.Path("/proc/self/status").read_text().splitlines())
    return int(fields["RssAnon"].split()[0]) / 1024, int(fields["RssFile"].split()[0]) / 1024


def sampled(call):
    """Runs call() while a thread samples memory_mib() every 10 ms; returns the samples."""
    samples, done = [], threading.Event()

    def sample():
        start = time.perf_counter()
        while not done.is_set():
            samples.append((time.perf_counter() - start, *memory_mib()))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        call()  # fit releases the interpreter lock, so the sampler keeps running meanwhile
    finally:
        done.set()
        sampler.join()
    return np.array(samples)


args = parse_arguments()

# %%
# Write the files in chunks
# -------------------------
folder = pathlib.Path(tempfile.mkdtemp())
rng = np.random.default_rng(0)
X = np.lib.format.open_memmap(folder / "X.npy", mode="w+", dtype=np.float32, shape=(args.rows, FEATURES))
y = np.lib.format.open_memmap(folder / "y.npy", mode="w+", dtype=np.float32, shape=(args.rows, 1))
for start in range(0, args.rows, 50_000):
    stop = min(start + 50_000, args.rows)
    X[start:stop] = rng.standard_normal((stop - start, FEATURES), dtype=np.float32)
    y[start:stop] = X[start:stop, :1] * 2
X.flush()
y.flush()
del X, y
file_mib = (folder / "X.npy").stat().st_size / 2**20
print(f"X.npy: {file_mib:.0f} MiB")

# %%
# Train on the memory maps
# ------------------------
# Read-only float32 memory maps are read in place.
X = np.load(folder / "X.npy", mmap_mode="r")
y = np.load(folder / "y.npy", mmap_mode="r")
k.set_seed(0)
model = k.Model()
model.add(k.DenseLayer(FEATURES, 32))
model.add(k.ReLULayer())
model.add(k.DenseLayer(32, 1))
model.compile(k.Adam(0.001), k.MSELoss())
in_place = sampled(lambda: model.fit(X, y, epochs=args.epochs, batch_size=256, verbose=False))
grown = in_place[:, 1].max() - in_place[0, 1]
print(f"float32 map: the process's own memory grew by {grown:.1f} MiB during fit")

# %%
# A float64 map is copied
# -----------------------
# Another dtype (or Fortran order, or a strided slice) is converted to a float32 copy for
# the duration of the call: convert large data sets once, ahead of ``fit``.
X64 = np.lib.format.open_memmap(folder / "X64.npy", mode="w+", dtype=np.float64, shape=(args.rows, FEATURES))
for start in range(0, args.rows, 50_000):
    X64[start:start + 50_000] = X[start:start + 50_000]
X64.flush()
del X64
X64 = np.load(folder / "X64.npy", mmap_mode="r")
copied = sampled(lambda: model.fit(X64, y, epochs=1, batch_size=256, verbose=False))
print(f"float64 map: the process's own memory grew by {copied[:, 1].max() - copied[0, 1]:.1f} MiB during fit")

fig, ax = plt.subplots(figsize=(9, 4))
ax.plot(in_place[:, 0], in_place[:, 1] - in_place[0, 1], label="float32 map: own memory")
ax.plot(in_place[:, 0], in_place[:, 2] - in_place[0, 2], label="float32 map: resident file pages", linestyle="--")
ax.plot(copied[:, 0], copied[:, 1] - copied[0, 1], label="float64 map: own memory (the float32 copy)")
ax.axhline(file_mib, color="grey", linewidth=1, linestyle=":", label="size of X.npy")
ax.set(xlabel="seconds into fit", ylabel="MiB above the start", title="Memory while fit reads a memory map")
ax.legend(fontsize=8)
fig.tight_layout()

del X, X64, y
for path in folder.iterdir():
    path.unlink()
folder.rmdir()
if grown > file_mib / 10:
    raise RuntimeError(f"training from the float32 map took {grown:.1f} MiB of the process's own memory")
