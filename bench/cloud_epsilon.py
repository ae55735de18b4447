"""The point-cloud epsilon default: how close a cloud's winding numbers come to
its mesh's, for smoothing radii that are multiples of the cloud's spacing (the
median distance to the 8th nearest point, as `torvex.Engine` measures it) and
for the extension's fixed 0.004, on the shared meshes scaled to a unit
diagonal and again scaled by 1000. The cloud is each mesh's vertices with
area-weighted vertex normals; the reference is the mesh's brute_force.
Writes bench/results/cloud_epsilon.md.

    python bench/cloud_epsilon.py [--queries 3000]
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))
from results import write_results  # noqa: E402

MULTIPLES = [0.1, 0.25, 0.5, 1.0]
# Distances from the surface of the queries, as fractions of the diagonal.
NEAR = [0.01, 0.003, 0.0003]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    import torvex
    from torvex import _engine

    if not os.path.isdir(MESH_DIR):
        sys.exit(f"mesh folder {MESH_DIR} not found (set TORVEX_MESH_DIR)")
    rng = np.random.default_rng(args.seed)
    columns = [f"{m} x spacing" for m in MULTIPLES] + ["0.004 (fixed)"]
    rows = ["| model, scale | " + " | ".join(columns) + " |", "|" + "---|" * (len(columns) + 1)]
    for name in sorted(f for f in os.listdir(MESH_DIR) if f.endswith(".obj")):
        vertices, faces = torvex.load_mesh(os.path.join(MESH_DIR, name))
        lo, hi = vertices.min(0), vertices.max(0)
        vertices = (vertices - lo) / np.linalg.norm(hi - lo)
        soup = vertices[faces]
        area_normals = 0.5 * np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0])
        normals = np.zeros_like(vertices)
        for k in range(3):
            np.add.at(normals, faces[:, k], area_normals / 3)
        picks = rng.integers(len(faces), size=args.queries)
        centres = soup[picks].mean(1)
        queries = np.concatenate([centres + rng.normal(size=centres.shape) * d for d in NEAR])
        for scale in (1.0, 1000.0):
            mesh = torvex.Engine(vertices * scale, faces)
            exact = mesh.brute_force(queries * scale, progress=False).astype(np.float64)
            spacing = _engine.cloud_epsilon(vertices * scale) / _engine.EPSILON_SPACINGS
            cloud = torvex.Engine(vertices * scale, normals=normals * scale ** 2)
            cells = []
            for epsilon in [m * spacing for m in MULTIPLES] + [0.004]:
                w = cloud.brute_force(queries * scale, epsilon, progress=False).astype(np.float64)
                error = np.abs(w - exact)
                nearest = w[-args.queries:]
                cells.append(f"{error.mean():.3f} [{nearest.min():.2f}, {nearest.max():.2f}]")
            row = f"| {name} x{scale:g} | " + " | ".join(cells) + " |"
            print(row, flush=True)
            rows.append(row)
    note = (f"Mean |cloud - mesh| winding number over {3 * args.queries} queries ({args.queries} each at "
            f"{', '.join(f'{d:g}' for d in NEAR)} of the diagonal from the surface), and in brackets the range of "
            f"the cloud's values at the nearest ones; the package's default is {_engine.EPSILON_SPACINGS} x "
            "spacing.")
    write_results("cloud_epsilon.md", "Point-cloud epsilon: multiples of the spacing against the fixed 0.004",
                  note, rows)


if __name__ == "__main__":
    main()
