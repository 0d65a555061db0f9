"""threadpoolctl's view of the engine's worker pool.

``threadpoolctl.threadpool_info()`` lists the pool (``internal_api`` and ``user_api``
"kestrix") with its thread count, and ``threadpool_limits(n)`` limits it, as it does for
OpenBLAS and OpenMP, so that scikit-learn and joblib keep nested work from oversubscribing
the CPUs. threadpoolctl finds the pool in the package's native module ``kestrix._engine``,
which exports the two C functions it calls. A limit governs the engine calls that begin
after it is set (a fit or predict already running finishes with the count it began with),
and it governs ``kestrix_core`` too: its calls follow the limit kept in ``kestrix._engine``
once the package is imported.
"""

try:
    from threadpoolctl import LibController, register
except ImportError:  # threadpoolctl comes with scikit-learn; without it there is nothing to register
    LibController = register = None


def _engine_version():
    from kestrix_core import __version__

    return __version__


if LibController is not None:

    class KestrixController(LibController):
        """The engine's worker pool in ``kestrix._engine``."""

        user_api = "kestrix"
        internal_api = "kestrix"
        filename_prefixes = ("_engine",)
        # Another package's module named _engine has neither.
        check_symbols = ("kestrix_get_num_threads", "kestrix_set_num_threads")

        def get_num_threads(self):
            get = getattr(self.dynlib, "kestrix_get_num_threads", None)
            return get() if get is not None else None

        def set_num_threads(self, num_threads):
            set_ = getattr(self.dynlib, "kestrix_set_num_threads", None)
            if set_ is not None:
                set_(int(num_threads))

        def get_version(self):
            return _engine_version()


def register_controller():
    """Loads ``kestrix._engine`` (whose limit kestrix_core's calls then follow) and registers
    the controller with threadpoolctl; once, at import. Without threadpoolctl there is
    nothing to register with."""
    from . import _engine  # noqa: F401

    if register is not None:
        register(KestrixController)
