// [SECTION] helpers
// [SECTION] tile shorthands (to_spec, add)
// [SECTION] Blueprint
// [SECTION] layout builders
// [SECTION] module
#include "quiltra/core/blueprint.hpp"

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"

namespace quiltra::core::blueprint {
namespace {

using common::Field;
using common::method;
using namespace pybind11::literals;

// g_types is assigned only after every record type and alias has been built, so types() never
// returns a half-filled Types.
Types* g_types = nullptr;  // leaked on purpose: outlives the interpreter's teardown order
// Filled on the first is_sequence call. Its released reference to collections.abc.Sequence is
// never dropped.
PyObject* g_sequence_abc = nullptr;

//-----------------------------------------------------------------------------
// [SECTION] helpers
//-----------------------------------------------------------------------------

using common::new_list;
using common::to_float;
using common::to_str;
using common::truth;

// The __name__ of the object's type, used in error messages. For example, 42 gives "int".
std::string type_short_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__"));
}

// Every tab group built in this file goes through here, with kind fixed to "tabs".
py::object tabs_spec(py::list tabs, py::object active) {
    return types().TabsSpec("kind"_a = "tabs", "tabs"_a = tabs, "active"_a = active);
}

//-----------------------------------------------------------------------------
// [SECTION] tile shorthands
//-----------------------------------------------------------------------------

py::str shorthand_title(py::handle self) {
    // A falsy title, including the default "", falls back to the id. For example,
    // TextTile(id="log") gets the title "log".
    py::object title = self.attr("title");
    return truth(title) ? to_str(title) : to_str(self.attr("id"));
}

// id and title are converted to str, and theme_override is passed through unchanged. size_hint is
// left to TileSpec's default of None.
py::object make_tile_spec(py::handle self, const char* kind, py::dict props) {
    return types().TileSpec("id"_a = to_str(self.attr("id")), "kind"_a = kind, "title"_a = shorthand_title(self),
                            "props"_a = props, "theme_override"_a = self.attr("theme_override"));
}

// Only non-None values are stored, so an absent key, not a None value, marks a callback or scene
// as unset.
void put_if_set(py::dict& props, py::handle self, const char* name) {
    py::object v = self.attr(name);
    if (!v.is_none()) props[name] = v;
}

py::object widget_to_spec(py::object self) {
    py::dict props;
    props["widgets"] = new_list(self.attr("widgets"));
    py::object sd = self.attr("state_defaults");
    // builtins.dict makes a new dict from state_defaults, so the spec does not share the tile's
    // mapping.
    if (!sd.is_none()) props["state_defaults"] = py::module_::import("builtins").attr("dict")(sd);
    return make_tile_spec(self, "widget", props);
}

py::object text_to_spec(py::object self) {
    py::dict props;
    // content is converted to str and read_only to a bool, whatever the tile holds.
    props["content"] = to_str(self.attr("content"));
    props["read_only"] = py::bool_(truth(self.attr("read_only")));
    put_if_set(props, self, "on_change");
    return make_tile_spec(self, "text", props);
}

py::object scene_to_spec(py::object self) {
    py::dict props;
    put_if_set(props, self, "scene");
    return make_tile_spec(self, "scene", props);
}

py::object image_to_spec(py::object self) {
    py::dict props;
    props["flip_y"] = py::bool_(truth(self.attr("flip_y")));
    // Each of the five callbacks appears in props only when set. flip_y is always present.
    for (const char* cb : {"on_click", "on_double_click", "on_press", "on_release", "on_drag"})
        put_if_set(props, self, cb);
    return make_tile_spec(self, "image", props);
}

// The given widgets replace the receiver's; always a plain WidgetTile.
py::object widget_add(py::object self, py::args widgets) {
    // id, title, state_defaults and theme_override are kept, and widgets becomes exactly the
    // arguments. For example, tile.add(a, b) gives widgets [a, b] whatever the tile held before.
    return types().WidgetTile("id"_a = self.attr("id"), "title"_a = self.attr("title"),
                              "widgets"_a = new_list(widgets), "state_defaults"_a = self.attr("state_defaults"),
                              "theme_override"_a = self.attr("theme_override"));
}

// Builds the namespace with a single to_spec method bound to fn. Each shorthand record type gets
// its own call.
py::dict to_spec_ns(py::object (*fn)(py::object)) {
    py::dict ns;
    ns["to_spec"] = method(py::cpp_function(fn, py::name("to_spec"), py::arg("self"), "to_spec(self) -> TileSpec\n\nThe TileSpec this shorthand stands for."));
    return ns;
}

//-----------------------------------------------------------------------------
// [SECTION] Blueprint
//-----------------------------------------------------------------------------

void blueprint_init(py::object self, py::args positional, py::object tiles, py::object layout, py::object theme) {
    // theme must be exactly a dict or None. layout arrives as None when the keyword was not
    // passed, so None counts as missing.
    common::require_exact(theme, &PyDict_Type, "theme", /*allow_none=*/true);
    if (layout.is_none()) throw py::type_error("Blueprint(...): missing required keyword argument: 'layout'");
    if (!tiles.is_none() && positional.size() > 0)
        throw py::value_error("Cannot specify both positional tiles and tiles= parameter");

    // With no tiles= argument, the positional tuple is used, so Blueprint(layout=...) alone gets
    // an empty list. tiles= can be any iterable. Every item is coerced to a TileSpec.
    py::object source = tiles.is_none() ? py::object(positional) : tiles;
    py::list specs;
    for (py::handle item : py::iter(source)) specs.append(coerce_tile_spec(item));

    // The attributes are set only after every tile has been coerced, so a failing tile leaves self
    // without them.
    self.attr("tiles") = specs;
    self.attr("layout") = layout;
    self.attr("theme") = theme;
}

// A real `__init__` (pybind11 reserves that name for its own classes): self, then the
// positional tiles; keywords tiles, layout and theme only.
PyObject* blueprint_init_raw(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        // args includes the instance at index 0, because the PyInstanceMethod wrapper binds the
        // function to self.
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (n < 1) throw py::type_error("Blueprint.__init__() needs the instance");
        py::object kw[3] = {py::none(), py::none(), py::none()};
        static const char* const kNames[3] = {"tiles", "layout", "theme"};
        if (kwargs) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            // Each keyword is matched by name against the three allowed names. A non-str key or
            // any other name fails with TypeError, and kw[] holds only borrowed-then-owned
            // references, which are released on return.
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                int slot = -1;
                for (int i = 0; i < 3; ++i)
                    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kNames[i]) == 0) slot = i;
                if (slot < 0) {
                    PyErr_Format(PyExc_TypeError, "Blueprint.__init__() got an unexpected keyword argument '%S'", key);
                    return nullptr;
                }
                kw[slot] = py::reinterpret_borrow<py::object>(value);
            }
        }
        auto self = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
        // The slice is a new tuple of everything after self. Its reference is stolen into
        // positional.
        PyObject* rest = PyTuple_GetSlice(args, 1, n);
        if (!rest) return nullptr;
        auto positional = py::reinterpret_steal<py::args>(rest);
        blueprint_init(self, positional, kw[0], kw[1], kw[2]);
        Py_RETURN_NONE;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The double cast goes through a generic function-pointer type, which lets the three-argument
