"""Which engine the estimators run on: the native ``kestrix._engine`` where the build has it,
else its NumPy statement in ``kestrix._numpy_engine`` (the same contract, slower). A native
module without the Trainer trains with the NumPy Trainer over the native Network."""

from . import _numpy_engine

try:
    from . import _engine as _native
except ImportError:  # a build without the native engine
    _native = None

Network = getattr(_native, "Network", _numpy_engine.Network)
CSR = getattr(_native, "CSR", _numpy_engine.CSR)
Trainer = getattr(_native, "Trainer", _numpy_engine.Trainer)
_numpy_engine.BATCH_CSR = CSR

NATIVE = _native is not None
# The NumPy Trainer takes a sparse training set as SciPy's CSR, whose rows it slices itself.
TRAINER_SLICES_SCIPY = Trainer is _numpy_engine.Trainer
