"""TorvexEngine as Python sees it: signature texts, docstrings, overload
resolution, argument matching, fixed messages and the arrays it returns."""

import gc

import numpy as np
import pytest

from conftest import tetrahedron
from reference import triangle_winding_numbers

MEMBERS = ["__init__", "solve_normals", "scaled_normals", "compute", "brute_force",
           "grad_scaled_normals", "grad_points", "dump", "closest", "signed_distance", "contains"]
# Registered after the others (tests/python/test_gradient.py checks them).
ADDED_MEMBERS = ["gradient", "brute_force_gradient", "vjp", "brute_force_vjp", "orient_normals"]

SIGNATURES = {
    "__init__": [
        "def __init__(self, triangles: Array[N, 3, 3; float32; cuda]) -> None",
        "def __init__(self, vertices: Array[M, 3; float32; cuda], triange_indices: Array[N, 3; uint32; cuda]) -> None",
        "def __init__(self, points: Array[N, 3; float32; cuda], normals: Array[N, 3; float32; cuda]) -> None",
    ],
    "solve_normals": [
        "def solve_normals(pc: Array[N, 3; float32; cuda], extra_points: Array[K, 3; float32; cuda], extra_wn: Array[K; float32; cuda], pc_wn: Optional[Array[N; float32; cuda]] = None, alpha_extra: float = 0.2) -> TorvexEngine",
    ],
    "scaled_normals": [
        "@property\ndef scaled_normals(self) -> Array[N, 3]",
    ],
    "compute": [
        "def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, epsilon: float32 = -1, stream: uint64_t = 0) -> Array",
    ],
    "brute_force": [
        "def brute_force(self, queries: Array[N, 3; float32, cuda], epsilon: float32 = -1, stream: uint64_t = 0)-> Array",
    ],
    "grad_scaled_normals": [
        "def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda]) -> Array[N, 3; float32; cuda]",
    ],
    "grad_points": [
        "def grad_points(self, grad_output: Array[Q; float32; cuda]) -> Array[N, 3; float32; cucda]",
    ],
    "dump": [
        "def dump(self) -> str",
    ],
    "closest": [
        "def closest(self, queries: Array[N, 3; float32; cuda], max_distance: float32 = -1, stream: uint64_t = 0) -> tuple[Array[N; float32; cuda], Array[N, 3; float32; cuda], Array[N; uint32; cuda], Array[N, 3; float32; cuda]]",
    ],
    "signed_distance": [
        "def signed_distance(self, queries: Array[N, 3; float32; cuda], beta: float32 = -1, epsilon: float32 = -1, stream: uint64_t = 0) -> Array[N; float32; cuda]",
    ],
    "contains": [
        "def contains(self, queries: Array[N, 3; float32; cuda], orientation: str = 'outward', epsilon: float32 = -1, stream: uint64_t = 0) -> Array[N; float32; cuda]",
    ],
}

