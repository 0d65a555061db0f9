"""kestrix's estimators against scikit-learn's of the same names, on the same data and settings."""

import warnings

import numpy as np
import pytest
from sklearn import neural_network
from sklearn.datasets import load_digits, make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split

import kestrix

SEEDS = (0, 1, 2)


def digits():
    X, y = load_digits(return_X_y=True)
    return train_test_split(X / 16.0, y, test_size=0.25, random_state=0, stratify=y)


def twenty_classes():
    X, y = make_classification(n_samples=4000, n_features=40, n_informative=30, n_classes=20,
                               n_clusters_per_class=1, class_sep=2.0, random_state=0)
    return train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)


def fit_quietly(estimator, X, y):
    # Several rows run to max_iter on purpose (scikit-learn's defaults), on both sides.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(X, y)


# (data, parameters): each row fits both estimators with the same parameters on 3 seeds.
MAPPING = [
    (digits, {}),
    (digits, dict(activation="identity")),
    (digits, dict(solver="sgd", momentum=0, learning_rate_init=0.1)),
    (digits, dict(hidden_layer_sizes=(64, 32), batch_size=50, max_iter=60)),
    (twenty_classes, {}),
    (twenty_classes, dict(alpha=1e-2, batch_size=64, learning_rate_init=0.002)),
]


@pytest.mark.parametrize("data, params", MAPPING, ids=lambda v: getattr(v, "__name__", None) or repr(v))
def test_classifier_matches_sklearn(data, params):
    X_train, X_test, y_train, y_test = data()
    accuracy = {}
    for side, cls in (("kestrix", kestrix.MLPClassifier), ("sklearn", neural_network.MLPClassifier)):
        scores = []
        for seed in SEEDS:
            model = fit_quietly(cls(random_state=seed, **params), X_train, y_train)
            scores.append(model.score(X_test, y_test))
            proba = model.predict_proba(X_test)
        accuracy[side] = np.mean(scores)
        if side == "kestrix":
            ours = model
        else:
            theirs = model
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    assert [c.shape for c in ours.coefs_] == [c.shape for c in theirs.coefs_]
    assert [b.shape for b in ours.intercepts_] == [b.shape for b in theirs.intercepts_]
    assert (ours.n_layers_, ours.n_outputs_, proba.shape) == (theirs.n_layers_, theirs.n_outputs_, proba.shape)
    assert abs(accuracy["kestrix"] - accuracy["sklearn"]) <= 0.01, accuracy


def first_epoch_then_full_batch_step(cls, params, X, y, **fit_args):
    """Fits one epoch with kestrix, copies the weights into scikit-learn's estimator, then
    takes one full-batch SGD step on each side: the same step if the mapping is right."""
    ours = cls[0](solver="sgd", momentum=0, batch_size=len(X), random_state=0, **params)
    theirs = cls[1](solver="sgd", momentum=0, batch_size=len(X), random_state=0, **params)
    ours.partial_fit(X, y, **fit_args)
    theirs.partial_fit(X, y, **fit_args)
    for target, source in zip(theirs.coefs_ + theirs.intercepts_, ours.coefs_ + ours.intercepts_):
        target[...] = source  # in place: scikit-learn's optimizer holds these arrays
    start_biases = [b.copy() for b in ours.intercepts_]
    ours.partial_fit(X, y)
    theirs.partial_fit(X, y)
    return ours, theirs, start_biases


@pytest.mark.parametrize(
    "estimators, gradient_scale",
    [((kestrix.MLPClassifier, neural_network.MLPClassifier), 1.0),
     ((kestrix.MLPRegressor, neural_network.MLPRegressor), 2.0)],
    ids=["classifier", "regressor"],
)
def test_alpha_and_learning_rate_give_sklearn_step(estimators, gradient_scale):
    if estimators[0] is kestrix.MLPClassifier:
        X, y = make_classification(n_samples=60, n_features=5, n_informative=4, n_redundant=0,
                                   n_classes=3, random_state=0)
        fit_args = dict(classes=[0, 1, 2])
    else:
        X, y = make_regression(n_samples=60, n_features=5, n_targets=2, noise=0.1, random_state=0)
        y = y / y.std()
        fit_args = {}
    alpha, lr = 3.0, 0.05
    params = dict(hidden_layer_sizes=(7,), alpha=alpha, learning_rate_init=lr)
    ours, theirs, start_biases = first_epoch_then_full_batch_step(estimators, params, X, y, **fit_args)
    for mine, sk in zip(ours.coefs_, theirs.coefs_):
        np.testing.assert_allclose(mine, sk, rtol=2e-4, atol=2e-6)
    # The engine penalises the biases too: l2 * b, with l2 = gradient_scale * alpha / batch size,
    # taken with the engine's learning rate, lr / gradient_scale.
    l2, core_lr = gradient_scale * alpha / len(X), lr / gradient_scale
    for mine, sk, before in zip(ours.intercepts_, theirs.intercepts_, start_biases):
        np.testing.assert_allclose(mine, sk - core_lr * l2 * before, rtol=2e-4, atol=2e-6)
