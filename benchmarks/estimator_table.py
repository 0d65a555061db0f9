#!/usr/bin/env python3
"""Every scikit-learn MLP setting, scikit-learn and kestrix side by side, on five tasks.

    .venv/bin/python benchmarks/estimator_table.py [--cpus 2,3] [--seeds 3] [--quick]

Tasks: digits (10 classes), breast cancer (2 classes), a multilabel set
(make_multilabel_classification, 5 labels), diabetes (regression, X and y standardised)
and a count target (Poisson: y ~ Poisson(exp(X·w)), loss="poisson"). Each setting is fitted
by sklearn.neural_network's estimator and kestrix's with the same parameters, on 3 seeds,
at 20 epochs (lbfgs: 20 iterations) and at convergence (max_iter=200, the stopping rule on),
and scored on a held-out quarter with the estimator's own `score` (accuracy, subset
accuracy for multilabel, R² for the regressors). A row agrees when the mean held-out score
is within 1 point of scikit-learn's (2 for logistic and identity hidden layers) at both
budgets and the fitted shapes and out_activation_ are the same. Fit times are the mean over
the seeds at convergence; the process is pinned to --cpus and both sides' thread pools are
limited to that many threads. Writes benchmarks/results/estimator_table.md.
"""

import argparse
import datetime
import os
import platform
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))  # the checkout's kestrix package, whichever copy is installed
OUTPUT = ROOT / "benchmarks" / "results" / "estimator_table.md"

# (name, parameters, which tasks): "all" tasks, or only classifiers / regressors.
SETTINGS = [
    ("defaults (adam, relu)", {}),
    ("activation=identity", dict(activation="identity")),
    ("activation=logistic", dict(activation="logistic")),
    ("activation=tanh", dict(activation="tanh")),
    ("sgd (momentum 0.9, Nesterov)", dict(solver="sgd")),
    ("sgd nesterovs_momentum=False", dict(solver="sgd", nesterovs_momentum=False)),
    ("sgd momentum=0", dict(solver="sgd", momentum=0.0)),
    ("sgd learning_rate=invscaling", dict(solver="sgd", learning_rate="invscaling", learning_rate_init=0.2, power_t=0.25)),
    ("sgd learning_rate=adaptive", dict(solver="sgd", learning_rate="adaptive")),
    ("lbfgs", dict(solver="lbfgs")),
    ("adam beta_1=0.8 beta_2=0.99 epsilon=1e-6", dict(beta_1=0.8, beta_2=0.99, epsilon=1e-6)),
    ("shuffle=False", dict(shuffle=False)),
    ("sample_weight (1..3)", dict(_sample_weight=True)),
    ("early_stopping=True", dict(early_stopping=True)),
    ("batch_size=32 alpha=1e-2", dict(batch_size=32, alpha=1e-2)),
]


def cpu_name():
    """The CPU's model name, its CPU count and vector width."""
    name, flags = platform.processor() or "unknown CPU", ""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    name = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = line
                    break
    except OSError:
        pass
    width = "AVX-512" if " avx512f" in flags else "AVX2" if " avx2" in flags else "no AVX2"
    return f"{name}, {os.cpu_count()} CPUs, {width}"


def tasks():
    from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, make_multilabel_classification
    from sklearn.model_selection import train_test_split
    from sklearn.preprocessing import StandardScaler

    def split(X, y, stratify=None):
        return train_test_split(X, y, test_size=0.25, random_state=0, stratify=stratify)

    X, y = load_digits(return_X_y=True)
    yield "digits", "MLPClassifier", {}, split(X / 16.0, y, y)
    X, y = load_breast_cancer(return_X_y=True)
    yield "breast cancer", "MLPClassifier", {}, split(StandardScaler().fit_transform(X), y, y)
    X, Y = make_multilabel_classification(n_samples=2000, n_features=20, n_classes=5, random_state=0)
    yield "multilabel", "MLPClassifier", {}, split(StandardScaler().fit_transform(X), Y)
    X, y = load_diabetes(return_X_y=True)
    # The regressions with a smaller, more penalised network: (100,) over 331 rows overfits
    # to a score that depends on the last bits of every step (both sides, seed to seed).
    regression = dict(hidden_layer_sizes=(32,), alpha=1.0)
    yield "diabetes", "MLPRegressor", regression, split(StandardScaler().fit_transform(X), (y - y.mean()) / y.std())
    rng = np.random.RandomState(0)
    X = rng.normal(size=(2000, 10))
    y = rng.poisson(np.exp(X @ rng.uniform(-0.3, 0.3, 10) + 0.5))
    yield "counts (Poisson)", "MLPRegressor", dict(loss="poisson", **regression), split(X, y)


