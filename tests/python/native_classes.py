"""Every class that the package's modules and the platform stand-ins define, and ways to get an
instance of one without running its constructor, for tests that try them all.

    from native_classes import defined_classes, is_native, made_without_init, use_every_member

`defined_classes()` finds them by introspection: each module of the bundle's table and of the
stand-ins (with their submodules: imgui.glfw, vorlume.items, ...), each class it defines, the
classes nested in those, and the native classes no module exports (they are all subclasses of
pybind11's base type). `use_every_member(obj)` reads, calls (with a few plausible arguments) and
sets every attribute of `obj`, then tries the operators, copies and pickles on it, and swallows
the Python exceptions: only a crash or a hang gets out.
"""
from __future__ import annotations

import copy
import copyreg
import importlib
import itertools
import operator
import os
import pickle
import re
import types

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = ("imgui", "vorlume", "crossfiledialog")
ROOTS = ("quiltra",) + STANDINS


def module_names() -> list[str]:
    with open(os.path.join(HERE, "..", "..", "src", "quiltra", "modules.def"), encoding="utf-8") as f:
        table = re.findall(r'^QUILTRA_MODULE\(\w+, "([\w.]+)"\)', f.read(), re.M)
    return ["quiltra", *table, *STANDINS]


def modules() -> list[types.ModuleType]:
    import quiltra.integrations.vorlume  # noqa: F401  (the scene library's "glfw", which vorlume imports)
    seen: dict[str, types.ModuleType] = {}
    todo = [importlib.import_module(n) for n in module_names()]
    while todo:
        m = todo.pop(0)
        if m.__name__ in seen:
            continue
        seen[m.__name__] = m
        todo += [v for v in vars(m).values() if isinstance(v, types.ModuleType) and v.__name__.startswith(m.__name__ + ".")]
    return list(seen.values())


def ours(module_name: str) -> bool:
    return any(module_name == r or module_name.startswith(r + ".") for r in ROOTS)


def native_base() -> type:
    import imgui
    return imgui.Vec2.__mro__[-2]   # pybind11's base type, which every native class descends from


def refusals(makes) -> list[str]:
    """For each call in `makes`: "made", or the text of the TypeError it raised."""
    out = []
    for make in makes:
        try:
            make()
            out.append("made")
        except TypeError as e:
            out.append(str(e))
    return out


def is_native(cls: type) -> bool:
    return issubclass(cls, native_base())


def defined_classes() -> list[type]:
    found: dict[type, None] = {}

    def add(cls):
        if cls in found:
            return
        found[cls] = None
        for v in vars(cls).values():
            if isinstance(v, type) and v.__qualname__.startswith(cls.__qualname__ + "."):
                add(v)

    for m in modules():
        for v in vars(m).values():
            if isinstance(v, type) and v.__module__ == m.__name__:
                add(v)
    todo = native_base().__subclasses__()
    while todo:
        c = todo.pop()
        if ours(c.__module__):
            add(c)
        todo += c.__subclasses__()
    return list(found)


def name_of(cls: type) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def _subclass_new(cls):
    sub = type("Sub", (cls,), {"__new__": lambda c, *a, **k: super(sub, c).__new__(c)})
    return sub()


def _subclass_skipping_init(cls):
    return type("Sub", (cls,), {"__init__": lambda self, *a, **k: None})()


# Each way to an instance whose constructor never ran.
WAYS = {
    "T.__new__(T)": lambda c: c.__new__(c),
    "object.__new__(T)": lambda c: object.__new__(c),
    "base.__new__(T)": lambda c: c.__mro__[-2].__new__(c),
    "copyreg.__newobj__(T)": lambda c: copyreg.__newobj__(c),
    "a subclass's super().__new__": _subclass_new,
    "a subclass whose __init__ skips the base's": _subclass_skipping_init,
}


def made_without_init(cls):
    """(way, instance, None) or (way, None, the exception that refused it) for each way of WAYS."""
    for way, make in WAYS.items():
        try:
            obj = make(cls)
        except Exception as e:  # noqa: BLE001  (refused: what the caller checks)
            yield way, None, e
        else:
            yield way, obj, None


# Plausible arguments for a member of unknown signature (the object itself is tried too).
ARGS = [(), (0,), ("",), (None,), (0, 0), ("", ""), (1.0, 1.0), (0, 0, 0)]
# Members whose use says nothing about the object (or that would run its constructor).
SKIP = {"__init__", "__new__", "__init_subclass__", "__subclasshook__", "__class__", "__del__"}


def _quiet(fn, *args):
    try:
        return fn(*args)
    except Exception:  # noqa: BLE001
        return None


def use_every_member(obj, progress=lambda what: None) -> None:
    names = sorted(set(dir(obj)) - SKIP)
    for name in names:
        progress(name)
        try:
            value = getattr(obj, name)
        except Exception:  # noqa: BLE001
            value = None
        if callable(value):
            for args in ARGS + [(obj,)]:
                _quiet(value, *args)
        if not name.startswith("__"):
            for v in (value, 0, None, ""):
                _quiet(setattr, obj, name, v)
            _quiet(delattr, obj, name)
    progress("operators")
    for op in (repr, str, bool, hash, len, abs, int, float, operator.index, operator.neg, operator.invert, dir, vars,
               format, copy.copy, copy.deepcopy, lambda o: list(itertools.islice(iter(o), 100)), lambda o: o()):
        _quiet(op, obj)
    for op in (operator.eq, operator.ne, operator.lt, operator.add, operator.mul, operator.contains,
               operator.getitem, operator.delitem):
        _quiet(op, obj, obj)
        _quiet(op, obj, 0)
    _quiet(operator.setitem, obj, 0, 0)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        _quiet(pickle.dumps, obj, protocol)
    try:
        with obj:
            pass
    except Exception:  # noqa: BLE001
        pass
