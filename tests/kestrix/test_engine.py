"""kestrix._engine: the network's passes and the trainer's steps against scikit-learn's own
code run from the same weights (float32 against float64, so within float32 tolerance)."""

import pickle
import threading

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
    # Training on the CSR rows (gathered a batch at a time) is training on the dense ones.
    fitted = []
    for rows in (X, sparse):
        copy = engine.Network(f32(coefs), f32(intercepts), "relu", "softmax")
        trainer = engine.Trainer(copy, solver="adam", loss="log_loss", batch_size=64, seed=2, score="accuracy")
        trainer.run(rows, Y, None, rows, Y, None, max_epochs=3)
        fitted.append((copy.coefs + copy.intercepts, trainer.loss_curve, trainer.validation_scores))
    for a, b in zip(fitted[0][0], fitted[1][0]):
        np.testing.assert_array_equal(a, b)
    assert fitted[0][1:] == fitted[1][1:]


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


def sklearn_fit_from(est, X, y):
    """scikit-learn's own fit loop (shuffle off) from the weights its initialisation draws; the
    initial weights are returned for the engine to start from."""
    from sklearn.utils import check_random_state

    y2 = y.reshape(len(y), -1)
    est.n_outputs_ = y2.shape[1]
    est.n_features_in_ = X.shape[1]
    est._random_state = check_random_state(est.random_state)
    est._initialize(y2, [X.shape[1], *est.hidden_layer_sizes, y2.shape[1]], np.float64)
    start = ([c.copy() for c in est.coefs_], [b.copy() for b in est.intercepts_])
    est.warm_start = True
    est.fit(X, y)
    return start


# Settings whose learning-rate schedule or stopping rule decides when the fit ends.
SCHEDULES = [
    dict(solver="sgd", learning_rate="adaptive", learning_rate_init=0.2, tol=1e-3, n_iter_no_change=2),
    dict(solver="sgd", learning_rate="invscaling", learning_rate_init=0.5, power_t=0.3, nesterovs_momentum=False),
    dict(solver="adam", early_stopping=True, n_iter_no_change=3, tol=1e-3, beta_1=0.5),
    dict(solver="adam", tol=1e-2, n_iter_no_change=2),
]


@pytest.mark.parametrize("settings", SCHEDULES, ids=lambda s: "-".join(str(v) for v in s.values()))
def test_fit_loop_follows_sklearns_schedules_and_stopping_rule(settings, capsys):
    import warnings

    from sklearn.datasets import make_regression
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.model_selection import train_test_split

    X, y = make_regression(n_samples=240, n_features=6, noise=5.0, random_state=0)
    y = y / np.std(y)
    est = MLPRegressor(hidden_layer_sizes=(9,), activation="tanh", shuffle=False, random_state=0, max_iter=60,
                       batch_size=50, verbose=True, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        coefs, intercepts = sklearn_fit_from(est, X, y)
    sklearn_lines = capsys.readouterr().out.splitlines()

    net = engine.Network(f32(coefs), f32(intercepts), "tanh", "identity")
    options = {k: v for k, v in settings.items() if k != "early_stopping"}
    trainer = engine.Trainer(net, loss="squared_error", batch_size=50, shuffle=False, score="r2", alpha=1e-4, **options)
    validation = [None, None]
    if settings.get("early_stopping"):
        X, X_val, y, y_val = train_test_split(X, y, random_state=np.random.RandomState(0), test_size=0.1)
        validation = [X_val.astype(np.float32), y_val.astype(np.float32)]
    lines = []
    result = trainer.run(X.astype(np.float32), y.astype(np.float32), None, *validation, None, max_epochs=60,
                         on_epoch=lambda report: lines.extend(report["lines"]))
    assert result["n_epochs"] == est.n_iter_ and result["converged"] == (est.n_iter_ < 60)
    np.testing.assert_allclose(trainer.loss_curve, est.loss_curve_, rtol=1e-4)
    # The same lines but for the last digits of the figures.
    assert [line.split(" ")[0] for line in lines] == [line.split(" ")[0] for line in sklearn_lines]
    assert [line for line in lines if "rate" in line] == [line for line in sklearn_lines if "rate" in line]
    if settings.get("early_stopping"):
        np.testing.assert_allclose(trainer.validation_scores, est.validation_scores_, rtol=1e-4)
        assert_close_lists(net.coefs, est.coefs_, rtol=1e-4)


def test_trainer_pickles_mid_training_and_carries_on_the_same():
    rng = np.random.default_rng(6)
    X, Y, coefs, intercepts = problem(rng, "softmax", "log_loss", 3, rows=90)
    X, Y = X.astype(np.float32), Y.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "relu", "softmax")
    trainer = engine.Trainer(net, solver="adam", loss="log_loss", batch_size=20, seed=5, score="accuracy")
    trainer.run(X, Y, None, max_epochs=1, incremental=True)
    copy = pickle.loads(pickle.dumps(trainer))
    for t in (trainer, copy):
        t.run(X, Y, None, max_epochs=3)
    assert copy.loss_curve == trainer.loss_curve and copy.t == trainer.t == 4 * 90
    for a, b in zip(copy.network.coefs + copy.network.intercepts, net.coefs + net.intercepts):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "options,match",
    [
        (dict(solver="lbfgs"), "solver must be one of sgd, adam, got 'lbfgs'"),
        (dict(batch_size=0), "batch_size must be at least 1, got 0"),
        (dict(beta_2=1.0), r"beta_2 must be in \[0, 1\)"),
    ],
)
def test_trainer_refuses_options_out_of_range(options, match):
    net = engine.Network([np.ones((2, 1), np.float32)], [np.zeros(1, np.float32)], "relu", "identity")
    with pytest.raises(ValueError, match=match):
        engine.Trainer(net, **options)


