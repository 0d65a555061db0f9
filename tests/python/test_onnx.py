"""Model.to_onnx against the real consumers: onnx's own checker and onnxruntime, whose output
must match predict; the file write (atomic beside a regular file, through symbolic links,
in place for FIFOs and character devices, keeping permissions); the refusals; the
missing-package hint; and examples/serve_onnx.py end to end."""

import errno
import json
import os
import pathlib
import re
import socket
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kestrix_core as kc

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

SERVE_EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "serve_onnx.py"
ROWS = (1, 7, 1500)
TOLERANCE = {"rtol": 1e-5, "atol": 1e-5}


def model_of(*layers):
    model = kc.Model()
    for layer in layers:
        model.add(layer)
    return model


def sequential(*layers):
    container = kc.Sequential()
    for layer in layers:
        container.add(layer)
    return container


def nested():
    """Three levels of containers, an empty one among them; forward order is d1, relu, d2, leaky, d3."""
    inner = sequential(kc.DenseLayer(6, 5), kc.LeakyReLULayer(0.25))
    return model_of(kc.DenseLayer(3, 6), sequential(kc.ReLULayer(), sequential(kc.Sequential(), inner)),
                    kc.DenseLayer(5, 2))


def leaky():
    """Activations first and last, and alphas that float32 cannot hold exactly (one negative)."""
    return model_of(kc.LeakyReLULayer(0.1), kc.DenseLayer(4, 8), kc.LeakyReLULayer(-0.3), kc.DenseLayer(8, 3),
                    kc.LeakyReLULayer())


def tied():
    """One 5 → 5 layer placed three times, once inside a container."""
    shared = kc.DenseLayer(5, 5)
    return model_of(shared, kc.ReLULayer(), sequential(shared, kc.ReLULayer()), shared, kc.DenseLayer(5, 1))


def trained():
    """Compiled and fitted: Adam's steps move the weights away from their initial values."""
    rng = np.random.default_rng(3)
    X = rng.standard_normal((200, 4)).astype(np.float32)
    Y = np.eye(3, dtype=np.float32)[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0).astype(int)]
    model = model_of(kc.DenseLayer(4, 16), kc.ReLULayer(), kc.DenseLayer(16, 3))
    model.compile(kc.Adam(learning_rate=0.01), kc.SoftmaxCrossEntropyLoss())
    model.fit(X, Y, epochs=20, batch_size=16, verbose=False)
    return model


def deeply_nested():
    """A dense layer 300 000 containers deep: the export walks without recursing."""
    root = node = kc.Sequential()
    for _ in range(300_000):
        child = kc.Sequential()
        node.add(child)
        node = child
    node.add(kc.DenseLayer(3, 4))
    node.add(kc.ReLULayer())
    return model_of(root, kc.DenseLayer(4, 2))


# name: (builder, op types in forward order, LeakyRelu alphas in that order, distinct dense layers)
NETWORKS = {
    "one-to-one": (lambda: model_of(kc.DenseLayer(1, 1)), ["Gemm"], [], 1),
    "nested": (nested, ["Gemm", "Relu", "Gemm", "LeakyRelu", "Gemm"], [0.25], 3),
    "leaky": (leaky, ["LeakyRelu", "Gemm", "LeakyRelu", "Gemm", "LeakyRelu"], [0.1, -0.3, 0.01], 2),
    "tied": (tied, ["Gemm", "Relu", "Gemm", "Relu", "Gemm", "Gemm"], [], 2),
    "trained": (trained, ["Gemm", "Relu", "Gemm"], [], 2),
    "deeply-nested": (deeply_nested, ["Gemm", "Relu", "Gemm"], [], 2),
}


def session(blob):
    return ort.InferenceSession(blob, providers=["CPUExecutionProvider"])


