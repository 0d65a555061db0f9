"""Keeping a model: pickle, copy and deepcopy of every class, continued training after a round
trip, shared and tied layers, refusal of malformed states, and loading known weights."""

import copy
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kestrix_core as kc

ROUND_TRIPS = {
    "pickle-0": lambda obj: pickle.loads(pickle.dumps(obj, protocol=0)),
    "pickle-2": lambda obj: pickle.loads(pickle.dumps(obj, protocol=2)),
    "pickle-highest": lambda obj: pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}
DEEP_TRIPS = [name for name in ROUND_TRIPS if name != "copy"]


def data(rows=24, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, 4)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, rows)]
    return X, y


def make_model(optimizer=None):
    """Sequential[Dense(4, 8), LeakyReLU(0.2)], a Dense(8, 8) used twice (tied), ReLU, Dense(8, 3)."""
    kc.set_seed(11)
    inner = kc.Sequential()
    inner.add(kc.DenseLayer(4, 8))
    inner.add(kc.LeakyReLULayer(0.2))
    tied = kc.DenseLayer(8, 8)
    model = kc.Model()
    for layer in (inner, tied, kc.ReLULayer(), tied, kc.DenseLayer(8, 3)):
        model.add(layer)
    model.compile(optimizer or kc.Adam(0.01), kc.SoftmaxCrossEntropyLoss(), kc.L2Regularizer(1e-3))
    model.fit(*data(), epochs=3, batch_size=8, verbose=False)
    return model


def uncompiled_model():
    model = kc.Model()
    model.add(kc.DenseLayer(4, 3))
    return model


def restored(cls, state):
    """What unpickling does: a new object, then its state."""
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


def adam_with_moments(shapes=((4, 3), (1, 3)), steps=5):
    """An Adam restored with moments for tensors of `shapes` and served to no model yet."""
    first = [np.full(shape, 0.25, np.float32) for shape in shapes]
    return restored(kc.Adam, (1, 0.01, steps, first, [m * m for m in first]))


EXAMPLES = {
    "DenseLayer": lambda: kc.DenseLayer(3, 2),
    "ReLULayer": kc.ReLULayer,
    "LeakyReLULayer": lambda: kc.LeakyReLULayer(0.2),
    "Sequential": lambda: make_model().__getstate__()[1][0],
    "MSELoss": kc.MSELoss,
    "SoftmaxCrossEntropyLoss": kc.SoftmaxCrossEntropyLoss,
    "L2Regularizer": lambda: kc.L2Regularizer(0.5),
    "SGD": lambda: kc.SGD(0.3),
    "Adam": adam_with_moments,
    "Model": make_model,
    "Model-uncompiled": uncompiled_model,
}

KC_TYPES = tuple(getattr(kc, name) for name in ("Layer", "Loss", "Regularizer", "Optimizer", "Model"))


def assert_same_state(a, b, path="state"):
    """Equal states, all the way down; arrays equal bit for bit with their dtype and shape."""
    if isinstance(a, KC_TYPES):
        assert type(a) is type(b), path
        assert_same_state(a.__getstate__(), b.__getstate__(), f"{path}<{type(a).__name__}>")
    elif isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same_state(x, y, f"{path}[{i}]")
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, path
        assert a.tobytes() == b.tobytes(), path
    else:
        assert type(a) is type(b) and a == b, path


def referenced_objects(obj):
    """The bound objects an object's state refers to (a container's layers, a model's parts)."""
    items = []
    for field in obj.__getstate__()[1:]:
        items.extend(field if isinstance(field, list) else [field])
    return [item for item in items if isinstance(item, KC_TYPES)]


@pytest.mark.parametrize("trip", ROUND_TRIPS)
@pytest.mark.parametrize("kind", EXAMPLES)
def test_round_trip_keeps_state_repr_and_sharing(kind, trip):
    original = EXAMPLES[kind]()
    twin = ROUND_TRIPS[trip](original)
    assert type(twin) is type(original) and twin is not original
    assert repr(twin) == repr(original)
    mine, theirs = twin.__getstate__(), original.__getstate__()
    assert mine[0] == 1  # the format number
    if isinstance(original, kc.Model) and trip == "copy":
        # The original keeps its optimizer: the shallow copy's first fit would hand its list over.
        mine, theirs = mine[:5], theirs[:5]
    assert_same_state(mine, theirs)
    # A shallow copy shares the objects a state refers to; the others rebuild them.
    for mine, theirs in zip(referenced_objects(twin), referenced_objects(original)):
        assert (mine is theirs) == (trip == "copy")


