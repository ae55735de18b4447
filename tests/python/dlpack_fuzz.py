"""A seeded fuzzer of torvex_module's DLPack import.

Every field of the managed tensor is drawn from a table of ordinary and hostile
values (ndim, shape pointer and extents, strides, dtype code/bits/lanes, device
type and ordinal, data pointer, byte offset, versioned or legacy capsule,
version, read-only flag), and each tensor is handed to a member of the module
(the three constructors, the quiet factories, compute, brute_force,
solve_normals, the gradients), as a producer object or as a raw capsule,
sometimes one capsule handed out twice. A call may raise TypeError, ValueError,
RuntimeError or MemoryError; it must never crash (run it under
AddressSanitizer: any read outside a tensor's honest buffer is reported), and
every tensor's deleter runs exactly once, after the last holder lets go.

The producer is honest: a well-formed description's buffer covers every byte
it describes. (A producer lying about its buffer's length cannot be detected
by any consumer.)

    python dlpack_fuzz.py [--cases N] [--seed S]
"""

import argparse
import ctypes
import gc
import random
import sys

import numpy as np


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class Managed(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class ManagedVersioned(ctypes.Structure):
    _fields_ = [("version", Version), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p),
                ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]


_api = ctypes.pythonapi
_api.PyCapsule_New.restype = ctypes.py_object
_api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_is_valid = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p)(("PyCapsule_IsValid", _api))
_get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)(("PyCapsule_GetPointer", _api))

# Tensors of the current case by record address: (record, shape, strides,
# buffer), kept until the case ends so that no address is reused within it;
# deletions counted.
live = {}
deletions = {}


def _delete(address):
    deletions[address] = deletions.get(address, 0) + 1


_DELETER = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)
_delete_c = _DELETER(_delete)


def _destroy_capsule(capsule):
    for name in (b"dltensor", b"dltensor_versioned"):
        if _is_valid(capsule, name):
            _delete(_get_pointer(capsule, name))
            return


_destroy_c = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(_destroy_capsule)

# Element counts the engine may read are kept small so honest buffers stay small.
HONEST_BYTES = 1 << 16


# Hostile values per field; a case starts from an ordinary tensor of a kind the
# module takes and replaces a few of its fields with these.
HOSTILE = {
    "ndim": [0, -1, 1, 4, 64, 65, 200, -(1 << 31)],
    "extent": [-1, -2, -(1 << 63), 1 << 31, (1 << 32) + 1, 1 << 40, 1 << 62, (1 << 63) - 1, 0, 1, 2, 4],
    "null shape": [True],
    "strides": ["random", "row-major"],
    "dtype": [(0, 32, 1), (2, 64, 1), (2, 16, 1), (1, 8, 1), (6, 8, 1), (2, 0, 1), (2, 7, 1), (2, 255, 1),
              (9, 32, 1), (2, 32, 0), (2, 32, 2), (1, 32, 4), (1, 32, 1), (2, 32, 1)],
    "device": [(1, 0), (1, 5), (2, 1), (2, -1), (2, 99), (13, 0), (2, 0)],
    "data": ["null", "misaligned"],
    "offset": [4, 12, 1, 3, 1 << 40, (1 << 64) - 4],
    "version": [0, 2],
    "flags": [1, 2, 1 << 63],
}
KINDS = [((2, 32, 1), [None, 3]), ((2, 32, 1), [None, 3, 3]), ((1, 32, 1), [None, 3]), ((2, 32, 1), [None])]


