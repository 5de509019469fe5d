// quiltra.build: RuntimeLayout and build_runtime.
//
// One entity per tile spec, made by the kind's build function; the declarative tab and split
// specs become fresh TabsNode/SplitNode records holding entities instead of tile ids.
//
// Ownership: a layout owns the entities its build made. Builds into one World stay side by
// side (two layouts may draw from one World); whoever replaces a layout frees what that layout
// owned with release_replaced (the layout UI does, on a new blueprint). A build that fails
// releases what it had built so far, so rebuilding never piles up textures, framebuffers or
// components.
#include "quiltra/build.hpp"

#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/core/blueprint.hpp"
#include "quiltra/core/layout.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/tiles/registry.hpp"
#include "quiltra/tiles/support.hpp"

namespace quiltra::build {
namespace {

using namespace pybind11::literals;
using common::to_str;

PyObject* g_runtime_layout = nullptr;  // leaked on purpose

py::object repr_list(const std::vector<py::object>& items) {
    std::string out;
    for (const py::object& o : items) {
        if (!out.empty()) out += ", ";
        out += std::string(py::repr(o));
    }
    return py::str(out);
}

// `head` and the ids' reprs, as a warning. The reprs and warnings.showwarning are the
// application's code: they run fenced.
void warn_ids(const char* head, const std::vector<py::object>& ids) {
    fence::call_on_ui_thread([&] {
        const std::string text = head + std::string(py::str(repr_list(ids)));
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    });
}

struct NodeBuilder {
    const py::dict& entity_by_tile_id;
    const core::blueprint::Types& specs;
    std::vector<py::object> unknown;  // ids named by the layout that no tile has, in order, once each

    bool is_instance(py::handle o, const py::object& cls) const {
        const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }

