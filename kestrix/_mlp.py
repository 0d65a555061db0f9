"""MLPClassifier and MLPRegressor: scikit-learn's estimators, trained by kestrix_core.

The estimators keep scikit-learn's parameters, stopping rule and fitted attributes; the
epochs themselves run in the native engine, one ``Model.fit(..., epochs=1)`` call each, so
that the loss curve, the validation scores, the stopping rule and the progress bar are
kept here, epoch by epoch.
"""

import warnings
from itertools import pairwise
from numbers import Integral, Real

import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, _fit_context, is_classifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.multiclass import check_classification_targets, unique_labels
from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data

import kestrix_core

# Adam's fixed constants in the engine, as 32-bit floats (the only values it can run).
_CORE_ADAM = {"beta_1": np.float32(0.9), "beta_2": np.float32(0.999), "epsilon": np.float32(1e-8)}
_ACTIVATIONS = ("identity", "leaky_relu", "relu")
_SEED_RANGE = 2**32  # kestrix_core.set_seed takes an unsigned 32-bit seed


def _activation_layer(name):
    """The engine layer between two dense layers for an activation name; None for identity."""
    if name == "relu":
        return kestrix_core.ReLULayer()
    if name == "leaky_relu":
        return kestrix_core.LeakyReLULayer()
    return None


def _core_matrix(X):
    """X as the engine reads it in place: a dense C-ordered float32 matrix (sparse X densified)."""
    if sparse.issparse(X):
        X = X.toarray()
    return np.ascontiguousarray(X, dtype=np.float32)


def _log_softmax(logits):
    """Row-wise log-softmax in float64; logits: rows x classes."""
    z = logits.astype(np.float64)
    z -= z.max(axis=1, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=1, keepdims=True))


class _NoBar:
    """Stands in for the progress bar when verbose is off."""

    def update(self, n=1):
        pass

    def set_postfix(self, **values):
        pass

    def write(self, text):
        pass

    def close(self):
        pass


def _progress_bar(estimator, total):
    """A tqdm bar over epochs (tqdm.auto: a widget in Jupyter, text in a terminal)."""
    try:
        from tqdm.auto import tqdm
    except ImportError as error:  # pragma: no cover - tqdm comes with the sklearn extra
        raise ImportError(
            f"{type(estimator).__name__}(verbose=True) shows a tqdm progress bar, and tqdm is not "
            'installed: pip install "kestrix-core[sklearn]" (or pip install tqdm)'
        ) from error
    return tqdm(total=total, desc=type(estimator).__name__, unit="epoch", leave=True)