def make_capsule(rng, kind=None):
    """One tensor description, of `kind` (an entry of KINDS) or any, and its
    capsule: (capsule, record address), or None when the draw would be a
    producer lying about its buffer."""
    (code, bits, lanes), kind = kind if kind is not None and rng.random() < 0.85 else rng.choice(KINDS)
    rows = rng.choice([0, 1, 2, 3, 5, 7, 31, 32, 33, 100])
    fields = {"ndim": len(kind), "shape": [rows if e is None else e for e in kind], "null shape": False,
              "strides": rng.choice(["none", "row-major"]), "dtype": (code, bits, lanes),
              "device": rng.choice([(2, 0), (1, 0)]), "data": "honest", "offset": 0, "version": 1,
              "flags": 0, "versioned": rng.random() < 0.5}
    for name in rng.sample(sorted(HOSTILE), rng.choice([0, 1, 1, 1, 2, 2, 3])):
        if name == "extent":
            fields["shape"][rng.randrange(len(fields["shape"]))] = rng.choice(HOSTILE[name])
        else:
            fields[name] = rng.choice(HOSTILE[name])
    ndim, shape = fields["ndim"], fields["shape"]
    shape = (shape + [rng.choice([1, 3, 0, -1])] * max(ndim - len(shape), 0))[:max(ndim, 0)]
    code, bits, lanes = fields["dtype"]
    itemsize = max(bits // 8, 1)
    n = max(ndim, 1)
    shape_array = (ctypes.c_int64 * n)(*(shape + [0] * (n - len(shape))))
    strides = None
    if fields["strides"] != "none" and ndim > 0:
        if fields["strides"] == "row-major":
            values, accum = [], 1
            for extent in reversed(shape):
                values.append(accum)
                accum = accum * extent if 0 < extent < (1 << 20) else accum
            values.reverse()
        else:
            values = [rng.choice([0, 1, -1, 3, -3, 9, 1 << 40, -(1 << 62)]) for _ in range(ndim)]
        strides = (ctypes.c_int64 * n)(*(values + [0] * (n - len(values))))
    well_formed = 0 <= ndim <= 64 and not fields["null shape"] and all(e >= 0 for e in shape)
    count = 1
    for e in shape:
        count *= e
    span = count * itemsize if well_formed else 0
    offset = fields["offset"]
    buffer = data = None
    if fields["data"] != "null":
        # An honest buffer covers the described bytes after the offset. A
        # description too large to back must be one that the module refuses
        # before reading (more than 2^32 - 1 rows, a span that overflows);
        # anything else would be a lying producer and is not drawn.
        if well_formed and span + offset > HONEST_BYTES and span != 0:
            rows_described = shape[0] if ndim > 0 else 1
            if rows_described <= 0xFFFFFFFF and span < (1 << 63) and offset < (1 << 63):
                return None
        honest = span + offset if well_formed and span + offset <= HONEST_BYTES else 64
        buffer = np.zeros(honest + 32, np.uint8)
        buffer[:] = rng.getrandbits(8)
        base = (buffer.__array_interface__["data"][0] + 15) & ~15
        data = base + (1 if fields["data"] == "misaligned" else 0)
    versioned = fields["versioned"]
    record = ManagedVersioned() if versioned else Managed()
    tensor = record.dl_tensor
    tensor.data = data
    tensor.byte_offset = offset
    tensor.ndim = ndim
    tensor.dtype = DLDataType(code, bits, lanes)
    tensor.device = DLDevice(*fields["device"])
    tensor.shape = None if fields["null shape"] else ctypes.cast(shape_array, ctypes.POINTER(ctypes.c_int64))
    tensor.strides = None if strides is None else ctypes.cast(strides, ctypes.POINTER(ctypes.c_int64))
    record.deleter = ctypes.cast(_delete_c, ctypes.c_void_p).value
    if versioned:
        record.version = Version(fields["version"], rng.choice([0, 1, 3]))
        record.flags = fields["flags"]
    address = ctypes.addressof(record)
    live[address] = (record, shape_array, strides, buffer)
    name = b"dltensor_versioned" if versioned else b"dltensor"
    return _api.PyCapsule_New(address, name, ctypes.cast(_destroy_c, ctypes.c_void_p).value), address


class Producer:
    """Hands out its capsule through __dlpack__: a fresh one each time, or (when
    `same`) one capsule every time."""

    def __init__(self, rng, same, kind):
        self.rng = random.Random(rng.getrandbits(64))
        self.same = same
        self.kind = kind
        self.cached = None
        self.addresses = []
        self.device = None

    def _next(self):
        while True:
            made = make_capsule(self.rng, self.kind)
            if made is not None:
                self.addresses.append(made[1])
                return made[0]

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        if self.same:
            if self.cached is None:
                self.cached = self._next()
            return self.cached
        return self._next()

    def __dlpack_device__(self):
        return (2, 0)


def argument(rng, addresses, kind):
    if rng.random() < 0.3:
        while True:
            made = make_capsule(rng, kind)
            if made is not None:
                addresses.append(made[1])
                return made[0]
    producer = Producer(rng, same=rng.random() < 0.3, kind=kind)
    return producer


ROWS, SOUP, INDICES, FLAT = range(4)
# The kinds each member's arguments are drawn from (most of the time).
MEMBER_KINDS = [(SOUP,), (ROWS, INDICES), (ROWS, INDICES), (ROWS, ROWS), (ROWS,), (ROWS,), (ROWS,), (ROWS,),
                (ROWS, ROWS, FLAT), (FLAT,), (ROWS, INDICES)]

ALLOWED = (TypeError, ValueError, RuntimeError, MemoryError, IndexError, OverflowError)


def run(cases, seed, quiet=True):
    import os

    import torvex_module

    rng = random.Random(seed)
    tetra = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, 0], [0, 0, 1], [1, 0, 0]]], np.float32)
    engine = torvex_module._internal.engine_from_triangles(tetra)
    cloud = torvex_module._internal.engine_from_points(tetra[0], tetra[1])
    outcomes = {}
    # The factories' lines go to file descriptor 1, away from the summary.
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    if quiet:
        os.dup2(devnull, 1)
    try:
        _cases(torvex_module, rng, cases, engine, cloud, outcomes)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)
    return outcomes