DOCSTRINGS = {
    "__init__": [
        """\
Initialize the engine using a triangle soup.

Parameters
----------
triangles : Array
    A (N, 3, 3) float32 CUDA array holding N triangles
    which consists of 3 vertices.
    Note: Order the vertices counter-clockwise when seen from the front.""",
        """\
Initialize the engine using a triangle soup with N Triangles using M shared vertices.

Parameters
----------
vertices : Array
    A (M, 3) float32 CUDA array holding M vertices.
triangle_indices: Array
    A (N, 3) index array, where each row defines the three vertices of a triangle.
    Note: Order the vertices counter-clockwise when seen from the front.""",
        """\
Initialize the engine using a point cloud with scaled normals.

Parameters
----------
points : Array
    A (N, 3) float32 CUDA array of point positions.
normals : Array
    A (N, 3) float32 CUDA array of scaled normals.
    The scaled normal direction is the orientation,
    the scale the associated voronoi area.""",
    ],
    "solve_normals": [
        """\
Solves for optimal scaled normals for a point cloud.

This solver finds the orientation and scale (area) of normals that
best satisfy the provided winding number constraints.

Parameters
----------
pc : Array
    (N, 3) CUDA array of source points.
extra_points : Array
    (K, 3) CUDA array of query points with known winding values.
extra_wn : Array
    (K,) CUDA array of target winding values at extra_points.
pc_wn : Array, optional
    (N,) CUDA array of target winding values for the source points.
    If None, defaults to 0.5 for all points.
alpha_extra : float, optional
    Weighting factor for the 'extra_points' constraints relative to
    the point cloud constraints. A lower value prioritizes the
    pc_wn (0.5) manifold. Default is 0.2.

Returns
-------
TorvexEngine
    A new engine instance initialized with the point cloud and the solved normals.""",
    ],
    "scaled_normals": [
        """\
Returns a copy of the scaled normals currently stored in the engine.

Returns
-------
Array
    (N, 3) float32 CUDA array.

Note
----
If the engine is in Triangle Mesh mode, this will return an empty array,
as there are no normals stored for triangle representations.""",
    ],
    "compute": [
        """\
Computes the winding number at the given query locations.

Parameters
----------
queries : Array
    (N, 3) CUDA array of query points.
beta    : float
    Scalar that controlls the degree of approximation.
    Larger beta leads to more precise results, but also slower execution.
    Use any negative number to get default values.
    Default for point clouds is 2.0.
    Default flor triangles is 2.0
epsilon : float, optional
    Regularization scale (smoothing radius) used to prevent numerical
    singularities (NaN/infinity) when queries land near points in point clouds.
    Only applies to point cloud backends.
    - distance >= 2*epsilon: Acts as standard unregularized potential.
    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
    Use any negative number to use the default value (1/250).
stream  : int, optional
    The raw 64-bit identifier (handle) of a CUDA stream.
    Allows enqueuing operations asynchronously within deep learning frameworks.
    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
    Default is 0 (the default/null stream).

Returns
-------
(N,) float32 CUDA array holding the winding numbers.""",
    ],
    "brute_force": [
        """\
Computes the winding numbers at the given query location with brute force on GPU.
This is O(N^2) but precise.

Parameters
----------
queries : Array
    (N, 3) CUDA array of query points.
epsilon : float, optional
    Regularization scale (smoothing radius) used to prevent numerical
    singularities (NaN/infinity) when queries land near points in point clouds.
    Only applies to point cloud backends.
    - distance >= 2*epsilon: Acts as standard unregularized potential.
    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
    Use any negative number to use the default value (1/250).
stream  : int, optional
    The raw 64-bit identifier (handle) of a CUDA stream.
    Allows enqueuing operations asynchronously within deep learning frameworks.
    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
    Default is 0 (the default/null stream).

Returns
-------
(N,) float32 CUDA array holding the winding numbers.""",
    ],
    "grad_scaled_normals": [
        """\
Compute the Vector-Jacobian Product (VJP) for the scaled normals.

This function propagates the gradient of a scalar loss function with
respect to the computed winding numbers back to the input normals.

Parameters
----------
grad_output : Array
    (Q,) float32 CUDA array representing the gradient of the loss
    with respect to the winding numbers at each query location
    (dL/dw).

Returns
-------
Array
    (N, 3) float32 CUDA array representing the gradient of the loss
    with respect to the input scaled normals (dL/dn).
    Calculated as: dL/dn = (dL/dw)^T * (dw/dn).

Note
----
If the engine was initialized in Triangle Mesh mode, this returns
an array of zeros as normals are not primary inputs.
SUBJECT TO CHANGE""",
    ],
    "grad_points": [
        """\
Compute the Vector-Jacobian Product (VJP) for the source point positions.

Propagates the gradient of the loss from the query locations back to
the source geometry positions (vertices or point cloud centers).

Parameters
----------
grad_output : Array
    (Q,) float32 CUDA array representing the gradient of the loss
    with respect to the winding numbers at each query location
    (dL/dw).

Returns
-------
Array
    (N, 3) float32 CUDA array representing the gradient of the loss
    with respect to the source positions (dL/dp).

Note
----
For point clouds, this computes the gradient w.r.t. point positions.
For meshes, this computes the gradient w.r.t triangle vertice positions.
SUBJECT TO CHANGE""",
    ],
    "dump": [
        """\
Returns a detailed string representation of the internal BVH8 Tree.""",
    ],
    "closest": [
        """\
Finds the closest point of the geometry to each query location.

Parameters
----------
queries : Array
    (N, 3) CUDA array of query points.
max_distance : float, optional
    Search radius. Queries with no element within it get an infinite
    distance and the index 0xFFFFFFFF.
    Use any negative number to search without limit (the default).
    Zero and NaN are refused.
stream  : int, optional
    The raw 64-bit identifier (handle) of a CUDA stream.
    Allows enqueuing operations asynchronously within deep learning frameworks.
    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
    Default is 0 (the default/null stream).

Returns
-------
(distance, point, element, barycentric):
    distance    : (N,) float32 CUDA array of distances to the closest point.
    point       : (N, 3) float32 CUDA array of the closest points.
    element     : (N,) uint32 CUDA array, the index of the closest triangle
                  or point as given to the constructor; 0xFFFFFFFF for none.
                  Of elements at the same distance, any one is taken.
    barycentric : (N, 3) float32 CUDA array of the closest point's barycentric
                  coordinates (u, v, w) on its triangle,
                  point = u * p0 + v * p1 + w * p2; NaN for point clouds.
    A query with a NaN coordinate gets a NaN distance, an infinite one an
    infinite distance; both get the index 0xFFFFFFFF and NaN points.""",
    ],
    "signed_distance": [
        """\
Computes the signed distance to the geometry at the given query locations.

The distance to the closest point, negative where the winding number
is above 0.5 (inside), positive elsewhere. The sign is decided as
contains decides it: exactly as brute_force's winding number would.

Parameters
----------
queries : Array
    (N, 3) CUDA array of query points.
beta    : float
    Not used: the sign is decided exactly, whatever its value.
epsilon : float, optional
    Regularization scale of point clouds for the sign, as in compute.
    Use any negative number to use the default value (1/250).
stream  : int, optional
    The raw 64-bit identifier (handle) of a CUDA stream.
    Allows enqueuing operations asynchronously within deep learning frameworks.
    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
    Default is 0 (the default/null stream).

Returns
-------
(N,) float32 CUDA array holding the signed distances (NaN for NaN queries).""",
    ],
    "contains": [
        """\
Decides at the given query locations whether they lie inside: the
winding number above 0.5 (orientation "outward"), or its magnitude
above 0.5 ("any", for geometry of unknown orientation), exactly as
brute_force's value decides it. Walks with a proven bound on their
error decide most queries; the rest are summed exactly.

Parameters
----------
queries : Array
    (N, 3) CUDA array of query points.
orientation : str, optional
    "outward" (the default) or "any".
epsilon : float, optional
    Regularization scale of point clouds, as in compute.
    Use any negative number to use the default value (1/250).
stream  : int, optional
    The raw 64-bit identifier (handle) of a CUDA stream. The call
    waits for its work: the result is ready when it returns.

Returns
-------
(N,) float32 CUDA array, 1 inside and 0 outside (0 for NaN queries).""",
    ],
}

