"""The package torvex: arrays of every framework in and out, errors that name
the argument, and Engine's methods against float64 sums and brute_force."""

import importlib.util
import pathlib
import re

import numpy as np
import pytest

import torvex
from torvex import torvex_arrays
import torvex._engine
import torvex._progress

from conftest import tetrahedron
from reference import triangle_winding_numbers


def bumpy_patch(n=7):
    """An open, non-symmetric height field over [0, 1]^2: (vertices, faces)."""
    x, y = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 1.3, n), indexing="ij")
    z = 0.3 * np.sin(3 * x + 1) * np.cos(2 * y) + 0.2 * x * y
    vertices = np.stack([x, y, z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a, b, c, d = i * n + j, (i + 1) * n + j, (i + 1) * n + j + 1, i * n + j + 1
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, faces


VERTICES, FACES = bumpy_patch()
QUERIES = np.random.default_rng(7).uniform([-0.3, -0.3, -0.6], [1.3, 1.6, 0.7], (257, 3))
REFERENCE = triangle_winding_numbers(VERTICES[FACES], QUERIES)


def _torch():
    return pytest.importorskip("torch", reason="PyTorch is not installed (CI leaves it out: see the README)")


def _jax():
    pytest.importorskip("jax", reason="JAX is not installed")
    import jax.numpy as jnp

    return jnp


def _torch_tensor(a):
    if any(stride < 0 for stride in a.strides):
        pytest.skip("PyTorch tensors have no negative strides")
    return _torch().from_numpy(a)  # keeps NumPy's strides and offset


# framework: (make from a NumPy array, back to NumPy, type of the result)
FRAMEWORKS = {
    "numpy": (lambda a: a, lambda r: r, np.ndarray),
    "list": (lambda a: a.tolist(), lambda r: r, np.ndarray),
    "torch": (_torch_tensor, lambda r: r.numpy(), "torch.Tensor"),
    "jax": (lambda a: _jax().asarray(a), lambda r: np.asarray(r), "jax.Array"),
}

LAYOUTS = {
    "contiguous": lambda a: a,
    "fortran order": np.asfortranarray,
    "every other row": lambda a: np.repeat(a, 2, axis=0)[::2],
    "offset view": lambda a: np.concatenate([np.zeros((3,) + a.shape[1:], a.dtype), a])[3:],
    "reversed rows": lambda a: a[::-1].copy()[::-1],
    "column slice": lambda a: np.concatenate([a, np.zeros(a.shape[:-1] + (2,), a.dtype)], axis=-1)[..., :3],
}


def _is_instance(value, expected):
    if isinstance(expected, str):
        module, name = expected.split(".")
        return isinstance(value, getattr(__import__(module), name))
    return isinstance(value, expected)


@pytest.fixture(scope="module")
def module_values():
    """compute of the module itself on float32 / uint32 arrays, for the patch and
    the queries rounded to each coordinate dtype."""
    from torvex import torvex_arrays as ta
    import torvex_module

    values = {}
    for dtype in ("float16", "float32", "float64"):
        engine = torvex_module.TorvexEngine(ta.to_device(VERTICES.astype(dtype).astype(np.float32)),
                                            ta.to_device(FACES.astype(np.uint32)))
        values[dtype] = ta.to_numpy(engine.compute(ta.to_device(QUERIES.astype(dtype).astype(np.float32))))
    return values


INDEX_DTYPES = ["int8", "int16", "int32", "int64", "uint16", "uint32", "uint64"]
CONVERSIONS = (
    # framework x coordinate dtype x layout, with int64 faces (libigl's, trimesh's, PyTorch's)
    [(f, d, "int64", l) for f in ("numpy", "torch") for d in ("float16", "float32", "float64") for l in LAYOUTS]
    + [(f, d, "int32", "contiguous") for f in ("list", "jax") for d in ("float16", "float32")]
    + [("list", "float64", "int64", "contiguous")]
    # every index dtype
    + [("numpy", "float32", i, "fortran order") for i in INDEX_DTYPES]
    + [("torch", "float32", i, "contiguous") for i in ("int16", "int32", "uint8")]
    + [("jax", "float32", i, "contiguous") for i in ("int16", "uint32")]
)


@pytest.mark.parametrize("framework, dtype, index_dtype, layout", CONVERSIONS)
def test_conversions_give_the_values_of_float32_inputs(framework, dtype, index_dtype, layout, module_values,
                                                       capfd):
    make, back, kind = FRAMEWORKS[framework]
    vertices, faces, points = (make(LAYOUTS[layout](a)) for a in
                               (VERTICES.astype(dtype), FACES.astype(index_dtype), QUERIES.astype(dtype)))

    values = torvex.winding_number(vertices, faces, points)
    assert _is_instance(values, kind)
    assert tuple(values.shape) == (len(QUERIES),)
    got = back(values)
    assert got.dtype == np.float32
    # The values of the module on float32 inputs: the conversion changes
    # nothing but the dtype and the layout.
    np.testing.assert_array_equal(got, module_values[dtype])
    tolerance = 2e-2 if dtype == "float16" else 2e-3
    assert np.abs(got - REFERENCE).max() < tolerance
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("framework", ["numpy", "torch", "jax"])
def test_soups_clouds_and_leading_shapes_keep_their_kind(framework, capfd):
    make, back, kind = FRAMEWORKS[framework]
    soup = make(VERTICES[FACES].astype(np.float32))
    grid_points = make(QUERIES[:240].reshape(4, 6, 10, 3).astype(np.float32))
    engine = torvex.Engine(soup)
    values = engine.compute(grid_points)
    assert _is_instance(values, kind) and tuple(values.shape) == (4, 6, 10)
    np.testing.assert_allclose(back(values).reshape(-1), REFERENCE[:240], atol=2e-3)
    inside = engine.contains(grid_points)
    assert tuple(inside.shape) == (4, 6, 10)
    assert str(inside.dtype).endswith("bool")
    single = engine.compute(make(QUERIES[5].astype(np.float32)))
    assert tuple(single.shape) == ()
    assert abs(float(back(single)) - REFERENCE[5]) < 2e-3
    out = capfd.readouterr().out
    assert out == ""


def test_point_clouds_against_a_float64_sum(capfd):
    rng = np.random.default_rng(3)
    points = rng.normal(size=(500, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    normals = points * (4 * np.pi / len(points))
    queries = rng.uniform(-2, 2, (300, 3))
    queries = queries[np.abs(np.linalg.norm(queries, axis=1) - 1) > 0.3]
    values = torvex.winding_number(points, None, queries, normals=normals)
    d = points[None] - queries[:, None]
    exact = (np.einsum("qnk,nk->qn", d, normals) / np.linalg.norm(d, axis=-1) ** 3).sum(1) / (4 * np.pi)
    np.testing.assert_allclose(values, exact, atol=1e-2)
    engine = torvex.Engine(points, normals=normals)
    np.testing.assert_allclose(engine.brute_force(queries), exact, atol=1e-5)
    inside = np.linalg.norm(queries, axis=1) < 1
    assert (torvex.contains(points, None, queries, normals=normals) == inside).all()
    assert capfd.readouterr().out == ""


def test_engine_methods_against_brute_force(capfd):
    vertices, faces = tetrahedron()
    engine = torvex.Engine(vertices.astype(np.float64), faces.astype(np.int64))
    assert engine.count == 4 and engine.device == 0
    np.testing.assert_array_equal(engine.bounds, [[0, 0, 0], [1, 1, 1]])
    rng = np.random.default_rng(11)
    points = rng.uniform(-0.5, 1.5, (2000, 3))
    exact = engine.brute_force(points)
    np.testing.assert_allclose(exact, triangle_winding_numbers(vertices[faces], points), atol=1e-5)
    np.testing.assert_allclose(engine.compute(points), exact, atol=2e-3)
    np.testing.assert_allclose(engine.compute(points, beta=6.0), exact, atol=2e-4)
    inside = engine.contains(points)
    clear = np.abs(exact - 0.5) > 0.05
    assert (inside[clear] == (exact[clear] > 0.5)).all()
    assert 0.01 < inside.mean() < 0.035  # the tetrahedron fills 1/6 of 8, 2.1% of the box
    assert engine.raw.dump().startswith("digraph") and engine.dump() == engine.raw.dump()
    assert capfd.readouterr().out == ""


def test_grid_lies_on_its_bounds_and_matches_brute_force():
    vertices, faces = tetrahedron()
    engine = torvex.Engine(vertices, faces)
    lo, hi = engine.default_bounds(0.05)
    pad = 0.05 * np.sqrt(3)
    np.testing.assert_allclose(lo, [-pad] * 3)
    np.testing.assert_allclose(hi, [1 + pad] * 3)
    grid = engine.grid((5, 6, 7))
    assert isinstance(grid, torvex.Grid) and grid.field == "winding_number"
    assert grid.shape == (5, 6, 7) and grid.values.dtype == np.float32
    np.testing.assert_array_equal(grid.lo, lo)
    np.testing.assert_array_equal(grid.hi, hi)
    np.testing.assert_allclose(grid.spacing, (hi - lo) / [4, 5, 6])
    values = np.asarray(grid)
    assert values is grid.values
    axes = [np.linspace(lo[k], hi[k], n) for k, n in enumerate((5, 6, 7))]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), -1)
    np.testing.assert_allclose(grid.points(), points)
    np.testing.assert_allclose(lo + grid.spacing * [4, 5, 6], hi)
    np.testing.assert_allclose(values, engine.brute_force(points), atol=2e-3)
    np.testing.assert_array_equal(values, engine.compute(points))
    box = ((0.1, 0.2, 0.3), (0.4, 0.5, 0.6))
    cube = engine.grid(3, bounds=box)
    assert cube.shape == (3, 3, 3)
    np.testing.assert_array_equal(cube.values[0, 0, 0], engine.compute(np.array([box[0]])))
    np.testing.assert_array_equal(cube.values[2, 2, 2], engine.compute(np.array([box[1]])))
    occupancy = engine.grid((5, 6, 7), occupancy=True)
    assert occupancy.field == "occupancy" and occupancy.values.dtype == bool
    np.testing.assert_array_equal(occupancy.values, values > 0.5)
    # The one-liner gives the same grid, for a mesh and for its soup.
    np.testing.assert_array_equal(np.asarray(torvex.grid(vertices, faces, (5, 6, 7))), values)
    np.testing.assert_array_equal(np.asarray(torvex.grid(vertices[faces], resolution=(5, 6, 7))), values)


def _ellipsoid_field(grid, radii, centre):
    """1 inside the ellipsoid, 0 outside, as a winding number of it would be."""
    return (np.linalg.norm((grid.points() - centre) / radii, axis=-1) < 1).astype(np.float32)


@pytest.mark.parametrize("field", ["winding_number", "occupancy", "sdf"])
def test_grid_mesh_is_the_level_set_facing_outwards(field):
    pytest.importorskip("skimage", reason="scikit-image (optional) is not installed")
    # A box that is not a cube and not at the origin; an off-centre ellipsoid in it.
    lo, hi, shape = np.array([-1.0, 0.5, 2.0]), np.array([1.5, 2.0, 3.2]), (41, 31, 27)
    radii, centre = np.array([0.9, 0.5, 0.4]), np.array([0.3, 1.2, 2.6])
    grid = torvex.Grid(np.zeros(shape, np.float32), lo, hi, field)
    scaled = np.linalg.norm((grid.points() - centre) / radii, axis=-1)
    if field == "sdf":
        grid.values = ((scaled - 1) * radii.min()).astype(np.float32)
    elif field == "occupancy":
        grid.values = scaled < 1
    else:
        grid.values = np.clip(1.5 - scaled, 0, 1).astype(np.float32)  # 0.5 where scaled = 1
    vertices, faces = grid.mesh()
    assert vertices.dtype == np.float64 and faces.dtype == np.int64 and len(faces) > 100
    # The vertices lie on the ellipsoid, in the box's coordinates (a voxel's
    # size for the blocky occupancy, less for the others).
    distance = np.abs(np.linalg.norm((vertices - centre) / radii, axis=1) - 1)
    assert distance.max() < (0.15 if field == "occupancy" else 0.02), distance.max()
    # Faced outwards: 1 inside, 0 outside.
    w = torvex.winding_number(vertices, faces, [centre, centre + 2 * radii, lo])
    np.testing.assert_allclose(w, [1, 0, 0], atol=1e-3)


def test_grid_mesh_of_a_model_and_its_errors():
    pytest.importorskip("skimage", reason="scikit-image (optional) is not installed")
    vertices, faces = tetrahedron()
    grid = torvex.grid(vertices, faces, 24)
    mesh_vertices, mesh_faces = grid.mesh()
    inside = np.array([[0.2, 0.2, 0.2]])
    assert torvex.winding_number(mesh_vertices, mesh_faces, inside)[0] > 0.99
    with pytest.raises(ValueError, match=r"no surface at the level 2"):
        grid.mesh(level=2.0)
    far = torvex.grid(vertices, faces, 4, bounds=((5, 5, 5), (6, 6, 6)))
    with pytest.raises(ValueError, match=r"winding_number values lie in .*no surface at the level 0.5"):
        far.mesh()


GRID_ERRORS = [
    ("an unknown field", lambda: torvex.Grid(np.zeros((2, 2, 2)), (0, 0, 0), (1, 1, 1), "density"), ValueError,
     r"field must be one of 'winding_number', 'occupancy', 'sdf', 'distance', got 'density'"),
    ("values of two axes", lambda: torvex.Grid(np.zeros((2, 2)), (0, 0, 0), (1, 1, 1)), ValueError,
     r"need shape \(nx, ny, nz\)"),
    ("a box upside down", lambda: torvex.Grid(np.zeros((2, 2, 2)), (1, 1, 1), (0, 0, 0)), ValueError,
     r"hi above lo"),
    ("a NaN corner", lambda: torvex.Grid(np.zeros((2, 2, 2)), (0, np.nan, 0), (1, 1, 1)), ValueError,
     r"finite corners"),
]


@pytest.mark.parametrize("what, call, exception, pattern", GRID_ERRORS, ids=[e[0] for e in GRID_ERRORS])
def test_grid_errors(what, call, exception, pattern):
    with pytest.raises(exception, match=pattern):
        call()


def test_a_grid_too_large_for_memory_is_refused_before_computing(monkeypatch, capfd):
    engine = torvex.Engine(*tetrahedron())
    calls = []
    monkeypatch.setattr(engine, "compute", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(torvex._engine, "available_memory", lambda: 10 ** 6)
    with pytest.raises(MemoryError, match=r"a 100 x 100 x 100 grid \(1,000,000 points\) needs 4.0 MB for its "
                                          r"values, but only 1.0 MB of memory is available: take a smaller "
                                          r"resolution, or torvex.dask.grid\(engine, ...\).to_zarr\(path\)"):
        engine.grid(100)
    assert calls == []
    # Occupancy takes a byte a point.
    with pytest.raises(MemoryError, match=r"needs 1.0 MB"):
        engine.grid((100, 100, 101), occupancy=True)


def test_grid_values_stay_as_computed():
    jnp = _jax()
    vertices, faces = tetrahedron()
    grid = torvex.Engine(jnp.asarray(vertices), jnp.asarray(faces.astype(np.int32))).grid(4)
    assert _is_instance(grid.values, "jax.Array")
    np.testing.assert_array_equal(np.asarray(grid), np.asarray(grid.values))
    assert np.asarray(grid, dtype=np.float64).dtype == np.float64


def test_chunks_and_progress(monkeypatch, capsys):
    vertices, faces = bumpy_patch()
    engine = torvex.Engine(vertices, faces)
    whole = engine.compute(QUERIES)
    whole_exact = engine.brute_force(QUERIES)
    monkeypatch.setattr(torvex._engine, "COMPUTE_CHUNK", 50)
    monkeypatch.setattr(torvex._engine, "BRUTE_FORCE_PAIRS", 50 * len(faces))
    monkeypatch.setattr(torvex._progress, "DELAY", 0.0)
    capsys.readouterr()
    np.testing.assert_array_equal(engine.compute(QUERIES, progress=False), whole)
    assert capsys.readouterr().err == ""
    np.testing.assert_array_equal(engine.compute(QUERIES), whole)
    np.testing.assert_array_equal(engine.brute_force(QUERIES), whole_exact)
    err = capsys.readouterr().err
    # stderr is no terminal here: whole lines, no carriage returns.
    assert "\r" not in err
    assert re.search(r"torvex compute: 100%.*257/257", err), err
    assert re.search(r"torvex brute_force: 100%", err), err
    # Chunks of one fixed size, however quick the calls are: how a call is cut
    # depends on nothing but its length.
    monkeypatch.setattr(torvex._engine, "COMPUTE_CHUNK", 60)
    sizes = []
    call = engine._raw.compute
    monkeypatch.setattr(engine, "_raw", type("Raw", (), {
        "compute": lambda self, q, *a: sizes.append(np.asarray(q).shape[0]) or call(q, *a)})())
    np.testing.assert_array_equal(engine.compute(QUERIES, progress=False), whole)
    assert sizes == [60, 60, 60, 60, 17], sizes


def test_empty_queries_and_empty_models():
    vertices, faces = tetrahedron()
    engine = torvex.Engine(vertices, faces)
    assert engine.compute(np.zeros((0, 3))).shape == (0,)
    assert engine.compute(np.zeros((2, 0, 3))).shape == (2, 0)
    nothing = torvex.Engine(vertices, np.zeros((0, 3), np.int64))
    np.testing.assert_array_equal(nothing.compute(QUERIES[:9]), np.zeros(9))


EMPTY_MODELS = {
    "mesh without vertices": lambda: torvex.Engine(np.zeros((0, 3)), np.zeros((0, 3), np.int64)),
    "mesh without faces": lambda: torvex.Engine(VERTICES, np.zeros((0, 3), np.int32)),
    "soup": lambda: torvex.Engine(np.zeros((0, 3, 3))),
    "cloud": lambda: torvex.Engine(np.zeros((0, 3)), normals=np.zeros((0, 3))),
    "one-liner": lambda: type("OneLiner", (), {
        "compute": lambda self, q: torvex.winding_number(np.zeros((0, 3, 3)), points=q),
        "brute_force": lambda self, q: torvex.winding_number(np.zeros((0, 3, 3)), points=q, beta=1e6),
        "contains": lambda self, q: torvex.contains(np.zeros((0, 3)), np.zeros((0, 3), int), points=q)})(),
}


@pytest.mark.parametrize("name", sorted(EMPTY_MODELS))
def test_an_empty_model_is_accepted_and_winds_zero_everywhere(name):
    # The one rule, the extension's too: no elements, winding number 0.
    engine = EMPTY_MODELS[name]()
    np.testing.assert_array_equal(engine.compute(QUERIES[:9]), np.zeros(9, np.float32))
    np.testing.assert_array_equal(engine.brute_force(QUERIES[:9]), np.zeros(9, np.float32))
    assert not engine.contains(QUERIES[:9]).any()


def _huge(shape):
    """A view of 2^32 rows over a few bytes: never converted, only measured."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape, (0,) * len(shape))


ERRORS = [
    # (what, call, exception, message pattern)
    ("a mesh's vertices alone", lambda: torvex.Engine(VERTICES), ValueError, r"need faces= .* or normals="),
    ("faces and normals", lambda: torvex.Engine(VERTICES, FACES, normals=VERTICES), ValueError, r"not both"),
    ("float faces", lambda: torvex.Engine(VERTICES, FACES.astype(float)), TypeError,
     r"faces must hold integer indices, got float64"),
    ("an index past the vertices", lambda: torvex.Engine(VERTICES, FACES + 1), ValueError,
     r"faces holds the index 49, but there are only 49 vertices"),
    ("an index above 2^32", lambda: torvex.Engine(VERTICES, FACES + (1 << 32)), ValueError,
     r"faces holds the index 4294967344"),
    ("a negative index", lambda: torvex.Engine(VERTICES, FACES - 1), ValueError, r"negative index -1"),
    ("vertices of four columns", lambda: torvex.Engine(np.zeros((4, 4)), FACES[:1] % 4), ValueError,
     r"vertices must have shape \(N, 3\), got \(4, 4\)"),
    ("faces of two columns", lambda: torvex.Engine(VERTICES, FACES[:, :2]), ValueError,
     r"faces must have shape \(N, 3\), got \(72, 2\)"),
    ("a soup of the wrong shape", lambda: torvex.Engine(np.zeros((2, 3, 2))), ValueError,
     r"vertices must have shape \(N, 3, 3\)"),
    ("complex vertices", lambda: torvex.Engine(VERTICES.astype(complex), FACES), TypeError,
     r"vertices must hold real numbers .*complex128"),
    ("boolean points", lambda: torvex.Engine(VERTICES, normals=VERTICES > 0), TypeError,
     r"normals must hold real numbers .*bool"),
    ("a NaN vertex", lambda: torvex.Engine(np.where(VERTICES == VERTICES[3], np.nan, VERTICES), FACES),
     ValueError, r"vertices holds NaN or infinite values"),
    ("normals of another length", lambda: torvex.Engine(VERTICES, normals=VERTICES[:-1]), ValueError,
     r"one row per point: 48 normals for 49 points"),
    ("2^32 vertices", lambda: torvex.Engine(_huge((1 << 32, 3)), FACES), ValueError,
     r"vertices has 4294967296 rows; the engine takes at most 2\^32 - 1"),
    ("2^32 triangles", lambda: torvex.Engine(_huge((1 << 32, 3, 3))), ValueError,
     r"vertices has 4294967296 rows"),
    ("a file name", lambda: torvex.Engine("bunny.obj"), TypeError,
     r"vertices must be an array, not str: read a mesh file with torvex.load_mesh"),
    ("a path", lambda: torvex.Engine(pathlib.Path("bunny.obj")), TypeError,
     r"vertices must be an array, not \w*Path: read a mesh file"),
    ("a ragged list", lambda: torvex.Engine([[0, 0, 0], [1, 0]], [[0, 1, 1]]), TypeError,
     r"^vertices cannot be read as an array of numbers \(ragged or not numeric\)$"),
    ("a device out of range", lambda: torvex.Engine(VERTICES, FACES, device=7), ValueError,
     r"device must be between 0 and \d+"),
    ("a device that is no int", lambda: torvex.Engine(VERTICES, FACES, device="0"), TypeError,
     r"device must be a CUDA device ordinal"),
]


@pytest.mark.parametrize("what, call, exception, pattern", ERRORS, ids=[e[0] for e in ERRORS])
def test_construction_errors_name_the_argument_before_the_engine_runs(what, call, exception, pattern, capfd):
    with pytest.raises(exception, match=pattern):
        call()
    assert "Create" not in capfd.readouterr().out


@pytest.fixture(scope="module")
def patch_engine():
    return torvex.Engine(VERTICES, FACES)


QUERY_ERRORS = [
    ("points of two columns", lambda e: e.compute(QUERIES[:, :2]), ValueError,
     r"points must have shape \(\.\.\., 3\), one point per row, got \(257, 2\)"),
    ("a scalar point", lambda e: e.compute(1.0), ValueError, r"points must have shape \(\.\.\., 3\)"),
    ("NaN points", lambda e: e.brute_force(np.full((2, 3), np.nan)), ValueError, r"points holds NaN"),
    ("string points", lambda e: e.compute(np.array([["a", "b", "c"]])), TypeError, r"points must hold real"),
    ("a negative beta", lambda e: e.compute(QUERIES, beta=-1), ValueError,
     r"beta must be a finite number > 0, got -1.0"),
    ("a zero beta", lambda e: e.contains(QUERIES, beta=0), ValueError, r"beta must be a finite number > 0"),
    ("a NaN beta", lambda e: e.compute(QUERIES, beta=float("nan")), ValueError, r"beta must be a finite"),
    ("a text beta", lambda e: e.compute(QUERIES, beta="2"), TypeError, r"beta must be a number, not str"),
    ("a negative epsilon", lambda e: e.brute_force(QUERIES, epsilon=-0.5), ValueError,
     r"epsilon must be a finite number >= 0"),
    ("a grid of one point", lambda e: e.grid(1), ValueError, r"at least 2 points along every axis"),
    ("a grid of two extents", lambda e: e.grid((4, 4)), TypeError, r"resolution must be an int or three"),
    ("a grid of floats", lambda e: e.grid(4.5), TypeError, r"resolution must be an int or three"),
    ("a grid of text", lambda e: e.grid("a"), TypeError, r"resolution must be an int or three ints .*'a'"),
    ("ragged points", lambda e: e.compute([[0, 0, 0], [1, 0]]), TypeError,
     r"^points cannot be read as an array of numbers \(ragged or not numeric\)$"),
    ("an upside-down box", lambda e: e.grid(4, bounds=((1, 1, 1), (0, 0, 0))), ValueError,
     r"every max above its min"),
    ("a box of the wrong shape", lambda e: e.grid(4, bounds=(0, 1)), ValueError, r"bounds must be \(\(xmin"),
]


@pytest.mark.parametrize("what, call, exception, pattern", QUERY_ERRORS, ids=[e[0] for e in QUERY_ERRORS])
def test_query_errors_name_the_argument(patch_engine, what, call, exception, pattern):
    with pytest.raises(exception, match=pattern):
        call(patch_engine)


def test_gpu_arrays_are_refused_by_the_cpu_build():
    if torvex._convert.build_device() != "cpu":
        pytest.skip("a CUDA build takes GPU arrays")
    torch = _torch()
    if not torch.cuda.is_available():
        pytest.skip("no CUDA tensor can be made here")
    with pytest.raises(ValueError, match=r"built for the CPU device"):
        torvex.Engine(torch.zeros((1, 3, 3), device="cuda"))


@pytest.mark.skipif(importlib.util.find_spec("cupy") is None, reason="CuPy is not installed (it needs a GPU)")
def test_cupy_arrays_keep_their_kind():
    import cupy

    if torvex._convert.build_device() == "cpu":
        pytest.skip("the CPU build takes no GPU arrays")
    values = torvex.winding_number(cupy.asarray(VERTICES), cupy.asarray(FACES), cupy.asarray(QUERIES))
    assert isinstance(values, cupy.ndarray)
    np.testing.assert_allclose(values.get(), REFERENCE, atol=2e-3)


def test_version_and_metadata():
    from importlib.metadata import PackageNotFoundError, metadata

    try:
        metadata("torvex")
    except PackageNotFoundError:
        pytest.skip("torvex is used from the sources, not installed")
    assert re.fullmatch(r"\d+\.\d+\.\d+", torvex.__version__)
    info = metadata("torvex")
    assert info["Version"] == torvex.__version__
    assert info.get("License-Expression") == "MIT"
    assert "trimesh" in " ".join(info.get_all("Requires-Dist"))


def test_a_gpu_build_without_a_gpu_framework_refuses_host_arrays(monkeypatch, capfd):
    # Host memory wrapped as CUDA memory would reach a GPU build as a bad
    # device pointer: with no framework to copy it over, the package says so.
    monkeypatch.setattr(torvex._convert, "build_device", lambda: "cuda")
    monkeypatch.setattr(torvex_arrays, "BACKEND", "cpu")
    with pytest.raises(RuntimeError, match=r"runs on the GPU: host arrays are copied there with CuPy or PyTorch"):
        torvex.winding_number(VERTICES, FACES, QUERIES)
    assert "Create" not in capfd.readouterr().out


BETAS = [
    # (beta, accepted)
    (0.0, False), (0.1, False), (0.5, False), (0.79, False), (0.8, True), (1.0, True), (2.3, True), (1e6, True),
]


@pytest.mark.parametrize("beta, accepted", BETAS)
def test_beta_is_refused_outside_the_range_that_keeps_its_accuracy(patch_engine, beta, accepted):
    low, high = torvex._engine.BETA_RANGE
    assert (low <= beta <= high) == accepted
    calls = [lambda: patch_engine.compute(QUERIES, beta=beta), lambda: patch_engine.contains(QUERIES, beta=beta),
             lambda: patch_engine.grid(3, beta=beta),
             lambda: torvex.winding_number(VERTICES, FACES, QUERIES, beta=beta)]
    for call in calls:
        if accepted:
            call()
        else:
            with pytest.raises(ValueError, match=r"beta must (be at least 0.8, the range in which compute keeps "
                                                 r"its accuracy|be a finite number > 0)"):
                call()


def test_beta_range_keeps_its_promise_at_its_lower_end():
    # At the lowest beta accepted, compute stays close to brute_force on an
    # open, non-symmetric patch and on a closed cloud.
    low = torvex._engine.BETA_RANGE[0]
    engine = torvex.Engine(VERTICES, FACES)
    assert np.abs(engine.compute(QUERIES, beta=low) - engine.brute_force(QUERIES)).max() < 0.025
    points, normals = _sphere(3000)
    cloud = torvex.Engine(points, normals=normals)
    queries = QUERIES - 0.5
    assert np.abs(cloud.compute(queries, beta=low) - cloud.brute_force(queries)).max() < 0.025


def _sphere(n, seed=11):
    """Points on the unit sphere with outward normals scaled by 4 pi / n."""
    points = np.random.default_rng(seed).normal(size=(n, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return points, points * (4 * np.pi / n)


def test_the_cloud_epsilon_is_the_same_relative_smoothing_at_every_scale():
    points, normals = _sphere(4000)
    rng = np.random.default_rng(4)
    # Queries near the points, where the smoothing matters, and farther out.
    near = points[:300] * (1 + rng.uniform(-0.01, 0.01, (300, 1)))
    queries = np.concatenate([near, rng.uniform(-1.3, 1.3, (300, 3))])
    values = {}
    for scale in (1.0, 1000.0):
        engine = torvex.Engine(points * scale, normals=normals * scale ** 2)
        assert engine.epsilon is not None
        values[scale] = (engine.epsilon, engine.compute(queries * scale), engine.brute_force(queries * scale))
    (eps1, fast1, exact1), (eps1000, fast1000, exact1000) = values[1.0], values[1000.0]
    np.testing.assert_allclose(eps1000, 1000 * eps1, rtol=1e-9)
    np.testing.assert_allclose(exact1000, exact1, atol=1e-4)
    np.testing.assert_allclose(fast1000, fast1, atol=1e-3)
    # The field stays bounded next to the points at either scale.
    assert -0.5 < exact1.min() and exact1.max() < 1.5
    # The extension keeps its fixed 0.004: at 1000x that is no smoothing to speak of.
    raw = torvex_arrays.to_numpy(torvex.Engine(points * 1000, normals=normals * 1e6).raw.compute(
        torvex_arrays.to_device(np.ascontiguousarray(near * 1000, np.float32)), 1e6))
    assert np.abs(raw - exact1[:300]).max() > 10 * np.abs(exact1000[:300] - exact1[:300]).max()


def test_the_cloud_epsilon_follows_its_definition():
    points, normals = _sphere(500)
    from scipy.spatial import cKDTree

    distances, _ = cKDTree(points).query(points, k=9)
    engine = torvex.Engine(points, normals=normals)
    assert engine.epsilon == pytest.approx(0.25 * np.median(distances[:, -1]))
    # An explicit epsilon wins; triangles have none; a cloud of one point takes the extension's.
    np.testing.assert_array_equal(engine.compute(QUERIES, epsilon=0.004),
                                  torvex_arrays.to_numpy(engine.raw.compute(
                                      torvex_arrays.to_device(QUERIES.astype(np.float32)), -1.0, 0.004)))
    assert torvex.Engine(VERTICES, FACES).epsilon is None
    assert torvex.Engine(points[:1], normals=normals[:1]).epsilon is None
    assert torvex.Engine(np.repeat(points[:1], 20, 0), normals=np.repeat(normals[:1], 20, 0)).epsilon is None


class _Vectors:
    """An Open3D-like vector list: no shape of its own, readable by np.asarray."""

    def __init__(self, a):
        self._a = np.asarray(a)

    def __array__(self, dtype=None, copy=None):
        return self._a if dtype is None else self._a.astype(dtype)


class _Open3DMesh:
    def __init__(self, vertices, faces):
        self.vertices, self.triangles = _Vectors(vertices), _Vectors(faces)


class _Open3DCloud:
    def __init__(self, points, normals=None):
        self.points, self.normals = _Vectors(points), _Vectors(np.zeros((0, 3)) if normals is None else normals)
        self._has = normals is not None

    def has_normals(self):
        return self._has


class _CellBlock:
    def __init__(self, kind, data):
        self.type, self.data = kind, np.asarray(data)


class _MeshioMesh:
    def __init__(self, points, cells):
        self.points, self.cells = np.asarray(points), [_CellBlock(k, d) for k, d in cells]


def _quads_and_triangles():
    """Half the patch as quads (a, b, c, d), fanned into its triangles (a, b, c)
    and (a, c, d), half as triangles, with a line and a tetra (not surfaces)."""
    quads = np.concatenate([FACES[:18], FACES[36:54, 2:]], axis=1)
    triangles = np.concatenate([FACES[18:36], FACES[54:]])
    return [("line", [[0, 1]]), ("quad", quads), ("triangle", triangles), ("tetra", [[0, 1, 2, 3]])]


# The faces of each object in the order the object gives them.
MESHIO_FACES = np.concatenate([FACES[:18], FACES[36:54], FACES[18:36], FACES[54:]])


MODEL_OBJECTS = {
    "trimesh": lambda: __import__("trimesh").Trimesh(VERTICES, FACES, process=False),
    "open3d mesh": lambda: _Open3DMesh(VERTICES, FACES),
    "meshio mesh": lambda: _MeshioMesh(VERTICES, _quads_and_triangles()),
}


@pytest.mark.parametrize("name", sorted(MODEL_OBJECTS))
def test_mesh_objects_of_other_libraries_are_taken_as_they_are(name):
    model = MODEL_OBJECTS[name]()
    faces = MESHIO_FACES if name == "meshio mesh" else FACES
    expected = torvex.Engine(VERTICES, faces).compute(QUERIES)
    np.testing.assert_array_equal(torvex.Engine(model).compute(QUERIES), expected)
    np.testing.assert_array_equal(torvex.winding_number(model, points=QUERIES), expected)
    np.testing.assert_array_equal(torvex.contains(model, points=QUERIES), expected > 0.5)
    with pytest.raises(ValueError, match=r"holds its own faces or normals: pass it alone"):
        torvex.Engine(model, FACES)


def test_cloud_objects_of_other_libraries():
    points, normals = _sphere(2000)
    units = normals / np.linalg.norm(normals, axis=1, keepdims=True)
    engine = torvex.Engine(_Open3DCloud(points, units))
    # Unit normals scaled by each point's area, as load_points does.
    reference = torvex.Engine(points, normals=torvex.io.scale_normals(points, units))
    np.testing.assert_array_equal(engine.compute(QUERIES - 0.5), reference.compute(QUERIES - 0.5))
    with pytest.raises(ValueError, match=r"has no normals: a point cloud needs them"):
        torvex.Engine(_Open3DCloud(points))
    with pytest.raises(ValueError, match=r"has no triangle, quad or polygon cells"):
        torvex.Engine(_MeshioMesh(points, [("vertex", np.arange(10)[:, None])]))


def test_signatures_are_visible_to_help():
    import inspect

    for function in (torvex.winding_number, torvex.contains, torvex.grid, torvex.Engine.__init__,
                     torvex.Engine.compute, torvex.Engine.grid):
        kinds = [p.kind for p in inspect.signature(function).parameters.values()]
        assert inspect.Parameter.VAR_KEYWORD not in kinds and inspect.Parameter.VAR_POSITIONAL not in kinds
    assert list(inspect.signature(torvex.winding_number).parameters)[:3] == ["vertices", "faces", "points"]


def test_the_soup_one_liners_take_the_points_by_keyword():
    soup = VERTICES[FACES]
    expected = torvex.Engine(soup).compute(QUERIES)
    np.testing.assert_array_equal(torvex.winding_number(soup, points=QUERIES), expected)
    np.testing.assert_array_equal(torvex.contains(soup, points=QUERIES), expected > 0.5)
    # The three positional arguments still work.
    np.testing.assert_array_equal(torvex.winding_number(VERTICES, FACES, QUERIES),
                                  torvex.Engine(VERTICES, FACES).compute(QUERIES))
    for call in (lambda: torvex.winding_number(soup), lambda: torvex.contains(VERTICES, FACES)):
        with pytest.raises(TypeError, match=r"needs the query points: .*\(triangles, points=points\)"):
            call()


def test_contains_of_a_cloud_smooths_as_compute_does():
    # A cloud 1000 units across: contains decides by the cloud's own epsilon,
    # as brute_force and compute do, not by the extension's fixed 0.004.
    points, normals = _sphere(3000)
    engine = torvex.Engine(points * 1000, normals=normals * 1e6)
    rng = np.random.default_rng(9)
    queries = points[:2000] * 1000 * (1 + rng.uniform(-0.004, 0.004, (2000, 1)))
    exact = engine.brute_force(queries)
    clear = np.abs(exact - 0.5) > 1e-3
    np.testing.assert_array_equal(engine.contains(queries)[clear], (exact > 0.5)[clear])
