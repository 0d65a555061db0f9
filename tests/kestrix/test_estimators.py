"""kestrix.MLPClassifier and MLPRegressor: what scikit-learn's checks do not cover."""

import copy
import inspect
import os
import pickle
import signal
import threading
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn import neural_network
from sklearn.base import clone
from sklearn.datasets import load_iris, make_multilabel_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state

import kestrix
import kestrix_core
from kestrix import MLPClassifier, MLPRegressor
from kestrix._base import initial_parameters


@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def quiet_fit(estimator, X, y, **fit_args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(X, y, **fit_args)


def small(cls=MLPClassifier, **params):
    return cls(**{"hidden_layer_sizes": (16,), "max_iter": 30, "random_state": 0, **params})


def forward64(model, X):
    """The network's outputs from coefs_ and intercepts_, in float64 (relu hidden layers)."""
    a = np.asarray(X, dtype=np.float64)
    for i, (W, b) in enumerate(zip(model.coefs_, model.intercepts_)):
        a = a @ W.astype(np.float64) + b
        if i < len(model.coefs_) - 1:
            a = np.maximum(a, 0)
    return a


@pytest.mark.parametrize("cls", [MLPClassifier, MLPRegressor])
def test_signature_is_sklearns(cls):
    ours = inspect.signature(cls).parameters
    theirs = inspect.signature(getattr(neural_network, cls.__name__)).parameters

    def described(parameters):
        return [(p.name, p.default, p.kind) for p in parameters.values()]

    assert described(ours) == described(theirs)
    # (cleaned as help() shows them: CPython 3.13 strips the indentation when it compiles them)
    assert "Parameters\n----------" in inspect.getdoc(cls)
    for method in ("fit", "partial_fit", "predict"):
        assert "Returns\n-------" in inspect.getdoc(getattr(cls, method))


@pytest.mark.parametrize(
    "X, y, params, message",
    [
        (np.ones((6, 2, 2)), np.arange(6) % 2, {}, "Found array with dim 3"),
        (np.array([["a", "b"]] * 6), np.arange(6) % 2, {}, "could not convert string to float"),
        (np.array([[np.nan, 1.0]] * 6), np.arange(6) % 2, {}, "Input X contains NaN"),
        (np.ones((6, 2)), np.arange(5) % 2, {}, "inconsistent numbers of samples"),
        (np.ones((6, 2)), np.linspace(0, 1, 6), {}, "Unknown label type"),
        (np.ones((6, 2)), np.arange(6) % 2, dict(alpha=-1.0), "'alpha' parameter"),
        (np.ones((6, 2)), np.arange(6) % 2, dict(activation="softplus"), "'activation' parameter"),
        (np.ones((6, 2)), np.arange(6) % 2, dict(hidden_layer_sizes=(8, 0)), r"hidden_layer_sizes must be > 0, got \[8, 0\]"),
        (np.ones((6, 2)), np.zeros(6), dict(early_stopping=True, validation_fraction=0.1), "validation set is too small"),
    ],
    ids=["3-D", "strings", "NaN", "mismatched y", "continuous y", "alpha", "activation", "zero units", "tiny validation"],
)
def test_bad_input_gets_sklearns_message(X, y, params, message):
    for cls in (MLPClassifier, neural_network.MLPClassifier):
        with pytest.raises(ValueError, match=message):
            cls(max_iter=5, **params).fit(X, y)


@pytest.mark.parametrize("fit_with", ["dense", "csr"])
def test_values_beyond_float32_are_refused_in_fit_and_predict(fit_with):
    X = np.random.RandomState(0).normal(size=(20, 4))
    y = np.arange(20) % 2
    big = X.copy()
    big[3, 2] = 1e39  # finite in float64, inf in float32
    as_input = sparse.csr_matrix if fit_with == "csr" else np.asarray
    for model in (MLPClassifier(max_iter=5), MLPRegressor(max_iter=5)):
        with pytest.raises(ValueError, match=r"X column 2 holds 1e\+39, beyond float32's range \(±3.402823e\+38\)"):
            model.fit(as_input(big), y)
        quiet_fit(model, as_input(X), y)
        with pytest.raises(ValueError, match="X column 2 holds"):
            model.predict(as_input(big))
    with pytest.raises(ValueError, match="y column 0 holds -1e"):
        MLPRegressor().fit(X, np.where(y, -1e39, 0.0))


# Settings and weights that float32 cannot hold: a message naming them, not one about the
# data after the fit has turned them into inf.
@pytest.mark.parametrize(
    "params, fit_args, error, message",
    [
        (dict(alpha=1e40), {}, ValueError, r"alpha=1e\+40 is beyond float32's range"),
        ({}, dict(sample_weight=np.full(40, 1e39)), ValueError, r"sample_weight\[0\] = 1e\+39 is beyond float32's range"),
        (dict(hidden_layer_sizes=(7.5,)), {}, TypeError, "hidden_layer_sizes must hold whole numbers of units, got 7.5"),
    ],
    ids=["alpha", "sample_weight", "fractional units"],
)
def test_what_float32_or_the_network_cannot_take_is_refused(params, fit_args, error, message):
    X = np.random.RandomState(0).normal(size=(40, 3))
    y = np.arange(40) % 2
    with pytest.raises(error, match=message):
        MLPClassifier(max_iter=5, **params).fit(X, y, **fit_args)


def test_early_stopping_refuses_validation_rows_that_all_weigh_nothing():
    # Scored by nothing, every epoch's score would be NaN and the fit would quietly hand back
    # its first weights; scikit-learn's scoring refuses such weights in these words.
    X, y = load_iris(return_X_y=True)
    weights = (np.random.RandomState(0).rand(150) > 0.7).astype(float)
    params = dict(max_iter=5, early_stopping=True, validation_fraction=0.02, random_state=2)
    for cls in (MLPClassifier, neural_network.MLPClassifier):
        with pytest.raises(ValueError, match="Sample weights must contain at least one non-zero number"):
            quiet_fit(cls(**params), X, y, sample_weight=weights)


def test_settings_float32_rounds_away_or_counts_beyond_32_bits_still_train(iris):
    X, y = iris
    theirs = quiet_fit(neural_network.MLPClassifier(max_iter=2**31, tol=10, random_state=0), X, y)
    ours = quiet_fit(MLPClassifier(max_iter=2**31, tol=10, random_state=0), X, y)
    assert ours.n_iter_ == theirs.n_iter_  # stops by the rule, as scikit-learn's does
    assert quiet_fit(MLPClassifier(max_iter=4, n_iter_no_change=2**31), X, y).n_iter_ == 4
    tiny = quiet_fit(MLPClassifier(max_iter=20, epsilon=1e-300, random_state=0), X, y)
    assert all(np.isfinite(w).all() for w in tiny.coefs_) and tiny.score(X, y) > 0.6


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_outputs_follow_the_dtype_of_x(iris, dtype):
    X, y = iris
    regressor = quiet_fit(small(MLPRegressor), X.astype(dtype), y.astype(dtype))
    classifier = quiet_fit(small(), X.astype(dtype), y)
    sk = quiet_fit(neural_network.MLPRegressor(max_iter=5), X.astype(dtype), y.astype(dtype))
    assert regressor.predict(X.astype(dtype)).dtype == sk.predict(X.astype(dtype)).dtype == dtype
    assert classifier.predict_proba(X.astype(dtype)).dtype == dtype
    assert classifier.predict_log_proba(X.astype(dtype)).dtype == dtype


def test_same_seed_same_bits_other_seed_other_bits(iris):
    X, y = iris
    for solver in ("adam", "sgd", "lbfgs"):
        first, again, other = (quiet_fit(small(solver=solver, random_state=seed), X, y) for seed in (3, 3, 4))
        for a, b in zip(first.coefs_ + first.intercepts_, again.coefs_ + again.intercepts_):
            np.testing.assert_array_equal(a, b)
        assert not np.array_equal(first.coefs_[0], other.coefs_[0])
    # A RandomState instance is consumed like scikit-learn's: the same state, the same fit.
    a, b = (quiet_fit(small(random_state=np.random.RandomState(5)), X, y) for _ in range(2))
    np.testing.assert_array_equal(a.coefs_[0], b.coefs_[0])


@pytest.mark.parametrize("activation", ["relu", "logistic"])
def test_initial_network_is_sklearns(activation):
    # scikit-learn's own draw, layer by layer from one RandomState: weights, then biases.
    units = [5, 7, 3, 2]
    reference = neural_network.MLPClassifier(activation=activation)
    reference._random_state = check_random_state(11)
    expected = [reference._init_coef(i, o, np.float64) for i, o in zip(units[:-1], units[1:])]
    coefs, intercepts = initial_parameters(check_random_state(11), units, activation)
    for (W, b), ours_W, ours_b in zip(expected, coefs, intercepts):
        np.testing.assert_array_equal(ours_W, W.astype(np.float32))
        np.testing.assert_array_equal(ours_b, b.astype(np.float32))


@pytest.mark.parametrize("labels", [
    lambda y: y,
    lambda y: np.array(["setosa", "versicolor", "virginica"])[y],
    lambda y: pd.Series(np.array([10, 20, 30])[y], name="species"),
], ids=["ints", "strings", "Series"])
def test_any_label_type(iris, labels):
    X, y = iris
    target = labels(y)
    model = quiet_fit(small(max_iter=200, learning_rate_init=0.01), X, target)
    np.testing.assert_array_equal(model.classes_, np.unique(np.asarray(target)))
    assert set(model.predict(X)) <= set(model.classes_)
    assert model.score(X, target) > 0.9
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(X))


