"""The picture of a slice: winding numbers in world units, with the 0.5 level
and the model's own cross-section on top."""

import numpy as np

AXES = "xyz"


def slice_points(lo, hi, axis, position, resolution):
    """Points of the plane `axis` = `position` over the box (lo, hi):
    `resolution` points along the longer of its two sides. Returns the points
    (rows, columns, 3), rows going up the second in-plane axis, and the extent
    (u0, u1, v0, v1) of the two in-plane axes."""
    u, v = [k for k in range(3) if k != axis]
    width, height = hi[u] - lo[u], hi[v] - lo[v]
    columns = resolution if width >= height else max(2, int(round(resolution * width / height)))
    rows = resolution if height >= width else max(2, int(round(resolution * height / width)))
    us = np.linspace(lo[u], hi[u], columns)
    vs = np.linspace(lo[v], hi[v], rows)
    points = np.empty((rows, columns, 3))
    points[..., u] = us[None, :]
    points[..., v] = vs[:, None]
    points[..., axis] = position
    return points, (lo[u], hi[u], lo[v], hi[v])


def mesh_section(vertices, faces, axis, position):
    """Segments (S, 2, 2) where the plane `axis` = `position` cuts the
    triangles, in the plane's two coordinates."""
    import trimesh

    normal = np.zeros(3)
    normal[axis] = 1.0
    origin = np.zeros(3)
    origin[axis] = position
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    segments = trimesh.intersections.mesh_plane(mesh, normal, origin)
    keep = [k for k in range(3) if k != axis]
    return np.asarray(segments).reshape(-1, 2, 3)[:, :, keep]


def points_near(points, axis, position, band):
    """The in-plane coordinates of the cloud's points within `band` of the plane."""
    near = np.abs(points[:, axis] - position) <= band
    keep = [k for k in range(3) if k != axis]
    return points[near][:, keep]


def save_slice(path, values, extent, axis, position, model, size=(900, 800), picture="png", segments=None,
               dots=None):
    """Writes the slice `values` (rows, columns; row 0 at the bottom) as a
    picture of `size` (width, height) pixels in the matplotlib format
    `picture` ("png", "jpeg", "svg" or "pdf").

    Colours run from blue (winding number -0.5 and below) through white (0.5,
    the surface of a closed shape) to red (1.5 and above), so outside is pale
    blue and inside pale red; the 0.5 level is drawn dashed in black and the
    model's cross-section (mesh segments or the cloud's nearby points) in green.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure

    dpi = 100
    figure = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi)
    FigureCanvasAgg(figure)
    ax = figure.add_subplot()
    image = ax.imshow(values, origin="lower", extent=extent, cmap="RdBu_r", vmin=-0.5, vmax=1.5,
                      interpolation="nearest")
    rows, columns = values.shape
    if rows >= 2 and columns >= 2 and values.min() < 0.5 < values.max():
        us = np.linspace(extent[0], extent[1], columns)
        vs = np.linspace(extent[2], extent[3], rows)
        ax.contour(us, vs, values, levels=[0.5], colors="black", linewidths=1.2, linestyles="dashed")
    if segments is not None and len(segments):
        ax.add_collection(LineCollection(segments, colors="#00d000", linewidths=1.0))
    if dots is not None and len(dots):
        ax.plot(dots[:, 0], dots[:, 1], ".", color="#00d000", markersize=3)
    u, v = [AXES[k] for k in range(3) if k != axis]
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_xlabel(f"{u} (model units)")
    ax.set_ylabel(f"{v} (model units)")
    ax.set_aspect("equal")
    ax.set_title(f"{model}\nwinding number on the slice {AXES[axis]} = {position:.4g}\n"
                 f"dashed black: 0.5 level, green: the model's cross-section", fontsize=9)
    bar = figure.colorbar(image, ax=ax, shrink=0.85)
    bar.set_label("winding number")
    figure.savefig(path, dpi=dpi, format=picture)
