"""scikit-learn's own estimator checks, run on kestrix's estimators."""

import warnings

import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.estimator_checks import parametrize_with_checks

from kestrix import MLPClassifier, MLPRegressor

# The checks fit on small data sets many times; 100 epochs is what scikit-learn's own test
# suite gives its MLPs. Checks that run out of epochs warn, as scikit-learn's MLPs do there.
CHECKED = [MLPClassifier(max_iter=100), MLPRegressor(max_iter=100)]

# The settings scikit-learn's own suite runs its MLPs' sample-weight equivalence check with
# (sklearn/utils/_test_common/instance_generator.py).
CHECK_PARAMS = {
    "MLPClassifier": {"check_sample_weight_equivalence_on_dense_data": dict(solver="lbfgs")},
    "MLPRegressor": {
        "check_sample_weight_equivalence_on_dense_data": dict(solver="sgd", tol=1e-2, random_state=42)
    },
}

# The one departure: these checks compare a weighted fit with a fit on repeated rows at
# rtol=1e-7, float64's precision. kestrix computes in float32, whose sums of the same terms
# in another order differ in the last bits (about 1e-7 relative), and 100 optimizer steps
# carry that to 1e-7..1e-4. test_estimators.py checks the same equivalence at float32's
# precision. Not strict: some settings happen to land within 1e-7.
FLOAT32_PRECISION = (
    "compares at rtol=1e-7 (float64's precision); kestrix computes in float32: see "
    "test_estimators.py::test_integer_weights_train_as_repeated_rows"
)


def expected_failed_checks(estimator):
    return {
        "check_sample_weight_equivalence_on_dense_data": FLOAT32_PRECISION,
        "check_sample_weight_equivalence_on_sparse_data": FLOAT32_PRECISION,
    }


@parametrize_with_checks(CHECKED, expected_failed_checks=expected_failed_checks, xfail_strict=False)
def test_sklearn_estimator_checks(estimator, check):
    name = getattr(check, "func", check).__name__
    params = CHECK_PARAMS[type(estimator).__name__].get(name)
    if params:
        estimator = clone(estimator).set_params(**params)
    # scikit-learn's own test of its estimators (sklearn/tests/test_common.py) ignores
    # ConvergenceWarning in the same way: most checks fit for their side effects, not to
    # convergence, and do not silence it themselves.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        check(estimator)