// function sit in the PyCFunction slot. METH_KEYWORDS tells Python to pass the keywords too.
PyMethodDef kBlueprintInitDef = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                 &blueprint_init_raw)),
                                 METH_VARARGS | METH_KEYWORDS,
                                 "__init__(self, *args: TileLike, tiles: typing.Sequence[TileLike] | None = None, "
                                 "layout: LayoutNodeSpec, theme: dict[str, typing.Any] | None = None) -> None"};

// Keys are each tile's id. A later tile with the same id replaces an earlier one.
py::dict blueprint_tile_map(py::object self) {
    py::dict out;
    for (py::handle t : py::iter(self.attr("tiles"))) out[t.attr("id")] = t;
    return out;
}

constexpr const char* kBlueprintDoc =
    "The application's screen: tiles, a layout tree and an optional theme override.\n\n"
    "Two calling styles:\n"
    "  Blueprint(tile_a, tile_b, layout=...)          # new / ergonomic: positional tiles\n"
    "  Blueprint(tiles=[tile_a, tile_b], layout=...)  # old: a tiles= list\n";

// A plain class with no bases, made by calling type with the namespace. Its annotations are
// strings, resolved through the typing names exported on the module.
py::object make_blueprint_class(py::module_& m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Blueprint";
    ns["__doc__"] = kBlueprintDoc;
    py::dict ann;
    ann["tiles"] = "List[TileSpec]";
    ann["layout"] = "LayoutNodeSpec";
    ann["theme"] = "Optional[Dict[str, Any]]";
    ns["__annotations__"] = ann;
    // The function has no self, and the module name as its __module__. A builtin function does not
    // bind to instances by itself, so it is wrapped in an instance method below.
    PyObject* init = PyCFunction_NewEx(&kBlueprintInitDef, nullptr, m.attr("__name__").ptr());
    if (!init) throw py::error_already_set();
    PyObject* init_method = PyInstanceMethod_New(init);
    // The instance method holds its own reference to init, so the local reference is released.
    Py_DECREF(init);
    if (!init_method) throw py::error_already_set();
    ns["__init__"] = py::reinterpret_steal<py::object>(init_method);
    ns["tile_map"] = method(py::cpp_function(&blueprint_tile_map, py::name("tile_map"), py::arg("self"), "tile_map(self) -> dict[str, TileSpec]\n\nThe tiles by id."));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type("Blueprint", py::make_tuple(), ns);
    m.attr("Blueprint") = cls;
    return cls;
}

