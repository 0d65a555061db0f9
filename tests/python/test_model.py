"""Model end to end: compile, fit, predict, progress lines, early stopping and array conversions."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrix_core as k


def make_data(n=64, p=4, q=1, seed=0, classes=False):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p)).astype(np.float32)
    if classes:
        labels = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0).astype(int)
        y = np.eye(q, dtype=np.float32)[labels % q]
    else:
        y = (X @ rng.standard_normal((p, q))).astype(np.float32)
    return X, y


def build(p=4, q=1, hidden=8, seed=1, optimizer=None, loss=None, regularizer=None):
    k.set_seed(seed)
    model = k.Model()
    layers = [k.DenseLayer(p, hidden), k.ReLULayer(), k.DenseLayer(hidden, q)]
    for layer in layers:
        model.add(layer)
    model.compile(optimizer or k.SGD(0.05), loss or k.MSELoss(), regularizer)
    return model, layers


def run_python(code):
    """Runs code in a fresh interpreter and returns what reached its file descriptor 1."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            check=True, timeout=120)
    return result.stdout


def mean_loss(model, X, y, loss):
    out = model.predict(X).astype(np.float64)
    if loss == "mse":
        return float(((out - y) ** 2).sum(axis=1).mean())
    shifted = out - out.max(axis=1, keepdims=True)
    log_p = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return float(-(log_p * y).sum(axis=1).mean())


@pytest.mark.parametrize(
    "optimizer, loss, regularizer",
    [(lambda: k.SGD(0.05), "mse", None), (lambda: k.Adam(0.01), "mse", None),
     (lambda: k.SGD(0.1), "softmax", None), (lambda: k.Adam(0.01), "softmax", lambda: k.L2Regularizer(1e-3))],
)
def test_training_lowers_the_loss(optimizer, loss, regularizer):
    classes = loss == "softmax"
    X, y = make_data(n=128, q=3 if classes else 1, classes=classes)
    model, _ = build(q=y.shape[1], optimizer=optimizer(),
                     loss=k.SoftmaxCrossEntropyLoss() if classes else k.MSELoss(),
                     regularizer=regularizer() if regularizer else None)
    before = mean_loss(model, X, y, loss)
    model.fit(X, y, 30, batch_size=16, verbose=False)
    assert mean_loss(model, X, y, loss) < 0.6 * before


FIT_SCRIPT = """
    import numpy as np, kestrix_core as k
    k.set_seed(7)
    rng = np.random.default_rng(0)
    X = rng.standard_normal((50, 3)).astype(np.float32)
    y = (X @ np.array([[1.0], [-2.0], [0.5]], np.float32)).astype(np.float32)
    m = k.Model()
    d = k.DenseLayer(3, 1)
    m.add(d)
    m.compile(k.SGD(0.01), k.MSELoss())
    m.fit(X, y, {epochs}, batch_size=8, tol={tol}, n_iter_no_change={patience})
    print("weights", d.get_weights().tobytes().hex(), flush=True)
"""


def progress_epochs(stdout):
    return [int(line.split()[1]) for line in stdout.splitlines() if line.startswith("Epoch ")]


@pytest.mark.parametrize(
    "epochs, printed",
    [(100, list(range(0, 100, 10)) + [99]), (20, list(range(0, 20, 2)) + [19]), (25, list(range(0, 25, 2))),
     (7, list(range(7))), (1, [0]), (0, [])],
)
def test_progress_line_cadence(epochs, printed):
    out = run_python(FIT_SCRIPT.format(epochs=epochs, tol="float('-inf')", patience=10))
    assert progress_epochs(out) == printed


def test_same_seed_repeats_progress_and_trained_weights():
    script = FIT_SCRIPT.format(epochs=12, tol="1e-4", patience=10)
    first, second = run_python(script), run_python(script)
    assert first == second
    lines = first.splitlines()
    assert lines[0].startswith("Epoch 0 | Loss: ")
    float(lines[0].split(": ")[1])  # the mean is a plain number


