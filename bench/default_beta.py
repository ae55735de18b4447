"""The default beta, measured: mean error of torvex `compute` at a ladder of
betas beside libigl's fast winding number at its default (2.0), on the shared
meshes and the bunny subdivided to 1.1M triangles, against libigl's exact
`winding_number` (float64) on a sample of the benchmark's queries (half
uniform in the padded box, half within 1% of the diagonal of the surface).
Writes bench/results/default_beta.md (machine, commit, date, table). Needs
`pip install libigl`.

    python bench/default_beta.py [--queries 100000] [--sample 4000]
"""
import argparse
import os
import sys

import numpy as np

from torvex import torvex_arrays
import torvex_module
import compute_vs_libigl as peers
from results import write_results

BETAS = [1.0, 1.2, 1.4, 1.5, 1.6, 1.7, 1.8, 2.0, 2.3]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--sample", type=int, default=4000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if peers.igl is None:
        sys.exit("this benchmark needs libigl: pip install libigl")
    igl = peers.igl
    names = sorted(f for f in os.listdir(peers.MESH_DIR) if f.endswith(".obj")) + [peers.SUBDIVIDED]
    header = "| mesh (triangles) | libigl (beta 2) | " + " | ".join(f"beta {b}" for b in BETAS) + " |"
    rows = [header, "|" + "---|" * (len(BETAS) + 2)]
    for name in names:
        v, f = peers.load(name)
        engine = torvex_module.TorvexEngine(torvex_arrays.to_device(np.ascontiguousarray(v[f].astype(np.float32))))
        q = np.ascontiguousarray(peers.make_queries(v, f, args.queries, args.seed), np.float32)
        pick = np.random.default_rng(args.seed + 1).choice(len(q), min(len(q), args.sample), replace=False)
        sample = np.ascontiguousarray(q[pick])
        v64, f64 = np.ascontiguousarray(v, np.float64), np.ascontiguousarray(f, np.int64)
        exact = igl.winding_number(v64, f64, sample.astype(np.float64))
        bvh = igl.FastWindingNumberBVH()
        bvh.init(v64, f64, 2)
        err_igl = float(np.mean(np.abs(bvh.winding_number(sample.astype(np.float64), 2.0) - exact)))
        cells = []
        for beta in BETAS:
            w = torvex_arrays.to_numpy(engine.compute(torvex_arrays.to_device(sample), beta=beta))
            err = float(np.mean(np.abs(w.astype(np.float64) - exact)))
            cells.append(f"{err:.2e} ({err_igl / err:.1f}x)")
        row = f"| {name} ({len(f)}) | {err_igl:.2e} | " + " | ".join(cells) + " |"
        print(row, flush=True)
        rows.append(row)
    note = (f"Mean absolute error on {args.sample} of {args.queries} queries; in brackets libigl's error over "
            "torvex's (how many times more accurate torvex is).")
    write_results("default_beta.md", "Default beta: torvex compute error against libigl's", note, rows)


if __name__ == "__main__":
    main()
