"""Misuse of the Python surface: each row raises its documented exception (or works where
it should), and afterwards the model it was aimed at trains and predicts exactly like an
identically seeded model that never saw the misuse."""

import re
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import kestrix_core as kc

MISSING = "Optimizer and loss function must be provided."
UNCOMPILED = "Model must be compiled before fitting."
ROWS = "Number of samples in X and y must match."
INCOMPATIBLE = "incompatible"  # pybind11's refusal of an argument


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@dataclass
class Subject:
    model: kc.Model
    inner: kc.Sequential  # a container inside the model, reachable from Python
    dense: list = field(default_factory=list)


def make_subject(kind, seed=5):
    """ready: Sequential[Dense(4, 8), ReLU] + Dense(8, 3), compiled with Adam, MSE and L2.
    bare: the same, not compiled. chain / nested-chain: compiled, but one dense layer does not
    fit the width before it (at the top level, or two containers deep)."""
    kc.set_seed(seed)
    model, inner = kc.Model(), kc.Sequential()
    dense = [kc.DenseLayer(4, 8)]
    inner.add(dense[0])
    inner.add(kc.ReLULayer())
    model.add(inner)
    if kind == "nested-chain":
        dense += [kc.DenseLayer(8, 6), kc.DenseLayer(5, 3)]
        deep, deeper = kc.Sequential(), kc.Sequential()
        deeper.add(dense[2])
        deep.add(dense[1])
        deep.add(deeper)
        model.add(deep)
    else:
        dense.append(kc.DenseLayer(5 if kind == "chain" else 8, 3))
        model.add(dense[1])
    if kind != "bare":
        model.compile(kc.Adam(0.01), kc.MSELoss(), kc.L2Regularizer(1e-3))
    return Subject(model, inner, dense)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((10, 4)).astype(np.float32)
    y = rng.standard_normal((10, 3)).astype(np.float32)
    return x, y


def with_nan(a, where):
    out = a.copy()
    out[where] = np.nan
    return out


def fit(s, x, y, **kw):
    kw.setdefault("epochs", 2)
    kw.setdefault("verbose", False)
    s.model.fit(x, y, **kw)


def self_containing(s, depth):
    """Makes s.inner reachable from a container `depth` levels up, then adds that container
    to s.inner."""
    top = s.inner
    for _ in range(depth):
        outer = kc.Sequential()
        outer.add(top)
        top = outer
    s.inner.add(top)


def case(case_id, kind, action, error=None, message=None, printed=None, marks=()):
    """One misuse: the subject it is aimed at, what is done, and the exception it raises
    (type and message pattern; None when the call must work) or what it prints."""
    return pytest.param(kind, action, error, message, printed, id=case_id, marks=marks)


