"""Nothing handed in crashes the extension, an interrupt stops it, nothing is
kept that should be freed, and it lets other threads run while it computes.

Host arrays (the CPU build's own), malformed DLPack tensors, capsules handed
to overloads, interrupts of long calls, the memory held by 10^4 builds and
refused calls, threads (the interpreter lock, one engine shared), fork."""

import ctypes
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from torvex import torvex_arrays
import torvex_module
from conftest import tetrahedron
from reference import triangle_winding_numbers

import dlpack_fuzz

HERE = Path(__file__).resolve().parent
host_build = pytest.mark.skipif(not torvex_module._internal.HOST_ARRAYS,
                                reason="host arrays are the CPU build's own")
cpu_device = pytest.mark.skipif(torvex_arrays.BACKEND != "cpu", reason="needs the CPU device's own arrays")


def _sphere(subdivisions=3):
    import trimesh

    mesh = trimesh.creation.icosphere(subdivisions=subdivisions)
    return mesh.vertices.astype(np.float32), mesh.faces.astype(np.uint32)


def _open_mesh():
    """An open, non-symmetric patch: a bent grid of triangles."""
    u, v = np.meshgrid(np.linspace(0, 1, 9), np.linspace(0, 1.3, 7), indexing="ij")
    vertices = np.stack([u, v, 0.3 * np.sin(2 * u) * v], -1).reshape(-1, 3).astype(np.float32)
    faces = []
    for i in range(8):
        for j in range(6):
            a, b, c, d = i * 7 + j, (i + 1) * 7 + j, (i + 1) * 7 + j + 1, i * 7 + j + 1
            faces += [(a, b, c), (a, c, d)]
    return vertices, np.array(faces, np.uint32)


QUERIES = np.random.default_rng(3).uniform(-0.5, 1.5, (200, 3)).astype(np.float32)


# ---- host arrays ------------------------------------------------------------------


@host_build
@pytest.mark.parametrize("geometry", ["closed", "open"])
def test_host_arrays_in_give_finished_numpy_out_equal_to_the_device_path(geometry):
    vertices, faces = tetrahedron() if geometry == "closed" else _open_mesh()
    host = torvex_module.TorvexEngine(vertices, faces)
    device = torvex_module.TorvexEngine(torvex_arrays.to_device(vertices), torvex_arrays.to_device(faces))
    reference = triangle_winding_numbers(vertices[faces].astype(np.float64), QUERIES.astype(np.float64))
    for member in ("compute", "brute_force"):
        got = getattr(host, member)(QUERIES)
        assert type(got) is np.ndarray and got.dtype == np.float32 and got.shape == (len(QUERIES),)
        assert got.flags.c_contiguous and got.flags.owndata is False  # owned by the engine's capsule
        np.testing.assert_array_equal(got, torvex_arrays.to_numpy(getattr(device, member)(
            torvex_arrays.to_device(QUERIES))))
        np.testing.assert_allclose(got, reference, atol=2e-3 if member == "compute" else 1e-4)


@host_build
def test_host_results_keep_their_framework():
    vertices, faces = tetrahedron()
    engine = torvex_module.TorvexEngine(vertices, faces)
    expected = engine.brute_force(QUERIES)

    class Other:
        """A DLPack producer of no framework the module knows."""

        def __init__(self, a):
            self.a = a

        def __dlpack__(self, **kw):
            return self.a.__dlpack__(**kw)

        def __dlpack_device__(self):
            return (1, 0)

    cases = {"numpy": (QUERIES, np.ndarray), "other": (Other(QUERIES), None)}
    try:
        import jax.numpy as jnp

        cases["jax"] = (jnp.asarray(QUERIES), type(jnp.asarray(QUERIES)))
    except ImportError:
        pass
    try:
        import torch

        cases["torch"] = (torch.from_numpy(QUERIES), torch.Tensor)
    except ImportError:
        pass
    for name, (queries, kind) in cases.items():
        got = engine.brute_force(queries)
        if kind is None:
            assert got.__dlpack_device__() == (1, 0), name
        else:
            assert isinstance(got, kind), name
        np.testing.assert_array_equal(np.asarray(got) if kind is not None else np.from_dlpack(got), expected)


