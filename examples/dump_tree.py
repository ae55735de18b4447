"""Render the tree of a small engine with Graphviz.

Builds an engine over a small procedural mesh (two interlocked tori, a few
hundred triangles, so the picture stays readable), writes the tree as a DOT
document and, when Graphviz's ``dot`` is installed, renders it to SVG:

    python examples/dump_tree.py --out tree.svg
    python examples/dump_tree.py --mesh model.obj --dot-only --out tree.dot
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

import torvex
from torvex.cli import make_torus


def small_mesh():
    """Two interlocked tori as one indexed mesh."""
    v1, f1 = make_torus(1.0, 0.3, rings=16, sides=8)
    v2, f2 = make_torus(1.0, 0.3, rings=16, sides=8)
    v2 = v2[:, [0, 2, 1]] * np.array([1.0, 1.0, -1.0]) + np.array([1.0, 0.0, 0.0])
    return np.concatenate([v1, v2]), np.concatenate([f1, f2 + len(v1)])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", type=Path, help="a mesh file: OBJ, PLY, STL, OFF, glTF (default: two small tori)")
    parser.add_argument("--out", type=Path, default=Path("tree.svg"), help="output file (default: tree.svg)")
    parser.add_argument("--dot-only", action="store_true", help="write the DOT text instead of rendering it")
    args = parser.parse_args(argv)

    vertices, faces = torvex.load_mesh(args.mesh) if args.mesh else small_mesh()
    engine = torvex.Engine(vertices, faces)
    document = engine.dump()
    print(f"{len(faces)} triangles, {document.count(' [shape=none')} tree blocks")

    if args.dot_only:
        args.out.write_text(document)
        print(f"wrote {args.out}")
        return 0
    dot = shutil.which("dot")
    if dot is None:
        fallback = args.out.with_suffix(".dot")
        fallback.write_text(document)
        print(f"Graphviz's dot is not installed: wrote the DOT text to {fallback} instead", file=sys.stderr)
        return 1
    subprocess.run([dot, "-Tsvg", "-o", str(args.out)], input=document.encode(), check=True)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