@pytest.mark.parametrize("trip", DEEP_TRIPS)
def test_round_trip_predicts_the_same_bits(trip):
    model = make_model()
    X, _ = data(40, seed=3)
    assert ROUND_TRIPS[trip](model).predict(X).tobytes() == model.predict(X).tobytes()


def continue_training(*models):
    """The same fit, after the same seed, on each model in turn."""
    X, y = data(30, seed=1)
    kc.set_seed(2024)
    for model in models:
        model.fit(X, y, epochs=2, batch_size=7, verbose=False)


def assert_same_models(a, b):
    X, _ = data(16, seed=5)
    assert a.predict(X).tobytes() == b.predict(X).tobytes()
    assert_same_state(a.__getstate__(), b.__getstate__())  # weights, Adam's moments and step count


def grow_inner_container(model):
    """After compile: the optimizer no longer holds exactly the model's list, so the next fit restarts it."""
    model.__getstate__()[1][0].add(kc.DenseLayer(8, 8))


@pytest.mark.parametrize("trip", DEEP_TRIPS)
@pytest.mark.parametrize(
    "optimizer, change",
    [(kc.Adam, None), (kc.SGD, None), (kc.Adam, grow_inner_container)],
    ids=["adam", "sgd", "adam-list-changed"],
)
def test_training_continues_exactly_as_the_original(trip, optimizer, change):
    model = make_model(optimizer(0.01))
    if change:
        change(model)
    twin = ROUND_TRIPS[trip](model)
    continue_training(model)
    continue_training(twin)
    assert_same_models(twin, model)


@pytest.mark.parametrize("trip", DEEP_TRIPS)
def test_shared_optimizer_serves_the_same_model_after_the_trip(trip):
    """A and B share one Adam and B, compiled last, holds it. Pickled together, the copies must
    follow the same hand-overs: A's fit restarts Adam for A, then B's restarts it for B."""
    X, y = data()
    adam = kc.Adam(0.02)
    a, b = kc.Model(), kc.Model()
    for model in (a, b):
        model.add(kc.DenseLayer(4, 3))
        model.compile(adam, kc.MSELoss())
    b.fit(X, y, epochs=2, verbose=False)
    a2, b2 = ROUND_TRIPS[trip]((a, b))
    assert a2.__getstate__()[2] is b2.__getstate__()[2]
    continue_training(a, b)
    continue_training(a2, b2)
    assert_same_models(a2, a)
    assert_same_models(b2, b)


@pytest.mark.parametrize("trip", DEEP_TRIPS)
def test_shared_and_tied_layers_stay_one_object(trip):
    model = make_model()
    layers = model.__getstate__()[1]
    held = layers[1]  # the tied layer, also held by Python
    twin, twin_held = ROUND_TRIPS[trip]((model, held))
    twin_layers = twin.__getstate__()[1]
    assert twin_layers[1] is twin_layers[3] is twin_held
    # Writing through Python's reference changes the model's layer (both of its uses).
    X, _ = data(5)
    before = twin.predict(X)
    twin_held.set_weights(np.zeros((8, 8)))
    assert not np.array_equal(twin.predict(X), before)
    assert np.array_equal(held.get_weights(), layers[3].get_weights())  # the original is untouched


def test_shallow_copy_of_a_model_shares_layers_and_leaves_the_optimizer_to_the_original():
    model = make_model()
    twin = copy.copy(model)
    reference = copy.deepcopy(model)
    continue_training(model)
    continue_training(reference)
    assert_same_models(model, reference)  # copying did not take the optimizer away from the original
    assert twin.__getstate__()[5] is False  # the copy's first fit would restart the shared Adam


# Malformed states: (class, state, exception, words of the message).
def model_state(**changes):
    fields = dict(zip(["format", "layers", "optimizer", "loss_fn", "regularizer", "keeps"], make_model().__getstate__()))
    fields.update(changes)
    return tuple(fields.values())


def unbuilt(cls):
    return cls.__new__(cls)