//-----------------------------------------------------------------------------
// [SECTION] layout builders
//-----------------------------------------------------------------------------

bool is_sequence(py::handle obj) {
    if (!g_sequence_abc)
        g_sequence_abc = py::object(py::module_::import("collections.abc").attr("Sequence")).release().ptr();
    // PyObject_IsInstance returns -1 when the check itself fails. That error is raised instead of
    // being read as false.
    const int r = PyObject_IsInstance(obj.ptr(), g_sequence_abc);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle obj, const py::object& cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object builder_tabs(py::args ids, py::object active) {
    // active must be exactly an int, so a bool or an int subclass is rejected.
    common::require_exact(active, &PyLong_Type, "active");
    return tabs_spec(new_list(ids), active);
}

py::object builder_layout(const char* axis, py::args children, py::object ratios) {
    // ratios must be exactly a list or None; a tuple is rejected.
    common::require_exact(ratios, &PyList_Type, "ratios", /*allow_none=*/true);
    return create_layout(py::str(axis), children, ratios);
}

// These wrappers adapt the handle-based functions for m.def, which binds them with py::object
// parameters.
py::object raw_create_layout(py::object axis, py::object children, py::object ratios) {
    return create_layout(axis, children, ratios);
}
py::object raw_build_splits(py::object axis, py::object layouts, py::object ratios) {
    return build_splits(axis, layouts, ratios);
}
py::object raw_normalize_child(py::object child) { return normalize_child(child); }
py::object raw_coerce_tile_spec(py::object tile) { return coerce_tile_spec(tile); }

}  // namespace

// Importing the module runs its init, which sets g_types. The throw covers an import that left it
// unset.
const Types& types() {
    if (!g_types) py::module_::import("quiltra.core.blueprint");
    if (!g_types) throw std::runtime_error("quiltra.core.blueprint failed to initialise");
    return *g_types;
}

