"""Oriented, area-scaled normals for point clouds whose normals are missing or
have unknown signs."""

import numpy as np

import torvex_module

from . import _convert
from ._engine import device_rows_on_host
from .io import point_areas

# Smoothing radius of the field the signs are read from, in units of the
# cloud's spacing (the square root of the median area per point): measured on
# the shared meshes at 10^4 points, 1 and 2 gave the same shares within 0.1%
# on clean clouds, 0.5 was worse by 1 to 2%, 3 slightly worse with noise.
EPSILON_PER_SPACING = 2.0

# Smoothing radius of the field the returned directions are read from: at
# least the spacing (below it the field between samples is ragged and the
# directions scatter more than a local plane's) and at least three times the
# cloud's thickness (the median spread of the points off their local plane),
# so that noise is averaged over rather than followed; twice the thickness
# followed it too closely on the shared meshes at 10^5 noisy points.
DIRECTION_WIDTH_PER_SPACING = 1.0
DIRECTION_WIDTH_PER_THICKNESS = 3.0


def _local_planes(points, neighbours):
    """Least-variance directions (N, 3) of each point's `neighbours` nearest
    points (itself included) and the RMS distance of those points from their
    plane (N,)."""
    from scipy.spatial import cKDTree

    k = min(neighbours, len(points))
    if k < 3:
        raise ValueError(f"pca_normals needs at least 3 points, got {len(points)}")
    _, index = cKDTree(points).query(points, k=k)
    local = points[index] - points[index].mean(axis=1, keepdims=True)
    covariance = np.einsum("nki,nkj->nij", local, local)
    values, vectors = np.linalg.eigh(covariance)
    return vectors[:, :, 0], np.sqrt(np.maximum(values[:, 0], 0.0) / k)


def pca_normals(points, neighbours=16):
    """Unit normal directions (N, 3) of a cloud, signs arbitrary: the direction of
    least variance of each point's `neighbours` nearest points (itself included)."""
    return _local_planes(np.asarray(points, dtype=np.float64), neighbours)[0]


def orient_normals(points, normals=None, *, neighbours=16, epsilon=None, max_sweeps=100, device=None):
    """Oriented normals of a point cloud: `(unit_normals, scaled_normals)`, both
    (N, 3) float64 NumPy arrays (or arrays of the kind and device of `points`).

    `normals`, when given, are directions whose signs may be wrong (only their
    lines are used); otherwise they are estimated by a local PCA of
    `neighbours` points. The signs are chosen so that the winding-number field
    of the cloud is consistent (close to 1 inside, 0 outside): they start from
    the field of a uniform layer of sources on the points, then each sweep
    sets every sign from the gradient of the field at its point, until none
    changes or a few points only swap back and forth (at most `max_sweeps`;
    see TorvexEngine.orient_normals). The returned directions are then read
    from that oriented field: minus its gradient at each point, smoothed over
    the larger of the spacing and three times the cloud's thickness (noise
    spreads points off their surface; a local plane through few of them
    tilts, the field averages over many). The scaled normals are the unit
    ones times the area each point stands for (`torvex.io.point_areas`),
    ready for `torvex.Engine(points, normals=...)`. `epsilon` is the sweeps'
    smoothing radius (default twice the spacing).
    """
    kind = _convert.kind_of("points", points)
    host = np.asarray(_convert.to_numpy(points, kind) if kind.device is not None
                      else _convert._host("points", points, kind.framework), dtype=np.float64)
    if host.ndim != 2 or host.shape[1] != 3:
        raise ValueError(f"points must have shape (N, 3), got {host.shape}")
    if not np.isfinite(host).all():
        raise ValueError("points holds NaN or infinite values")
    thickness = None
    if normals is None:
        directions, thickness = _local_planes(host, neighbours)
    else:
        nk = _convert.kind_of("normals", normals)
        directions = np.asarray(_convert.to_numpy(normals, nk) if nk.device is not None
                                else _convert._host("normals", normals, nk.framework), dtype=np.float64)
        if directions.shape != host.shape:
            raise ValueError(f"normals must have one row per point: {directions.shape} for {host.shape}")
        lengths = np.linalg.norm(directions, axis=1)
        if not (np.isfinite(lengths).all() and (lengths > 0).all()):
            raise ValueError("normals must be finite and of non-zero length")
        directions = directions / lengths[:, None]
    areas = point_areas(host) if len(host) > 1 else np.ones(len(host))
    spacing = float(np.sqrt(np.median(areas))) if len(host) else 0.0
    if epsilon is None:
        epsilon = EPSILON_PER_SPACING * spacing if len(host) else -1.0
    epsilon = _convert.real_scalar("epsilon", epsilon, -1.0, 0.0, inclusive=False)
    ordinal = kind.device if kind.device is not None else (0 if device is None else int(device))
    on = lambda name, a, want: _convert.floats(name, a, want, ordinal).array  # noqa: E731
    device_points = on("points", host, (None, 3))
    engine = torvex_module.TorvexEngine.orient_normals(device_points, on("normals", directions, (None, 3)),
                                                       on("areas", areas, (None,)), epsilon, int(max_sweeps))
    signed = device_rows_on_host(engine.scaled_normals).astype(np.float64)
    lengths = np.linalg.norm(signed, axis=1, keepdims=True)
    unit = np.divide(signed, lengths, out=np.zeros_like(signed), where=lengths > 0)
    if len(host) >= 3:
        unit = _directions_from_field(engine, device_points, host, unit, spacing, thickness, neighbours)
    scaled = unit * areas[:, None]
    if kind.framework == "numpy":
        return unit, scaled
    return _convert.from_numpy(unit, kind), _convert.from_numpy(scaled, kind)


def _directions_from_field(engine, device_points, host, unit, spacing, thickness, neighbours):
    """The oriented cloud's field rises from 0 outside to 1 inside, so minus its
    gradient at a point is the outward normal averaged over the smoothing
    radius: with noise a far better direction than a local plane fitted to
    few points. Where the gradient vanishes the signed line is kept."""
    if thickness is None:
        thickness = _local_planes(host, neighbours)[1]
    width = max(DIRECTION_WIDTH_PER_SPACING * spacing, DIRECTION_WIDTH_PER_THICKNESS * float(np.median(thickness)))
    if not (np.isfinite(width) and width > 0):
        return unit
    g = device_rows_on_host(engine.gradient(device_points, -1.0, width, 0)).astype(np.float64)
    norm = np.linalg.norm(g, axis=1, keepdims=True)
    usable = (norm[:, 0] > 0) & np.isfinite(norm[:, 0])
    out = unit.copy()
    out[usable] = -g[usable] / norm[usable]
    return out
