"""fit trains exactly the model it is called on, whatever else shares its optimizer or
containers; the structure of a network cannot change under a running call; and nesting of
any depth neither crashes nor recurses."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kestrix_core as kc

RNG = np.random.default_rng(3)
X = RNG.standard_normal((16, 4)).astype(np.float32)
Y = RNG.standard_normal((16, 2)).astype(np.float32)


def dense_model(seed, optimizer, *, nested=False):
    """Dense(4, 2), directly or inside a Sequential, compiled with `optimizer` and MSE."""
    kc.set_seed(seed)
    model, dense = kc.Model(), kc.DenseLayer(4, 2)
    if nested:
        inner = kc.Sequential()
        inner.add(dense)
        model.add(inner)
    else:
        model.add(dense)
    model.compile(optimizer, kc.MSELoss())
    return model, dense


def trained_weights(model, dense, seed=7, epochs=3):
    kc.set_seed(seed)
    model.fit(X, Y, epochs=epochs, batch_size=4, verbose=False)
    return dense.get_weights(), dense.get_bias()


OPTIMIZERS = [pytest.param(lambda: kc.SGD(0.1), id="sgd"), pytest.param(lambda: kc.Adam(0.05), id="adam")]


@pytest.mark.parametrize("make_optimizer", OPTIMIZERS)
def test_one_optimizer_compiled_into_two_models_trains_the_model_fit_is_called_on(make_optimizer):
    shared = make_optimizer()
    a, dense_a = dense_model(1, shared)
    b, dense_b = dense_model(2, shared)
    alone, dense_alone = dense_model(1, make_optimizer())
    b_before = dense_b.get_weights()
    for got, want in zip(trained_weights(a, dense_a), trained_weights(alone, dense_alone)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(dense_b.get_weights(), b_before)

    trained_weights(b, dense_b)  # B takes the optimizer over …
    del b, dense_b               # … and goes: A must not step freed tensors
    alone.compile(make_optimizer(), kc.MSELoss())  # A's optimizer restarts when A takes it back
    for got, want in zip(trained_weights(a, dense_a, seed=8), trained_weights(alone, dense_alone, seed=8)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("make_optimizer", OPTIMIZERS)
def test_layer_added_to_a_nested_container_after_compile_trains_like_one_added_before(make_optimizer):
    def run(late):
        kc.set_seed(4)
        first, second = kc.DenseLayer(4, 3), kc.DenseLayer(3, 2)
        inner, model = kc.Sequential(), kc.Model()
        inner.add(first)
        model.add(inner)
        if not late:
            inner.add(second)
        model.compile(make_optimizer(), kc.MSELoss())
        if late:
            inner.add(second)
        kc.set_seed(6)
        model.fit(X, Y, epochs=4, batch_size=4, verbose=False)
        model.fit(X, Y, epochs=2, batch_size=4, verbose=False)
        return [first.get_weights(), second.get_weights(), second.get_bias()]

    for got, want in zip(run(late=True), run(late=False)):
        np.testing.assert_array_equal(got, want)


def busy_model():
    """A model with a nested container, big enough that fit and predict run for a while."""
    kc.set_seed(0)
    model, inner = kc.Model(), kc.Sequential()
    inner.add(kc.DenseLayer(64, 256))
    inner.add(kc.ReLULayer())
    model.add(inner)
    model.add(kc.DenseLayer(256, 8))
    model.compile(kc.SGD(0.001), kc.MSELoss())
    x = np.random.default_rng(0).standard_normal((20000, 64)).astype(np.float32)
    return model, inner, x, np.zeros((20000, 8), np.float32)


CHANGES = {
    "model-add": lambda model, inner: model.add(kc.ReLULayer()),
    "sequential-add": lambda model, inner: inner.add(kc.ReLULayer()),
    "compile": lambda model, inner: model.compile(kc.SGD(0.001), kc.MSELoss()),
}
CALLS = {
    "fit": lambda model, x, y: model.fit(x, y, epochs=30, batch_size=64, verbose=False),
    "predict": lambda model, x, y: [model.predict(x) for _ in range(30)],
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("change", CHANGES)
def test_structure_changes_are_refused_while_a_call_runs(change, call):
    model, inner, x, y = busy_model()
    errors, started = [], threading.Event()

    def run():
        started.set()
        try:
            CALLS[call](model, x, y)
        except BaseException as exc:  # surfaced below
            errors.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    refusal = None
    while thread.is_alive() and refusal is None:
        try:
            CHANGES[change](model, inner)  # may still land before the call starts
        except RuntimeError as exc:
            refusal = exc
        thread.join(0.002)
    thread.join()
    assert not errors
    assert refusal is not None and "while fit or predict is using it" in str(refusal)
    CHANGES[change](model, inner)  # allowed again once the call is over
    model.fit(x[:256], y[:256], epochs=1, verbose=False)


def test_two_fits_cannot_share_one_optimizer_at_once():
    model, inner, x, y = busy_model()
    other = kc.Model()
    other.add(kc.DenseLayer(64, 8))
    shared = kc.SGD(0.001)
    model.compile(shared, kc.MSELoss())
    other.compile(shared, kc.MSELoss())
    refusals = []

    def run():
        try:
            CALLS["fit"](model, x, y)
        except RuntimeError as exc:  # this fit may be the one that came second
            refusals.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    while thread.is_alive() and not refusals:
        try:
            other.fit(x[:64], y[:64], epochs=1, verbose=False)
        except RuntimeError as exc:
            refusals.append(exc)
    thread.join()
    assert refusals and all("another fit" in str(exc) for exc in refusals)


DEEP_NESTING_CHILD = """
    import numpy as np, kestrix_core as kc
    depth = 150_000
    root = node = kc.Sequential()
    for _ in range(depth):  # ever deeper
        child = kc.Sequential()
        node.add(child)
        node = child
    kc.set_seed(1)
    node.add(kc.DenseLayer(4, 2))
    del node, child
    for _ in range(depth):  # wrapped in new outer containers
        outer = kc.Sequential()
        outer.add(root)
        root = outer
    del outer
    model = kc.Model()
    model.add(root)
    model.compile(kc.SGD(0.1), kc.MSELoss())
    x = np.ones((16, 4), np.float32)
    model.fit(x, np.ones((16, 2), np.float32), epochs=1, verbose=False)
    print(model.predict(x).shape)
    del model, root  # the whole chain goes at once
    print("freed")
"""


def test_any_depth_of_nesting_builds_from_both_ends_compiles_trains_predicts_and_is_freed():
    """300 000 levels. Every add checks for cycles: the check must not walk the nesting that
    a new outer container wraps, or the wrapping half alone would take hours."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(DEEP_NESTING_CHILD)], capture_output=True,
                            text=True, timeout=300)
    assert result.stdout.splitlines() == ["(16, 2)", "freed"], result.stderr
