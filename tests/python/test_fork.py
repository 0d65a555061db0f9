"""A child forked after the engine has used its worker threads, or while another thread's fit holds
the shared generator, still trains, predicts and seeds."""

import subprocess
import sys
import textwrap

import pytest

CHILD_AFTER_THREADS = """
    import os, warnings
    import numpy as np, kestrix_core as k
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a threaded process
    k.set_seed(1)
    m = k.Model()
    m.add(k.DenseLayer(256, 256))
    m.compile(k.SGD(), k.MSELoss())
    X = np.ones((4096, 256), np.float32)
    expected = m.predict(X)  # large enough to start the worker threads
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(m.predict(X), expected)
        m.fit(X[:512], X[:512], 1, batch_size=256, verbose=False)
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    print("child exit", os.waitstatus_to_exitcode(status))
"""


def test_forked_child_does_not_wait_for_lost_worker_threads():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD_AFTER_THREADS)], capture_output=True,
                            text=True, timeout=120, env={"OMP_NUM_THREADS": "2", "PATH": ""})
    assert result.stdout.strip() == "child exit 0", result.stderr


FORK_DURING_FIT = """
    import os, threading, time, warnings
    import numpy as np, kestrix_core as kc
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a threaded process
    model = kc.Model()
    model.add(kc.DenseLayer(1, 1))
    model.compile(kc.SGD(1e-6), kc.MSELoss())
    x = np.zeros((1_000_000, 1), np.float32)
    done = threading.Event()

    def fits():  # one batch per epoch: much of the time goes to shuffling, under the generator's lock
        while not done.is_set():
            model.fit(x, x, epochs=1, batch_size=len(x), verbose=False)

    thread = threading.Thread(target=fits)
    thread.start()
    stuck = 0
    for _ in range(20):
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            kc.set_seed(1)
            os._exit(0)
        deadline = time.monotonic() + 5
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                stuck += 1
                break
            time.sleep(0.005)
    done.set()
    thread.join()
    print("stuck", stuck)
"""


def test_child_forked_while_a_fit_holds_the_generator_can_seed_it():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_DURING_FIT)], capture_output=True, text=True,
                            timeout=300)
    assert result.stdout.strip() == "stuck 0", result.stderr



# Forks `forks` children while another thread runs `work` over and over; each child runs
# `child` and then `finish` (exiting 0), or prints what failed and exits 1; prints how many
# hung (killed after 5 s) and how many failed.
FORK_DURING_WORK = """
    import os, pickle, sys, threading, time, traceback, warnings
    import numpy as np, kestrix_core as kc
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a threaded process
{setup}
    done = threading.Event()

    def work():
        while not done.is_set():
{work}

    def child():
{child}

    thread = threading.Thread(target=work)
    thread.start()
    time.sleep(0.05)
    stuck = failed = 0
    rng = np.random.default_rng(0)
    for _ in range({forks}):
        time.sleep(rng.uniform(0, 0.004))
        pid = os.fork()
        if pid == 0:
            try:
                child()
            except BaseException:
                traceback.print_exc()
                os._exit(1)
            {finish}
        deadline = time.monotonic() + 5
        while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                stuck += 1
                break
            time.sleep(0.002)
        else:
            failed += os.waitstatus_to_exitcode(status[1]) != 0
    done.set()
    thread.join()
    print("stuck", stuck, "failed", failed)
"""


# Where the scripts run: the source tree's kestrix/ (without the native module) would shadow
# the installed package.
OUTSIDE_THE_SOURCES = "/"


def run_forks(setup, work, child, forks=20, threads="4", finish="os._exit(0)"):
    """Runs FORK_DURING_WORK with the given blocks of code; returns its last line of output and
    its standard error."""
    indent = lambda code, depth: textwrap.indent(textwrap.dedent(code), " " * depth)
    script = FORK_DURING_WORK.format(setup=indent(setup, 4), work=indent(work, 12), child=indent(child, 8),
                                     forks=forks, finish=finish)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=300, env={"OMP_NUM_THREADS": threads, "PATH": ""}, cwd=OUTSIDE_THE_SOURCES)
    return result.stdout.strip(), result.stderr


# A layer wide enough that packing its weights for predict takes a few milliseconds.
WIDE_LAYER = """
    layer = kc.DenseLayer(2048, 2048)
    model = kc.Model()
    model.add(layer)
    weights = [layer.get_weights(), layer.get_weights() + 1]
    row = np.ones((1, 2048), np.float32)
"""