def output_cases():
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    X_ml, Y_ml = make_multilabel_classification(n_samples=120, n_features=6, n_classes=4, random_state=0)
    X_r, y_r = make_regression(n_samples=120, n_features=4, n_targets=2, random_state=0)
    counts = np.random.RandomState(0).poisson(np.exp(X[:, 0] / 2))
    return [
        ("binary", MLPClassifier, {}, X, y == 0, "logistic", 1),
        ("multiclass", MLPClassifier, {}, X, y, "softmax", 3),
        ("multilabel", MLPClassifier, {}, X_ml, Y_ml, "logistic", 4),
        ("regression", MLPRegressor, {}, X_r, y_r / y_r.std(), "identity", 2),
        ("poisson", MLPRegressor, dict(loss="poisson"), X, counts, "exp", 1),
    ]


@pytest.mark.parametrize("solver", ["adam", "lbfgs"])
@pytest.mark.parametrize("case", output_cases(), ids=lambda case: case[0])
def test_output_layers_are_sklearns(case, solver):
    name, cls, params, X, y, out_activation, n_outputs = case
    ours = quiet_fit(cls(hidden_layer_sizes=(9,), solver=solver, max_iter=20, random_state=0, **params), X, y)
    theirs = quiet_fit(getattr(neural_network, cls.__name__)(
        hidden_layer_sizes=(9,), solver=solver, max_iter=20, random_state=0, **params), X, y)
    assert (ours.out_activation_, ours.n_outputs_) == (theirs.out_activation_, theirs.n_outputs_) == (out_activation, n_outputs)
    assert [c.shape for c in ours.coefs_] == [c.shape for c in theirs.coefs_]
    assert [b.shape for b in ours.intercepts_] == [b.shape for b in theirs.intercepts_]
    assert ours.predict(X).shape == theirs.predict(X).shape
    if cls is MLPClassifier:
        assert ours.predict_proba(X).shape == theirs.predict_proba(X).shape
        np.testing.assert_allclose(np.exp(ours.predict_log_proba(X)), ours.predict_proba(X), rtol=1e-5, atol=1e-7)
    if name == "poisson":
        assert (ours.predict(X) > 0).all()


