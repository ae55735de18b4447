"""The type stubs installed beside the code say what the code does: the
parameters and defaults of torvex_module's signature texts, and those of the
torvex package's functions."""

import ast
import importlib.util
import inspect
import re
from pathlib import Path

import pytest

import torvex
import torvex_module


def _stub(module_name):
    found = importlib.util.find_spec(module_name)
    origin = Path(found.origin)
    path = origin.with_suffix(".pyi") if origin.suffix == ".py" else origin.parent / f"{module_name}.pyi"
    if origin.name == "__init__.py":
        path = origin.parent / "__init__.pyi"
    if not path.is_file() and module_name == "torvex_module":
        # A build tree holds the extension alone; its stub stays in the sources.
        path = Path(__file__).resolve().parents[2] / "src" / "python" / "torvex_module.pyi"
    assert path.is_file(), f"no stub for {module_name} at {path}"
    return ast.parse(path.read_text())


def _split_top_level(text):
    """Splits a parameter list at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for character in text:
        depth += character in "[(" and 1 or 0
        depth -= character in "])" and 1 or 0
        if character == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += character
    return [p.strip() for p in parts + [current] if p.strip()]


def _signature_text_parameters(text):
    """(name, default text or None) of each parameter of a signature text."""
    inside = re.search(r"def \w+\((.*)\)\s*->", text, re.S).group(1)
    parameters = []
    for part in _split_top_level(inside):
        name = part.split(":")[0].split("=")[0].strip()
        default = part.split("=", 1)[1].strip() if "=" in part else None
        parameters.append((name, default))
    return parameters


def _stub_parameters(function):
    args = function.args
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    out = list(zip(names, defaults))
    out += [(a.arg, None if d is None else ast.unparse(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def _number(text):
    """A default's value: a number, None or a string literal ('outward' and "outward" alike)."""
    if text is None or text == "None":
        return None
    try:
        return float(text)
    except ValueError:
        return ast.literal_eval(text)


def _stub_class(tree, name):
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


def test_module_stub_matches_the_signature_texts():
    stub = _stub_class(_stub("torvex_module"), "TorvexEngine")
    members = {}
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(node)
    native = [name for name in vars(torvex_module.TorvexEngine) if not name.startswith("_")] + ["__init__"]
    assert sorted(members) == sorted(native)
    for name, functions in members.items():
        member = getattr(torvex_module.TorvexEngine, name)
        if isinstance(member, property):
            assert any(isinstance(d, ast.Name) and d.id == "property" for d in functions[0].decorator_list)
            continue
        texts = [s[0] for s in member.__nb_signature__]
        assert len(texts) == len(functions), name
        for text, function in zip(texts, functions):
            want = _signature_text_parameters(text)
            # The second overload's text misspells its keyword, triangle_indices.
            want = [("triangle_indices" if n == "triange_indices" else n, d) for n, d in want]
            got = _stub_parameters(function)
            assert [n for n, _ in got] == [n for n, _ in want], (name, text)
            assert [_number(d) for _, d in got] == [_number(d) for _, d in want], (name, text)
            if function.returns is not None and "-> str" in text:
                assert ast.unparse(function.returns) == "str"


@pytest.mark.parametrize("name", ["Engine", "Grid", "winding_number", "contains", "grid", "load_mesh", "load_points",
                                  "closest_point", "signed_distance"])
def test_package_stub_matches_the_code(name):
    tree = _stub("torvex")
    target = getattr(torvex, name)
    if inspect.isclass(target):
        stub_class = _stub_class(tree, name)
        stub_functions = {n.name: n for n in stub_class.body if isinstance(n, ast.FunctionDef)
                          and (not n.name.startswith("_") or n.name == "__init__")}
        public = {k for k, v in vars(target).items() if not k.startswith("_") or k == "__init__"}
        assert set(stub_functions) == public
        pairs = [(getattr(target, k).fget if isinstance(getattr(target, k), property) else getattr(target, k),
                  stub_functions[k]) for k in public]
    else:
        stub_function = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name)
        pairs = [(target, stub_function)]
    for function, stub_function in pairs:
        code = [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
                for p in inspect.signature(function).parameters.values() if p.kind != p.VAR_KEYWORD]
        stubbed = _stub_parameters(stub_function)
        if any(p.kind == p.VAR_KEYWORD for p in inspect.signature(function).parameters.values()):
            # **kw spelled out in the stub: the code's named parameters come first.
            stubbed = stubbed[:len(code)]
        assert stubbed == code, function.__qualname__


def test_the_package_is_marked_typed():
    assert (Path(torvex.__file__).parent / "py.typed").is_file()
    assert {"Engine", "winding_number", "contains", "load_mesh", "load_points", "__version__"} <= set(torvex.__all__)
