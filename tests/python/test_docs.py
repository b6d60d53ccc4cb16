"""What a user at the prompt sees: help() on the package and every public
name, docstrings with signatures, and type stubs that cover the public API."""

import ast
import inspect
import pathlib
import pydoc

import pytest

import riltobcp

PUBLIC_CLASSES = ["Module", "RegisterArray", "RegisterMap", "MapItem", "DataPort", "Emulator", "BusError",
                  "TimeoutError", "Detector", "SweepResult", "EmulatorSet", "DetectorError"]


def public_members(cls):
    for name, member in inspect.getmembers(cls):
        if name.startswith("_") or name in ("args", "errno", "strerror", "filename", "filename2",
                                            "characters_written", "with_traceback", "add_note", "detail"):
            continue
        yield name, member


def test_the_package_help_names_the_public_classes():
    text = pydoc.render_doc(riltobcp, renderer=pydoc.plaintext)
    for name in PUBLIC_CLASSES:
        assert name in text
    assert "Module(" in riltobcp.__doc__


@pytest.mark.parametrize("name", PUBLIC_CLASSES)
def test_every_public_class_and_member_has_a_docstring(name):
    cls = getattr(riltobcp, name)
    assert cls.__module__ == "riltobcp"
    assert inspect.getdoc(cls), name
    for member_name, member in public_members(cls):
        assert inspect.getdoc(member), f"{name}.{member_name} has no docstring"


@pytest.mark.parametrize("name, signature", [
    ("Module.read", "read(address: int, length: int) -> bytes"),
    ("Module.read_into", "read_into(address: int, buffer"),
    ("Module.write", "write(address: int, data"),
    ("DataPort.read", "read() -> numpy.ndarray"),
    ("Emulator.script", "script(*faults"),
    ("MapItem.encode", "encode(value"),
])
def test_extension_docstrings_start_with_their_signature(name, signature):
    cls_name, member = name.split(".")
    assert inspect.getdoc(getattr(getattr(riltobcp, cls_name), member)).startswith(signature)


def test_module_help_says_what_threads_may_share():
    text = " ".join(inspect.getdoc(riltobcp.Module).split())
    assert "Use one Module per thread" in text
    assert "shared by any number of modules and threads, read-only" in text
    assert "Fills the caller's writable" in pydoc.render_doc(riltobcp.Module, renderer=pydoc.plaintext)


def stub_tree():
    package = pathlib.Path(riltobcp.__file__).parent
    assert (package / "py.typed").exists()
    return ast.parse((package / "__init__.pyi").read_text())


def test_the_stubs_declare_every_public_name_and_member():
    tree = stub_tree()
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            declared[node.name] = {item.name for item in node.body if isinstance(item, (ast.FunctionDef, ast.AnnAssign))
                                   and hasattr(item, "name")} | {item.target.id for item in node.body
                                                                 if isinstance(item, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            declared[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            declared[node.target.id] = set()
    for name in riltobcp.__all__:
        assert name in declared, f"{name} is not in the stubs"
    for name in PUBLIC_CLASSES:
        if name in ("BusError", "TimeoutError", "DetectorError", "SweepResult"):
            continue
        missing = {member for member, _ in public_members(getattr(riltobcp, name))} - declared[name]
        assert not missing, f"{name}: {sorted(missing)} not in the stubs"