def test_log_proba_is_finite_where_proba_rounds_to_zero(iris):
    X, y = iris
    for target in (y == 0, y):
        model = quiet_fit(small(max_iter=200), X, target)
        log_proba = model.predict_log_proba(X * 1000)  # far from the boundary
        assert np.isfinite(log_proba).all() and (model.predict_proba(X * 1000) == 0).any()


def test_feature_names_from_a_dataframe(iris):
    X, y = iris
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = quiet_fit(small(), frame, y)
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c", "d"])
    with pytest.warns(UserWarning, match="feature names"):
        model.predict(X)


def test_model_is_a_kestrix_core_copy_of_the_network(iris):
    X, y = iris
    model = quiet_fit(small(activation="leaky_relu", hidden_layer_sizes=(8, 5)), X, y)
    core = model.model_
    assert isinstance(core, kestrix_core.Model) and "LeakyReLULayer" in repr(core)
    logits = core.predict(X.astype(np.float32))
    np.testing.assert_allclose(model.predict_log_proba(X), logits - np.log(np.exp(logits).sum(1, keepdims=True)),
                               rtol=1e-5, atol=1e-5)
    assert isinstance(core.to_onnx(), bytes)
    with pytest.raises(ValueError, match="no 'tanh' layer"):
        quiet_fit(small(activation="tanh"), X, y).model_


