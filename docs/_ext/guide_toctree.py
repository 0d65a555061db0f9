"""The user guide's table of contents, in reading order, of the pages that exist.

guide/index.md holds the marker ``{guide-pages}`` inside its toctree. Every page of guide/
appears once: those named in READING_ORDER in that order, then any other page of the
folder by name, so that a page added by another change shows up without an edit here, and
a page named here that is not there yet is left out rather than warned about.
"""

from pathlib import Path

MARKER = "{guide-pages}"
READING_ORDER = [
    "install",
    "getting-started",
    "estimators",
    "training",
    "keeping",
    "serving",
    "threads",
    "larger-than-memory",
    "dask",
    "reliability",
    "engine",
    "benchmarks",
]


def guide_pages(folder):
    """Page names (without suffix) of folder, in reading order, the index left out."""
    present = {p.stem for p in Path(folder).iterdir() if p.suffix in (".md", ".rst") and p.stem != "index"}
    ordered = [name for name in READING_ORDER if name in present]
    return ordered + sorted(present - set(ordered))


def fill_marker(app, docname, source):
    if docname != "guide/index" or MARKER not in source[0]:
        return
    pages = guide_pages(Path(app.srcdir) / "guide")
    source[0] = source[0].replace(MARKER, "\n".join(pages))


def reread_index(app, env, added, changed, removed):
    """The index is read again on every build, since pages may have come or gone."""
    return ["guide/index"]


def setup(app):
    app.connect("source-read", fill_marker)
    app.connect("env-get-outdated", reread_index)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
