#!/usr/bin/env python3
"""Hyper-parameter sweep with kestrix_core on a Dask cluster: many small networks trained at once.

    python examples/sweep.py [--scheduler ADDRESS] [--workers N] [--learning-rates LR ...]
                             [--widths W ...] [--epochs N] [--seed S] [--output DIR]

Builds one 64-W-10 digit classifier per (learning rate, hidden width) on this machine,
ships the models to Dask worker processes by pickle, trains them there, gathers the
trained models back and prints their validation accuracy as a table. The best model is
pickled to DIR/sweep_best.pkl, loaded back and checked to predict exactly as before, and
the accuracies are plotted to DIR/sweep.png.

By default a LocalCluster of N worker processes starts on this machine; with
--scheduler ADDRESS (e.g. tcp://10.0.0.5:8786) the same sweep runs on an existing Dask
cluster, whose workers need kestrix_core installed. Each worker process trains one model
at a time with one thread (Dask's worker processes limit OMP_NUM_THREADS to 1), so N
workers train N models side by side. Needs dask[distributed], scikit-learn and
matplotlib (the package's `examples` extra). Exits with status 1 when the reloaded model
does not predict exactly like the trained one.
"""

import argparse
import itertools
import pickle
import sys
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
DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output"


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
    plt.close(fig)


def connect(args):
    """A client of the cluster at --scheduler, or of a new LocalCluster (closed with the client)."""
    if args.scheduler:
        return Client(args.scheduler)
    cluster = LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    )
    return Client(cluster)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", metavar="ADDRESS", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default: %(default)s)")
    parser.add_argument("--learning-rates", type=float, nargs="+", default=[0.001, 0.003, 0.01], metavar="LR")
    parser.add_argument("--widths", type=int, nargs="+", default=[16, 32, 64], metavar="W")
    parser.add_argument("--epochs", type=int, default=40, help="training epochs per model (default: %(default)s)")
    parser.add_argument("--batch-size", type=int, default=32, help="mini-batch size (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split, the weights and the batches")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT, help="folder for the pickle and the plot")
    args = parser.parse_args(argv)

    data = load_data(args.seed)
    settings = list(itertools.product(args.learning_rates, args.widths))
    with connect(args) as client:
        client.wait_for_workers(1 if args.scheduler else args.workers)
        workers = len(client.scheduler_info()["workers"])
        print(f"Training {len(settings)} models on {workers} Dask workers ({client.scheduler.address})")
        results = run_sweep(client, settings, data, args.epochs, args.batch_size, args.seed)

    _, _, X_val, y_val = data
    scores = print_table(results, X_val, y_val)
    best = int(np.argmax(scores))
    lr, width, model = results[best]
    print(f"Best: learning rate {lr:g}, width {width}, validation accuracy {scores[best]:.4f}")
    print(f"Best model: {model!r}")

    best_path = args.output / "sweep_best.pkl"
    if not keep_best(model, X_val, best_path):
        print(f"The model reloaded from {best_path} predicts differently", file=sys.stderr)
        return 1
    print(f"Saved and reloaded {best_path}: same predictions")
    plot_path = args.output / "sweep.png"
    plot_scores(args.learning_rates, args.widths, scores, plot_path)
    print(f"Plot: {plot_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
