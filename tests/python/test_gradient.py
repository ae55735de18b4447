"""Derivatives of the field: the query gradient (exact and through the tree),
the point cloud's backward of compute (vjp, grad_scaled_normals, grad_points),
the normal solver and the orientation, checked against float64 sums and
central differences computed here."""

import numpy as np
import pytest

from reference import point_winding_numbers, triangle_winding_numbers


# ---- geometry made here -------------------------------------------------------

def torus_soup(n_major=24, n_minor=12, major=1.0, minor=0.35):
    """A closed torus, counter-clockwise seen from outside (soup (T, 3, 3))."""
    u = np.linspace(0, 2 * np.pi, n_major, endpoint=False)
    v = np.linspace(0, 2 * np.pi, n_minor, endpoint=False)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    pts = np.stack([(major + minor * np.cos(vv)) * np.cos(uu), (major + minor * np.cos(vv)) * np.sin(uu),
                    minor * np.sin(vv)], -1)
    tris = []
    for i in range(n_major):
        for j in range(n_minor):
            a, b = pts[i, j], pts[(i + 1) % n_major, j]
            c, d = pts[(i + 1) % n_major, (j + 1) % n_minor], pts[i, (j + 1) % n_minor]
            tris += [[a, b, c], [a, c, d]]
    return np.asarray(tris, np.float32)


def open_patch(count, seed=1):
    """An open, non-symmetric, wavy patch of `count` triangles."""
    rng = np.random.default_rng(seed)
    base = rng.uniform(-1, 1, (count, 1, 3)) * [1.0, 0.7, 0.1]
    soup = base + rng.normal(0, 0.15, (count, 3, 3))
    return soup.astype(np.float32)


