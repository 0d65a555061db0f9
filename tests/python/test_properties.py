"""Property tests of the array boundary: whatever NumPy can turn into float32 is read as
its C-contiguous float32 copy, and anything else is refused with TypeError."""

import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kestrix_core as kc

# Ways of handing over the same values: memory layouts NumPy can describe, and a plain list.
LAYOUTS = ("c", "fortran", "row_stride", "col_stride", "reversed", "readonly", "unaligned", "swapped", "list")

NUMERIC_DTYPES = st.one_of(
    hnp.boolean_dtypes(),
    hnp.integer_dtypes(endianness="="),
    hnp.unsigned_integer_dtypes(endianness="="),
    hnp.floating_dtypes(sizes=(16, 32, 64), endianness="="),
    hnp.complex_number_dtypes(endianness="="),
)

# Text and Python objects go through NumPy's own parsing; some of these cannot be read.
TEXT_ELEMENTS = st.sampled_from(["0", "1.5", "-3", "1e3", " 2 ", "nan", "-inf", "abc", ""])
OBJECT_ELEMENTS = st.one_of(
    st.integers(-1000, 1000),
    st.floats(-1e3, 1e3),
    st.none(),
    st.just(Fraction(1, 3)),
    st.just(Decimal("2.5")),
    TEXT_ELEMENTS,
)


def arrange(base, layout):
    """The values of `base` in another memory layout or container."""
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "row_stride":
        big = np.zeros((base.shape[0] * 2,) + base.shape[1:], base.dtype)
        big[::2] = base
        return big[::2]
    if layout == "col_stride" and base.ndim == 2:
        big = np.zeros((base.shape[0], base.shape[1] * 3), base.dtype)
        big[:, ::3] = base
        return big[:, ::3]
    if layout == "reversed":
        flip = (slice(None, None, -1),) * base.ndim
        return base[flip].copy()[flip]
    if layout == "readonly":
        out = base.copy()
        out.flags.writeable = False
        return out
    if layout == "unaligned" and not base.dtype.hasobject and base.dtype.itemsize > 1:
        raw = np.zeros(base.nbytes + 1, np.uint8)
        out = raw[1:].view(base.dtype).reshape(base.shape)
        out[...] = base
        return out
    if layout == "swapped":
        return base.astype(base.dtype.newbyteorder())
    if layout == "list":
        return base.tolist()
    return base


@st.composite
def base_arrays(draw, rows=None, numeric_only=False, bound=None):
    """A C-ordered 1-D or 2-D array of numbers, text or Python objects. With `bound`,
    numbers are finite and within ±bound."""
    kind = "numeric" if numeric_only else draw(st.sampled_from(["numeric", "numeric", "numeric", "text", "object"]))
    n = draw(st.integers(0, 5)) if rows is None else rows
    shape = (n,) if draw(st.booleans()) else (n, draw(st.integers(0, 4)))
    if kind == "text":
        return draw(hnp.arrays("U5", shape, elements=TEXT_ELEMENTS))
    if kind == "object":
        return draw(hnp.arrays(object, shape, elements=OBJECT_ELEMENTS))
    dtype = draw(NUMERIC_DTYPES)
    elements = None
    if bound is not None and dtype.kind in "fc":
        elements = st.floats(-bound, bound, width=min(64, dtype.itemsize * 8) if dtype.kind == "f" else 32)
    elif bound is not None and dtype.kind in "iu":
        elements = st.integers(0 if dtype.kind == "u" else -bound, bound)
    return draw(hnp.arrays(dtype, shape, elements=elements))


def as_float32(value):
    """The matrix the module is documented to see: NumPy's forced float32 C-order
    conversion, with a 1-D sequence taken as one column."""
    out = np.array(value, dtype=np.float32, order="C")
    if out.ndim == 1:
        out = out.reshape(-1, 1)
    if out.ndim != 2:
        raise TypeError("only 1-D and 2-D arrays are read")
    return out


def expected_or_type_error(*values):
    """The float32 copies of `values`, or None when any cannot be made (TypeError expected)."""
    try:
        return [as_float32(v) for v in values]
    except (TypeError, ValueError, OverflowError, Warning):
        return None


def build_model(width, outputs=2, seed=7):
    kc.set_seed(seed)
    dense = [kc.DenseLayer(width, 4), kc.DenseLayer(4, outputs)]
    model = kc.Model()
    model.add(dense[0])
    model.add(kc.LeakyReLULayer(0.1))
    model.add(dense[1])
    model.compile(kc.SGD(0.05), kc.MSELoss())
    return model, dense


_predict_models = {}


def predict_model(width):
    if width not in _predict_models:
        _predict_models[width] = build_model(width)[0]
    return _predict_models[width]


def assert_same(actual, expected):
    np.testing.assert_array_equal(actual, expected, strict=True)


