"""Sphinx configuration of the Kestrix documentation.

Built by ``bash scripts/docs.sh`` (warnings are errors): the user guide (MyST Markdown under
guide/), the API reference (the estimators from their numpydoc docstrings, kestrix_core from
the hand-written pages under api/core/), the gallery (every script of examples/, run at build
time) and the performance pages (made from benchmarks/results/ at build time).
"""

import os
import re
import sys
from pathlib import Path

import kestrix_core

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "Kestrix"
author = "The Kestrix developers"
copyright = "2026, the Kestrix developers"
release = kestrix_core.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "guide_toctree",
    "api_names",
    "benchmark_pages",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "requirements.txt", "**/README.md", "gallery/*.ipynb", "gallery/*.zip"]
templates_path = ["_templates"]
default_role = "code"
nitpicky = False

# MyST: ```{directive} fences, $math$ off, heading anchors for links such as page.md#section.
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The estimators' reference: one page per class from autosummary, parameters in numpydoc's layout.
autosummary_generate = True
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

intersphinx_mapping = {
    "python": ("https://docs.python.org/3", None),
    "numpy": ("https://numpy.org/doc/stable", None),
    "sklearn": ("https://scikit-learn.org/stable", None),
}
# The site builds offline: intersphinx only links when its inventories are at hand.
if os.environ.get("KESTRIX_DOCS_OFFLINE", "1") == "1":
    intersphinx_mapping = {}

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "gallery",
    # Every script runs, not only plot_*.py: each one is a page with its output and figures.
    "filename_pattern": r"\.py$",
    "ignore_pattern": r"__init__\.py|/_[^/]*\.py$",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "plot_gallery": "True",
    # Every build runs every example, changed or not: a change of the package shows there.
    "run_stale_examples": True,
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "capture_repr": (),
    "doc_module": ("kestrix", "kestrix_core"),
    # "Examples using X" on the reference pages (the minigallery directive).
    "backreferences_dir": "api/generated/backreferences",
    "show_memory": False,
    "min_reported_time": 1,
}

html_theme = "pydata_sphinx_theme"
html_title = f"Kestrix {release}"
html_static_path = []
html_show_sourcelink = False
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_sidebars = {"index": [], "changelog": []}


# A shape written as scikit-learn writes it, "(n_features_in_,)", would read as a reference
# to a target named n_features_in: the underscore is escaped in the rendered docstring.
SHAPE_NAME = re.compile(r"(?<=[\s(])([A-Za-z]\w*)_(?=,?\))")


# Methods the estimators inherit from scikit-learn (get_params, score, set_fit_request, ...)
# keep scikit-learn's docstrings, whose :ref: and :term: roles point into scikit-learn's own
# site: here they become plain text.
SKLEARN_ROLE = re.compile(r":(?:ref|term):`([^`<]*?)\s*(?:<([^>]*)>)?`")


def escape_shape_names(app, what, name, obj, options, lines):
    inherited = not getattr(obj, "__module__", "kestrix").startswith("kestrix")
    for i, line in enumerate(lines):
        if inherited:
            line = SKLEARN_ROLE.sub(lambda m: m.group(1) or m.group(2), line)
        if "``" not in line:
            line = SHAPE_NAME.sub(r"\1\\_", line)
        lines[i] = line


def setup(app):
    app.connect("autodoc-process-docstring", escape_shape_names)