@pytest.mark.parametrize("name", NETWORKS)
def test_onnxruntime_computes_what_predict_computes(name):
    build, ops, alphas, distinct_dense = NETWORKS[name]
    kc.set_seed(7)
    model = build()
    blob = model.to_onnx()

    proto = onnx.load_from_string(blob)
    onnx.checker.check_model(proto, full_check=True)
    graph = proto.graph
    assert [node.op_type for node in graph.node] == ops
    assert len(graph.initializer) == 2 * distinct_dense  # a tied layer is stored once
    assert all(init.data_type == onnx.TensorProto.FLOAT for init in graph.initializer)
    assert [opset.version for opset in proto.opset_import if opset.domain in ("", "ai.onnx")][0] >= 17
    stored_alphas = [attr.f for node in graph.node for attr in node.attribute if attr.name == "alpha"]
    assert stored_alphas == [np.float32(a) for a in alphas]  # exactly the layers' float32 slopes

    (graph_input,), (graph_output,) = graph.input, graph.output
    in_dims, out_dims = graph_input.type.tensor_type.shape.dim, graph_output.type.tensor_type.shape.dim
    assert graph_input.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    assert in_dims[0].dim_param and in_dims[0].dim_param == out_dims[0].dim_param  # symbolic batch

    runner = session(blob)
    rng = np.random.default_rng(11)
    for rows in ROWS:
        X = rng.standard_normal((rows, in_dims[1].dim_value)).astype(np.float32)
        (served,) = runner.run(None, {graph_input.name: X})
        expected = model.predict(X)
        assert served.shape == expected.shape == (rows, out_dims[1].dim_value)
        np.testing.assert_allclose(served, expected, **TOLERANCE)


def test_only_the_layers_matter():
    """Compiling changes nothing in the export; new weights show in the next one."""
    kc.set_seed(5)
    first = kc.DenseLayer(3, 4)
    model = model_of(first, kc.ReLULayer(), kc.DenseLayer(4, 2))
    before = model.to_onnx()
    model.compile(kc.SGD(0.1), kc.MSELoss(), kc.L2Regularizer(1e-3))
    assert model.to_onnx() == before
    first.set_bias(np.ones((1, 4), np.float32))
    (served,) = session(model.to_onnx()).run(None, {"input": np.ones((2, 3), np.float32)})
    np.testing.assert_allclose(served, model.predict(np.ones((2, 3), np.float32)), **TOLERANCE)


@pytest.mark.parametrize("as_path", [str, pathlib.Path, lambda p: str(p).encode()], ids=["str", "Path", "bytes"])
def test_the_written_file_is_the_returned_bytes_and_replaces_an_old_one(tmp_path, as_path):
    target = tmp_path / "model.onnx"
    target.write_bytes(b"an older model")
    blob = model_of(kc.DenseLayer(2, 3), kc.LeakyReLULayer(0.5)).to_onnx(as_path(target))
    assert target.read_bytes() == blob
    assert list(tmp_path.iterdir()) == [target]  # no temporary file left beside it


def unchained():
    return model_of(kc.DenseLayer(3, 4), kc.ReLULayer(), kc.DenseLayer(5, 1))


def unchained_in_a_container():
    return model_of(kc.DenseLayer(3, 4), sequential(kc.ReLULayer(), sequential(kc.DenseLayer(4, 6))),
                    kc.DenseLayer(4, 2))


EMPTY = "^Model.to_onnx cannot export an empty model: it has no layers$"
NO_DENSE = "^Model.to_onnx needs a DenseLayer to know the input width, but the model has only activation layers$"
UNCHAINED = "^Model.to_onnx: DenseLayer {} expects {} input features, but the layers before it produce {}$"

REFUSALS = {
    "empty": (kc.Model, EMPTY),
    "empty-containers": (lambda: model_of(kc.Sequential(), sequential(kc.Sequential())), EMPTY),
    "no-dense-layer": (lambda: model_of(kc.ReLULayer(), kc.LeakyReLULayer(0.2)), NO_DENSE),
    "unchained": (unchained, UNCHAINED.format(2, 5, 4)),
    "unchained-in-a-container": (unchained_in_a_container, UNCHAINED.format(3, 4, 6)),
}


@pytest.mark.parametrize("name", REFUSALS)
def test_refusals_name_the_problem_and_write_nothing(tmp_path, name):
    build, message = REFUSALS[name]
    existing, fresh = tmp_path / "existing.onnx", tmp_path / "fresh.onnx"
    existing.write_bytes(b"keep me")
    model = build()
    for target in (None, existing, fresh):
        with pytest.raises(ValueError, match=message):
            model.to_onnx(target)
    assert existing.read_bytes() == b"keep me"
    assert list(tmp_path.iterdir()) == [existing]


def test_a_failed_write_leaves_nothing_behind(tmp_path):
    occupied = tmp_path / "occupied"
    (occupied / "inside").mkdir(parents=True)
    model = model_of(kc.DenseLayer(2, 2))
    with pytest.raises(OSError, match="Model.to_onnx cannot write the file, renaming the temporary file over it"):
        model.to_onnx(occupied)
    with pytest.raises(FileNotFoundError, match="Model.to_onnx cannot write the file, creating a temporary file"):
        model.to_onnx(tmp_path / "missing" / "model.onnx")
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["inside", "occupied"]


