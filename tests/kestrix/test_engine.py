"""kestrix._engine: the network's passes and the trainer's steps against scikit-learn's own
code run from the same weights (float32 against float64, so within float32 tolerance)."""

import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.neural_network import MLPRegressor

from kestrix import _engine as engine

HIDDEN = ["identity", "logistic", "tanh", "relu"]
# (output activation, loss, outputs)
OUTPUTS = [
    ("identity", "squared_error", 3),
    ("softmax", "log_loss", 3),
    ("logistic", "binary_log_loss", 3),
    ("logistic", "log_loss", 1),
    ("exp", "poisson", 2),
]


def problem(rng, out, loss, outputs, rows=37, features=5, sizes=(7, 6)):
    """Data, targets and weights for a network of the given output layer."""
    X = rng.normal(size=(rows, features))
    if out == "softmax":
        Y = np.eye(outputs)[rng.integers(0, outputs, rows)]
    elif out == "logistic":
        Y = (rng.random((rows, outputs)) < 0.5).astype(float)
    elif out == "exp":
        Y = rng.poisson(2.0, size=(rows, outputs)).astype(float)
    else:
        Y = rng.normal(size=(rows, outputs))
    units = [features, *sizes, outputs]
    coefs = [rng.normal(size=(a, b)) * 0.5 for a, b in zip(units[:-1], units[1:])]
    intercepts = [rng.normal(size=b) * 0.5 for b in units[1:]]
    return X, Y, coefs, intercepts


def sklearn_model(hidden, out, loss, coefs, intercepts, alpha):
    """A scikit-learn MLP set up by hand with these weights, for its _backprop and forward pass."""
    est = MLPRegressor(hidden_layer_sizes=tuple(c.shape[1] for c in coefs[:-1]), activation=hidden, alpha=alpha)
    est.loss = loss
    est.coefs_ = [c.copy() for c in coefs]
    est.intercepts_ = [b.copy() for b in intercepts]
    est.n_layers_ = len(coefs) + 1
    est.out_activation_ = out
    return est


def sklearn_backprop(est, X, Y, sample_weight):
    units = [X.shape[1]] + [c.shape[1] for c in est.coefs_]
    activations = [X] + [np.empty((X.shape[0], u)) for u in units[1:]]
    deltas = [np.empty_like(a) for a in activations[1:]]
    coef_grads = [np.empty_like(c) for c in est.coefs_]
    intercept_grads = [np.empty_like(b) for b in est.intercepts_]
    return est._backprop(X, Y, sample_weight, activations, deltas, coef_grads, intercept_grads)


def f32(arrays):
    return [np.asarray(a, dtype=np.float32) for a in arrays]


def assert_close_lists(actual, expected, rtol=2e-5):
    for a, e in zip(actual, expected, strict=True):
        assert a.shape == e.shape
        np.testing.assert_allclose(a, e, rtol=rtol, atol=rtol * np.max(np.abs(e)))


@pytest.mark.parametrize("hidden", HIDDEN)
@pytest.mark.parametrize("out,loss,outputs", OUTPUTS)
@pytest.mark.parametrize("weighted", [False, True])
def test_loss_gradient_and_predict_match_sklearn(hidden, out, loss, outputs, weighted):
    rng = np.random.default_rng(len(hidden) * 7 + outputs)
    X, Y, coefs, intercepts = problem(rng, out, loss, outputs)
    weight = rng.random(X.shape[0]) * 2 if weighted else None
    est = sklearn_model(hidden, out, loss, coefs, intercepts, alpha=0.3)
    loss_sk, coef_sk, inter_sk = sklearn_backprop(est, X, Y, weight)

    net = engine.Network(f32(coefs), f32(intercepts), hidden, out)
    value, coef_grads, intercept_grads = net.loss_and_gradient(
        X.astype(np.float32), Y.astype(np.float32), None if weight is None else weight.astype(np.float32), 0.3, loss
    )
    assert value == pytest.approx(loss_sk, rel=2e-6)
    assert_close_lists(coef_grads, coef_sk)
    assert_close_lists(intercept_grads, inter_sk)
    expected = est._forward_pass_fast(X, check_input=False).reshape(X.shape[0], -1)
    np.testing.assert_allclose(net.predict(X.astype(np.float32)), expected, rtol=2e-5, atol=1e-6)


