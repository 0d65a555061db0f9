"""
Many trainings on Dask
======================

A hyper-parameter sweep of :mod:`kestrix_core` networks on a Dask cluster: one 64-W-10
digit classifier per (learning rate, hidden width) is built here, shipped to Dask worker
processes by pickle, trained there and gathered back; the validation accuracies are printed
as a table and plotted. The best model is pickled, loaded back and checked to predict
exactly as before (the script fails otherwise).

By default a ``LocalCluster`` of ``--workers`` processes starts on this machine; with
``--scheduler ADDRESS`` (for example ``tcp://10.0.0.5:8786``) the same sweep runs on an
existing Dask cluster, whose workers need ``kestrix_core`` installed. Each worker process
trains one model at a time on one thread (Dask's worker processes limit
``OMP_NUM_THREADS`` to 1), so N workers train N models side by side.

From a checkout (``tests/python/test_sweep.py`` runs it on a tiny grid, on a
``LocalCluster`` and on a scheduler it starts)::

    python examples/sweep.py [--scheduler ADDRESS] [--workers N] [--learning-rates LR ...]
                             [--widths W ...] [--epochs N] [--seed S] [--output DIR]
"""

import argparse
import sys
import itertools
import pickle
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

import kestrix_core as kx  # noqa: E402

N_CLASSES = 10


def load_data(seed):
    """Train/validation split (75/25, stratified), pixels scaled to [0, 1], one-hot training targets."""
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)
    X_train, X_val, y_train, y_val = train_test_split(
        X, digits.target, test_size=0.25, random_state=seed, stratify=digits.target
    )
    return X_train, np.eye(N_CLASSES, dtype=np.float32)[y_train], X_val, y_val


def build_model(lr, width, seed):
    """A compiled 64-width-10 ReLU classifier whose initial weights depend only on `seed`."""
    kx.set_seed(seed)
    model = kx.Model()
    model.add(kx.DenseLayer(64, width))
    model.add(kx.ReLULayer())
    model.add(kx.DenseLayer(width, N_CLASSES))
    model.compile(kx.Adam(learning_rate=lr), kx.SoftmaxCrossEntropyLoss(), kx.L2Regularizer(1e-5))
    return model


def train(model, X, y, epochs, batch_size, seed):
    """Runs on a worker: the model arrives by pickle and goes back trained, Adam's state included."""
    kx.set_seed(seed)  # the batch order, repeatable wherever the task runs
    model.fit(X, y, epochs=epochs, batch_size=batch_size, tol=float("-inf"), verbose=False)
    return model


def accuracy(model, X, labels):
    return float(np.mean(model.predict(X).argmax(axis=1) == labels))


def run_sweep(client, settings, data, epochs, batch_size, seed):
    """[(lr, width, trained model)] for every setting, trained on the cluster behind `client`."""
    X_train, y_train, _, _ = data
    # The training data goes to every worker once rather than with every task.
    X_future, y_future = client.scatter([X_train, y_train], broadcast=True)
    futures = [
        client.submit(train, build_model(lr, width, seed + i), X_future, y_future, epochs, batch_size, seed + i, pure=False)
        for i, (lr, width) in enumerate(settings)
    ]
    trained = client.gather(futures)
    return [(lr, width, model) for (lr, width), model in zip(settings, trained)]


def print_table(results, X_val, y_val):
    print(f"{'learning rate':>13}  {'width':>5}  {'val accuracy':>12}")
    scores = []
    for lr, width, model in results:
        score = accuracy(model, X_val, y_val)
        scores.append(score)
        print(f"{lr:>13g}  {width:>5d}  {score:>12.4f}")
    return scores


def keep_best(model, X_val, path):
    """Pickles `model`, loads it back and checks it predicts the same bits; True when it does."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL))
    reloaded = pickle.loads(path.read_bytes())
    return np.array_equal(reloaded.predict(X_val), model.predict(X_val))


def plot_scores(lrs, widths, scores, path):
    grid = np.array(scores).reshape(len(lrs), len(widths))
    fig, ax = plt.subplots(figsize=(1.6 * len(widths) + 2.5, 0.8 * len(lrs) + 2))
    image = ax.imshow(grid, cmap="viridis", aspect="auto")
    ax.set_xticks(range(len(widths)), [str(w) for w in widths])
    ax.set_yticks(range(len(lrs)), [f"{lr:g}" for lr in lrs])
    ax.set(xlabel="hidden width", ylabel="Adam learning rate", title="Validation accuracy")
    for (i, j), score in np.ndenumerate(grid):
        ax.text(j, i, f"{score:.3f}", ha="center", va="center", color="white" if score < grid.mean() else "black")
    fig.colorbar(image, ax=ax)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)


def connect(args):
    """A client of the cluster at --scheduler, or of a new LocalCluster (closed with the client)."""
    if args.scheduler:
        return Client(args.scheduler)
    cluster = LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    )
    return Client(cluster)


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="A sweep of kestrix_core networks on a Dask cluster.")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default: %(default)s)")
    parser.add_argument("--learning-rates", type=float, nargs="+", default=[0.001, 0.003, 0.01], metavar="LR")
    parser.add_argument("--widths", type=int, nargs="+", default=[16, 32, 64], metavar="W")
    parser.add_argument("--epochs", type=int, default=40, help="training epochs per model (default: %(default)s)")
    parser.add_argument("--batch-size", type=int, default=32, help="mini-batch size (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split, the weights and the batches")
    parser.add_argument("--output", type=Path, default=Path(sys.argv[0]).resolve().parent / "output",
                        help="folder for the pickle and the plot (default: examples/output)")
    return parser.parse_args()



# %%
# Train on the cluster
# --------------------
# The training data goes to every worker once; each task gets its model by pickle and
# sends it back trained, Adam's state included. Dask's worker processes import this script
# again when they start, so what runs the sweep stays under ``__name__ == "__main__"``.
if __name__ == "__main__":
    args = parse_arguments()
    data = load_data(args.seed)
    settings = list(itertools.product(args.learning_rates, args.widths))
    with connect(args) as client:
        client.wait_for_workers(1 if args.scheduler else args.workers)
        workers = len(client.scheduler_info()["workers"])
        print(f"Training {len(settings)} models on {workers} Dask workers ({client.scheduler.address})")
        results = run_sweep(client, settings, data, args.epochs, args.batch_size, args.seed)

# %%
# The results
# -----------
if __name__ == "__main__":
    _, _, X_val, y_val = data
    scores = print_table(results, X_val, y_val)
    best = int(np.argmax(scores))
    lr, width, model = results[best]
    print(f"Best: learning rate {lr:g}, width {width}, validation accuracy {scores[best]:.4f}")
    print(f"Best model: {model!r}")
    plot_scores(args.learning_rates, args.widths, scores, args.output / "sweep.png")
    print(f"Plot: {args.output / 'sweep.png'}")

# %%
# Keep the best model
# -------------------
# A pickle holds the layers, the weights and the optimizer's state; the reloaded model
# predicts the same bits.
if __name__ == "__main__":
    best_path = args.output / "sweep_best.pkl"
    if not keep_best(model, X_val, best_path):
        raise RuntimeError(f"the model reloaded from {best_path} predicts differently")
    print(f"Saved and reloaded {best_path}: same predictions")