W, B = np.ones((3, 2), np.float32), np.zeros((1, 2), np.float32)
MALFORMED = {
    "not-a-tuple": ("DenseLayer", lambda: [1, W, B], TypeError, "must be a tuple"),
    "too-few-items": ("DenseLayer", lambda: (1, W), ValueError, "must have 3 items"),
    "newer-format": ("DenseLayer", lambda: (2, W, B), ValueError, "has format 2"),
    "format-not-int": ("ReLULayer", lambda: ("1",), TypeError, "format must be an int"),
    "weights-not-array": ("DenseLayer", lambda: (1, "weights", B), TypeError, "weights must be a 2-D float array"),
    "weights-1d": ("DenseLayer", lambda: (1, np.ones(3), B), ValueError, "weights must be 2-D"),
    "weights-3d": ("DenseLayer", lambda: (1, np.ones((1, 3, 2)), B), ValueError, "weights must be 2-D, got 3-D"),
    "bias-shape": ("DenseLayer", lambda: (1, W, np.zeros((2, 1))), ValueError, "bias must have shape (1, 2)"),
    "huge-weights": ("DenseLayer", lambda: (1, np.empty((3_000_000_000, 0), np.float32), np.empty((1, 0))),
                     ValueError, "too large"),
    "alpha-not-number": ("LeakyReLULayer", lambda: (1, "0.2"), TypeError, "alpha must be a float"),
    "alpha-huge-int": ("LeakyReLULayer", lambda: (1, 10**400), ValueError, "alpha is out of range"),
    "l2-none": ("L2Regularizer", lambda: (1, None), TypeError, "l2 must be a float"),
    "layers-not-list": ("Sequential", lambda: (1, kc.ReLULayer()), TypeError, "layers must be a list"),
    "layer-none": ("Sequential", lambda: (1, [None]), TypeError, "layers[0] must be a Layer"),
    "layer-is-a-loss": ("Sequential", lambda: (1, [kc.ReLULayer(), kc.MSELoss()]), TypeError,
                        "layers[1] must be a Layer, got kestrix_core.MSELoss"),
    "layer-unbuilt": ("Sequential", lambda: (1, [unbuilt(kc.DenseLayer)]), ValueError, "not restored yet"),
    "step-count-negative": ("Adam", lambda: (1, 0.1, -1, [], []), ValueError, "step count must be between"),
    "step-count-huge": ("Adam", lambda: (1, 0.1, 2**70, [], []), ValueError, "step count must be between"),
    "step-count-float": ("Adam", lambda: (1, 0.1, 1.0, [], []), TypeError, "step count must be an int"),
    "moment-counts": ("Adam", lambda: (1, 0.1, 3, [W], []), ValueError, "1 first moments but 0 second"),
    "moment-shapes": ("Adam", lambda: (1, 0.1, 3, [W], [W.T]), ValueError, "moment pair 0 has shapes 3x2 and 2x3"),
    "moment-not-array": ("Adam", lambda: (1, 0.1, 3, [W], [None]), TypeError, "second moments[0] must be"),
    "optimizer-without-loss": ("Model", lambda: model_state(loss_fn=None), ValueError, "need a compiled model"),
    "keeps-state-uncompiled": ("Model", lambda: model_state(optimizer=None, loss_fn=None, regularizer=None),
                               ValueError, "need a compiled model"),
    "keeps-not-bool": ("Model", lambda: model_state(keeps=1), TypeError, "keeps optimizer state must be a bool"),
    "optimizer-is-a-loss": ("Model", lambda: model_state(optimizer=kc.MSELoss()), TypeError,
                            "optimizer must be an Optimizer or None"),
    "optimizer-unbuilt": ("Model", lambda: model_state(optimizer=unbuilt(kc.Adam)), ValueError, "not restored yet"),
    "moments-do-not-fit": ("Model", lambda: model_state(optimizer=adam_with_moments()), ValueError,
                           "Adam state has 2 moment pairs, but the model has 8 parameter tensors"),
    "attributes-not-dict": ("DenseLayer", lambda: ((1, W, B), ["tag"]), TypeError, "attributes must be a dict"),
    "attributes-without-dict": ("DenseLayer", lambda: ((1, W, B), {"tag": 1}), TypeError,
                                "attributes given, but a DenseLayer has no __dict__"),
}


