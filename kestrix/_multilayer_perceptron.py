"""MLPClassifier and MLPRegressor: scikit-learn's estimators, computed by kestrix's engine.

The estimators take scikit-learn's parameters with their documented meaning and give its
fitted attributes. The network lives in the engine (float32 weights); ``coefs_`` and
``intercepts_`` are views of those weights. A stochastic fit (sgd, adam) is one call of the
engine's Trainer, epochs, stopping rule and validation included; lbfgs is SciPy's
L-BFGS-B over the engine's full-batch loss and gradient.
"""

import warnings
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, _fit_context, is_classifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import _check_partial_fit_first_call, type_of_target, unique_labels
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, column_or_1d, validate_data

import kestrix_core

from . import _base
from . import _engine as engine
from ._lbfgs import fit_lbfgs
from ._parameters import LayerList, check_layer_arrays
from ._progress import epoch_reporter

_STOCHASTIC_SOLVERS = ("sgd", "adam")
# The engine counts epochs without improvement in an int; inf never stops.
_NEVER = 2**31 - 1


class BaseMultilayerPerceptron(BaseEstimator):
    """What MLPClassifier and MLPRegressor share: parameters, fitting, the network."""

    _parameter_constraints: dict = {
        "hidden_layer_sizes": ["array-like", Interval(Integral, 1, None, closed="left")],
        "activation": [StrOptions(set(_base.HIDDEN_ACTIVATIONS))],
        "solver": [StrOptions({"lbfgs", "sgd", "adam"})],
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

    def __init__(self, hidden_layer_sizes, activation, solver, alpha, batch_size, learning_rate,
                 learning_rate_init, power_t, max_iter, loss, shuffle, random_state, tol, verbose,
                 warm_start, momentum, nesterovs_momentum, early_stopping, validation_fraction,
                 beta_1, beta_2, epsilon, n_iter_no_change, max_fun):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.loss = loss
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

    # --- the network's parameters: views of the engine's weights ------------------------

    def _fitted_network(self, name):
        network = self.__dict__.get("_network")
        if network is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return network

    @property
    def coefs_(self):
        """Weights of each layer, (fan_in, fan_out) float32 views of the engine's: an
        in-place edit takes effect at the next predict or fit."""
        return LayerList(self._fitted_network("coefs_"), "coefs")

    @coefs_.setter
    def coefs_(self, coefs):
        network = self._fitted_network("coefs_")
        check_layer_arrays("coefs_", coefs, [c.shape for c in network.coefs])
        network.set_parameters(list(coefs), network.intercepts)

    @property
    def intercepts_(self):
        """Biases of each layer, (fan_out,) float32 views of the engine's."""
        return LayerList(self._fitted_network("intercepts_"), "intercepts")

    @intercepts_.setter
    def intercepts_(self, intercepts):
        network = self._fitted_network("intercepts_")
        check_layer_arrays("intercepts_", intercepts, [b.shape for b in network.intercepts])
        network.set_parameters(network.coefs, list(intercepts))

    @property
    def model_(self):
        """A ``kestrix_core.Model`` copy of the fitted network (raw outputs, before the
        output activation), for ``model_.to_onnx(...)`` and the core's tools. A copy:
        changing it leaves the estimator as it is. kestrix_core has relu and leaky_relu
        layers (and identity, no layer), not logistic or tanh."""
        network = self._fitted_network("model_")
        layer = {"relu": kestrix_core.ReLULayer, "leaky_relu": kestrix_core.LeakyReLULayer,
                 "identity": None}
        if network.hidden_activation not in layer:
            raise ValueError(
                f"model_: kestrix_core has no {network.hidden_activation!r} layer, so a network with "
                f"activation={network.hidden_activation!r} has no kestrix_core.Model; use "
                "activation='relu', 'leaky_relu' or 'identity' for one"
            )
        model = kestrix_core.Model()
        for index, (W, b) in enumerate(zip(network.coefs, network.intercepts)):
            dense = kestrix_core.DenseLayer(*W.shape)
            dense.set_weights(np.array(W))
            dense.set_bias(np.array(b).reshape(1, -1))
            model.add(dense)
            if index < len(network.coefs) - 1 and layer[network.hidden_activation] is not None:
                model.add(layer[network.hidden_activation]())
        return model

    # --- fitting ------------------------------------------------------------------------

    def _fit(self, X, y, sample_weight=None, incremental=False):
        hidden = _base.hidden_sizes(self.hidden_layer_sizes)
        first_pass = "_network" not in self.__dict__ or (not self.warm_start and not incremental)
        X, y = self._validate_input(X, y, incremental, reset=first_pass)
        _base.check_float32_range(X, "X")
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X)
            _base.check_weights_range(sample_weight)
        if y.ndim == 1:
            y = y.reshape((-1, 1))
        Y = self._engine_targets(y)
        layer_units = [X.shape[1], *hidden, Y.shape[1]]
        self._random_state = check_random_state(self.random_state)
        if first_pass:
            self._initialize(Y, layer_units)
        else:
            self._check_network_fits(layer_units, incremental)

        if self.solver in _STOCHASTIC_SOLVERS:
            self._fit_stochastic(X, Y, sample_weight, incremental)
        else:
            self._fit_lbfgs(X, Y, sample_weight)

        parameters = self._network.coefs + self._network.intercepts
        if not all(np.isfinite(w).all() for w in parameters):
            raise ValueError(
                "Solver produced non-finite parameter weights. The input data may"
                " contain large values and need to be preprocessed."
            )
        return self

    def _initialize(self, Y, layer_units):
        """A new network with scikit-learn's output layer and initial weights."""
        self.n_iter_ = 0
        self.t_ = 0
        self.n_outputs_ = Y.shape[1]
        self.n_layers_ = len(layer_units)
        target_type = self._label_binarizer.y_type_ if is_classifier(self) else None
        self.out_activation_ = _base.output_activation(is_classifier(self), self.loss, target_type)
        coefs, intercepts = _base.initial_parameters(self._random_state, layer_units, self.activation)
        self._network = engine.Network(coefs, intercepts, self.activation, self.out_activation_)
        self._trainer = None

    def _check_network_fits(self, layer_units, incremental):
        """Refuses a warm start or partial_fit whose parameters no longer describe the
        fitted network, naming both, rather than quietly training the old one."""
        network = self._network
        call = "partial_fit" if incremental else "fit with warm_start=True"
        fix = ("fit with warm_start=False (or a fresh estimator) to train the new network, "
               "or set the parameters back")
        fitted = list(network.layer_sizes)
        if fitted != layer_units:
            raise ValueError(
                f"{type(self).__name__}.{call}: hidden_layer_sizes={self.hidden_layer_sizes!r} "
                f"and the data give layers {layer_units}, but the fitted network has layers "
                f"{fitted}; {fix}."
            )
        if network.hidden_activation != self.activation:
            raise ValueError(
                f"{type(self).__name__}.{call}: activation={self.activation!r}, but the fitted "
                f"network's hidden layers use {network.hidden_activation!r}; {fix}."
            )
        target_type = self._label_binarizer.y_type_ if is_classifier(self) else None
        wanted = _base.output_activation(is_classifier(self), self.loss, target_type)
        if wanted != self.out_activation_:
            raise ValueError(
                f"{type(self).__name__}.{call}: loss={self.loss!r} needs the output activation "
                f"{wanted!r}, but the fitted network's is {self.out_activation_!r}; {fix}."
            )

    def _engine_loss(self):
        return _base.engine_loss(self.loss, self.out_activation_)

    def _fit_lbfgs(self, X, Y, sample_weight):
        self.n_iter_, self.loss_ = fit_lbfgs(
            self._network, _base.engine_matrix(engine, X), Y, _base.engine_weights(sample_weight),
            alpha=float(self.alpha), loss=self._engine_loss(), max_iter=self.max_iter,
            max_fun=self.max_fun, tol=float(self.tol),
        )

    def _split_validation(self, X, Y, sample_weight):
        """scikit-learn's held-out part for early stopping (stratified for one output)."""
        stratify = Y if is_classifier(self) and self.n_outputs_ == 1 else None
        arrays = (X, Y) if sample_weight is None else (X, Y, sample_weight)
        parts = train_test_split(*arrays, random_state=self._random_state,
                                 test_size=self.validation_fraction, stratify=stratify)
        X_train, X_val, Y_train, Y_val = parts[:4]
        sw_train, sw_val = (parts[4], parts[5]) if sample_weight is not None else (None, None)
        if X_val.shape[0] < 2:
            raise ValueError(
                "The validation set is too small. Increase 'validation_fraction' "
                "or the size of your dataset."
            )
        if sw_val is not None and not np.any(sw_val):
            # A score weighted by nothing: scikit-learn's scoring refuses it in the same words.
            raise ValueError("Sample weights must contain at least one non-zero number.")
        return (X_train, Y_train, sw_train), (X_val, Y_val, sw_val)

    def _trainer_options(self, n_train):
        """The Trainer's options from the parameters as they are now."""
        n_iter_no_change = self.n_iter_no_change
        return dict(
            solver=self.solver, loss=self._engine_loss(),
            learning_rate_init=float(self.learning_rate_init), learning_rate=self.learning_rate,
            power_t=float(self.power_t), momentum=float(self.momentum),
            nesterovs_momentum=bool(self.nesterovs_momentum), beta_1=float(self.beta_1),
            beta_2=float(self.beta_2), epsilon=_base.float32_epsilon(self.epsilon),
            alpha=_base.float32_parameter("alpha", self.alpha),
            batch_size=_base.stochastic_batch_size(self.batch_size, n_train),
            shuffle=bool(self.shuffle), seed=_base.draw_seed(self._random_state),
            tol=float(self.tol),
            n_iter_no_change=_NEVER if np.isinf(n_iter_no_change) else min(int(n_iter_no_change), _NEVER),
            score=_base.validation_score_name(is_classifier(self), self.n_outputs_, self.out_activation_),
        )

    def _fit_stochastic(self, X, Y, sample_weight, incremental):
        if self.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        if self.early_stopping:
            train, validation = self._split_validation(X, Y, sample_weight)
        else:
            train, validation = (X, Y, sample_weight), (None, None, None)
        X_train, Y_train, sw_train = train
        options = self._trainer_options(X_train.shape[0])
        if self._trainer is None:
            self._trainer = engine.Trainer(self._network, **options)
        else:
            # Every call trains with the parameters as they are now; a fit (warm start)
            # starts a new optimizer as scikit-learn's does, partial_fit keeps its state.
            previous_rate = self._trainer.options["learning_rate_init"]
            self._trainer.set_options(**options)
            if not incremental:
                self._trainer.reset_optimizer()
            elif options["learning_rate_init"] != previous_rate:
                # A new learning_rate_init restarts the rate; the same one keeps what
                # 'adaptive' or 'invscaling' made of it.
                self._trainer.current_learning_rate = options["learning_rate_init"]
        trainer = self._trainer
        trainer.n_iter = 0
        X_val, Y_val, sw_val = validation
        # Epochs are counted in 32 bits; 2**31 - 1 of them is more than any fit runs.
        max_epochs = min(self.max_iter, _NEVER)
        on_epoch, close = epoch_reporter(self, 1 if incremental else max_epochs)
        try:
            result = trainer.run(
                self._training_rows(X_train), Y_train, _base.engine_weights(sw_train),
                None if X_val is None else _base.engine_matrix(engine, X_val), Y_val,
                _base.engine_weights(sw_val), max_epochs, incremental, on_epoch,
            )
        finally:
            close()
        self._read_trainer_state()
        if result["interrupted"]:
            warnings.warn("Training interrupted by user.")
        elif not incremental and not result["converged"] and result["n_epochs"] == max_epochs:
            warnings.warn(
                "Stochastic Optimizer: Maximum iterations (%d) reached and the optimization "
                "hasn't converged yet." % self.max_iter,
                ConvergenceWarning,
            )

    @staticmethod
    def _training_rows(X):
        return _base.engine_matrix(engine, X)

    def _read_trainer_state(self):
        trainer = self._trainer
        self.n_iter_ = int(trainer.n_iter)
        self.t_ = int(trainer.t)
        self.loss_curve_ = list(trainer.loss_curve)
        if self.loss_curve_:
            self.loss_ = self.loss_curve_[-1]
        self._no_improvement_count = int(trainer.no_improvement_count)
        if self.early_stopping:
            self.validation_scores_ = list(trainer.validation_scores)
            self.best_validation_score_ = float(trainer.best_validation_score)
            self.best_loss_ = None
        else:
            self.best_loss_ = float(trainer.best_loss)
            self.validation_scores_ = None
            self.best_validation_score_ = None

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the model to data matrix X and target(s) y.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data (computed in float32; sparse CSR/CSC stays sparse).

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values (class labels in classification, real numbers in
            regression).

        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights: the weighted mean loss, the penalty divided by their sum.

        Returns
        -------
        self : object
            Returns a trained MLP model.
        """
        return self._fit(X, y, sample_weight=sample_weight, incremental=False)

    def _check_solver(self):
        if self.solver not in _STOCHASTIC_SOLVERS:
            raise AttributeError(
                "partial_fit is only available for stochastic"
                " optimizers. %s is not stochastic." % self.solver
            )
        return True

    # --- prediction ---------------------------------------------------------------------

    def _forward_pass_fast(self, X, check_input=True):
        """The network's outputs (output activation applied), rows × n_outputs: float32 for
        float32 X, float64 otherwise, as scikit-learn's float32 weights would give them."""
        if check_input:
            X = validate_data(self, X, accept_sparse=["csr", "csc"], reset=False)
        _base.check_float32_range(X, "X")
        return self._network.predict(_base.engine_matrix(engine, X)).astype(_base.output_dtype(X))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