@pytest.mark.parametrize("layout", LAYOUTS)
@given(base=base_arrays(), warning_mode=st.sampled_from(["error", "ignore"]))
@example(base=np.arange(12, dtype=np.float32)[::3].copy(), warning_mode="error")
@example(base=np.zeros((0, 3)), warning_mode="error")
@example(base=np.array([[1 + 2j, 3]], np.complex64), warning_mode="error")
@example(base=np.array([[1 + 2j, 3]], np.complex64), warning_mode="ignore")
@example(base=np.array([[1e300, 1.0]]), warning_mode="error")
@example(base=np.array([[1e300, 1.0]]), warning_mode="ignore")
# Found: float32 arrays that NumPy flags C-contiguous although an axis of length one has a
# negative stride (the "reversed" layout of these) were refused, and unaligned float32
# arrays (their "unaligned" layout) were read through misaligned pointers, which the
# sanitizer build reports.
@example(base=np.array([[1.5, -2.0]], np.float32), warning_mode="error")
@example(base=np.array([0.25], np.float32), warning_mode="error")
def test_predict_reads_the_float32_copy(layout, base, warning_mode):
    value = arrange(base, layout)
    snapshot = value.copy() if isinstance(value, np.ndarray) else None
    with warnings.catch_warnings():
        # Lossy casts may warn (complex to real, overflow to infinity). NumPy's conversion
        # inside the call follows the same filter, so a warning made an error refuses the
        # argument.
        warnings.simplefilter(warning_mode)
        expected = expected_or_type_error(value)
        if expected is None:
            with pytest.raises(TypeError, match="incompatible function arguments"):
                predict_model(1).predict(value)
            return
        (x,) = expected
        model = predict_model(x.shape[1])
        assert_same(model.predict(value), model.predict(x))
    if snapshot is not None:  # the argument is only read
        np.testing.assert_array_equal(value, snapshot, strict=True)


@st.composite
def training_sets(draw):
    """(X base array, y argument, batch size) with matching row counts; y in a drawn layout."""
    n = draw(st.integers(0, 6))
    x = draw(base_arrays(rows=n, numeric_only=draw(st.booleans()), bound=50))
    y = arrange(draw(base_arrays(rows=n, numeric_only=True, bound=50)), draw(st.sampled_from(LAYOUTS)))
    return x, y, draw(st.integers(1, 4))


def trained_parameters(x, y, batch_size, width, outputs):
    model, dense = build_model(width, outputs, seed=21)
    kc.set_seed(22)
    model.fit(x, y, epochs=2, batch_size=batch_size, verbose=False)
    return [p for layer in dense for p in (layer.get_weights(), layer.get_bias())]


@pytest.mark.parametrize("layout", LAYOUTS)
@given(data=training_sets())
@example(data=(np.ones((2, 3), np.int8), np.ones(2, np.float16)[::-1], 1))
@example(data=(np.zeros((0, 2), np.uint8), np.zeros((0, 1), np.float64, order="F"), 3))
# Found: a one-row float32 y with a negative row stride was refused.
@example(data=(np.array([[1.0, 2.0]], np.float32), np.array([[0.5]], np.float32)[::-1], 1))
def test_fit_trains_on_the_float32_copy(layout, data):
    x_base, y, batch_size = data
    x = arrange(x_base, layout)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # complex values lose their imaginary part
        expected = expected_or_type_error(x, y)
        if expected is None:
            with pytest.raises(TypeError, match="incompatible function arguments"):
                build_model(1)[0].fit(x, y, epochs=1, verbose=False)
            return
        xc, yc = expected
        got = trained_parameters(x, y, batch_size, xc.shape[1], yc.shape[1])
    want = trained_parameters(xc, yc, batch_size, xc.shape[1], yc.shape[1])
    for g, w in zip(got, want):
        assert_same(g, w)


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(np.float32(1.0), id="0-d"),
        pytest.param(np.zeros((2, 1, 1), np.float32), id="3-d"),
        pytest.param(np.zeros((0, 0, 0)), id="3-d-empty"),
        pytest.param(1.5, id="python-float"),
        pytest.param(None, id="None"),
        pytest.param("1.5", id="str"),
        pytest.param(b"\x00\x00\x80?", id="bytes"),
        pytest.param(object(), id="object"),
        pytest.param([[1.0, 2.0], [3.0]], id="ragged-list"),
        pytest.param(np.zeros((2, 2), dtype=[("a", "f4"), ("b", "i4")]), id="two-field-record"),
    ],
)
def test_arrays_that_cannot_be_read_raise_type_error(value):
    model, _ = build_model(1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.predict(value)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.fit(value, np.zeros((2, 2), np.float32), epochs=1, verbose=False)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.fit(np.zeros((2, 1), np.float32), value, epochs=1, verbose=False)


_block_models = {}


def block_model(kind):
    """`wide` is wide enough that a big block takes the multi-threaded product path while a
    single row does not, so the two may sum in different orders."""
    if kind not in _block_models:
        kc.set_seed(3)
        model = kc.Model()
        widths = (6, 32, 16, 3) if kind == "narrow" else (64, 128, 8)
        for i, (a, b) in enumerate(zip(widths, widths[1:])):
            if i:
                model.add(kc.ReLULayer())
            model.add(kc.DenseLayer(a, b))
        _block_models[kind] = (model, widths[0])
    return _block_models[kind]


@given(
    kind=st.sampled_from(["narrow", "wide"]),
    rows=st.integers(1, 700),
    seed=st.integers(0, 2**32 - 1),
    scale=st.sampled_from([1e-3, 1.0, 50.0]),
)
@example(kind="wide", rows=700, seed=0, scale=1.0)
@example(kind="narrow", rows=1, seed=1, scale=1.0)
def test_predict_of_a_block_matches_row_by_row(kind, rows, seed, scale):
    model, width = block_model(kind)
    x = (np.random.default_rng(seed).standard_normal((rows, width)) * scale).astype(np.float32)
    block = model.predict(x)
    single = np.vstack([model.predict(x[i : i + 1]) for i in range(rows)])
    np.testing.assert_allclose(block, single, rtol=1e-5, atol=1e-6 * scale)