py::object coerce_tile_spec(py::handle tile) {
    // A TileSpec is returned as the same object.
    if (is_instance(tile, types().TileSpec)) return py::reinterpret_borrow<py::object>(tile);
    // Only a missing attribute counts as "no to_spec"; other read failures propagate.
    PyObject* attr = PyObject_GetAttrString(tile.ptr(), "to_spec");
    if (!attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object to_spec = attr ? py::reinterpret_steal<py::object>(attr) : py::none();
    // A missing or non-callable to_spec gives TypeError. For example, 42 gives "Unsupported tile
    // type: int".
    if (PyCallable_Check(to_spec.ptr())) return to_spec();
    throw py::type_error("Unsupported tile type: " + type_short_name(tile));
}

py::object normalize_child(py::handle child) {
    // A lone id becomes a one-tab group: "a" gives TabsSpec(tabs=["a"], active=0).
    if (PyUnicode_Check(child.ptr())) {
        py::list tabs;
        tabs.append(child);
        return tabs_spec(tabs, py::int_(0));
    }
    if (is_instance(child, types().TabsSpec) || is_instance(child, types().SplitSpec))
        return py::reinterpret_borrow<py::object>(child);
    // str was already handled above, so this branch sees only non-str sequences. For example,
    // ("a", "b") gives tabs ["a", "b"], while [] or ["a", 1] raises ValueError.
    if (is_sequence(child)) {
        py::list items = new_list(child);
        bool ok = items.size() > 0;
        for (py::handle item : items) ok = ok && PyUnicode_Check(item.ptr());
        if (!ok) throw py::value_error("List children must be a non-empty list[str] of tile ids");
        return tabs_spec(items, py::int_(0));
    }
    throw py::type_error("Invalid layout child type: " + type_short_name(child));
}

py::object create_layout(py::handle axis, py::handle children, py::handle ratios) {
    // children must be exactly a tuple, the type that *args produces.
    common::require_exact(children, &PyTuple_Type, "children");
    common::require_exact(ratios, &PyList_Type, "ratios", /*allow_none=*/true);
    auto kids = py::reinterpret_borrow<py::tuple>(children);
    const size_t n = kids.size();
    if (n == 0) throw py::value_error("Layout requires at least one child");
    // A single child is returned normalised, without a split. ratios is never checked in this
    // case, even when its length is wrong.
    if (n == 1) return normalize_child(kids[0]);

    py::list nodes;
    // Every child is normalised before the ratios are checked, so an invalid child raises before a
    // length mismatch does.
    for (py::handle child : kids) nodes.append(normalize_child(child));

    py::list r;
    if (ratios.is_none()) {
        // Without ratios, every child gets the weight 1.0, so the shares are equal.
        for (size_t i = 0; i < n; ++i) r.append(py::float_(1.0));
    } else {
        auto given = py::reinterpret_borrow<py::list>(ratios);
        if (given.size() != n) throw py::value_error("ratios length must match children length");
        for (py::handle v : given) {
            r.append(to_float(v));
        }
    }
    return build_splits(axis, nodes, r);
}

// A right-leaning chain: split k gives child k the share r_k / sum(r_k..r_n). Divisions run
// from the outermost split inward, as a recursive build would make them; the records are
// then made from the innermost split outward.
py::object build_splits(py::handle axis, py::handle layouts, py::handle ratios) {
    // Example: three nodes with ratios [1, 1, 2]. Level 0 gives 1/4 = 0.25. Level 1 gives 1/3, and
    // with two nodes left nodes[2] becomes the tail. The result is Split(0.25, n0, Split(1/3, n1,
    // n2)), which gives shares of 25%, 25% and 50%.
    common::require_exact(layouts, &PyList_Type, "layouts");
    common::require_exact(ratios, &PyList_Type, "ratios");
    auto nodes = py::reinterpret_borrow<py::list>(layouts);
    auto rs = py::reinterpret_borrow<py::list>(ratios);
    const Py_ssize_t m = static_cast<Py_ssize_t>(nodes.size());
    const Py_ssize_t nr = static_cast<Py_ssize_t>(rs.size());
    // A single layout is returned unwrapped. An empty list reaches a division by zero and raises
    // ZeroDivisionError. So do ratios that sum to zero.
    if (m == 1) return nodes[0];

    py::object builtin_sum = py::module_::import("builtins").attr("sum");
    std::vector<py::object> raw;  // first ratio of each level, outermost first
    py::object tail;
    for (Py_ssize_t k = 0;; ++k) {
        // Level k sees layouts[k:] and ratios[k:]; an empty layout list stays empty.
        const Py_ssize_t mk = m > k ? m - k : 0;
        PyObject* q;
        // Levels beyond the given ratios take an equal share of what remains. With four layouts
        // and no ratios, the levels give 1/4, 1/3 and 1/2, so each child gets 25%.
        if (k < nr) {
            py::object rest = py::reinterpret_steal<py::object>(PyList_GetSlice(rs.ptr(), k, nr));
            py::object total = to_float(builtin_sum(rest));
            q = PyNumber_TrueDivide(rs[k].ptr(), total.ptr());
        } else {
            q = PyNumber_TrueDivide(py::float_(1.0).ptr(), py::int_(mk).ptr());
        }
        if (!q) throw py::error_already_set();
        raw.push_back(py::reinterpret_steal<py::object>(q));
        // The loop stops when two layouts remain: the last layout becomes the innermost split's
        // second child.
        if (mk == 2) {
            tail = nodes[k + 1];
            break;
        }
    }
    const Types& t = types();
    py::object node = tail;
    // Splits are built from the innermost outward. Split i takes nodes[i] as first and the split
    // built so far as second.
    for (size_t i = raw.size(); i-- > 0;) {
        node = t.SplitSpec("kind"_a = "split", "axis"_a = axis, "ratio"_a = to_float(raw[i]),
                           "first"_a = nodes[i], "second"_a = node);
    }
    return node;
}

}  // namespace quiltra::core::blueprint