INDEX_MESSAGE = ("The triangle indices are not allowed to exceed the number of vertices. "
                 "Vertex count is {}, max index is {}.")
CPU_ARRAYS = pytest.mark.skipif("not __import__('torvex.torvex_arrays').torvex_arrays.BACKEND == 'cpu'",
                                reason="behaviour of the CPU-device array wrapper")


def overloads(engine_class, member):
    target = getattr(engine_class, member)
    if isinstance(target, property):
        target = target.fget
    return target.__nb_signature__


def soup_of(vertices, indices):
    return np.ascontiguousarray(vertices[indices])


@pytest.fixture
def tetra(arrays):
    vertices, indices = tetrahedron()
    return {
        "vertices": vertices,
        "indices": indices,
        "soup": soup_of(vertices, indices),
    }


@pytest.fixture
def triangle_engine(torvex, arrays, tetra):
    return torvex.TorvexEngine(arrays.to_device(tetra["soup"]))


@pytest.fixture
def point_engine(torvex, arrays):
    rng = np.random.default_rng(7)
    points = rng.uniform(-1, 1, (10, 3)).astype(np.float32)
    normals = rng.uniform(-1, 1, (10, 3)).astype(np.float32)
    return torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))


# ---- texts ------------------------------------------------------------------

@pytest.mark.parametrize("member", MEMBERS)
def test_signature_texts(torvex, member):
    got = [entry[0] for entry in overloads(torvex.TorvexEngine, member)]
    assert got == SIGNATURES[member]