@pytest.mark.parametrize("case", MALFORMED)
def test_malformed_state_is_refused(case):
    cls_name, make_state, error, words = MALFORMED[case]
    state = make_state()
    obj = unbuilt(getattr(kc, cls_name))
    with pytest.raises(error) as info:
        obj.__setstate__(state)  # what pickle.loads and copy do with a state
    assert words in str(info.value)


def test_a_container_that_contains_itself_is_refused():
    container = unbuilt(kc.Sequential)
    with pytest.raises(ValueError, match="not restored yet"):
        container.__setstate__((1, [kc.ReLULayer(), container]))


def test_refusal_leaves_the_objects_in_the_state_usable():
    model = make_model()
    adam = adam_with_moments()
    state = model.__getstate__()
    with pytest.raises(ValueError):
        unbuilt(kc.Model).__setstate__(state[:2] + (adam,) + state[3:])
    twin = copy.deepcopy(model)
    continue_training(model)
    continue_training(twin)
    assert_same_models(model, twin)
    # The refused optimizer was not wired to anything: compiling it starts it afresh.
    fresh = kc.Model()
    fresh.add(kc.DenseLayer(4, 3))
    fresh.compile(adam, kc.MSELoss())
    assert adam.__getstate__()[2] == 0


def nesting(depth, leaf):
    """`depth` Sequential containers, each in the next, around `leaf`; built from the inside out."""
    top = kc.Sequential()
    top.add(leaf)
    for _ in range(depth - 1):
        outer = kc.Sequential()
        outer.add(top)
        top = outer
    return top


def model_of(layer):
    model = kc.Model()
    model.add(layer)
    return model


@pytest.mark.parametrize("trip", ROUND_TRIPS)
def test_nesting_saves_up_to_the_limit_and_deeper_is_refused_naming_it(trip):
    kc.set_seed(4)
    model = model_of(nesting(100, kc.DenseLayer(4, 3)))
    twin = ROUND_TRIPS[trip](model)
    X, _ = data(5)
    assert repr(twin) == repr(model) and twin.predict(X).tobytes() == model.predict(X).tobytes()
    for too_deep in (nesting(101, kc.ReLULayer()), model_of(nesting(101, kc.ReLULayer())),
                     nesting(5000, kc.ReLULayer())):
        with pytest.raises(ValueError, match="nest more than 100 levels deep, the limit for saving"):
            ROUND_TRIPS[trip](too_deep)


# Hostile states and objects: what pickle makes before __setstate__, states whose objects
# misbehave while they are read, Python subclasses.

class TaggedDense(kc.DenseLayer):
    pass


class ModelWithHistory(kc.Model):
    pass


class AnnotatedAdam(kc.Adam):
    __slots__ = ("note",)


def with_attributes(obj, **attributes):
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


def model_with_history():
    model = ModelWithHistory()
    model.add(kc.DenseLayer(4, 3))
    return with_attributes(model, history=[0.5, 0.25])


SUBCLASSED = {
    "dense-with-dict": lambda: with_attributes(TaggedDense(4, 3), tag="first layer"),
    "model-with-dict": model_with_history,
    "adam-with-slots": lambda: with_attributes(AnnotatedAdam(0.02), note="tuned"),
}


@pytest.mark.parametrize("trip", ROUND_TRIPS)
@pytest.mark.parametrize("kind", SUBCLASSED)
def test_python_subclasses_keep_their_attributes(kind, trip):
    original = SUBCLASSED[kind]()
    twin = ROUND_TRIPS[trip](original)
    assert type(twin) is type(original)
    assert object.__getstate__(twin) == object.__getstate__(original)  # __dict__ and slots
    assert_same_state(twin.__getstate__(), original.__getstate__())


UNBUILT_CLASSES = ["DenseLayer", "ReLULayer", "LeakyReLULayer", "Sequential", "MSELoss", "SoftmaxCrossEntropyLoss",
                   "L2Regularizer", "SGD", "Adam", "Model"]
