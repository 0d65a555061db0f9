"""The built site (docs/_build/html) as a reader meets it: every public name of kestrix and
kestrix_core has an entry in the reference, no link inside the site is broken, and in
headless Chromium the home page, MLPClassifier's reference and a gallery page render, the
gallery's figure included. scripts/docs.sh builds the site and runs these."""

import html.parser
import os
import pathlib
import shutil
import urllib.parse

import pytest

SITE = pathlib.Path(os.environ.get("KESTRIX_DOCS_SITE", pathlib.Path(__file__).resolve().parents[2] / "docs" / "_build" / "html"))
pytestmark = pytest.mark.skipif(not (SITE / "index.html").is_file(), reason="the site is not built (bash scripts/docs.sh)")


class Page(html.parser.HTMLParser):
    """The ids a page defines and the links (href, src) it holds."""

    def __init__(self):
        super().__init__()
        self.ids, self.links = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("name"):
            self.ids.add(attrs["name"])
        for key in ("href", "src"):
            if attrs.get(key) and not (tag == "link" and attrs.get("rel") in ("preconnect", "dns-prefetch")):
                self.links.append(attrs[key])


def parse(path):
    page = Page()
    page.feed(path.read_text(errors="replace"))
    return page


def broken_links(site):
    """(page, link) for every link inside the site whose file, or anchor in it, is missing."""
    pages = {path: parse(path) for path in site.rglob("*.html") if "_static" not in path.relative_to(site).parts}
    broken = []
    for path, page in pages.items():
        for link in page.links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme or parts.netloc or link.startswith(("mailto:", "javascript:", "data:")):
                continue
            target = (path.parent / urllib.parse.unquote(parts.path)).resolve() if parts.path else path
            if target.is_dir():
                target = target / "index.html"
            if not target.is_file():
                broken.append((str(path.relative_to(site)), link))
            elif parts.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else parse(target).ids
                if urllib.parse.unquote(parts.fragment) not in ids:
                    broken.append((str(path.relative_to(site)), link))
    return broken


def reference_entries(site):
    """Every Python object the site describes: {'kestrix_core.Model.fit', ...}."""
    from sphinx.util.inventory import InventoryFile

    with open(site / "objects.inv", "rb") as f:
        inventory = InventoryFile.load(f, "", posixpath_join)
    return {name for kind, entries in inventory.items() if kind.startswith("py:") for name in entries}


def posixpath_join(*parts):
    return "/".join(parts)


def public_names(module):
    """The module's public names and its classes' own public members, fully qualified."""
    import inspect

    exported = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    names = {f"{module.__name__}.__version__"}
    for name in exported:
        value = getattr(module, name)
        names.add(f"{module.__name__}.{name}")
        if inspect.isclass(value):
            names.update(f"{module.__name__}.{name}.{m}" for m in vars(value) if not m.startswith("_"))
    return names


@pytest.mark.parametrize("module_name", ["kestrix", "kestrix_core"])
def test_every_public_name_is_in_the_reference(module_name):
    module = pytest.importorskip(module_name)
    assert public_names(module) - reference_entries(SITE) == set()


def test_no_link_inside_the_site_is_broken():
    assert broken_links(SITE) == []


def test_the_link_check_sees_a_missing_page_and_a_missing_anchor(tmp_path):
    (tmp_path / "a.html").write_text('<a href="b.html#here">b</a><a href="b.html#gone">x</a><a href="c.html">c</a>'
                                     '<a href="https://example.org/">out</a><a id="top" href="#top">self</a>')
    (tmp_path / "b.html").write_text('<h1 id="here">b</h1>')
    assert sorted(broken_links(tmp_path)) == [("a.html", "b.html#gone"), ("a.html", "c.html")]


@pytest.fixture(scope="module")
def browser():
    if os.environ.get("KESTRIX_DOCS_SKIP_BROWSER") == "1":
        pytest.skip("KESTRIX_DOCS_SKIP_BROWSER=1")
    webdriver = pytest.importorskip("selenium.webdriver")
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and driver):
        pytest.skip("Debian's chromium and chromium-driver are not installed (scripts/docs.sh installs them as root)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,900"):
        options.add_argument(flag)
    session = webdriver.Chrome(service=webdriver.ChromeService(executable_path=driver), options=options)
    session.set_page_load_timeout(60)
    yield session
    session.quit()


def open_page(browser, relative):
    browser.get((SITE / relative).as_uri())
    return browser


# page, a text its main content must show, CSS selector of an element that must be there
PAGES = [
    ("index.html", "Kestrix trains small fully connected networks", "nav.bd-links, .bd-header"),
    ("api/generated/kestrix.MLPClassifier.html", "MLPClassifier", "dl.py.class dt#kestrix\\.MLPClassifier"),
    ("gallery/digits.html", "Handwritten digits with the core", "img.sphx-glr-single-img, img.sphx-glr-multi-img"),
]


@pytest.mark.parametrize(("relative", "text", "selector"), PAGES, ids=[p[0] for p in PAGES])
def test_the_page_renders_in_chromium(browser, relative, text, selector):
    page = open_page(browser, relative)
    main = page.execute_script("return document.querySelector('main, .bd-article, body').innerText")
    assert text in main
    assert page.execute_script("return document.querySelector(arguments[0]) !== null", selector), selector
    # Every image on the page has loaded (a missing or broken one has no natural width).
    images = page.execute_script(
        "return Array.from(document.images).map(i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0])")
    assert images and all(ok for _, ok in images) or not images and "gallery" not in relative, images
    # The theme's own stylesheet applied: the page is not bare HTML.
    assert page.execute_script("return getComputedStyle(document.body).fontFamily") != "Times New Roman"
