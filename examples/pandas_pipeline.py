"""
A pandas table through a Pipeline
=================================

A tabular workflow as it usually comes: a pandas ``DataFrame`` with numeric columns and a
categorical one, a ``ColumnTransformer`` that scales the numbers and one-hot encodes the
category, and :class:`kestrix.MLPClassifier` at the end of the ``Pipeline``. The data is
scikit-learn's bundled wine recognition table (178 wines, 13 chemical measurements, three
cultivars; nothing is downloaded), with one column turned into a category to show the
encoder at work. The script fails when the cross-validated accuracy is not above 0.9.

From a checkout::

    python examples/pandas_pipeline.py [--seed S]
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.datasets import load_wine  # noqa: E402
from sklearn.metrics import ConfusionMatrixDisplay  # noqa: E402
from sklearn.model_selection import cross_val_predict, cross_val_score, StratifiedKFold  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import OneHotEncoder, StandardScaler  # noqa: E402

from kestrix import MLPClassifier  # noqa: E402

ACCURACY_BAR = 0.9


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="kestrix.MLPClassifier in a pandas Pipeline on the wine table.")
    parser.add_argument("--seed", type=int, default=0, help="seed for the folds and the network (default: %(default)s)")
    return parser.parse_args()


args = parse_arguments()

# %%
# The table
# ---------
# ``as_frame=True`` gives a ``DataFrame`` and a ``Series`` of cultivar names. The colour
# intensity becomes a category (low, medium, high), as a column of a real table might be.
wine = load_wine(as_frame=True)
table = wine.data.copy()
table["colour"] = pd.qcut(table.pop("color_intensity"), 3, labels=["low", "medium", "high"])
cultivar = wine.target.map(dict(enumerate(wine.target_names))).rename("cultivar")
print(table.head())
print(cultivar.value_counts())

# %%
# The pipeline
# ------------
# The estimator sees the encoded columns; ``feature_names_in_`` of the pipeline are the
# table's own column names, and the labels stay strings.
numeric = [name for name in table.columns if name != "colour"]
encode = ColumnTransformer([
    ("numbers", StandardScaler(), numeric),
    ("category", OneHotEncoder(), ["colour"]),
])
pipeline = make_pipeline(encode, MLPClassifier(hidden_layer_sizes=(32,), learning_rate_init=0.01, max_iter=500,
                                                random_state=args.seed))
folds = StratifiedKFold(5, shuffle=True, random_state=args.seed)
scores = cross_val_score(pipeline, table, cultivar, cv=folds)
print(f"5-fold accuracy: {scores.mean():.3f} ± {scores.std():.3f}")

# %%
# Predictions as a Series
# -----------------------
pipeline.fit(table, cultivar)
print("classes:", pipeline.classes_.tolist())
print("features seen:", list(pipeline.feature_names_in_[:3]), "…")
predicted = pd.Series(pipeline.predict(table.head(5)), index=table.head(5).index, name="predicted")
print(pd.concat([cultivar.head(5), predicted], axis=1))
probabilities = pd.DataFrame(pipeline.predict_proba(table.head(3)), columns=pipeline.classes_).round(3)
print(probabilities)

# %%
# Where the folds go wrong
# ------------------------
held_out = cross_val_predict(pipeline, table, cultivar, cv=folds)
fig, ax = plt.subplots(figsize=(5, 4.5))
ConfusionMatrixDisplay.from_predictions(cultivar, held_out, ax=ax, colorbar=False)
ax.set_title("Held-out predictions, 5 folds")
fig.tight_layout()

if scores.mean() <= ACCURACY_BAR:
    raise RuntimeError(f"cross-validated accuracy {scores.mean():.3f} is not above {ACCURACY_BAR}")
