"""Differentiable winding numbers of point clouds for PyTorch.

    import torch, torvex.torch
    w = torvex.torch.winding_number(positions, normals, queries)   # (Q,)
    w.sum().backward()    # gradients for positions, normals and queries

The forward is `Engine.compute` (or `brute_force` with ``exact=True``); the
backward is the engine's transposed sums (`Engine.vjp`), so the gradients
are those of the same sums. Importing this module needs PyTorch.
"""

import torch

from ._engine import Engine

__all__ = ["WindingNumber", "winding_number"]


class WindingNumber(torch.autograd.Function):
    """``WindingNumber.apply(positions, normals, queries, beta, epsilon, exact)``:
    the winding numbers (Q,) of the cloud (positions (N, 3), scaled normals
    (N, 3)) at the queries (Q, 3), differentiable with respect to all three.
    The engine computes in float32; results and gradients come back in the
    inputs' dtype and device."""

    @staticmethod
    def forward(ctx, positions, normals, queries, beta=None, epsilon=None, exact=False):
        engine = Engine(positions.detach(), normals=normals.detach())
        q = queries.detach()
        w = engine.brute_force(q, epsilon, progress=False) if exact else engine.compute(q, beta, epsilon,
                                                                                          progress=False)
        ctx.engine = engine
        ctx.settings = (beta, epsilon, exact)
        ctx.save_for_backward(queries)
        return torch.as_tensor(w, device=queries.device).to(queries.dtype)

    @staticmethod
    def backward(ctx, grad_w):
        (queries,) = ctx.saved_tensors
        beta, epsilon, exact = ctx.settings
        grad_points, grad_normals, grad_queries = ctx.engine.vjp(
            queries.detach(), grad_w.detach().contiguous(), beta, epsilon, exact=exact)
        as_input = lambda g: torch.as_tensor(g, device=queries.device).to(queries.dtype)
        return as_input(grad_points), as_input(grad_normals), as_input(grad_queries), None, None, None


def winding_number(positions, normals, queries, beta=None, epsilon=None, *, exact=False):
    """Winding numbers (Q,) of the point cloud `positions` (N, 3) with scaled
    `normals` (N, 3) at `queries` (Q, 3), differentiable with respect to all
    three tensors. `beta` and `epsilon` as in `Engine.compute`; ``exact=True``
    sums every point exactly, forward and backward (the reference that
    ``torch.autograd.gradcheck`` is run against)."""
    return WindingNumber.apply(positions, normals, queries, beta, epsilon, exact)
