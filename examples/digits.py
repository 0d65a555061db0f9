"""
Handwritten digits with the core
================================

A 64-64-10 network built with :mod:`kestrix_core` on scikit-learn's bundled 8×8 digits
(nothing is downloaded). It trains one epoch a call, scores the held-out quarter after each
epoch, prints a short table and plots the learning curve. The script fails when the final
test accuracy is not above 0.95.

From a checkout (``bash scripts/demo.sh`` runs it)::

    python examples/digits.py [--epochs N] [--lr LR] [--batch-size B] [--seed S] [--output PNG]
"""

import argparse
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

import kestrix_core as kx  # noqa: E402

N_CLASSES = 10
ACCURACY_BAR = 0.95


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="A 64-64-10 kestrix_core network on the 8x8 digits.")
    parser.add_argument("--epochs", type=int, default=60, help="training epochs (default: %(default)s)")
    parser.add_argument("--batch-size", type=int, default=32, help="mini-batch size (default: %(default)s)")
    parser.add_argument("--lr", type=float, default=0.002, help="Adam learning rate (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and for kestrix (default: %(default)s)")
    parser.add_argument("--report-every", type=int, default=5, help="print a table row every N epochs (default: %(default)s)")
    parser.add_argument("--output", type=Path, default=Path(sys.argv[0]).resolve().parent / "output" / "digits_learning_curve.png",
                        help="learning-curve PNG (default: examples/output/digits_learning_curve.png)")
    args = parser.parse_args()
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    return args


args = parse_arguments()

# %%
# The data
# --------
# Pixels scaled from 0..16 to [0, 1] as float32 (read in place by the core), a stratified
# 75/25 split, and one-hot targets for the softmax cross-entropy.
digits = load_digits()
X = (digits.data / 16.0).astype(np.float32)
X_train, X_test, y_train, y_test = train_test_split(
    X, digits.target, test_size=0.25, random_state=args.seed, stratify=digits.target
)
Y_train = np.eye(N_CLASSES, dtype=np.float32)[y_train]
print(f"digits: {len(X_train)} training and {len(X_test)} test images, {X_train.shape[1]} pixels each")

# %%
# The network
# -----------
# :func:`~kestrix_core.set_seed` makes the initial weights and every epoch's shuffle
# repeatable.
kx.set_seed(args.seed)
model = kx.Model()
model.add(kx.DenseLayer(64, 64))
model.add(kx.ReLULayer())
model.add(kx.DenseLayer(64, N_CLASSES))
model.compile(kx.Adam(learning_rate=args.lr), kx.SoftmaxCrossEntropyLoss())
print(model)


def cross_entropy(logits, labels):
    """Mean softmax cross-entropy of raw logits against integer labels, in float64."""
    z = logits.astype(np.float64)
    z -= z.max(axis=1, keepdims=True)
    log_probs = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-log_probs[np.arange(len(labels)), labels].mean())


def accuracy(logits, labels):
    return float(np.mean(logits.argmax(axis=1) == labels))


# %%
# Training, one epoch a call
# --------------------------
# Each ``fit`` call carries on from the weights and Adam's moments the last one left;
# ``tol=-inf`` keeps the stopping rule out of the way so that every epoch can be scored.
history = []  # (epoch, train loss, test loss, test accuracy)
print(f"{'epoch':>5}  {'train loss':>10}  {'test loss':>9}  {'test acc':>8}")
for epoch in range(1, args.epochs + 1):
    model.fit(X_train, Y_train, epochs=1, batch_size=args.batch_size, tol=float("-inf"), verbose=False)
    train_logits, test_logits = model.predict(X_train), model.predict(X_test)
    row = (epoch, cross_entropy(train_logits, y_train), cross_entropy(test_logits, y_test),
           accuracy(test_logits, y_test))
    history.append(row)
    if epoch == 1 or epoch % args.report_every == 0 or epoch == args.epochs:
        print(f"{row[0]:>5}  {row[1]:>10.4f}  {row[2]:>9.4f}  {row[3]:>8.4f}")

# %%
# The learning curve
# ------------------
epochs = [h[0] for h in history]
fig, (ax_loss, ax_acc) = plt.subplots(1, 2, figsize=(10, 4))
ax_loss.plot(epochs, [h[1] for h in history], label="train")
ax_loss.plot(epochs, [h[2] for h in history], label="test")
ax_loss.set(xlabel="epoch", ylabel="cross-entropy", title="Loss", yscale="log")
ax_loss.legend()
ax_acc.plot(epochs, [h[3] for h in history], color="tab:green")
ax_acc.axhline(ACCURACY_BAR, color="grey", linestyle="--", linewidth=1, label=f"{ACCURACY_BAR:.2f}")
lowest = min(h[3] for h in history)
ax_acc.set(xlabel="epoch", ylabel="accuracy", title="Test accuracy", ylim=(min(0.8, lowest - 0.02), 1.0))
ax_acc.legend(loc="lower right")
fig.suptitle("kestrix_core: 64-64-10 network on the 8x8 digits")
fig.tight_layout()
args.output.parent.mkdir(parents=True, exist_ok=True)
fig.savefig(args.output, dpi=100)
print(f"learning curve written to {args.output}")

final = history[-1][3]
print(f"Test accuracy: {final:.4f} ({round(final * len(y_test))}/{len(y_test)})")
if final <= ACCURACY_BAR:
    raise RuntimeError(f"test accuracy {final:.4f} is not above {ACCURACY_BAR}")