CASES = [
    # None where an object is expected
    case("compile-optimizer-none", "ready", lambda s, X, Y: s.model.compile(None, kc.MSELoss()), ValueError, re.escape(MISSING)),
    case("compile-loss-none", "ready", lambda s, X, Y: s.model.compile(kc.SGD(), None), ValueError, re.escape(MISSING)),
    case("compile-all-none", "bare", lambda s, X, Y: s.model.compile(None, None, None), ValueError, re.escape(MISSING)),
    case("model-add-none", "ready", lambda s, X, Y: s.model.add(None), TypeError, INCOMPATIBLE),
    case("sequential-add-none", "ready", lambda s, X, Y: s.inner.add(None), TypeError, INCOMPATIBLE),
    case("fit-x-none", "ready", lambda s, X, Y: s.model.fit(None, Y, 1), TypeError, INCOMPATIBLE),
    case("fit-y-none", "ready", lambda s, X, Y: s.model.fit(X, None, 1), TypeError, INCOMPATIBLE),
    case("predict-none", "ready", lambda s, X, Y: s.model.predict(None), TypeError, INCOMPATIBLE),
    case("epochs-none", "ready", lambda s, X, Y: fit(s, X, Y, epochs=None), TypeError, INCOMPATIBLE),
    case("tol-none", "ready", lambda s, X, Y: fit(s, X, Y, tol=None), TypeError, INCOMPATIBLE),
    case("verbose-none", "ready", lambda s, X, Y: fit(s, X, Y, verbose=None)),
    # objects of the wrong kind
    case("compile-swapped", "ready", lambda s, X, Y: s.model.compile(kc.MSELoss(), kc.SGD()), TypeError, INCOMPATIBLE),
    case("compile-regularizer-is-a-loss", "ready", lambda s, X, Y: s.model.compile(kc.SGD(), kc.MSELoss(), kc.MSELoss()), TypeError, INCOMPATIBLE),
    case("model-add-model", "ready", lambda s, X, Y: s.model.add(kc.Model()), TypeError, INCOMPATIBLE),
    case("model-add-object", "ready", lambda s, X, Y: s.model.add(object()), TypeError, INCOMPATIBLE),
    case("sequential-add-loss", "ready", lambda s, X, Y: s.inner.add(kc.MSELoss()), TypeError, INCOMPATIBLE),
    case("fit-x-object", "ready", lambda s, X, Y: s.model.fit(object(), Y, 1), TypeError, INCOMPATIBLE),
    case("predict-3d", "ready", lambda s, X, Y: s.model.predict(X[None]), TypeError, INCOMPATIBLE),
    case("predict-0d", "ready", lambda s, X, Y: s.model.predict(np.float32(1)), TypeError, INCOMPATIBLE),
    # order of calls
    case("fit-uncompiled", "bare", lambda s, X, Y: fit(s, X, Y), RuntimeError, re.escape(UNCOMPILED)),
    case("predict-uncompiled", "bare", lambda s, X, Y: s.model.predict(X)),
    # row counts and widths
    case("rows-differ", "ready", lambda s, X, Y: fit(s, X, Y[:-1]), ValueError, re.escape(ROWS)),
    case("x-without-rows", "ready", lambda s, X, Y: fit(s, X[:0], Y), ValueError, re.escape(ROWS)),
    case("x-too-narrow", "ready", lambda s, X, Y: fit(s, X[:, :3], Y), ValueError, "^DenseLayer 1 expects 4 input features, got 3$"),
    case("x-too-wide", "ready", lambda s, X, Y: fit(s, np.hstack([X, X]), Y), ValueError, "^DenseLayer 1 expects 4 input features, got 8$"),
    case("predict-too-narrow", "ready", lambda s, X, Y: s.model.predict(X[:, :2]), ValueError, "^DenseLayer 1 expects 4 input features, got 2$"),
    case("predict-1d-column", "ready", lambda s, X, Y: s.model.predict(X[:, 0]), ValueError, "^DenseLayer 1 expects 4 input features, got 1$"),
    case("y-too-narrow", "ready", lambda s, X, Y: fit(s, X, Y[:, :2]), ValueError, r"^DenseLayer 2 .*\b3\b.*\b2\b"),
    case("y-1d-column", "ready", lambda s, X, Y: fit(s, X, Y[:, 0]), ValueError, r"^DenseLayer 2 .*\b3\b.*\b1\b"),
    case("chain-fit", "chain", lambda s, X, Y: fit(s, X, Y), ValueError, "^DenseLayer 2 expects 5 input features, got 8$"),
    case("chain-predict", "chain", lambda s, X, Y: s.model.predict(X), ValueError, "^DenseLayer 2 expects 5 input features, got 8$"),
    case("nested-chain-fit", "nested-chain", lambda s, X, Y: fit(s, X, Y), ValueError, "^DenseLayer 3 expects 5 input features, got 6$"),
    case("nested-chain-predict", "nested-chain", lambda s, X, Y: s.model.predict(X), ValueError, "^DenseLayer 3 expects 5 input features, got 6$"),
    # batch sizes
    case("batch-zero", "ready", lambda s, X, Y: fit(s, X, Y, batch_size=0), ValueError, "batch_size"),
    case("batch-minus-one", "ready", lambda s, X, Y: fit(s, X, Y, batch_size=-1), ValueError, "batch_size"),
    case("batch-int-min", "ready", lambda s, X, Y: fit(s, X, Y, batch_size=-(2**31)), ValueError, "batch_size"),
    case("batch-one", "ready", lambda s, X, Y: fit(s, X, Y, batch_size=1)),
    case("batch-int-max", "ready", lambda s, X, Y: fit(s, X, Y, batch_size=2**31 - 1)),
    # layer sizes
    case("dense-negative-in", "ready", lambda s, X, Y: kc.DenseLayer(-1, 3), ValueError, "DenseLayer"),
    case("dense-negative-out", "ready", lambda s, X, Y: kc.DenseLayer(3, -(2**31)), ValueError, "DenseLayer"),
    case("dense-count-overflow", "ready", lambda s, X, Y: kc.DenseLayer(46341, 46341), MemoryError),
    case("dense-count-overflow-edge", "ready", lambda s, X, Y: kc.DenseLayer(2**31 - 1, 2), MemoryError),
    case("dense-size-over-int32", "ready", lambda s, X, Y: kc.DenseLayer(2**31, 1), TypeError, INCOMPATIBLE),
    case("dense-size-under-int32", "ready", lambda s, X, Y: kc.DenseLayer(1, -(2**31) - 1), TypeError, INCOMPATIBLE),
    # containers that would contain themselves
    case("contain-itself", "ready", lambda s, X, Y: self_containing(s, 0), ValueError, "contain itself"),
    case("contain-itself-via-parent", "ready", lambda s, X, Y: self_containing(s, 1), ValueError, "contain itself"),
    case("contain-itself-three-up", "ready", lambda s, X, Y: self_containing(s, 3), ValueError, "contain itself"),
    case("add-empty-container", "ready", lambda s, X, Y: s.inner.add(kc.Sequential())),
    # out-of-range and non-integral integers
    case("epochs-over-int32", "ready", lambda s, X, Y: fit(s, X, Y, epochs=2**31), TypeError, INCOMPATIBLE),
    case("epochs-under-int32", "ready", lambda s, X, Y: fit(s, X, Y, epochs=-(2**31) - 1), TypeError, INCOMPATIBLE),
    case("epochs-float", "ready", lambda s, X, Y: fit(s, X, Y, epochs=3.0), TypeError, INCOMPATIBLE),
    case("n-iter-over-int32", "ready", lambda s, X, Y: fit(s, X, Y, n_iter_no_change=2**40), TypeError, INCOMPATIBLE),
    case("n-iter-float", "ready", lambda s, X, Y: fit(s, X, Y, n_iter_no_change=1.5), TypeError, INCOMPATIBLE),
    case("seed-negative", "ready", lambda s, X, Y: kc.set_seed(-1), TypeError, INCOMPATIBLE),
    case("seed-over-uint32", "ready", lambda s, X, Y: kc.set_seed(2**32), TypeError, INCOMPATIBLE),
    case("seed-float", "ready", lambda s, X, Y: kc.set_seed(7.0), TypeError, INCOMPATIBLE),
    case("seed-max", "ready", lambda s, X, Y: kc.set_seed(2**32 - 1)),
    case("epochs-numpy-int-batch-index", "ready", lambda s, X, Y: fit(s, X, Y, epochs=np.int64(2), batch_size=Index(3))),
    case("epochs-bool-n-iter-numpy-uint8", "ready", lambda s, X, Y: fit(s, X, Y, epochs=True, n_iter_no_change=np.uint8(1))),
    case("epochs-negative", "ready", lambda s, X, Y: fit(s, X, Y, epochs=-5)),
    # Integer parameters refuse Python floats only; other numbers go through int(),
    # which truncates (numpy.float32(2.5) is read as 2).
    case("epochs-numpy-float32", "ready", lambda s, X, Y: fit(s, X, Y, epochs=np.float32(2.5))),
    case("batch-decimal", "ready", lambda s, X, Y: fit(s, X, Y, batch_size=Decimal("2.5"))),
    case("dense-size-fraction", "ready", lambda s, X, Y: kc.DenseLayer(Fraction(7, 2), 2)),
    case("seed-numpy-float16", "ready", lambda s, X, Y: kc.set_seed(np.float16(7.0))),
    # strings, and numbers where floats are expected
    case("fit-x-str", "ready", lambda s, X, Y: s.model.fit("abc", Y, 1), TypeError, INCOMPATIBLE),
    case("predict-str", "ready", lambda s, X, Y: s.model.predict("1.5"), TypeError, INCOMPATIBLE),
    case("epochs-str", "ready", lambda s, X, Y: fit(s, X, Y, epochs="2"), TypeError, INCOMPATIBLE),
    case("tol-str", "ready", lambda s, X, Y: fit(s, X, Y, tol="0.1"), TypeError, INCOMPATIBLE),
    case("verbose-str", "ready", lambda s, X, Y: fit(s, X, Y, verbose="no"), TypeError, INCOMPATIBLE),
    case("verbose-list", "ready", lambda s, X, Y: fit(s, X, Y, verbose=[]), TypeError, INCOMPATIBLE),
    case("seed-str", "ready", lambda s, X, Y: kc.set_seed("1"), TypeError, INCOMPATIBLE),
    case("sgd-rate-str", "ready", lambda s, X, Y: kc.SGD("0.1"), TypeError, INCOMPATIBLE),
    case("leaky-alpha-complex", "ready", lambda s, X, Y: kc.LeakyReLULayer(1j), TypeError, INCOMPATIBLE),
    case("tol-fraction-verbose-numpy-bool", "ready", lambda s, X, Y: fit(s, X, Y, tol=Fraction(1, 10), verbose=np.False_)),
    case("tol-decimal-verbose-int", "ready", lambda s, X, Y: fit(s, X, Y, tol=Decimal("0.001"), verbose=0)),
    case("tol-float16-n-iter-zero", "ready", lambda s, X, Y: fit(s, X, Y, tol=np.float16(0.5), n_iter_no_change=0)),
    # NaN data trains and predicts; the loss it reports is NaN
    case("fit-nan-x", "ready", lambda s, X, Y: fit(s, with_nan(X, (3, 1)), Y, verbose=True), printed=r"Loss: -?nan"),
    case("fit-nan-y", "ready", lambda s, X, Y: fit(s, X, with_nan(Y, (0, 0)), verbose=True, batch_size=4), printed=r"Loss: -?nan"),
    case("predict-nan-x", "bare", lambda s, X, Y: s.model.predict(with_nan(X, (2, 2)))),
]


