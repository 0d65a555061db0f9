"""The engine's thread count: chosen from the CPUs the process may use (affinity mask, cgroup
CPU quota), limited through threadpoolctl, and idle workers that cost nothing.

Each case runs in a fresh interpreter, since the default thread count is read once per
process and the pool's workers start once."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import uuid

import pytest

# A network whose products are cut into pieces, so that a fit shares work when it may.
SHARED_FIT = """
    import hashlib
    import numpy as np
    import kestrix_core as k

    def fit():
        rng = np.random.default_rng(3)
        x = rng.standard_normal((1200, 96)).astype(np.float32)
        y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 1200)]
        k.set_seed(7)
        model, dense = k.Model(), [k.DenseLayer(96, 384), k.DenseLayer(384, 256), k.DenseLayer(256, 10)]
        for i, layer in enumerate(dense):
            if i:
                model.add(k.ReLULayer())
            model.add(layer)
        model.compile(k.Adam(0.001), k.SoftmaxCrossEntropyLoss())
        model.fit(x, y, 6, batch_size=200, verbose=False)
        return hashlib.sha256(b"".join(d.get_weights().tobytes() for d in dense)).hexdigest()
"""

# Time each thread of the process has run, in nanoseconds, by thread id. It is counted in
# clock ticks: a thread that ran only briefly may show none, one that took part in a fit of
# tens of milliseconds shows some.
THREAD_TIMES = """
    import os

    def thread_times():
        times = {}
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            times[tid] = (int(fields[11]) + int(fields[12])) * 10**9 // os.sysconf("SC_CLK_TCK")
        return times

    # Threads other than the main one that ran at all between the two readings.
    def others_that_ran(before, after):
        return sorted(t for t in after if t != str(os.getpid()) and after[t] > before.get(t, 0))
"""


def run(script, cpus=None, env=None):
    """Runs `script` in a fresh interpreter (on `cpus` when given, with OMP_NUM_THREADS unset
    unless `env` sets it) and returns its last line of output read as JSON."""
    full_env = {key: value for key, value in os.environ.items() if key != "OMP_NUM_THREADS"}
    full_env["OPENBLAS_NUM_THREADS"] = "1"  # NumPy's own pool stays out of the counts
    full_env.update(env or {})
    code = textwrap.dedent(SHARED_FIT) + textwrap.dedent(THREAD_TIMES) + textwrap.dedent(script)
    if cpus is not None:
        code = f"import os\nos.sched_setaffinity(0, {sorted(cpus)!r})\n" + code
    # Run away from the source tree, whose kestrix lacks the built kestrix._engine.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=full_env,
                            cwd=tempfile.gettempdir())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


INFO = """
    import json
    import kestrix
    from threadpoolctl import threadpool_info, threadpool_limits

    def pools():
        return [info for info in threadpool_info() if info["internal_api"] == "kestrix"]

    found = pools()
    with threadpool_limits(1):
        limited = [info["num_threads"] for info in pools()]
    with threadpool_limits(limits={"kestrix": 2}):
        by_name = [info["num_threads"] for info in pools()]
    print(json.dumps(dict(found=found, limited=limited, by_name=by_name, after=[i["num_threads"] for i in pools()],
                          engine=os.path.realpath(kestrix._engine.__file__))))
"""


@pytest.mark.parametrize("omp", [None, "3"])
def test_threadpoolctl_lists_the_pool_and_limits_it(omp):
    cpus = usable_cpus()
    result = run(INFO, env={"OMP_NUM_THREADS": omp} if omp else None)
    expected = int(omp) if omp else len(cpus)
    assert [(i["user_api"], i["num_threads"], i["filepath"]) for i in result["found"]] == [
        ("kestrix", expected, result["engine"])]
    assert result["limited"] == [1]
    assert result["by_name"] == [2]
    assert result["after"] == [expected]


LIMITED_FIT = """
    import json
    import time
    import kestrix  # registers the pool with threadpoolctl; kestrix_core's calls follow its limit
    from threadpoolctl import threadpool_limits

    tasks = lambda: len(os.listdir("/proc/self/task"))
    start = tasks()
    with threadpool_limits(1):
        limited_first = fit()
    threads_after_limited = tasks()
    free = fit()
    threads_after_free = tasks()
    time.sleep(0.05)  # the workers of the free fit go to sleep
    before = thread_times()
    with threadpool_limits(1):
        limited = fit()
    ran = others_that_ran(before, thread_times())
    print(json.dumps(dict(start=start, threads_after_limited=threads_after_limited,
                          threads_after_free=threads_after_free, ran=len(ran),
                          same_bits=limited == free == limited_first)))
