"""The optional progress bar over epochs, and the per-epoch report of ``verbose``."""

import contextlib
import threading

_state = threading.local()


@contextlib.contextmanager
def progress_bar():
    """Show a tqdm bar over the epochs of every stochastic fit in this block (this thread).

    ``with kestrix.progress_bar(): clf.fit(X, y)`` -- the bar carries the loss and, with
    early stopping, the validation score (``tqdm.auto``: a widget in Jupyter, text in a
    terminal). ``verbose=True`` prints scikit-learn's lines instead, or as well.
    """
    try:
        import tqdm.auto  # noqa: F401
    except ImportError as error:  # pragma: no cover - tqdm comes with the sklearn extra
        raise ImportError(
            'kestrix.progress_bar() shows a tqdm bar, and tqdm is not installed: pip install tqdm'
        ) from error
    previous = getattr(_state, "enabled", False)
    _state.enabled = True
    try:
        yield
    finally:
        _state.enabled = previous


def epoch_reporter(estimator, max_epochs):
    """The engine's on_epoch callback for a fit (None when nothing is to be shown) and a
    function that closes it."""
    verbose = bool(estimator.verbose)
    bar = None
    if getattr(_state, "enabled", False):
        from tqdm.auto import tqdm

        bar = tqdm(total=max_epochs, desc=type(estimator).__name__, unit="epoch", leave=True)
    if not verbose and bar is None:
        return None, lambda: None

    def on_epoch(report):
        if verbose:
            for line in report["lines"]:
                print(line)
        if bar is not None:
            shown = {"loss": f"{report['loss']:.4g}"}
            if report["validation_score"] is not None:
                shown["val"] = f"{report['validation_score']:.4f}"
            bar.set_postfix(shown, refresh=False)
            bar.update(1)

    return on_epoch, (bar.close if bar is not None else (lambda: None))
