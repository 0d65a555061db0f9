"""
A classifier head on sentence embeddings
========================================

Text classification the way it is often done today: a small pretrained encoder turns each
sentence into a vector, and a light classifier trained on those vectors does the rest. The
encoder is `sentence-transformers/all-MiniLM-L6-v2
<https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2>`_ in its ONNX form,
``Xenova/all-MiniLM-L6-v2``, run by onnxruntime with the ``tokenizers`` package (no
PyTorch); the head is :class:`kestrix.MLPClassifier`. The sentences are written below (no
data set is downloaded); the script fails when the held-out accuracy is not above 0.8.

The encoder's two files (``tokenizer.json`` and ``onnx/model.onnx``, about 90 MB) are
downloaded by name from the Hugging Face hub on the first run and cached (where
``huggingface_hub`` caches, ``~/.cache/huggingface`` unless ``HF_HOME`` says otherwise). To
use a copy of your own instead, point ``KESTRIX_EMBEDDING_MODEL`` (or ``--model``) at a
folder that holds those two files::

    python examples/sentence_embeddings.py [--model FOLDER_OR_HUB_NAME] [--seed S]
"""

import argparse
import os
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from tokenizers import Tokenizer  # noqa: E402

from kestrix import MLPClassifier  # noqa: E402

HUB_MODEL = "Xenova/all-MiniLM-L6-v2"
FILES = ("tokenizer.json", "onnx/model.onnx")
ACCURACY_BAR = 0.8

SENTENCES = {
    "weather": [
        "It will rain all afternoon, so take an umbrella.",
        "A cold front brings snow to the hills tonight.",
        "The forecast says sunshine and a light breeze tomorrow.",
        "Thunderstorms are expected after a humid morning.",
        "Fog should lift by noon along the coast.",
        "Temperatures will drop below freezing overnight.",
        "Strong winds may knock down branches this evening.",
        "Expect a mild, cloudy weekend with scattered showers.",
        "The heat wave continues with highs near forty degrees.",
        "Hail fell briefly during the storm last night.",
        "Clear skies tonight will make it a good time to see the stars.",
        "A drizzle is likely on the way home from work.",
    ],
    "cooking": [
        "Whisk the eggs with sugar until the mixture turns pale.",
        "Simmer the tomato sauce for twenty minutes with garlic.",
        "Knead the dough and let it rise in a warm place.",
        "Roast the vegetables with olive oil and a pinch of salt.",
        "Add the butter to the pan once it is hot.",
        "Season the soup with pepper and fresh herbs before serving.",
        "Bake the bread until the crust sounds hollow.",
        "Chop the onions finely and fry them until golden.",
        "Marinate the chicken overnight in yoghurt and spices.",
        "Fold the flour gently into the batter.",
        "Boil the pasta in plenty of salted water.",
        "Let the cake cool before you spread the icing.",
    ],
    "sport": [
        "The striker scored twice in the second half.",
        "She won the marathon in a new course record.",
        "The home team lost the match on penalties.",
        "He served three aces in the final set.",
        "The coach changed the line-up before the derby.",
        "Our club climbed to second place in the league.",
        "The sprinter false-started and was disqualified.",
        "The goalkeeper saved a penalty in the last minute.",
        "They trained every morning before the championship.",
        "The cyclist attacked on the final climb and won the stage.",
        "The referee showed a red card after the foul.",
        "The swimmer broke the national record in the relay.",
    ],
    "finance": [
        "The central bank raised interest rates by a quarter point.",
        "Shares fell sharply after the quarterly earnings report.",
        "Inflation slowed for the third month in a row.",
        "The company announced a dividend increase for investors.",
        "Bond yields climbed as markets expected tighter policy.",
        "The currency weakened against the dollar this week.",
        "Analysts cut their profit forecasts for the retailer.",
        "Mortgage rates are at their highest level in a decade.",
        "The startup raised forty million in its latest funding round.",
        "Oil prices rose on fears of lower supply.",
        "The stock market closed at a record high on Friday.",
        "Household savings dropped as prices kept rising.",
    ],
}


def parse_arguments():
    """The command line's settings; the gallery runs with the defaults."""
    parser = argparse.ArgumentParser(description="kestrix.MLPClassifier on MiniLM sentence embeddings.")
    parser.add_argument("--model", default=os.environ.get("KESTRIX_EMBEDDING_MODEL", HUB_MODEL),
                        help="a folder holding tokenizer.json and onnx/model.onnx, or a model name on the "
                             "Hugging Face hub (default: $KESTRIX_EMBEDDING_MODEL, else %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and the network (default: %(default)s)")
    return parser.parse_args()


