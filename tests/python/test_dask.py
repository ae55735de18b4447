"""torvex on Dask: engines that travel, lazy queries, grids in Zarr, on a
LocalCluster of two worker processes, checked bit for bit against the calls
in this process."""

import json
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import torvex

dask = pytest.importorskip("dask", reason="torvex[dask] is not installed (pip install torvex[dask])")
distributed = pytest.importorskip("distributed", reason="torvex[dask] is not installed")
zarr = pytest.importorskip("zarr", reason="torvex[dask] is not installed")
import dask.array as da  # noqa: E402

import torvex.dask  # noqa: E402
from torvex.cli import make_torus  # noqa: E402


def open_torus():
    """The torus with a band of faces removed: open, and symmetric in no plane."""
    vertices, faces = make_torus()
    vertices = vertices * [1.0, 0.8, 1.1] + [0.1, -0.2, 0.05]
    keep = np.ones(len(faces), bool)
    keep[100:900] = False
    return vertices, faces[keep]


def cube(side=1.0):
    """A closed cube [0, side]^3 of 12 outward triangles: no tree, fast queries."""
    v = np.array([[x, y, z] for x in (0, side) for y in (0, side) for z in (0, side)], np.float64)
    f = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
    return v, f


def write_obj(path, vertices, faces):
    with open(path, "w") as out:
        out.writelines(f"v {x:.17g} {y:.17g} {z:.17g}\n" for x, y, z in vertices)
        out.writelines(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in faces)
    return str(path)


def builds():
    """Engines this process built from pickles."""
    return torvex._engine._CACHE.builds


MODELS = {
    "closed mesh": lambda: make_torus(),
    "open mesh": lambda: open_torus(),
}


@pytest.fixture(scope="module")
def client():
    import cloudpickle

    # The workers cannot import this file: its functions travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with torvex.dask.local_cluster(2) as cluster, distributed.Client(cluster) as connected:
        yield connected
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def engines():
    return {name: torvex.Engine(*make()) for name, make in MODELS.items()}


def queries(count, seed=0):
    return np.random.default_rng(seed).uniform(-1.7, 1.7, size=(count, 3))


# --- engines that travel ---------------------------------------------------------------------------------

@pytest.mark.parametrize("geometry", ["mesh", "soup", "points"])
def test_an_engine_pickles_as_its_geometry_and_rebuilds_to_the_same_values(geometry):
    # float64 arrays: the engine's float32 copies alone would give another box
    # and another default smoothing.
    vertices, faces = open_torus()
    if geometry == "mesh":
        args, kw = (vertices.copy(), faces.copy()), {}
    elif geometry == "soup":
        args, kw = (vertices[faces],), {}
    else:
        centres = vertices[faces].mean(axis=1)
        normals = 0.5 * np.cross(vertices[faces[:, 1]] - vertices[faces[:, 0]],
                                 vertices[faces[:, 2]] - vertices[faces[:, 0]])
        args, kw = (centres,), {"normals": normals}
    engine = torvex.Engine(*args, **kw)
    q = queries(3000, seed=1)
    before = engine.compute(q, progress=False)
    # Changing the caller's arrays afterwards changes neither the engine nor its pickle.
    args[0][...] = 0
    blob = pickle.dumps(engine)
    geometry_bytes = sum(a.nbytes for a in engine._source)
    assert len(blob) < geometry_bytes + 4096
    built = builds()
    copy = pickle.loads(blob)
    assert builds() == built + 1
    assert copy is not engine and copy.digest == engine.digest and copy.count == engine.count
    np.testing.assert_array_equal(copy.compute(q, progress=False), before)
    # The build settings travel too: the box and a cloud's default smoothing,
    # derived from the caller's arrays rather than the float32 copies.
    np.testing.assert_array_equal(copy.bounds, engine.bounds)
    assert copy.epsilon == engine.epsilon
    # A second copy in the same process is the engine already built.
    assert pickle.loads(blob) is copy and builds() == built + 1