@host_build
def test_host_arrays_convert_like_device_arrays_of_a_framework():
    vertices, faces = tetrahedron()
    engine = torvex_module.TorvexEngine(vertices.astype(np.float64), faces.astype(np.int64))
    expected = engine.brute_force(QUERIES)
    np.testing.assert_array_equal(engine.brute_force(QUERIES.astype(np.float64)), expected)
    np.testing.assert_array_equal(engine.brute_force(np.asfortranarray(QUERIES)), expected)
    np.testing.assert_array_equal(engine.brute_force(QUERIES[::-1])[::-1], expected)
    assert engine.brute_force(np.zeros((0, 3), np.float32)).shape == (0,)


# ---- malformed tensors ----------------------------------------------------------------


def _capsule(data, shape, *, strides=None, offset=0, null_shape=False, versioned=True, dtype=(2, 32, 1),
             device=(2, 0)):
    """A raw capsule describing `data` (a NumPy buffer, or None) however asked."""
    record = dlpack_fuzz.ManagedVersioned() if versioned else dlpack_fuzz.Managed()
    n = max(len(shape), 1)
    shape_array = (ctypes.c_int64 * n)(*shape)
    stride_array = None if strides is None else (ctypes.c_int64 * n)(*strides)
    t = record.dl_tensor
    t.data = None if data is None else data.__array_interface__["data"][0]
    t.byte_offset = offset
    t.ndim = len(shape)
    t.dtype = dlpack_fuzz.DLDataType(*dtype)
    t.device = dlpack_fuzz.DLDevice(*device)
    t.shape = None if null_shape else ctypes.cast(shape_array, ctypes.POINTER(ctypes.c_int64))
    t.strides = None if stride_array is None else ctypes.cast(stride_array, ctypes.POINTER(ctypes.c_int64))
    record.deleter = ctypes.cast(dlpack_fuzz._delete_c, ctypes.c_void_p).value
    if versioned:
        record.version = dlpack_fuzz.Version(1, 0)
    address = ctypes.addressof(record)
    dlpack_fuzz.live[address] = (record, shape_array, stride_array, data)
    name = b"dltensor_versioned" if versioned else b"dltensor"
    capsule = dlpack_fuzz._api.PyCapsule_New(address, name,
                                             ctypes.cast(dlpack_fuzz._destroy_c, ctypes.c_void_p).value)
    return capsule, address


BUFFER = np.zeros(64, np.float32)
MALFORMED = {
    # name: (capsule arguments, exception)
    "null data with a byte offset": (dict(data=None, shape=(2, 3), offset=16), ValueError),
    "null data": (dict(data=None, shape=(2, 3)), ValueError),
    "misaligned data": (dict(data=BUFFER, shape=(2, 3), offset=2), ValueError),
    "negative rows": (dict(data=BUFFER, shape=(-1, 3)), TypeError),
    "most negative rows": (dict(data=BUFFER, shape=(-(1 << 63), 3)), TypeError),
    "null shape": (dict(data=BUFFER, shape=(2, 3), null_shape=True), TypeError),
    "byte span overflows": (dict(data=BUFFER, shape=(1 << 62, 3)), TypeError),
    "offset wraps the address space": (dict(data=BUFFER, shape=(2, 3), offset=(1 << 64) - 8), TypeError),
    "rows beyond the 32-bit limit": (dict(data=BUFFER, shape=(1 << 33, 3)), ValueError),
    "two lanes": (dict(data=BUFFER, shape=(2, 3), dtype=(2, 32, 2)), TypeError),
    "zero-bit elements": (dict(data=BUFFER, shape=(2, 3), dtype=(2, 0, 1)), TypeError),
    "unknown device type": (dict(data=BUFFER, shape=(2, 3), device=(13, 0)), TypeError),
    "strided rows": (dict(data=BUFFER, shape=(2, 3), strides=(6, 1)), TypeError),
    "legacy capsule, negative rows": (dict(data=BUFFER, shape=(-5, 3), versioned=False), TypeError),
}


@pytest.mark.parametrize("case", sorted(MALFORMED))
def test_malformed_tensors_are_refused_before_anything_reads_them(case):
    arguments, error = MALFORMED[case]
    vertices, faces = tetrahedron()
    engine = torvex_module._internal.engine_from_mesh(torvex_arrays.to_device(vertices),
                                                      torvex_arrays.to_device(faces))
    calls = {
        "compute": lambda c: engine.compute(c),
        "brute_force": lambda c: engine.brute_force(c),
        "vertices": lambda c: torvex_module._internal.engine_from_mesh(c, torvex_arrays.to_device(faces)),
        "points": lambda c: torvex_module._internal.engine_from_points(c, torvex_arrays.to_device(vertices)),
    }
    for name, call in calls.items():
        capsule, address = _capsule(**arguments)
        with pytest.raises(error):
            call(capsule)
        del capsule
        assert dlpack_fuzz.deletions.pop(address, 0) == 1, name
    dlpack_fuzz.live.clear()