def _cases(torvex_module, rng, cases, engine, cloud, outcomes):
    for case in range(cases):
        addresses = []
        member = rng.randrange(11)
        args = [argument(rng, addresses, KINDS[k]) for k in MEMBER_KINDS[member]]
        calls = [
            lambda: torvex_module.TorvexEngine(args[0]),
            lambda: torvex_module.TorvexEngine(args[0], args[1]),
            lambda: torvex_module._internal.engine_from_mesh(args[0], args[1]),
            lambda: torvex_module._internal.engine_from_points(args[0], args[1]),
            lambda: engine.compute(args[0]),
            lambda: cloud.compute(args[0], 2.0, 0.01),
            lambda: engine.brute_force(args[0]),
            lambda: cloud.brute_force(args[0]),
            lambda: torvex_module.TorvexEngine.solve_normals(args[0], args[1], args[2]),
            lambda: engine.grad_points(args[0]),
            lambda: torvex_module.TorvexEngine(args[0], triangle_indices=args[1]),
        ]
        try:
            result = calls[member]()
            outcome = "ok"
            del result
        except ALLOWED as error:
            outcome = type(error).__name__
        outcomes[(member, outcome)] = outcomes.get((member, outcome), 0) + 1
        addresses.extend(address for a in args if isinstance(a, Producer) for address in a.addresses)
        del args, calls
        torvex_module._internal.wait_for_device(0)
        for address in addresses:
            count = deletions.pop(address, 0)
            if count != 1:
                raise AssertionError(f"case {case}: a tensor's deleter ran {count} times")
        live.clear()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=20270104)
    options = parser.parse_args(argv)
    outcomes = run(options.cases, options.seed)
    for (member, outcome), count in sorted(outcomes.items()):
        print(f"member {member:2d} {outcome:14s} {count}")
    print(f"{options.cases} cases, seed {options.seed}: no crash, every deleter ran once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