"""


def test_threadpool_limits_of_one_runs_a_fit_on_the_calling_thread_with_the_same_bits():
    if len(usable_cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    result = run(LIMITED_FIT)
    assert result["same_bits"]
    # Limited from the start, the fit starts no worker; afterwards the workers it would have
    # used exist, but sleep through the limited fit.
    assert result["threads_after_limited"] == result["start"]
    assert result["threads_after_free"] > result["start"]
    assert result["ran"] == 0


IDLE = """
    import json
    import numpy as np
    import kestrix_core as k

    tasks = lambda: len(os.listdir("/proc/self/task"))
    start = tasks()
    # Too small to share: runs on the calling thread and starts no worker.
    model = k.Model()
    model.add(k.DenseLayer(64, 100))
    model.add(k.ReLULayer())
    model.add(k.DenseLayer(100, 10))
    model.compile(k.Adam(0.001), k.SoftmaxCrossEntropyLoss())
    x = np.ones((2048, 64), np.float32)
    y = np.eye(10, dtype=np.float32)[np.arange(2048) % 10]
    model.fit(x, y, 2, batch_size=32, verbose=False)
    after_small = tasks()
    fit()
    before = thread_times()
    model.fit(x, y, 100, batch_size=32, verbose=False)  # the workers now exist, and sleep
    ran = others_that_ran(before, thread_times())
    print(json.dumps(dict(start=start, after_small=after_small, ran=len(ran))))
"""


def test_a_fit_on_the_calling_thread_starts_and_wakes_no_worker():
    if len(usable_cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    result = run(IDLE)
    assert result["after_small"] == result["start"]
    assert result["ran"] == 0


DEFAULT = """
    import json
    import kestrix
    print(json.dumps(dict(threads=kestrix._engine.thread_limit())))
"""


def test_by_default_the_pool_uses_the_cpus_of_the_affinity_mask():
    cpus = usable_cpus()
    for n in sorted({1, 2, len(cpus)}):
        if n <= len(cpus):
            assert run(DEFAULT, cpus=cpus[:n])["threads"] == n


def cpu_hierarchy():
    """Where this process may create a cgroup with a CPU quota: (directory of its cgroup,
    first version or not), or None."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    with open("/proc/self/cgroup") as f:
        cgroups = [line.rstrip("\n").split(":", 2) for line in f]
    for fields in mounts:
        rest = fields[fields.index("-") + 1:]
        kind, options = rest[0], rest[2].split(",")
        first_version = kind == "cgroup" and "cpu" in options
        if not first_version and kind != "cgroup2":
            continue
        if fields[3] != "/":
            continue  # a mount of part of the hierarchy: where we are in it is not known
        own = [path for _, controllers, path in cgroups
               if ("cpu" in controllers.split(",") if first_version else controllers == "")]
        if not own:
            continue
        directory = fields[4] + own[0].rstrip("/")
        if not first_version:
            try:
                with open(os.path.join(directory, "cgroup.controllers")) as f:
                    if "cpu" not in f.read().split():
                        continue
            except OSError:
                continue
        if os.access(directory, os.W_OK):
            return directory, first_version
    return None


def test_by_default_the_pool_uses_the_cpus_a_cgroup_quota_allows():
    """A cgroup with a quota of 2 CPUs (the C++ tests read fixtures through the same code
    where no cgroup can be made)."""
    if len(usable_cpus()) < 3:
        pytest.skip("needs 3 CPUs to tell a quota of 2 from the affinity mask")
    found = cpu_hierarchy()
    if found is None:
        pytest.skip("no cgroup hierarchy with the cpu controller that this process may change")
    parent, first_version = found
    group = os.path.join(parent, f"kestrix-test-{uuid.uuid4().hex[:8]}")
    try:
        os.mkdir(group)
        if first_version:
            with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                f.write("100000")
            with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
                f.write("200000")
        else:
            with open(os.path.join(group, "cpu.max"), "w") as f:
                f.write("200000 100000")
    except OSError as error:
        pytest.skip(f"cannot make a cgroup with a CPU quota here: {error}")
    try:
        script = textwrap.dedent(DEFAULT)
        enter = f"with open({os.path.join(group, 'cgroup.procs')!r}, 'w') as f:\n    f.write(str(os.getpid()))\n"
        result = run("import os\n" + enter + script)
        assert result["threads"] == 2
    finally:
        os.rmdir(group)
