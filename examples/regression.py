#!/usr/bin/env python3
"""Regression with kestrix_core: learn y = sin(x1) + x2² from noisy synthetic samples.

    python examples/regression.py [--epochs N] [--seed S]

Trains a 2-32-32-1 ReLU network with Adam on mean squared error (plus a light L2
penalty), then prints the test MSE next to that of always predicting the training mean.
Needs only NumPy. Exits with status 1 when the network does not beat that baseline
clearly (test MSE above a tenth of the baseline's).
"""

import argparse
import sys

import numpy as np

import kestrix_core as kx


def make_data(n, rng):
    """n samples with x1 in [-pi, pi], x2 in [-1.5, 1.5] and a little Gaussian noise on y."""
    x1 = rng.uniform(-np.pi, np.pi, n)
    x2 = rng.uniform(-1.5, 1.5, n)
    y = np.sin(x1) + x2**2 + rng.normal(0.0, 0.05, n)
    X = np.column_stack([x1, x2]).astype(np.float32)
    return X, y.astype(np.float32).reshape(-1, 1)


def build_model(lr, l2):
    model = kx.Model()
    model.add(kx.DenseLayer(2, 32))
    model.add(kx.ReLULayer())
    model.add(kx.DenseLayer(32, 32))
    model.add(kx.ReLULayer())
    model.add(kx.DenseLayer(32, 1))
    model.compile(kx.Adam(learning_rate=lr), kx.MSELoss(), kx.L2Regularizer(l2=l2))
    return model


def mse(pred, target):
    return float(np.mean((pred.astype(np.float64) - target) ** 2))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=150, help="training epochs (default: %(default)s)")
    parser.add_argument("--batch-size", type=int, default=32, help="mini-batch size (default: %(default)s)")
    parser.add_argument("--lr", type=float, default=0.005, help="Adam learning rate (default: %(default)s)")
    parser.add_argument("--l2", type=float, default=1e-5, help="L2 penalty (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the data and for kestrix (default: %(default)s)")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(args.seed)
    X_train, y_train = make_data(1500, rng)
    X_test, y_test = make_data(500, rng)

    kx.set_seed(args.seed)  # weight initialisation and batch shuffling
    model = build_model(args.lr, args.l2)
    # tol=-inf turns early stopping off: exactly `epochs` epochs are run.
    model.fit(X_train, y_train, epochs=args.epochs, batch_size=args.batch_size, tol=float("-inf"), verbose=False)

    test_mse = mse(model.predict(X_test), y_test)
    baseline = mse(np.full_like(y_test, y_train.mean()), y_test)
    print(f"Train MSE:    {mse(model.predict(X_train), y_train):.4f}")
    print(f"Baseline MSE: {baseline:.4f}  (always predicting the training mean)")
    print(f"Test MSE:     {test_mse:.4f}")
    return 0 if test_mse < 0.1 * baseline else 1


if __name__ == "__main__":
    sys.exit(main())