def ellipsoid_cloud(count, seed=2, axes=(1.0, 0.7, 0.5)):
    """Points on an ellipsoid with outward area-scaled normals."""
    rng = np.random.default_rng(seed)
    d = rng.normal(size=(count, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    a = np.asarray(axes)
    points = d * a
    normals = points / (a * a)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    # area per point: the ellipsoid's area (Thomsen's approximation) shared out
    p = 1.6075
    area = 4 * np.pi * (((a[0] * a[1]) ** p + (a[0] * a[2]) ** p + (a[1] * a[2]) ** p) / 3) ** (1 / p)
    return points.astype(np.float32), (normals * area / count).astype(np.float32)


def random_cloud(count, seed=3):
    """An open, non-symmetric cloud with scaled normals of random directions."""
    rng = np.random.default_rng(seed)
    points = rng.uniform(-1, 1, (count, 3)) * [1.0, 0.6, 0.8]
    normals = rng.normal(size=(count, 3)) * 0.02
    return points.astype(np.float32), normals.astype(np.float32)


def far_queries(elements, count, gap, seed=4):
    """Queries in the box around `elements` (rows of points) at least `gap` from every one."""
    rng = np.random.default_rng(seed)
    flat = elements.reshape(-1, 3).astype(np.float64)
    lo, hi = flat.min(0) - 0.5, flat.max(0) + 0.5
    out = []
    while len(out) < count:
        q = rng.uniform(lo, hi, (4 * count, 3))
        dist = np.min(np.linalg.norm(q[:, None, :] - flat[None, ::max(1, len(flat) // 2000)], axis=2), axis=1)
        out.extend(q[dist >= gap])
    return np.asarray(out[:count], np.float32)


def reference_field(kind, geometry, epsilon):
    if kind == "triangles":
        return lambda q: triangle_winding_numbers(geometry, q)
    points, normals = geometry
    return lambda q: point_winding_numbers(points, normals, q, epsilon)


def central_difference(field, queries, h):
    """float64 central differences of a float64 field at the queries."""
    q = queries.astype(np.float64)
    columns = []
    for k in range(3):
        step = np.zeros(3)
        step[k] = h
        columns.append((field(q + step) - field(q - step)) / (2 * h))
    return np.stack(columns, 1)


def engine_of(torvex, arrays, kind, geometry):
    if kind == "triangles":
        return torvex.TorvexEngine(arrays.to_device(geometry))
    points, normals = geometry
    return torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))


GEOMETRY = {
    "closed torus": ("triangles", lambda: torus_soup()),
    "open patch of 7": ("triangles", lambda: open_patch(7)),
    "open patch of 1000": ("triangles", lambda: open_patch(1000)),
    "ellipsoid cloud of 33": ("points", lambda: ellipsoid_cloud(33)),
    "ellipsoid cloud of 3000": ("points", lambda: ellipsoid_cloud(3000)),
    "random cloud of 1": ("points", lambda: random_cloud(1)),
    "random cloud of 64": ("points", lambda: random_cloud(64)),
}


def relative_rows(got, want):
    """|got - want| / |want| row by row."""
    return np.linalg.norm(got - want, axis=1) / np.linalg.norm(want, axis=1)


# ---- the query gradient -------------------------------------------------------

@pytest.mark.parametrize("name", list(GEOMETRY))
@pytest.mark.parametrize("epsilon", [1e-4, 2.5])
def test_brute_force_gradient_matches_float64_central_differences(torvex, arrays, name, epsilon):
    kind, make = GEOMETRY[name]
    if kind == "triangles" and epsilon != 1e-4:
        pytest.skip("epsilon smooths point clouds only")
    geometry = make()
    elements = geometry if kind == "triangles" else geometry[0]
    # Away from the elements, and for the smoothed case with every point
    # between t = 0.1 and t = 2 of every query (no branch change under the step).
    queries = far_queries(elements, 61, 0.1 if epsilon < 0.5 else 0.3)
    engine = engine_of(torvex, arrays, kind, geometry)
    got = arrays.to_numpy(engine.brute_force_gradient(arrays.to_device(queries), epsilon))
    want = central_difference(reference_field(kind, geometry, epsilon), queries, 1e-5)
    if kind == "points" and epsilon > 0.5:
        flat = geometry[0].astype(np.float64)
        t = np.linalg.norm(queries[:, None].astype(np.float64) - flat[None], axis=2) / np.float32(epsilon)
        assert ((t > 0.1) & (t < 2)).all(), "the case is meant to stay inside the smoothed branch"
    scale = np.abs(want).max()
    # float32 sums of float32 terms: a few units of 2^-24 of the largest term
    assert np.abs(got - want).max() <= 2e-4 * scale + 1e-6, (np.abs(got - want).max(), scale)
    # Row by row where the gradient is not rounding noise (it is all noise
    # around the closed torus, whose field is constant off the surface).
    sizable = np.linalg.norm(want, axis=1) > 1e-4
    if sizable.any():
        assert np.median(relative_rows(got[sizable], want[sizable])) <= 1e-4


@pytest.mark.parametrize("name", [n for n in GEOMETRY if "1000" in n or "3000" in n])
def test_tree_gradient_is_within_1e3_of_the_exact_sum_away_from_the_surface(torvex, arrays, name):
    kind, make = GEOMETRY[name]
    geometry = make()
    elements = geometry if kind == "triangles" else geometry[0]
    queries = far_queries(elements, 400, 0.1)
    engine = engine_of(torvex, arrays, kind, geometry)
    q = arrays.to_device(queries)
    exact = arrays.to_numpy(engine.brute_force_gradient(q))
    # Errors against the size of the sum's terms: around a closed surface the
    # field is nearly constant and its gradient nearly 0 (the terms cancel), so
    # an error relative to each row's own size would measure that cancellation.
    # The open patch: the gradients' RMS over the queries; the closed cloud:
    # the sum over the points of |n| / (4 pi r^3), the size of each term.
    if kind == "triangles":
        scale = np.sqrt(np.mean(np.sum(exact * exact, axis=1)))
    else:
        r = np.linalg.norm(geometry[0][None].astype(np.float64) - queries[:, None], axis=2)
        scale = (np.linalg.norm(geometry[1], axis=1)[None] / (4 * np.pi * r ** 3)).sum(axis=1)
    # Measured medians at beta 2, 4, 8: patch 2e-4 and below, cloud 1.6e-3, 2e-4.
    ladder = ((None, 1e-3, 3e-2), (4.0, 1e-4, 3e-3), (8.0, 1e-5, 3e-4)) if kind == "triangles" else \
        ((None, 3e-3, 3e-2), (4.0, 5e-4, 5e-3), (8.0, 2e-4, 2e-3))
    previous = None
    for beta, median, largest in ladder:
        tree = arrays.to_numpy(engine.gradient(q) if beta is None else engine.gradient(q, beta))
        error = np.linalg.norm(tree - exact, axis=1) / scale
        assert np.median(error) <= median and error.max() <= largest, (beta, np.median(error), error.max())
        # a larger beta is more precise
        assert previous is None or np.median(error) <= previous
        previous = np.median(error)


def test_gradient_of_a_closed_surface_vanishes_far_inside_and_outside_on_average(torvex, arrays):
    # w is constant (1 inside, 0 outside) for a closed surface: its gradient
    # is only the rounding of the sums there.
    soup = torus_soup(48, 24)
    engine = torvex.TorvexEngine(arrays.to_device(soup))
    inside = np.array([[1.0, 0.0, 0.0], [0.0, -1.0, 0.05], [-0.7071, 0.7071, -0.1]], np.float32)
    outside = np.array([[0.0, 0.0, 0.0], [3.0, 1.0, 2.0], [0.0, 0.0, 1.5]], np.float32)
    for points in (inside, outside):
        g = arrays.to_numpy(engine.brute_force_gradient(arrays.to_device(points)))
        assert np.abs(g).max() <= 1e-4


def test_gradient_shapes_defaults_and_empty_inputs(torvex, arrays):
    points, normals = random_cloud(40)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    q = arrays.to_device(far_queries(points, 9, 0.05))
    a = arrays.to_numpy(engine.gradient(q))
    assert a.shape == (9, 3) and a.dtype == np.float32
    assert np.array_equal(a, arrays.to_numpy(engine.gradient(q, -1.0, -1.0, 0)))
    assert np.array_equal(a, arrays.to_numpy(engine.gradient(queries=q, beta=-3.0, epsilon=-2.0)))
    assert arrays.to_numpy(engine.gradient(arrays.to_device(np.zeros((0, 3), np.float32)))).shape == (0, 3)
    empty = torvex.TorvexEngine(arrays.to_device(np.zeros((0, 3), np.float32)),
                                arrays.to_device(np.zeros((0, 3), np.float32)))
    assert np.array_equal(arrays.to_numpy(empty.gradient(q)), np.zeros((9, 3), np.float32))
    assert np.array_equal(arrays.to_numpy(empty.brute_force_gradient(q)), np.zeros((9, 3), np.float32))


# ---- the backward of compute ---------------------------------------------------

def float64_vjp(points, normals, queries, g, epsilon, h=1e-6):
    """float64 (grad_points, grad_normals, grad_queries) of L = sum_q g_q w(q):
    normals by linearity (the field of each point with unit normals), points and
    queries by central differences."""
    p64, n64, q64 = (a.astype(np.float64) for a in (points, normals, queries))
    grad_normals = np.zeros_like(p64)
    grad_points = np.zeros_like(p64)
    for i in range(len(p64)):
        for k in range(3):
            unit = np.zeros((1, 3))
            unit[0, k] = 1.0
            grad_normals[i, k] = g @ point_winding_numbers(p64[i:i + 1], unit, q64, epsilon)
            step = np.zeros((1, 3))
            step[0, k] = h
            plus = point_winding_numbers(p64[i:i + 1] + step, n64[i:i + 1], q64, epsilon)
            minus = point_winding_numbers(p64[i:i + 1] - step, n64[i:i + 1], q64, epsilon)
            grad_points[i, k] = g @ (plus - minus) / (2 * h)
    grad_queries = central_difference(lambda q: point_winding_numbers(p64, n64, q, epsilon), q64, h) * g[:, None]
    return grad_points, grad_normals, grad_queries


@pytest.mark.parametrize("count, queries, epsilon", [(1, 5, 1e-4), (7, 31, 1e-4), (33, 32, 2.5), (64, 33, 1e-4)])
def test_brute_force_vjp_matches_float64(torvex, arrays, count, queries, epsilon):
    points, normals = random_cloud(count, seed=count)
    q = far_queries(points, queries, 0.15 if epsilon < 0.5 else 0.3, seed=queries)
    if epsilon > 0.5:
        t = np.linalg.norm(q[:, None].astype(np.float64) - points[None], axis=2) / np.float32(epsilon)
        assert ((t > 0.1) & (t < 2)).all()
    g = np.random.default_rng(5).normal(size=queries).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    got = [arrays.to_numpy(a) for a in engine.brute_force_vjp(arrays.to_device(q), arrays.to_device(g), epsilon)]
    want = float64_vjp(points, normals, q, g.astype(np.float64), np.float32(epsilon))
    for name, a, b in zip(("grad_points", "grad_normals", "grad_queries"), got, want):
        assert a.shape == b.shape and a.dtype == np.float32
        assert np.abs(a - b).max() <= 1e-4 * np.abs(b).max() + 1e-7, name


# Epsilon: the default (plain dipoles beyond 0.02), and smoothing radii for
# which most near pairs are smoothed, from the constant core (t < 0.1) through
# the series (t < 1) to the tail (t < 2) of the regularisation.
@pytest.mark.parametrize("make, epsilon", [(lambda: ellipsoid_cloud(3000), -1.0),
                                           (lambda: random_cloud(2000), -1.0),
                                           (lambda: ellipsoid_cloud(3000), 0.05),
                                           (lambda: random_cloud(2000), 0.3)])
def test_tree_vjp_follows_the_exact_sums(torvex, arrays, make, epsilon):
    points, normals = make()
    q = far_queries(points, 2500, 0.02)
    if epsilon > 0:
        t = np.linalg.norm(q[:, None].astype(np.float64) - points[None], axis=2) / epsilon
        assert np.sum(t < 0.1) > 0 or epsilon < 0.1
        assert np.sum((t > 0.1) & (t < 1)) > 100 and np.sum((t > 1) & (t < 2)) > 100
    g = np.random.default_rng(6).normal(size=len(q)).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    qd, gd = arrays.to_device(q), arrays.to_device(g)
    exact = [arrays.to_numpy(a) for a in engine.brute_force_vjp(qd, gd, epsilon)]
    # Row errors against the RMS of the exact rows (see the gradient's test);
    # at the default beta the trees over the queries are about as accurate as
    # compute, and they converge to the exact sums as beta grows.
    for beta, median in ((-1.0, 5e-3), (4.0, 2e-4)):
        tree = [arrays.to_numpy(a) for a in engine.vjp(qd, gd, beta, epsilon)]
        for name, a, b in zip(("grad_points", "grad_normals", "grad_queries"), tree, exact):
            rms = np.sqrt(np.mean(np.sum(b * b, axis=1)))
            error = np.linalg.norm(a - b, axis=1) / rms
            assert np.median(error) <= median and np.quantile(error, 0.99) <= 20 * median, \
                (name, beta, np.median(error), np.quantile(error, 0.99))


def test_adjoint_identity(torvex, arrays):
    # <A n, g> = <n, A^T g>: A n is brute_force (w is linear in the normals),
    # A^T g the exact grad_scaled_normals; both sides summed in float64.
    points, normals = random_cloud(500, seed=9)
    q = far_queries(points, 700, 0.01, seed=9)
    g = np.random.default_rng(10).normal(size=len(q)).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    qd = arrays.to_device(q)
    w = arrays.to_numpy(engine.brute_force(qd)).astype(np.float64)
    _, grad_normals, _ = engine.brute_force_vjp(qd, arrays.to_device(g))
    left = w @ g.astype(np.float64)
    right = np.sum(normals.astype(np.float64) * arrays.to_numpy(grad_normals))
    bound = np.abs(w) @ np.abs(g.astype(np.float64))
    assert abs(left - right) <= 1e-6 * bound, (left, right)
    # Through the trees the two sides agree to the trees' accuracy.
    w_tree = arrays.to_numpy(engine.compute(qd)).astype(np.float64)
    _, tree_normals, _ = engine.vjp(qd, arrays.to_device(g))
    right_tree = np.sum(normals.astype(np.float64) * arrays.to_numpy(tree_normals))
    assert abs(w_tree @ g - right_tree) <= 1e-3 * bound


def test_declared_members_differentiate_the_last_compute_call(torvex, arrays):
    points, normals = ellipsoid_cloud(800)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    first = far_queries(points, 50, 0.05, seed=1)
    second = far_queries(points, 70, 0.05, seed=2)
    engine.compute(arrays.to_device(first), 3.0)
    engine.compute(arrays.to_device(second), 2.5, 0.01)
    g = np.linspace(-1, 1, 70).astype(np.float32)
    gd = arrays.to_device(g)
    want_points, want_normals, _ = engine.vjp(arrays.to_device(second), gd, 2.5, 0.01)
    assert np.array_equal(arrays.to_numpy(engine.grad_scaled_normals(gd)), arrays.to_numpy(want_normals))
    assert np.array_equal(arrays.to_numpy(engine.grad_points(grad_output=gd)), arrays.to_numpy(want_points))
    with pytest.raises(RuntimeError, match="the last compute call had 70 queries"):
        engine.grad_points(arrays.to_device(np.ones(50, np.float32)))


def test_vjp_argument_checks(torvex, arrays):
    points, normals = random_cloud(10)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    q = arrays.to_device(np.zeros((4, 3), np.float32))
    with pytest.raises(RuntimeError, match="^grad_output must have one value per query: got 3 values for 4 queries.$"):
        engine.vjp(q, arrays.to_device(np.ones(3, np.float32)))
    soup = torvex.TorvexEngine(arrays.to_device(open_patch(3)))
    with pytest.raises(RuntimeError, match="^vjp is implemented for point clouds only, not for triangle geometry.$"):
        soup.vjp(q, arrays.to_device(np.ones(4, np.float32)))
    empty = [arrays.to_numpy(a) for a in engine.vjp(arrays.to_device(np.zeros((0, 3), np.float32)),
                                                     arrays.to_device(np.zeros(0, np.float32)))]
    assert [a.shape for a in empty] == [(10, 3), (10, 3), (0, 3)]
    assert not empty[0].any() and not empty[1].any()


# ---- the normal solver ----------------------------------------------------------

def box_shell(points, count, seed=11, pad=0.3):
    """`count` points on the faces of the box around `points` grown by `pad`."""
    rng = np.random.default_rng(seed)
    lo, hi = points.min(0) - pad, points.max(0) + pad
    x = rng.uniform(lo, hi, (count, 3))
    axis = rng.integers(0, 3, count)
    side = rng.integers(0, 2, count)
    x[np.arange(count), axis] = np.where(side == 0, lo[axis], hi[axis])
    return x.astype(np.float32)


@pytest.mark.parametrize("count", [200, 1500])
def test_solve_normals_orients_an_ellipsoid(torvex, arrays, count):
    points, true_normals = ellipsoid_cloud(count, seed=count)
    extra = box_shell(points, 100)
    solved = torvex.TorvexEngine.solve_normals(arrays.to_device(points), arrays.to_device(extra),
                                               arrays.to_device(np.zeros(len(extra), np.float32)))
    normals = arrays.to_numpy(solved.scaled_normals)
    assert np.mean(np.sum(normals * true_normals, axis=1) > 0) >= 0.99
    inside = (np.random.default_rng(1).uniform(-1, 1, (300, 3)) * [0.5, 0.35, 0.25]).astype(np.float32)
    outside = box_shell(points, 300, seed=2, pad=0.6)
    assert np.mean(arrays.to_numpy(solved.compute(arrays.to_device(inside))) > 0.5) >= 0.99
    assert np.mean(arrays.to_numpy(solved.compute(arrays.to_device(outside))) < 0.5) >= 0.99


def test_solve_normals_converges_through_the_trees(torvex, arrays):
    # N (N + K) beyond 2^26: compute and vjp's trees as the operator and its
    # adjoint (not exact transposes of each other); then an open cap of it.
    points, true_normals = ellipsoid_cloud(8200, seed=5, axes=(1.0, 0.6, 0.45))
    extra = box_shell(points, 300)
    assert len(points) * (len(points) + len(extra)) > 2 ** 26
    solved = torvex.TorvexEngine.solve_normals(arrays.to_device(points), arrays.to_device(extra),
                                               arrays.to_device(np.zeros(len(extra), np.float32)))
    normals = arrays.to_numpy(solved.scaled_normals)
    assert np.mean(np.sum(normals * true_normals, axis=1) > 0) >= 0.99
    w = arrays.to_numpy(solved.compute(arrays.to_device(points)))
    assert abs(np.median(w) - 0.5) < 0.05
    # a cap cut off the ellipsoid: open, the targets 0.5 on it all the same
    cap = np.ascontiguousarray(points[points[:, 0] < 0.6][::4])
    solved = torvex.TorvexEngine.solve_normals(arrays.to_device(cap), arrays.to_device(extra),
                                               arrays.to_device(np.zeros(len(extra), np.float32)))
    assert np.all(np.isfinite(arrays.to_numpy(solved.scaled_normals)))


def surface_samples(vertices, faces, count, seed):
    """`count` points uniform on a mesh's surface and their faces' unit normals."""
    rng = np.random.default_rng(seed)
    a, b, c = (vertices[faces[:, k]].astype(np.float64) for k in range(3))
    cross = np.cross(b - a, c - a)
    area = np.linalg.norm(cross, axis=1)
    face = rng.choice(len(faces), count, p=area / area.sum())
    u, v = rng.uniform(size=(2, count, 1))
    flip = (u + v) > 1
    u, v = np.where(flip, 1 - u, u), np.where(flip, 1 - v, v)
    points = a[face] + u * (b[face] - a[face]) + v * (c[face] - a[face])
    return points.astype(np.float32), cross[face] / area[face, None]


def test_solve_normals_converges_on_a_model_with_thin_parts(torvex, arrays, mesh_dir):
    # The cow's ears and horns are about one sample spacing thick at 9000
    # points: without its block preconditioner the solver stalled above the
    # tolerance for hundreds of iterations there (exact sums or trees).
    from torvex.io import load_mesh

    vertices, faces = load_mesh(str(mesh_dir / "cow.obj"))
    points, true_normals = surface_samples(vertices, faces, 9000, seed=3)
    extra = box_shell(points, 300, pad=0.1 * float(np.ptp(points, axis=0).max()))
    assert len(points) * (len(points) + len(extra)) > 2 ** 26  # the trees
    solved = torvex.TorvexEngine.solve_normals(arrays.to_device(points), arrays.to_device(extra),
                                               arrays.to_device(np.zeros(len(extra), np.float32)))
    normals = arrays.to_numpy(solved.scaled_normals)
    assert np.mean(np.sum(normals * true_normals, axis=1) > 0) >= 0.97


def test_solve_normals_raises_when_it_cannot_converge(torvex, arrays, capfd):
    points, _ = ellipsoid_cloud(100)
    extra = box_shell(points, 20)
    targets = np.zeros(len(extra), np.float32)
    targets[3] = np.nan
    with pytest.raises(RuntimeError, match=r"^solve_normals did not converge: .*not finite\.$"):
        torvex.TorvexEngine.solve_normals(arrays.to_device(points), arrays.to_device(extra),
                                          arrays.to_device(targets))


# ---- orientation -------------------------------------------------------------------

@pytest.mark.parametrize("given", [False, True])
def test_orient_normals_on_an_ellipsoid_and_a_torus(given):
    import torvex

    rng = np.random.default_rng(12)
    for shape in ("ellipsoid", "torus"):
        if shape == "ellipsoid":
            points, scaled = ellipsoid_cloud(4000)
            truth = scaled / np.linalg.norm(scaled, axis=1, keepdims=True)
        else:
            u, v = rng.uniform(0, 2 * np.pi, (2, 6000))
            ring = np.stack([np.cos(u), np.sin(u), np.zeros_like(u)], 1)
            truth = ring * np.cos(v)[:, None] + np.array([0, 0, 1.0]) * np.sin(v)[:, None]
            points = ring + 0.35 * truth
        signs = rng.choice([-1.0, 1.0], (len(points), 1))
        unit, scaled = torvex.orient_normals(points, truth * signs if given else None)
        assert unit.shape == scaled.shape == (len(points), 3)
        assert np.allclose(np.linalg.norm(unit, axis=1), 1.0)
        share = np.mean(np.sum(unit * truth, axis=1) > 0)
        assert share >= 0.99, (shape, share)
        # the scaled normals carry areas: their lengths sum to about the surface's area
        area = np.sum(np.linalg.norm(scaled, axis=1))
        expected = 4 * np.pi ** 2 * 0.35 if shape == "torus" else None
        if expected is not None:
            assert 0.7 * expected <= area <= 1.3 * expected


def torus_cloud(count, rng, major=1.0, minor=0.35):
    """Points on a torus about the z axis and their outward unit normals."""
    u, v = rng.uniform(0, 2 * np.pi, (2, count))
    ring = np.stack([np.cos(u), np.sin(u), np.zeros_like(u)], 1)
    truth = ring * np.cos(v)[:, None] + np.array([0, 0, 1.0]) * np.sin(v)[:, None]
    return major * ring + minor * truth, truth


@pytest.mark.parametrize("shape", ["ellipsoid", "torus"])
@pytest.mark.parametrize("noise", [0.0, 0.01, 0.02])
def test_orient_normals_directions_beat_the_local_planes(shape, noise):
    """The returned directions come from the oriented field's gradient: closer
    to the true normals than the PCA lines they started from, clean or noisy
    (Gaussian noise of `noise` on every coordinate), and the cloud they make
    puts queries clear of the surface on the right side."""
    import torvex

    rng = np.random.default_rng(21)
    if shape == "ellipsoid":
        points, scaled = ellipsoid_cloud(6000)
        points = points.astype(np.float64)
        truth = scaled / np.linalg.norm(scaled, axis=1, keepdims=True)
    else:
        points, truth = torus_cloud(6000, rng)
    points = points + rng.normal(0.0, noise, points.shape)
    lines = torvex.pca_normals(points)
    unit, scaled = torvex.orient_normals(points, lines * rng.choice([-1.0, 1.0], (len(points), 1)))
    assert np.allclose(np.linalg.norm(unit, axis=1), 1.0)
    assert np.mean(np.sum(unit * truth, axis=1) > 0) >= 0.995

    def median_angle(directions):
        return np.median(np.degrees(np.arccos(np.clip(np.abs(np.sum(directions * truth, axis=1)), 0.0, 1.0))))

    assert median_angle(unit) < 0.9 * median_angle(lines), (median_angle(unit), median_angle(lines))
    # queries at least 0.1 from the clean surface: inside exactly where the shape's own test says
    q = rng.uniform(-1.5, 1.5, (6000, 3))
    if shape == "ellipsoid":
        level = np.linalg.norm(q / np.array([1.0, 0.7, 0.5]), axis=1)
        q, inside = q[np.abs(level - 1.0) > 0.2], level[np.abs(level - 1.0) > 0.2] < 1.0
    else:
        tube = np.hypot(np.hypot(q[:, 0], q[:, 1]) - 1.0, q[:, 2])
        q, inside = q[np.abs(tube - 0.35) > 0.1], tube[np.abs(tube - 0.35) > 0.1] < 0.35
    w = torvex.Engine(points, normals=scaled).compute(q, progress=False)
    assert np.mean((w > 0.5) == inside) >= 0.995


def test_orient_normals_sweeps_end_when_a_few_points_swap_back_and_forth():
    """All signs are set at once, so on this noisy torus five points swap signs
    for ever: the sweeps end once the signs repeat those of two sweeps
    before, so allowing one more sweep changes nothing; early on it does."""
    import torvex

    rng = np.random.default_rng(5)
    points, _ = torus_cloud(10000, rng)
    points = points + rng.normal(0.0, 0.07, points.shape)
    scaled = {k: torvex.orient_normals(points, max_sweeps=k)[1] for k in (2, 3, 60, 61)}
    assert not np.array_equal(scaled[2], scaled[3]), "the cloud settles too soon to show anything"
    assert np.array_equal(scaled[60], scaled[61])


# ---- the package -------------------------------------------------------------------

def torvex_arrays_device(a):
    from torvex import torvex_arrays

    return torvex_arrays.to_device(np.ascontiguousarray(a, dtype=np.float32))


def to_host(a):
    from torvex import torvex_arrays

    return torvex_arrays.to_numpy(a)


def test_package_engine_gradient_and_vjp_keep_shapes_and_kinds():
    import torvex

    points, normals = random_cloud(50)
    engine = torvex.Engine(points.astype(np.float64), normals=normals)
    queries = far_queries(points, 24, 0.05).reshape(2, 4, 3, 3)
    g = engine.gradient(queries)
    assert g.shape == (2, 4, 3, 3) and g.dtype == np.float32
    flat = torvex_arrays_device(queries.reshape(-1, 3))
    epsilon = engine.epsilon
    assert np.array_equal(g.reshape(-1, 3), to_host(engine.raw.gradient(flat, -1.0, epsilon)))
    assert np.array_equal(engine.brute_force_gradient(queries).reshape(-1, 3),
                          to_host(engine.raw.brute_force_gradient(flat, epsilon)))
    gp, gn, gq = engine.vjp(queries, np.ones((2, 4, 3)))
    assert gp.shape == gn.shape == (50, 3) and gq.shape == (2, 4, 3, 3)
    assert np.allclose(gq, g, rtol=1e-6, atol=1e-7), "with g = 1 the query part is the gradient"
    assert np.array_equal(engine.scaled_normals, normals)
    with pytest.raises(ValueError, match="one value per point"):
        engine.vjp(queries, np.ones(5))
    with pytest.raises(TypeError, match="triangles"):
        torvex.Engine(open_patch(3)).vjp(queries, np.ones((2, 4, 3)))


# ---- the framework layers ------------------------------------------------------------

def _cloud_and_queries():
    points, normals = random_cloud(20, seed=21)
    queries = far_queries(points, 6, 0.2, seed=22)
    return points.astype(np.float64), normals.astype(np.float64), queries.astype(np.float64)


JAX_CHECKS = """
import jax
import numpy as np
from jax.test_util import check_grads

import torvex
import torvex.jax as tj
from reference import point_winding_numbers
from test_gradient import _cloud_and_queries

jax.config.update("jax_enable_x64", True)
points, normals, queries = _cloud_and_queries()
f = lambda p, n, q: tj.winding_number(p, n, q, epsilon=0.01, exact=True)
w = f(points, normals, queries)
assert w.dtype == jax.numpy.float64 and w.shape == (6,)
assert np.allclose(w, point_winding_numbers(points, normals, queries, np.float32(0.01)), atol=1e-6)
# float32 inside: central differences of step 1e-3, errors of about 1e-6 / 1e-3
check_grads(f, (points, normals, queries), order=1, modes=["rev"], eps=1e-3, atol=2e-3, rtol=2e-3)
loss = jax.jit(lambda q: (tj.winding_number(points, normals, q, epsilon=0.01) ** 2).sum())
grad = jax.grad(loss)(queries)
engine = torvex.Engine(points, normals=normals)
w32 = engine.compute(queries, epsilon=0.01)
want = engine.vjp(queries, 2 * w32, epsilon=0.01)[2]
assert np.allclose(grad, want, rtol=1e-5, atol=1e-8)
print("checked")
"""


def test_jax_custom_vjp_against_the_brute_force():
    # In a process of its own: JAX starts threads, and other tests fork.
    pytest.importorskip("jax")
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", JAX_CHECKS], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0 and "checked" in run.stdout, run.stderr[-3000:]


def test_torch_autograd_function_against_the_brute_force():
    torch = pytest.importorskip("torch", reason="PyTorch is not installed (its wheel is too large for CI)")
    import torvex.torch as tt

    points, normals, queries = (torch.tensor(a, requires_grad=True) for a in _cloud_and_queries())
    f = lambda p, n, q: tt.winding_number(p, n, q, exact=True)  # noqa: E731
    assert torch.autograd.gradcheck(f, (points, normals, queries), eps=1e-3, atol=2e-3, rtol=2e-3)
    w = tt.winding_number(points, normals, queries)
    w.sum().backward()
    assert points.grad.shape == normals.grad.shape == (20, 3) and queries.grad.shape == (6, 3)


# ---- the command line ------------------------------------------------------------------

def test_command_line_normals_orients_an_unoriented_cloud(tmp_path, capsys):
    import torvex
    from torvex import cli

    points, scaled = ellipsoid_cloud(3000, seed=31)
    truth = scaled / np.linalg.norm(scaled, axis=1, keepdims=True)
    cloud = tmp_path / "cloud.xyz"
    np.savetxt(cloud, points)
    out = tmp_path / "oriented.ply"
    assert cli.main(["normals", str(cloud), "--out", str(out), "--no-progress"]) == 0
    assert "3,000 points oriented" in capsys.readouterr().out
    read, normals = torvex.load_points(out)
    np.testing.assert_allclose(read, points, atol=1e-6)
    assert np.mean(np.sum(normals * truth, axis=1) > 0) >= 0.99
    # the slice command reads the result as an oriented cloud, and refuses the unoriented one
    assert cli.main(["slice", str(out), "--out", str(tmp_path / "s.png"), "--queries", "500",
                     "--sample", "100", "--no-progress"]) == 0
    assert cli.main(["slice", str(cloud), "--out", str(tmp_path / "s.png"), "--no-progress"]) == 2
    assert "its points have no normals; orient them first with `torvex normals" in capsys.readouterr().err
    for argv, message in ((["normals", str(cloud), "--out", str(tmp_path / "o.txt")], "writes .ply files"),
                          (["normals", str(tmp_path / "none.xyz")], "no such file")):
        assert cli.main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and message in err, err
