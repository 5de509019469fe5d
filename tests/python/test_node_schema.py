import dataclasses
import typing

import pytest

from quiltra.node_editor import schema as sm
from quiltra.node_editor.schema import (NodeDefinition, NodeRegistry, NodeSchema, ParamSchema,
                                        PortSchema)


@pytest.mark.parametrize("make,expected", [
    (lambda: PortSchema("a"), dict(dtype="any", multiple=False, optional=False)),
    (lambda: ParamSchema("p", "float", 1.0),
     dict(min=None, max=None, step=0.1, options=None, multiline=False, group="", tooltip="",
          readonly=False, visible_if=None)),
    (lambda: NodeSchema("t", "T"), dict(category="", inputs=(), outputs=(), params=(), role="node")),
    (lambda: NodeDefinition(NodeSchema("t", "T")),
     dict(on_create=None, render_body=None, render_inspector=None, can_link=None, compute=None)),
])
def test_record_defaults_and_immutability(make, expected):
    rec = make()
    assert dataclasses.is_dataclass(rec)
    for name, value in expected.items():
        assert getattr(rec, name) == value
    first = dataclasses.fields(rec)[0].name
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(rec, first, "x")
    with pytest.raises((AttributeError, TypeError)):
        rec.not_a_field = 1
    assert make() == rec and hash(make()) == hash(rec)


def test_annotation_texts_resolve():
    assert NodeSchema.__annotations__["inputs"] == "Sequence[PortSchema]"
    assert ParamSchema.__annotations__["kind"] == "ParamKind"
    hints = typing.get_type_hints(NodeDefinition)
    assert hints["schema"] is NodeSchema
    assert typing.get_args(sm.ParamKind) == ("float", "int", "bool", "str", "enum", "vec2", "rgba")
    assert sm.SCHEMA_VERSION == 1
    assert NodeRegistry.__annotations__["_defs"] == "Dict[str, NodeDefinition]"


def test_definition_doc_lists_hooks():
    doc = NodeDefinition.__doc__
    assert "a schema plus optional hooks for custom behavior." in doc
    assert "- `compute(instance, inputs) -> outputs`: optional execution hook" in doc.splitlines()


def test_register_bare_schema_wraps_it_and_replaces_by_name():
    reg = NodeRegistry()
    s = NodeSchema("add", "Add")
    reg.register(s)
    d = reg.get("add")
    assert isinstance(d, NodeDefinition) and d.schema is s and d.compute is None
    other = NodeDefinition(NodeSchema("add", "Add 2"))
    reg.register(other)
    assert reg.get("add") is other and reg.schema("add").label == "Add 2"
    assert reg.types() == ["add"]


def test_register_uses_text_form_of_type_and_accepts_duck_definitions():
    class Duck:
        schema = NodeSchema(5, "five")
    reg = NodeRegistry()
    reg.register(Duck())
    assert reg.has("5") and isinstance(reg.get("5"), Duck)
    with pytest.raises(AttributeError):
        reg.register(object())
    assert reg.types() == ["5"]


def test_types_sorted_by_code_point_and_items_follow():
    reg = NodeRegistry()
    for name in ("b", "a", "C"):
        reg.register(NodeSchema(name, name))
    names = reg.types()
    assert names == ["C", "a", "b"]
    names.append("zz")
    assert reg.types() == ["C", "a", "b"]
    assert [d.schema.type for d in reg.items()] == ["C", "a", "b"]


def test_items_is_lazy():
    reg = NodeRegistry()
    reg.register(NodeSchema("a", "A"))
    reg.register(NodeSchema("b", "B"))
    it = reg.items()
    reg.register(NodeSchema("0", "registered before the first step"))
    assert next(it).schema.type == "0"
    replaced = NodeSchema("b", "new b")
    reg.register(replaced)
    reg.register(NodeSchema("c", "after first step"))
    assert [d.schema for d in it] == [reg.schema("a"), replaced]
    for _ in range(2):
        with pytest.raises(StopIteration) as end:
            next(it)
        assert end.value.args == ()                              # a bare StopIteration, as Python's own


def test_given_defs_dict_is_used_directly():
    defs = {}
    reg = NodeRegistry(defs)
    reg.register(NodeSchema("x", "X"))
    assert "x" in defs


@pytest.mark.parametrize("method", ["has", "get", "schema"])
@pytest.mark.parametrize("bad", [5, None, b"add"])
def test_type_name_must_be_exact_text(method, bad):
    reg = NodeRegistry()
    with pytest.raises(TypeError) as e:
        getattr(reg, method)(bad)
    assert str(e.value) == (
        f"Argument 'type_name' has incorrect type (expected str, got {type(bad).__name__})")


def test_unknown_type_raises_key_error_with_the_name():
    reg = NodeRegistry()
    assert reg.has("x") is False and reg.types() == [] and list(reg.items()) == []
    for op in (reg.get, reg.schema):
        with pytest.raises(KeyError) as e:
            op("x")
        assert e.value.args == ("x",)
