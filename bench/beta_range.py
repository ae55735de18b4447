"""The range of beta in which `compute` keeps its accuracy: the largest and the
99th-percentile |compute - brute_force| at a ladder of betas, for the shared
meshes as triangles and as point clouds (triangle centres with area-scaled
normals), at random queries in the box grown by a tenth of its diagonal and
within 1% of the diagonal from the surface. The package refuses betas below
the range (torvex._engine.BETA_RANGE). Writes bench/results/beta_range.md.

    python bench/beta_range.py [--queries 40000]
"""
import argparse
import os
import sys

import numpy as np

from torvex import torvex_arrays
import torvex_module

HERE = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))
sys.path.insert(0, os.path.join(HERE, "..", "src", "python"))
from results import write_results  # noqa: E402

BETAS = [0.3, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.5, 2.0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=40_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    import torvex

    if not os.path.isdir(MESH_DIR):
        sys.exit(f"mesh folder {MESH_DIR} not found (set TORVEX_MESH_DIR)")
    rng = np.random.default_rng(args.seed)
    rows = ["| model | " + " | ".join(f"beta {b}" for b in BETAS) + " |", "|" + "---|" * (len(BETAS) + 1)]
    for name in sorted(f for f in os.listdir(MESH_DIR) if f.endswith(".obj")):
        vertices, faces = torvex.load_mesh(os.path.join(MESH_DIR, name))
        lo, hi = vertices.min(0), vertices.max(0)
        diagonal = float(np.linalg.norm(hi - lo))
        soup = vertices[faces]
        half = args.queries // 2
        centres = soup[rng.integers(len(faces), size=half)].mean(1)
        queries = np.concatenate([rng.uniform(lo - 0.1 * diagonal, hi + 0.1 * diagonal, (half, 3)),
                                  centres + rng.normal(size=centres.shape) * 0.01 * diagonal])
        queries = torvex_arrays.to_device(np.ascontiguousarray(queries, np.float32))
        area_normals = 0.5 * np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0])
        engines = {
            "triangles": torvex_module.TorvexEngine(torvex_arrays.to_device(soup.astype(np.float32))),
            "points": torvex_module.TorvexEngine(torvex_arrays.to_device(soup.mean(1).astype(np.float32)),
                                                 torvex_arrays.to_device(area_normals.astype(np.float32))),
        }
        for kind, engine in engines.items():
            exact = torvex_arrays.to_numpy(engine.brute_force(queries)).astype(np.float64)
            cells = []
            for beta in BETAS:
                w = torvex_arrays.to_numpy(engine.compute(queries, beta)).astype(np.float64)
                error = np.abs(w - exact)
                cells.append(f"{error.max():.3g} / {np.percentile(error, 99):.2g}")
            row = f"| {name} {kind} ({len(faces)}) | " + " | ".join(cells) + " |"
            print(row, flush=True)
            rows.append(row)
    note = (f"Largest / 99th-percentile |compute - brute_force| over {args.queries} queries per model (half in "
            "the box grown by a tenth of its diagonal, half within 1% of the diagonal from the surface).")
    write_results("beta_range.md", "The range of beta that keeps compute accurate", note, rows)


if __name__ == "__main__":
    main()