X_SMALL = np.ones((2, 3), np.float32)
# Every way to reach an object: its public methods by name, and the rest.
UNBUILT_CALLS = {
    "repr": repr,
    "__getstate__": lambda obj: obj.__getstate__(),
    "__reduce__": lambda obj: obj.__reduce__(),
    "pickle": pickle.dumps,
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "get_weights": lambda obj: obj.get_weights(),
    "get_bias": lambda obj: obj.get_bias(),
    "set_weights": lambda obj: obj.set_weights(np.zeros((3, 2))),
    "set_bias": lambda obj: obj.set_bias(np.zeros((1, 2))),
    "add": lambda obj: obj.add(kc.ReLULayer()),
    "compile": lambda obj: obj.compile(kc.SGD(), kc.MSELoss()),
    "fit": lambda obj: obj.fit(X_SMALL, X_SMALL, 1, verbose=False),
    "predict": lambda obj: obj.predict(X_SMALL),
    "to_onnx": lambda obj: obj.to_onnx(),
    # handed to what takes such an object
    "Model.add": lambda obj: kc.Model().add(obj),
    "Sequential.add": lambda obj: kc.Sequential().add(obj),
    "compile-optimizer": lambda obj: kc.Model().compile(obj, kc.MSELoss()),
    "compile-loss": lambda obj: kc.Model().compile(kc.SGD(), obj),
    "compile-regularizer": lambda obj: kc.Model().compile(kc.SGD(), kc.MSELoss(), obj),
}
HANDED_OVER = {kc.Layer: ["Model.add", "Sequential.add"], kc.Optimizer: ["compile-optimizer"],
               kc.Loss: ["compile-loss"], kc.Regularizer: ["compile-regularizer"], kc.Model: []}


def unbuilt_cases():
    generic = ["repr", "__getstate__", "__reduce__", "pickle", "copy", "deepcopy"]
    for name in UNBUILT_CLASSES:
        cls = getattr(kc, name)
        public = sorted(m for m in dir(cls) if not m.startswith("_"))
        handed_over = next(calls for base, calls in HANDED_OVER.items() if issubclass(cls, base))
        for call in generic + public + handed_over:
            assert call in UNBUILT_CALLS, f"{name}.{call} needs a row in UNBUILT_CALLS"
            yield pytest.param(name, call, id=f"{name}-{call}")


@pytest.mark.parametrize("cls_name, call", list(unbuilt_cases()))
def test_an_object_made_by_new_refuses_every_call_until_it_has_a_state(cls_name, call):
    cls = getattr(kc, cls_name)
    obj = cls.__new__(cls)  # what pickle and copy make before __setstate__
    with pytest.raises(TypeError, match=f"^{cls_name} is not initialised"):
        UNBUILT_CALLS[call](obj)
    example = EXAMPLES[cls_name]()
    obj.__setstate__(example.__getstate__())  # the refusal left it as it was
    assert repr(obj) == repr(example)


@pytest.mark.parametrize("kind", EXAMPLES)
def test_an_initialised_object_refuses_a_state(kind):
    obj = EXAMPLES[kind]()
    before = obj.__getstate__()
    name = type(obj).__name__
    refusal = f"^{name}.__setstate__ cannot restore a {name} that is already initialised"
    for state in (before, ("not", "a", "state")):
        with pytest.raises(RuntimeError, match=refusal):
            obj.__setstate__(state)
    assert_same_state(obj.__getstate__(), before)


class FreshItems(list):
    """A list whose iteration hands out new copies of its items, which nobody else holds."""

    def __iter__(self):
        return (np.array(item) for item in list.__iter__(self))


class EmptiesItsList:
    """An array-like whose conversion empties the list it sits in."""

    def __init__(self, array, owner):
        self.array, self.owner = array, owner

    def __array__(self, dtype=None, copy=None):
        self.owner.clear()
        return self.array


def emptied_while_read(arrays):
    """A list whose first item empties it; the others are held by the list alone."""
    items = []
    items.extend([EmptiesItsList(arrays[0], items)] + [a.copy() for a in arrays[1:]])
    return items


@pytest.mark.parametrize("listed", [FreshItems, emptied_while_read], ids=["fresh-items", "emptied-while-read"])
def test_restore_holds_every_item_it_reads(listed):
    rng = np.random.default_rng(0)
    # Large enough that a freed array's memory goes back to the system at once.
    first = [rng.standard_normal((300, 300)).astype(np.float32) for _ in range(2)]
    second = [m * m for m in first]
    adam = restored(kc.Adam, (1, 0.01, 7, listed([m.copy() for m in first]), listed([m.copy() for m in second])))
    assert_same_state(adam.__getstate__(), (1, np.float32(0.01).item(), 7, first, second))


