"""The engine's contract written in NumPy, in float32: the oracle the native engine
(``kestrix._engine``) and the estimators' own logic are checked against. Same classes,
same arguments, same state as the native module.

Forward and backward of a network side by side:
    forward   a[0] = X;  a[i+1] = f(a[i]·W[i] + b[i])            (f = output activation last)
    backward  d[L] = (a[L+1] - Y) · sw;  d[i-1] = (d[i]·W[i]ᵀ) ⊙ f'(a[i])
              ∂W[i] = (a[i]ᵀ·d[i] + alpha·W[i]) / n,  ∂b[i] = Σ d[i] / n   (n = rows or Σ sw)
"""

import math

import numpy as np
from scipy import sparse
from scipy.special import expit, xlogy

_HIDDEN = ("identity", "logistic", "tanh", "relu", "leaky_relu")
_OUTPUT = ("identity", "logistic", "softmax", "exp")
_LOSSES = ("squared_error", "log_loss", "binary_log_loss", "poisson")
_LEAKY_SLOPE = np.float32(0.01)


class CSR:
    """A CSR matrix handed to the engine: data float32[nnz], indices int32[nnz],
    indptr int64[rows + 1], n_columns."""

    def __init__(self, data, indices, indptr, n_columns):
        self.matrix = sparse.csr_matrix(
            (np.asarray(data, np.float32), np.asarray(indices, np.int32), np.asarray(indptr, np.int64)),
            shape=(len(indptr) - 1, int(n_columns)),
        )

    @property
    def shape(self):
        return self.matrix.shape


def _rows(X):
    """X as NumPy or SciPy rows: an engine CSR's matrix, a sparse batch, or float32 dense."""
    if isinstance(X, CSR):
        return X.matrix
    return X if sparse.issparse(X) else np.asarray(X, dtype=np.float32)


def _activate(name, z):
    """f(z) in place on a float32 array; returns it."""
    if name == "logistic":
        expit(z, out=z)
    elif name == "tanh":
        np.tanh(z, out=z)
    elif name == "relu":
        np.maximum(z, 0, out=z)
    elif name == "leaky_relu":
        np.multiply(z, np.where(z > 0, np.float32(1), _LEAKY_SLOPE), out=z)
    elif name == "softmax":
        z -= z.max(axis=1, keepdims=True)
        np.exp(z, out=z)
        z /= z.sum(axis=1, keepdims=True)
    elif name == "exp":
        np.exp(z, out=z)
    return z


def _derivative(name, a, delta):
    """delta ⊙= f'(z), written with f's output a = f(z)."""
    if name == "logistic":
        delta *= a * (1 - a)
    elif name == "tanh":
        delta *= 1 - a * a
    elif name == "relu":
        delta[a <= 0] = 0
    elif name == "leaky_relu":
        delta[a <= 0] *= _LEAKY_SLOPE


def _data_loss(loss, Y, P, sample_weight):
    """scikit-learn's (sample-weighted) mean data loss of predictions P for targets Y."""
    Y = Y.astype(np.float64)
    P = P.astype(np.float64)
    if loss == "squared_error":
        return 0.5 * np.average((Y - P) ** 2, weights=sample_weight, axis=0).mean()
    if loss == "poisson":
        return np.average(xlogy(Y, Y / P) - Y + P, weights=sample_weight, axis=0).sum()
    eps = np.finfo(np.float32).eps
    P = np.clip(P, eps, 1 - eps)
    if loss == "binary_log_loss":
        return -np.average(xlogy(Y, P) + xlogy(1 - Y, 1 - P), weights=sample_weight, axis=0).sum()
    if P.shape[1] == 1:
        P, Y = np.hstack([1 - P, P]), np.hstack([1 - Y, Y])
    return -np.average(xlogy(Y, P), weights=sample_weight, axis=0).sum()