def test_a_raw_capsule_reaches_the_point_cloud_overload_and_is_deleted_once(capfd):
    points = np.random.default_rng(0).random((40, 3)).astype(np.float32)
    normals = np.random.default_rng(1).normal(size=(40, 3)).astype(np.float32)
    p, p_address = _capsule(points, points.shape)
    n, n_address = _capsule(normals, normals.shape)
    engine = torvex_module.TorvexEngine(p, n)
    assert capfd.readouterr().out == "CreateFromPoints!\n"
    queries = torvex_arrays.to_device(QUERIES)
    expected = torvex_module.TorvexEngine(torvex_arrays.to_device(points), torvex_arrays.to_device(normals))
    np.testing.assert_array_equal(torvex_arrays.to_numpy(engine.brute_force(queries)),
                                  torvex_arrays.to_numpy(expected.brute_force(queries)))
    # A capsule handed to the module twice is still deleted once, by its own destructor.
    torvex_module.TorvexEngine(p, n)
    del p, n
    assert dlpack_fuzz.deletions.pop(p_address, 0) == 1
    assert dlpack_fuzz.deletions.pop(n_address, 0) == 1
    dlpack_fuzz.live.clear()


def test_the_dlpack_fuzzer_finds_no_fault():
    """A short seeded run here; CI runs 10^4 cases under AddressSanitizer."""
    outcomes = dlpack_fuzz.run(1500, seed=7)
    assert sum(outcomes.values()) == 1500
    # The draws reach the computation, not only the refusals.
    assert sum(count for (member, outcome), count in outcomes.items() if outcome == "ok") > 50


# ---- interrupts -------------------------------------------------------------------------

LONG_CALL = """
import sys, time, numpy as np
sys.path[:0] = {paths!r}
import trimesh, torvex_module
mesh = trimesh.creation.icosphere(subdivisions=6)
engine = torvex_module._internal.engine_from_mesh(mesh.vertices.astype(np.float32), mesh.faces.astype(np.uint32))
queries = np.random.default_rng(0).uniform(-1, 1, (20_000_000, 3)).astype(np.float32)
try:
    print("ready", flush=True)  # inside: a signal that lands before the call is caught too
    engine.{member}(queries)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(130)
print("finished", flush=True)
"""


@host_build
@pytest.mark.parametrize("member", ["compute", "brute_force"])
def test_an_interrupt_stops_a_long_call(member):
    """The child's uninterrupted call would take minutes (a brute force of
    2*10^7 queries over 81920 triangles, or the walk of as many); SIGINT ends
    it with KeyboardInterrupt, nothing printed as ignored."""
    script = LONG_CALL.format(paths=sys.path, member=member)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        raise
    assert child.returncode == 130, (out, err)
    assert out.strip() == "interrupted"
    assert "ignored" not in err and "Exception" not in err, err