class FsPath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [str, lambda p: os.fsencode(p), FsPath], ids=["str", "bytes", "PathLike"])
def test_a_path_with_a_null_byte_is_refused_before_anything_is_touched(tmp_path, as_path):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep me")
    with pytest.raises(ValueError, match=r"^Model.to_onnx: embedded null byte in the path "):
        model_of(kc.DenseLayer(2, 2)).to_onnx(as_path(f"{victim}\0.onnx"))
    assert victim.read_bytes() == b"keep me"
    assert list(tmp_path.iterdir()) == [victim]


def entries(folder):
    """Every name under `folder`, links not followed: what a write may have left beside a path."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


# name: (links to make as {link: target}, the path given, the file that must get the model)
LINKS = {
    "to-a-file": ({"model.onnx": "real.onnx"}, "model.onnx", "real.onnx"),
    "absolute": ({"model.onnx": "{tmp}/real.onnx"}, "model.onnx", "real.onnx"),
    "relative-to-its-own-directory": ({"sub/model.onnx": "../real.onnx"}, "sub/model.onnx", "real.onnx"),
    "chain-across-directories": ({"model.onnx": "sub/hop", "sub/hop": "../other/real.onnx"}, "model.onnx",
                                 "other/real.onnx"),
    "through-a-linked-directory": ({"linked": "other", "other/model.onnx": "real.onnx"}, "linked/model.onnx",
                                   "other/real.onnx"),
    "dangling": ({"model.onnx": "sub/new.onnx"}, "model.onnx", "sub/new.onnx"),
}


@pytest.mark.parametrize("name", LINKS)
def test_a_symbolic_link_is_followed_and_stays_a_link(tmp_path, name):
    links, given, written = LINKS[name]
    for folder in ("sub", "other"):
        (tmp_path / folder).mkdir()
    for real in ("real.onnx", "other/real.onnx"):
        (tmp_path / real).write_bytes(b"an older model")
    for link, target in links.items():
        os.symlink(target.format(tmp=tmp_path), tmp_path / link)
    before = entries(tmp_path)
    old_inode = (tmp_path / written).stat().st_ino if (tmp_path / written).exists() else None
    blob = model_of(kc.DenseLayer(2, 3)).to_onnx(tmp_path / given)
    assert (tmp_path / written).read_bytes() == blob
    assert (tmp_path / written).stat().st_ino != old_inode  # replaced by a new file, not written over
    for link, target in links.items():
        assert os.readlink(tmp_path / link) == target.format(tmp=tmp_path)
    assert entries(tmp_path) == sorted(set(before) | {written})  # nothing else beside either
    for real in {"real.onnx", "other/real.onnx"} - {written}:
        assert (tmp_path / real).read_bytes() == b"an older model"


@pytest.mark.parametrize("target, error, code", [("folder", IsADirectoryError, errno.EISDIR),
                                                 ("loop", OSError, errno.ELOOP)], ids=["to-a-directory", "loop"])
def test_a_link_to_a_directory_or_a_loop_is_refused_and_left_alone(tmp_path, target, error, code):
    (tmp_path / "folder").mkdir()
    os.symlink("loop", tmp_path / "loop")
    os.symlink(target, tmp_path / "model.onnx")
    before = entries(tmp_path)
    with pytest.raises(error) as info:
        model_of(kc.DenseLayer(2, 3)).to_onnx(tmp_path / "model.onnx")
    assert info.value.errno == code and info.value.filename == tmp_path / "model.onnx"
    assert os.readlink(tmp_path / "model.onnx") == target
    assert entries(tmp_path) == before


def read_until_closed(fd, into):
    while chunk := os.read(fd, 65536):
        into.append(chunk)


def char_device(path):
    """A node of the null device (1, 3), made where the test may make one."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making device nodes needs privileges")


def test_a_fifo_or_a_character_device_is_written_through_in_place(tmp_path):
    model = model_of(kc.DenseLayer(60, 90), kc.ReLULayer())  # more than a pipe holds at once
    blob = model.to_onnx()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reading = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    holding = os.open(fifo, os.O_WRONLY)  # the reader sees the end only once this closes too
    os.set_blocking(reading, True)
    received = []
    reader = threading.Thread(target=read_until_closed, args=(reading, received))
    reader.start()
    try:
        assert model.to_onnx(fifo) == blob
    finally:
        os.close(holding)
        reader.join()
        os.close(reading)
    assert b"".join(received) == blob and stat.S_ISFIFO(fifo.lstat().st_mode)

    char_device(tmp_path / "null")
    os.symlink("null", tmp_path / "stdout")  # as /dev/stdout leads to a terminal
    for path in ("null", "stdout"):
        assert model.to_onnx(tmp_path / path) == blob
    assert stat.S_ISCHR((tmp_path / "null").lstat().st_mode) and (tmp_path / "stdout").is_symlink()
    assert entries(tmp_path) == ["fifo", "null", "stdout"]