def test_leaky_relu_gradient_matches_finite_differences():
    # scikit-learn has no leaky ReLU: its gradient is checked against the loss itself, in
    # float32 with a step large enough for float32's resolution.
    rng = np.random.default_rng(3)
    X, Y, coefs, intercepts = problem(rng, "identity", "squared_error", 2)
    net = engine.Network(f32(coefs), f32(intercepts), "leaky_relu", "identity")
    X32, Y32 = X.astype(np.float32), Y.astype(np.float32)
    _, coef_grads, _ = net.loss_and_gradient(X32, Y32, None, 0.1, "squared_error")
    step = 1e-2
    for layer, (i, j) in [(0, (1, 2)), (1, (3, 0)), (2, (4, 1))]:
        w = net.coefs[layer]
        kept = w[i, j]
        w[i, j] = kept + step
        up = net.loss_and_gradient(X32, Y32, None, 0.1, "squared_error")[0]
        w[i, j] = kept - step
        down = net.loss_and_gradient(X32, Y32, None, 0.1, "squared_error")[0]
        w[i, j] = kept
        # The loss is half the mean over 2 outputs; scikit-learn's gradient leaves out that 1/2.
        assert coef_grads[layer][i, j] == pytest.approx(2 * (up - down) / (2 * step), rel=2e-2, abs=1e-4)


def test_views_and_set_parameters_change_what_predict_gives():
    rng = np.random.default_rng(1)
    X, _, coefs, intercepts = problem(rng, "identity", "squared_error", 2)
    X = X.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "tanh", "identity")
    net.coefs[-1][:] = 0
    net.intercepts[-1][:] = [1.5, -2.0]
    np.testing.assert_array_equal(net.predict(X), np.tile(np.float32([1.5, -2.0]), (X.shape[0], 1)))
    net.set_parameters(f32(coefs), f32(intercepts))
    np.testing.assert_array_equal(net.coefs[-1], np.float32(coefs[-1]))
    with pytest.raises(ValueError, match=r"coefs\[1\] must have shape \(7, 6\), got \(6, 7\)"):
        net.set_parameters(f32([coefs[0], coefs[1].T, coefs[2]]), f32(intercepts))
    with pytest.raises(ValueError, match="X has 4 features, but the network takes 5"):
        net.predict(X[:, :4])


def test_rows_and_sparse_input_give_the_same_bits():
    rng = np.random.default_rng(2)
    X, Y, coefs, intercepts = problem(rng, "softmax", "log_loss", 4, rows=700, features=30)
    X[rng.random(X.shape) < 0.8] = 0
    X, Y = X.astype(np.float32), Y.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "relu", "softmax")
    full = net.predict(X)
    picked = rng.permutation(700)[:123]
    np.testing.assert_array_equal(net.predict(X[picked]), full[picked])
    csr = sp.csr_matrix(X)
    sparse = engine.CSR(csr.data, csr.indices, csr.indptr.astype(np.int64), X.shape[1])
    np.testing.assert_array_equal(net.predict(sparse), full)
    dense_result = net.loss_and_gradient(X, Y, None, 1e-3, "log_loss")
    sparse_result = net.loss_and_gradient(sparse, Y, None, 1e-3, "log_loss")
    assert sparse_result[0] == dense_result[0]
    for a, b in zip(sparse_result[1] + sparse_result[2], dense_result[1] + dense_result[2]):
        np.testing.assert_array_equal(a, b)


def test_sparse_input_with_bad_indices_is_refused():
    bad = engine.CSR(np.ones(2, np.float32), np.array([0, 9], np.int32), np.array([0, 1, 2], np.int64), 5)
    net = engine.Network([np.ones((5, 1), np.float32)], [np.zeros(1, np.float32)], "relu", "identity")
    with pytest.raises(ValueError, match="column index 9 at position 1"):
        net.predict(bad)


def test_network_pickles_with_its_weights():
    rng = np.random.default_rng(4)
    X, _, coefs, intercepts = problem(rng, "logistic", "binary_log_loss", 2)
    net = engine.Network(f32(coefs), f32(intercepts), "logistic", "logistic")
    copy = pickle.loads(pickle.dumps(net))
    assert (copy.hidden_activation, copy.output_activation, copy.layer_sizes) == ("logistic", "logistic", [5, 7, 6, 2])
    np.testing.assert_array_equal(copy.predict(X.astype(np.float32)), net.predict(X.astype(np.float32)))