def test_progress_line_format_uses_six_significant_digits():
    out = run_python("""
        import numpy as np, kestrix_core as k
        m = k.Model()
        m.compile(k.SGD(), k.MSELoss())
        for value in (0.5, 1.22474487, 0.00387298):  # squared errors 0.25, 1.5, 1.5e-05
            m.fit(np.array([[value]], np.float32), np.zeros((1, 1), np.float32), 1)
    """)
    assert out.splitlines() == ["Epoch 0 | Loss: 0.25", "Epoch 0 | Loss: 1.5", "Epoch 0 | Loss: 1.5e-05"]


def test_verbose_false_writes_nothing_and_verbose_conversions():
    out = run_python("""
        import numpy as np, kestrix_core as k
        m = k.Model()
        m.compile(k.SGD(), k.MSELoss())
        X = np.ones((4, 1), np.float32)
        for verbose in (False, 0, None, np.bool_(False)):
            m.fit(X, X, 3, verbose=verbose)
        try:
            m.fit(X, X, 3, verbose="yes")
        except TypeError:
            print("refused")
    """)
    assert out == "refused\n"


def early_stop_epochs(tol, patience, epochs):
    """Epochs run by a model whose loss never changes (no layers), read from the progress lines."""
    out = run_python(f"""
        import numpy as np, kestrix_core as k
        m = k.Model()
        m.compile(k.SGD(), k.MSELoss())
        X = np.full((6, 1), 2.0, np.float32)
        m.fit(X, np.zeros((6, 1), np.float32), {epochs}, batch_size=4, tol={tol}, n_iter_no_change={patience})
    """)
    return progress_epochs(out)


@pytest.mark.parametrize(
    "tol, patience, expected",
    [("1e-4", 3, [0, 1, 2, 3]),             # the first epoch improves on +inf, then three without
     ("1e-4", 1, [0, 1]), ("1e-4", 0, [0, 1]), ("1e-4", -5, [0, 1]),
     ("float('inf')", 2, [0, 1]),           # nothing ever improves
     ("float('nan')", 1, [0]),
     ("-1.0", 3, list(range(9)))],          # a standing loss counts as an improvement of 0 > -1
)
def test_early_stopping_on_a_constant_loss(tol, patience, expected):
    assert early_stop_epochs(tol, patience, epochs=9) == expected


@pytest.mark.parametrize("tol, expected", [(0.9375, [0, 1]), (0.93749, [0, 1, 2])])
def test_decrease_exactly_equal_to_tol_is_no_improvement(tol, expected):
    # A bias-only layer fitting the target 2 from b = 0 with learning rate 1/16: the epoch
    # losses are exactly 4, 3.0625 and 2.3447265625, so the first decrease is exactly 0.9375.
    out = run_python(f"""
        import numpy as np, kestrix_core as k
        m = k.Model()
        m.add(k.DenseLayer(0, 1))
        m.compile(k.SGD(0.0625), k.MSELoss())
        m.fit(np.zeros((1, 0), np.float32), np.full((1, 1), 2.0, np.float32), 3, batch_size=1,
              tol={tol!r}, n_iter_no_change=1)
    """)
    assert out.splitlines()[:2] == ["Epoch 0 | Loss: 4", "Epoch 1 | Loss: 3.0625"]
    assert progress_epochs(out) == expected


@pytest.mark.parametrize("patience, expected", [(4, [0, 1, 2, 3]), (1, [0]), (0, [0])])
def test_no_samples_gives_nan_means_and_stops_after_patience(patience, expected):
    out = run_python(f"""
        import numpy as np, kestrix_core as k
        m = k.Model()
        m.add(k.DenseLayer(3, 2))
        m.compile(k.Adam(), k.MSELoss())
        m.fit(np.zeros((0, 3), np.float32), np.zeros((0, 2), np.float32), 8, n_iter_no_change={patience})
    """)
    assert progress_epochs(out) == expected
    assert all(line.endswith("nan") for line in out.splitlines())


def test_model_without_layers_reports_the_data_loss_and_predicts_a_copy():
    X = np.array([[1.0, 2.0], [3.0, 4.0]], np.float32)
    m = k.Model()
    m.compile(k.SGD(), k.MSELoss())
    m.fit(X, np.zeros_like(X), 1, verbose=False)
    out = m.predict(X)
    np.testing.assert_array_equal(out, X)
    out[0, 0] = 99
    assert X[0, 0] == 1.0