class Network:
    """A fully connected network: weights coefs[i] (in × out), biases intercepts[i] (out,)."""

    def __init__(self, coefs, intercepts, hidden_activation, output_activation):
        if hidden_activation not in _HIDDEN:
            raise ValueError(f"hidden_activation must be one of {_HIDDEN}, got {hidden_activation!r}")
        if output_activation not in _OUTPUT:
            raise ValueError(f"output_activation must be one of {_OUTPUT}, got {output_activation!r}")
        self._coefs = [np.array(c, dtype=np.float32, order="C") for c in coefs]
        self._intercepts = [np.array(b, dtype=np.float32) for b in intercepts]
        self.hidden_activation = hidden_activation
        self.output_activation = output_activation

    @property
    def coefs(self):
        return list(self._coefs)

    @property
    def intercepts(self):
        return list(self._intercepts)

    @property
    def layer_sizes(self):
        return [self._coefs[0].shape[0]] + [c.shape[1] for c in self._coefs]

    def set_parameters(self, coefs, intercepts):
        if len(coefs) != len(self._coefs) or len(intercepts) != len(self._intercepts):
            raise ValueError(
                f"set_parameters: the network has {len(self._coefs)} layers, got "
                f"{len(coefs)} weight and {len(intercepts)} bias arrays"
            )
        for kind, new, old in (("weights", coefs, self._coefs), ("biases", intercepts, self._intercepts)):
            for index, (value, target) in enumerate(zip(new, old)):
                value = np.asarray(value)
                if value.shape != target.shape:
                    raise ValueError(
                        f"set_parameters: layer {index}'s {kind} have shape {target.shape}, "
                        f"got {value.shape}"
                    )
        for value, target in zip(list(coefs) + list(intercepts), self._coefs + self._intercepts):
            np.copyto(target, np.asarray(value), casting="unsafe")

    def _forward(self, X, keep):
        a = _rows(X)
        activations = [a]
        last = len(self._coefs) - 1
        for i, (W, b) in enumerate(zip(self._coefs, self._intercepts)):
            z = np.asarray(a @ W, dtype=np.float32)
            z += b
            a = _activate(self.hidden_activation if i < last else self.output_activation, z)
            if keep:
                activations.append(a)
        return activations if keep else a

    def predict(self, X):
        return self._forward(X, keep=False)

    def forward_raw(self, X):
        a = _rows(X)
        last = len(self._coefs) - 1
        for i, (W, b) in enumerate(zip(self._coefs, self._intercepts)):
            z = np.asarray(a @ W, dtype=np.float32) + b
            a = _activate(self.hidden_activation, z) if i < last else z
        return a

    def loss_and_gradient(self, X, Y, sample_weight, alpha, loss):
        if loss not in _LOSSES:
            raise ValueError(f"loss must be one of {_LOSSES}, got {loss!r}")
        activations = self._forward(X, keep=True)
        Y = np.asarray(Y, dtype=np.float32)
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float32)
        n = float(len(Y)) if weights is None else float(weights.astype(np.float64).sum())
        value = _data_loss(loss, Y, activations[-1], weights)
        value += 0.5 * alpha * sum(float(np.dot(W.ravel(), W.ravel())) for W in self._coefs) / n
        delta = activations[-1] - Y
        if weights is not None:
            delta *= weights[:, None]
        coef_grads = [None] * len(self._coefs)
        intercept_grads = [None] * len(self._coefs)
        inv_n = np.float32(1.0 / n)
        for i in range(len(self._coefs) - 1, -1, -1):
            grad = np.asarray(activations[i].T @ delta, dtype=np.float32)
            grad += np.float32(alpha) * self._coefs[i]
            coef_grads[i] = grad * inv_n
            intercept_grads[i] = delta.sum(axis=0, dtype=np.float32) * inv_n
            if i > 0:
                delta = delta @ self._coefs[i].T
                _derivative(self.hidden_activation, activations[i], delta)
        return float(value), coef_grads, intercept_grads

    def __getstate__(self):
        return {"coefs": self._coefs, "intercepts": self._intercepts,
                "hidden": self.hidden_activation, "output": self.output_activation}

    def __setstate__(self, state):
        self.__init__(state["coefs"], state["intercepts"], state["hidden"], state["output"])


