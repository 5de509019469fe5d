"""Writes the package's type stubs from the built modules, with pybind11-stubgen.

    python3 scripts/make_stubs.py PYDIR MODULES_DEF OUT

PYDIR holds the built bundle; every module of MODULES_DEF is imported from it, then the stubs of
`quiltra` and all its modules are written as the stub-only package OUT/quiltra-stubs (PEP 561),
and those of the `imgui` stand-in as OUT/imgui-stubs. A stub-only package, not stubs inside the
`quiltra/` data folder: static tools that find an extension module (jedi, whose completion
editors use) look for its stubs only there. A function's types come from the typed line its
documentation opens with (see src/common/signature.hpp); where that line says `object`, the
stub says `typing.Any`. Every record (each dataclass the modules define) is declared as the
dataclass it is, with its options (`frozen`, `slots`, ...) and its fields in declaration order,
so checkers refuse writes to a frozen one, take `dataclasses.replace` and make its __init__.
"""
import builtins
import dataclasses
import enum
import importlib
import inspect
import re
import shutil
import sys
import tempfile
import types
import typing
from pathlib import Path

# The host's platform modules (the ImGui binding, the 3-D scene library, ...): none of their
# members is repeated in the package's stubs (the imgui stand-in gets its own stub package).
PLATFORM_MODULES = {"imgui", "vorlume", "crossfiledialog", "OpenGL"}
# Module attributes whose values name folders of the installed package.
INSTALL_PATHS = {"FONTS_DIR", "ASSETS_DIR"}
# What the record facility and typing.Protocol add to a class, which a stub does not repeat.
RECORD_NOISE = {"_abc_impl", "__dataclass_fields__", "__dataclass_params__", "__hash__", "__slots__",
                "__weakref__", "__annotations__", "__subclasshook__", "_is_protocol", "__protocol_attrs__",
                "__non_callable_proto_members__", "__callable_proto_members_only__", "_is_runtime_protocol",
                "__parameters__", "__abstractmethods__", "__orig_bases__", "__static_attributes__", "__firstlineno__"}
RECORD_METHODS = {"__eq__", "__lt__", "__le__", "__gt__", "__ge__", "__repr__", "__str__", "__setattr__", "__delattr__",
                  "__getstate__", "__setstate__", "__replace__", "__hash__"}

# Record fields whose stub type is more precise than the annotation text the record reports (that
# text stays what callers read back with typing.get_type_hints). Keyed by module.Class.field; the
# field's parameter of the generated __init__ takes the same type.
_WIDGET_LIKE = ("quiltra.widgets.base.Widget | typing.Callable[[quiltra.widgets.base.WidgetRenderContext], object]")
_IMAGE_CB = "typing.Callable[[quiltra.core.events.ImageMouseEvent], typing.Any] | None"
STUB_FIELD_TYPES = {
    "quiltra.core.blueprint.TextTile.on_change": "typing.Callable[..., typing.Any] | None",
    **{f"quiltra.core.blueprint.ImageTile.{cb}": _IMAGE_CB
       for cb in ("on_click", "on_double_click", "on_press", "on_release", "on_drag")},
    "quiltra.node_editor.schema.NodeDefinition.on_create":
        "typing.Callable[[quiltra.node_editor.state.NodeInstance], None] | None",
    "quiltra.node_editor.schema.NodeDefinition.render_body":
        "typing.Callable[[quiltra.widgets.base.WidgetRenderContext, quiltra.node_editor.state.NodeInstance], None] | None",
    "quiltra.node_editor.schema.NodeDefinition.render_inspector":
        "typing.Callable[[quiltra.widgets.base.WidgetRenderContext, quiltra.node_editor.state.NodeInstance], bool] | None",
    "quiltra.node_editor.schema.NodeDefinition.compute":
        "typing.Callable[[quiltra.node_editor.state.NodeInstance, dict[str, typing.Any]], dict[str, typing.Any]] | None",
    # The button is drawn with its width as a float (a SameLine row assigns it one).
    "quiltra.widgets.basic.Button.width": "float",
    # A plain function of the render context draws as a widget too.
    "quiltra.widgets.basic.SameLine.widgets": f"typing.Sequence[{_WIDGET_LIKE}]",
    "quiltra.widgets.basic.CollapsingHeader.children": f"typing.Sequence[{_WIDGET_LIKE}]",
    # Any sequence of series draws (add() makes a tuple of it).
    "quiltra.widgets.plot.Plot.items": "typing.Sequence[typing.Any]",
}
# Record fields whose stub type is narrower than what the record accepts, with the constructor
# still taking the record's own type: every context the App's widget tiles hand to widgets and
# callbacks carries the App's dispatcher; only a context built by hand may lack one.
STUB_ATTRIBUTE_TYPES = {
    "quiltra.widgets.base.WidgetRenderContext.dispatcher": "quiltra.core.dispatcher.CoalescingDispatcher",
}