def test_edits_of_coefs_and_intercepts_reach_the_network(iris):
    X, y = iris
    model = quiet_fit(small(hidden_layer_sizes=(8, 5)), X, y)
    model.coefs_[0][:, 1] = 0
    model.intercepts_[1][...] = 0.5
    z = forward64(model, X)
    softmax = np.exp(z - z.max(1, keepdims=True))
    np.testing.assert_allclose(model.predict_proba(X), softmax / softmax.sum(1, keepdims=True), atol=1e-5)
    assert (model.coefs_[0][:, 1] == 0).all() and (model.intercepts_[1] == 0.5).all()
    model.coefs_[2] = np.zeros((5, 3))
    model.intercepts_ = [b + 0 for b in model.intercepts_[:2]] + [np.array([0.0, 5.0, 0.0])]
    assert (model.predict(X) == 1).all()
    # Wrong shapes and a changed number of layers are refused, naming the fix.
    with pytest.raises(ValueError, match=r"coefs_\[2\] must have shape \(5, 3\), got \(5, 4\)"):
        model.coefs_[2] = np.zeros((5, 4))
    with pytest.raises(ValueError, match=r"coefs_\[1\] must have shape \(8, 5\), got \(8, 6\).*hidden_layer_sizes"):
        model.coefs_ = [model.coefs_[0], np.zeros((8, 6)), model.coefs_[2]]
    with pytest.raises(ValueError, match="the network has 3 layers, got 2 arrays"):
        model.intercepts_ = model.intercepts_[:2]
    with pytest.raises(TypeError, match="length cannot change; set hidden_layer_sizes"):
        model.coefs_.append(np.zeros((3, 3)))
    # A fit goes on from the edited weights (warm start).
    model.set_params(warm_start=True, max_iter=1, learning_rate_init=1e-9)
    quiet_fit(model, X, y)
    assert (model.predict(X) == 1).all()


def test_warm_start_refuses_a_network_the_parameters_no_longer_describe(iris):
    X, y = iris
    model = quiet_fit(small(hidden_layer_sizes=(10,), warm_start=True, max_iter=3), X, y)
    before = [c.copy() for c in model.coefs_]
    for change, message in [
        (dict(hidden_layer_sizes=(7, 3)), r"hidden_layer_sizes=\(7, 3\) and the data give layers \[4, 7, 3, 3\], but the fitted network has layers \[4, 10, 3\]"),
        (dict(activation="tanh"), r"activation='tanh', but the fitted network's hidden layers use 'relu'"),
    ]:
        with pytest.raises(ValueError, match=message):
            clone_of = copy.deepcopy(model).set_params(**change)
            clone_of.fit(X, y)
        with pytest.raises(ValueError, match=message.replace("fit with warm_start", "partial_fit")):
            copy.deepcopy(model).set_params(warm_start=False, **change).partial_fit(X, y)
    for a, b in zip(before, model.coefs_):
        np.testing.assert_array_equal(a, b)
    # Without warm_start the new shape simply trains afresh.
    fresh = quiet_fit(copy.deepcopy(model).set_params(warm_start=False, hidden_layer_sizes=(7, 3)), X, y)
    assert [c.shape for c in fresh.coefs_] == [(4, 7), (7, 3), (3, 3)]


