"""kestrix.MLPClassifier and MLPRegressor: what scikit-learn's checks do not cover."""

import inspect
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn import neural_network
from sklearn.base import clone
from sklearn.datasets import load_iris, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state

import kestrix
import kestrix_core
from kestrix import MLPClassifier, MLPRegressor


@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def quiet_fit(estimator, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(X, y)


def small(cls=MLPClassifier, **params):
    return cls(**{"hidden_layer_sizes": (16,), "max_iter": 30, "random_state": 0, **params})


@pytest.mark.parametrize("cls", [MLPClassifier, MLPRegressor])
def test_signature_is_sklearns(cls):
    ours = inspect.signature(cls).parameters
    theirs = inspect.signature(getattr(neural_network, cls.__name__)).parameters
    def described(parameters):
        return [(p.name, p.default, p.kind) for p in parameters.values()]

    assert described(ours) == described(theirs)
    assert "Parameters\n    ----------" in cls.__doc__ and "alpha / batch_size" in cls.__doc__
    for method in ("fit", "partial_fit", "predict"):
        assert "Returns\n        -------" in getattr(cls, method).__doc__


@pytest.mark.parametrize(
    "params, named",
    [
        (dict(activation="tanh"), "among .*'leaky_relu'"),
        (dict(solver="lbfgs"), "among .*'sgd'"),
        (dict(shuffle=False), "shuffle=True"),
        (dict(learning_rate="adaptive"), "learning_rate='constant'"),
        (dict(solver="sgd"), "momentum=0"),
        (dict(beta_2=0.99), "beta_2=0.999"),
        (dict(alpha=-1.0), "'alpha' parameter"),
        (dict(hidden_layer_sizes=(8, 0)), "hidden_layer_sizes must be > 0"),
        (dict(max_iter=-1), "'max_iter' parameter"),
    ],
)
def test_settings_the_engine_cannot_run_are_refused(iris, params, named):
    X, y = iris
    with pytest.raises(ValueError, match=named.replace("(", r"\(")):
        MLPClassifier(**params).fit(X, y)


def test_regressor_refuses_poisson():
    with pytest.raises(ValueError, match="'squared_error'"):
        MLPRegressor(loss="poisson").fit(np.ones((4, 2)), np.ones(4))


@pytest.mark.parametrize(
    "X, y, message",
    [
        (np.ones((6, 2, 2)), np.arange(6) % 2, "Found array with dim 3"),
        (np.array([["a", "b"]] * 6), np.arange(6) % 2, "could not convert string to float"),
        (np.array([[np.nan, 1.0]] * 6), np.arange(6) % 2, "Input X contains NaN"),
        (np.ones((6, 2)), np.arange(5) % 2, "inconsistent numbers of samples"),
        (np.ones((6, 2)), np.linspace(0, 1, 6), "Unknown label type"),
    ],
    ids=["3-D", "strings", "NaN", "mismatched y", "continuous y"],
)
def test_bad_input_gets_sklearns_message_before_the_engine(X, y, message):
    with pytest.raises(ValueError, match=message):
        MLPClassifier().fit(X, y)


def test_same_seed_same_bits_other_seed_other_bits(iris):
    X, y = iris
    first, again, other = (quiet_fit(small(random_state=seed), X, y) for seed in (3, 3, 4))
    for a, b in zip(first.coefs_ + first.intercepts_, again.coefs_ + again.intercepts_):
        np.testing.assert_array_equal(a, b)
    assert first.loss_curve_ == again.loss_curve_
    assert not np.array_equal(first.coefs_[0], other.coefs_[0])
    # A RandomState instance is consumed like scikit-learn's: the same state, the same fit.
    a, b = (quiet_fit(small(random_state=np.random.RandomState(5)), X, y) for _ in range(2))
    np.testing.assert_array_equal(a.coefs_[0], b.coefs_[0])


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
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(X))


def test_binary_proba_has_two_columns_and_log_proba_does_not_underflow(iris):
    X, y = iris
    model = quiet_fit(small(max_iter=200), X, y == 0)
    assert model.predict_proba(X).shape == (len(X), 2)
    log_proba = model.predict_log_proba(X * 1000)  # far from the boundary: some probabilities round to 0
    assert np.isfinite(log_proba).all() and (np.exp(log_proba) == 0).any()


def test_feature_names_from_a_dataframe(iris):
    X, y = iris
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = quiet_fit(small(), frame, y)
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c", "d"])
    with pytest.warns(UserWarning, match="feature names"):
        model.predict(X)


def test_model_is_the_engine_network(iris):
    X, y = iris
    model = quiet_fit(small(activation="leaky_relu"), X, y)
    assert isinstance(model.model_, kestrix_core.Model)
    logits = model.model_.predict(X.astype(np.float32))
    np.testing.assert_allclose(model.predict_log_proba(X), logits - np.log(np.exp(logits).sum(axis=1, keepdims=True)),
                               rtol=1e-5, atol=1e-5)
    assert "LeakyReLULayer" in repr(model.model_)


def test_stopping_rule_and_convergence_warning(iris):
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


