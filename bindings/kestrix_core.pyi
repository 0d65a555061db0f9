"""Core engine of Kestrix: small fully connected networks trained natively on the CPU."""

from typing import TypeAlias

import numpy
import numpy.typing

# Anything NumPy can turn into a 2-D float32 matrix; other dtypes and layouts are copied on the way in.
_MatrixLike: TypeAlias = numpy.typing.ArrayLike
_Float32Matrix: TypeAlias = numpy.typing.NDArray[numpy.float32]

def set_seed(seed: int) -> None:
    """Seed Kestrix's shared random number generator."""

class Layer:
    """Base of every layer; build layers through the concrete classes."""

class Loss:
    """Base of the training objectives."""

class MSELoss(Loss):
    def __init__(self) -> None: ...

class SoftmaxCrossEntropyLoss(Loss):
    """Cross entropy of the softmax of raw logits against one-hot (or weighted) targets of the same shape."""

    def __init__(self) -> None: ...

class Regularizer:
    """Base of the weight penalties added to the training loss."""

class L2Regularizer(Regularizer):
    def __init__(self, l2: float = 9.999999747378752e-05) -> None: ...

class Optimizer:
    """Base of the parameter update rules."""

class SGD(Optimizer):
    def __init__(self, learning_rate: float = 0.009999999776482582) -> None: ...

class Adam(Optimizer):
    def __init__(self, learning_rate: float = 0.0010000000474974513) -> None: ...

class DenseLayer(Layer):
    def __init__(self, in_features: int, out_features: int, /) -> None: ...
    def get_weights(self) -> _Float32Matrix:
        """A copy of the weights, shape (in_features, out_features)."""
    def get_bias(self) -> _Float32Matrix:
        """A copy of the bias, shape (1, out_features)."""

class ReLULayer(Layer):
    def __init__(self) -> None: ...

class LeakyReLULayer(Layer):
    def __init__(self, alpha: float = 0.009999999776482582) -> None: ...

class Sequential(Layer):
    def __init__(self) -> None: ...
    def add(self, layer: Layer) -> None: ...

class Model:
    def __init__(self) -> None: ...
    def add(self, layer: Layer) -> None: ...
    def compile(self, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None) -> None: ...
    def fit(
        self,
        X: _MatrixLike,
        y: _MatrixLike,
        epochs: int,
        batch_size: int = 32,
        tol: float = 9.999999747378752e-05,
        n_iter_no_change: int = 10,
        verbose: bool = True,
    ) -> None:
        """Mini-batch training; prints "Epoch e | Loss: mean" to the process's standard output when verbose."""
    def predict(self, X: _MatrixLike) -> _Float32Matrix:
        """Raw network outputs, one row per row of X."""
