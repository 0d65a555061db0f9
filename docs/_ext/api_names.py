"""The estimators' reference page, api/kestrix.rst, made from ``kestrix.__all__``.

Written into the source tree when the build starts (it is not kept in git): one
autosummary table of the package's classes (a page each, methods included) and one of its
functions, so that a name the package adds to ``__all__`` gets its page from its docstring
without an edit here.
"""

import importlib
import inspect
from pathlib import Path

PAGE = """\
``kestrix``: the estimators
===========================

.. py:module:: kestrix

``MLPClassifier`` and ``MLPRegressor`` take scikit-learn's parameters and give its fitted
attributes, so they drop into pipelines, searches and cross-validation where
``sklearn.neural_network``'s estimators of the same names go. They train on
:mod:`kestrix_core`'s engine. The pages below come from their docstrings.

.. currentmodule:: kestrix

{listing}
Attributes
----------

.. py:data:: __version__
   :type: str

   The installed distribution's version, the same as :data:`kestrix_core.__version__`.
"""


def autosummary(names):
    """A table of names with a page each (docs/_templates/autosummary/ has the class page)."""
    return ".. autosummary::\n   :toctree: generated\n\n" + "".join(f"   {n}\n" for n in names) + "\n"


def api_page(module_name):
    module = importlib.import_module(module_name)
    exported = [n for n in module.__all__ if not n.startswith("_")]
    classes = [n for n in exported if inspect.isclass(getattr(module, n))]
    functions = [n for n in exported if n not in classes and callable(getattr(module, n))]
    listing = "Classes\n-------\n\n" + autosummary(classes)
    if functions:
        listing += "Functions\n---------\n\n" + autosummary(functions)
    return PAGE.format(listing=listing)


def write_page(app, config):
    target = Path(app.srcdir) / "api" / "kestrix.rst"
    text = api_page("kestrix")
    if not target.is_file() or target.read_text() != text:  # an unchanged page is not rebuilt
        target.write_text(text)


def setup(app):
    app.connect("config-inited", write_page)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