def test_the_digest_is_the_content_of_the_geometry():
    v, f = open_torus()
    a = torvex.Engine(v, f)
    assert torvex.Engine(np.asfortranarray(v), f.astype(np.int32)).digest == a.digest
    moved = v.copy()
    moved[7, 2] = np.nextafter(np.float32(moved[7, 2]), np.float32(10))
    assert torvex.Engine(moved, f).digest != a.digest
    assert torvex.Engine(v, f[:, [0, 2, 1]]).digest != a.digest
    assert torvex.Engine(v[f]).digest != a.digest


# --- Dask arrays in, Dask arrays out -------------------------------------------------------------------

@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("method, dtype", [("compute", np.float32), ("contains", bool),
                                           ("brute_force", np.float32), ("signed_distance", np.float32),
                                           ("distance", np.float32)])
def test_dask_points_give_lazy_results_equal_to_the_call_here(client, engines, model, method, dtype):
    engine = engines[model]
    q = queries(24 * 25 if method != "brute_force" else 2000, seed=2)
    if method != "brute_force":
        q = q.reshape(24, 25, 3)
        points = da.from_array(q, chunks=(5, 10, 3))
    else:
        points = da.from_array(q, chunks=(300, 3))
    lazy = getattr(engine, method)(points)
    assert isinstance(lazy, da.Array) and lazy.dtype == dtype
    assert lazy.chunks == points.chunks[:-1]
    here = getattr(engine, method)(q, progress=False)
    there = lazy.compute()
    assert there.dtype == dtype and there.shape == q.shape[:-1]
    np.testing.assert_array_equal(there, here)


def test_the_coordinates_axis_in_several_chunks_is_joined(client, engines):
    engine = engines["open mesh"]
    q = queries(1000, seed=3)
    lazy = engine.compute(da.from_array(q, chunks=(256, 2)))
    assert lazy.chunks == ((256, 256, 256, 232),)
    np.testing.assert_array_equal(lazy.compute(), engine.compute(q, progress=False))


def test_the_engine_is_built_once_per_worker_and_sent_once(client):
    # Geometry no other test builds: its builds are this test's.
    v, f = open_torus()
    engine = torvex.Engine(v * 1.5, f)
    before = client.run(builds)
    q = queries(40 * 500, seed=4)
    first = client.persist(engine.compute(da.from_array(q, chunks=(500, 3))))
    second = client.persist(engine.contains(da.from_array(q[::-1].copy(), chunks=(400, 3))))
    distributed.wait([first, second])
    ran = {w for keys in (client.who_has(first), client.who_has(second)) for ws in keys.values() for w in ws}
    after = client.run(builds)
    assert ran, "no worker ran a chunk"
    for worker in after:
        assert after[worker] - before[worker] == (1 if worker in ran else 0), (worker, before, after)
    np.testing.assert_array_equal(first.compute(), engine.compute(q, progress=False))
    # The graph carries the geometry once, whatever the number of chunks.
    graph = dict(engine.compute(da.from_array(q, chunks=(500, 3))).__dask_graph__())
    assert len(pickle.dumps(graph)) < q.nbytes + 1.5 * sum(a.nbytes for a in engine._source) + 100_000


def test_a_chunk_holding_nan_fails_with_the_packages_error_naming_the_chunk(client, engines):
    q = queries(1000, seed=5)
    q[437, 1] = np.nan
    lazy = engines["closed mesh"].compute(da.from_array(q, chunks=(200, 3)))
    with pytest.raises(ValueError, match=r"chunk \(2,\) of the points \(rows \[400:600, 0:3\]\): "
                                         r"points holds NaN or infinite values"):
        lazy.compute()


def test_jax_chunks_give_the_values_of_numpy_ones(client, engines):
    jnp = pytest.importorskip("jax.numpy", reason="JAX is not installed")
    engine = engines["open mesh"]
    q = queries(1200, seed=7).astype(np.float32)
    lazy = engine.compute(da.from_array(jnp.asarray(q), chunks=(250, 3), asarray=False))
    np.testing.assert_array_equal(np.asarray(lazy.compute()), engine.compute(q, progress=False))