def test_partial_fit_uses_the_parameters_of_each_call(iris):
    X, y = iris
    start = MLPClassifier(hidden_layer_sizes=(16,), solver="sgd", random_state=0)
    start.partial_fit(X, y, classes=[0, 1, 2])
    runs = {}
    for change in ({}, dict(alpha=50.0), dict(batch_size=10), dict(learning_rate_init=0.1), dict(momentum=0.0)):
        model = copy.deepcopy(start).set_params(**change)
        model.partial_fit(X, y)
        runs[tuple(change)] = model.coefs_[0].copy()
    baseline = runs[()]
    for change, coefs in runs.items():
        if change:
            assert not np.array_equal(coefs, baseline), change
    # The heavy penalty shrinks the weights; a second identical call gives the same bits.
    assert np.abs(runs[("alpha",)]).sum() < np.abs(baseline).sum()
    again = copy.deepcopy(start)
    again.partial_fit(X, y)
    np.testing.assert_array_equal(again.coefs_[0], baseline)


def test_partial_fit_classes(iris):
    X, y = iris
    model = MLPClassifier(hidden_layer_sizes=(16,), random_state=0)
    with pytest.raises(ValueError, match="classes must be passed on the first call"):
        model.partial_fit(X, y)
    model.partial_fit(X[y < 2], y[y < 2], classes=[0, 1, 2])
    np.testing.assert_array_equal(model.classes_, [0, 1, 2])
    for _ in range(3):
        model.partial_fit(X, y)
    assert (model.n_iter_, model.t_, len(model.loss_curve_)) == (1, 100 + 3 * 150, 4)
    with pytest.raises(ValueError, match=r"`classes=array\(\[0, 1\]\)` is not the same as on last call"):
        model.partial_fit(X, y, classes=np.array([0, 1]))
    with pytest.raises(ValueError, match="classes not in `self.classes_`"):
        model.partial_fit(X, y + 1)
    # As scikit-learn's: lbfgs has no partial_fit at all.
    assert not hasattr(MLPClassifier(solver="lbfgs"), "partial_fit")


def test_stopping_rule_and_convergence_warnings(iris):
    X, y = iris
    # After the first epoch (which improves on an infinite best loss) none improves by tol=100:
    # the rule stops once n_iter_no_change + 1 epochs in a row have not, silently.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stopped = small(tol=100.0, n_iter_no_change=3).fit(X, y)
    assert stopped.n_iter_ == 5 and len(stopped.loss_curve_) == 5
    assert stopped.best_loss_ == min(stopped.loss_curve_) and stopped.validation_scores_ is None
    with pytest.warns(ConvergenceWarning, match=r"Maximum iterations \(5\)"):
        ran_out = small(max_iter=5).fit(X, y)
    assert ran_out.n_iter_ == 5 and ran_out.t_ == 5 * len(X)
    with pytest.warns(ConvergenceWarning, match=r"lbfgs failed to converge after 3 iteration\(s\)"):
        lbfgs = small(solver="lbfgs", max_iter=3).fit(X, y)
    assert lbfgs.n_iter_ == 3
    # 'adaptive' divides the rate by 5 each time the loss stalls, and stops below 1e-6.
    # With tol=100 every epoch after the first stalls, so both stop at the same epoch.
    adaptive = dict(solver="sgd", learning_rate="adaptive", tol=100.0, n_iter_no_change=1, max_iter=100)
    theirs = small(neural_network.MLPClassifier, **adaptive).fit(X, y)
    assert small(**adaptive).fit(X, y).n_iter_ == theirs.n_iter_ == 13


