"""scikit-learn's own estimator checks, run on kestrix's estimators."""

import warnings

from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.estimator_checks import parametrize_with_checks

from kestrix import MLPClassifier, MLPRegressor

# The checks fit on small data sets many times; 100 epochs is what scikit-learn's own test
# suite gives its MLPs. Checks that run out of epochs warn, as scikit-learn's MLPs do there.
CHECKED = [MLPClassifier(max_iter=100), MLPRegressor(max_iter=100)]


# Every check passes: none is marked as expected to fail.
@parametrize_with_checks(CHECKED)
def test_sklearn_estimator_checks(estimator, check):
    # scikit-learn's own test of its estimators (sklearn/tests/test_common.py) ignores
    # ConvergenceWarning in the same way: most checks fit for their side effects, not to
    # convergence, and do not silence it themselves.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        check(estimator)