def test_local_cluster_workers_share_the_cores_without_overlap(client):
    cores = sorted(os.sched_getaffinity(0))
    held = sorted(sorted(c) for c in client.run(lambda: os.sched_getaffinity(0)).values())
    if len(cores) >= 2:
        assert sorted(c for share in held for c in share) == cores, held
    assert [len(share) for share in held] == [len(torvex.dask.share_of_cores(cores, 2, i)) for i in (0, 1)]
    assert torvex.dask.share_of_cores(list(range(15)), 4, 3) == [12, 13, 14]
    assert torvex.dask.share_of_cores(list(range(15)), 4, 0) == [0, 1, 2, 3]
    assert torvex.dask.share_of_cores([5], 2, 1) == [5]
    assert [torvex.dask.default_workers(n) for n in (1, 3, 4, 15, 64)] == [1, 1, 1, 3, 16]
    # Two tasks at a time where a worker has two cores or more (one chunk is
    # written while the next computes), one where it has one.
    threads = client.run(lambda dask_worker: dask_worker.state.nthreads)
    assert sorted(threads.values()) == [2 if len(share) >= 2 else 1 for share in held], (threads, held)


def test_local_cluster_workers_start_ready_for_chunks():
    def state():
        return os.environ.get("MALLOC_TRIM_THRESHOLD_"), "zarr" in sys.modules, "torvex" in sys.modules

    # A new cluster, which has run no task: the imports are the workers' own.
    # Distributed's MALLOC_TRIM_THRESHOLD_ (which makes every large buffer a
    # fresh mapping) is not set unless this process's environment sets it.
    with torvex.dask.local_cluster(1) as cluster, distributed.Client(cluster) as connected:
        assert list(connected.run(state).values()) == [(os.environ.get("MALLOC_TRIM_THRESHOLD_"), True, True)]


@pytest.mark.parametrize("method, options, message", [
    ("compute", dict(beta=-1), "beta must be"),
    ("compute", dict(epsilon=-2), "epsilon must be"),
    ("contains", dict(orientation="inward"), "orientation must be"),
    ("distance", dict(max_distance=-1), "max_distance"),
])
def test_lazy_calls_refuse_their_options_before_any_chunk(engines, method, options, message):
    points = da.from_array(queries(100, seed=8), chunks=(50, 3))
    with pytest.raises(ValueError, match=message):
        getattr(engines["closed mesh"], method)(points, **options)


def test_numpy_and_other_inputs_behave_as_before(engines):
    engine = engines["closed mesh"]
    q = queries(500, seed=6)
    assert isinstance(engine.compute(q, progress=False), np.ndarray)
    assert isinstance(engine.contains(q.tolist(), progress=False), np.ndarray)


# --- grids -------------------------------------------------------------------------------------------

GRIDS = [
    # resolution, chunks, bounds
    ((40, 33, 27), (16, 10, 9), None),
    (32, 32, ((-0.3, -1.2, -0.5), (1.4, 0.7, 0.35))),
    ((17, 50, 6), (5, 50, 6), None),
]


@pytest.mark.parametrize("resolution, chunks, bounds", GRIDS)
@pytest.mark.parametrize("field, occupancy", [("winding", False), ("winding", True), ("sdf", False),
                                              ("distance", False)])
def test_a_dask_grid_equals_the_grid_here(client, engines, resolution, chunks, bounds, field, occupancy):
    engine = engines["open mesh"]
    g = torvex.dask.grid(engine, resolution, chunks=chunks, bounds=bounds, field=field, occupancy=occupancy)
    here = engine.grid(resolution, bounds, field=field, occupancy=occupancy, progress=False)
    assert isinstance(g, torvex.Grid) and isinstance(g.values, da.Array)
    assert g.field == here.field and g.shape == here.shape
    np.testing.assert_array_equal(g.lo, here.lo)
    np.testing.assert_array_equal(g.hi, here.hi)
    values = g.values.compute()
    assert values.dtype == np.asarray(here).dtype
    np.testing.assert_array_equal(values, np.asarray(here))


