#!/usr/bin/env python3
"""kestrix.MLPClassifier in scikit-learn's tools: a grid search over a scaled pipeline on the digits.

    python examples/estimator.py [--max-iter N] [--cv K] [--n-jobs J] [--seed S] [--output PNG]

Searches Pipeline(StandardScaler(), MLPClassifier()) over hidden layer sizes, alpha and the
learning rate with GridSearchCV on three quarters of scikit-learn's bundled 8x8 digits,
prints the grid's cross-validated accuracies, scores the best pipeline on the held-out
quarter, and plots the loss curve of every setting of the grid (each refitted on the whole
training part) as a PNG. Exits with status 1 when the held-out accuracy is not above 0.95.
Needs scikit-learn, tqdm and matplotlib (the package's `examples` extra); nothing is
downloaded.
"""

import argparse
import sys
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import GridSearchCV, train_test_split  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

from kestrix import MLPClassifier  # noqa: E402

ACCURACY_BAR = 0.95
DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output" / "estimator_loss_curves.png"
GRID = {
    "mlpclassifier__hidden_layer_sizes": [(64,), (128, 64)],
    "mlpclassifier__alpha": [1e-4, 1e-1],
    "mlpclassifier__learning_rate_init": [1e-3, 1e-2],
}


def describe(params):
    """A short legend label for one setting of the grid."""
    return ", ".join(f"{name.split('__')[1]}={value}" for name, value in params.items())


def plot_loss_curves(curves, path):
    fig, ax = plt.subplots(figsize=(9, 5))
    for label, score, curve in sorted(curves, key=lambda c: -c[1]):
        ax.plot(range(1, len(curve) + 1), curve, label=f"{score:.3f}  {label}")
    ax.set(xlabel="epoch", ylabel="training loss (log-loss + alpha penalty)", yscale="log",
           title="kestrix.MLPClassifier on the digits: the grid's loss curves")
    ax.legend(title="CV accuracy  setting", fontsize=8, title_fontsize=8)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-iter", type=int, default=200, help="epochs at most per fit (default: %(default)s)")
    parser.add_argument("--cv", type=int, default=3, help="cross-validation folds (default: %(default)s)")
    parser.add_argument("--n-jobs", type=int, default=2, help="GridSearchCV's worker processes (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and the networks (default: %(default)s)")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT, help="loss-curve PNG (default: %(default)s)")
    args = parser.parse_args(argv)

    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=args.seed, stratify=y)
    pipeline = make_pipeline(StandardScaler(), MLPClassifier(max_iter=args.max_iter, random_state=args.seed))
    search = GridSearchCV(pipeline, GRID, cv=args.cv, n_jobs=args.n_jobs)
    with warnings.catch_warnings():
        # Short runs (--max-iter) stop before the loss settles; that is their point.
        warnings.simplefilter("ignore", ConvergenceWarning)
        search.fit(X_train, y_train)
        curves = []
        print(f"{'CV accuracy':>11}  setting")
        for params, score in zip(search.cv_results_["params"], search.cv_results_["mean_test_score"]):
            print(f"{score:>11.4f}  {describe(params)}")
            refitted = clone(pipeline).set_params(**params).fit(X_train, y_train)
            curves.append((describe(params), score, refitted[-1].loss_curve_))

    plot_loss_curves(curves, args.output)
    print(f"loss curves written to {args.output}")
    best = search.best_estimator_
    accuracy = best.score(X_test, y_test)
    print(f"Best setting: {describe(search.best_params_)} ({best[-1].n_iter_} epochs)")
    print(f"Held-out accuracy: {accuracy:.4f} ({round(accuracy * len(y_test))}/{len(y_test)})")
    if accuracy <= ACCURACY_BAR:
        print(f"held-out accuracy is not above {ACCURACY_BAR}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