def block_device(path):
    try:
        os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(240, 0))  # a local-use number: no such device
    except PermissionError:
        pytest.skip("making device nodes needs privileges")


def unix_socket(path):
    """A listening socket at `path`; the caller closes it."""
    server = socket.socket(socket.AF_UNIX)
    server.bind(path.name)  # relative to the test's directory: a socket's path must be short
    return server


def unread_fifo(path):
    os.mkfifo(path)


REFUSED = {
    "fifo-without-reader": (unread_fifo, stat.S_ISFIFO, "it is a FIFO that no process has open for reading"),
    "block-device": (block_device, stat.S_ISBLK, "it is a block device, which is never written to"),
    "socket": (unix_socket, stat.S_ISSOCK, "it is a socket, which is never written to"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_other_kinds_of_file_are_refused_and_never_replaced(tmp_path, monkeypatch, name):
    make, kind, message = REFUSED[name]
    monkeypatch.chdir(tmp_path)
    server = make(tmp_path / "model.onnx")
    try:
        with pytest.raises(OSError) as info:
            model_of(kc.DenseLayer(2, 3)).to_onnx(tmp_path / "model.onnx")
    finally:
        if server is not None:
            server.close()
    assert info.value.strerror == f"Model.to_onnx cannot write the file, {message}"
    assert info.value.filename == tmp_path / "model.onnx"
    assert kind((tmp_path / "model.onnx").lstat().st_mode)
    assert entries(tmp_path) == ["model.onnx"]


@pytest.fixture
def umask_027():
    old = os.umask(0o027)
    yield 0o027
    os.umask(old)


@pytest.mark.parametrize("mode", [0o600, 0o755, 0o444, None], ids=["0600", "0755", "read-only", "new"])
def test_a_replaced_file_keeps_its_permission_bits_and_a_new_one_follows_the_umask(tmp_path, umask_027, mode):
    target = tmp_path / "model.onnx"
    if mode is not None:
        target.write_bytes(b"an older model")
        os.chmod(target, mode)
    model_of(kc.DenseLayer(2, 3)).to_onnx(target)
    expected = 0o666 & ~umask_027 if mode is None else mode
    assert oct(stat.S_IMODE(target.stat().st_mode)) == oct(expected)
    assert entries(tmp_path) == ["model.onnx"]


def test_a_replaced_file_keeps_its_owner_and_group(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs privileges")
    target = tmp_path / "model.onnx"
    target.write_bytes(b"an older model")
    os.chown(target, 65534, 65534)
    os.chmod(target, 0o640)
    model_of(kc.DenseLayer(2, 3)).to_onnx(target)
    status = target.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (65534, 65534, 0o640)


def test_without_onnx_the_error_names_the_extra(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "onnx", None)  # what import finds when the package is absent
    target = tmp_path / "model.onnx"
    with pytest.raises(ImportError, match=re.escape('pip install "kestrix[onnx]"')):
        model_of(kc.DenseLayer(2, 2)).to_onnx(target)
    assert not target.exists()


@pytest.mark.skipif(not SERVE_EXAMPLE.is_file(), reason="examples/ is not part of this checkout")
def test_serving_example_agrees_with_predict(tmp_path):
    pytest.importorskip("sklearn")
    output = tmp_path / "digits.onnx"
    result = subprocess.run(
        [sys.executable, str(SERVE_EXAMPLE), "--epochs", "15", "--output", str(output)],
        capture_output=True,
        text=True,
        check=False,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(rf"{output.stat().st_size} bytes", result.stdout), result.stdout
    assert re.search(r"same class for (\d+)/\1 test images", result.stdout), result.stdout


# Exports a 200 → 200 layer (about 160 KB, more than any failing target below takes) in a
# fresh interpreter, so that a crash fails the test rather than ending it; `prepare` runs
# first, and the script prints the outcome as JSON.
FAILING_WRITE = """
    import errno, json, os, resource, signal, sys, threading, time
    import kestrix_core as kc
    model = kc.Model()
    model.add(kc.DenseLayer(200, 200))
    target = sys.argv[1]
{prepare}
    try:
        blob = model.to_onnx(target)
        outcome = dict(error=None, written=len(blob))
    except OSError as e:
        outcome = dict(error=errno.errorcode.get(e.errno), filename=e.filename, message=str(e))
    except BaseException as e:
        outcome = dict(error=type(e).__name__, message=str(e))
    print(json.dumps(outcome))
"""


def write_failing(target, prepare=""):
    script = textwrap.dedent(FAILING_WRITE.format(prepare=textwrap.indent(textwrap.dedent(prepare), "    ")))
    result = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"the export ended the interpreter ({result.returncode}): {result.stderr}"
    return json.loads(result.stdout)


@pytest.fixture
def full_file_system(tmp_path):
    """A 64 KiB tmpfs holding one small file, "old.onnx"; skipped where mounting is not allowed."""
    mounted = tmp_path / "small"
    mounted.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mounted)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs needs privileges")
    try:
        (mounted / "old.onnx").write_bytes(b"old bytes")
        yield mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=True)


def assert_refused_and_untouched(outcome, code, old):
    assert outcome["error"] == code, outcome
    assert outcome["filename"] == str(old) and os.strerror(getattr(errno, code)) in outcome["message"], outcome
    assert old.read_bytes() == b"old bytes" and entries(old.parent) == [old.name]


def test_a_full_file_system_is_reported_and_the_old_file_kept(full_file_system):
    old = full_file_system / "old.onnx"
    assert_refused_and_untouched(write_failing(old), "ENOSPC", old)


def test_a_file_size_limit_is_reported_and_the_old_file_kept(tmp_path):
    # CPython ignores SIGXFSZ, so a write past the limit is cut short and then fails with EFBIG.
    old = tmp_path / "old.onnx"
    old.write_bytes(b"old bytes")
    outcome = write_failing(old, "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))")
    assert_refused_and_untouched(outcome, "EFBIG", old)


def test_a_terminal_that_hangs_up_mid_write_is_reported_as_eio(tmp_path):
    # The pseudo-terminal takes a few KB and blocks; closing its other side then fails the write.
    prepare = """
    model.to_onnx()  # onnx imported: the write starts well before the hang-up
    main, terminal = os.openpty()
    target = os.ttyname(terminal)
    threading.Timer(0.5, os.close, [main]).start()
    """
    outcome = write_failing(tmp_path / "unused", prepare)
    assert outcome["error"] == "EIO" and "writing through to it" in outcome["message"], outcome


# A FIFO read slowly by a thread that never takes SIGALRM, while a timer sends SIGALRM to the
# writing main thread every 2 ms: each one cuts a write short or interrupts it. (A second
# writer holds the FIFO open until the end, so that the reader reads everything.)
SIGNALS_DURING_WRITE = """
    os.mkfifo(target)
    reading = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
    holding = os.open(target, os.O_WRONLY)  # the reader sees the end only once this closes too
    os.set_blocking(reading, True)
    received, blocked = [], threading.Event()
    def read_slowly():
        signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGALRM}})
        blocked.set()
        while chunk := os.read(reading, 4096):
            received.append(chunk)
            time.sleep(0.001)
    reader = threading.Thread(target=read_slowly, daemon=True)  # joined at exit, after the close
    reader.start()
    blocked.wait()
    handled, raised = [], []
    def on_alarm(signum, frame):
        handled.append(signum)
        {on_alarm}
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    import atexit
    atexit.register(lambda: print(json.dumps(dict(handled=len(handled), received=sum(map(len, received))))))
    atexit.register(reader.join)
    atexit.register(os.close, holding)
    atexit.register(signal.setitimer, signal.ITIMER_REAL, 0)
"""


# Raises once, once the write has begun (the export builds the model in Python first).
RAISE_ONCE_WRITING = "if received and not raised: raised.append(signum); raise KeyboardInterrupt"


@pytest.mark.parametrize("on_alarm, error", [("pass", None), (RAISE_ONCE_WRITING, "KeyboardInterrupt")],
                         ids=["retried", "handler-raises"])
def test_signals_during_a_write_are_retried_or_end_it_with_the_handlers_exception(tmp_path, on_alarm, error):
    prepare = textwrap.indent(textwrap.dedent(SIGNALS_DURING_WRITE.format(on_alarm=on_alarm)), "    ")
    script = textwrap.dedent(FAILING_WRITE.format(prepare=prepare))
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "fifo")], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, f"the export ended the interpreter ({result.returncode}): {result.stderr}"
    outcome, totals = map(json.loads, result.stdout.splitlines())
    assert outcome["error"] == error and totals["handled"] > 0, (outcome, totals)
    if error is None:
        assert totals["received"] == outcome["written"]
