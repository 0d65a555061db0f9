"""The module as Python sees it: attributes, class hierarchy, signatures and argument conversions."""

import os

import numpy as np
import pytest

import kestrix_core as k

CLASSES = [
    "Layer", "Loss", "MSELoss", "SoftmaxCrossEntropyLoss", "Regularizer", "L2Regularizer",
    "Optimizer", "SGD", "Adam", "DenseLayer", "ReLULayer", "LeakyReLULayer", "Sequential", "Model",
]


def test_public_attributes_are_exactly_the_api():
    public = {name for name in dir(k) if not name.startswith("_")}
    assert public == set(CLASSES) | {"set_seed", "cpu_capability"}
    assert k.__doc__ and "\n" not in k.__doc__ and "Kestrix" in k.__doc__
    assert k.set_seed.__doc__.rstrip().endswith("Seed Kestrix's shared random number generator.")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_live_in_the_module_without_instance_dict(name):
    cls = getattr(k, name)
    assert cls.__module__ == "kestrix_core"
    assert "__dict__" not in dir(cls) or not hasattr(cls, "__dictoffset__") or cls.__dictoffset__ == 0


@pytest.mark.parametrize(
    "cls, base",
    [("MSELoss", "Loss"), ("SoftmaxCrossEntropyLoss", "Loss"), ("L2Regularizer", "Regularizer"),
     ("SGD", "Optimizer"), ("Adam", "Optimizer"), ("DenseLayer", "Layer"), ("ReLULayer", "Layer"),
     ("LeakyReLULayer", "Layer"), ("Sequential", "Layer")],
)
def test_derived_classes_have_their_bound_base(cls, base):
    assert getattr(k, cls).__bases__ == (getattr(k, base),)


@pytest.mark.parametrize("name", ["Layer", "Loss", "Regularizer", "Optimizer", "Model"])
def test_roots_derive_from_no_bound_class(name):
    (base,) = getattr(k, name).__bases__
    assert base.__module__ != "kestrix_core"


@pytest.mark.parametrize("name", ["Layer", "Loss", "Regularizer", "Optimizer"])
def test_abstract_bases_cannot_be_created(name):
    with pytest.raises(TypeError, match=f"^kestrix_core.{name}: No constructor defined!$"):
        getattr(k, name)()

    class Derived(getattr(k, name)):
        pass

    with pytest.raises(TypeError, match="No constructor defined!$"):
        Derived()


def test_unknown_attributes_cannot_be_assigned():
    layer = k.ReLULayer()
    with pytest.raises(AttributeError):
        layer.note = 1


def test_python_subclass_must_call_base_init():
    class Forgetful(k.ReLULayer):
        def __init__(self):
            pass

    class Polite(k.ReLULayer):
        def __init__(self):
            super().__init__()

    with pytest.raises(TypeError, match=r"ReLULayer.__init__\(\) must be called when overriding __init__"):
        Forgetful()
    model = k.Model()
    model.add(Polite())
    assert model.predict(np.array([[-1.0, 2.0]], dtype=np.float32)).tolist() == [[0.0, 2.0]]


@pytest.mark.parametrize(
    "callable_, expected",
    [
        (k.SGD.__init__, "learning_rate: float = 0.009999999776482582"),
        (k.Adam.__init__, "learning_rate: float = 0.0010000000474974513"),
        (k.L2Regularizer.__init__, "l2: float = 9.999999747378752e-05"),
        (k.LeakyReLULayer.__init__, "alpha: float = 0.009999999776482582"),
        (k.DenseLayer.__init__, "arg0: int, arg1: int"),
        (k.Sequential.add, "layer: kestrix_core.Layer"),
        (k.Model.compile, "optimizer: kestrix_core.Optimizer, loss_fn: kestrix_core.Loss, "
                          "regularizer: kestrix_core.Regularizer = None"),
        (k.Model.fit, "X: numpy.ndarray[numpy.float32[m, n], flags.c_contiguous], "
                      "y: numpy.ndarray[numpy.float32[m, n], flags.c_contiguous], epochs: int, "
                      "batch_size: int = 32, tol: float = 9.999999747378752e-05, "
                      "n_iter_no_change: int = 10, verbose: bool = True) -> None"),
        (k.Model.predict, "-> numpy.ndarray[numpy.float32[m, n]]"),
        (k.DenseLayer.get_weights, "-> numpy.ndarray[numpy.float32[m, n]]"),
    ],
)
def test_generated_signatures(callable_, expected):
    assert expected in callable_.__doc__


@pytest.mark.parametrize("seed", [0, 1, 4294967295, True, np.uint32(7)])
def test_set_seed_accepts_unsigned_32_bit_integers(seed):
    assert k.set_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, 4294967296, 3.0, "1", None])
def test_set_seed_rejects_everything_else(seed):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.set_seed(seed)


def test_set_seed_repeats_the_initial_weights():
    k.set_seed(2024)
    first = [k.DenseLayer(4, 3).get_weights() for _ in range(2)]
    k.set_seed(2024)
    again = [k.DenseLayer(4, 3).get_weights() for _ in range(2)]
    assert not np.array_equal(first[0], first[1])
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)


def test_initial_weights_follow_the_mt19937_sequence():
    # The first three outputs of MT19937 seeded with 5489; the 3 -> 3 limit is exactly 1.
    k.set_seed(5489)
    outputs = np.array([3499211612, 581869302, 3890346734], dtype=np.uint64)
    u = (outputs >> 8).astype(np.float32) * np.float32(2.0**-24)
    expected = u * np.float32(2.0) + np.float32(-1.0)
    np.testing.assert_array_equal(k.DenseLayer(3, 3).get_weights()[0], expected)