DIGEST_SCRIPT = """
import hashlib, numpy as np
from kestrix import _engine as engine
rng = np.random.default_rng(0)
X = rng.normal(size=(3000, 40)).astype(np.float32)
Y = np.eye(5, dtype=np.float32)[rng.integers(0, 5, 3000)]
sizes = [40, 200, 64, 5]
coefs = [(rng.normal(size=(a, b)) * 0.2).astype(np.float32) for a, b in zip(sizes[:-1], sizes[1:])]
intercepts = [np.zeros(b, np.float32) for b in sizes[1:]]
digest = hashlib.sha256()
for hidden in ["tanh", "logistic", "relu"]:
    net = engine.Network(coefs, intercepts, hidden, "softmax")
    trainer = engine.Trainer(net, solver="adam", loss="log_loss", batch_size=256, seed=3, score="accuracy")
    trainer.run(X, Y, None, X[:500], Y[:500], None, max_epochs=2)
    for a in net.coefs + net.intercepts + [net.predict(X), np.array(trainer.loss_curve + trainer.validation_scores)]:
        digest.update(np.ascontiguousarray(a).tobytes())
    digest.update(np.float64(net.loss_and_gradient(X, Y, None, 1e-4, "log_loss")[0]).tobytes())
print(engine.cpu_capability(), digest.hexdigest())
"""


def test_same_bits_on_one_thread_many_threads_and_avx2():
    import os
    import subprocess
    import sys

    def digest(**env):
        env = {k: v for k, v in os.environ.items() if k not in ("KESTRIX_CPU_CAPABILITY", "OMP_NUM_THREADS")} | env
        run = subprocess.run([sys.executable, "-c", DIGEST_SCRIPT], env=env, capture_output=True,
                             text=True, check=True)
        return run.stdout.strip()

    capability, reference = digest().split()
    assert digest(OMP_NUM_THREADS="1").split() == [capability, reference]
    assert digest(OMP_NUM_THREADS="7").split() == [capability, reference]
    if capability == "avx512":
        assert digest(KESTRIX_CPU_CAPABILITY="avx2").split() == ["avx2", reference]


def test_seed_given_again_restarts_the_shuffles():
    # Each partial_fit passes its seed again; scikit-learn restarts its RandomState at every call.
    rng = np.random.default_rng(8)
    X, Y, coefs, intercepts = problem(rng, "identity", "squared_error", 1, rows=64)
    X, Y = X.astype(np.float32), Y.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "relu", "identity")
    trainer = engine.Trainer(net, solver="sgd", loss="squared_error", batch_size=8, seed=5)
    curves = []
    for _ in range(2):
        net.set_parameters(f32(coefs), f32(intercepts))
        trainer.reset_optimizer()
        trainer.set_options(seed=5)
        trainer.run(X, Y, None, max_epochs=1, incremental=True)
        curves.append(trainer.loss_curve[-1])
    assert curves[0] == curves[1]