//-----------------------------------------------------------------------------
// [SECTION] module
//-----------------------------------------------------------------------------

QUILTRA_MODULE_INIT(core_blueprint, m) {
    namespace py = pybind11;
    using namespace quiltra::core::blueprint;
    using quiltra::common::Field;
    using quiltra::common::make_record;

    py::module_ typing = py::module_::import("typing");
    // These typing names are bound on the module so that the string annotations of the records,
    // such as "Optional[Tuple[int, int]]", resolve here.
    for (const char* name : {"Any", "Dict", "List", "Literal", "Optional", "Sequence", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);

    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    const py::none none;
    // Every record type made below is both frozen and slotted.
    const bool frozen = true, slots = true;

    // Types is filled one member at a time and published through g_types only at the end.
    auto* t = new Types;
    t->TileSpec = make_record(
        m, "TileSpec",
        {Field("id", "str"), Field("kind", "str"), Field("title", "str").def(py::str("")),
         Field("props", "Dict[str, Any]").factory(dict_type),
         Field("size_hint", "Optional[Tuple[int, int]]").def(none),
         Field("theme_override", "Optional[Dict[str, Any]]").def(none)},
        py::dict(), frozen, slots,
        "One tile of a blueprint.\n\n`kind` is resolved through TileRegistry; `props` is passed to the tile "
        "builder.");
    t->TabsSpec = make_record(m, "TabsSpec",
                              {Field("kind", "Literal['tabs']"), Field("tabs", "Sequence[str]"),
                               Field("active", "int").def(py::int_(0))},
                              py::dict(), frozen, slots, "A tab group of tile ids: a leaf of the layout tree.");
    t->SplitSpec = make_record(m, "SplitSpec",
                               {Field("kind", "Literal['split']"), Field("axis", "Literal['x', 'y']"),
                                Field("ratio", "float"), Field("first", "'LayoutNodeSpec'"),
                                Field("second", "'LayoutNodeSpec'")},
                               py::dict(), frozen, slots,
                               "A split of a region between two children; `ratio` is the share of `first`.");

    py::dict widget_ns = to_spec_ns(&widget_to_spec);
    // add exists only on WidgetTile. The other shorthands get to_spec alone.
    widget_ns["add"] = quiltra::common::method(py::cpp_function(&widget_add, py::name("add"), py::arg("self"), "add(self, *widgets: typing.Any) -> WidgetTile\n\nA copy of the tile holding exactly these widgets (they replace its widgets, in the order given)."));
    t->WidgetTile = make_record(
        m, "WidgetTile",
        {Field("id", "str"), Field("title", "str").def(py::str("")), Field("widgets", "list[Any]").factory(list_type),
         Field("state_defaults", "Optional[Dict[str, Any]]").def(none),
         Field("theme_override", "Optional[Dict[str, Any]]").def(none)},
        widget_ns, frozen, slots,
        "A tile that renders a declarative list of widgets.\n\nSugar over a TileSpec of kind \"widget\".");
    t->TextTile = make_record(
        m, "TextTile",
        {Field("id", "str"), Field("title", "str").def(py::str("")), Field("content", "str").def(py::str("")),
         Field("read_only", "bool").def(py::bool_(true)),
         Field("on_change", "Optional[Any]").def(none),
         Field("theme_override", "Optional[Dict[str, Any]]").def(none)},
        to_spec_ns(&text_to_spec), frozen, slots, "A tile that shows (or edits) a text.");
    t->SceneTile = make_record(m, "SceneTile",
                               {Field("id", "str"), Field("title", "str").def(py::str("")),
                                Field("scene", "Any").def(none),
                                Field("theme_override", "Optional[Dict[str, Any]]").def(none)},
                               to_spec_ns(&scene_to_spec), frozen, slots, "A tile that embeds a 3-D scene.");
    // The fields keep this order in the record: id, title, the five callbacks, flip_y, then
    // theme_override.
    std::vector<Field> image_fields{Field("id", "str"), Field("title", "str").def(py::str(""))};
    for (const char* cb : {"on_click", "on_double_click", "on_press", "on_release", "on_drag"})
        image_fields.push_back(Field(cb, "Optional[Any]").def(none));
    image_fields.push_back(Field("flip_y", "bool").def(py::bool_(false)));
    image_fields.push_back(Field("theme_override", "Optional[Dict[str, Any]]").def(none));
    t->ImageTile = make_record(m, "ImageTile", image_fields, to_spec_ns(&image_to_spec), frozen, slots,
                               "A tile that shows an image, with optional mouse callbacks.");
    t->Blueprint = make_blueprint_class(m);

    py::object Union = typing.attr("Union");
    // Subscripting Union with a tuple gives Union[TabsSpec, SplitSpec]. The forward references in
    // SplitSpec's annotations name this alias.
    m.attr("LayoutNodeSpec") = Union[py::make_tuple(t->TabsSpec, t->SplitSpec)];
    m.attr("TileLike") =
        Union[py::make_tuple(t->TileSpec, t->WidgetTile, t->TextTile, t->SceneTile, t->ImageTile)];
    // Published last, after the Blueprint class and both aliases exist.
    g_types = t;

    // These underscored functions call the internal helpers directly, with the same checks as the
    // public builders.
    m.def("_coerce_tile_spec", &raw_coerce_tile_spec, py::arg("tile"));
    // active is keyword-only, defaults to 0, and must be exactly an int, as checked in
    // builder_tabs.
    m.def("Tabs", &builder_tabs, py::kw_only(), py::arg("active") = 0, "Tabs(*tabs: str, active: int = 0) -> TabsSpec\n\nA tab group of the given tile ids.");
    m.def(
        "LayoutH", [](py::args children, py::object ratios) { return builder_layout("x", children, ratios); },
        py::kw_only(), py::arg("ratios") = py::none(), "LayoutH(*children: LayoutNodeSpec | str | typing.Sequence[str], ratios: typing.Sequence[float] | None = None) -> LayoutNodeSpec\n\nChildren side by side (axis \"x\"); a tile id, or a list of tile ids, is a tab group.");
    m.def(
        "LayoutV", [](py::args children, py::object ratios) { return builder_layout("y", children, ratios); },
        py::kw_only(), py::arg("ratios") = py::none(), "LayoutV(*children: LayoutNodeSpec | str | typing.Sequence[str], ratios: typing.Sequence[float] | None = None) -> LayoutNodeSpec\n\nChildren stacked (axis \"y\"); a tile id, or a list of tile ids, is a tab group.");
    m.def("_normalize_child", &raw_normalize_child, py::arg("child"));
    m.def("_create_layout", &raw_create_layout, py::arg("axis"), py::arg("children"), py::arg("ratios"));
    m.def("_build_splits", &raw_build_splits, py::arg("axis"), py::arg("layouts"), py::arg("ratios"));
}