    py::object build_node(py::handle spec) {
        if (Py_EnterRecursiveCall(" while converting a layout")) throw py::error_already_set();
        struct Leave { ~Leave() { Py_LeaveRecursiveCall(); } } leave;
        if (is_instance(spec, specs.TabsSpec)) {
            py::list tabs;
            for (py::handle id : py::reinterpret_borrow<py::iterable>(spec.attr("tabs"))) {
                PyObject* e = PyDict_GetItemWithError(entity_by_tile_id.ptr(), id.ptr());
                if (e) {
                    tabs.append(e);
                    continue;
                }
                if (PyErr_Occurred()) throw py::error_already_set();
                bool seen = false;
                for (const py::object& u : unknown) {
                    const int r = PyObject_RichCompareBool(u.ptr(), id.ptr(), Py_EQ);
                    if (r < 0) throw py::error_already_set();
                    seen = seen || r;
                }
                if (!seen) unknown.push_back(py::reinterpret_borrow<py::object>(id));
            }
            return core::layout::types().TabsNode("tabs"_a = tabs, "active"_a = common::to_int(spec.attr("active")));
        }
        if (is_instance(spec, specs.SplitSpec)) {
            py::str axis = to_str(spec.attr("axis"));
            py::float_ ratio = common::to_float(spec.attr("ratio"));
            py::object first = build_node(spec.attr("first"));
            py::object second = build_node(spec.attr("second"));
            return core::layout::types().SplitNode("axis"_a = axis, "ratio"_a = ratio, "first"_a = first,
                                                   "second"_a = second);
        }
        PyObject* exc = PyObject_CallOneArg(PyExc_TypeError, spec.ptr());
        if (!exc) throw py::error_already_set();
        PyErr_SetObject(PyExc_TypeError, exc);
        Py_DECREF(exc);
        throw py::error_already_set();
    }
};

// The kind as recorded for the layout UI: an exact str (a str subclass such as an enum member
// builds through the registry's dict, and must render through it too).
py::object recorded_kind(py::handle kind) {
    if (PyUnicode_Check(kind.ptr()) && !PyUnicode_CheckExact(kind.ptr()))
        return common::steal_or_throw(PyUnicode_FromObject(kind.ptr()));
    return py::reinterpret_borrow<py::object>(kind);
}

void release_all(py::handle world, const py::list& entities) {
    for (py::handle e : entities) tiles::release_entity(world, e);
}

py::object build_runtime_py(py::args args, py::kwargs kwargs) {
    auto a = common::parse_args("build_runtime", args, kwargs, {},
                                {{"world", {}}, {"registry", {}}, {"blueprint", {}}, {"env", py::none()}});
    return build_runtime(a[0], a[1], a[2], a[3]);
}

}  // namespace

py::object runtime_layout_type() {
    if (!g_runtime_layout) py::module_::import("quiltra.build");
    return py::reinterpret_borrow<py::object>(g_runtime_layout);
}

void check_layout_depth(py::handle layout) {
    const auto& specs = core::blueprint::types();
    std::vector<std::pair<py::object, int>> todo;
    todo.emplace_back(py::reinterpret_borrow<py::object>(layout), 0);
    while (!todo.empty()) {
        auto [node, depth] = std::move(todo.back());
        todo.pop_back();
        const int split = PyObject_IsInstance(node.ptr(), specs.SplitSpec.ptr());
        if (split < 0) throw py::error_already_set();
        if (!split) continue;  // a tab group, or what the conversion refuses itself
        if (depth == kMaxSplitDepth) {
            PyErr_Format(PyExc_ValueError, "Layout nests splits more than %d deep, the most that can be drawn",
                         kMaxSplitDepth);
            throw py::error_already_set();
        }
        todo.emplace_back(node.attr("second"), depth + 1);
        todo.emplace_back(node.attr("first"), depth + 1);
    }
}

py::object build_runtime(py::handle world, py::handle registry, py::handle blueprint, py::handle env) {
    common::require_exact(env, &PyDict_Type, "env", /*allow_none=*/true);
    // Refused before any tile is built.
    check_layout_depth(blueprint.attr("layout"));
    py::dict entity_by_tile_id, tile_id_by_entity, kind_by_entity, title_by_entity, override_by_entity;
    py::dict build_env = env.is_none() ? py::dict() : common::steal_or_throw<py::dict>(PyDict_Copy(env.ptr()));
    const auto& specs = core::blueprint::types();
    py::object context_type = tiles::registry::types().TileBuildContext;
    py::object build = registry.attr("build");

    py::list built;  // this build's entities, released again if the build fails
    std::vector<py::object> duplicates;
    try {
        for (py::handle t : py::reinterpret_borrow<py::iterable>(blueprint.attr("tiles"))) {
            py::object ctx = context_type("world"_a = world, "spec"_a = t, "env"_a = build_env);
            py::object e = build(ctx);
            built.append(e);
            py::object id = t.attr("id");
            const int dup = PyDict_Contains(entity_by_tile_id.ptr(), id.ptr());
            if (dup < 0) throw py::error_already_set();
            if (dup) duplicates.push_back(id);
            entity_by_tile_id[id] = e;
            tile_id_by_entity[e] = id;
            kind_by_entity[e] = recorded_kind(t.attr("kind"));
            py::object title = t.attr("title");
            title_by_entity[e] = common::truth(title) ? title : id;
            py::object ov = t.attr("theme_override");
            if (!ov.is_none()) {
                py::dict copy;
                if (PyDict_Merge(copy.ptr(), ov.ptr(), 1) < 0) throw py::error_already_set();
                override_by_entity[e] = copy;
            }
        }
        NodeBuilder nb{entity_by_tile_id, specs, {}};
        py::object node = nb.build_node(blueprint.attr("layout"));
        // Mistakes that would otherwise only show as an empty pane or a tile that never appears.
        if (!duplicates.empty())
            warn_ids("Blueprint has duplicate tile ids; only the last tile of each is placed: ", duplicates);
        if (!nb.unknown.empty()) warn_ids("Layout names tile ids that no tile of the blueprint has: ", nb.unknown);
        py::object layout = runtime_layout_type()(
            "node"_a = node, "tile_kind_by_entity"_a = kind_by_entity, "title_by_entity"_a = title_by_entity,
            "entity_by_tile_id"_a = entity_by_tile_id, "tile_id_by_entity"_a = tile_id_by_entity,
            "theme_override_by_entity"_a = override_by_entity);
        return layout;
    } catch (py::error_already_set& err) {
        // Keep the failure; what this build made so far is released on the way out.
        try {
            release_all(world, built);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

void release_replaced(py::handle world, py::handle old_layout, py::handle new_layout) {
    if (old_layout.is_none()) return;
    py::object kept = new_layout.is_none() ? py::object(py::dict()) : new_layout.attr("tile_id_by_entity");
    // A build function may hand back an entity that already exists; what the new layout
    // still draws is not the old layout's to free.
    for (py::handle e : py::list(old_layout.attr("tile_id_by_entity"))) {
        const int r = PySequence_Contains(kept.ptr(), e.ptr());
        if (r < 0) throw py::error_already_set();
        if (!r) tiles::release_entity(world, e);
    }
}

}  // namespace quiltra::build

QUILTRA_MODULE_INIT(build, m) {
    namespace py = pybind11;
    namespace cm = quiltra::common;
    using cm::Field;
    cm::export_typing_names(m);
    m.doc() = "Blueprint to runtime layout.";
    py::object rl = cm::make_record(
        m, "RuntimeLayout",
        {Field("node", "LayoutNode"), Field("tile_kind_by_entity", "Dict[int, str]"),
         Field("title_by_entity", "Dict[int, str]"), Field("entity_by_tile_id", "Dict[str, int]"),
         Field("tile_id_by_entity", "Dict[int, str]"), Field("theme_override_by_entity", "Dict[int, Dict[str, Any]]")},
        py::dict(), false, false, "Runtime layout = layout tree + tile metadata resolved from Blueprint.");
    quiltra::build::g_runtime_layout = rl.inc_ref().ptr();
    m.def("build_runtime", &quiltra::build::build_runtime_py,
          "build_runtime(*, world: quiltra.core.world.World, registry: quiltra.tiles.registry.TileRegistry, blueprint: quiltra.core.blueprint.Blueprint, env: dict[str, typing.Any] | None = None) -> RuntimeLayout\n\nBuild the blueprint's tiles through the registry and convert its layout (keyword-only arguments).");
}
