"""
Regression with the core
========================

A 2-32-32-1 ReLU network learns y = sin(x₁) + x₂² from noisy synthetic samples with Adam on
:class:`~kestrix_core.MSELoss` plus a light :class:`~kestrix_core.L2Regularizer` penalty,
then compares its test error with that of always predicting the training mean. Needs only
NumPy (and matplotlib for the figure). The script fails when the test MSE is not below a
tenth of the baseline's.

From a checkout (``tests/python/test_stub.py`` runs it)::

    python examples/regression.py [--epochs N] [--seed S]
"""

import argparse

import numpy as np

import kestrix_core as kx


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="kestrix_core learns y = sin(x1) + x2^2.")
    parser.add_argument("--epochs", type=int, default=150, help="training epochs (default: %(default)s)")
    parser.add_argument("--batch-size", type=int, default=32, help="mini-batch size (default: %(default)s)")
    parser.add_argument("--lr", type=float, default=0.005, help="Adam learning rate (default: %(default)s)")
    parser.add_argument("--l2", type=float, default=1e-5, help="L2 penalty (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the data and for kestrix (default: %(default)s)")
    return parser.parse_args()


def make_data(n, rng):
    """n samples with x1 in [-pi, pi], x2 in [-1.5, 1.5] and a little Gaussian noise on y."""
    x1 = rng.uniform(-np.pi, np.pi, n)
    x2 = rng.uniform(-1.5, 1.5, n)
    y = np.sin(x1) + x2**2 + rng.normal(0.0, 0.05, n)
    X = np.column_stack([x1, x2]).astype(np.float32)
    return X, y.astype(np.float32).reshape(-1, 1)


def mse(pred, target):
    return float(np.mean((pred.astype(np.float64) - target) ** 2))


args = parse_arguments()

# %%
# Data and network
# ----------------
rng = np.random.default_rng(args.seed)
X_train, y_train = make_data(1500, rng)
X_test, y_test = make_data(500, rng)

kx.set_seed(args.seed)  # weight initialisation and batch shuffling
model = kx.Model()
model.add(kx.DenseLayer(2, 32))
model.add(kx.ReLULayer())
model.add(kx.DenseLayer(32, 32))
model.add(kx.ReLULayer())
model.add(kx.DenseLayer(32, 1))
model.compile(kx.Adam(learning_rate=args.lr), kx.MSELoss(), kx.L2Regularizer(l2=args.l2))

# %%
# Training
# --------
# ``tol=-inf`` turns early stopping off: exactly ``epochs`` epochs are run.
model.fit(X_train, y_train, epochs=args.epochs, batch_size=args.batch_size, tol=float("-inf"), verbose=False)

test_mse = mse(model.predict(X_test), y_test)
baseline = mse(np.full_like(y_test, y_train.mean()), y_test)
print(f"Train MSE:    {mse(model.predict(X_train), y_train):.4f}")
print(f"Baseline MSE: {baseline:.4f}  (always predicting the training mean)")
print(f"Test MSE:     {test_mse:.4f}")

# %%
# The learned surface
# -------------------
# Along x₁ at x₂ = 0 and along x₂ at x₁ = 0, against the function itself.
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:  # the core alone needs only NumPy
    plt = None
if plt is not None:
    line = np.linspace(-1, 1, 200, dtype=np.float32)
    along_x1 = np.column_stack([line * np.pi, np.zeros_like(line)])
    along_x2 = np.column_stack([np.zeros_like(line), line * 1.5])
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.5))
    left.plot(along_x1[:, 0], np.sin(along_x1[:, 0]), label="sin(x₁)", color="grey")
    left.plot(along_x1[:, 0], model.predict(along_x1)[:, 0], label="network")
    left.set(xlabel="x₁ (x₂ = 0)", ylabel="y")
    right.plot(along_x2[:, 1], along_x2[:, 1] ** 2, label="x₂²", color="grey")
    right.plot(along_x2[:, 1], model.predict(along_x2)[:, 0], label="network")
    right.set(xlabel="x₂ (x₁ = 0)")
    for ax in (left, right):
        ax.legend()
    fig.tight_layout()

if not test_mse < 0.1 * baseline:
    raise RuntimeError(f"test MSE {test_mse:.4f} is not below a tenth of the baseline's {baseline:.4f}")