@pytest.mark.parametrize("member", MEMBERS)
def test_docstrings_are_the_indented_texts(torvex, member):
    for entry, text in zip(overloads(torvex.TorvexEngine, member), DOCSTRINGS[member],
                           strict=True):
        # The text is stored after a line break, which nanobind drops when it
        # keeps a function's docstring; the indentation stays.
        doc = entry[1]
        lines = doc.removeprefix("\n").split("\n")
        indent = lines[0][: len(lines[0]) - len(lines[0].lstrip(" "))]
        assert indent, "the text is indented"
        wanted = text.split("\n")
        for got, want in zip(lines, wanted):
            if want:
                assert got == indent + want
            else:
                assert got.strip() == ""
        assert len(lines) >= len(wanted)
        assert "\n".join(lines[len(wanted):]).strip() == ""


def test_members_are_registered_in_order_and_nothing_else(torvex):
    public = [name for name in vars(torvex.TorvexEngine)
              if not (name.startswith("__") and name != "__init__")]
    assert public == MEMBERS + ADDED_MEMBERS
    # No custom string form, pickling or other special members of our own:
    # only what every nanobind class carries.
    special = {name for name in vars(torvex.TorvexEngine) if name.startswith("__")}
    assert special == {"__doc__", "__init__", "__module__", "__new__"}
    assert torvex.TorvexEngine.__doc__ is None


def test_scaled_normals_is_a_read_only_property(torvex, triangle_engine):
    assert isinstance(vars(torvex.TorvexEngine)["scaled_normals"], property)
    with pytest.raises(AttributeError):
        triangle_engine.scaled_normals = None


def test_solve_normals_is_static(torvex, arrays, triangle_engine):
    rows = arrays.to_device(np.zeros((2, 3), np.float32))
    values = arrays.to_device(np.zeros(2, np.float32))
    # Called on an instance, no self is inserted; alpha_extra has a default.
    # Two coincident points see no field from each other: the solution is 0.
    for solve in (torvex.TorvexEngine.solve_normals, triangle_engine.solve_normals):
        solved = solve(rows, rows, values)
        assert isinstance(solved, torvex.TorvexEngine)
        assert np.array_equal(arrays.to_numpy(solved.scaled_normals), np.zeros((2, 3), np.float32))


# ---- overload resolution and construction -----------------------------------

def _soup(arrays, t):
    return (arrays.to_device(t["soup"]),), {}


def _mesh(arrays, t):
    return (arrays.to_device(t["vertices"]), arrays.to_device(t["indices"])), {}


def _mesh_keywords(arrays, t):
    return (), {"vertices": arrays.to_device(t["vertices"]),
                "triangle_indices": arrays.to_device(t["indices"])}


def _points(arrays, t):
    return (arrays.to_device(t["vertices"]), arrays.to_device(t["vertices"] * 0.5)), {}


def _points_keywords(arrays, t):
    return (), {"points": arrays.to_device(t["vertices"]),
                "normals": arrays.to_device(t["vertices"])}


def _soup_keyword(arrays, t):
    return (), {"triangles": arrays.to_device(t["soup"])}


