"""A child forked after the engine has used its worker threads, or while another thread's fit holds
the shared generator, still trains, predicts and seeds."""

import subprocess
import sys
import textwrap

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

