"""Kestrix: scikit-learn's multi-layer perceptrons, computed by kestrix's native engine.

``kestrix.MLPClassifier`` and ``kestrix.MLPRegressor`` take scikit-learn's parameters and
give its fitted attributes, so they drop into pipelines, searches and cross-validation
where ``sklearn.neural_network``'s estimators of the same names go. They need scikit-learn
(``pip install "kestrix[sklearn]"``, which brings tqdm for ``progress_bar`` too).
"""

from pkgutil import extend_path

# Run from a checkout's root, this source directory comes first on sys.path but holds no
# compiled module: kestrix._engine is then found in the installed package's directory.
__path__ = extend_path(__path__, __name__)

from kestrix_core import __version__  # noqa: E402

from ._multilayer_perceptron import MLPClassifier, MLPRegressor  # noqa: E402
from ._progress import progress_bar  # noqa: E402
from ._threadpool import register_controller  # noqa: E402

register_controller()

__all__ = ["MLPClassifier", "MLPRegressor", "progress_bar", "__version__"]
