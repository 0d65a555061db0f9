"""Which engine the estimators run on: the native ``kestrix._engine`` when the build has it,
else its NumPy statement in ``kestrix._numpy_engine`` (same contract, much slower)."""

try:
    from . import _engine as ENGINE
except ImportError:  # a build without the native engine
    from . import _numpy_engine as ENGINE

NATIVE = ENGINE.__name__.endswith("._engine")