@pytest.mark.parametrize("build, line, triangles", [
    (_soup, "CreateFromTriangles!", True),
    (_soup_keyword, "CreateFromTriangles!", True),
    (_mesh, "CreateFromMesh!", True),
    (_mesh_keywords, "CreateFromMesh!", True),
    (_points, "CreateFromPoints!", False),
    (_points_keywords, "CreateFromPoints!", False),
])
def test_overload_resolution_and_the_printed_line(torvex, arrays, tetra, capfd, build, line,
                                                  triangles):
    args, kwargs = build(arrays, tetra)
    capfd.readouterr()
    engine = torvex.TorvexEngine(*args, **kwargs)
    assert capfd.readouterr().out == line + "\n"
    if triangles:
        with pytest.raises(RuntimeError, match="^Normals are not explicitly stored for triangle based geometry\\.$"):
            engine.scaled_normals
    else:
        normals = args[1] if args else kwargs["normals"]
        assert np.array_equal(arrays.to_numpy(engine.scaled_normals), arrays.to_numpy(normals))


def _host_arrays():
    import torvex_module

    return torvex_module._internal.HOST_ARRAYS


def _type_error_cases(arrays, t):
    soup, vertices, indices = t["soup"], t["vertices"], t["indices"]
    dev = arrays.to_device
    cases = {
        "no arguments": ((), {}),
        "soup of 4 columns": ((dev(np.zeros((4, 3, 4), np.float32)),), {}),
        "soup of 2 dimensions": ((dev(vertices),), {}),
        "vertices of 4 columns": ((dev(np.zeros((4, 4), np.float32)), dev(indices)), {}),
        "indices of 2 columns": ((dev(vertices), dev(indices[:, :2].copy())), {}),
        "three arrays": ((dev(vertices), dev(indices), dev(vertices)), {}),
        "misspelt keyword": ((), {"vertices": dev(vertices), "triange_indices": dev(indices)}),
        "points keyword with indices": ((), {"points": dev(vertices), "triangle_indices": dev(indices)}),
    }
    if not _host_arrays():
        # Host arrays are the CPU build's own; a GPU build refuses them.
        cases["host soup"] = ((soup,), {})
        cases["host vertices and indices"] = ((vertices, indices), {})
        cases["host indices"] = ((dev(vertices), indices), {})
    if arrays.BACKEND == "cpu":
        # The CPU-device wrapper cannot be asked for a conversion: refused.
        cases["float64 soup"] = ((dev(soup.astype(np.float64)),), {})
        cases["int32 indices"] = ((dev(vertices), dev(indices.astype(np.int32))), {})
        cases["transposed soup"] = ((dev(np.swapaxes(soup, 0, 2)),), {})
    return cases


def test_constructor_arguments_that_match_no_overload_raise_type_error(torvex, arrays, tetra,
                                                                      capfd):
    for name, (args, kwargs) in _type_error_cases(arrays, tetra).items():
        with pytest.raises(TypeError) as info:
            torvex.TorvexEngine(*args, **kwargs)
        message = str(info.value)
        for signature in SIGNATURES["__init__"]:
            assert signature[len("def "):] in message, name
    assert capfd.readouterr().out == "", "no factory ran"


def test_query_arguments_that_do_not_match_raise_type_error(arrays, triangle_engine):
    queries = np.zeros((3, 3), np.float32)
    bad = [
        ((np.zeros((3, 4), np.float32),), {}),
        ((arrays.to_device(np.zeros((3, 4), np.float32)),), {}),
        ((arrays.to_device(np.zeros((3,), np.float32)),), {}),
        ((arrays.to_device(queries),), {"stream": -1}),
        ((arrays.to_device(queries),), {"epsilon": "x"}),
        ((arrays.to_device(queries),), {"queries": arrays.to_device(queries)}),
        ((), {}),
    ]
    if not _host_arrays():
        bad.append(((queries,), {}))
    for args, kwargs in bad:
        with pytest.raises(TypeError):
            triangle_engine.compute(*args, **kwargs)
        with pytest.raises(TypeError):
            triangle_engine.brute_force(*args, **kwargs)


