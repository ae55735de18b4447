"""GPU-accelerated Differentiable Winding Number Field library.

Compatible with any framework supporting DLPack / Array API
(PyTorch, JAX, CuPy, etc.). All inputs must reside on the same
CUDA device.
"""

from typing import Any, Optional, overload

# Any object that exports a C-contiguous CUDA tensor through __dlpack__ (on the
# CPU build also a host array: NumPy, or any DLPack CPU tensor, whose results
# come back as finished host arrays of the same framework); the dtype and
# shape each parameter needs are given beside it.
Array = Any

class TorvexEngine:
    @overload
    def __init__(self, triangles: Array) -> None:
        """triangles: float32 (N, 3, 3), CUDA."""
    @overload
    def __init__(self, vertices: Array, triangle_indices: Array) -> None:
        """vertices: float32 (M, 3); triangle_indices: uint32 (N, 3), CUDA. The
        signature text spells the second name triange_indices; the keyword is
        triangle_indices."""
    @overload
    def __init__(self, points: Array, normals: Array) -> None:
        """points, normals: float32 (N, 3), CUDA."""
    @staticmethod
    def solve_normals(pc: Array, extra_points: Array, extra_wn: Array, pc_wn: Optional[Array] = None,
                      alpha_extra: float = 0.2) -> TorvexEngine:
        """pc, extra_points: float32 (N, 3), (K, 3); extra_wn, pc_wn: float32 (K,), (N,), CUDA.
        Returns a point-cloud engine with the solved scaled normals."""
    @property
    def scaled_normals(self) -> Array:
        """float32 (N, 3), CUDA, in the order given (point clouds; triangles raise RuntimeError)."""
    def compute(self, queries: Array, beta: float = -1, epsilon: float = -1, stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns float32 (Q,), CUDA."""
    def brute_force(self, queries: Array, epsilon: float = -1, stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns float32 (Q,), CUDA."""
    def grad_scaled_normals(self, grad_output: Array) -> Array:
        """grad_output: float32 (Q,) for the last compute call; returns float32 (N, 3), CUDA."""
    def grad_points(self, grad_output: Array) -> Array:
        """grad_output: float32 (Q,) for the last compute call; returns float32 (N, 3), CUDA."""
    def dump(self) -> str: ...
    def closest(self, queries: Array, max_distance: float = -1,
                stream: int = 0) -> tuple[Array, Array, Array, Array]:
        """queries: float32 (Q, 3), CUDA; returns distance float32 (Q,), point float32 (Q, 3),
        element uint32 (Q,) (0xFFFFFFFF: none) and barycentric float32 (Q, 3), CUDA."""
    def contains(self, queries: Array, orientation: str = "outward", epsilon: float = -1,
                 stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns float32 (Q,), CUDA: 1 inside, 0 outside."""
    def signed_distance(self, queries: Array, beta: float = -1, epsilon: float = -1,
                        stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns float32 (Q,), CUDA, negative inside."""
    def gradient(self, queries: Array, beta: float = -1, epsilon: float = -1, stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns dw/dq, float32 (Q, 3), CUDA."""
    def brute_force_gradient(self, queries: Array, epsilon: float = -1, stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns the exact dw/dq, float32 (Q, 3), CUDA."""
    def vjp(self, queries: Array, grad_output: Array, beta: float = -1, epsilon: float = -1,
            stream: int = 0) -> tuple[Array, Array, Array]:
        """Point clouds: (grad_points (N, 3), grad_scaled_normals (N, 3), grad_queries (Q, 3))."""
    def brute_force_vjp(self, queries: Array, grad_output: Array, epsilon: float = -1,
                        stream: int = 0) -> tuple[Array, Array, Array]:
        """As vjp, with exact sums."""
    @staticmethod
    def orient_normals(points: Array, directions: Array, areas: Array, epsilon: float = -1,
                       max_sweeps: int = 100) -> TorvexEngine:
        """points, directions: float32 (N, 3); areas: float32 (N,), CUDA. Returns a
        point-cloud engine with the oriented scaled normals."""
