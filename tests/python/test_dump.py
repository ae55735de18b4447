"""The tree dump: a Graphviz DOT document of the built tree."""

import re
import shutil
import subprocess

import numpy as np
import pytest

HEADER = 'digraph BVH8 {\n  node [fontname="Arial", fontsize=10];\n  rankdir=TB;\n\n'
C255 = np.float32(0.003921569)


def sphere_soup(rings, segments, radius=1.0, center=(0.0, 0.0, 0.0)):
    """An outward-oriented UV sphere as a (T, 3, 3) float32 triangle soup."""
    theta = np.linspace(0.0, np.pi, rings + 1)
    phi = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)
    grid = np.stack(np.meshgrid(theta, phi, indexing="ij"), axis=-1)
    points = np.stack([np.sin(grid[..., 0]) * np.cos(grid[..., 1]),
                       np.sin(grid[..., 0]) * np.sin(grid[..., 1]),
                       np.cos(grid[..., 0])], axis=-1) * radius + np.asarray(center)
    triangles = []
    for r in range(rings):
        for s in range(segments):
            a, b = points[r, s], points[r, (s + 1) % segments]
            c, d = points[r + 1, s], points[r + 1, (s + 1) % segments]
            if r > 0:
                triangles.append((a, c, b))
            if r < rings - 1:
                triangles.append((b, c, d))
    return np.asarray(triangles, dtype=np.float32)


def quantize(value, low, high):
    """The 8-bit fraction of a box, rounded to nearest with ties to even."""
    inv = np.float32(1.0) / np.float32(high - low)
    t = np.clip(np.float32(value - low) * inv, 0.0, 1.0)
    return int(np.rint(np.float32(t * np.float32(255.0))))


def decode(low, high, q):
    return np.float32(low + np.float32(np.float32(high - low) * np.float32(np.float32(q) * C255)))


def point_engine(torvex, arrays, points, normals):
    return torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))


def test_an_engine_without_elements_dumps_the_empty_graph(torvex, arrays):
    for engine in (torvex.TorvexEngine(arrays.to_device(np.zeros((0, 3, 3), np.float32))),
                   point_engine(torvex, arrays, np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))):
        assert engine.dump() == "digraph BVH8 {\n}\n"


def test_a_single_leaf_engine_dumps_its_root_leaf_exactly(torvex, arrays):
    # Five points whose mean lies well inside a quantisation step, so the
    # expected centre bytes do not depend on the order of the device's sums.
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0], [0, 0, 4], [4, 2, 4]], np.float32)
    normals = np.array([[0.5, 0, 0], [0, -1.25, 0], [0, 0, 2], [1, 1, 1], [-3, 0.125, 0]], np.float32)
    low, high = points.min(axis=0), points.max(axis=0)
    mean = points.astype(np.float64).mean(axis=0)
    com = [decode(low[a], high[a], quantize(mean[a], low[a], high[a])) for a in range(3)]

    expected = HEADER
    expected += "  L0 [shape=none, label=<\n"
    expected += ('    <TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4" '
                 'BGCOLOR="#eaffea">\n')
    expected += ('      <TR><TD COLSPAN="4" BGCOLOR="#4CAF50"><B><FONT COLOR="white">LEAF 0 (Root Leaf)'
                 '</FONT></B></TD></TR>\n')
    expected += ('      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: ({:.4f}, {:.4f}, {:.4f})</I></TD></TR>\n'
                 .format(*com))
    expected += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: ({:.3f}, {:.3f}, {:.3f})<BR/>'
                 'AABB Max: ({:.3f}, {:.3f}, {:.3f})</FONT></TD></TR>\n'.format(*low, *high))
    for i, (p, n) in enumerate(zip(points, normals)):
        text = "Pos:({:.2f}, {:.2f}, {:.2f}) | Norm:({:.2f}, {:.2f}, {:.2f})".format(*p, *n)
        expected += ('      <TR><TD>P{}</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="9">{}'
                     '</FONT></TD></TR>\n'.format(i, text))
    expected += "    </TABLE>>];\n}\n"

    assert point_engine(torvex, arrays, points, normals).dump() == expected


def test_a_single_leaf_triangle_engine_lists_its_vertices(torvex, arrays):
    soup = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0.5, 0.25, -1], [2, 0, 0], [0, 0, 3]]], np.float32)
    document = torvex.TorvexEngine(arrays.to_device(soup)).dump()
    rows = re.findall(r'<TD>P(\d+)</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="9">(.*?)</FONT>', document)
    assert rows == [
        ("0", "v0:(0.00, 0.00, 0.00) | v1:(1.00, 0.00, 0.00) | v2:(0.00, 1.00, 0.00)"),
        ("1", "v0:(0.50, 0.25, -1.00) | v1:(2.00, 0.00, 0.00) | v2:(0.00, 0.00, 3.00)"),
    ]
    assert "NODE" not in document and " -> " not in document


def thirty_three_elements(kind, torvex, arrays):
    rng = np.random.default_rng(33)
    if kind == "points":
        points = rng.uniform(-1, 1, (33, 3)).astype(np.float32)
        return point_engine(torvex, arrays, points, rng.normal(size=(33, 3)).astype(np.float32))
    centers = rng.uniform(-1, 1, (33, 1, 3))
    return torvex.TorvexEngine(arrays.to_device((centers + rng.uniform(-0.1, 0.1, (33, 3, 3))).astype(np.float32)))


