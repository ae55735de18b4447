"""Differentiable winding numbers of point clouds for JAX.

    import jax, torvex.jax
    w = torvex.jax.winding_number(positions, normals, queries)      # (Q,)
    g = jax.grad(lambda q: torvex.jax.winding_number(positions, normals, q).sum())(queries)

A `jax.custom_vjp` whose forward is `Engine.compute` (or `brute_force` with
``exact=True``) and whose backward is the engine's transposed sums
(`Engine.vjp`), both reached through `jax.pure_callback` (so the function can
be traced under `jax.jit`; the engine runs on the host side of the
callback). Importing this module needs JAX.
"""

from functools import partial

import jax
import numpy as np

from ._engine import Engine

__all__ = ["winding_number"]


def _engine(positions, normals):
    return Engine(np.asarray(positions), normals=np.asarray(normals))


def _forward_host(positions, normals, queries, beta, epsilon, exact):
    engine = _engine(positions, normals)
    q = np.asarray(queries)
    w = engine.brute_force(q, epsilon, progress=False) if exact else engine.compute(q, beta, epsilon, progress=False)
    return np.asarray(w, dtype=q.dtype)


def _backward_host(positions, normals, queries, grad_w, beta, epsilon, exact):
    engine = _engine(positions, normals)
    q = np.asarray(queries)
    parts = engine.vjp(q, np.asarray(grad_w), beta, epsilon, exact=exact)
    return tuple(np.asarray(p, dtype=q.dtype) for p in parts)


@partial(jax.custom_vjp, nondiff_argnums=(3, 4, 5))
def _winding_number(positions, normals, queries, beta, epsilon, exact):
    shape = jax.ShapeDtypeStruct(queries.shape[:-1], queries.dtype)
    host = partial(_forward_host, beta=beta, epsilon=epsilon, exact=exact)
    return jax.pure_callback(host, shape, positions, normals, queries)


def _fwd(positions, normals, queries, beta, epsilon, exact):
    return _winding_number(positions, normals, queries, beta, epsilon, exact), (positions, normals, queries)


def _bwd(beta, epsilon, exact, saved, grad_w):
    positions, normals, queries = saved
    shapes = tuple(jax.ShapeDtypeStruct(a.shape, queries.dtype) for a in (positions, normals, queries))
    host = partial(_backward_host, beta=beta, epsilon=epsilon, exact=exact)
    grads = jax.pure_callback(host, shapes, positions, normals, queries, grad_w)
    return tuple(g.astype(a.dtype) for g, a in zip(grads, saved))


_winding_number.defvjp(_fwd, _bwd)


def winding_number(positions, normals, queries, beta=None, epsilon=None, *, exact=False):
    """Winding numbers (Q,) of the point cloud `positions` (N, 3) with scaled
    `normals` (N, 3) at `queries` (Q, 3), differentiable with respect to all
    three arrays (reverse mode). `beta` and `epsilon` as in `Engine.compute`;
    ``exact=True`` sums every point exactly, forward and backward."""
    queries = jax.numpy.asarray(queries)
    return _winding_number(jax.numpy.asarray(positions, queries.dtype), jax.numpy.asarray(normals, queries.dtype),
                           queries, beta, epsilon, bool(exact))