def model_files(model):
    """Paths of tokenizer.json and onnx/model.onnx: in the folder `model`, or downloaded by hub name."""
    folder = Path(model).expanduser()
    if folder.is_dir():
        return [folder / name for name in FILES]
    from huggingface_hub import hf_hub_download

    return [Path(hf_hub_download(model, name)) for name in FILES]


class SentenceEncoder:
    """MiniLM's sentence embeddings: the mean of the token vectors over the real tokens, unit length."""

    def __init__(self, tokenizer_path, onnx_path):
        tokenizer = Tokenizer.from_file(str(tokenizer_path))
        if hasattr(tokenizer, "enable_padding"):  # tokenizers 0.x: pad each batch to its longest
            tokenizer.enable_padding()
            tokenizer.enable_truncation(max_length=256)
            self.encode_batch = tokenizer.encode_batch
        else:  # tokenizers 1.x: the padding and truncation tokenizer.json sets (128 tokens)
            self.encode_batch = tokenizer.compile().encode_batch
        self.session = ort.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"])
        self.inputs = {i.name for i in self.session.get_inputs()}

    def __call__(self, sentences):
        batch = self.encode_batch(sentences)
        ids = np.array([e.ids for e in batch], dtype=np.int64)
        mask = np.array([e.attention_mask for e in batch], dtype=np.int64)
        feed = {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}
        tokens = self.session.run(None, {k: v for k, v in feed.items() if k in self.inputs})[0]
        summed = (tokens * mask[:, :, None]).sum(axis=1)
        means = summed / mask.sum(axis=1, keepdims=True)
        return (means / np.linalg.norm(means, axis=1, keepdims=True)).astype(np.float32)


args = parse_arguments()

# %%
# Embed the sentences
# -------------------
# Each sentence becomes a 384-dimensional unit vector.
encoder = SentenceEncoder(*model_files(args.model))
texts = [sentence for sentences in SENTENCES.values() for sentence in sentences]
labels = np.array([topic for topic, sentences in SENTENCES.items() for _ in sentences])
embeddings = encoder(texts)
print(f"{len(texts)} sentences, embeddings of shape {embeddings.shape} ({embeddings.dtype})")

# %%
# Train the head
# --------------
# Half the sentences of each topic train it, the other half score it.
X_train, X_test, y_train, y_test, text_train, text_test = train_test_split(
    embeddings, labels, texts, test_size=0.5, stratify=labels, random_state=args.seed
)
head = MLPClassifier(hidden_layer_sizes=(64,), alpha=1e-3, max_iter=300, random_state=args.seed)
head.fit(X_train, y_train)
accuracy = head.score(X_test, y_test)
print(f"held-out accuracy: {accuracy:.3f} on {len(y_test)} sentences ({head.n_iter_} epochs)")

# %%
# New sentences
# -------------
new = ["Light snow is falling over the city.", "Stir in the cream and let it thicken.",
       "The final went to extra time.", "The bank reported lower profits."]
for sentence, topic, p in zip(new, head.predict(encoder(new)), head.predict_proba(encoder(new)).max(axis=1)):
    print(f"{topic:>8} ({p:.2f})  {sentence}")

# %%
# The embeddings, projected
# -------------------------
# The first two principal components of the embeddings, coloured by topic; the held-out
# sentences the head got wrong are circled.
projected = PCA(2, random_state=args.seed).fit_transform(embeddings)
wrong = set(np.array(text_test)[head.predict(X_test) != y_test])
fig, ax = plt.subplots(figsize=(7, 5))
for topic in SENTENCES:
    chosen = labels == topic
    ax.scatter(*projected[chosen].T, label=topic, s=30)
missed = np.array([text in wrong for text in texts])
if missed.any():
    ax.scatter(*projected[missed].T, s=160, facecolors="none", edgecolors="black", label="misclassified")
ax.set(title="MiniLM sentence embeddings (PCA)", xlabel="component 1", ylabel="component 2")
ax.legend()
fig.tight_layout()

if accuracy <= ACCURACY_BAR:
    raise RuntimeError(f"held-out accuracy {accuracy:.3f} is not above {ACCURACY_BAR}")
