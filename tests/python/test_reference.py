"""The hand-written reference of kestrix_core covers every public name of the module, and names
nothing else.

kestrix_core has no docstrings: its reference is written in docs/api/core/, so a class or
method added to the module (or renamed) without its entry is caught here, without a build.
The estimators' pages are made from kestrix.__all__ and their docstrings; tests/docs checks
the built site's inventory for both modules."""

import inspect
import pathlib
import re

import pytest

import kestrix_core

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
pytestmark = pytest.mark.skipif(not (DOCS / "conf.py").is_file(), reason="docs/ is not part of this checkout")

DIRECTIVE = re.compile(r"^(\s*)\.\. py:(class|method|function|data|attribute|property):: ([\w.]+)", re.MULTILINE)


def documented(folder, module):
    """Every name the reST pages under folder describe for module, classes' members as Class.member."""
    names = set()
    for page in sorted(folder.rglob("*.rst")):
        text = page.read_text()
        if f".. py:module:: {module}" not in text and f".. currentmodule:: {module}" not in text:
            continue
        current_class = None
        for indent, kind, name in DIRECTIVE.findall(text):
            if kind == "class":
                current_class = name
                names.add(name)
            elif indent and current_class:
                names.add(f"{current_class}.{name}")
            else:
                names.add(name)
    return names


def public_names(module, names):
    """Module-level names and, for classes, their own public members (as Class.member)."""
    found = set()
    for name in names:
        found.add(name)
        value = getattr(module, name)
        if inspect.isclass(value):
            found.update(f"{name}.{member}" for member in vars(value) if not member.startswith("_"))
    return found


def test_every_public_name_of_the_core_has_a_reference_entry():
    names = [n for n in dir(kestrix_core) if not n.startswith("_")] + ["__version__"]
    assert public_names(kestrix_core, names) == documented(DOCS / "api" / "core", "kestrix_core")