@pytest.mark.parametrize("kind", ["points", "triangles"])
def test_thirty_three_elements_give_one_node_with_two_leaves(kind, torvex, arrays):
    document = thirty_three_elements(kind, torvex, arrays).dump()
    assert document.startswith(HEADER) and document.endswith("}\n")
    assert re.findall(r"^  N(\d+) \[shape=none", document, re.M) == ["0"]
    assert re.findall(r"^  L(\d+) \[shape=none", document, re.M) == ["0", "1"]
    leaf_blocks = re.split(r"^  L\d+ \[shape=none", document, flags=re.M)[1:]
    rows = [re.findall(r"<TD>P(\d+)</TD>", block.split("</TABLE>")[0]) for block in leaf_blocks]
    assert rows == [[str(k) for k in range(32)], ["0"]]
    for block in leaf_blocks:
        assert "<I>Geometry (Max 32 Packets)</I>" in block
    element = "Pos:(" if kind == "points" else "v0:("
    assert document.count(element) == 33
    assert re.findall(r'^  N0 -> L(\d+) \[label="(\d+)", color="#4CAF50", penwidth=2\];$', document, re.M) == \
        [("0", "0"), ("1", "1")]
    assert re.findall(r'^  E(\d+) \[label="", shape=point, color=gray\];$', document, re.M) == \
        [str(e) for e in range(6)]
    assert re.findall(r"^  N0 -> E(\d+) \[style=dotted, color=gray, arrowhead=none\];$", document, re.M) == \
        [str(e) for e in range(6)]
    # Each leaf's block comes before the edge to it.
    assert document.index("  L1 [shape=none") < document.index('  N0 -> L1 [label="1"')


NUMBER = re.compile(r"-?\d+\.\d+")


def numbers_by_order(document):
    """(power of the length unit, printed text) for every number of the document:
    positions and boxes carry length^1, zero order and scaled normals length^2,
    first order length^3, second order length^4."""
    found = []
    state, rows_left = None, 0
    for line in document.splitlines():
        if "1st Order" in line:
            state, rows_left = 3, 3
            continue
        if "2nd Order" in line:
            state, rows_left = 4, 9
            continue
        values = NUMBER.findall(line)
        if not values:
            continue
        if "Zero Order" in line:
            found += [(2, v) for v in values]
        elif "Norm:(" in line:
            found += [(1, v) for v in values[:3]] + [(2, v) for v in values[3:]]
        elif state is not None and rows_left > 0 and line.lstrip().startswith("<TD>"):
            found += [(state, v) for v in values]
            rows_left -= 1
        else:
            found += [(1, v) for v in values]
    return found


def test_a_mesh_scaled_by_a_power_of_two_dumps_the_same_tree_in_scaled_numbers(torvex, arrays):
    soup = sphere_soup(24, 32, center=(0.25, -0.5, 0.125))
    scale = 1024.0
    small = torvex.TorvexEngine(arrays.to_device(soup)).dump()
    large = torvex.TorvexEngine(arrays.to_device(soup * np.float32(scale))).dump()
    assert NUMBER.sub("#", small) == NUMBER.sub("#", large)
    a, b = numbers_by_order(small), numbers_by_order(large)
    assert [p for p, _ in a] == [p for p, _ in b]
    for (power, x), (_, y) in zip(a, b):
        # Both texts are rounded to their last printed digit; the unrounded
        # values differ by exactly scale**power.
        half_digit = 0.5 * 10.0 ** -(len(x.split(".")[1]))
        factor = scale ** power
        assert abs(float(y) - float(x) * factor) <= half_digit * (1.0 + factor) * (1 + 1e-9), (power, x, y)


def test_a_larger_tree_accounts_for_every_slot_and_parses_with_graphviz(torvex, arrays):
    soup = np.concatenate([sphere_soup(20, 28, 0.5, (x, 0.0, 0.0)) for x in (-1.5, 0.0, 1.5)])
    document = torvex.TorvexEngine(arrays.to_device(soup)).dump()

    leaves = (len(soup) + 31) // 32
    nodes = re.findall(r"^  N(\d+) \[shape=none", document, re.M)
    assert nodes == [str(i) for i in range(len(nodes))], "node blocks come in breadth-first order 0, 1, ..."
    assert sorted(int(x) for x in re.findall(r"^  L(\d+) \[shape=none", document, re.M)) == list(range(leaves))
    node_edges = re.findall(r"^  N\d+ -> N\d+ ", document, re.M)
    leaf_edges = re.findall(r"^  N\d+ -> L\d+ ", document, re.M)
    empties = re.findall(r"^  E(\d+) \[", document, re.M)
    assert len(node_edges) == len(nodes) - 1
    assert len(leaf_edges) == leaves
    assert empties == [str(e) for e in range(len(empties))], "empty points are numbered across the document"
    assert 8 * len(nodes) == len(node_edges) + len(leaf_edges) + len(empties)

    dot = shutil.which("dot")
    if dot is None:
        pytest.skip("Graphviz's dot is not installed: the document was checked but not parsed")
    subprocess.run([dot, "-Tsvg", "-o", "/dev/null"], input=document.encode(), check=True, timeout=300)
