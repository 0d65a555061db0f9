"""
Train here, serve anywhere: ONNX
================================

The digits classifier of :ref:`sphx_glr_gallery_digits.py`, exported with
:meth:`kestrix_core.Model.to_onnx` and run by onnxruntime, as a web service or a program in
another language would run it, without ``kestrix_core``. The script compares onnxruntime's
scores on the held-out images with ``predict``'s and fails when they disagree on any class
or differ by more than 1e-5.

From a checkout (``tests/python/test_onnx.py`` runs it)::

    python examples/serve_onnx.py [--epochs N] [--lr LR] [--seed S] [--output FILE]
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


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="The digits classifier exported to ONNX and run by onnxruntime.")
    parser.add_argument("--epochs", type=int, default=60, help="training epochs (default: %(default)s)")
    parser.add_argument("--lr", type=float, default=0.002, help="Adam learning rate (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and for kestrix (default: %(default)s)")
    parser.add_argument("--output", type=Path, default=Path(sys.argv[0]).resolve().parent / "output" / "digits.onnx",
                        help="ONNX file (default: examples/output/digits.onnx)")
    args = parser.parse_args()
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    return args


args = parse_arguments()

# %%
# Train
# -----
digits = load_digits()
X = (digits.data / 16.0).astype(np.float32)
X_train, X_test, y_train, y_test = train_test_split(
    X, digits.target, test_size=0.25, random_state=args.seed, stratify=digits.target
)
kx.set_seed(args.seed)
model = kx.Model()
model.add(kx.DenseLayer(64, 64))
model.add(kx.ReLULayer())
model.add(kx.DenseLayer(64, N_CLASSES))
model.compile(kx.Adam(learning_rate=args.lr), kx.SoftmaxCrossEntropyLoss())
model.fit(X_train, np.eye(N_CLASSES, dtype=np.float32)[y_train], epochs=args.epochs, batch_size=32, verbose=False)
scores = model.predict(X_test)
print(f"trained {args.epochs} epochs: test accuracy {np.mean(scores.argmax(axis=1) == y_test):.4f}")

# %%
# Export
# ------
# One float32 input ``input`` of shape [batch, 64] and one output ``output`` of shape
# [batch, 10]: the raw scores, as ``predict`` gives them.
args.output.parent.mkdir(parents=True, exist_ok=True)
model.to_onnx(args.output)
print(f"wrote {args.output} ({args.output.stat().st_size} bytes)")

# %%
# Serve
# -----
# What a server does: open the file, feed float32 rows, read the raw scores.
served_session = ort.InferenceSession(str(args.output), providers=["CPUExecutionProvider"])
input_name = served_session.get_inputs()[0].name
(served,) = served_session.run(None, {input_name: X_test})
same_class = int(np.sum(served.argmax(axis=1) == scores.argmax(axis=1)))
largest = float(np.max(np.abs(served - scores)))
print(f"onnxruntime {ort.__version__} and predict: same class for {same_class}/{len(X_test)} test images, "
      f"largest score difference {largest:.2e}")
if same_class != len(X_test) or not np.allclose(served, scores, rtol=TOLERANCE, atol=TOLERANCE):
    raise RuntimeError(f"onnxruntime and predict disagree beyond {TOLERANCE}")
