"""kestrix's estimators against scikit-learn's of the same names, on the same data and settings."""

import warnings

import numpy as np
import pytest
from sklearn import neural_network
from sklearn.datasets import load_breast_cancer, load_digits, make_multilabel_classification
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import kestrix


def fit_quietly(estimator, X, y, **fit_args):
    # Several rows run to max_iter on purpose, on both sides.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(X, y, **fit_args)


def pair(name):
    return getattr(kestrix, name), getattr(neural_network, name)


def small_tasks():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(40, 5))
    X_ml, Y_ml = make_multilabel_classification(n_samples=40, n_features=5, n_classes=3, random_state=0)
    return {
        "multiclass": ("MLPClassifier", X, rng.randint(0, 3, 40), {}),
        "binary": ("MLPClassifier", X, rng.randint(0, 2, 40), {}),
        "multilabel": ("MLPClassifier", X_ml / 4, Y_ml, {}),
        "regression": ("MLPRegressor", X, X @ rng.normal(size=(5, 2)), {}),
        "poisson": ("MLPRegressor", X, rng.poisson(np.exp(X[:, 0] / 2)), dict(loss="poisson")),
    }


# (task, parameters): both sides start from the same network (the same seed draws the same
# initial weights) and take the same full-batch steps without shuffling, so the weights
# after a few steps agree to float32's precision when every rule is the same.
TRAJECTORIES = [
    ("multiclass", dict(solver="sgd")),  # momentum 0.9, Nesterov
    ("multiclass", dict(solver="sgd", nesterovs_momentum=False, activation="tanh")),
    ("multiclass", dict(solver="sgd", momentum=0.0, activation="logistic", learning_rate="invscaling", power_t=0.3)),
    ("multiclass", dict(solver="adam", beta_1=0.5, beta_2=0.9, epsilon=1e-4, activation="identity")),
    ("multiclass", dict(solver="lbfgs", activation="tanh")),
    ("binary", dict(solver="adam", alpha=0.5)),
    ("binary", dict(solver="lbfgs", activation="logistic")),
    ("multilabel", dict(solver="adam")),
    ("regression", dict(solver="sgd", learning_rate_init=0.01)),
    ("regression", dict(solver="lbfgs")),
    ("poisson", dict(solver="adam", learning_rate_init=0.01)),
    ("poisson", dict(solver="lbfgs", activation="tanh")),
]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("task, params", TRAJECTORIES, ids=lambda v: v if isinstance(v, str) else "-".join(f"{k}={w}" for k, w in v.items()))
def test_steps_are_sklearns(task, params, weighted):
    name, X, y, task_params = small_tasks()[task]
    fit_args = {"sample_weight": np.random.RandomState(1).randint(1, 4, len(y))} if weighted else {}
    settings = dict(hidden_layer_sizes=(6, 4), max_iter=5, shuffle=False, batch_size=len(y),
                    random_state=0, **task_params, **params)
    ours, theirs = (fit_quietly(cls(**settings), X, y, **fit_args) for cls in pair(name))
    assert (ours.out_activation_, ours.n_iter_) == (theirs.out_activation_, theirs.n_iter_)
    for mine, reference in zip(ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_):
        np.testing.assert_allclose(mine, reference, rtol=2e-3, atol=2e-5)
    if params["solver"] == "lbfgs":
        assert ours.loss_ == pytest.approx(theirs.loss_, rel=1e-4)
    else:
        np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=1e-4)


def digits():
    X, y = load_digits(return_X_y=True)
    return train_test_split(X / 16.0, y, test_size=0.25, random_state=0, stratify=y)


def breast_cancer():
    X, y = load_breast_cancer(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    return train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)


def multilabel():
    X, Y = make_multilabel_classification(n_samples=600, n_features=20, n_classes=5, random_state=0)
    return train_test_split(StandardScaler().fit_transform(X), Y, test_size=0.25, random_state=0)


# A fast subset of benchmarks/estimator_table.py: held-out score, mean of 3 seeds, within 1
# point of scikit-learn's (2 for logistic and identity hidden layers).
AGREEMENTS = [
    (digits, dict(max_iter=20)),
    (digits, dict(solver="lbfgs", activation="logistic", max_iter=30)),
    (digits, dict(solver="sgd", activation="tanh", learning_rate="adaptive", max_iter=40)),
    (breast_cancer, dict(solver="sgd", nesterovs_momentum=False, max_iter=40)),
    (multilabel, dict(activation="identity", max_iter=40)),
]


@pytest.mark.parametrize("data, params", AGREEMENTS, ids=lambda v: getattr(v, "__name__", None) or repr(v))
def test_held_out_scores_agree(data, params):
    X_train, X_test, y_train, y_test = data()
    means = {}
    for cls in pair("MLPClassifier"):
        means[cls] = np.mean([fit_quietly(cls(random_state=seed, **params), X_train, y_train).score(X_test, y_test)
                              for seed in (0, 1, 2)])
    allowed = 0.02 if params.get("activation") in ("logistic", "identity") else 0.01
    ours, theirs = means.values()
    assert abs(ours - theirs) <= allowed, means


@pytest.mark.parametrize("params", [
    dict(solver="sgd", learning_rate="adaptive", tol=100.0, n_iter_no_change=1),  # the rate decays between calls
    dict(solver="sgd", learning_rate="invscaling", learning_rate_init=0.5),
    dict(solver="adam", beta_1=0.7),
], ids=["adaptive", "invscaling", "adam"])
def test_partial_fit_steps_are_sklearns(params):
    name, X, y, _ = small_tasks()["multiclass"]
    settings = dict(hidden_layer_sizes=(6,), shuffle=False, batch_size=len(y), random_state=0, **params)
    ours, theirs = (cls(**settings) for cls in pair(name))
    for call in range(8):
        for model in (ours, theirs):
            model.partial_fit(X, y, classes=[0, 1, 2])
        if call == 4:  # a changed penalty counts from the next call on, on both sides
            for model in (ours, theirs):
                model.set_params(alpha=0.3)
    for mine, reference in zip(ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_):
        np.testing.assert_allclose(mine, reference, rtol=2e-3, atol=2e-5)
    np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=1e-4)
    assert (ours.n_iter_, ours.t_) == (theirs.n_iter_, theirs.t_)
