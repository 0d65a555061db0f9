"""scikit-learn side: MLPRegressor / MLPClassifier with matching settings.

usage: python sklearn_worker.py WORKLOAD REPEATS [--epochs E] [--threads N]
Prints one JSON line with the wall time of each timed run.

The estimator runs exactly `epochs` passes: tol=0 with n_iter_no_change=inf
never stops early, and SGD is plain (no momentum, constant rate).
"""

import sys
import time
import warnings

from common import CHECK_ROWS, WORKLOADS, check_loss, checksum, emit, make_data, parse_args


def make_estimator(w, epochs):
    from sklearn.neural_network import MLPClassifier, MLPRegressor

    cls = MLPRegressor if w["loss"] == "mse" else MLPClassifier
    return cls(hidden_layer_sizes=tuple(w["layers"][1:-1]), activation="relu",
               solver=w["opt"], alpha=0.0, batch_size=w["batch"] or 256,
               learning_rate="constant", learning_rate_init=w["lr"],
               max_iter=epochs, shuffle=True, random_state=0,
               tol=0.0, n_iter_no_change=float("inf"), early_stopping=False,
               momentum=0.0, nesterovs_momentum=False,
               beta_1=0.9, beta_2=0.999, epsilon=1e-8)


def main():
    name, repeats, epochs, threads = parse_args(sys.argv)
    import numpy as np
    import sklearn
    from threadpoolctl import threadpool_info, threadpool_limits

    threadpool_limits(threads)
    w = WORKLOADS[name]
    X, Y, labels = make_data(name)
    data_sum = checksum(X, Y)

    if w["kind"] == "predict":
        # Any fitted classifier with the right shapes will do; fit one pass on
        # a slice with random labels, then time predict_proba over all rows.
        rng = np.random.default_rng(0)
        sub = X[:2560]
        y_sub = rng.integers(0, w["layers"][-1], size=len(sub))
        y_sub[: w["layers"][-1]] = np.arange(w["layers"][-1])  # every class present
        est = make_estimator(w, 1).fit(sub, y_sub)

        def run(calls):
            t0 = time.perf_counter()
            for _ in range(calls):
                out = est.predict_proba(X)
            return time.perf_counter() - t0, out

        run(1)  # warm-up
        totals = []
        for _ in range(repeats):
            t, out = run(epochs)
            totals.append(t)
        extra = dict(check=float(np.abs(out[:CHECK_ROWS]).mean()))
    else:
        target = Y.ravel() if w["loss"] == "mse" else labels

        def run(n_epochs):
            est = make_estimator(w, n_epochs)
            t0 = time.perf_counter()
            est.fit(X, target)
            return time.perf_counter() - t0, est

        run(1)  # warm-up
        totals = []
        for _ in range(repeats):
            t, est = run(epochs)
            totals.append(t)
        # Raw outputs for the check: identity output for the regressor, and
        # log-probabilities (softmax-invariant) for the classifier.
        if w["loss"] == "mse":
            out = est.predict(X[:CHECK_ROWS])
        else:
            out = np.log(np.maximum(est.predict_proba(X[:CHECK_ROWS]), 1e-300))
        extra = dict(check=check_loss(name, out, Y[:CHECK_ROWS]))

    extra["weights_dtype"] = str(est.coefs_[0].dtype)
    blas = [d for d in threadpool_info() if d.get("user_api") == "blas"]
    extra.update(data=data_sum, blas=blas[0] if blas else None,
                 versions=dict(sklearn=sklearn.__version__, numpy=np.__version__,
                               python=sys.version.split()[0]))
    emit("sklearn", name, epochs, threads, totals, extra)


if __name__ == "__main__":
    warnings.simplefilter("ignore")  # ConvergenceWarning after max_iter, by design
    main()