def run_follow_up(s, x, y):
    """Training and prediction on clean data; returns everything that can be compared."""
    kc.set_seed(99)
    s.model.fit(x, y, epochs=3, batch_size=4, verbose=False)
    out = [s.model.predict(x)]
    for layer in s.dense:
        out += [layer.get_weights(), layer.get_bias()]
    return out


def broken_state(s, x, y):
    """For a model whose widths do not chain: the error it gives and its untouched parameters."""
    with pytest.raises(ValueError) as err:
        s.model.fit(x, y, epochs=1, verbose=False)
    return [str(err.value)] + [p for layer in s.dense for p in (layer.get_weights(), layer.get_bias())]


@pytest.mark.parametrize("kind, action, error, message, printed", CASES)
def test_misuse_is_refused_and_leaves_the_model_working(kind, action, error, message, printed, data, capfd):
    x, y = data
    subject, reference = make_subject(kind), make_subject(kind)
    kc.set_seed(50)
    if error is None:
        action(subject, x, y)
    else:
        with pytest.raises(error, match=message):
            action(subject, x, y)
    if printed is not None:
        assert re.search(printed, capfd.readouterr().out)
    if error is None:  # the reference lives through the same successful call
        kc.set_seed(50)
        action(reference, x, y)

    if kind in ("chain", "nested-chain"):
        got, want = broken_state(subject, x, y), broken_state(reference, x, y)
        assert got[0] == want[0]
        for g, w in zip(got[1:], want[1:]):
            np.testing.assert_array_equal(g, w, strict=True)
        return
    if kind == "bare":
        for s in (subject, reference):
            s.model.compile(kc.Adam(0.01), kc.MSELoss(), kc.L2Regularizer(1e-3))
    for g, w in zip(run_follow_up(subject, x, y), run_follow_up(reference, x, y)):
        np.testing.assert_array_equal(g, w, strict=True)