# ---- fixed messages -----------------------------------------------------------

def test_mesh_index_equal_to_vertex_count_is_rejected_after_the_line(torvex, arrays, tetra,
                                                                    capfd):
    vertices, indices = tetra["vertices"], tetra["indices"].copy()
    indices[2, 1] = 4
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(indices))
    assert str(info.value) == INDEX_MESSAGE.format(4, 4)
    assert capfd.readouterr().out == "CreateFromMesh!\n"
    indices[2, 1] = 3
    torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(indices))


def test_arrays_are_read_from_their_first_element(torvex, arrays, tetra):
    # Rows before the slice hold an index far out of range; the message shows
    # the largest index of the slice itself.
    indices = np.vstack([np.full((2, 3), 99, np.uint32), tetra["indices"]])
    indices[-1, 0] = 4
    sliced = indices[2:]
    assert sliced.__array_interface__["data"][0] != indices.__array_interface__["data"][0]
    with pytest.raises(RuntimeError) as info:
        torvex.TorvexEngine(arrays.to_device(tetra["vertices"]), arrays.to_device(sliced))
    assert str(info.value) == INDEX_MESSAGE.format(4, 4)


def test_constructor_device_and_length_messages(torvex, arrays, tetra, second_device, capfd):
    vertices, indices = tetra["vertices"], tetra["indices"]
    on = arrays.to_device
    cases = [
        ((on(vertices, 0), on(indices, second_device)),
         "Vertices and triangle_indices must be on the same CUDA device."),
        ((on(vertices, second_device), on(indices, 0)),
         "Vertices and triangle_indices must be on the same CUDA device."),
        ((on(vertices, 0), on(vertices, second_device)),
         "Points and Normals must be on the same CUDA device."),
        ((on(vertices, 0), on(vertices[:3], second_device)),
         "Points and Normals must be on the same CUDA device."),
        ((on(vertices, 0), on(vertices[:3], 0)),
         "Shape of points must be equal to shape of normals."),
    ]
    capfd.readouterr()
    for args, message in cases:
        with pytest.raises(RuntimeError) as info:
            torvex.TorvexEngine(*args)
        assert str(info.value) == message
    assert capfd.readouterr().out == ""


def test_solve_normals_messages(torvex, arrays, second_device, capfd):
    rng = np.random.default_rng(3)
    pc = rng.uniform(-1, 1, (6, 3)).astype(np.float32)
    extra = rng.uniform(-1, 1, (4, 3)).astype(np.float32)
    extra_wn = np.ones(4, np.float32)
    on = arrays.to_device
    other = second_device
    solved = None  # the checks pass: an engine comes back
    cases = [
        ((on(pc), on(extra, other), on(extra_wn)), {},
         "All input arrays must reside on the same CUDA device."),
        ((on(pc), on(extra), on(extra_wn, other)), {},
         "All input arrays must reside on the same CUDA device."),
        ((on(pc), on(extra), on(extra_wn)), {"pc_wn": on(np.ones(6, np.float32), other)},
         "pc_wn must reside on the same CUDA device as pc."),
        ((on(pc), on(extra), on(extra_wn)), {"pc_wn": on(np.ones(5, np.float32), other)},
         "pc_wn must reside on the same CUDA device as pc."),
        ((on(pc), on(extra), on(extra_wn)), {"pc_wn": on(np.ones(5, np.float32))},
         "pc_wn must have one value per point."),
        ((on(pc), on(extra), on(extra_wn[:3])), {}, "extra_wn must have one value per extra point."),
        ((on(pc), on(extra[:2]), on(extra_wn)), {}, "extra_wn must have one value per extra point."),
        ((on(pc), on(extra), on(extra_wn)), {}, solved),
        ((on(pc), on(extra), on(extra_wn)), {"pc_wn": None, "alpha_extra": 0.7}, solved),
        ((on(pc), on(extra), on(extra_wn), on(np.full(6, 0.25, np.float32))), {},
         solved),
        ((), {"pc": on(pc, other), "extra_points": on(extra, other),
              "extra_wn": on(extra_wn, other)}, solved),
        ((on(pc[:0]), on(extra[:0]), on(extra_wn[:0])), {}, solved),
    ]
    capfd.readouterr()
    for args, kwargs, message in cases:
        if message is solved:
            engine = torvex.TorvexEngine.solve_normals(*args, **kwargs)
            count = (args[0] if args else kwargs["pc"]).shape[0]
            assert arrays.to_numpy(engine.scaled_normals).shape == (count, 3)
            continue
        with pytest.raises(RuntimeError) as info:
            torvex.TorvexEngine.solve_normals(*args, **kwargs)
        assert str(info.value) == message
    assert capfd.readouterr().out == "", "the solver's factory prints nothing"


