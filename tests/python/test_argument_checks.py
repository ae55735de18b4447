"""Arrays and handles the engine must refuse with a clear error (or accept)
instead of crashing or answering wrongly: read-only inputs, device ordinals
that do not exist, DLPack tensors whose data no kernel can read, counts beyond
the 32-bit limit and stream handles the runtime does not know."""

import numpy as np
import pytest

from torvex import torvex_arrays
from conftest import tetrahedron

CPU_ARRAYS = pytest.mark.skipif(torvex_arrays.BACKEND != "cpu",
                                reason="needs the CPU device's array wrapper")

QUERIES = np.array([[0.2, 0.2, 0.2], [2.0, 0.5, -1.0], [0.1, 0.3, 0.05]], np.float32)
LIMIT = " (the limit is 4294967295)."


def _inputs():
    """The tetrahedron in every constructor form: name -> host arrays."""
    vertices, indices = tetrahedron()
    soup = vertices[indices]
    return {"triangles": (soup,), "mesh": (vertices, indices), "points": (vertices, vertices * 0.5)}


class _Doctored(torvex_arrays.DeviceArray):
    """A CPU-device array whose DLPack tensor claims another data pointer,
    byte offset or first extent than the memory it wraps."""

    def __init__(self, host, data=None, byte_offset=None, rows=None):
        super().__init__(host)
        self.changes = (data, byte_offset, rows)

    def __dlpack__(self, **kwargs):
        capsule = super().__dlpack__(**kwargs)
        api = torvex_arrays._api
        for name, kind in ((torvex_arrays._NAME_VERSIONED, torvex_arrays._DLManagedTensorVersioned),
                           (torvex_arrays._NAME_LEGACY, torvex_arrays._DLManagedTensor)):
            if api.PyCapsule_IsValid(capsule, name):
                tensor = kind.from_address(api.PyCapsule_GetPointer(capsule, name)).dl_tensor
                data, byte_offset, rows = self.changes
                if data is not None:
                    tensor.data = data
                if byte_offset is not None:
                    tensor.byte_offset = byte_offset
                if rows is not None:
                    tensor.shape[0] = rows
        return capsule


@pytest.mark.skipif(not torvex_arrays.READ_ONLY_SUPPORTED, reason="the array backend cannot mark arrays read-only")
def test_read_only_inputs_are_accepted_and_results_stay_writable(torvex, arrays, capfd):
    queries, read_only_queries = arrays.to_device(QUERIES), arrays.to_device(QUERIES, read_only=True)
    for kind, host in _inputs().items():
        writable = torvex.TorvexEngine(*(arrays.to_device(a) for a in host))
        frozen = torvex.TorvexEngine(*(arrays.to_device(a, read_only=True) for a in host))
        for query in ("compute", "brute_force"):
            expected = arrays.to_numpy(getattr(writable, query)(queries))
            for engine in (writable, frozen):
                result = getattr(engine, query)(read_only_queries)
                np.testing.assert_array_equal(arrays.to_numpy(result), expected, err_msg=f"{kind} {query}")
                assert not arrays.describe(result).read_only
    capfd.readouterr()


@CPU_ARRAYS
def test_device_ordinals_that_do_not_exist_are_refused(torvex, arrays, capfd):
    count = arrays.device_count()
    for device in (-1, count, 7, 16):
        plural = "device" if count == 1 else "devices"
        message = f"CUDA device {device} does not exist ({count} {plural} present)."
        for kind, host in _inputs().items():
            with pytest.raises(ValueError) as info:
                torvex.TorvexEngine(*(arrays.to_device(a, device=device) for a in host))
            assert str(info.value) == message, kind
        assert capfd.readouterr().out == "", "no factory line for a refused ordinal"


@CPU_ARRAYS
def test_tensors_no_kernel_can_read_are_refused(torvex, arrays, capfd):
    vertices, indices = tetrahedron()
    soup = vertices[indices]
    engine = torvex.TorvexEngine(arrays.to_device(soup))
    capfd.readouterr()
    broken = {
        "null data pointer": (dict(data=0, byte_offset=0), "has a null data pointer."),
        "misaligned byte offset": (dict(byte_offset=2), "is not aligned to 4 bytes."),
    }
    for what, (change, ending) in broken.items():
        calls = {
            "triangles": lambda: torvex.TorvexEngine(_Doctored(soup, **change)),
            "vertices": lambda: torvex.TorvexEngine(_Doctored(vertices, **change), arrays.to_device(indices)),
            "triangle_indices": lambda: torvex.TorvexEngine(arrays.to_device(vertices), _Doctored(indices, **change)),
            "points": lambda: torvex.TorvexEngine(_Doctored(vertices, **change), arrays.to_device(vertices)),
            "normals": lambda: torvex.TorvexEngine(arrays.to_device(vertices), _Doctored(vertices, **change)),
            "queries": lambda: engine.compute(_Doctored(QUERIES, **change)),
        }
        for name, call in calls.items():
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value).startswith(name + ": "), (what, str(info.value))
            assert str(info.value).endswith(ending), (what, str(info.value))
        with pytest.raises(ValueError):
            engine.brute_force(_Doctored(QUERIES, **change))
    assert capfd.readouterr().out == "", "nothing was built from them"
    # An empty array may have a null pointer: there is nothing to read.
    empty = np.zeros((0, 3), np.float32)
    assert arrays.to_numpy(engine.compute(_Doctored(empty, data=0, byte_offset=0))).shape == (0,)


@CPU_ARRAYS
def test_counts_beyond_the_32_bit_limit_are_refused(torvex, arrays, capfd):
    vertices, indices = tetrahedron()
    soup = vertices[indices]
    engine = torvex.TorvexEngine(arrays.to_device(soup))
    capfd.readouterr()
    rows = 1 << 32
    cases = {
        "too many triangles: 4294967296": lambda: torvex.TorvexEngine(_Doctored(soup, rows=rows)),
        "too many triangles: 4294967297": lambda: torvex.TorvexEngine(arrays.to_device(vertices),
                                                                      _Doctored(indices, rows=rows + 1)),
        "too many points: 4294967296": lambda: torvex.TorvexEngine(_Doctored(vertices, rows=rows),
                                                                   _Doctored(vertices, rows=rows)),
        "too many queries: 4294967296": lambda: engine.compute(_Doctored(QUERIES, rows=rows)),
        "too many queries: 4294967298": lambda: engine.brute_force(_Doctored(QUERIES, rows=rows + 2)),
    }
    for message, call in cases.items():
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message + LIMIT
    assert capfd.readouterr().out == ""


@CPU_ARRAYS
def test_an_unknown_stream_handle_raises_naming_it(torvex, arrays, capfd):
    vertices, indices = tetrahedron()
    engine = torvex.TorvexEngine(arrays.to_device(vertices[indices]))
    queries = arrays.to_device(QUERIES)
    capfd.readouterr()
    for query in ("compute", "brute_force"):
        with pytest.raises(RuntimeError) as info:
            getattr(engine, query)(queries, stream=0x1234)
        printed = capfd.readouterr().err
        message = str(info.value)
        assert message.startswith(f"invalid CUDA stream handle {0x1234}: CUDA Runtime Error: "), message
        assert message.endswith(" = invalid resource handle"), message
        assert printed == message[message.index("CUDA Runtime Error: "):] + "\n"
        # Handled and cleared: the next call reports nothing stale.
        getattr(engine, query)(queries)
        assert capfd.readouterr().err == ""
