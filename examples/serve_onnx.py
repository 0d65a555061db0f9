#!/usr/bin/env python3
"""Train here, serve anywhere: the digits classifier exported to ONNX and run by onnxruntime.

    python examples/serve_onnx.py [--epochs N] [--lr LR] [--seed S] [--output FILE]

Trains the 64-64-10 network of examples/digits.py on scikit-learn's bundled 8x8 digits,
exports it with Model.to_onnx, loads the file into an onnxruntime session (as a web
service or another language would) and compares its scores on the held-out images with
predict's: same predicted class, and the largest difference in raw scores. Prints the
file's size and the agreement; exits with status 1 when onnxruntime and predict disagree
on any class or differ by more than 1e-5. Needs scikit-learn, onnx and onnxruntime (the
package's `examples` extra); nothing is downloaded.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import onnxruntime as ort
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import kestrix_core as kx

N_CLASSES = 10
TOLERANCE = 1e-5
DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output" / "digits.onnx"


def load_data(seed):
    """Train/test split (75/25, stratified) with pixels scaled from 0..16 to [0, 1]."""
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)
    return train_test_split(X, digits.target, test_size=0.25, random_state=seed, stratify=digits.target)


def train(X, labels, epochs, lr):
    model = kx.Model()
    model.add(kx.DenseLayer(64, 64))
    model.add(kx.ReLULayer())
    model.add(kx.DenseLayer(64, N_CLASSES))
    model.compile(kx.Adam(learning_rate=lr), kx.SoftmaxCrossEntropyLoss())
    model.fit(X, np.eye(N_CLASSES, dtype=np.float32)[labels], epochs=epochs, batch_size=32, verbose=False)
    return model


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=60, help="training epochs (default: %(default)s)")
    parser.add_argument("--lr", type=float, default=0.002, help="Adam learning rate (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and for kestrix (default: %(default)s)")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT, help="ONNX file (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")

    X_train, X_test, y_train, y_test = load_data(args.seed)
    kx.set_seed(args.seed)
    model = train(X_train, y_train, args.epochs, args.lr)
    scores = model.predict(X_test)
    print(f"trained {args.epochs} epochs: test accuracy {np.mean(scores.argmax(axis=1) == y_test):.4f}")

    args.output.parent.mkdir(parents=True, exist_ok=True)
    model.to_onnx(args.output)
    print(f"wrote {args.output} ({args.output.stat().st_size} bytes)")

    # What a server does: open the file, feed float32 rows, read the raw scores.
    served_session = ort.InferenceSession(str(args.output), providers=["CPUExecutionProvider"])
    input_name = served_session.get_inputs()[0].name
    (served,) = served_session.run(None, {input_name: X_test})
    same_class = int(np.sum(served.argmax(axis=1) == scores.argmax(axis=1)))
    largest = float(np.max(np.abs(served - scores)))
    print(f"onnxruntime {ort.__version__} and predict: same class for {same_class}/{len(X_test)} test images, "
          f"largest score difference {largest:.2e}")
    if same_class != len(X_test) or not np.allclose(served, scores, rtol=TOLERANCE, atol=TOLERANCE):
        print(f"onnxruntime and predict disagree beyond {TOLERANCE}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
