"""The engine's NumPy statement (numpy_engine.py beside this file) against the native engine: the same
contract, so the same results to float32's precision from the same weights."""

import numpy as np
import pytest
from scipy import sparse

import numpy_engine as reference

engine = pytest.importorskip("kestrix._engine")

# (hidden, output, loss, outputs)
CASES = [
    ("relu", "softmax", "log_loss", 3),
    ("tanh", "logistic", "binary_log_loss", 2),
    ("logistic", "logistic", "binary_log_loss", 1),
    ("leaky_relu", "identity", "squared_error", 2),
    ("identity", "exp", "poisson", 1),
]


def problem(out, outputs, rows=40, features=6, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(rows, features)).astype(np.float32)
    if out == "softmax":
        Y = np.eye(outputs)[rng.randint(0, outputs, rows)]
    elif out == "logistic":
        Y = rng.randint(0, 2, (rows, outputs))
    elif out == "exp":
        Y = rng.poisson(1.5, (rows, outputs))
    else:
        Y = rng.normal(size=(rows, outputs))
    units = [features, 7, 5, outputs]
    coefs = [rng.uniform(-0.5, 0.5, (a, b)).astype(np.float32) for a, b in zip(units[:-1], units[1:])]
    intercepts = [rng.uniform(-0.5, 0.5, b).astype(np.float32) for b in units[1:]]
    return X, Y.astype(np.float32), coefs, intercepts, rng.randint(1, 4, rows).astype(np.float32)


def both(module, case):
    hidden, out, loss, outputs = case
    X, Y, coefs, intercepts, w = problem(out, outputs)
    return module.Network(coefs, intercepts, hidden, out), X, Y, w


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[0]}-{c[1]}")
def test_loss_and_gradient_and_predict_agree(case):
    loss = case[2]
    (ours, X, Y, w), (native, *_) = both(reference, case), both(engine, case)
    csr = sparse.csr_matrix(X * (X > 0.3))
    for rows, native_rows in ((X, X), (reference.CSR(csr.data, csr.indices, csr.indptr, X.shape[1]),
                                       engine.CSR(csr.data.astype(np.float32), csr.indices, csr.indptr.astype(np.int64), X.shape[1]))):
        np.testing.assert_allclose(ours.predict(rows), native.predict(native_rows), rtol=1e-5, atol=1e-6)
        for weights in (None, w):
            mine, theirs = ours.loss_and_gradient(rows, Y, weights, 0.3, loss), native.loss_and_gradient(native_rows, Y, weights, 0.3, loss)
            assert mine[0] == pytest.approx(theirs[0], rel=1e-5)
            for a, b in zip(mine[1] + mine[2], theirs[1] + theirs[2]):
                np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6)


TRAINER = dict(solver="sgd", loss="log_loss", learning_rate_init=0.05, learning_rate="adaptive", power_t=0.5,
               momentum=0.9, nesterovs_momentum=True, beta_1=0.9, beta_2=0.999, epsilon=1e-8, alpha=1e-3,
               batch_size=16, shuffle=False, seed=3, tol=1e-2, n_iter_no_change=2, score="accuracy")


@pytest.mark.parametrize("options", [{}, dict(solver="adam", beta_1=0.6), dict(learning_rate="invscaling", nesterovs_momentum=False)],
                         ids=["sgd-adaptive", "adam", "sgd-invscaling"])
def test_trainer_runs_agree(options):
    case = CASES[0]
    (ours, X, Y, w), (native, *_) = both(reference, case), both(engine, case)
    X_val, Y_val = X[:10] + 0.1, Y[:10]
    runs = []
    for module, network in ((reference, ours), (engine, native)):
        trainer = module.Trainer(network, **{**TRAINER, **options})
        lines = []
        result = trainer.run(X, Y, w, X_val, Y_val, None, 30, False, lambda report: lines.extend(report["lines"]))
        runs.append((trainer, network, result, lines))
    (mine, net, result, lines), (theirs, native_net, native_result, native_lines) = runs
    assert result == native_result
    assert [line.split("=")[0] for line in lines] == [line.split("=")[0] for line in native_lines]
    np.testing.assert_allclose(mine.loss_curve, theirs.loss_curve, rtol=1e-4)
    np.testing.assert_allclose(mine.validation_scores, theirs.validation_scores)
    assert (mine.n_iter, mine.t, mine.no_improvement_count) == (theirs.n_iter, theirs.t, theirs.no_improvement_count)
    assert mine.current_learning_rate == pytest.approx(theirs.current_learning_rate, rel=1e-6)
    for a, b in zip(net.coefs + net.intercepts, native_net.coefs + native_net.intercepts):
        np.testing.assert_allclose(a, b, rtol=1e-3, atol=1e-5)


@pytest.mark.parametrize("as_input", [np.asarray, sparse.csr_matrix], ids=["dense", "csr"])
def test_estimators_on_the_numpy_engine_fit_as_on_the_native_one(monkeypatch, as_input):
    # The estimators' own logic over another statement of the engine's contract.
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    from kestrix import MLPClassifier, _multilayer_perceptron

    X, Y, *_ = problem("softmax", 3, rows=60)
    X, y = as_input(X * (X > 0)), Y.argmax(axis=1)
    params = dict(hidden_layer_sizes=(8,), solver="sgd", shuffle=False, batch_size=20, max_iter=10, random_state=0,
                  early_stopping=True, validation_fraction=0.2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        native = MLPClassifier(**params).fit(X, y)
        with monkeypatch.context() as patch:
            patch.setattr(_multilayer_perceptron, "engine", reference)
            ours = MLPClassifier(**params).fit(X, y)
            assert isinstance(ours._network, reference.Network)
            proba = ours.predict_proba(X)
    np.testing.assert_allclose(proba, native.predict_proba(X), rtol=1e-4, atol=1e-6)
    assert ours.validation_scores_ == native.validation_scores_
