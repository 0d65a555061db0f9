"""The same input gives the same bits: a row's prediction does not depend on the other
rows of the call, and training gives the same bits on every FMA-capable instruction set
(avx2 and avx512) and in every build (the native one and the portable wheel).

Capabilities and thread counts are read once per process, so those runs are fresh
interpreters. The native test run records its digests in the file that
KESTRIX_RECORD_DIGESTS names; the wheel's run compares against the file that
KESTRIX_REFERENCE_DIGESTS names (scripts/test.sh and scripts/wheel.sh set them).
"""

import json
import os
import pathlib
import platform

import pytest

import kestrix_core as k
from fresh_process import TRAINING, run

# Networks as (widths, activation): widths 1, 17 and 1000 among them.
NETWORKS = {
    "8-32-32-1": ((8, 32, 32, 1), "ReLULayer()"),
    "17-17-17": ((17, 17, 17), "LeakyReLULayer(0.1)"),
    "64-1000-10": ((64, 1000, 10), "ReLULayer()"),
    "1-5-1": ((1, 5, 1), "ReLULayer()"),
}

# Checks, in the process it runs in, that every subset of rows predicts the bits of the
# full call: single rows, prefixes across the 1024-row block boundary, random subsets and
# a permutation. Prints the number of mismatching rows per network.
ROW_SUBSETS = """
    import json
    import numpy as np
    import kestrix_core as k

    networks = {networks!r}
    rng = np.random.default_rng(11)
    mismatches = {{}}
    for name, (widths, activation) in networks.items():
        k.set_seed(5)
        model = k.Model()
        for i, (a, b) in enumerate(zip(widths, widths[1:])):
            if i:
                model.add(eval("k." + activation))
            model.add(k.DenseLayer(a, b))
        x = rng.standard_normal((3000, widths[0])).astype(np.float32)
        full = model.predict(x)
        bad = 0
        for i in rng.choice(3000, 12, replace=False):
            bad += int(not np.array_equal(model.predict(x[i:i + 1]), full[i:i + 1]))
        for rows in (1, 2, 5, 16, 17, 1023, 1024, 1025, 2049):
            bad += int(not np.array_equal(model.predict(x[:rows]), full[:rows]))
            start = 3000 - rows
            bad += int(not np.array_equal(model.predict(x[start:]), full[start:]))
        for size in (3, 40, 1500):
            subset = rng.choice(3000, size, replace=False)
            bad += int(not np.array_equal(model.predict(x[subset]), full[subset]))
        order = rng.permutation(3000)
        bad += int(not np.array_equal(model.predict(x[order]), full[order]))
        mismatches[name] = bad
    print(json.dumps(mismatches))
"""

# Training cases whose bits are compared across instruction sets and builds.
CASES = {
    "adam-softmax": ((96, 384, 17, 10), "SoftmaxCrossEntropyLoss", "Adam(0.001)", 200),
    "sgd-mse-l2": ((300, 256, 1), "MSELoss", "SGD(0.01)", 33),
}


@pytest.mark.parametrize("threads", [1, 3])
def test_every_subset_of_rows_predicts_the_bits_of_the_full_call(threads):
    mismatches, _ = run(ROW_SUBSETS, threads=threads, networks=NETWORKS)
    assert mismatches == {name: 0 for name in NETWORKS}


def fma_capabilities():
    return [c for c in ("avx2", "avx512") if run("import json, kestrix_core as k; print(json.dumps(k.cpu_capability()))",
                                                 capability=c)[0] == c]


def test_avx2_and_avx512_train_and_predict_the_same_bits():
    capabilities = fma_capabilities()
    if len(capabilities) < 2:
        pytest.skip(f"this CPU runs {capabilities or 'neither'} of avx2 and avx512")
    results = {c: run(TRAINING, capability=c, cases=CASES)[0] for c in capabilities}
    assert {c: r["capability"] for c, r in results.items()} == {c: c for c in capabilities}
    assert results["avx2"]["digests"] == results["avx512"]["digests"]


def test_the_capability_setting_is_read_at_import_and_bad_values_fall_back_with_a_warning():
    best = k.cpu_capability()
    arm = platform.machine() in ("aarch64", "arm64")
    assert best in (("neon", "baseline") if arm else ("avx512", "avx2", "baseline"))
    capability = "import json, kestrix_core as k; print(json.dumps(k.cpu_capability()))"
    assert run(capability, capability="baseline")[0] == "baseline"
    names, foreign = ("neon, baseline", "avx2") if arm else ("avx512, avx2, baseline", "neon")
    for value, problem in [("avx1024", f"is not one of {names}"), (foreign, "is not supported by this CPU")]:
        chosen, warning = run(capability, capability=value)
        assert chosen == best
        assert f"KESTRIX_CPU_CAPABILITY={value} {problem}; using {best}" in warning


def test_native_build_and_portable_wheel_train_the_same_bits():
    ours, _ = run(TRAINING, cases=CASES)
    if ours["capability"] == "baseline":
        pytest.skip("without FMA the products round differently from the recorded builds")
    if record := os.environ.get("KESTRIX_RECORD_DIGESTS"):
        pathlib.Path(record).parent.mkdir(parents=True, exist_ok=True)
        pathlib.Path(record).write_text(json.dumps(ours["digests"]))
    reference = os.environ.get("KESTRIX_REFERENCE_DIGESTS")
    if not reference or not pathlib.Path(reference).exists():
        pytest.skip("no digests of another build to compare with (KESTRIX_REFERENCE_DIGESTS names none)")
    assert ours["digests"] == json.loads(pathlib.Path(reference).read_text())