def fit_and_score(cls, params, data, seed):
    from sklearn.exceptions import ConvergenceWarning

    X_train, X_test, y_train, y_test = data
    params = dict(params)
    fit_args = {}
    if params.pop("_sample_weight", False):
        fit_args["sample_weight"] = np.random.RandomState(seed).randint(1, 4, len(y_train))
    model = cls(random_state=seed, **params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        start = time.perf_counter()
        model.fit(X_train, y_train, **fit_args)
        seconds = time.perf_counter() - start
    score = model.score(X_test, y_test)
    shapes = ([c.shape for c in model.coefs_], [b.shape for b in model.intercepts_])
    return score, seconds, shapes, model.out_activation_


def run_row(task, setting, seeds):
    import kestrix
    from sklearn import neural_network

    name, estimator, task_params, data = task
    label, params = setting
    sides = {"sklearn": getattr(neural_network, estimator), "kestrix": getattr(kestrix, estimator)}
    row = {"task": name, "setting": label}
    for budget, max_iter in (("20", 20), ("conv", 200)):
        for side, cls in sides.items():
            results = [fit_and_score(cls, {**task_params, **params, "max_iter": max_iter}, data, seed)
                       for seed in range(seeds)]
            row[f"{side}_{budget}"] = float(np.mean([r[0] for r in results]))
            row[f"{side}_{budget}_sd"] = float(np.std([r[0] for r in results], ddof=1)) if seeds > 1 else 0.0
            row[f"{side}_{budget}_time"] = float(np.mean([r[1] for r in results]))
            row[f"{side}_shapes"] = results[-1][2]
            row[f"{side}_out"] = results[-1][3]
    allowed = 0.02 if params.get("activation") in ("logistic", "identity") else 0.01
    row["allowed"] = allowed
    # The seed-to-seed spread of the difference of two means of `seeds` fits each: the two
    # sides shuffle with different generators, so their runs differ as two seeds do.
    row["noise"] = max(np.hypot(row[f"sklearn_{b}_sd"], row[f"kestrix_{b}_sd"]) / np.sqrt(seeds) for b in ("20", "conv"))
    row["within_noise"] = all(abs(row[f"kestrix_{b}"] - row[f"sklearn_{b}"]) <= max(allowed, 2 * row["noise"])
                              for b in ("20", "conv"))
    row["agrees"] = (
        all(abs(row[f"kestrix_{b}"] - row[f"sklearn_{b}"]) <= allowed for b in ("20", "conv"))
        and row["kestrix_shapes"] == row["sklearn_shapes"] and row["kestrix_out"] == row["sklearn_out"]
    )
    return row


def header(args):
    import kestrix
    import sklearn

    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    return [
        "# Every MLP setting: scikit-learn and kestrix side by side",
        "",
        f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- machine: {cpu_name()}, pinned to CPUs {args.cpus} (taskset-equivalent affinity), "
        f"{len(args.cpus.split(','))} threads a side",
        f"- commit: {commit}; kestrix engine: native kestrix._engine; "
        f"scikit-learn {sklearn.__version__}; kestrix {kestrix.__version__}",
        f"- {args.seeds} seeds a cell; score = the estimator's `score` on a held-out quarter "
        "(accuracy, subset accuracy, R²); 20 = max_iter=20, conv = max_iter=200 with the stopping rule",
        "- agrees: |kestrix − sklearn| ≤ 1 point (2 for logistic/identity) at both budgets, same "
        "coefs_/intercepts_ shapes and out_activation_; times: mean fit seconds at conv over the seeds, "
        "one run each (indicative; benchmarks/estimator.py is the speed benchmark)",
        "",
        "- σ: the seed-to-seed standard error of the difference (the larger budget's); a row that does not "
        "agree is marked (noise) when its differences are within 2σ",
        "",
        "| task | setting | sklearn 20 | kestrix 20 | sklearn conv | kestrix conv | σ | out_activation_ | agrees | sklearn s | kestrix s |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]


def markdown_row(row):
    return (f"| {row['task']} | {row['setting']} | {row['sklearn_20']:.4f} | {row['kestrix_20']:.4f} | "
            f"{row['sklearn_conv']:.4f} | {row['kestrix_conv']:.4f} | {row['noise']:.4f} | {row['kestrix_out']}"
            f"{'' if row['kestrix_out'] == row['sklearn_out'] else ' (sklearn: ' + row['sklearn_out'] + ')'} | "
            f"{'yes' if row['agrees'] else ('no (noise)' if row['within_noise'] else '**no**')} | {row['sklearn_conv_time']:.3f} | {row['kestrix_conv_time']:.3f} |")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", default="2,3", help="CPUs to pin to (default: %(default)s)")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="digits and diabetes, 3 settings (a smoke run)")
    parser.add_argument("--output", type=Path, default=OUTPUT)
    args = parser.parse_args(argv)
    cpus = {int(c) for c in args.cpus.split(",")}
    os.sched_setaffinity(0, cpus)
    from threadpoolctl import threadpool_limits

    threadpool_limits(len(cpus))
    settings = SETTINGS[:3] if args.quick else SETTINGS
    lines = header(args)
    rows = []
    for task in tasks():
        if args.quick and task[0] not in ("digits", "diabetes"):
            continue
        for setting in settings:
            row = run_row(task, setting, args.seeds)
            rows.append(row)
            lines.append(markdown_row(row))
            print(lines[-1], flush=True)
    agree = sum(row["agrees"] for row in rows)
    noise = sum(row["within_noise"] and not row["agrees"] for row in rows)
    lines += ["", f"{agree} of {len(rows)} rows agree, {noise} more within 2σ of the seed noise. Total fit time at conv: sklearn "
              f"{sum(r['sklearn_conv_time'] for r in rows) * args.seeds:.1f} s, kestrix "
              f"{sum(r['kestrix_conv_time'] for r in rows) * args.seeds:.1f} s."]
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text("\n".join(lines) + "\n")
    print(lines[-1])
    return 0 if agree == len(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