INTERRUPTED_CONVERSION = """
import sys, numpy as np
sys.path[:0] = {paths!r}
import torvex_module

class Producer:  # a Ctrl-C that lands while the argument is being exported
    def __dlpack__(self, *args, **kwargs):
        raise KeyboardInterrupt
    def __dlpack_device__(self):
        return (1, 0)

vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
faces = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.uint32)
engine = torvex_module.TorvexEngine(vertices, faces)
try:
    try:
        engine.compute(Producer())
    except TypeError:
        for _ in range(10000):
            pass
        print("lost", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@host_build
def test_an_interrupt_during_argument_matching_is_not_lost():
    """A refused argument is no match, but a Ctrl-C raised while it was probed
    comes back as KeyboardInterrupt instead of vanishing."""
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_CONVERSION.format(paths=sys.path)],
                           capture_output=True, text=True, timeout=120)
    assert child.stdout.strip().splitlines()[-1] == "interrupted", (child.stdout, child.stderr)


# ---- memory held ------------------------------------------------------------------------


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_builds_and_refused_calls_hold_no_memory():
    """10^4 builds of the package and 10^4 refused calls keep RSS within a few
    MB of where it started (before: every input copy was kept, 0.4-1.8 GB)."""
    import torvex

    vertices, faces = _sphere(3)
    points = vertices.astype(np.float64)
    queries64 = np.random.default_rng(0).random((500, 3))
    engine = torvex_module.TorvexEngine(torvex_arrays.to_device(vertices), torvex_arrays.to_device(faces))

    def builds():
        torvex.Engine(points, faces.astype(np.int64))

    def refused():
        with pytest.raises(TypeError):
            engine.compute(torvex_arrays.to_device(queries64))

    for step in (builds, refused):
        for _ in range(200):
            step()
        before = _rss()
        for _ in range(10_000):
            step()
        grown = _rss() - before
        assert grown < 8 << 20, (step.__name__, grown)


# ---- threads ---------------------------------------------------------------------------


def _long_queries(engine, member, at_least):
    """Host queries (or device queries off the CPU build) for which one call of
    `member` takes at least `at_least` seconds here."""
    n = 1 << 14
    while True:
        queries = np.random.default_rng(n).uniform(-1.5, 1.5, (n, 3)).astype(np.float32)
        started = time.perf_counter()
        getattr(engine, member)(_on_device(queries))
        if time.perf_counter() - started >= at_least or n >= 1 << 26:
            return queries
        n *= 2


def _on_device(queries):
    return queries if torvex_module._internal.HOST_ARRAYS else torvex_arrays.to_device(queries)


@pytest.fixture(scope="module")
def sphere_engine():
    vertices, faces = _sphere(5)
    return torvex_module._internal.engine_from_mesh(_on_device(vertices), _on_device(faces))


@host_build
@pytest.mark.parametrize("member", ["compute", "brute_force"])
def test_other_threads_run_while_a_call_computes(sphere_engine, member):
    """A ticker thread sleeping 1 ms keeps ticking during a long call (before:
    it ticked once while the call held the interpreter lock)."""
    queries = _long_queries(sphere_engine, member, 0.3)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.01)
    started = time.perf_counter()
    getattr(sphere_engine, member)(queries)
    ended = time.perf_counter()
    stop.set()
    thread.join()
    during = [t for t in ticks if started <= t <= ended]
    # A ticker that never got the lock would tick at most once or twice.
    assert len(during) >= max(10, int((ended - started) / 0.01)), (len(during), ended - started)


@host_build
def test_a_small_call_returns_while_a_long_one_on_the_same_engine_runs(sphere_engine):
    queries = np.concatenate([_long_queries(sphere_engine, "brute_force", 0.25)] * 4)
    small = QUERIES[:5]
    expected = sphere_engine.compute(small)
    entered = threading.Event()
    result = {}

    def long_call():
        entered.set()
        result["long"] = sphere_engine.brute_force(queries)

    thread = threading.Thread(target=long_call)
    thread.start()
    entered.wait()
    time.sleep(0.1)
    got = sphere_engine.compute(small)
    still_running = thread.is_alive()
    thread.join()
    np.testing.assert_array_equal(got, expected)
    assert still_running, "the small compute waited for the long brute force"
    assert result["long"].shape == (len(queries),)


@pytest.mark.parametrize("member", ["compute", "brute_force"])
def test_eight_threads_on_one_engine_give_the_serial_results(sphere_engine, member):
    rng = np.random.default_rng(11)
    batches = [rng.uniform(-1.5, 1.5, (int(n), 3)).astype(np.float32) for n in rng.integers(1, 3000, 8)]
    # Device arrays (the CPU device's or a GPU's) and, on the CPU build, host arrays.
    def run(q):
        if torvex_module._internal.HOST_ARRAYS:
            return getattr(sphere_engine, member)(q)
        return torvex_arrays.to_numpy(getattr(sphere_engine, member)(torvex_arrays.to_device(q.copy())))

    serial = [run(q) for q in batches]
    for _ in range(3):
        got = [None] * len(batches)
        barrier = threading.Barrier(len(batches))

        def work(i):
            barrier.wait()
            got[i] = run(batches[i])
            # The same through the CPU device's CUDA arrays, whose copies only the work holds.
            if torvex_arrays.BACKEND == "cpu":
                again = torvex_arrays.to_numpy(getattr(sphere_engine, member)(
                    torvex_arrays.to_device(batches[i].copy())))
                np.testing.assert_array_equal(again, serial[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(batches))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(len(batches)):
            np.testing.assert_array_equal(got[i], serial[i])


ASYNC_THREADS = """
import sys, threading, numpy as np
sys.path[:0] = {paths!r}
import trimesh, torvex_module
from torvex import torvex_arrays as ta
mesh = trimesh.creation.icosphere(subdivisions=4)
eng = torvex_module._internal.engine_from_mesh(ta.to_device(mesh.vertices.astype(np.float32)),
                                               ta.to_device(mesh.faces.astype(np.uint32)))
