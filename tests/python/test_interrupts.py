"""Long calls give way to signals (Ctrl-C) and leave the model sound; progress lines come
after what Python printed before; a pool that cannot start all its threads still works."""

import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kestrix_core as kc

UNBOUNDED_FIT = "model.fit(x, y, epochs=2**31 - 1, batch_size=8, tol=-float('inf'), verbose=False)"
# 1024-row blocks of about 100 billion floating-point operations each (0.4 s on one of today's
# fastest cores), three for each CPU: the predict outlasts the signal's delay however many
# cores share it.
DEEP_WIDTHS = ((64, 4096), (4096, 4096), (4096, 4096), (4096, 4096), (4096, 10))
LONG_PREDICT = "model.predict(np.repeat(x[:1], 3 * 1024 * max(2, len(os.sched_getaffinity(0))), axis=0))"


class Stop(Exception):
    pass


@pytest.fixture
def stop_on_sigusr1():
    """SIGUSR1 raises Stop in the main thread; returns a function that sends it after a delay."""
    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGUSR1, handler)
    timers = []

    def send_after(seconds):
        timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGUSR1))
        timers.append(timer)
        timer.start()

    yield send_after
    for timer in timers:
        timer.join()
    signal.signal(signal.SIGUSR1, old)


def regression_model():
    kc.set_seed(3)
    model, dense = kc.Model(), kc.DenseLayer(6, 2)
    model.add(dense)
    model.compile(kc.SGD(0.05), kc.MSELoss())
    rng = np.random.default_rng(2)
    return model, dense, rng.standard_normal((64, 6)).astype(np.float32), rng.standard_normal((64, 2)).astype(np.float32)