def test_fit_checks_and_messages():
    X, y = make_data(n=8)
    with pytest.raises(RuntimeError, match=r"^Model must be compiled before fitting\.$"):
        k.Model().fit(X, y, 1)
    model, _ = build()
    with pytest.raises(ValueError, match=r"^Number of samples in X and y must match\.$"):
        model.fit(X, y[:5], 1)
    with pytest.raises(ValueError, match=r"^Optimizer and loss function must be provided\.$"):
        model.compile(None, k.MSELoss())
    with pytest.raises(ValueError, match=r"^Optimizer and loss function must be provided\.$"):
        model.compile(k.SGD(), None)
    with pytest.raises(ValueError, match="^DenseLayer 1 expects 4 input features, got 3$"):
        model.fit(X[:, :3], y, 1)
    with pytest.raises(ValueError, match="^DenseLayer 2 produces 1 output features, but y has 2 columns$"):
        model.fit(X, np.hstack([y, y]), 1)
    with pytest.raises(ValueError, match="batch_size"):
        model.fit(X, y, 1, batch_size=0)
    model.fit(X, y, 1, verbose=False)  # still usable


def test_failed_compile_keeps_the_model_uncompiled():
    m = k.Model()
    with pytest.raises(ValueError):
        m.compile(None, k.MSELoss())
    with pytest.raises(RuntimeError):
        m.fit(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32), 1)


def test_compile_first_and_add_later_trains_the_same_parameters():
    X, y = make_data(n=32)

    def run(compile_first):
        k.set_seed(3)
        layers = [k.DenseLayer(4, 5), k.ReLULayer(), k.DenseLayer(5, 1)]
        m = k.Model()
        if compile_first:
            m.compile(k.Adam(0.01), k.MSELoss())
        for layer in layers:
            m.add(layer)
        if not compile_first:
            m.compile(k.Adam(0.01), k.MSELoss())
        m.fit(X, y, 3, batch_size=8, verbose=False)
        return layers[0].get_weights(), layers[2].get_bias()

    for a, b in zip(run(True), run(False)):
        np.testing.assert_array_equal(a, b)


def test_predict_between_fits_changes_nothing():
    X, y = make_data(n=40)

    def run(with_predict):
        model, layers = build(optimizer=k.Adam(0.01), seed=9)
        k.set_seed(11)
        model.fit(X, y, 2, batch_size=8, verbose=False)
        if with_predict:
            model.predict(X)
        model.fit(X, y, 2, batch_size=8, verbose=False)
        return layers[0].get_weights()

    np.testing.assert_array_equal(run(True), run(False))


@pytest.mark.parametrize(
    "convert",
    [lambda a: a.astype(np.float64), lambda a: a.tolist(), np.asfortranarray,
     lambda a: np.repeat(a, 2, axis=0)[::2], lambda a: a.astype(np.float16).astype(np.float32)],
    ids=["float64", "lists", "fortran", "strided", "float32-exact"],
)
def test_converted_inputs_train_like_their_float32_copy(convert):
    X, y = make_data(n=24)
    Xc, yc = convert(X), convert(y)
    reference = np.ascontiguousarray(np.asarray(Xc, dtype=np.float32))
    ref_y = np.ascontiguousarray(np.asarray(yc, dtype=np.float32))

    def run(a, b):
        model, layers = build(seed=4)
        k.set_seed(5)
        model.fit(a, b, 2, batch_size=5, verbose=False)
        return layers[0].get_weights(), model.predict(a)

    for got, want in zip(run(Xc, yc), run(reference, ref_y)):
        np.testing.assert_array_equal(got, want)


def test_one_dimensional_target_is_a_column():
    X, y = make_data(n=16)
    model, _ = build()
    model.fit(X, y[:, 0], 1, verbose=False)
    assert model.predict(X).shape == (16, 1)


@pytest.mark.parametrize("bad", [np.zeros((2, 2, 2), np.float32), np.float32(1.0), "abc", object()])
def test_arrays_of_other_dimensions_are_refused(bad):
    model, _ = build()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.predict(bad)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.fit(bad, np.zeros((2, 1), np.float32), 1)


def test_predict_shapes():
    model, _ = build(q=3)
    for rows in (0, 1, 5):
        out = model.predict(np.zeros((rows, 4), np.float32))
        assert out.shape == (rows, 3) and out.dtype == np.float32 and out.flags.c_contiguous