class MLPClassifier(ClassifierMixin, BaseMultilayerPerceptron):
    """Multi-layer Perceptron classifier: scikit-learn's ``MLPClassifier``, computed by kestrix.

    It minimises the log-loss (softmax outputs for several classes, one logistic output
    for two, logistic outputs for multilabel indicator targets) with LBFGS, SGD or Adam,
    plus ``alpha / 2 * sum(||W||^2) / n`` on the weights (not the biases).

    Parameters
    ----------
    hidden_layer_sizes : array-like of shape (n_layers - 2,), default=(100,)
        The ith element is the number of neurons in the ith hidden layer.

    activation : {'identity', 'logistic', 'tanh', 'relu', 'leaky_relu'}, default='relu'
        Activation of the hidden layers; 'leaky_relu' (kestrix's addition) is
        max(0.01 x, x).

    solver : {'lbfgs', 'sgd', 'adam'}, default='adam'
        'lbfgs' is SciPy's L-BFGS-B over the full-batch objective; 'sgd' is stochastic
        gradient descent with ``momentum`` and ``nesterovs_momentum``; 'adam' is Adam.

    alpha : float, default=0.0001
        Strength of the L2 penalty: ``alpha / 2 * sum(||W||^2)`` divided by the batch's
        number of samples (or its sum of sample weights), on the weights only.

    batch_size : int or 'auto', default='auto'
        Size of the mini-batches of the stochastic solvers; 'auto' is
        ``min(200, n_samples)``. Larger values are clipped, with a warning.

    learning_rate : {'constant', 'invscaling', 'adaptive'}, default='constant'
        SGD's schedule: 'invscaling' is ``learning_rate_init / (t + 1) ** power_t`` after
        each epoch (t the samples seen); 'adaptive' divides the rate by 5 whenever the
        loss (or validation score) fails to improve by ``tol`` for ``n_iter_no_change``
        epochs, and stops below 1e-6.

    learning_rate_init : float, default=0.001
        The initial learning rate of 'sgd' and 'adam'.

    power_t : float, default=0.5
        Exponent of 'invscaling'.

    max_iter : int, default=200
        Maximum number of epochs (stochastic solvers) or iterations (lbfgs).

    shuffle : bool, default=True
        Shuffle the samples at each epoch (the engine's own generator, seeded from
        ``random_state``).

    random_state : int, RandomState instance or None, default=None
        Draws the initial weights (as scikit-learn draws them: the same seed gives the
        same initial network), the early-stopping split and the engine's shuffling seed.
        An int gives the same bits on every run.

    tol : float, default=1e-4
        Tolerance of the stopping rule, and lbfgs's ``gtol``.

    verbose : bool, default=False
        Print scikit-learn's progress lines. For a progress bar, fit inside
        ``with kestrix.progress_bar():``.

    warm_start : bool, default=False
        Continue from the fitted network (with a new optimizer); refused with a
        ValueError if the parameters now describe another network.

    momentum : float, default=0.9
        SGD's momentum.

    nesterovs_momentum : bool, default=True
        Use Nesterov's momentum with SGD.

    early_stopping : bool, default=False
        Hold out ``validation_fraction`` of the data, stop when its score fails to
        improve, and restore the best epoch's weights.

    validation_fraction : float, default=0.1
        Share of the data held out for early stopping.

    beta_1 : float, default=0.9
        Adam's first-moment decay.

    beta_2 : float, default=0.999
        Adam's second-moment decay.

    epsilon : float, default=1e-8
        Adam's numerical-stability term.

    n_iter_no_change : int, default=10
        Epochs without improvement by ``tol`` before stopping (or slowing, 'adaptive').

    max_fun : int, default=15000
        lbfgs's maximum number of loss evaluations.

    Attributes
    ----------
    classes_ : ndarray or list of ndarray of shape (n_classes,)
        Class labels for each output.

    loss_ : float
        The current loss.

    best_loss_ : float or None
        The minimum loss reached (None with early stopping).

    loss_curve_ : list of shape (n_iter_,)
        The mean of each epoch's batch losses, as they trained.

    validation_scores_ : list or None
        Accuracy on the held-out part after each epoch, with early stopping.

    best_validation_score_ : float or None
        The best of ``validation_scores_``.

    t_ : int
        Samples seen by the solver.

    coefs_ : list of ndarray of shape (n_fan_in, n_fan_out)
        Weights, as float32 views of the engine's.

    intercepts_ : list of ndarray of shape (n_fan_out,)
        Biases, as float32 views of the engine's.

    n_features_in_ : int
        Number of features seen during fit.

    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of features seen during fit, when X has string column names.

    n_iter_ : int
        Iterations the solver ran in the last call.

    n_layers_ : int
        Number of layers.

    n_outputs_ : int
        Number of outputs.

    out_activation_ : str
        Name of the output activation.

    Notes
    -----
    The network computes in float32: X is converted to float32 (values beyond float32's
    range are refused), the weights are float32. Sparse X trains without being densified.
    """

    def __init__(self, hidden_layer_sizes=(100,), activation="relu", *, solver="adam",
                 alpha=0.0001, batch_size="auto", learning_rate="constant",
                 learning_rate_init=0.001, power_t=0.5, max_iter=200, shuffle=True,
                 random_state=None, tol=1e-4, verbose=False, warm_start=False, momentum=0.9,
                 nesterovs_momentum=True, early_stopping=False, validation_fraction=0.1,
                 beta_1=0.9, beta_2=0.999, epsilon=1e-8, n_iter_no_change=10, max_fun=15000):
        super().__init__(
            hidden_layer_sizes=hidden_layer_sizes, activation=activation, solver=solver,
            alpha=alpha, batch_size=batch_size, learning_rate=learning_rate,
            learning_rate_init=learning_rate_init, power_t=power_t, max_iter=max_iter,
            loss="log_loss", shuffle=shuffle, random_state=random_state, tol=tol,
            verbose=verbose, warm_start=warm_start, momentum=momentum,
            nesterovs_momentum=nesterovs_momentum, early_stopping=early_stopping,
            validation_fraction=validation_fraction, beta_1=beta_1, beta_2=beta_2,
            epsilon=epsilon, n_iter_no_change=n_iter_no_change, max_fun=max_fun,
        )

    def _validate_input(self, X, y, incremental, reset):
        X, y = validate_data(self, X, y, accept_sparse=["csr", "csc"], multi_output=True,
                             dtype=(np.float64, np.float32), reset=reset)
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        # New classes on a fresh fit; the same classes on a warm start; a subset of the
        # known classes on partial_fit (whose first call set them from `classes`).
        if not hasattr(self, "classes_") or (not self.warm_start and not incremental):
            self._label_binarizer = LabelBinarizer()
            self._label_binarizer.fit(y)
            self.classes_ = self._label_binarizer.classes_
        else:
            classes = unique_labels(y)
            if self.warm_start:
                if set(classes) != set(self.classes_):
                    raise ValueError(
                        "warm_start can only be used where `y` has the same "
                        "classes as in the previous call to fit. Previously "
                        f"got {self.classes_}, `y` has {classes}"
                    )
            elif len(np.setdiff1d(classes, self.classes_, assume_unique=True)):
                raise ValueError(
                    "`y` has classes not in `self.classes_`. "
                    f"`self.classes_` has {self.classes_}. 'y' has {classes}."
                )
        return X, self._label_binarizer.transform(y).astype(bool)

    def _engine_targets(self, y):
        return np.ascontiguousarray(y, dtype=np.float32)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the model to data matrix X and class labels y.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,) or (n_samples, n_labels)
            Class labels, or a label indicator matrix (multilabel).

        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self : object
            Returns a trained MLP model.
        """
        return self._fit(X, y, sample_weight=sample_weight, incremental=False)

    @available_if(lambda est: est._check_solver())
    @_fit_context(prefer_skip_nested_validation=True)
    def partial_fit(self, X, y, sample_weight=None, classes=None):
        """Update the model with a single epoch over the given data.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,) or (n_samples, n_labels)
            The target values.

        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        classes : array of shape (n_classes,), default=None
            Classes across all calls to partial_fit; required on the first call, and
            the same on later ones.

        Returns
        -------
        self : object
            Trained MLP model.
        """
        if _check_partial_fit_first_call(self, classes):
            self._label_binarizer = LabelBinarizer()
            if type_of_target(y).startswith("multilabel"):
                self._label_binarizer.fit(y)
            else:
                self._label_binarizer.fit(classes)
        return self._fit(X, y, sample_weight=sample_weight, incremental=True)

    def predict(self, X):
        """Predict using the multi-layer perceptron classifier.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The predicted classes.
        """
        check_is_fitted(self)
        return self._predict(X)

    def _predict(self, X, check_input=True):
        y_pred = self._forward_pass_fast(X, check_input=check_input)
        if self.n_outputs_ == 1:
            y_pred = y_pred.ravel()
        return self._label_binarizer.inverse_transform(y_pred)

    def predict_proba(self, X):
        """Probability estimates.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y_prob : ndarray of shape (n_samples, n_classes)
            The probability of each class, in the order of ``classes_``.
        """
        check_is_fitted(self)
        y_pred = self._forward_pass_fast(X)
        if self.out_activation_ == "softmax":
            # float32 rows sum to 1 within a few ulps; in float64 they sum to 1.
            y_pred /= y_pred.sum(axis=1, keepdims=True)
        if self.n_outputs_ == 1:
            y_pred = y_pred.ravel()
        if y_pred.ndim == 1:
            return np.vstack([1 - y_pred, y_pred]).T
        return y_pred

    def predict_log_proba(self, X):
        """Log of the probability estimates, ``log(predict_proba(X))``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        log_y_prob : ndarray of shape (n_samples, n_classes)
            The log-probability of each class, in the order of ``classes_``.
        """
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse=["csr", "csc"], reset=False)
        _base.check_float32_range(X, "X")
        # From the outputs before their activation, so that a probability that rounds to 0
        # still has a finite logarithm.
        z = self._network.forward_raw(_base.engine_matrix(engine, X)).astype(_base.output_dtype(X))
        if self.out_activation_ == "softmax":
            z -= z.max(axis=1, keepdims=True)
            return z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        if self.n_outputs_ == 1:
            z = z.ravel()
            return np.vstack([-np.logaddexp(0, z), -np.logaddexp(0, -z)]).T
        return -np.logaddexp(0, -z)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags


class MLPRegressor(RegressorMixin, BaseMultilayerPerceptron):
    """Multi-layer Perceptron regressor: scikit-learn's ``MLPRegressor``, computed by kestrix.

    It minimises half the squared error (identity outputs) or, with ``loss='poisson'``,
    half the Poisson deviance (exp outputs), plus ``alpha / 2 * sum(||W||^2) / n`` on the
    weights, with LBFGS, SGD or Adam. The parameters are MLPClassifier's, and:

    Parameters
    ----------
    loss : {'squared_error', 'poisson'}, default='squared_error'
        The loss; 'poisson' needs ``y >= 0``.

    hidden_layer_sizes, activation, solver, alpha, batch_size, learning_rate,
    learning_rate_init, power_t, max_iter, shuffle, random_state, tol, verbose,
    warm_start, momentum, nesterovs_momentum, early_stopping, validation_fraction,
    beta_1, beta_2, epsilon, n_iter_no_change, max_fun
        As in :class:`MLPClassifier` (early stopping scores with R²).

    Attributes
    ----------
    loss_, best_loss_, loss_curve_, validation_scores_, best_validation_score_, t_,
    coefs_, intercepts_, n_features_in_, feature_names_in_, n_iter_, n_layers_,
    n_outputs_, out_activation_
        As in :class:`MLPClassifier`; ``out_activation_`` is 'identity' or 'exp'.

    Notes
    -----
    The network computes in float32; values of X or y beyond float32's range are refused.
    """

    _parameter_constraints: dict = {
        **BaseMultilayerPerceptron._parameter_constraints,
        "loss": [StrOptions({"squared_error", "poisson"})],
    }

    def __init__(self, loss="squared_error", hidden_layer_sizes=(100,), activation="relu", *,
                 solver="adam", alpha=0.0001, batch_size="auto", learning_rate="constant",
                 learning_rate_init=0.001, power_t=0.5, max_iter=200, shuffle=True,
                 random_state=None, tol=1e-4, verbose=False, warm_start=False, momentum=0.9,
                 nesterovs_momentum=True, early_stopping=False, validation_fraction=0.1,
                 beta_1=0.9, beta_2=0.999, epsilon=1e-8, n_iter_no_change=10, max_fun=15000):
        super().__init__(
            hidden_layer_sizes=hidden_layer_sizes, activation=activation, solver=solver,
            alpha=alpha, batch_size=batch_size, learning_rate=learning_rate,
            learning_rate_init=learning_rate_init, power_t=power_t, max_iter=max_iter,
            loss=loss, shuffle=shuffle, random_state=random_state, tol=tol,
            verbose=verbose, warm_start=warm_start, momentum=momentum,
            nesterovs_momentum=nesterovs_momentum, early_stopping=early_stopping,
            validation_fraction=validation_fraction, beta_1=beta_1, beta_2=beta_2,
            epsilon=epsilon, n_iter_no_change=n_iter_no_change, max_fun=max_fun,
        )

    def _validate_input(self, X, y, incremental, reset):
        X, y = validate_data(self, X, y, accept_sparse=["csr", "csc"], multi_output=True,
                             y_numeric=True, dtype=(np.float64, np.float32), reset=reset)
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        return X, y

    def _engine_targets(self, y):
        _base.check_float32_range(y, "y")
        return np.ascontiguousarray(y, dtype=np.float32)

    @available_if(lambda est: est._check_solver())
    @_fit_context(prefer_skip_nested_validation=True)
    def partial_fit(self, X, y, sample_weight=None):
        """Update the model with a single epoch over the given data.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        y : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The target values.

        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self : object
            Trained MLP model.
        """
        return self._fit(X, y, sample_weight=sample_weight, incremental=True)

    def predict(self, X):
        """Predict using the multi-layer perceptron model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The predicted values.
        """
        check_is_fitted(self)
        return self._predict(X)

    def _predict(self, X, check_input=True):
        y_pred = self._forward_pass_fast(X, check_input=check_input)
        if y_pred.shape[1] == 1:
            return y_pred.ravel()
        return y_pred
