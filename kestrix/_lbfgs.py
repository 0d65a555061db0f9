"""The lbfgs solver: SciPy's L-BFGS-B over the network's parameters, with the full-batch
loss and gradient from the engine, given max_iter, max_fun and tol as scikit-learn gives them."""

import warnings

import numpy as np
import scipy.optimize
from sklearn.exceptions import ConvergenceWarning


def _pack(arrays):
    """One float64 vector of all weights then all biases (scikit-learn's order)."""
    return np.concatenate([np.asarray(a, dtype=np.float64).ravel() for a in arrays])


def _unpacker(network):
    """A function from a packed vector to (coefs, intercepts) in the network's shapes."""
    shapes = [c.shape for c in network.coefs] + [b.shape for b in network.intercepts]
    bounds = np.cumsum([0] + [int(np.prod(shape)) for shape in shapes])
    n_layers = len(network.coefs)

    def unpack(packed):
        arrays = [packed[start:end].reshape(shape) for start, end, shape in zip(bounds[:-1], bounds[1:], shapes)]
        return arrays[:n_layers], arrays[n_layers:]

    return unpack


def fit_lbfgs(network, X, Y, sample_weight, *, alpha, loss, max_iter, max_fun, tol):
    """Minimises the engine's objective from the network's weights, leaving the result in
    the network. Returns (n_iter, final loss); warns ConvergenceWarning as scikit-learn does
    when SciPy stops for any reason but convergence."""
    unpack = _unpacker(network)

    def loss_and_gradient(packed):
        network.set_parameters(*unpack(packed))
        value, coef_grads, intercept_grads = network.loss_and_gradient(X, Y, sample_weight, alpha, loss)
        return value, _pack(coef_grads + intercept_grads)

    result = scipy.optimize.minimize(
        loss_and_gradient,
        _pack(network.coefs + network.intercepts),
        method="L-BFGS-B",
        jac=True,
        options={"maxfun": max_fun, "maxiter": max_iter, "gtol": tol},
    )
    n_iter = min(result.nit, max_iter)
    if result.status != 0:
        message = f"lbfgs failed to converge after {n_iter} iteration(s) (status={result.status}):\n{result.message}\n"
        if n_iter == max_iter:
            message += f"\nIncrease the number of iterations to improve the convergence (max_iter={max_iter})."
        message += (
            "\nYou might also want to scale the data as shown in:\n"
            "    https://scikit-learn.org/stable/modules/preprocessing.html"
        )
        warnings.warn(message, ConvergenceWarning, stacklevel=3)
    network.set_parameters(*unpack(result.x))
    return n_iter, float(result.fun)
