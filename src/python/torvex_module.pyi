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
        """Declared; raises RuntimeError "solve_for_normals not implemented yet!"."""
    @property
    def scaled_normals(self) -> Array:
        """Declared; raises RuntimeError."""
    def compute(self, queries: Array, beta: float = -1, epsilon: float = -1, stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns float32 (Q,), CUDA."""
    def brute_force(self, queries: Array, epsilon: float = -1, stream: int = 0) -> Array:
        """queries: float32 (Q, 3), CUDA; returns float32 (Q,), CUDA."""
    def grad_scaled_normals(self, grad_output: Array) -> Array:
        """Declared; raises RuntimeError "grad_normals not implemented yet!"."""
    def grad_points(self, grad_output: Array) -> Array:
        """Declared; raises RuntimeError "grad_points not implemented yet!"."""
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
