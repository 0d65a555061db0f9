"""Keeps the installed type stub (kestrix_core.pyi) in step with the compiled module.

The module side is read from pybind11's generated signatures (the first docstring line of
each function, method and constructor); the stub side from its syntax tree. Parameter
names, positional-only markers and default values are compared, type texts are not.
"""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import kestrix_core

STUB_PATH = pathlib.Path(kestrix_core.__file__).with_name("kestrix_core.pyi")
REGRESSION_EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "regression.py"

# pybind11 names arguments declared without py::arg "arg0", "arg1", ...; they can only be
# passed by position.
UNNAMED_ARG = re.compile(r"arg\d+")


class _NoDefault:
    def __repr__(self):
        return "<required>"


NO_DEFAULT = _NoDefault()


# Special methods the module defines itself; the stub declares them like public methods.
OWN_SPECIAL_METHODS = {"__repr__", "__reduce__", "__getstate__", "__setstate__"}


def _public(name):
    return not name.startswith("_")


def _checked(name):
    return _public(name) or name in OWN_SPECIAL_METHODS


def _split_top_level(text):
    """Splits a parameter list on the commas that are not inside [] or ()."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def runtime_signature(func, name):
    """[(param, default-or-NO_DEFAULT, positional_only)] from a pybind11 docstring, self dropped."""
    first_line = next(iter((func.__doc__ or "").splitlines()), "")
    match = re.fullmatch(rf"{re.escape(name)}\((.*)\) -> .+", first_line)
    assert match, f"{name}: no single pybind11 signature on the first docstring line: {first_line!r}"
    params = []
    for part in _split_top_level(match.group(1)):
        head, sep, default = part.partition(" = ")
        pname = head.split(":", 1)[0].strip()
        value = ast.literal_eval(default) if sep else NO_DEFAULT
        params.append((pname, value, bool(UNNAMED_ARG.fullmatch(pname))))
    if params and params[0][0] == "self":
        params = params[1:]
    return params


def stub_signature(node):
    """The same triples for a stub function definition, self dropped."""
    args = node.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs), f"{node.name}: only plain parameters are expected"
    positional = [(a, True) for a in args.posonlyargs] + [(a, False) for a in args.args]
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    params = [(a.arg, d, posonly) for (a, posonly), d in zip(positional, defaults)]
    if params and params[0][0] == "self":
        params = params[1:]
    return params


def _functions(body):
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef)}


def _load_stub():
    tree = ast.parse(STUB_PATH.read_text(encoding="utf-8"), filename=str(STUB_PATH))
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    names = set(classes) | set(_functions(tree.body))
    for n in tree.body:  # public module-level assignments count as exported names too
        targets = n.targets if isinstance(n, ast.Assign) else [n.target] if isinstance(n, ast.AnnAssign) else []
        names |= {t.id for t in targets if isinstance(t, ast.Name)}
    return {
        "names": {n for n in names if _public(n)},
        "dunders": {n for n in names if n.startswith("__")},
        "classes": classes,
        "functions": _functions(tree.body),
    }


@pytest.fixture(scope="module")
def stub():
    assert STUB_PATH.is_file(), f"the stub was not installed beside the module: {STUB_PATH}"
    return _load_stub()


def _runtime_classes():
    return {n: obj for n, obj in vars(kestrix_core).items() if _public(n) and isinstance(obj, type)}


def _has_bound_constructor(cls):
    # Classes without py::init keep pybind11_object's __init__, documented as "Initialize self. ...".
    return "__init__" in vars(cls) and (cls.__init__.__doc__ or "").startswith("__init__(")


def _runtime_callables():
    """(qualified name, callable, name in its signature) for every function, method and constructor."""
    found = []
    for name, obj in vars(kestrix_core).items():
        if _public(name) and callable(obj) and not isinstance(obj, type):
            found.append((name, obj, name))
    for cname, cls in _runtime_classes().items():
        if _has_bound_constructor(cls):
            found.append((f"{cname}.__init__", cls.__init__, "__init__"))
        for mname, meth in vars(cls).items():
            if _checked(mname) and callable(meth):
                found.append((f"{cname}.{mname}", meth, mname))
    return sorted(found, key=lambda t: t[0])


RUNTIME_CALLABLES = _runtime_callables()


def test_stub_exports_the_module_public_names(stub):
    module_names = {n for n in dir(kestrix_core) if not (n.startswith("__") and n.endswith("__"))}
    assert stub["names"] == module_names
    assert "__version__" in stub["dunders"] and isinstance(kestrix_core.__version__, str)


@pytest.mark.parametrize("cname", sorted(_runtime_classes()))
def test_stub_class_matches_bases_and_methods(stub, cname):
    cls = getattr(kestrix_core, cname)
    node = stub["classes"].get(cname)
    assert node is not None, f"class {cname} is missing from the stub"

    module_bases = [b.__name__ for b in cls.__bases__ if b.__module__ == kestrix_core.__name__]
    assert [ast.unparse(b) for b in node.bases] == module_bases

    methods = _functions(node.body)
    assert {m for m in methods if _checked(m)} == {m for m in vars(cls) if _checked(m) and callable(vars(cls)[m])}
    # A class without a bound constructor cannot be built from Python, so the stub gives it no __init__.
    assert ("__init__" in methods) == _has_bound_constructor(cls)


@pytest.mark.parametrize(("qualname", "func", "sig_name"), RUNTIME_CALLABLES, ids=[c[0] for c in RUNTIME_CALLABLES])
def test_stub_parameters_match_signature(stub, qualname, func, sig_name):
    cname, _, fname = qualname.rpartition(".")
    scope = _functions(stub["classes"][cname].body) if cname else stub["functions"]
    assert fname in scope, f"{qualname} is missing from the stub"
    expected = runtime_signature(func, sig_name)
    actual = stub_signature(scope[fname])

    # Unnamed (argN) parameters are positional-only, so the stub may name them freely;
    # every other name is part of the keyword interface and must be the same.
    def comparable(params):
        return [(None if posonly else name, repr(default), posonly) for name, default, posonly in params]

    assert comparable(actual) == comparable(expected)


@pytest.mark.skipif(not REGRESSION_EXAMPLE.is_file(), reason="examples/ is not part of this checkout")
def test_regression_example_learns_the_function():
    result = subprocess.run(
        [sys.executable, str(REGRESSION_EXAMPLE), "--epochs", "60"],
        capture_output=True,
        text=True,
        check=False,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    test_mse = float(re.search(r"Test MSE:\s+([0-9.]+)", result.stdout).group(1))
    baseline = float(re.search(r"Baseline MSE:\s+([0-9.]+)", result.stdout).group(1))
    assert test_mse < 0.05 * baseline