rng = np.random.default_rng(5)
qs = [rng.uniform(-1.5, 1.5, (997 + 13 * i, 3)).astype(np.float32) for i in range(8)]
want = [ta.to_numpy(eng.compute(ta.to_device(q))) for q in qs]
wrong = []
def work(i):
    for _ in range(12):
        got = ta.to_numpy(eng.compute(ta.to_device(qs[i].copy())))
        if not np.array_equal(got, want[i]):
            wrong.append(i)
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("wrong", len(wrong))
"""


@cpu_device
def test_threads_under_asynchronous_streams_read_only_their_own_live_inputs():
    """With CPU_DEVICE_CHECKS=async a stream runs only when someone waits: one
    thread's wait must not free inputs that other threads' queued work still
    reads (before: 95 of 96 results wrong, and segfaults)."""
    env = dict(os.environ, CPU_DEVICE_CHECKS="async,poison")
    run = subprocess.run([sys.executable, "-c", ASYNC_THREADS.format(paths=sys.path)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "wrong 0", run.stdout + run.stderr


# ---- fork --------------------------------------------------------------------------------


@host_build
@pytest.mark.skipif(os.cpu_count() is None or len(os.sched_getaffinity(0)) < 2, reason="needs two cores")
def test_a_forked_child_computes_on_every_core(sphere_engine):
    """The CPU device's threads do not survive fork(): the child starts its
    own (before: every query of the child ran on one core)."""
    queries = QUERIES
    parent = sphere_engine.compute(queries)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report the values and its thread count, then leave
        try:
            got = sphere_engine.compute(np.concatenate([queries] * 2000))[:len(queries)]
            threads = len(os.listdir("/proc/self/task"))
            os.write(write, f"{int(np.array_equal(got, parent))} {threads}".encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        same, threads = map(int, f.read().split())
    os.waitpid(pid, 0)
    assert same == 1
    assert threads > 1, "the child ran its launches on its one thread"


# ---- defaults stated once ------------------------------------------------------------


@host_build
def test_the_defaults_come_from_the_extension_into_every_text():
    import torvex
    from torvex import cli

    d = torvex_module._internal
    beta_t, beta_p, eps = (round(float(v), 6) for v in (d.DEFAULT_BETA_TRIANGLES, d.DEFAULT_BETA_POINTS,
                                                        d.DEFAULT_EPSILON))
    doc = torvex_module.TorvexEngine.compute.__doc__
    assert f"Default for point clouds is {beta_p}.\n" in doc and f"Default flor triangles is {beta_t}\n" in doc
    assert f"default value (1/{1 / eps:g})" in doc
    assert f"default value (1/{1 / eps:g})" in torvex_module.TorvexEngine.brute_force.__doc__
    assert f"(default {beta_t}\n        for triangles, {beta_p} for point clouds" in torvex.Engine.compute.__doc__
    assert f"the extension's {eps}." in torvex.Engine.epsilon.__doc__
    assert f"{beta_t} for meshes, {beta_p} for point clouds" in cli.build_parser().format_help() + "".join(
        a.help or "" for p in cli.build_parser()._subparsers._group_actions[0].choices.values() for a in p._actions)
    # A negative beta and epsilon are the same as the stated defaults.
    vertices, faces = tetrahedron()
    engine = torvex_module._internal.engine_from_mesh(vertices, faces)
    np.testing.assert_array_equal(engine.compute(QUERIES), engine.compute(QUERIES, d.DEFAULT_BETA_TRIANGLES))
    cloud = torvex_module._internal.engine_from_points(vertices, vertices)
    np.testing.assert_array_equal(cloud.compute(QUERIES), cloud.compute(QUERIES, d.DEFAULT_BETA_POINTS,
                                                                        d.DEFAULT_EPSILON))


@host_build
def test_the_command_line_stops_on_an_interrupt_with_one_line_and_status_130(tmp_path):
    """`torvex slice` of 3*10^7 queries (tens of seconds here) ends at SIGINT."""
    child = subprocess.Popen([sys.executable, "-m", "torvex", "slice", "torus", "--queries", "30000000",
                              "--out", str(tmp_path / "slice.png"), "--no-progress"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.stdout.readline().startswith("procedural torus")
    time.sleep(1.5)
    child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        raise
    assert child.returncode == 130, (out, err)
    assert err.strip().splitlines() == ["torvex: interrupted"], err