def test_gradient_members_raise_clear_messages(arrays, triangle_engine, point_engine):
    grad = arrays.to_device(np.ones(5, np.float32))
    with pytest.raises(RuntimeError) as info:
        triangle_engine.grad_scaled_normals(grad)
    assert str(info.value) == ("grad_scaled_normals needs a point-cloud engine: triangle geometry has no "
                               "scaled normals.")
    with pytest.raises(RuntimeError) as info:
        triangle_engine.grad_points(grad_output=grad)
    assert str(info.value) == ("grad_points is computed for point clouds only; the gradient with respect "
                               "to triangle vertices is not implemented.")
    none_yet = ("grad_scaled_normals and grad_points differentiate the last compute call on this engine, "
                "and there was none: call compute(queries) first (or use vjp(queries, grad_output)).")
    for member in (point_engine.grad_scaled_normals, point_engine.grad_points):
        with pytest.raises(RuntimeError) as info:
            member(grad)
        assert str(info.value) == none_yet
    point_engine.compute(arrays.to_device(np.zeros((4, 3), np.float32)))
    for member in (point_engine.grad_scaled_normals, point_engine.grad_points):
        with pytest.raises(RuntimeError) as info:
            member(grad)
        assert str(info.value) == ("grad_output has 5 values, but the last compute call had 4 queries: "
                                   "pass one value per query.")
    with pytest.raises(RuntimeError) as info:
        triangle_engine.scaled_normals
    assert str(info.value) == "Normals are not explicitly stored for triangle based geometry."


def test_queries_on_another_device_than_the_engine_are_rejected(arrays, triangle_engine,
                                                               second_device):
    queries = arrays.to_device(np.zeros((2, 3), np.float32), second_device)
    for call in (triangle_engine.compute, triangle_engine.brute_force):
        with pytest.raises(ValueError) as info:
            call(queries)
        assert str(info.value) == "queries must reside on the same CUDA device as the engine."


# ---- results --------------------------------------------------------------------

QUERIES = np.array([[0.2, 0.2, 0.2], [0.1, 0.3, 0.05], [2.0, 0.0, 0.0], [-0.5, 0.4, 0.3],
                    [0.3, 0.3, 0.3]], np.float32)
# Winding numbers of the tetrahedron from float32 arithmetic: absolute tolerance.
TOLERANCE = 1e-4