def test_ctrl_c_ends_a_run_between_steps_and_keeps_the_network_whole():
    import _thread
    import threading

    rng = np.random.default_rng(9)
    X, Y, coefs, intercepts = problem(rng, "identity", "squared_error", 2, rows=4000, features=50, sizes=(256, 256))
    X, Y = X.astype(np.float32), Y.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "tanh", "identity")
    trainer = engine.Trainer(net, solver="sgd", loss="squared_error", learning_rate_init=1e-3, batch_size=10, seed=1)
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        result = trainer.run(X, Y, None, max_epochs=10_000)
    finally:
        timer.cancel()
    assert result["interrupted"] and not result["converged"]
    assert result["n_epochs"] == trainer.n_iter == len(trainer.loss_curve) < 10_000
    assert all(np.isfinite(a).all() for a in net.coefs + net.intercepts)
    # The trainer is free again and carries on from where it stopped.
    trainer.run(X[:100], Y[:100], None, max_epochs=1, incremental=True)
    assert trainer.n_iter == 1


def test_the_epoch_callback_may_use_the_network_it_trains():
    rng = np.random.default_rng(10)
    X, Y, coefs, intercepts = problem(rng, "identity", "squared_error", 1, rows=50)
    X, Y = X.astype(np.float32), Y.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "relu", "identity")
    trainer = engine.Trainer(net, solver="adam", loss="squared_error", batch_size=10, seed=1)
    seen = []

    def on_epoch(report):
        seen.append((report["epoch"], net.predict(X[:2]).shape, report["lines"][0].startswith("Iteration")))
        if report["epoch"] == 2:
            net.set_parameters(f32(coefs), f32(intercepts))  # the next epoch starts from these

    trainer.run(X, Y, None, max_epochs=3, on_epoch=on_epoch)
    assert seen == [(1, (2, 1), True), (2, (2, 1), True), (3, (2, 1), True)]


def test_misaligned_input_is_read_as_an_aligned_copy():
    rng = np.random.default_rng(11)
    X, _, coefs, intercepts = problem(rng, "identity", "squared_error", 2)
    X = X.astype(np.float32)
    buffer = np.zeros(X.size * 4 + 1, np.uint8)
    misaligned = np.frombuffer(buffer[1:].data, dtype=np.float32).reshape(X.shape)
    misaligned[:] = X
    assert not misaligned.flags.aligned
    net = engine.Network(f32(coefs), f32(intercepts), "tanh", "identity")
    np.testing.assert_array_equal(net.predict(misaligned), net.predict(X))


def test_a_running_trainer_refuses_other_threads_changes_and_reads_of_its_state():
    # A run reads and writes its trainer's options and state until it returns: another thread's
    # changes, and its reads of the lists the run appends to, are refused rather than raced
    # with. The network, which the run lets go of during its epoch callback, serves meanwhile.
    rng = np.random.default_rng(11)
    X, Y, coefs, intercepts = problem(rng, "identity", "squared_error", 1, rows=50)
    X, Y = X.astype(np.float32), Y.astype(np.float32)
    net = engine.Network(f32(coefs), f32(intercepts), "relu", "identity")
    trainer = engine.Trainer(net, solver="adam", loss="squared_error", batch_size=10, seed=1)
    in_callback, checked = threading.Event(), threading.Event()

    def on_epoch(report):
        in_callback.set()
        checked.wait(10)

    run = threading.Thread(target=trainer.run, args=(X, Y, None), kwargs=dict(max_epochs=2, on_epoch=on_epoch))
    run.start()
    try:
        assert in_callback.wait(10)
        attempts = {
            "run": lambda: trainer.run(X, Y, None, max_epochs=1),
            "set_options": lambda: trainer.set_options(alpha=0.5),
            "reset_optimizer": trainer.reset_optimizer,
            "loss_curve": lambda: trainer.loss_curve,
            "n_iter": lambda: setattr(trainer, "n_iter", 0),
            "pickle": lambda: pickle.dumps(trainer),
        }
        for name, attempt in attempts.items():
            with pytest.raises(RuntimeError, match="under way|running on another thread"):
                attempt()
        assert net.predict(X[:2]).shape == (2, 1)
    finally:
        checked.set()
        run.join()
    assert (trainer.n_iter, len(trainer.loss_curve), trainer.options["alpha"]) == (2, 2, 1e-4)
    assert pickle.loads(pickle.dumps(trainer)).n_iter == 2