_OPTIONS = ("solver", "loss", "learning_rate_init", "learning_rate", "power_t", "momentum",
            "nesterovs_momentum", "beta_1", "beta_2", "epsilon", "alpha", "batch_size",
            "shuffle", "seed", "tol", "n_iter_no_change", "score")


def _score(name, Y, P, sample_weight):
    """The validation score scikit-learn's `score` gives: accuracy, subset accuracy or R²."""
    if not np.isfinite(P).all():
        return float("nan")
    if name == "r2":
        from sklearn.metrics import r2_score

        return float(r2_score(Y, P, sample_weight=sample_weight))
    if P.shape[1] == 1 or name == "multilabel_accuracy":
        right = ((P > 0.5) == (Y > 0.5)).all(axis=1)
    else:
        right = P.argmax(axis=1) == Y.argmax(axis=1)
    return float(np.average(right, weights=sample_weight))


def _batch(rows, index):
    """The rows of a batch as the network reads them (dense or SciPy CSR)."""
    return rows[index]


class Trainer:
    """The stochastic fit loop of one fit / partial_fit call, over a Network's own weights."""

    def __init__(self, network, **options):
        missing = set(_OPTIONS) - set(options)
        if missing:
            raise TypeError(f"Trainer: missing options {sorted(missing)}")
        self.network = network
        self._options = {}
        self.set_options(**options)
        self.n_iter = 0
        self.t = 0
        self.loss_curve = []
        self.validation_scores = []
        self.best_loss = math.inf
        self.best_validation_score = -math.inf
        self.no_improvement_count = 0
        self.current_learning_rate = float(options["learning_rate_init"])
        self.reset_optimizer()

    def set_options(self, **options):
        unknown = set(options) - set(_OPTIONS)
        if unknown:
            raise TypeError(f"Trainer.set_options: unknown options {sorted(unknown)}")
        if "seed" in options:
            self._generator = np.random.default_rng(options["seed"])
        self._options.update(options)

    @property
    def options(self):
        return dict(self._options)

    def _parameters(self):
        """The network's weights then biases, as writable views of its own storage."""
        return list(self.network.coefs) + list(self.network.intercepts)

    def reset_optimizer(self):
        params = self._parameters()
        self._velocities = [np.zeros_like(p) for p in params]
        self._moments = [np.zeros_like(p) for p in params]
        self._squares = [np.zeros_like(p) for p in params]
        self._adam_steps = 0
        self.current_learning_rate = float(self._options["learning_rate_init"])

    def _step(self, grads):
        o = self._options
        params = self._params
        if o["solver"] == "sgd":
            lr, mu = np.float32(self.current_learning_rate), np.float32(o["momentum"])
            for p, g, v in zip(params, grads, self._velocities):
                v *= mu
                v -= lr * g
                p += (mu * v - lr * g) if o["nesterovs_momentum"] else v
            return
        self._adam_steps += 1
        b1, b2, t = o["beta_1"], o["beta_2"], self._adam_steps
        # Adam's rate of this step, as scikit-learn's AdamOptimizer.learning_rate holds it.
        self.current_learning_rate = o["learning_rate_init"] * math.sqrt(1 - b2**t) / (1 - b1**t)
        lr = np.float32(self.current_learning_rate)
        for p, g, m, s in zip(params, grads, self._moments, self._squares):
            m *= np.float32(b1)
            m += np.float32(1 - b1) * g
            s *= np.float32(b2)
            s += np.float32(1 - b2) * (g * g)
            p -= lr * m / (np.sqrt(s) + np.float32(o["epsilon"]))

    def _batches(self, n, shuffle, batch_size):
        order = self._generator.permutation(n) if shuffle else np.arange(n)
        for start in range(0, n, batch_size):
            yield order[start:start + batch_size]

    def _no_improvement(self, validating, score):
        tol = self._options["tol"]
        if validating:
            self.validation_scores.append(score)
            self.no_improvement_count = self.no_improvement_count + 1 if score < self.best_validation_score + tol else 0
            if score > self.best_validation_score:
                self.best_validation_score = score
                self._best = [p.copy() for p in self._params]
            return
        loss = self.loss_curve[-1]
        self.no_improvement_count = self.no_improvement_count + 1 if loss > self.best_loss - tol else 0
        self.best_loss = min(self.best_loss, loss)

    def _stop_or_slow(self, validating):
        """scikit-learn's trigger_stopping: (stop?, message)."""
        o = self._options
        what = "Validation score" if validating else "Training loss"
        verb = "improve more than"
        message = (f"{what} did not {verb} tol={o['tol']:f} for {o['n_iter_no_change']} consecutive epochs.")
        if o["solver"] != "sgd" or o["learning_rate"] != "adaptive":
            return True, message + " Stopping."
        if self.current_learning_rate <= 1e-6:
            return True, message + " Learning rate too small. Stopping."
        self.current_learning_rate /= 5.0
        return False, message + " Setting learning rate to %f" % self.current_learning_rate

    def run(self, X, Y, sample_weight, X_val, Y_val, sample_weight_val, max_epochs, incremental, on_epoch):
        o = self._options
        rows = _rows(X)
        self._params = self._parameters()
        n_layers = len(self.network.coefs)
        Y = np.asarray(Y, dtype=np.float32)
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float32)
        validating = X_val is not None
        self.n_iter = 0
        n = Y.shape[0]
        batch_size = int(min(max(o["batch_size"], 1), n))
        result = {"n_epochs": 0, "converged": False, "interrupted": False}
        if validating and not hasattr(self, "_best"):
            self._best = [p.copy() for p in self._params]
        try:
            for _ in range(max_epochs):
                total = 0.0
                for batch in self._batches(n, o["shuffle"], batch_size):
                    batch_weights = None if weights is None else weights[batch]
                    loss, coef_grads, intercept_grads = self.network.loss_and_gradient(
                        _batch(rows, batch), Y[batch], batch_weights, o["alpha"], o["loss"])
                    total += loss * len(batch)
                    self._step(coef_grads + intercept_grads)
                self.n_iter += 1
                result["n_epochs"] += 1
                self.loss_curve.append(total / n)
                self.t += n
                score = None
                if validating:
                    score = _score(o["score"], np.asarray(Y_val, np.float32),
                                   self.network.predict(X_val), sample_weight_val)
                self._no_improvement(validating, score)
                if o["solver"] == "sgd" and o["learning_rate"] == "invscaling":
                    self.current_learning_rate = o["learning_rate_init"] / (self.t + 1) ** o["power_t"]
                message, stop = None, False
                if self.no_improvement_count > o["n_iter_no_change"]:
                    stop, message = self._stop_or_slow(validating)
                    if not stop:
                        self.no_improvement_count = 0
                if on_epoch is not None:
                    lines = ["Iteration %d, loss = %.8f" % (self.n_iter, self.loss_curve[-1])]
                    if score is not None:
                        lines.append("Validation score: %f" % score)
                    if message:
                        lines.append(message)
                    on_epoch({"epoch": self.n_iter, "loss": self.loss_curve[-1],
                              "validation_score": score, "message": message, "lines": lines})
                if stop:
                    result["converged"] = True
                    break
                if incremental:
                    break
        except KeyboardInterrupt:
            result["interrupted"] = True
        if validating and not incremental:
            self.network.set_parameters(self._best[:n_layers], self._best[n_layers:])
        return result