NUMPY_SCALARS = {  # the same state with Python numbers, then with NumPy scalars
    "LeakyReLULayer": (lambda: (1, 0.5), lambda: (np.int64(1), np.float32(0.5))),
    "L2Regularizer": (lambda: (1, 0.25), lambda: (1, np.float64(0.25))),
    "SGD": (lambda: (1, 0.125), lambda: (np.uint8(1), np.float16(0.125))),
    "Adam": (lambda: (1, 0.5, 3, [W], [W]), lambda: (1, np.float32(0.5), np.int32(3), [W], [W])),
    "Model": (lambda: model_state(keeps=False), lambda: model_state(keeps=np.False_)),
}


@pytest.mark.parametrize("cls_name", NUMPY_SCALARS)
def test_states_take_numpy_scalars_as_the_constructors_do(cls_name):
    python, numpy = NUMPY_SCALARS[cls_name]
    cls = getattr(kc, cls_name)
    assert_same_state(restored(cls, numpy()).__getstate__(), restored(cls, python()).__getstate__())


OVERSIZED_CHILD = """
    import resource
    import numpy as np, kestrix_core as kc
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = mapped + (2 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:  # (qemu-user, for one, leaves the limit to its own mappings)
        np.empty(limit, np.uint8)
        print("no limit")
        raise SystemExit
    except MemoryError:
        pass
    row = np.ones((1, 1000), np.float32)
    for rows in (3_000_000, 2_000_000):  # 3e9 floats, beyond 32-bit counts; 2e9 floats (8 GB), beyond the limit
        try:
            kc.DenseLayer.__new__(kc.DenseLayer).__setstate__((1, np.broadcast_to(row, (rows, 1000)), row))
        except MemoryError:
            print("MemoryError")
        except Exception as error:
            print(type(error).__name__ + ":", error)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves more address space")
def test_oversized_state_arrays_are_refused_before_they_are_converted():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(OVERSIZED_CHILD)], capture_output=True, text=True,
                            timeout=120)
    if result.stdout == "no limit\n":
        pytest.skip("the address-space limit does not hold in this process (an emulator's)")
    assert result.stdout.splitlines() == [
        "ValueError: DenseLayer state: weights of shape (3000000, 1000) is too large",
        "MemoryError",
    ], result.stderr


FUZZ_CHILD = """
    import os, pickle, pickletools, random, resource, sys, warnings
    import numpy as np, kestrix_core as kc
    warnings.simplefilter("ignore")  # fork() in a threaded process; NumPy on damaged dtypes

    model = pickle.loads(sys.stdin.buffer.read())  # make_model()'s, trained
    X = np.ones((8, 4), np.float32)
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = mapped + (1 << 30) if sys.argv[1] == "limit" else None
    opcodes = sorted({op.code.encode("latin-1")[0] for op in pickletools.opcodes})

    def changes(blob, rng, count=100):
        # Every BUILD turned into POP (one object left as pickle made it), then random
        # changes: half anywhere, half one opcode turned into another.
        ops = list(pickletools.genops(blob))
        yield from ((pos, ord("0")) for op, _, pos in ops if op.name == "BUILD")
        starts = [pos for _, _, pos in ops]
        for n in range(count):
            yield (rng.choice(starts), rng.choice(opcodes)) if n % 2 else (rng.randrange(len(blob)), rng.randrange(256))

    def use(obj):
        repr(obj)
        pickle.dumps(obj)
        if isinstance(obj, kc.Model):
            obj.predict(X)

    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        blob = pickle.dumps(model, protocol=protocol)
        for pos, byte in changes(blob, random.Random(protocol)):
            pid = os.fork()
            if pid == 0:
                if limit:
                    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                try:
                    use(pickle.loads(blob[:pos] + bytes([byte]) + blob[pos + 1:]))
                except BaseException:
                    pass
                os._exit(0)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            if status != 0:
                print(f"protocol {protocol}, byte {pos} set to {byte}: exit status {status}")
    print("done")