# Private by name but documented for applications: a thread of the application's own hands work
# to the UI thread through the App's dispatcher, which has no other name.
DOCUMENTED_PRIVATE = {"quiltra.app.App._dispatcher"}


def is_private(name):
    return name.startswith("_") and not name.startswith("__")


def synthesized_init(cls):
    """Whether the record's __init__ takes what a dataclass of its fields would: each field with
    init, in order, keyword-only ones after the others, a default where the field has one."""
    fields = [f for f in dataclasses.fields(cls) if f.init]
    fields = [f for f in fields if not f.kw_only] + [f for f in fields if f.kw_only]
    want = [(f.name, inspect.Parameter.KEYWORD_ONLY if f.kw_only else inspect.Parameter.POSITIONAL_OR_KEYWORD,
             f.default is not dataclasses.MISSING or f.default_factory is not dataclasses.MISSING) for f in fields]
    try:
        params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    except (TypeError, ValueError):
        return False
    return want == [(p.name, p.kind, p.default is not inspect.Parameter.empty) for p in params]


def dataclass_options(cls):
    """The options of the record facility that made `cls`, where they differ from its defaults,
    as the text of a call (empty without any)."""
    params = cls.__dataclass_params__
    options = {"frozen": params.frozen, "eq": params.eq, "order": params.order, "unsafe_hash": params.unsafe_hash,
               "match_args": "__match_args__" in vars(cls), "slots": "__slots__" in vars(cls)}
    defaults = {"frozen": False, "eq": True, "order": False, "unsafe_hash": False, "match_args": True, "slots": False}
    given = [f"{k}={v!r}" for k, v in options.items() if v != defaults[k]]
    return f"({', '.join(given)})" if given else ""