def test_child_forked_while_another_thread_packs_a_layer_can_predict():
    # Each predict after set_weights packs the weights anew, holding the layer's packing lock;
    # the child's predict takes that lock too, and its own pool.
    work = """
        for w in weights:
            layer.set_weights(w)
            model.predict(row)
    """
    child = """
        layer.set_weights(weights[0])
        expected = row @ weights[0] + layer.get_bias()
        assert np.allclose(model.predict(row), expected, rtol=1e-4, atol=1e-3)
        assert model.predict(np.tile(row, (4096, 1))).shape == (4096, 2048)
    """
    output, errors = run_forks(WIDE_LAYER, work, child, threads="1")
    assert output == "stuck 0 failed 0", errors


def test_child_forked_during_another_threads_fit_holds_nothing_for_it():
    # The parent's fit holds the model, its optimizer and its layers' training gates (and its
    # predicts the model's contexts); in the child that fit does not exist.
    setup = """
    layer = kc.DenseLayer(64, 64)
    model = kc.Model()
    model.add(layer)
    model.compile(kc.Adam(1e-4), kc.MSELoss())
    x = np.ones((4096, 64), np.float32)
    """
    work = """
        model.fit(x, x, epochs=1, batch_size=64, verbose=False)
        model.predict(x[:7])
    """
    child = """
        model.fit(x[:256], x[:256], epochs=1, batch_size=64, verbose=False)
        assert layer.get_weights().shape == (64, 64)
        restored = pickle.loads(pickle.dumps(model))
        assert np.array_equal(restored.predict(x[:3]), model.predict(x[:3]))
        model.add(kc.ReLULayer())
        model.compile(kc.SGD(1e-3), kc.MSELoss())
        model.fit(x[:256], x[:256], epochs=1, batch_size=256, verbose=False)
    """
    output, errors = run_forks(setup, work, child)
    assert output == "stuck 0 failed 0", errors


def test_child_forked_while_another_thread_waits_for_the_interpreter_lock_exits():
    # The parent's thread leaves each predict waiting for the interpreter lock, which the forking
    # thread holds; the child's exit must not wait for that thread, which it does not have.
    setup = """
    model = kc.Model()
    model.add(kc.DenseLayer(4, 4))
    x = np.ones((2, 4), np.float32)
    """
    work = """
        model.predict(x)
    """
    output, errors = run_forks(setup, work, "model.predict(x)", finish="sys.exit(0)")
    assert output == "stuck 0 failed 0", errors


# The main thread packs a layer on the pool (its predict runs stop checks, which take the
# interpreter lock) while another thread forks: the fork, which holds that lock, waits for the
# packing, which must never wait for the lock.
FORK_FROM_ANOTHER_THREAD = """
    import os, threading, time, warnings
    import numpy as np, kestrix_core as kc
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a threaded process
{setup}
    done = threading.Event()
    codes = []

    def forks():
        for _ in range(20):
            time.sleep(0.003)
            pid = os.fork()
            if pid == 0:
                os._exit(0 if model.predict(row).shape == (1, 2048) else 1)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        done.set()

    thread = threading.Thread(target=forks)
    thread.start()
    while not done.is_set():
        for w in weights:
            layer.set_weights(w)
            model.predict(row)
    thread.join()
    print("codes", sorted(set(codes)))
"""


def test_a_fork_from_another_thread_while_the_main_thread_packs_finishes():
    script = FORK_FROM_ANOTHER_THREAD.format(setup=textwrap.indent(textwrap.dedent(WIDE_LAYER), "    "))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=60, env={"OMP_NUM_THREADS": "4", "PATH": ""})
    assert result.stdout.strip() == "codes [0]", result.stderr


# kestrix's estimators train through the package's own module, whose Trainer.run holds its
# trainer and its network for the whole run.
TRAINED_CLASSIFIER = """
    import kestrix
    from sklearn.exceptions import ConvergenceWarning
    warnings.simplefilter("ignore", ConvergenceWarning)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20000, 16)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    clf = kestrix.MLPClassifier(hidden_layer_sizes=(64,), batch_size=16, random_state=0)
    clf.partial_fit(X, y, classes=[0, 1])
"""


def test_child_forked_during_another_threads_estimator_fit_holds_nothing_for_it():
    # The parent's partial_fit holds its trainer (a second run is refused) and its network
    # (predict waits, set_parameters and pickling refuse); in the child that run does not exist.
    work = """
        clf.partial_fit(X, y)
    """
    child = """
        assert clf.predict(X[:5]).shape == (5,)
        restored = pickle.loads(pickle.dumps(clf))
        assert np.array_equal(restored.predict_proba(X[:5]), clf.predict_proba(X[:5]))
        clf.partial_fit(X[:64], y[:64])
        clf.set_params(max_iter=2, warm_start=True).fit(X[:64], y[:64])
    """
    output, errors = run_forks(TRAINED_CLASSIFIER, work, child, threads="2")
    assert output == "stuck 0 failed 0", errors