"""


def test_one_damaged_byte_in_a_pickle_never_ends_the_process():
    """Each damaged pickle is loaded and used in a forked child of its own, under an
    address-space limit so that a damaged length cannot take the machine's memory (under
    the sanitizer, which needs its address space, its allocator refuses huge requests
    instead); a child may raise anything, but must not die of a signal or a sanitizer report."""
    env, mode = dict(os.environ), "limit"
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=1024"
        mode = "no-limit"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FUZZ_CHILD), mode], input=pickle.dumps(make_model()),
                            capture_output=True, timeout=600, env=env)
    stdout, stderr = result.stdout.decode(), result.stderr.decode(errors="replace")
    assert stdout.splitlines() == ["done"], stdout + stderr[-3000:]


# Loading weights.

CONVERTIBLE = {
    "float32": lambda a: a.astype(np.float32),
    "float64": lambda a: a.astype(np.float64),
    "int": lambda a: np.rint(a).astype(np.int64),
    "fortran": lambda a: np.asfortranarray(a.astype(np.float32)),
    "strided": lambda a: np.repeat(a.astype(np.float32), 2, axis=1)[:, ::2],
    "list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("convert", CONVERTIBLE)
def test_set_weights_and_bias_copy_in_any_convertible_array(convert):
    layer = kc.DenseLayer(3, 2)
    w = np.arange(6, dtype=np.float64).reshape(3, 2) / 4
    b = np.array([[0.5, -1.5]])
    w_in, b_in = CONVERTIBLE[convert](w), CONVERTIBLE[convert](b)
    layer.set_weights(w_in)
    layer.set_bias(b_in)
    expected_w = np.asarray(w_in, dtype=np.float32)
    assert layer.get_weights().tobytes() == np.ascontiguousarray(expected_w).tobytes()
    assert layer.get_bias().tobytes() == np.ascontiguousarray(np.asarray(b_in, dtype=np.float32)).tobytes()
    if isinstance(w_in, np.ndarray):  # a copy: changing the source later changes nothing
        w_in[...] = 7
        assert not np.any(layer.get_weights() == 7)


@pytest.mark.parametrize(
    "method, value, error, message",
    [
        ("set_weights", np.zeros((2, 3)), ValueError, "DenseLayer.set_weights expects shape (3, 2), got (2, 3)"),
        ("set_weights", np.zeros(6), ValueError, "DenseLayer.set_weights expects shape (3, 2), got (6, 1)"),
        ("set_bias", np.zeros(2), ValueError, "DenseLayer.set_bias expects shape (1, 2), got (2, 1)"),
        ("set_bias", np.zeros((1, 3)), ValueError, "DenseLayer.set_bias expects shape (1, 2), got (1, 3)"),
        ("set_bias", np.zeros((1, 1, 2)), TypeError, "incompatible"),
        ("set_weights", "weights", TypeError, "incompatible"),
        ("set_weights", None, TypeError, "incompatible"),
    ],
)
def test_set_weights_and_bias_refuse_and_leave_the_layer_unchanged(method, value, error, message):
    layer = kc.DenseLayer(3, 2)
    before = layer.__getstate__()
    with pytest.raises(error) as info:
        getattr(layer, method)(value)
    assert message in str(info.value)
    assert_same_state(layer.__getstate__(), before)


def test_set_weights_keeps_adams_moments_and_changes_predictions():
    model = make_model()
    dense = model.__getstate__()[1][4]
    adam_before = model.__getstate__()[2].__getstate__()
    X, _ = data(6)
    before = model.predict(X)
    dense.set_weights(np.zeros((8, 3)))
    dense.set_bias([[1.0, 2.0, 3.0]])
    assert_same_state(model.__getstate__()[2].__getstate__(), adam_before)
    assert model.__getstate__()[5] is True  # the next fit keeps Adam's state
    assert np.array_equal(model.predict(X), np.tile(np.float32([[1, 2, 3]]), (6, 1)))
    assert not np.array_equal(before, model.predict(X))


def test_saving_while_another_thread_fits_is_consistent_or_refused():
    """Two models share one Adam, so every fit hands its list over and rebuilds the moments
    as it starts; saving meanwhile gives a whole state or RuntimeError, never a torn one."""
    import threading

    X, y = data(64)
    adam = kc.Adam(0.01)
    models = []
    for _ in range(2):
        model = kc.Model()
        model.add(kc.DenseLayer(4, 3))
        model.compile(adam, kc.MSELoss())
        models.append(model)
    done = threading.Event()

    def fits():
        try:
            for i in range(300):
                models[i % 2].fit(X, y, epochs=1, batch_size=64, verbose=False)
        finally:
            done.set()

    thread = threading.Thread(target=fits)
    thread.start()
    saved = 0
    while not done.is_set() or saved == 0:
        try:
            state = pickle.loads(pickle.dumps((adam, models[0])))
        except RuntimeError as error:
            assert "while fit is using" in str(error)
            continue
        twin_adam = state[0].__getstate__()
        assert len(twin_adam[3]) == len(twin_adam[4]) in (0, 2)
        saved += 1
    thread.join()
    assert saved > 0


class EndFit(Exception):
    pass


def whole_reads(model, dense, bystander):
    """Every read that claims to give a whole model or layer: model is compiled, dense one of
    its layers, bystander an uncompiled model that shares that layer."""
    return {
        "pickle-model": lambda: pickle.dumps(model),
        "deepcopy-model": lambda: copy.deepcopy(model),
        "to_onnx": model.to_onnx,
        "to_onnx-of-a-model-sharing-the-layer": bystander.to_onnx,
        "get_weights": dense.get_weights,
        "get_bias": dense.get_bias,
        "pickle-layer": lambda: pickle.dumps(dense),
        "deepcopy-layer": lambda: copy.deepcopy(dense),
    }


def test_whole_reads_refuse_while_fit_trains_and_work_again_afterwards():
    """A signal handler runs inside fit (between mini-batches), so each read is tried while
    fit certainly holds the model: every one must refuse, none may see weights mid-step."""
    pytest.importorskip("onnx")
    model = make_model()
    dense = model.__getstate__()[1][1]  # the tied layer
    bystander = kc.Model()
    bystander.add(dense)
    reads = whole_reads(model, dense, bystander)
    outcomes = {}

    def during_fit(signum, frame):
        try:
            pickle.dumps(model)
            return  # fit has not started yet: try at the next tick
        except RuntimeError:
            pass
        for name, read in reads.items():
            try:
                read()
                outcomes[name] = "read"
            except RuntimeError as error:
                outcomes[name] = str(error)
        raise EndFit

    previous = signal.signal(signal.SIGALRM, during_fit)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
        with pytest.raises(EndFit):
            model.fit(*data(), epochs=2**31 - 1, batch_size=8, n_iter_no_change=2**31 - 1, verbose=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert outcomes.keys() == reads.keys()
    refused = {name: outcome for name, outcome in outcomes.items() if "while fit is using" in outcome}
    assert refused == outcomes
    for read in reads.values():
        read()


def test_exports_while_other_threads_fit_are_states_that_existed():
    """Every weight of this layer stays equal to every other through SGD on uniform data (each
    is the same chain of the same sums), and every step changes them: an export that mixed
    two steps would hold two values. Fits start and end all the time on another thread."""
    onnx = pytest.importorskip("onnx")
    from onnx import numpy_helper

    dense = kc.DenseLayer(256, 256)
    dense.set_weights(np.full((256, 256), 0.01, np.float32))
    model = kc.Model()
    model.add(dense)
    model.compile(kc.SGD(1e-3), kc.MSELoss())
    X, y = np.ones((64, 256), np.float32), np.zeros((64, 256), np.float32)
    done = threading.Event()

    def fits():
        try:
            for _ in range(100):
                model.fit(X, y, epochs=5, batch_size=64, n_iter_no_change=100, verbose=False)
        finally:
            done.set()

    thread = threading.Thread(target=fits)
    thread.start()
    exported = refused = 0
    try:
        while not done.is_set():
            try:
                blob = model.to_onnx()
            except RuntimeError as error:
                assert "while fit is using" in str(error)
                refused += 1
                continue
            for tensor in onnx.load_from_string(blob).graph.initializer:
                assert np.unique(numpy_helper.to_array(tensor)).size == 1, tensor.name
            exported += 1
    finally:
        thread.join()
    assert exported > 0 or refused > 0
