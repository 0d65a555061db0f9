"""
A grid search over a scaled pipeline
====================================

:class:`kestrix.MLPClassifier` in scikit-learn's tools: ``Pipeline(StandardScaler(),
MLPClassifier())`` searched over hidden layer sizes, ``alpha`` and the learning rate with
``GridSearchCV`` on three quarters of scikit-learn's bundled 8×8 digits (nothing is
downloaded). It prints the grid's cross-validated accuracies, scores the best pipeline on
the held-out quarter and plots the loss curve of every setting. The script fails when the
held-out accuracy is not above 0.95.

From a checkout (``tests/kestrix/test_example.py`` runs it on a short grid)::

    python examples/estimator.py [--max-iter N] [--cv K] [--n-jobs J] [--seed S] [--output PNG]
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
GRID = {
    "mlpclassifier__hidden_layer_sizes": [(64,), (128, 64)],
    "mlpclassifier__alpha": [1e-4, 1e-1],
    "mlpclassifier__learning_rate_init": [1e-3, 1e-2],
}


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="kestrix.MLPClassifier in a GridSearchCV on the digits.")
    parser.add_argument("--max-iter", type=int, default=200, help="epochs at most per fit (default: %(default)s)")
    parser.add_argument("--cv", type=int, default=3, help="cross-validation folds (default: %(default)s)")
    parser.add_argument("--n-jobs", type=int, default=2, help="GridSearchCV's worker processes (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and the networks (default: %(default)s)")
    parser.add_argument("--output", type=Path, default=Path(sys.argv[0]).resolve().parent / "output" / "estimator_loss_curves.png",
                        help="loss-curve PNG (default: examples/output/estimator_loss_curves.png)")
    return parser.parse_args()


def describe(params):
    """A short legend label for one setting of the grid."""
    return ", ".join(f"{name.split('__')[1]}={value}" for name, value in params.items())


args = parse_arguments()

# %%
# The search
# ----------
# Eight settings, each cross-validated on ``--cv`` folds in ``--n-jobs`` processes. Short
# runs (``--max-iter``) stop before the loss settles, so their ``ConvergenceWarning`` is
# silenced.
X, y = load_digits(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=args.seed, stratify=y)
pipeline = make_pipeline(StandardScaler(), MLPClassifier(max_iter=args.max_iter, random_state=args.seed))
search = GridSearchCV(pipeline, GRID, cv=args.cv, n_jobs=args.n_jobs)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", ConvergenceWarning)
    search.fit(X_train, y_train)
    curves = []
    print(f"{'CV accuracy':>11}  setting")
    for params, score in zip(search.cv_results_["params"], search.cv_results_["mean_test_score"]):
        print(f"{score:>11.4f}  {describe(params)}")
        refitted = clone(pipeline).set_params(**params).fit(X_train, y_train)
        curves.append((describe(params), score, refitted[-1].loss_curve_))

# %%
# The loss curves
# ---------------
# ``loss_curve_`` holds scikit-learn's objective after every epoch: the mean log-loss plus
# the ``alpha`` penalty, which is why the strongly penalised settings level off higher.
fig, ax = plt.subplots(figsize=(9, 5))
for label, score, curve in sorted(curves, key=lambda c: -c[1]):
    ax.plot(range(1, len(curve) + 1), curve, label=f"{score:.3f}  {label}")
ax.set(xlabel="epoch", ylabel="training loss (log-loss + alpha penalty)", yscale="log",
       title="kestrix.MLPClassifier on the digits: the grid's loss curves")
ax.legend(title="CV accuracy  setting", fontsize=8, title_fontsize=8)
fig.tight_layout()
args.output.parent.mkdir(parents=True, exist_ok=True)
fig.savefig(args.output, dpi=100)
print(f"loss curves written to {args.output}")

# %%
# The best pipeline on the held-out quarter
# -----------------------------------------
best = search.best_estimator_
accuracy = best.score(X_test, y_test)
print(f"Best setting: {describe(search.best_params_)} ({best[-1].n_iter_} epochs)")
print(f"Held-out accuracy: {accuracy:.4f} ({round(accuracy * len(y_test))}/{len(y_test)})")
if accuracy <= ACCURACY_BAR:
    raise RuntimeError(f"held-out accuracy {accuracy:.4f} is not above {ACCURACY_BAR}")