def test_signal_handler_ends_an_unbounded_fit_and_the_model_trains_on(stop_on_sigusr1):
    model, dense, x, y = regression_model()
    stop_on_sigusr1(0.2)
    with pytest.raises(Stop):
        model.fit(x, y, epochs=2**31 - 1, batch_size=8, tol=-float("inf"), verbose=False)
    w, b = dense.get_weights().astype(np.float64), dense.get_bias().astype(np.float64)
    assert np.isfinite(w).all() and np.isfinite(b).all()
    # One full-batch step from the interrupted weights: leftover gradients would show here.
    error = x @ w + b - y
    expected_w = w - 0.05 * (2.0 / 64) * (x.T @ error)
    expected_b = b - 0.05 * (2.0 / 64) * error.sum(axis=0, keepdims=True)
    model.fit(x, y, epochs=1, batch_size=64, verbose=False)
    np.testing.assert_allclose(dense.get_weights(), expected_w, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(dense.get_bias(), expected_b, rtol=1e-5, atol=1e-6)


def test_signal_handler_ends_a_long_predict(stop_on_sigusr1):
    kc.set_seed(1)
    model = kc.Model()
    for a, b in DEEP_WIDTHS:
        model.add(kc.DenseLayer(a, b))
    x = np.random.default_rng(0).standard_normal((320, 64)).astype(np.float32)
    stop_on_sigusr1(0.2)
    with pytest.raises(Stop):
        eval(LONG_PREDICT)
    np.testing.assert_array_equal(model.predict(x), model.predict(x))  # and it predicts on


# Each child that is sent SIGINT first restores Python's own Ctrl-C handler, which a parent
# that ignores SIGINT (a shell's background job) would have turned off.
CTRL_C_CHILD = """
    import os, signal, threading
    import numpy as np, kestrix_core as kc
    signal.signal(signal.SIGINT, signal.default_int_handler)
    kc.set_seed(1)
    model = kc.Model()
    for a, b in {widths!r}:
        model.add(kc.DenseLayer(a, b))
    model.compile(kc.SGD(1e-4), kc.MSELoss())
    x = np.random.default_rng(0).standard_normal((320, {inputs})).astype(np.float32)
    y = np.zeros((320, {outputs}), np.float32)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    model.fit(x[:16], y[:16], epochs=1, verbose=False)
    print("trains", np.isfinite(model.predict(x[:4])).all())
"""


@pytest.mark.parametrize("call, widths", [(UNBOUNDED_FIT, ((256, 2048), (2048, 2048), (2048, 10))),
                                          (LONG_PREDICT, DEEP_WIDTHS)], ids=["fit", "predict"])
def test_ctrl_c_raises_keyboard_interrupt(call, widths):
    code = textwrap.dedent(CTRL_C_CHILD.format(widths=widths, inputs=widths[0][0], outputs=widths[-1][1], call=call))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.stdout.split("\n")[:2] == ["interrupted", "trains True"], result.stderr


def test_progress_lines_follow_what_python_printed_before():
    code = textwrap.dedent("""
        import numpy as np, kestrix_core as kc
        print("BEFORE")
        model = kc.Model()
        model.add(kc.DenseLayer(2, 1))
        model.compile(kc.SGD(), kc.MSELoss())
        model.fit(np.ones((4, 2), np.float32), np.ones((4, 1), np.float32), epochs=2)
        print("AFTER")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    lines = result.stdout.splitlines()
    assert [lines[0], lines[-1]] == ["BEFORE", "AFTER"] and len(lines) == 4, result.stdout + result.stderr


BLOCKED_PIPE_CHILD = """
    import os, re, signal, threading, time
    import numpy as np, kestrix_core as kc
    signal.signal(signal.SIGUSR1, lambda signum, frame: None)  # a handler that lets the fit go on
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"." * 4096)
    except BlockingIOError:
        pass  # the pipe is full: the first progress line blocks
    os.set_blocking(write_end, True)
    stdout = os.dup(1)
    os.dup2(write_end, 1)
    received, main = [], threading.get_ident()

    def interrupt_then_read():
        time.sleep(0.5)
        for _ in range(3):
            signal.pthread_kill(main, signal.SIGUSR1)  # interrupts the blocked write
            time.sleep(0.1)
        with os.fdopen(read_end, "rb") as pipe:
            received.append(pipe.read())

    reader = threading.Thread(target=interrupt_then_read)
    reader.start()
    model = kc.Model()
    model.add(kc.DenseLayer(2, 1))
    model.compile(kc.SGD(), kc.MSELoss())
    for _ in range(2):
        model.fit(np.ones((4, 2), np.float32), np.ones((4, 1), np.float32), epochs=10, tol=-float("inf"))
    os.dup2(stdout, 1)
    os.close(write_end)
    reader.join()
    lines = received[0].decode().lstrip(".").splitlines()
    print(sum(bool(re.fullmatch(r"Epoch \\d \\| Loss: \\S+", line)) for line in lines), "of", len(lines))
"""


def test_no_progress_line_is_lost_when_a_signal_interrupts_a_blocked_write():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(BLOCKED_PIPE_CHILD)], capture_output=True,
                            text=True, timeout=120)
    assert result.stdout.strip() == "20 of 20", result.stderr


def _limit_address_space():
    limit = 2_000_000 * 1024  # ulimit -v 2000000
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves more address space")
@pytest.mark.parametrize("threads", ["64", "512"])
def test_pool_that_cannot_start_all_its_threads_still_runs(threads):
    # With glibc every worker that allocates maps an arena of its own (64 MiB), up to 8 per
    # core: on a large machine those alone would use up the limit.
    code = textwrap.dedent("""
        import numpy as np, kestrix_core as kc
        kc.set_seed(1)
        model = kc.Model()
        model.add(kc.DenseLayer(256, 256))
        model.add(kc.ReLULayer())
        model.add(kc.DenseLayer(256, 4))
        model.compile(kc.Adam(0.01), kc.MSELoss())
        x = np.ones((8192, 256), np.float32)
        out = model.predict(x)
        same = np.array_equal(out[:1024], model.predict(x[:1024]))
        model.fit(x, out * 0.5, epochs=1, batch_size=2048, verbose=False)
        print("rows", out.shape[0], same and np.isfinite(model.predict(x)).all())
    """)
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env,
                            preexec_fn=_limit_address_space)
    assert result.stdout.strip() == "rows 8192 True", result.stderr


# Sends SIGINT to itself once the call has run for a while and prints how long the
# KeyboardInterrupt took to arrive. Two threads, so that each holds a long share of the work:
# a row block of predict, a product of a mini-batch of fit.
INTERRUPT_DELAY_CHILD = """
    import os, signal, threading, time
    import numpy as np, kestrix_core as kc
    signal.signal(signal.SIGINT, signal.default_int_handler)
    kc.set_seed(1)
    model = kc.Model()
    for a, b in {widths!r}:
        model.add(kc.DenseLayer(a, b))
    model.compile(kc.SGD(1e-6), kc.MSELoss())
    rng = np.random.default_rng(0)
    x = rng.standard_normal(({rows}, {inputs})).astype(np.float32)
    y = np.zeros(({rows}, {outputs}), np.float32)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(1.0, interrupt).start()
    try:
        {call}
        print("not interrupted")
    except KeyboardInterrupt:
        print(f"delay {{time.monotonic() - sent[0]:.3f}}")
"""

INTERRUPT_CASES = {
    # eight blocks a thread, 3 s or more on today's fastest cores
    "predict": (DEEP_WIDTHS, 16384, "model.predict(x)"),
    # batches of about 200 billion
    "fit": (((64, 2048), (2048, 2048), (2048, 16)), 8192,
            "model.fit(x, y, epochs=100, batch_size=8192, verbose=False)"),
}


@pytest.mark.parametrize("name", INTERRUPT_CASES)
def test_ctrl_c_arrives_soon_however_long_a_block_or_a_batch(name):
    widths, rows, call = INTERRUPT_CASES[name]
    code = textwrap.dedent(INTERRUPT_DELAY_CHILD.format(widths=widths, rows=rows, call=call, inputs=widths[0][0],
                                                                outputs=widths[-1][1]))
    env = dict(os.environ, OMP_NUM_THREADS="2")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    words = result.stdout.split()
    assert words[:1] == ["delay"], result.stdout + result.stderr
    assert float(words[1]) < 0.5


FULL_PIPE_CHILD = """
    import os, signal, threading, time
    import numpy as np, kestrix_core as kc
    signal.signal(signal.SIGINT, signal.default_int_handler)
    read_end, write_end = os.pipe()  # never read
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    os.dup2(write_end, 1)
    model = kc.Model()
    model.add(kc.DenseLayer(2, 1))
    model.compile(kc.SGD(), kc.MSELoss())
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(0.5, interrupt).start()
    try:
        model.fit(np.ones((4, 2), np.float32), np.ones((4, 1), np.float32), epochs=10)
    except KeyboardInterrupt:
        os.write(2, f"delay {time.monotonic() - sent[0]:.3f}".encode())
"""


def test_ctrl_c_ends_a_fit_whose_progress_line_waits_on_a_full_pipe():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FULL_PIPE_CHILD)], capture_output=True, text=True,
                            timeout=60)
    words = result.stderr.split()
    assert words[:1] == ["delay"], result.stderr
    assert float(words[1]) < 0.5


# A daemon thread is inside a long call when the main thread ends the interpreter.
DAEMON_AT_EXIT_CHILD = """
    import threading, time
    import numpy as np, kestrix_core as kc
    model = kc.Model()
    model.add(kc.DenseLayer(256, 512))
    model.add(kc.ReLULayer())
    model.add(kc.DenseLayer(512, 8))
    model.compile(kc.Adam(1e-3), kc.MSELoss())
    x = np.ones((20000, 256), np.float32)
    y = np.zeros((20000, 8), np.float32)
    started = threading.Event()

    def work():
        started.set()
        while True:
            {call}

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep({delay})
    print("main thread done", flush=True)
"""


@pytest.mark.parametrize("call", ["model.predict(x)", "model.fit(x, y, epochs=1, batch_size=64, verbose=False)"],
                         ids=["predict", "fit"])
def test_interpreter_exit_with_a_daemon_thread_inside_a_call_is_clean(call):
    for delay in (0.05, 0.2, 0.4):
        code = textwrap.dedent(DAEMON_AT_EXIT_CHILD.format(call=call, delay=delay))
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout, result.stderr) == (0, "main thread done\n", ""), delay