def test_lbfgs_loss_is_sklearns_objective(iris):
    X, y = iris
    alpha = 0.5
    weights = np.random.RandomState(0).randint(1, 4, len(y)).astype(float)
    model = quiet_fit(small(solver="lbfgs", alpha=alpha), X, y, sample_weight=weights)
    log_proba = model.predict_log_proba(X)
    data_loss = -np.average(log_proba[np.arange(len(y)), y], weights=weights)
    penalty = 0.5 * alpha * sum((w.astype(np.float64) ** 2).sum() for w in model.coefs_) / weights.sum()
    assert model.loss_ == pytest.approx(data_loss + penalty, rel=1e-5)


def test_early_stopping_holds_out_sklearns_rows_and_restores_the_best_epoch(iris):
    X, y = iris
    model = quiet_fit(small(early_stopping=True, validation_fraction=0.2, max_iter=100, random_state=7), X, y)
    assert model.best_loss_ is None and len(model.validation_scores_) == model.n_iter_
    assert model.best_validation_score_ == max(model.validation_scores_)
    # The held-out rows, drawn as scikit-learn draws them: the initial network first, then the split.
    state = check_random_state(7)
    initial_parameters(state, [4, 16, 3], "relu")
    _, val = train_test_split(np.arange(len(X)), random_state=state, test_size=0.2)  # 3 outputs: not stratified
    assert model.score(X[val], y[val]) == model.best_validation_score_
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping"):
        model.partial_fit(X, y)


def test_warm_start_continues(iris):
    X, y = iris
    model = quiet_fit(small(warm_start=True, max_iter=5), X, y)
    first_curve = list(model.loss_curve_)
    quiet_fit(model, X, y)
    assert len(model.loss_curve_) == 10 and model.loss_curve_[:5] == first_curve and model.n_iter_ == 5
    assert model.loss_curve_[-1] < first_curve[-1]
    with pytest.raises(ValueError, match="same classes"):
        model.fit(X[y < 2], y[y < 2])


@pytest.mark.parametrize("solver", ["lbfgs", "sgd", "adam"])
def test_integer_weights_train_as_repeated_rows(solver):
    # scikit-learn's own equivalence check, at float32's precision (see test_estimator_checks.py).
    rng = np.random.RandomState(42)
    X = rng.rand(15, 30)
    y = rng.randint(0, 3, size=15)
    sw = rng.randint(0, 5, size=15)
    params = dict(solver=solver, max_iter=100, random_state=0, shuffle=False)
    for cls, target, method in ((MLPClassifier, y, "predict_proba"), (MLPRegressor, y / 2.0, "predict")):
        weighted = quiet_fit(cls(**params), X, target, sample_weight=sw)
        repeated = quiet_fit(cls(**params), X.repeat(sw, axis=0), target.repeat(sw))
        np.testing.assert_allclose(getattr(weighted, method)(X), getattr(repeated, method)(X), rtol=2e-3, atol=1e-5)


def test_sparse_x_trains_without_a_dense_copy():
    rng = np.random.RandomState(0)
    # 20 000 × 30 000 at 0.1 %: 30 values a row (scipy's sparse.random takes half a minute).
    indptr = np.arange(0, 20_000 * 30 + 1, 30)
    X = sparse.csr_matrix((rng.rand(20_000 * 30), rng.randint(0, 30_000, 20_000 * 30), indptr), shape=(20_000, 30_000))
    y = rng.randint(0, 2, 20_000)
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=1, random_state=0)
    tracemalloc.start()
    try:
        quiet_fit(model, X, y)
        model.predict_proba(X)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 200 * 2**20, f"{peak / 2**20:.0f} MiB traced (the dense matrix is 2.4 GB)"
    # Sparse and dense rows give the same network.
    small_X = X[:300, :50].tocsc()
    a = quiet_fit(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0), small_X, y[:300])
    b = quiet_fit(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0), small_X.toarray(), y[:300])
    np.testing.assert_allclose(a.coefs_[0], b.coefs_[0], rtol=1e-4, atol=1e-6)