@pytest.mark.parametrize("slab, resolution, chunks", [
    (100, (20, 11, 12), (16, 5, 6)),   # slabs of 3 planes of 30 points and a last one of 1
    (100, (9, 12, 30), (9, 12, 30)),   # a plane above the slab: one plane at a time
    (1 << 18, (7, 9, 13), (4, 9, 13)),
])
def test_grid_chunks_made_slab_by_slab_equal_the_grid_here(engines, monkeypatch, slab, resolution, chunks):
    # In this process (Dask's synchronous scheduler): the slab size is a global.
    monkeypatch.setattr(torvex.dask, "SLAB_POINTS", slab)
    engine = engines["open mesh"]
    for field, occupancy in [("winding", False), ("winding", True), ("sdf", False)]:
        g = torvex.dask.grid(engine, resolution, chunks=chunks, field=field, occupancy=occupancy)
        values = g.values.compute(scheduler="sync")
        here = engine.grid(resolution, field=field, occupancy=occupancy, progress=False)
        assert values.dtype == np.asarray(here).dtype
        np.testing.assert_array_equal(values, np.asarray(here))


def test_a_grid_of_a_mesh_file_is_read_here_and_built_on_the_workers(client, tmp_path):
    v, f = open_torus()
    path = write_obj(tmp_path / "open.obj", v * 0.9, f)
    here_builds = builds()
    g = torvex.dask.grid(path, 24, chunks=8)
    assert builds() == here_builds
    engine = torvex.Engine(*torvex.load_mesh(path))
    np.testing.assert_array_equal(g.values.compute(), np.asarray(engine.grid(24, progress=False)))


def test_grid_chunks_make_their_own_points(engines):
    g = torvex.dask.grid(engines["closed mesh"], 64, chunks=16)
    graph = dict(g.values.__dask_graph__())
    assert len(graph) == 4 ** 3 + 1
    # No task of the graph holds an array of the grid's points.
    assert len(pickle.dumps(graph)) < 1.5 * sum(a.nbytes for a in engines["closed mesh"]._source) + 200_000


def test_grid_arguments_are_checked_before_any_chunk(engines):
    engine = engines["closed mesh"]
    for kw, error, message in [
            (dict(field="occupancy"), ValueError, "field must be one of 'winding', 'sdf', 'distance'"),
            (dict(field="sdf", occupancy=True), ValueError, "occupancy=True is the winding number above 0.5"),
            (dict(beta=-1), ValueError, "beta must be a finite number > 0"),
            (dict(bounds=((0, 0, 0), (1, 1, -1))), ValueError, "bounds must be finite"),
            (dict(resolution=1), ValueError, "resolution must be at least 2")]:
        kw = {"resolution": 8, **kw}
        with pytest.raises(error, match=message):
            torvex.dask.grid(engine, kw.pop("resolution"), **kw)
    with pytest.raises(TypeError, match="model must be a torvex.Engine or a mesh file's path"):
        torvex.dask.grid(np.zeros((3, 3)), 8)


# --- Zarr --------------------------------------------------------------------------------------------

def test_to_zarr_writes_the_values_and_the_npz_keys_as_attributes(client, engines, tmp_path):
    engine = engines["open mesh"]
    for field, occupancy in [("winding_number", False), ("occupancy", True), ("sdf", False)]:
        g = torvex.dask.grid(engine, (30, 20, 25), chunks=(8, 20, 10), field="sdf" if field == "sdf" else "winding",
                             occupancy=occupancy)
        path = tmp_path / f"{field}.zarr"
        assert g.to_zarr(path, progress=False) == 4 * 1 * 3
        z = zarr.open_array(str(path), mode="r")
        assert z.shape == (30, 20, 25) and z.chunks == (8, 20, 10)
        assert set(z.attrs) == {"lo", "hi", "spacing", "field"} and z.attrs["field"] == field
        for key in ("lo", "hi", "spacing"):
            np.testing.assert_array_equal(np.array(z.attrs[key]), getattr(g, key))
        here = engine.grid((30, 20, 25), field="sdf" if field == "sdf" else "winding", occupancy=occupancy,
                           progress=False)
        np.testing.assert_array_equal(z[...], np.asarray(here))


