"""Kestrix: scikit-learn's multi-layer perceptrons, trained by the native ``kestrix_core`` engine.

``kestrix.MLPClassifier`` and ``kestrix.MLPRegressor`` take scikit-learn's parameters and
give its fitted attributes, so they drop into pipelines, searches and cross-validation
where ``sklearn.neural_network``'s estimators of the same names go. They need scikit-learn
(``pip install "kestrix-core[sklearn]"``, which brings tqdm for ``verbose`` too).
"""

from pkgutil import extend_path

# Run from a checkout's root, this source directory comes first on sys.path but holds no
# compiled module: kestrix._engine is then found in the installed package's directory.
__path__ = extend_path(__path__, __name__)

from kestrix_core import __version__  # noqa: E402

from ._mlp import MLPClassifier, MLPRegressor
from ._threadpool import register_controller

register_controller()

__all__ = ["MLPClassifier", "MLPRegressor", "__version__"]