def test_verbose_prints_sklearns_lines_and_progress_bar_shows_epochs(iris, capsys):
    X, y = iris
    params = dict(hidden_layer_sizes=(16,), solver="sgd", learning_rate="adaptive", tol=100.0,
                  n_iter_no_change=1, max_iter=4, random_state=0, verbose=True, early_stopping=True)
    printed = {}
    for cls in (MLPClassifier, neural_network.MLPClassifier):
        quiet_fit(cls(**params), X, y)
        printed[cls.__module__] = [line.split("=")[0] for line in capsys.readouterr().out.splitlines()]
    assert printed["kestrix._multilayer_perceptron"] == printed["sklearn.neural_network._multilayer_perceptron"]
    assert any(line.startswith("Validation score did not improve more than tol") for line in printed["kestrix._multilayer_perceptron"])
    with kestrix.progress_bar():
        quiet_fit(small(max_iter=4, early_stopping=True), X, y)
    captured = capsys.readouterr()
    assert "MLPClassifier" in captured.err and "4/4" in captured.err and "val=" in captured.err
    assert captured.out == ""
    quiet_fit(small(max_iter=4), X, y)
    assert capsys.readouterr() == ("", "")


def test_ctrl_c_stops_the_fit_as_sklearn_does():
    rng = np.random.RandomState(0)
    X, y = rng.normal(size=(2000, 20)), rng.randint(0, 3, 2000)
    model = MLPClassifier(hidden_layer_sizes=(64,), max_iter=100_000, tol=0, n_iter_no_change=np.inf, random_state=0)
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.warns(UserWarning, match="Training interrupted by user."):
            model.fit(X, y)
    finally:
        timer.cancel()
    assert 0 < model.n_iter_ < 100_000 and len(model.loss_curve_) == model.n_iter_
    assert all(np.isfinite(w).all() for w in model.coefs_) and model.predict(X).shape == (2000,)


def test_pickle_deepcopy_and_clone(iris):
    X, y = iris
    model = quiet_fit(small(), X, y)
    for restored in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
        # The copy is independent: editing it leaves the original alone.
        restored.coefs_[0][...] = 0
        assert model.coefs_[0].any()
    # Optimizer state and the network travel together: the next epoch is the same bits.
    restored = pickle.loads(pickle.dumps(model))
    model.partial_fit(X, y)
    restored.partial_fit(X, y)
    np.testing.assert_array_equal(restored.coefs_[0], model.coefs_[0])
    twin = clone(model)
    assert twin.get_params() == model.get_params() and not hasattr(twin, "coefs_")


def test_pipeline_cross_validation_scores_as_sklearns(iris):
    X, y = iris
    scores = {}
    for cls in (MLPClassifier, neural_network.MLPClassifier):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            scores[cls] = cross_val_score(make_pipeline(StandardScaler(), small(cls, max_iter=200)), X, y, cv=3)
    np.testing.assert_allclose(scores[MLPClassifier], scores[neural_network.MLPClassifier], atol=0.02)


GRID = {"activation": ["identity", "logistic", "tanh", "relu"], "solver": ["lbfgs", "sgd", "adam"],
        "learning_rate": ["constant", "invscaling", "adaptive"]}


def grid_search(X, y, n_jobs):
    grid = GridSearchCV(MLPClassifier(hidden_layer_sizes=(8,), max_iter=15, random_state=0), GRID,
                        cv=2, n_jobs=n_jobs, error_score="raise")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return grid.fit(X, y)


def test_grid_search_runs_every_setting_in_processes_and_on_dask(iris):
    X, y = iris
    grid = grid_search(X, y, n_jobs=-1)
    scores = grid.cv_results_["mean_test_score"]
    assert len(scores) == 36 and np.isfinite(scores).all() and grid.best_score_ > 0.8
    distributed = pytest.importorskip("distributed")
    import joblib

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with joblib.parallel_backend("dask"):
            on_dask = grid_search(X, y, n_jobs=-1)
    np.testing.assert_array_equal(on_dask.cv_results_["mean_test_score"], scores)


def test_package_exports():
    assert kestrix.__all__ == ["MLPClassifier", "MLPRegressor", "progress_bar", "__version__"]
    assert kestrix.__version__ == kestrix_core.__version__