@pytest.mark.parametrize("compressors, codec", [
    ("fast", {"name": "blosc", "cname": "lz4", "shuffle": "shuffle"}),
    ("auto", {"name": "zstd"}),
    (None, None),
])
def test_to_zarr_compresses_with_the_codec_asked_for(engines, tmp_path, compressors, codec):
    engine = engines["open mesh"]
    g = torvex.dask.grid(engine, (20, 18, 16), chunks=8)
    path = tmp_path / "g.zarr"
    with dask.config.set(scheduler="threads"):
        assert g.to_zarr(path, progress=False, compressors=compressors) == 3 * 3 * 2
    with open(path / "zarr.json") as f:
        held = [c for c in json.load(f)["codecs"] if c["name"] != "bytes"]
    if codec is None:
        assert held == []
    else:
        assert len(held) == 1 and held[0]["name"] == codec["name"]
        assert all(held[0]["configuration"][k] == v for k, v in codec.items() if k != "name"), held
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...],
                                  np.asarray(engine.grid((20, 18, 16), progress=False)))


def test_writing_a_grid_is_one_task_per_chunk(engines, tmp_path):
    g = torvex.dask.grid(engines["closed mesh"], 32, chunks=(16, 8, 32))
    tasks, _ = torvex.dask.store_tasks(g, tmp_path / "g.zarr")
    assert len(tasks) == 2 * 4 * 1
    graph = {}
    for task in tasks:
        graph.update(dict(task.__dask_graph__()))
    # The chunks' tasks (each computes its chunk and writes it) and the engine.
    assert len(graph) == 8 + 1, list(graph)


def test_a_grid_in_memory_writes_to_zarr_too(engines, tmp_path):
    g = engines["closed mesh"].grid(12, progress=False)
    assert g.to_zarr(tmp_path / "g.zarr", progress=False) == 1
    z = zarr.open_array(str(tmp_path / "g.zarr"), mode="r")
    np.testing.assert_array_equal(z[...], np.asarray(g))
    assert z.attrs["field"] == "winding_number"


def chunk_files(path):
    return sorted(os.path.join(d, name) for d, _, names in os.walk(path) for name in names
                  if name != "zarr.json")


def test_resume_computes_only_the_missing_chunks(engines, tmp_path, monkeypatch):
    engine = engines["open mesh"]
    path = tmp_path / "g.zarr"
    assert torvex.dask.grid(engine, 32, chunks=8).to_zarr(path, progress=False) == 64
    whole = zarr.open_array(str(path), mode="r")[...]
    # An interrupted run: some chunks never reached the disk (Zarr writes each
    # chunk to a temporary file and renames it, so a chunk is there or not).
    files = chunk_files(path)
    assert len(files) == 64
    for name in files[5:60:7]:
        os.remove(name)
    computed = []
    real = torvex.dask._grid_block
    monkeypatch.setattr(torvex.dask, "_grid_block",
                        lambda *a, block_info=None: computed.append(1) or real(*a, block_info=block_info))
    g = torvex.dask.grid(engine, 32, chunks=8)
    # Counted in this process, by Dask's threads.
    with dask.config.set(scheduler="threads"):
        assert g.to_zarr(path, resume=True, progress=False) == 8
        assert len(computed) == 8
        np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], whole)
        assert g.to_zarr(path, resume=True, progress=False) == 0 and len(computed) == 8


