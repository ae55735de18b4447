"""The extension imports, documents itself and registers its one class."""

import importlib

import pytest

MODULE_DOC_LINES = [
    "GPU-accelerated Differentiable Winding Number Field library.",
    "",
    "Compatible with any framework supporting DLPack / Array API",
    "(PyTorch, JAX, CuPy, etc.). All inputs must reside on the same",
    "CUDA device.",
]
INDENT = " " * 8


@pytest.fixture(scope="module")
def module():
    return importlib.import_module("torvex_module")


def test_module_docstring_is_the_indented_text(module):
    doc = module.__doc__
    assert isinstance(doc, str)
    # A leading line break, then every line of the text indented by eight
    # spaces; the blank line between paragraphs and what follows the last
    # line carry nothing but layout whitespace.
    assert doc.startswith("\n"), repr(doc[:20])
    lines = doc[1:].split("\n")
    text_lines = lines[: len(MODULE_DOC_LINES)]
    for got, want in zip(text_lines, MODULE_DOC_LINES):
        if want:
            assert got == INDENT + want
        else:
            assert got.strip() == "", repr(got)
    assert len(text_lines) == len(MODULE_DOC_LINES), repr(doc)
    trailer = "\n".join(lines[len(MODULE_DOC_LINES):])
    assert trailer.strip() == "", repr(trailer)


def test_the_module_holds_only_torvex_engine(module):
    public = sorted(name for name in vars(module) if not name.startswith("_"))
    assert public == ["TorvexEngine"]
    # Beside it only the private entries of the torvex package and the tests.
    private = sorted(name for name in vars(module) if name.startswith("_") and not name.startswith("__"))
    assert private == ["_internal"]


def test_torvex_engine_is_a_registered_class(module):
    engine = module.TorvexEngine
    assert isinstance(engine, type)
    assert engine.__name__ == "TorvexEngine"
    assert engine.__qualname__ == "TorvexEngine"
    assert engine.__module__ == "torvex_module"
    assert engine.__doc__ is None