class _BaseMLP(BaseEstimator):
    """What MLPClassifier and MLPRegressor share: parameters, the training loop, attributes."""

    _parameter_constraints: dict = {
        "hidden_layer_sizes": ["array-like", Interval(Integral, 1, None, closed="left")],
        "activation": [StrOptions(set(_ACTIVATIONS))],
        "solver": [StrOptions({"adam", "sgd"})],
        "alpha": [Interval(Real, 0, None, closed="left")],
        "batch_size": [StrOptions({"auto"}), Interval(Integral, 1, None, closed="left")],
        "learning_rate": [StrOptions({"constant", "invscaling", "adaptive"})],
        "learning_rate_init": [Interval(Real, 0, None, closed="neither")],
        "power_t": [Interval(Real, 0, None, closed="left")],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "tol": [Interval(Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "momentum": [Interval(Real, 0, 1, closed="both")],
        "nesterovs_momentum": ["boolean"],
        "early_stopping": ["boolean"],
        "validation_fraction": [Interval(Real, 0, 1, closed="left")],
        "beta_1": [Interval(Real, 0, 1, closed="left")],
        "beta_2": [Interval(Real, 0, 1, closed="left")],
        "epsilon": [Interval(Real, 0, None, closed="neither")],
        "n_iter_no_change": [Interval(Integral, 1, None, closed="left"), Options(Real, {np.inf})],
        "max_fun": [Interval(Integral, 1, None, closed="left")],
    }

    # --- what the engine can run -------------------------------------------------------

    def _check_supported(self):
        """Refuses, with ValueError, valid scikit-learn settings that the engine cannot honour."""
        name = type(self).__name__
        if not self.shuffle:
            raise ValueError(
                f"{name}: shuffle=False is not supported: kestrix_core shuffles the training "
                "samples at every epoch. Use shuffle=True."
            )
        if self.learning_rate != "constant":
            raise ValueError(
                f"{name}: learning_rate={self.learning_rate!r} is not supported: kestrix_core keeps "
                "the learning rate fixed. Use learning_rate='constant'."
            )
        if self.solver == "sgd" and self.momentum != 0:
            raise ValueError(
                f"{name}: solver='sgd' with momentum={self.momentum!r} is not supported: "
                "kestrix_core's SGD has no momentum. Pass momentum=0 for plain SGD, or use "
                "solver='adam'."
            )
        if self.solver == "adam":
            for param, core_value in _CORE_ADAM.items():
                value = getattr(self, param)
                if np.float32(value) != core_value:
                    raise ValueError(
                        f"{name}: {param}={value!r} is not supported: kestrix_core's Adam runs with "
                        "beta_1=0.9, beta_2=0.999 and epsilon=1e-8 only."
                    )
        sizes = self._hidden_sizes()
        if any(size <= 0 for size in sizes):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {sizes}.")

    def _hidden_sizes(self):
        sizes = self.hidden_layer_sizes
        if not hasattr(sizes, "__iter__"):
            sizes = [sizes]
        return [int(size) for size in sizes]

    # --- training ----------------------------------------------------------------------

    def _fit(self, X, y, *, incremental, classes=None):
        self._check_supported()
        first_pass = not hasattr(self, "model_") or (not self.warm_start and not incremental)
        X, y = self._validate_input(X, y, reset=first_pass)
        targets = self._encode_targets(y, first_pass=first_pass, incremental=incremental, classes=classes)
        X = _core_matrix(X)
        self._random_state = check_random_state(self.random_state)
        if first_pass:
            self._initialize(X.shape[1], targets.shape[1])
        elif targets.shape[1] != self.n_outputs_:
            raise ValueError(
                f"{type(self).__name__}: y has {targets.shape[1]} outputs, but the model was fitted "
                f"with {self.n_outputs_}; fit with warm_start=False to start afresh."
            )
        if self.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        train, val = self._split(X, y)
        batch_size = self._batch_size(len(train))
        if not incremental or not hasattr(self, "_compiled_batch_size"):
            self._compile(batch_size)
        self._train(X, y, targets, train, val, batch_size, n_epochs=1 if incremental else self.max_iter,
                    incremental=incremental)
        self._read_weights()
        if not all(np.isfinite(w).all() for w in self.coefs_ + self.intercepts_):
            raise ValueError(
                "Solver produced non-finite parameter weights. The input data may contain large "
                "values and need to be preprocessed."
            )
        return self

    def _initialize(self, n_features, n_outputs):
        """A new engine network of Glorot-uniform weights, drawn from the seeded generator."""
        self.n_outputs_ = n_outputs
        units = [n_features, *self._hidden_sizes(), n_outputs]
        self.n_layers_ = len(units)
        kestrix_core.set_seed(self._draw_seed())
        model = kestrix_core.Model()
        self._dense_layers = []
        for index, (fan_in, fan_out) in enumerate(pairwise(units)):
            dense = kestrix_core.DenseLayer(fan_in, fan_out)
            model.add(dense)
            self._dense_layers.append(dense)
            activation = _activation_layer(self.activation) if index < len(units) - 2 else None
            if activation is not None:
                model.add(activation)
        self.model_ = model
        self.n_iter_ = 0
        self.t_ = 0
        self.loss_curve_ = []
        self._no_improvement_count = 0
        if self.early_stopping:
            self.validation_scores_ = []
            self.best_validation_score_ = -np.inf
            self.best_loss_ = None
        else:
            self.best_loss_ = np.inf
            self.validation_scores_ = None
            self.best_validation_score_ = None
        self._read_weights()

    def _compile(self, batch_size):
        """Optimizer, loss and penalty in the engine's scale (a fresh optimizer, as scikit-learn's fit makes)."""
        gradient_scale = self._core_gradient_scale()
        if self.solver == "adam":
            optimizer = kestrix_core.Adam(float(self.learning_rate_init))
        else:
            optimizer = kestrix_core.SGD(float(self.learning_rate_init) / gradient_scale)
        l2 = gradient_scale * float(self.alpha) / batch_size
        regularizer = kestrix_core.L2Regularizer(l2) if l2 > 0 else None
        self.model_.compile(optimizer, self._core_loss(), regularizer=regularizer)
        self._compiled_batch_size = batch_size

    def _split(self, X, y):
        """Row numbers of the training part and of the validation part (None without early stopping)."""
        rows = np.arange(X.shape[0])
        if not self.early_stopping:
            return rows, None
        stratify = y if is_classifier(self) else None
        train, val = train_test_split(
            rows, random_state=self._random_state, test_size=self.validation_fraction, stratify=stratify
        )
        if len(val) < 2:
            raise ValueError(
                "The validation set is too small. Increase 'validation_fraction' or the size of "
                "your dataset."
            )
        return train, val

    def _batch_size(self, n_samples):
        if self.batch_size == "auto":
            return min(200, n_samples)
        if self.batch_size > n_samples:
            warnings.warn("Got `batch_size` less than 1 or larger than sample size. It is going to be clipped")
        return int(np.clip(self.batch_size, 1, n_samples))

    def _train(self, X, y, targets, train, val, batch_size, *, n_epochs, incremental):
        """Epochs of the engine's fit, each followed by the loss, the validation score and the stopping rule."""
        early_stopping = val is not None
        if early_stopping:
            X_train, T_train = X[train], targets[train]
            X_val, y_val = X[val], y[val]
        else:
            X_train, T_train = X, targets
        bar = _progress_bar(self, n_epochs) if self.verbose else _NoBar()
        self.n_iter_ = 0
        try:
            for _ in range(n_epochs):
                kestrix_core.set_seed(self._draw_seed())
                self.model_.fit(X_train, T_train, epochs=1, batch_size=batch_size, verbose=False)
                self.n_iter_ += 1
                self.t_ += X_train.shape[0]
                self.loss_ = self._epoch_loss(X_train, T_train, batch_size)
                self.loss_curve_.append(self.loss_)
                if early_stopping:
                    self._score_validation(X_val, y_val)
                    bar.set_postfix(loss=f"{self.loss_:.6g}", val=f"{self.validation_scores_[-1]:.4f}")
                else:
                    self._track_loss()
                    bar.set_postfix(loss=f"{self.loss_:.6g}")
                bar.update()
                if self._no_improvement_count > self.n_iter_no_change:
                    watched = "Validation score" if early_stopping else "Training loss"
                    bar.write(
                        f"{watched} did not improve more than tol={self.tol:f} for "
                        f"{self.n_iter_no_change} consecutive epochs. Stopping."
                    )
                    break
                if not incremental and self.n_iter_ == self.max_iter:
                    warnings.warn(
                        f"Stochastic Optimizer: Maximum iterations ({self.max_iter}) reached and the "
                        "optimization hasn't converged yet.",
                        ConvergenceWarning,
                    )
        except KeyboardInterrupt:
            warnings.warn("Training interrupted by user.")
        finally:
            bar.close()
        if early_stopping:
            self._restore_best()

    def _epoch_loss(self, X_train, T_train, batch_size):
        """scikit-learn's objective on the whole training part: data loss plus alpha's penalty on the weights."""
        data_loss = self._data_loss(self.model_.predict(X_train), T_train)
        squares = sum(float(np.dot(w.ravel(), w.ravel())) for w in self._weights())
        n_samples = X_train.shape[0]
        n_batches = -(-n_samples // batch_size)
        return float(data_loss + 0.5 * self.alpha * squares * n_batches / n_samples)

    def _track_loss(self):
        if self.loss_curve_[-1] > self.best_loss_ - self.tol:
            self._no_improvement_count += 1
        else:
            self._no_improvement_count = 0
        if self.loss_curve_[-1] < self.best_loss_:
            self.best_loss_ = self.loss_curve_[-1]

    def _score_validation(self, X_val, y_val):
        score = self._score_raw(self.model_.predict(X_val), y_val)
        self.validation_scores_.append(score)
        if score < self.best_validation_score_ + self.tol:
            self._no_improvement_count += 1
        else:
            self._no_improvement_count = 0
        if score > self.best_validation_score_:
            self.best_validation_score_ = score
            self._best_weights = [(d.get_weights(), d.get_bias()) for d in self._dense_layers]

    def _restore_best(self):
        for dense, (weights, bias) in zip(self._dense_layers, getattr(self, "_best_weights", [])):
            dense.set_weights(weights)
            dense.set_bias(bias)

    def _draw_seed(self):
        return int(self._random_state.randint(0, _SEED_RANGE, dtype=np.int64))

    def _weights(self):
        return [dense.get_weights() for dense in self._dense_layers]

    def _read_weights(self):
        self.coefs_ = self._weights()
        self.intercepts_ = [dense.get_bias().ravel() for dense in self._dense_layers]

    # --- prediction --------------------------------------------------------------------

    def _raw_output(self, X):
        """The network's raw output (float32) for validated X; X: rows x n_features_in_."""
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse=["csr", "csc"], dtype=(np.float64, np.float32), reset=False)
        return self.model_.predict(_core_matrix(X))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


_SHARED_PARAMETERS = """
    hidden_layer_sizes : array-like of shape (n_layers - 2,), default=(100,)
        The ith element is the number of neurons in the ith hidden layer.

    activation : {'relu', 'identity', 'leaky_relu'}, default='relu'
        Activation of the hidden layers. 'relu' is max(0, x), 'identity' no activation
        at all (the dense layers follow each other directly), 'leaky_relu' (kestrix's
        addition) max(0.01 x, x). scikit-learn's 'tanh' and 'logistic' are refused with
        ``ValueError``: the engine has no such layers.

    solver : {'adam', 'sgd'}, default='adam'
        'adam' is the engine's Adam (beta_1=0.9, beta_2=0.999, epsilon=1e-8); 'sgd' is
        plain stochastic gradient descent and needs ``momentum=0`` (the engine's SGD has
        no momentum, so scikit-learn's default of 0.9 is refused). 'lbfgs' is refused.

    alpha : float, default=0.0001
        Strength of the L2 penalty, in scikit-learn's scale: scikit-learn adds
        ``alpha / (2 * batch_size) * sum(||W||^2)`` to each batch's mean loss, whose
        gradient is ``alpha * W / batch_size``. The engine's ``L2Regularizer(l2)`` adds
        ``l2 / 2 * sum(w^2)`` with gradient ``l2 * w``, so it is given
        ``l2 = alpha / batch_size`` (classifier) or ``l2 = 2 * alpha / batch_size``
        (regressor, whose engine loss is twice scikit-learn's; see the class notes). Two
        differences remain: the engine penalises the biases as well as the weights, and a
        short last batch gets the same ``l2`` as a full one. The conversion is made when
        the optimizer is made: at ``fit`` and at the first ``partial_fit``, with that
        call's batch size.

    batch_size : int or 'auto', default='auto'
        Size of the mini-batches; 'auto' is ``min(200, n_samples)``. Larger values than
        the number of samples are clipped, with a warning.

    learning_rate : {'constant'}, default='constant'
        Only 'constant' is supported: the engine's learning rate is fixed. 'invscaling'
        and 'adaptive' are refused with ``ValueError``.

    learning_rate_init : float, default=0.001
        The optimizer's learning rate.

    power_t : float, default=0.5
        Accepted for compatibility; used only by scikit-learn's 'invscaling', which is
        not supported.

    max_iter : int, default=200
        Maximum number of epochs (passes over the training data).

    shuffle : bool, default=True
        Must be True: the engine shuffles the samples at every epoch. False is refused
        with ``ValueError``.

    random_state : int, RandomState instance or None, default=None
        Seeds the engine's generator for the initial weights and for every epoch's
        shuffle, and draws the validation split for early stopping. An int gives the same
        bits on every run. The engine's generator is shared by the whole process: threads
        that fit at the same time interleave their draws, and their results are then not
        repeatable (processes, as ``GridSearchCV(n_jobs=...)`` uses, are not affected).

    tol : float, default=1e-4
        Tolerance of the stopping rule: when the training loss (or, with early stopping,
        the validation score) has not improved by at least ``tol`` for
        ``n_iter_no_change`` consecutive epochs, training stops.

    verbose : bool, default=False
        Show a tqdm progress bar over the epochs, with the loss, the validation score and
        the time left (``tqdm.auto``: a widget in Jupyter, a text bar in a terminal).

    warm_start : bool, default=False
        Continue from the previous fit's network instead of starting afresh (with a new
        optimizer, as scikit-learn does).

    momentum : float, default=0.9
        Must be 0 with ``solver='sgd'`` (see ``solver``); ignored by 'adam'.

    nesterovs_momentum : bool, default=True
        Accepted for compatibility; without momentum it has no effect.

    early_stopping : bool, default=False
        Hold out ``validation_fraction`` of the training data (stratified for the
        classifier), score it after every epoch and stop when the score stops improving;
        the weights of the best epoch are restored at the end.

    validation_fraction : float, default=0.1
        Share of the training data held out for early stopping.

    beta_1 : float, default=0.9
        Must be 0.9: the engine's Adam constant.

    beta_2 : float, default=0.999
        Must be 0.999: the engine's Adam constant.

    epsilon : float, default=1e-8
        Must be 1e-8: the engine's Adam constant.

    n_iter_no_change : int, default=10
        Number of epochs without improvement by ``tol`` before training stops.

    max_fun : int, default=15000
        Accepted for compatibility; used only by scikit-learn's 'lbfgs', which is not
        supported.
"""

_SHARED_ATTRIBUTES = """
    loss_ : float
        The training objective after the last epoch, in scikit-learn's scale: the data
        loss of the whole training part under the weights the epoch ended with, plus
        ``alpha / 2 * sum(||W||^2) * n_batches / n_samples`` (scikit-learn's penalty term,
        weights only). scikit-learn averages the losses of the batches while it trains
        them, so its figure trails the weights by about half an epoch; this one is
        computed after the epoch, by a forward pass over the training data.

    best_loss_ : float or None
        The lowest ``loss_`` reached; None with early stopping.

    loss_curve_ : list of float
        ``loss_`` after every epoch, over all fits of a warm start.

    validation_scores_ : list of float or None
        The score of the held-out data after every epoch, with early stopping; else None.

    best_validation_score_ : float or None
        The best of ``validation_scores_``, with early stopping; else None.

    t_ : int
        Number of training samples seen by the optimizer.

    coefs_ : list of ndarray of shape (n_fan_in, n_fan_out)
        Copies of the weight matrices, the ith between layer i and layer i + 1 (float32).

    intercepts_ : list of ndarray of shape (n_fan_out,)
        Copies of the bias vectors (float32).

    n_features_in_ : int
        Number of features seen during fit.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during fit, when X has string column names.

    n_iter_ : int
        Number of epochs the last ``fit`` ran (1 after ``partial_fit``).

    n_layers_ : int
        Number of layers, input and output included.

    n_outputs_ : int
        Number of outputs of the network.

    model_ : kestrix_core.Model
        The trained engine network, for ``model_.to_onnx(...)`` and direct use. Its
        ``predict`` gives the raw outputs.
"""

_SHARED_NOTES = """
    The network computes in 32-bit floats: X is converted to float32 (sparse X is
    densified), and the weights are float32. Each epoch is one call of the engine's
    ``Model.fit(..., epochs=1)``; the loss, the validation score, the stopping rule
    (scikit-learn's, with ``tol`` and ``n_iter_no_change``) and the ``ConvergenceWarning``
    after ``max_iter`` epochs are worked out here between the calls. The initial weights
    are Glorot-uniform, as scikit-learn's, but drawn by the engine; the biases start at 0.
    ``sample_weight`` is not supported.
"""


class MLPClassifier(ClassifierMixin, _BaseMLP):
    __doc__ = (
        """Multi-layer perceptron classifier trained by kestrix_core.

    A drop-in replacement for :class:`sklearn.neural_network.MLPClassifier`: the same
    parameters (where the engine can honour them; other values raise ``ValueError``), the
    same fitted attributes, the same stopping rule. It minimises the softmax
    cross-entropy (log-loss) of the classes with Adam or plain SGD.

    Parameters
    ----------"""
        + _SHARED_PARAMETERS
        + """
    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
"""
        + _SHARED_ATTRIBUTES
        + """
    out_activation_ : str
        'softmax': the output is a softmax over the classes, with two outputs for two
        classes (scikit-learn uses one logistic output there; the probabilities mean the
        same).

    See Also
    --------
    MLPRegressor : The regressor on the same engine.

    Notes
    -----"""
        + _SHARED_NOTES
        + """    Labels may be of any type ``numpy.unique`` sorts (ints, strings, a pandas
    Series); multilabel targets are not supported.

    Examples
    --------
    >>> from sklearn.datasets import load_digits
    >>> from kestrix import MLPClassifier
    >>> X, y = load_digits(return_X_y=True)
    >>> clf = MLPClassifier(random_state=0).fit(X / 16, y)
    >>> clf.predict_proba(X[:1] / 16).shape
    (1, 10)
    """
    )

    def __init__(
        self,
        hidden_layer_sizes=(100,),
        activation="relu",
        *,
        solver="adam",
        alpha=0.0001,
        batch_size="auto",
        learning_rate="constant",
        learning_rate_init=0.001,
        power_t=0.5,
        max_iter=200,
        shuffle=True,
        random_state=None,
        tol=1e-4,
        verbose=False,
        warm_start=False,
        momentum=0.9,
        nesterovs_momentum=True,
        early_stopping=False,
        validation_fraction=0.1,
        beta_1=0.9,
        beta_2=0.999,
        epsilon=1e-8,
        n_iter_no_change=10,
        max_fun=15000,
    ):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y):
        """Fit the model to data matrix X and class labels y.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,)
            The class labels, at least two distinct ones.

        Returns
        -------
        self : object
            The trained classifier.
        """
        return self._fit(X, y, incremental=False)

    @_fit_context(prefer_skip_nested_validation=True)
    def partial_fit(self, X, y, classes=None):
        """Update the model with one epoch over the given data.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,)
            The class labels.

        classes : array-like of shape (n_classes,), default=None
            All the classes of every call; required at the first call, ignored after it.
            ``y`` need not hold all of them.

        Returns
        -------
        self : object
            The trained classifier.
        """
        if not hasattr(self, "classes_") and classes is None:
            raise ValueError("classes must be passed on the first call to partial_fit.")
        return self._fit(X, y, incremental=True, classes=classes)

    def predict(self, X):
        """Predict the class of each sample.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            The predicted classes, taken from ``classes_``.
        """
        logits = self._raw_output(X)
        return self.classes_[np.argmax(logits, axis=1)]

    def predict_proba(self, X):
        """Probability estimates: the softmax of the network's outputs.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            The probability of each class, in the order of ``classes_`` (float64; two
            columns for two classes).
        """
        return np.exp(_log_softmax(self._raw_output(X)))

    def predict_log_proba(self, X):
        """Logarithms of the probability estimates, computed without rounding to 0 first.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            The log-probability of each class, in the order of ``classes_``.
        """
        return _log_softmax(self._raw_output(X))

    def _validate_input(self, X, y, reset):
        X, y = validate_data(
            self, X, y, accept_sparse=["csr", "csc"], multi_output=True, dtype=(np.float64, np.float32), reset=reset
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if y.ndim != 1:
            raise ValueError(
                f"MLPClassifier takes one label per sample, y of shape (n_samples,); got y of shape "
                f"{y.shape}. Multilabel targets are not supported."
            )
        check_classification_targets(y)
        return X, y

    def _encode_targets(self, y, *, first_pass, incremental, classes):
        """One-hot float32 targets (rows x classes) from labels; sets classes_ when starting afresh."""
        if incremental and classes is not None and not hasattr(self, "classes_"):
            self.classes_ = unique_labels(classes)
        elif not hasattr(self, "classes_") or (not self.warm_start and not incremental):
            self.classes_ = unique_labels(y)
        else:
            seen = unique_labels(y)
            if self.warm_start and not incremental:
                if set(seen) != set(self.classes_):
                    raise ValueError(
                        "warm_start can only be used where `y` has the same classes as in the previous "
                        f"call to fit. Previously got {self.classes_}, `y` has {seen}"
                    )
            elif len(np.setdiff1d(seen, self.classes_, assume_unique=True)):
                raise ValueError(
                    f"`y` has classes not in `self.classes_`. `self.classes_` has {self.classes_}. 'y' has {seen}."
                )
        if len(self.classes_) < 2:
            raise ValueError(
                "MLPClassifier needs samples of at least 2 classes to fit; y holds only 1 class, "
                f"{self.classes_[0]}."
            )
        codes = np.searchsorted(self.classes_, y)
        targets = np.zeros((len(y), len(self.classes_)), dtype=np.float32)
        targets[np.arange(len(y)), codes] = 1.0
        if first_pass:
            self.out_activation_ = "softmax"
        return targets

    def _core_loss(self):
        return kestrix_core.SoftmaxCrossEntropyLoss()

    def _core_gradient_scale(self):
        """The engine's loss gradient over scikit-learn's: the same softmax cross-entropy."""
        return 1.0

    def _data_loss(self, logits, targets):
        """Mean log-loss, scikit-learn's ``log_loss``; logits and one-hot targets: rows x classes."""
        # log(sum(exp(z - max))) - (z_true - max) per row, the sums in float64: a third of
        # the time of a full float64 log-softmax, which the training loss does not need.
        top = logits.max(axis=1, keepdims=True)
        sums = np.exp(logits - top).sum(axis=1, dtype=np.float64)
        true = np.take_along_axis(logits - top, targets.argmax(axis=1)[:, None], axis=1)[:, 0]
        return float((np.log(sums) - true).mean())

    def _score_raw(self, logits, y):
        return float(np.mean(self.classes_[np.argmax(logits, axis=1)] == y))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = False
        return tags


class MLPRegressor(RegressorMixin, _BaseMLP):
    __doc__ = (
        """Multi-layer perceptron regressor trained by kestrix_core.

    A drop-in replacement for :class:`sklearn.neural_network.MLPRegressor`: the same
    parameters (where the engine can honour them; other values raise ``ValueError``), the
    same fitted attributes, the same stopping rule. It minimises the squared error with
    Adam or plain SGD, with one output or several.

    Parameters
    ----------
    loss : {'squared_error'}, default='squared_error'
        The loss; scikit-learn's 'poisson' is refused (the engine has no such loss).
"""
        + _SHARED_PARAMETERS
        + """
    Attributes
    ----------"""
        + _SHARED_ATTRIBUTES
        + """
    out_activation_ : str
        'identity'.

    See Also
    --------
    MLPClassifier : The classifier on the same engine.

    Notes
    -----"""
        + _SHARED_NOTES
        + """    scikit-learn's squared-error objective is half the mean squared error, whose
    gradient is (prediction - y) / batch_size; the engine's ``MSELoss`` is the sum of
    squares over each batch's rows, with twice that gradient. So the penalty is doubled
    (``l2 = 2 * alpha / batch_size``) and SGD's learning rate is halved
    (``learning_rate_init / 2``): the steps are scikit-learn's. Adam's steps do not depend
    on the gradient's scale. ``loss_`` is in scikit-learn's scale: half the mean squared
    error over all outputs.

    Examples
    --------
    >>> import numpy as np
    >>> from kestrix import MLPRegressor
    >>> X = np.linspace(-1, 1, 200).reshape(-1, 1)
    >>> reg = MLPRegressor(hidden_layer_sizes=(32,), max_iter=500, random_state=0)
    >>> reg.fit(X, X.ravel() ** 2).predict(X[:3]).shape
    (3,)
    """
    )

    _parameter_constraints: dict = {
        **_BaseMLP._parameter_constraints,
        "loss": [StrOptions({"squared_error"})],
    }

    def __init__(
        self,
        loss="squared_error",
        hidden_layer_sizes=(100,),
        activation="relu",
        *,
        solver="adam",
        alpha=0.0001,
        batch_size="auto",
        learning_rate="constant",
        learning_rate_init=0.001,
        power_t=0.5,
        max_iter=200,
        shuffle=True,
        random_state=None,
        tol=1e-4,
        verbose=False,
        warm_start=False,
        momentum=0.9,
        nesterovs_momentum=True,
        early_stopping=False,
        validation_fraction=0.1,
        beta_1=0.9,
        beta_2=0.999,
        epsilon=1e-8,
        n_iter_no_change=10,
        max_fun=15000,
    ):
        self.loss = loss
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y):
        """Fit the model to data matrix X and target(s) y.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values.

        Returns
        -------
        self : object
            The trained regressor.
        """
        return self._fit(X, y, incremental=False)

    @_fit_context(prefer_skip_nested_validation=True)
    def partial_fit(self, X, y):
        """Update the model with one epoch over the given data.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values.

        Returns
        -------
        self : object
            The trained regressor.
        """
        return self._fit(X, y, incremental=True)

    def predict(self, X):
        """Predict the target(s) of each sample.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The predicted values (float64), one column per output; 1-D for one output.
        """
        y = self._raw_output(X).astype(np.float64)
        return y.ravel() if y.shape[1] == 1 else y

    def _validate_input(self, X, y, reset):
        X, y = validate_data(
            self,
            X,
            y,
            accept_sparse=["csr", "csc"],
            multi_output=True,
            y_numeric=True,
            dtype=(np.float64, np.float32),
            reset=reset,
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        return X, y

    def _encode_targets(self, y, *, first_pass, incremental, classes):
        """y as float32 rows x outputs."""
        if first_pass:
            self.out_activation_ = "identity"
        return _core_matrix(y.reshape(len(y), -1))

    def _core_loss(self):
        return kestrix_core.MSELoss()

    def _core_gradient_scale(self):
        """The engine's loss gradient over scikit-learn's: MSELoss sums squares, scikit-learn halves them."""
        return 2.0

    def _data_loss(self, outputs, targets):
        """Half the mean squared error over all outputs, scikit-learn's ``squared_loss``."""
        return float(((outputs.astype(np.float64) - targets) ** 2).mean() / 2)

    def _score_raw(self, outputs, y):
        outputs = outputs.astype(np.float64)
        if not np.isfinite(outputs).all():
            return np.nan
        return float(r2_score(y, outputs.ravel() if outputs.shape[1] == 1 else outputs))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