def test_resume_refuses_a_different_grid(engines, tmp_path):
    engine = engines["open mesh"]
    path = tmp_path / "g.zarr"
    torvex.dask.grid(engine, 16, chunks=8).to_zarr(path, progress=False)
    for other in (torvex.dask.grid(engine, 24, chunks=8), torvex.dask.grid(engine, 16, chunks=4),
                  torvex.dask.grid(engine, 16, chunks=8, occupancy=True),
                  torvex.dask.grid(engine, 16, chunks=8, field="sdf"),
                  torvex.dask.grid(engine, 16, chunks=8, bounds=((-2, -2, -2), (2, 2, 2)))):
        with pytest.raises(ValueError, match="cannot resume .*g.zarr: it holds a different grid"):
            other.to_zarr(path, resume=True, progress=False)


def test_a_worker_killed_mid_run_loses_nothing(engines, tmp_path):
    engine = engines["open mesh"]
    reference = np.asarray(engine.grid(48, progress=False))
    path = tmp_path / "g.zarr"
    with torvex.dask.local_cluster(2) as cluster, distributed.Client(cluster) as connected:
        tasks, _ = torvex.dask.store_tasks(torvex.dask.grid(engine, 48, chunks=6), path)
        pids = connected.run(os.getpid)
        futures = connected.compute(tasks)
        deadline = time.monotonic() + 120
        while len(chunk_files(path)) < 20 and time.monotonic() < deadline:
            time.sleep(0.005)
        victim = sorted(pids.values())[0]
        os.kill(victim, signal.SIGKILL)
        done_at_kill = len(chunk_files(path))
        assert sum(connected.gather(futures)) == 8 ** 3
        assert done_at_kill < 8 ** 3, "the run ended before the worker was killed"
        assert victim not in connected.run(os.getpid).values()
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], reference)