FORK_POOL_DURING_FIT = """
    import multiprocessing, threading, time, warnings
    import numpy as np
{setup}
    done = threading.Event()

    def work():
        while not done.is_set():
            clf.partial_fit(X, y)

    def fit_in_child(seed):
        fresh = kestrix.MLPClassifier(hidden_layer_sizes=(8,), max_iter=3, random_state=seed).fit(X[:200], y[:200])
        clf.partial_fit(X[:64], y[:64])  # the estimator another thread of the parent was training
        return fresh.predict(X[:3]).shape, clf.predict(X[:3]).shape

    thread = threading.Thread(target=work)
    thread.start()
    try:
        for pause in (0.05, 0.013, 0.029):  # each pool's workers fork at another point of the training
            time.sleep(pause)
            with multiprocessing.get_context("fork").Pool(2) as pool:
                print(pool.map_async(fit_in_child, range(4), chunksize=1).get(timeout=60))
    finally:
        done.set()
        thread.join()
"""


def test_a_fork_pool_fits_estimators_while_another_thread_trains():
    script = FORK_POOL_DURING_FIT.format(setup=textwrap.indent(textwrap.dedent(TRAINED_CLASSIFIER), "    "))
    result = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(script)],
                            capture_output=True, text=True, timeout=120, env={"OMP_NUM_THREADS": "2", "PATH": ""},
                            cwd=OUTSIDE_THE_SOURCES)
    assert result.stdout.strip().split("\n") == [str([((3,), (3,))] * 4)] * 3, result.stderr


# Every parameter starts at one value, every input is 1 and every target the same: then a step
# changes all the elements of a layer's weights and bias alike (their gradients are equal), so
# after whole steps each group below holds one value, and a child forked inside a step finds
# two (the elements updated and those not yet). Batches of one row: the step takes much of the
# time.
CORE_MODEL = """
    n = 1024
    layer = kc.DenseLayer(n, n)
    model = kc.Model()
    model.add(layer)
    model.compile(kc.{optimizer}, kc.MSELoss())
    layer.set_weights(np.full((n, n), 0.01, np.float32))
    layer.set_bias(np.full((1, n), 0.01, np.float32))
    x = np.ones((64, n), np.float32)
    y = np.full((64, n), 100, np.float32)
"""
CORE_MODEL_CASE = dict(work="model.fit(x, y, epochs=1, batch_size=1, verbose=False)",
                       groups="[np.concatenate([layer.get_weights().ravel(), layer.get_bias().ravel()])]",
                       train_on="model.fit(x[:1], y[:1], epochs=1, batch_size=1, verbose=False)")

# A fit with warm_start keeps the weights and starts the optimizer anew, at zero moments.
REGRESSOR = """
    import kestrix
    from sklearn.exceptions import ConvergenceWarning
    warnings.simplefilter("ignore", ConvergenceWarning)
    d, h = 256, 2048
    X = np.ones((64, d), np.float32)
    y = np.full(64, 100.0)
    reg = kestrix.MLPRegressor(hidden_layer_sizes=(h,), activation="identity", solver="{solver}", alpha=0.0,
                               learning_rate_init={rate}, batch_size=1, shuffle=False, max_iter=1, tol=0,
                               warm_start=True)
    reg.fit(X[:1], y[:1])
    reg.coefs_ = [np.full((d, h), 0.01), np.full((h, 1), 0.01)]
    reg.intercepts_ = [np.full(h, 0.01), np.full(1, 0.01)]
"""
REGRESSOR_CASE = dict(work="reg.fit(X, y)",
                      groups="[np.concatenate([reg.coefs_[0].ravel(), reg.intercepts_[0]]), reg.coefs_[1]]",
                      train_on="reg.partial_fit(X[:1], y[:1])")

WHOLE_STEP_CASES = {
    "Model.fit Adam": (CORE_MODEL.format(optimizer="Adam(1e-5)"), CORE_MODEL_CASE),
    "Model.fit SGD": (CORE_MODEL.format(optimizer="SGD(1e-7)"), CORE_MODEL_CASE),
    "MLPRegressor adam": (REGRESSOR.format(solver="adam", rate=1e-5), REGRESSOR_CASE),
    "MLPRegressor sgd": (REGRESSOR.format(solver="sgd", rate=1e-8), REGRESSOR_CASE),
}


@pytest.mark.parametrize("setup, case", WHOLE_STEP_CASES.values(), ids=WHOLE_STEP_CASES.keys())
def test_child_forked_during_another_threads_fit_finds_whole_steps(setup, case):
    # The child checks what it found, trains on from there (a fit adding the parent's
    # gradients, or a torn Adam state, would show), and checks again.
    child = f"""
        def one_value_each():
            for values in {case["groups"]}:
                assert values.min() == values.max(), f"a torn step: values from {{values.min()}} to {{values.max()}}"

        one_value_each()
        {case["train_on"]}
        one_value_each()
    """
    output, errors = run_forks(setup, case["work"], child, forks=40)
    assert output == "stuck 0 failed 0", errors
