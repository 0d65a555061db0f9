"""What the estimators share below the training loop: output layers and losses, the data
as the engine reads it (float32, CSR), initial weights, and the checks that come first."""

import numbers
import warnings

import numpy as np
from scipy import sparse

# The hidden activations the engine runs; leaky_relu (slope 0.01) is kestrix's own.
HIDDEN_ACTIVATIONS = ("identity", "logistic", "tanh", "relu", "leaky_relu")

# The float32 range the engine computes in.
FLOAT32_MAX = float(np.finfo(np.float32).max)


def output_activation(estimator_is_classifier, loss, target_type):
    """scikit-learn's output layer for a task: 'softmax', 'logistic', 'identity' or 'exp'."""
    if not estimator_is_classifier:
        return "exp" if loss == "poisson" else "identity"
    return "softmax" if target_type == "multiclass" else "logistic"


def engine_loss(loss, out_activation):
    """The engine's loss name: log-loss over logistic outputs is the binary log-loss."""
    if loss == "log_loss" and out_activation == "logistic":
        return "binary_log_loss"
    return loss


def validation_score_name(estimator_is_classifier, n_outputs, out_activation):
    """What the engine scores a validation set with, as scikit-learn's `score` does."""
    if not estimator_is_classifier:
        return "r2"  # MLPRegressor scores with R², whatever the loss
    if out_activation == "logistic" and n_outputs > 1:
        return "multilabel_accuracy"  # subset accuracy over indicator rows
    return "accuracy"


def hidden_sizes(hidden_layer_sizes):
    """hidden_layer_sizes as a list of ints, refused as scikit-learn refuses it when not > 0."""
    sizes = hidden_layer_sizes
    if not hasattr(sizes, "__iter__"):
        sizes = [sizes]
    sizes = list(sizes)
    if np.any(np.array(sizes) <= 0):
        raise ValueError("hidden_layer_sizes must be > 0, got %s." % sizes)
    fractional = [size for size in sizes if not isinstance(size, numbers.Integral)]
    if fractional:
        raise TypeError(
            f"hidden_layer_sizes must hold whole numbers of units, got {fractional[0]!r} in "
            f"{tuple(sizes)!r}; pass ints, e.g. hidden_layer_sizes=(100,)."
        )
    return [int(size) for size in sizes]


def initial_parameters(random_state, layer_units, activation):
    """Weights and biases drawn as scikit-learn draws them (Glorot-uniform, factor 2 for
    logistic units, 6 otherwise; weights then biases of each layer from one RandomState),
    so a seed gives scikit-learn's initial network, rounded to float32.

    Returns (coefs, intercepts): coefs[i] is layer_units[i] × layer_units[i + 1].
    """
    factor = 2.0 if activation == "logistic" else 6.0
    coefs, intercepts = [], []
    for fan_in, fan_out in zip(layer_units[:-1], layer_units[1:]):
        bound = np.sqrt(factor / (fan_in + fan_out))
        coefs.append(random_state.uniform(-bound, bound, (fan_in, fan_out)).astype(np.float32))
        intercepts.append(random_state.uniform(-bound, bound, fan_out).astype(np.float32))
    return coefs, intercepts


def draw_seed(random_state):
    """A seed for the engine's own generator, drawn from the estimator's RandomState."""
    return int(random_state.randint(0, np.iinfo(np.int64).max, dtype=np.int64))


def check_float32_range(values, what):
    """Refuses finite values that float32 cannot hold (they would become inf in the engine).

    values: a dense 2-D array or a sparse matrix, already checked finite.
    """
    if sparse.issparse(values):
        if values.nnz == 0:
            return
        coo = values.tocoo()
        beyond = np.abs(coo.data) > FLOAT32_MAX
        if beyond.any():
            first = np.flatnonzero(beyond)[0]
            _refuse_range(what, int(coo.col[first]), coo.data[first])
        return
    values = np.asarray(values)
    if values.dtype == np.float32 or values.size == 0 or not np.issubdtype(values.dtype, np.floating):
        return
    beyond = np.abs(values) > FLOAT32_MAX
    if beyond.any():
        row, column = np.argwhere(beyond.reshape(len(values), -1))[0]
        _refuse_range(what, int(column), values.reshape(len(values), -1)[row, column])


def check_weights_range(sample_weight):
    """Refuses sample weights that float32 cannot hold."""
    beyond = np.flatnonzero(np.abs(sample_weight) > FLOAT32_MAX)
    if beyond.size:
        raise ValueError(
            f"sample_weight[{beyond[0]}] = {sample_weight[beyond[0]]:g} is beyond float32's range "
            f"(±{FLOAT32_MAX:.7g}): kestrix computes in float32. Scale the weights down (the "
            "penalty is divided by their sum, so divide alpha by the same factor)."
        )


def float32_parameter(name, value):
    """A parameter as the engine's float32 takes it, refused where float32 cannot hold it."""
    if abs(value) > FLOAT32_MAX:
        raise ValueError(
            f"{name}={value!r} is beyond float32's range (±{FLOAT32_MAX:.7g}): kestrix computes "
            f"in float32. Pass a value within that range."
        )
    return float(value)


def float32_epsilon(epsilon):
    """Adam's epsilon as float32 holds it: one too small for float32 becomes its smallest
    positive value rather than 0 (which would divide 0 by 0 where a gradient is 0)."""
    return max(float(float32_parameter("epsilon", epsilon)), float(np.nextafter(np.float32(0), np.float32(1))))


def output_dtype(X):
    """The dtype of what predict returns for X: float32 for float32 X, float64 otherwise."""
    return np.float32 if X.dtype == np.float32 else np.float64


def _refuse_range(what, column, value):
    raise ValueError(
        f"{what} column {column} holds {value:g}, beyond float32's range "
        f"(±{FLOAT32_MAX:.7g}): kestrix computes in float32. Rescale that column (for "
        "example with sklearn.preprocessing.StandardScaler) before fitting or predicting."
    )


def engine_matrix(engine, X):
    """X as the engine reads it: a dense C-ordered float32 array, or an engine.CSR view of
    a CSR matrix's arrays (float32 data, int32 indices, int64 row pointers), never densified."""
    if sparse.issparse(X):
        X = X.tocsr() if X.format != "csr" else X
        return engine.CSR(
            np.ascontiguousarray(X.data, dtype=np.float32),
            np.ascontiguousarray(X.indices, dtype=np.int32),
            np.ascontiguousarray(X.indptr, dtype=np.int64),
            int(X.shape[1]),
        )
    return np.ascontiguousarray(X, dtype=np.float32)


def engine_weights(sample_weight):
    """Sample weights as the engine takes them: float32 or None."""
    if sample_weight is None:
        return None
    return np.ascontiguousarray(sample_weight, dtype=np.float32)


def stochastic_batch_size(batch_size, n_samples):
    """scikit-learn's batch size for n samples: 'auto' is min(200, n), others clip to n."""
    if batch_size == "auto":
        return min(200, n_samples)
    if batch_size > n_samples:
        warnings.warn(
            "Got `batch_size` less than 1 or larger than sample size. It is going to be clipped"
        )
    return int(np.clip(batch_size, 1, n_samples))