def test_loss_is_sklearns_objective(iris):
    X, y = iris
    alpha = 0.5
    model = quiet_fit(small(alpha=alpha, batch_size=50), X, y)
    log_proba = model.predict_log_proba(X)
    data_loss = -log_proba[np.arange(len(y)), y].mean()
    penalty = 0.5 * alpha * sum((w.astype(np.float64) ** 2).sum() for w in model.coefs_) * 3 / len(X)
    assert model.loss_ == pytest.approx(data_loss + penalty, rel=1e-5)


def test_early_stopping_restores_the_best_epoch(iris):
    X, y = iris
    model = quiet_fit(small(early_stopping=True, validation_fraction=0.2, max_iter=100, random_state=7), X, y)
    assert model.best_loss_ is None and len(model.validation_scores_) == model.n_iter_
    assert model.best_validation_score_ == max(model.validation_scores_)
    # The held-out rows, drawn as fit draws them: the network's seed first, then the split.
    state = check_random_state(7)
    state.randint(0, 2**32, dtype=np.int64)
    _, val = train_test_split(np.arange(len(X)), random_state=state, test_size=0.2, stratify=y)
    assert model.score(X[val], y[val]) == model.best_validation_score_
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping"):
        model.partial_fit(X, y)


def test_partial_fit(iris):
    X, y = iris
    model = MLPClassifier(hidden_layer_sizes=(16,), random_state=0)
    with pytest.raises(ValueError, match="classes must be passed on the first call"):
        model.partial_fit(X, y)
    model.partial_fit(X[y < 2], y[y < 2], classes=[0, 1, 2])
    np.testing.assert_array_equal(model.classes_, [0, 1, 2])
    for _ in range(3):
        model.partial_fit(X, y)
    assert (model.n_iter_, model.t_, len(model.loss_curve_)) == (1, 100 + 3 * 150, 4)
    with pytest.raises(ValueError, match="classes not in `self.classes_`"):
        model.partial_fit(X, y + 1)


def test_warm_start_continues(iris):
    X, y = iris
    model = quiet_fit(small(warm_start=True, max_iter=5), X, y)
    first_curve = list(model.loss_curve_)
    quiet_fit(model, X, y)
    assert len(model.loss_curve_) == 10 and model.loss_curve_[:5] == first_curve
    assert model.loss_curve_[-1] < first_curve[-1]
    with pytest.raises(ValueError, match="same classes"):
        model.fit(X[y < 2], y[y < 2])


def test_regressor_multi_output():
    X, Y = make_regression(n_samples=300, n_features=6, n_targets=3, noise=0.1, random_state=0)
    Y = Y / Y.std(axis=0)
    model = quiet_fit(MLPRegressor(hidden_layer_sizes=(32,), max_iter=300, random_state=0), X, Y)
    assert model.predict(X).shape == (300, 3) and model.n_outputs_ == 3 and model.out_activation_ == "identity"
    assert model.score(X, Y) > 0.95
    single = quiet_fit(MLPRegressor(hidden_layer_sizes=(32,), max_iter=300, random_state=0), X, Y[:, 0])
    assert single.predict(X).shape == (300,)
    # loss_ is scikit-learn's: half the mean squared error, plus the penalty.
    residual = ((single.predict(X) - Y[:, 0]) ** 2).mean() / 2
    assert single.loss_ == pytest.approx(residual, rel=1e-2)


def test_pickle_predicts_and_trains_on_like_the_original(iris):
    X, y = iris
    model = quiet_fit(small(), X, y)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    # Adam's moments and the network travel together: the next epoch is the same bits.
    model.partial_fit(X, y)
    restored.partial_fit(X, y)
    np.testing.assert_array_equal(restored.coefs_[0], model.coefs_[0])


def test_clone_pipeline_cross_validation_and_grid_search(iris):
    X, y = iris
    model = quiet_fit(small(alpha=0.01), X, y)
    twin = clone(model)
    assert twin.get_params() == model.get_params() and not hasattr(twin, "model_")
    pipeline = make_pipeline(StandardScaler(), small(max_iter=200))
    scores = quiet_cross_val_score(pipeline, X, y)
    assert scores.shape == (3,) and scores.mean() > 0.85
    grid = {"mlpclassifier__alpha": [1e-4, 1e-1], "mlpclassifier__activation": ["relu", "identity"]}
    grid = GridSearchCV(pipeline, grid, cv=3, n_jobs=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        grid.fit(X, y)
    assert len(grid.cv_results_["mean_test_score"]) == 4 and grid.best_score_ > 0.85
    assert isinstance(grid.best_estimator_[-1].model_, kestrix_core.Model)


def quiet_cross_val_score(estimator, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return cross_val_score(estimator, X, y, cv=3)


def test_verbose_shows_a_progress_bar(iris, capsys):
    X, y = iris
    quiet_fit(small(verbose=True, max_iter=4, early_stopping=True), X, y)
    err = capsys.readouterr().err
    assert "MLPClassifier" in err and "4/4" in err and "loss=" in err and "val=" in err
    quiet_fit(small(verbose=False, max_iter=4), X, y)
    assert capsys.readouterr().err == ""


def test_package_exports():
    assert kestrix.__all__ == ["MLPClassifier", "MLPRegressor", "__version__"]
    assert kestrix.__version__ == kestrix_core.__version__