def main(argv):
    pydir, table, out = argv[1:4]
    sys.path.insert(0, pydir)
    from pybind11_stubgen import Printer, Writer, arg_parser, run, stub_parser_from_args
    from pybind11_stubgen.parser.interface import IParser
    from pybind11_stubgen.parser.mixins.fix import FixMissing__all__Attribute
    from pybind11_stubgen.parser.mixins.parse import ExtractSignaturesFromPybind11Docstrings
    from pybind11_stubgen.structs import Identifier

    class TypedDocLines(IParser):
        """Prefers a function's typed documentation line to its bare text signature, and names
        the package's types that a record's annotation texts use bare by their modules."""

        def handle_module(self, path, module):
            self._module = module
            return super().handle_module(path, module)

        def handle_module_member(self, path, module, member):
            name = path[-1]
            # Private names are no API (private type aliases are: public annotations use them);
            # the scene shim's __getattr__ is patched below; the host's modules have no stubs here.
            private = is_private(name)
            if private and not is_alias(member) and not isinstance(member, types.ModuleType) or name == "__getattr__":
                return None
            origin = member.__name__ if isinstance(member, types.ModuleType) else getattr(member, "__module__", None)
            if isinstance(origin, str) and origin.split(".")[0] in PLATFORM_MODULES:
                return None
            return super().handle_module_member(path, module, member)

        def handle_attribute(self, path, value):
            if path[-1] in INSTALL_PATHS:  # where this build put them, which no install shares
                return Attribute(name=path[-1], value=None, annotation=self.parse_annotation_str("str"))
            if path[-1] == "__all__":
                kind = "tuple[str, ...]" if isinstance(value, tuple) else "list[str]"
                return Attribute(name="__all__", value=Value(repr=repr(value), is_print_safe=True),
                                 annotation=self.parse_annotation_str(kind))
            if isinstance(value, typing.TypeVar):
                self.parse_annotation_str("typing.TypeVar")  # brings in `import typing`
                return Attribute(name=path[-1], value=Value(repr=f"typing.TypeVar({value.__name__!r})",
                                                           is_print_safe=True), annotation=None)
            if is_alias(value):
                text = re.sub(r"\bNoneType\b", "None", str(value))
                here = getattr(self, "_module", None)
                if here is not None:  # names of this very module go bare
                    text = re.sub(rf"\b{re.escape(here.__name__)}\.(?=\w+\b(?!\.))", "", text)
                self.parse_annotation_str(text)  # brings in the imports its names need
                return Attribute(name=path[-1], value=Value(repr=text, is_print_safe=True),
                                 annotation=self.parse_annotation_str("typing.TypeAlias"))
            return super().handle_attribute(path, value)

        def handle_class_member(self, path, class_, member):
            if path[-1] in RECORD_NOISE:
                return None
            # Private members are no API (a record's private fields are added back with its fields).
            if is_private(path[-1]):
                return None
            # typing.Protocol's placeholder __init__ (*args, **kwargs) is no member of the protocol.
            if path[-1] == "__init__" and vars(class_).get("_is_protocol") and "__init__" in vars(class_):
                return None
            return super().handle_class_member(path, class_, member)

        def handle_class(self, path, class_):
            result = super().handle_class(path, class_)
            if result is None:
                return result
            if not dataclasses.is_dataclass(class_):
                # A plain class's own annotations name the instance attributes its __init__ makes.
                where = f"{class_.__module__}.{class_.__qualname__}."
                for name, ann in vars(class_).get("__annotations__", {}).items():
                    if is_private(name) and where + name not in DOCUMENTED_PRIVATE:
                        continue
                    if isinstance(ann, str) and not any(f.attribute.name == name for f in result.fields):
                        result.fields.append(Field(attribute=Attribute(
                            name=name, value=None, annotation=self.parse_annotation_str(ann)), modifier=None))
                return result
            # A record: declared as the dataclass it is (frozen, slotted, ... as at run time), its
            # fields in declaration order, so that checkers refuse a write to a frozen one, take
            # dataclasses.replace and make the __init__ the record has from the fields.
            fields = dataclasses.fields(class_)
            names = {f.name for f in fields}
            result.fields = [f for f in result.fields if f.attribute.name not in names | {"__match_args__"}]
            result.methods = [m for m in result.methods if m.function.name not in RECORD_METHODS]
            where = f"{class_.__module__}.{class_.__qualname__}."
            # The generated __init__ stays written out only where it is not the one the fields give
            # (a record's own __init__), or where a parameter takes more than its field holds.
            if synthesized_init(class_) and not any(where + f.name in STUB_ATTRIBUTE_TYPES for f in fields):
                result.methods = [m for m in result.methods if m.function.name != "__init__"]
            for m in result.methods:
                if m.function.name == "__init__":
                    for arg in m.function.args:
                        text = STUB_FIELD_TYPES.get(where + str(arg.name))
                        if text is not None:
                            arg.annotation = self.parse_annotation_str(text)
            self.parse_annotation_str("dataclasses.dataclass")  # brings in `import dataclasses`
            result.decorator = "@dataclasses.dataclass" + dataclass_options(class_)
            result.record_fields = []
            # The generated __init__ takes keyword-only fields after all others, as does a stub's
            # after the KW_ONLY marker.
            ordered = [f for f in fields if not f.kw_only] + [f for f in fields if f.kw_only]
            marked = False
            for f in ordered:
                if f.kw_only and not marked:
                    marked = True
                    result.record_fields.append(Field(attribute=Attribute(
                        name="_", value=None, annotation=self.parse_annotation_str("dataclasses.KW_ONLY")),
                        modifier=None))
                ann = f.type if isinstance(f.type, str) else getattr(f.type, "__name__", str(f.type))
                ann = STUB_FIELD_TYPES.get(where + f.name, STUB_ATTRIBUTE_TYPES.get(where + f.name, ann))
                value = self.field_default(f)
                if where + f.name in STUB_ATTRIBUTE_TYPES and value is not None:  # a default it need not hold
                    value = Value(repr="...", is_print_safe=True)
                result.record_fields.append(Field(attribute=Attribute(
                    name=f.name, value=value, annotation=self.parse_annotation_str(ann)), modifier=None))
            return result

        def field_default(self, f):
            """What follows a record field's annotation in the stub: its default, as the
            generator writes a parameter's (`...` where it cannot be written), or what says that
            the field is no parameter of __init__."""
            if not f.init:
                return Value(repr="dataclasses.field(init=False)", is_print_safe=True)
            if f.default is not dataclasses.MISSING:
                value = self.handle_value(f.default)
                return value if value.is_print_safe else Value(repr="...", is_print_safe=True)
            if f.default_factory is not dataclasses.MISSING:
                return Value(repr="...", is_print_safe=True)
            return None

        def parse_annotation_str(self, annotation_str):
            here = getattr(self, "_module", None)

            def qualify(m):
                name = m.group(0)
                if here is None or hasattr(here, name) or hasattr(builtins, name) or name not in home:
                    return name
                return f"{home[name]}.{name}"
            return super().parse_annotation_str(re.sub(r"(?<![\w.'\"])[A-Za-z_]\w*", qualify, annotation_str))

        def handle_function(self, path, func):
            doc = getattr(func, "__doc__", None)
            if getattr(func, "__text_signature__", None) and doc:
                lines = doc.splitlines()
                # Further typed lines of the same function in the paragraph under the first are
                # overloads, in that order.
                body = 1
                while body < len(lines) and not lines[body].strip():
                    body += 1
                end = body
                while end < len(lines) and lines[end].startswith(path[-1] + "("):
                    end += 1
                typed = [re.sub(r"\bobject\b", "typing.Any", line) for line in [lines[0], *lines[body:end]]]
                if len(typed) > 1:
                    rest = [f"{path[-1]}(*args, **kwargs)", "Overloaded function."]
                    for i, line in enumerate(typed, 1):
                        rest += ["", f"{i}. {line}"]
                    parsed = self.parse_function_docstring(Identifier(path[-1]), rest + lines[end:])
                    if parsed:
                        return parsed
                first = typed[0]
                parsed = self.parse_function_docstring(Identifier(path[-1]), [first, *lines[1:]])
                if parsed:
                    return parsed
            return super().handle_function(path, func)

    from pybind11_stubgen.structs import Attribute, Field, Value

    class RecordPrinter(Printer):
        """Prints a record as the dataclass it is: its decorator, then its fields in declaration
        order (the generator sorts the attributes of a class by name) before its other members."""

        def print_class(self, class_):
            lines = super().print_class(class_)
            decorator = getattr(class_, "decorator", None)
            return [decorator, *lines] if decorator else lines

        def print_class_body(self, class_):
            lines = super().print_class_body(class_)
            own = getattr(class_, "record_fields", None)
            if not own:
                return lines
            if lines == ["pass"]:
                lines = []
            at = len(self.print_docstring(class_.doc)) if class_.doc is not None else 0
            return lines[:at] + [line for f in own for line in self.print_field(f)] + lines[at:]

    class ImguiMembers(IParser):
        """The binding's class members as type checkers read them: an enum's members as
        `NAME = value`, without the enum machinery's own names; no private members."""

        def handle_class_member(self, path, class_, member):
            if isinstance(class_, enum.EnumMeta) and isinstance(member, class_):
                return Field(attribute=Attribute(name=path[-1], value=Value(repr=repr(member.value), is_print_safe=True),
                                                 annotation=None), modifier=None)
            if is_private(path[-1]):  # the enum machinery's own, and no API elsewhere
                return None
            if path[-1] == "__hash__" and member is None:
                return None  # `__hash__: ClassVar[None]` of an unhashable class is no valid override
            if isinstance(class_, enum.EnumMeta) and path[-1].startswith("__") and path[-1] != "__doc__":
                return None  # what enum.IntEnum / IntFlag define, which their own stubs say
            return super().handle_class_member(path, class_, member)

    class BareGenerics(IParser):
        """A container that pybind11 names bare (`list`, `dict`, an iterator) holds items of no
        known type: the stub says so (`list[typing.Any]`), as strict checkers ask."""

        ARITY = {"list": 1, "set": 1, "frozenset": 1, "dict": 2, "collections.abc.Iterator": 1,
                 "collections.abc.Iterable": 1, "collections.abc.Sequence": 1}

        def parse_annotation_str(self, annotation_str):
            def fill(m):
                return m.group(1) + "[" + ", ".join(["typing.Any"] * self.ARITY[m.group(1)]) + "]"
            names = "|".join(re.escape(n) for n in self.ARITY)
            text = re.sub(rf"(?<![\w.])({names})\b(?![\[.])", fill, annotation_str)
            return super().parse_annotation_str(text)

    def with_mixin(args, mixin, before=None):
        bases = list(type(stub_parser_from_args(args)).__bases__)
        bases.insert(bases.index(before) if before else 0, mixin)
        return bases

    def is_alias(v):
        return type(v).__module__ == "typing" and not isinstance(v, type) or isinstance(v, types.UnionType)

    names = re.findall(r'^QUILTRA_MODULE\(\w+, "([\w.]+)"\)', Path(table).read_text(), re.M)
    home = {}  # public class or alias name -> the module that defines it (else the first that has it)
    modules = [importlib.import_module(name) for name in names]
    for own in (True, False):
        for module in modules:
            for attr, value in vars(module).items():
                if attr.startswith("_") or isinstance(value, type(typing)) or hasattr(typing, attr):
                    continue
                if not own or getattr(value, "__module__", None) == module.__name__:
                    home.setdefault(attr, module.__name__)
    # The scene shim's module __getattr__ takes exactly a str; the generator asks with a subclass.
    shim = sys.modules["quiltra.integrations.vorlume"]
    lookup = shim.__getattr__
    shim.__getattr__ = lambda name: lookup(str(name))

    out = Path(out)
    stage = Path(tempfile.mkdtemp(prefix=".stubs-", dir=out))
    try:
        args = arg_parser().parse_args(["quiltra", "-o", str(stage), "--root-suffix", "", "--exit-code"])
        bases = [BareGenerics, *with_mixin(args, TypedDocLines, before=ExtractSignaturesFromPybind11Docstrings)]
        bases.remove(FixMissing__all__Attribute)  # a stub has the __all__ its module has, no other
        parser = type("Parser", tuple(bases), {})()
        run(parser, RecordPrinter(invalid_expr_as_ellipses=True), ["quiltra"], stage, root_suffix="",
            dry_run=False, writer=Writer())
        args = arg_parser().parse_args(["imgui", "-o", str(stage)])
        bases = [BareGenerics, *with_mixin(args, ImguiMembers)]
        bases.remove(FixMissing__all__Attribute)
        parser = type("ImguiParser", tuple(bases), {})()
        run(parser, Printer(invalid_expr_as_ellipses=True), ["imgui"], stage, root_suffix="", dry_run=False,
            writer=Writer())
        for name in ("quiltra", "imgui"):
            dest = out / f"{name}-stubs"
            shutil.rmtree(dest, ignore_errors=True)  # a module gone from the table leaves no stub
            (stage / name).rename(dest)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    # Stubs an older build wrote into the data folder would make it a second, stale stub tree.
    data = out / "quiltra"
    for old in [*data.rglob("*.pyi"), data / "py.typed"]:
        old.unlink(missing_ok=True)
    for folder in sorted((d for d in data.rglob("*") if d.is_dir()), key=lambda d: -len(d.parts)):
        if not any(folder.iterdir()):
            folder.rmdir()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