def test_results_are_cuda_float32_vectors_that_outlive_the_engine(torvex, arrays, tetra):
    reference = triangle_winding_numbers(tetra["soup"], QUERIES.astype(np.float64))
    assert np.allclose(reference, [1, 1, 0, 0, 1], atol=1e-6)
    devices = [0] + ([1] if arrays.device_count() >= 2 else [])
    for device in devices:
        engine = torvex.TorvexEngine(arrays.to_device(tetra["soup"], device))
        queries = arrays.to_device(QUERIES, device)
        results = [engine.compute(queries), engine.brute_force(queries),
                   engine.compute(queries=queries, beta=-1.0, epsilon=-1.0, stream=0),
                   engine.brute_force(queries=queries, epsilon=-1.0, stream=0)]
        del engine, queries
        gc.collect()
        for result in results:
            assert type(result).__module__ + "." + type(result).__name__ == "nanobind.nb_ndarray"
            assert result.__dlpack_device__() == (2, device)
            info = arrays.describe(result)
            assert info.shape == (len(QUERIES),)
            assert info.dtype == np.float32
            assert info.device == (2, device)
            assert info.strides in (None, (1,))
            assert not info.read_only
            values = arrays.to_numpy(result)
            assert values.dtype == np.float32
            np.testing.assert_allclose(values, reference, atol=TOLERANCE, rtol=0)


def test_query_slices_are_read_from_their_first_row(torvex, arrays, tetra):
    rows = np.vstack([np.full((3, 3), 0.25, np.float32), QUERIES])
    reference = triangle_winding_numbers(tetra["soup"], QUERIES.astype(np.float64))
    engine = torvex.TorvexEngine(arrays.to_device(tetra["soup"]))
    sliced = arrays.to_device(rows[3:])
    for result in (engine.brute_force(sliced), engine.compute(sliced)):
        np.testing.assert_allclose(arrays.to_numpy(result), reference, atol=TOLERANCE, rtol=0)


def test_compute_defaults_pass_through_as_negative_values(arrays, triangle_engine):
    queries = arrays.to_device(QUERIES)
    default = arrays.to_numpy(triangle_engine.compute(queries))
    for beta in (-1.0, -7.5):
        np.testing.assert_array_equal(arrays.to_numpy(triangle_engine.compute(queries, beta)),
                                      default)


def test_an_empty_engine_answers_zero(torvex, arrays, capfd):
    empty_soup = arrays.to_device(np.zeros((0, 3, 3), np.float32))
    empty_rows = np.zeros((0, 3), np.float32)
    engines = [
        torvex.TorvexEngine(empty_soup),
        torvex.TorvexEngine(arrays.to_device(empty_rows),
                            arrays.to_device(np.zeros((0, 3), np.uint32))),
        torvex.TorvexEngine(arrays.to_device(empty_rows), arrays.to_device(empty_rows)),
    ]
    assert capfd.readouterr().out == "CreateFromTriangles!\nCreateFromMesh!\nCreateFromPoints!\n"
    queries = arrays.to_device(QUERIES)
    for engine in engines:
        for result in (engine.brute_force(queries), engine.compute(queries)):
            np.testing.assert_array_equal(arrays.to_numpy(result), np.zeros(len(QUERIES)))
        for none in (engine.compute(arrays.to_device(empty_rows)),
                     engine.brute_force(arrays.to_device(empty_rows))):
            assert arrays.describe(none).shape == (0,)
            assert arrays.to_numpy(none).shape == (0,)


@CPU_ARRAYS
def test_a_failed_allocation_raises_memory_error(torvex, arrays, capfd):
    # Tensors that claim 2^31 elements (within the 32-bit limit) over a few
    # bytes: the engine's buffers cannot all be had, so the factory stops
    # before any stage reads them.
    backing = np.zeros(64, np.float32)
    huge = 1 << 31
    soup = np.lib.stride_tricks.as_strided(backing, (huge, 3, 3), (36, 12, 4))
    rows = np.lib.stride_tricks.as_strided(backing, (huge, 3), (12, 4))
    capfd.readouterr()
    for args, line in (((soup,), "CreateFromTriangles!"), ((rows, rows), "CreateFromPoints!")):
        with pytest.raises(MemoryError) as info:
            torvex.TorvexEngine(*(arrays.to_device(a) for a in args))
        printed = capfd.readouterr()
        assert printed.out == line + "\n"
        assert printed.err.startswith("CUDA Runtime Error: ")
        assert ":2 = out of memory\n" in printed.err
        # The exception carries the first printed line.
        assert printed.err.startswith(str(info.value) + "\n")
