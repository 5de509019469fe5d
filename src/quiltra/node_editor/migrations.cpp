// quiltra.node_editor.migrations: stepwise upgrades of a graph dictionary, one table of
// one-version steps for the graph format and one for the node-schema format.
#include "quiltra/node_editor/migrations.hpp"

#include "common/errors.hpp"
#include "common/module.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

namespace {

constexpr const char* kModule = "quiltra.node_editor.migrations";

// The tables are read from the module at each call, so a step added to a table (or a table
// replaced) is seen by every later migration.
py::object step_table(const char* table_name) {
    return py::module_::import(kModule).attr(table_name);
}

// Walks up one version per pass, looking each step up by the current version and feeding it the
// previous step's result. If `from_version` is not below `to_version`, no step runs and `g` comes
// back unchanged, so there is no downgrading. Example: 0 to 2 with only key 0 runs that step, then
// finds no entry for 1 and raises "Missing graph migration: 1 -> 2".
py::object run_steps(const char* table_name, const char* line, py::handle g, py::handle from_version,
                     py::handle to_version) {
    // Both versions are checked before the table is read, so a bad version fails even when no step
    // would run.
    common::require_exact(from_version, &PyLong_Type, "from_version");
    common::require_exact(to_version, &PyLong_Type, "to_version");
    py::object table = step_table(table_name);
    py::object one = py::int_(1);
    py::object v = py::reinterpret_borrow<py::object>(from_version);
    py::object out = py::reinterpret_borrow<py::object>(g);
    for (;;) {
        // Python's own < is used, so a failing comparison returns -1 and is raised here rather
        // than ending the loop.
        const int below = PyObject_RichCompareBool(v.ptr(), to_version.ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (!below) break;
        py::object next = v + one;
        // The table only needs a `get` method; a missing key and a key stored with None are both
        // treated as a gap.
        py::object fn = table.attr("get")(v);
        if (fn.is_none()) {
            PyErr_Format(PyExc_ValueError, "Missing %s migration: %S -> %S", line, v.ptr(), next.ptr());
            throw py::error_already_set();
        }
        // Each step replaces `out`, so a step may return a new dictionary instead of editing the
        // one it was given.
        out = fn(out);
        v = next;
    }
    return out;
}

}  // namespace

py::object migrate_graph_dict(py::handle g, py::handle from_version, py::handle to_version) {
    return run_steps("_GRAPH_MIGRATIONS", "graph", g, from_version, to_version);
}

py::object migrate_schema_dict(py::handle g, py::handle from_version, py::handle to_version) {
    return run_steps("_SCHEMA_MIGRATIONS", "schema", g, from_version, to_version);
}

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_migrations, m) {
    using namespace quiltra::node_editor;
    namespace py = pybind11;

    export_typing_names(m);
    py::module_ typing = py::module_::import("typing");
    // This builds `Dict[str, Any]`, with the `str` type object as the key type.
    py::object graph_dict = typing.attr("Dict")[py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type), typing.attr("Any"))];
    m.attr("GraphDict") = graph_dict;
    m.attr("MigrationFn") = typing.attr("Callable")[py::make_tuple(py::make_tuple(graph_dict), graph_dict)];

    // Both first steps read a version-0 dictionary exactly like a version-1 one.
    m.def("_migrate_graph_0_to_1", [](py::object g) { return g; }, py::arg("g"));
    m.def("_migrate_schema_0_to_1", [](py::object g) { return g; }, py::arg("g"));
    // Each table maps a starting version to the step that leads to the next version, so key 0
    // means 0 to 1.
    py::dict graph_steps, schema_steps;
    graph_steps[py::int_(0)] = m.attr("_migrate_graph_0_to_1");
    schema_steps[py::int_(0)] = m.attr("_migrate_schema_0_to_1");
    m.attr("_GRAPH_MIGRATIONS") = graph_steps;
    m.attr("_SCHEMA_MIGRATIONS") = schema_steps;

    // Per the docstring, `g` may be positional but both versions are keyword-only.
    m.def("migrate_graph_dict", [](py::args a, py::kwargs k) {
        auto v = parse_args("migrate_graph_dict", a, k, {{"g", {}}}, {{"from_version", {}}, {"to_version", {}}});
        return migrate_graph_dict(v[0], v[1], v[2]);
    }, "migrate_graph_dict(g: dict[str, typing.Any], *, from_version: int, to_version: int) -> dict[str, typing.Any]\n\n"
       "A graph dictionary brought from one graph version (the dictionary's own layout) to another, one step at a time.");
    m.def("migrate_schema_dict", [](py::args a, py::kwargs k) {
        auto v = parse_args("migrate_schema_dict", a, k, {{"g", {}}}, {{"from_version", {}}, {"to_version", {}}});
        return migrate_schema_dict(v[0], v[1], v[2]);
    }, "migrate_schema_dict(g: dict[str, typing.Any], *, from_version: int, to_version: int) -> dict[str, typing.Any]\n\n"
       "A graph dictionary brought from one schema version (what node, port and parameter schemas mean) to another, one step at a time.");
}