MEMORY_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import distributed, torvex, torvex.dask

    def peak():
        # The peak resident memory of this process's own address space
        # (getrusage would also count the parent's, kept across exec).
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    if __name__ == "__main__":
        v = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float64)
        f = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                      [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
        engine = torvex.Engine(v, f)
        with torvex.dask.client(workers=2) as client:
            grid = torvex.dask.grid(engine, 512, chunks=64)
            written = grid.to_zarr(sys.argv[1], progress=False)
            workers = list(client.run(peak).values())
        print(json.dumps({"written": written, "client": peak(), "workers": workers}))
""")


def test_a_512_cubed_grid_is_written_with_no_process_above_300_mb(tmp_path):
    # The grid's values are 512 MB; every process stays below 300 MB, so none
    # ever held them all.
    limit = 300 * 2 ** 20
    script = tmp_path / "run.py"
    script.write_text(MEMORY_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "g.zarr")], capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["written"] == 8 ** 3 and len(report["workers"]) == 2
    for rss in [report["client"]] + report["workers"]:
        assert rss < limit, report
    z = zarr.open_array(str(tmp_path / "g.zarr"), mode="r")
    # Spot checks against the in-process call: whole chunks inside, outside and across the surface.
    engine = torvex.Engine(*cube())
    lo, hi = engine.default_bounds(0.05)
    axes = [np.linspace(lo[k], hi[k], 512) for k in range(3)]
    for i, j, k in [(0, 0, 0), (4, 4, 4), (1, 3, 6), (7, 7, 7)]:
        block = tuple(slice(64 * n, 64 * (n + 1)) for n in (i, j, k))
        points = np.stack(np.meshgrid(*[a[s] for a, s in zip(axes, block)], indexing="ij"), axis=-1)
        np.testing.assert_array_equal(z[block], engine.compute(points.astype(np.float32), progress=False))


# --- many meshes ------------------------------------------------------------------------------------

def test_winding_numbers_of_many_meshes_each_at_its_queries(client, tmp_path):
    meshes = [make_torus(), open_torus(), cube(0.7)]
    # scaled apart from every other test's models, which the workers' engine caches may hold
    paths = [write_obj(tmp_path / f"m{n}.obj", v * (1.013 + 0.01 * n), f) for n, (v, f) in enumerate(meshes)]
    points = [queries(3000, seed=10), da.from_array(queries(2000, seed=11), chunks=(250, 3)),
              queries(1000, seed=12).reshape(10, 100, 3)]
    before = client.run(builds)
    lazy = torvex.dask.winding_numbers(paths, points)
    assert len(lazy) == 3 and all(isinstance(w, da.Array) for w in lazy)
    values = dask.compute(*lazy)
    after = client.run(builds)
    for path, q, w in zip(paths, points, values):
        expected = torvex.Engine(*torvex.load_mesh(path)).compute(np.asarray(q), progress=False)
        np.testing.assert_array_equal(w, expected)
    # One engine per mesh per worker at most.
    assert all(1 <= after[w] - before[w] <= 3 for w in after if after[w] != before[w])
    assert sum(after[w] - before[w] for w in after) >= 3
    with pytest.raises(ValueError, match="one query array per mesh: 3 meshes, 2 query arrays"):
        torvex.dask.winding_numbers(paths, points[:2])


# --- the command line -------------------------------------------------------------------------------

def run_cli(*argv, timeout=300, cwd=None):
    return subprocess.run([sys.executable, "-m", "torvex", *map(str, argv)], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def test_the_command_line_writes_a_zarr_grid_on_a_local_cluster_and_resumes(tmp_path):
    path = tmp_path / "g.zarr"
    done = run_cli("grid", "torus", "--resolution", 40, "--out", path, "--chunks", 16, "--workers", 2,
                   "--no-progress")
    assert done.returncode == 0, done.stderr
    assert "27 chunks of up to 16^3 points on a local cluster of 2 worker processes" in done.stdout
    assert "27 of 27 chunks computed" in done.stdout
    engine = torvex.Engine(*make_torus())
    reference = np.asarray(engine.grid(40, progress=False))
    z = zarr.open_array(str(path), mode="r")
    np.testing.assert_array_equal(z[...], reference)
    assert z.attrs["field"] == "winding_number"
    for name in chunk_files(path)[::5]:
        os.remove(name)
    done = run_cli("grid", "torus", "--resolution", 40, "--out", path, "--chunks", 16, "--workers", 1,
                   "--resume", "--no-progress")
    assert done.returncode == 0, done.stderr
    assert "6 of 27 chunks computed" in done.stdout
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], reference)
    # The progress bar is Dask's.
    done = run_cli("grid", "torus", "--resolution", 16, "--out", tmp_path / "p.zarr", "--chunks", 8,
                   "--workers", 1)
    assert done.returncode == 0 and "100% Completed" in done.stdout, done.stdout


@pytest.mark.parametrize("argv, message", [
    (["--out", "g.npz", "--chunks", 8], r"--chunks: only with --out \.zarr"),
    (["--out", "g.npy", "--workers", 2, "--resume"], r"--workers, --resume: only with --out \.zarr"),
    (["--out", "g.zarr", "--workers", 2, "--scheduler", "tcp://127.0.0.1:1"], r"not allowed with argument"),
    (["--out", "g.zarr", "--workers", 0], r"--workers: must be 1 or more, got 0"),
    (["--out", "g.zarr", "--mesh", "m.ply"], r"--mesh needs the grid in memory"),
    (["--out", "file.zarr"], r"file.zarr: is a file; a Zarr array is a folder"),
])
def test_command_line_cluster_options_are_checked_first(tmp_path, argv, message):
    (tmp_path / "file.zarr").write_text("")
    done = run_cli("grid", "torus", "--resolution", 8, *argv, timeout=60, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("torvex: error: ") and len(done.stderr.splitlines()) == 1, done.stderr
    assert re.search(message, done.stderr), done.stderr
    assert "Create" not in done.stdout


def test_the_rest_of_the_package_never_imports_dask():
    code = ("import sys, numpy as np, torvex\n"
            "from torvex.cli import make_torus, main\n"
            "e = torvex.Engine(*make_torus())\n"
            "e.grid(8, progress=False); e.compute(np.zeros((4, 3)), progress=False)\n"
            "import pickle; pickle.loads(pickle.dumps(e))\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed', 'zarr')))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "[]"