@pytest.mark.parametrize(
    "args, error",
    [((3.0, 2), TypeError), ((3, 2.0), TypeError), ((2**31, 2), TypeError), (("3", 2), TypeError),
     ((-1, 2), ValueError), ((2, -5), ValueError), ((65536, 65536), MemoryError)],
)
def test_dense_layer_size_conversions(args, error):
    with pytest.raises(error):
        k.DenseLayer(*args)


def test_dense_layer_sizes_are_positional_only():
    with pytest.raises(TypeError):
        k.DenseLayer(in_features=3, out_features=2)
    layer = k.DenseLayer(3, 2)
    assert layer.get_weights().shape == (3, 2)
    bias = layer.get_bias()
    assert bias.shape == (1, 2) and bias.dtype == np.float32 and not bias.any()


def test_weight_copies_are_independent():
    layer = k.DenseLayer(4, 8)
    first, second = layer.get_weights(), layer.get_weights()
    assert first is not second and np.array_equal(first, second)
    assert first.flags.c_contiguous and first.flags.writeable
    first[:] = 0
    np.testing.assert_array_equal(layer.get_weights(), second)


@pytest.mark.parametrize("alpha, slope", [(1, 1.0), (None, np.float32(0.01)), (0.2, np.float32(0.2))])
def test_leaky_slope_is_narrowed_to_float32(alpha, slope):
    model = k.Model()
    model.add(k.LeakyReLULayer() if alpha is None else k.LeakyReLULayer(alpha))
    out = model.predict(np.array([[-1.0, 3.0]], dtype=np.float32))
    assert out.tolist() == [[-slope, 3.0]]


def test_sgd_default_learning_rate_is_float32_one_hundredth():
    layer = k.DenseLayer(1, 1)
    model = k.Model()
    model.add(layer)
    model.compile(k.SGD(), k.MSELoss())
    w = layer.get_weights()[0, 0]
    model.fit(np.ones((1, 1), np.float32), np.zeros((1, 1), np.float32), 1, verbose=False)
    grad = (w * np.float32(2)) / np.float32(1)
    assert layer.get_weights()[0, 0] == w - grad * np.float32(0.01)


def test_version_is_the_installed_packages():
    import importlib.metadata

    assert k.__version__ == importlib.metadata.version("kestrix")


def _model_with_everything():
    inner = k.Sequential()
    inner.add(k.DenseLayer(4, 8))
    inner.add(k.Sequential())
    model = k.Model()
    model.add(inner)
    model.add(k.LeakyReLULayer(0.2))
    model.add(k.DenseLayer(8, 3))
    model.compile(k.Adam(), k.SoftmaxCrossEntropyLoss(), k.L2Regularizer())
    return model


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: k.DenseLayer(784, 256), "DenseLayer(784, 256)"),
        (k.ReLULayer, "ReLULayer()"),
        (lambda: k.LeakyReLULayer(0.2), "LeakyReLULayer(alpha=0.2)"),
        (lambda: k.LeakyReLULayer(float("nan")), "LeakyReLULayer(alpha=nan)"),
        (k.Sequential, "Sequential([])"),
        (k.MSELoss, "MSELoss()"),
        (k.SoftmaxCrossEntropyLoss, "SoftmaxCrossEntropyLoss()"),
        (k.L2Regularizer, "L2Regularizer(l2=0.0001)"),
        (lambda: k.SGD(1e-5), "SGD(learning_rate=1e-05)"),
        (k.Adam, "Adam(learning_rate=0.001)"),
        (k.Model, "Model([])"),
        (
            _model_with_everything,
            "Model([Sequential([DenseLayer(4, 8), Sequential([])]), LeakyReLULayer(alpha=0.2), DenseLayer(8, 3)], "
            "optimizer=Adam(learning_rate=0.001), loss_fn=SoftmaxCrossEntropyLoss(), regularizer=L2Regularizer(l2=0.0001))",
        ),
    ],
)
def test_repr_shows_what_an_object_is(make, text):
    assert repr(make()) == text


def other_interpreters():
    """CPython 3.11 to 3.13 interpreters of this machine other than the one running the tests,
    one per version: on the path or under pyenv."""
    import glob
    import shutil
    import subprocess
    import sys

    found = {}
    for minor in (11, 12, 13):
        if minor == sys.version_info.minor:
            continue
        candidates = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/3.{minor}.*/bin/python3.{minor}")))
        candidates += [shutil.which(f"python3.{minor}")]
        for candidate in filter(None, candidates):  # (pyenv's shims stand for versions not selected)
            if subprocess.run([candidate, "-c", ""], capture_output=True).returncode == 0:
                found[f"3.{minor}"] = candidate
                break
    return found


@pytest.mark.parametrize("version", ["3.11", "3.12", "3.13"])
def test_the_module_refuses_to_load_under_another_interpreter_version(version):
    import subprocess
    import sys

    built_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    if version == built_for:
        pytest.skip("the version the module is built for")
    interpreter = other_interpreters().get(version)
    if interpreter is None:
        pytest.skip(f"no CPython {version} on this machine")
    # Loaded by its file, past the interpreter's own filter on the file name's tag.
    load = (
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader('kestrix_core', sys.argv[1])\n"
        "found = importlib.util.spec_from_file_location('kestrix_core', sys.argv[1], loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "else:\n"
        "    print('loaded')\n"
    )
    result = subprocess.run([interpreter, "-I", "-c", load, k.__file__], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    message = result.stdout
    # The version check names the version built for; where the dynamic linker stops first (an
    # interpreter without a function the module calls), its message names the module's file,
    # whose tag names that version.
    tag = f"cpython-{built_for.replace('.', '')}"
    assert (f"module was compiled for Python {built_for}, but the interpreter version is incompatible: {version}"
            in message) or ("undefined symbol" in message and tag in message), message
