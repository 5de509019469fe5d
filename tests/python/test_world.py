import pytest

from quiltra.core.world import T, World

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


class Base:
    pass


class Derived(Base):
    pass


def test_plain_class_with_documented_rules():
    assert World.__bases__ == (object,)
    assert World.__doc__.splitlines() == ["Minimal ECS-like storage:", "- entity is an int",
                                          "- components are stored by type"]
    assert T.__name__ == "T"


def test_ids_count_from_one_per_world():
    a, b = World(), World()
    assert [a.create(), a.create(), a.create()] == [1, 2, 3]
    assert b.create() == 1
    assert a._next_entity == 4


def test_components_by_exact_type():
    w = World()
    e = w.create()
    base, derived, other = Base(), Derived(), "text"
    w.add(e, derived)
    w.add(e, other)
    assert w.get(e, Derived) is derived
    assert w.get(e, str) is other
    assert w.try_get(e, Base) is None
    with pytest.raises(KeyError) as info:
        w.get(e, Base)
    assert info.value.args == (Base,)
    w.add(e, base)
    assert w.get(e, Base) is base and w.get(e, Derived) is derived


def test_add_replaces_silently_and_accepts_any_int():
    w = World()
    first, second = Base(), Base()
    w.add(7, first)
    w.add(entity=7, component=second)
    assert w.get(entity=7, component_type=Base) is second
    for e in (0, -3, 10**40):
        w.add(e, first)
        assert w.try_get(e, Base) is first


def test_lookups_never_create_inner_maps():
    w = World()
    assert w.try_get(5, Base) is None
    with pytest.raises(KeyError) as info:
        w.get(5, Base)
    assert info.value.args == (Base,)
    assert w._by_type == {}


def test_stored_none_counts_as_missing():
    w = World()
    w.add(3, None)
    assert w.try_get(3, type(None)) is None
    with pytest.raises(KeyError):
        w.get(3, type(None))


@pytest.mark.parametrize("method", ["add", "get", "try_get"])
@pytest.mark.parametrize("entity, name", [(True, "bool"), (2.0, "float"), (None, "NoneType"), ("1", "str")])
def test_entity_must_be_exact_int(method, entity, name):
    w = World()
    with pytest.raises(TypeError) as info:
        getattr(w, method)(entity, Base)
    assert str(info.value) == ARG_TYPE.format("entity", "int", name)
    assert w._by_type == {}


def test_unhashable_component_type_and_bad_calls():
    w = World()
    with pytest.raises(TypeError):
        w.try_get(1, [])
    with pytest.raises(TypeError):
        World(1)
    with pytest.raises(TypeError):
        w.add(1)


def test_remove_drops_every_component_and_never_reuses_the_id():
    w = World()
    e, other = w.create(), w.create()
    w.add(e, Base())
    w.add(e, "text")
    w.add(other, Base())
    assert w.remove(e) is None
    assert w.try_get(e, Base) is None and w.try_get(e, str) is None
    assert w.try_get(other, Base) is not None
    w.remove(e)           # nothing left: no error
    w.remove(99)          # never created: no error
    assert w.create() == 3
    with pytest.raises(TypeError, match="Argument 'entity' has incorrect type"):
        w.remove(True)
