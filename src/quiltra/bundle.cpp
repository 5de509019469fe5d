// The bundle: one extension library that holds every quiltra.* module.
//
// Importing `quiltra` runs PyInit_quiltra below, which turns the top-level module into a
// package and installs BundleImporter on sys.meta_path. The importer answers every dotted name
// of the module table (and every parent package of one) by calling the module's init function
// on a fresh module object. `python -m quiltra.X` works for modules that define `main`:
// get_code hands runpy a two-line stub that calls it, since extension modules have no code.
#include <pybind11/pybind11.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "common/module.hpp"
#include "common/natives.hpp"
#include "common/signature.hpp"
#include "quiltra/_version.hpp"

namespace py = pybind11;

// Expanding modules.def with this definition declares each listed module's init function ahead of
// the table below, which takes their addresses as quiltra_init_<ident>; the second expansion of
// the same file builds the table rows.
#define QUILTRA_MODULE(ident, name) QUILTRA_MODULE_INIT(ident, m);
#include "quiltra/modules.def"
#undef QUILTRA_MODULE

namespace {

using InitFn = void (*)(py::module_&);
// Pairs a dotted module name with the function that fills a fresh module object; a null `name`
// marks the end of the table.
struct ModuleEntry {
    const char* name;
    InitFn init;
};

// Ends with a {nullptr, nullptr} row, the sentinel that every scan of the table stops at.
const ModuleEntry kModules[] = {
#define QUILTRA_MODULE(ident, name) {name, &quiltra_init_##ident},
#include "quiltra/modules.def"
#undef QUILTRA_MODULE
    {nullptr, nullptr}};

// Linear scan for an exact match; returns nullptr for a name that is only a package prefix or not
// in the table at all.
const ModuleEntry* find_entry(const std::string& name) {
    for (const ModuleEntry* e = kModules; e->name; ++e)
        if (name == e->name) return e;
    return nullptr;
}

// A package is any dotted prefix of a table entry.
bool is_package_name(const std::string& name) {
    // The added dot keeps a partial segment from counting: "quiltra.core" becomes "quiltra.core.",
    // which matches "quiltra.core.world", while "quiltra.co" becomes "quiltra.co." and matches
    // nothing.
    const std::string prefix = name + ".";
    for (const ModuleEntry* e = kModules; e->name; ++e)
        if (std::strncmp(e->name, prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

// The "quiltra." prefix test means the top-level "quiltra" itself is never claimed here; it loads
// as the ordinary extension module. Any other name gets None from find_spec, so the remaining
// finders on sys.meta_path still get their turn.
bool is_ours(const std::string& name) {
    return name.rfind("quiltra.", 0) == 0 && (find_entry(name) || is_package_name(name));
}

// Stateless: every answer the importer gives comes from kModules and the doc tables.
struct BundleImporter {};

// One line per module for the package's docstring; a module missing here is listed by name.
const char* const kModuleLines[][2] = {
    {"quiltra.app", "App and AppConfig: the window, the frame loop, the services"},
    {"quiltra.core.blueprint", "Blueprint, the tile shorthands (TextTile, WidgetTile, ...), LayoutH/LayoutV/Tabs"},
    {"quiltra.core.layout", "the runtime layout tree (Rect, TabsNode, SplitNode)"},
    {"quiltra.core.world", "World, the entity store of tile components"},
    {"quiltra.core.events", "mouse, key and drop event records"},
    {"quiltra.core.actions", "AppActions: request a redraw, reset the layout, set the theme"},
    {"quiltra.core.callbacks", "ui(fn) and bg(fn): which thread a callback runs on"},
    {"quiltra.core.dispatcher", "CoalescingDispatcher: the UI lane and the background worker"},
    {"quiltra.core.scheduler", "Scheduler: frame-driven timers"},
    {"quiltra.core.keymap", "KeyMap, KeyChord: key bindings"},
    {"quiltra.widgets.basic", "Text, Button, sliders, inputs, pickers and containers"},
    {"quiltra.widgets.base", "the widget protocol and WidgetRenderContext"},
    {"quiltra.widgets.list_editor", "ListEditor"},
    {"quiltra.widgets.plot", "Plot and its series"},
    {"quiltra.widgets.nodes", "the imnodes demo widget"},
    {"quiltra.widgets.custom.segment_annotator", "SegmentAnnotator for multi-channel time series"},
    {"quiltra.theme", "Theme, the dark, light and debug presets, merge_theme"},
    {"quiltra.imgui_ctx", "push/pop scopes over the imgui binding"},
    {"quiltra.node_editor.widget", "NodeGraphEditor, the node-graph editor widget"},
    {"quiltra.node_editor.schema", "node types: NodeSchema, PortSchema, ParamSchema, NodeRegistry"},
    {"quiltra.node_editor.state", "GraphState, the graph model"},
    {"quiltra.node_editor.runtime", "GraphRunner, run_graph"},
    {"quiltra.node_editor.graph_io", "graph files: save_graph_to_file, load_graph_from_file"},
    {"quiltra.node_editor.graph_diff", "graph diff (python -m quiltra.node_editor.graph_diff)"},
    {"quiltra.node_editor.graph_merge", "three-way graph merge (python -m quiltra.node_editor.graph_merge)"},
    {"quiltra.compat", "dataclass_compat, safe_getattr"},
    {"quiltra.node_editor.compile", "compile_graph: a graph into its execution plan"},
    {"quiltra.node_editor.validate", "validate_graph"},
    {"quiltra.node_editor.history", "UndoRedo: graph snapshots"},
    {"quiltra.node_editor.migrations", "graph file version migrations"},
    {"quiltra.node_editor.preview", "value previews of the node editor"},
    {"quiltra.widgets", "the widget protocol: Widget, WidgetRenderContext, render_widget (the widgets are in its modules)"},
    {"quiltra.tiles.registry", "TileRegistry: tile kinds and their build and render functions"},
    {"quiltra.tiles.text_tile", "the text tile kind"},
    {"quiltra.tiles.widget_tile", "the widget tile kind"},
    {"quiltra.tiles.image_tile", "the image tile kind"},
    {"quiltra.tiles.scene_tile", "the 3-D scene tile kind"},
    {"quiltra.build", "build_runtime: a blueprint into the runtime layout"},
    {"quiltra.integrations.image_texture", "image upload into OpenGL textures"},
    {"quiltra.integrations.vorlume", "the GLFW shim for the 3-D scene library"},
    {"quiltra.integrations.vorlume_scene_view", "per-tile framebuffers of 3-D scenes"},
    {"quiltra.ui.texture", "ImGui texture handles for OpenGL textures"},
    {"quiltra.ui.hit_test", "tab-drop hit tests"},
    {"quiltra.ui.tiles_ui", "TilesUI: the split-and-tabs layout"},
    {"quiltra.chrome.context", "ChromeContext"},
    {"quiltra.chrome.defaults", "the default menu bar and status bar"},
    {"quiltra.storage.settings", "the settings file"},
    {"quiltra.chrome.providers", "menu-bar and status-bar provider protocols"},
};

// The subpackages' docstrings.
const char* const kPackageDocs[][2] = {
    {"quiltra.core",
     "The application model and execution services: blueprints (blueprint), the runtime layout tree\n"
     "(layout), the entity store (world), events, app actions, callbacks with their thread policy\n"
     "(callbacks), the dispatcher with its UI lane and background worker, timers (scheduler) and key\n"
     "bindings (keymap)."},
    {"quiltra.widgets",
     "Widgets for widget tiles. This package offers the widget protocol: Widget, WidgetRenderContext\n"
     "and render_widget. The widget classes are in its modules: basic (text, buttons, inputs,\n"
     "sliders, colour editors, containers, pickers), list_editor, plot, nodes and\n"
     "custom.segment_annotator."},
    {"quiltra.widgets.custom", "Widgets that fill a tile: segment_annotator (SegmentAnnotator)."},
    {"quiltra.node_editor",
     "Node graphs: the model (schema, state, validate, compile, runtime, history), graph files and\n"
     "tools (graph_io, migrations, graph_diff, graph_merge), and the editor widget (widget:\n"
     "NodeGraphEditor; preview)."},
    {"quiltra.node_editor.packs",
     "Node packs: loader (discover_builtin_packs, load_pack) and the basic pack of node types."},
    {"quiltra.chrome",
     "The menu bar and status bar: what they are given each frame (context), the provider protocols\n"
     "(providers) and the default providers (defaults)."},
    {"quiltra.storage", "The settings file: window position and size, base theme name (settings)."},
    {"quiltra.ui", "The split-and-tabs layout UI (tiles_ui), tab-drop hit tests (hit_test) and ImGui texture handles (texture)."},
    {"quiltra.tiles",
     "Tile kinds: the TileRegistry (registry) and the built-in text, widget, image and scene tiles."},
    {"quiltra.integrations",
     "GPU integration: image upload into OpenGL textures (image_texture), and the 3-D scene library's\n"
     "GLFW shim (vorlume) and per-tile framebuffers (vorlume_scene_view)."},
};

// A module without a docstring of its own gets its line of the package's module list.
void give_doc(py::module_& mod, const std::string& name) {
    // A docstring the module's init set itself wins; an empty string counts as missing.
    py::object doc = py::getattr(mod, "__doc__", py::none());
    if (!doc.is_none() && !py::str(doc).cast<std::string>().empty()) return;
    // Package docs are checked before module lines, so a name in both tables, such as
    // "quiltra.widgets", gets the longer package text.
    for (const auto& p : kPackageDocs)
        if (name == p[0]) {
            mod.doc() = p[1];
            return;
        }
    // A name in neither table keeps whatever docstring it already had.
    for (const auto& line : kModuleLines)
        if (name == line[0]) {
            std::string text = line[1];
            // ASCII-only capitalisation of the first letter plus a closing full stop: "the text
            // tile kind" becomes "The text tile kind.".
            if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
            mod.doc() = text + ".";
            return;
        }
}

// Built once, when the top-level module initialises; the module list follows kModules' order, not
// kModuleLines'.
std::string package_doc() {
    std::string doc =
        "quiltra: desktop tool applications in Python, drawn with Dear ImGui.\n\n"
        "Describe the screen as a Blueprint of tiles and a layout, give it to an App and run it:\n\n"
        "    from quiltra.app import App, AppConfig\n"
        "    from quiltra.core.blueprint import Blueprint, TextTile, Tabs\n"
        "    app = App(config=AppConfig(title=\"hello\"))\n"
        "    app.set_blueprint(Blueprint(TextTile(id=\"t\", content=\"hi\"), layout=Tabs(\"t\")))\n"
        "    app.run()\n\n"
        "FONTS_DIR and ASSETS_DIR name the package's fonts and window icon.\n\n"
        "Modules:\n";
    for (const ModuleEntry* e = kModules; e->name; ++e) {
        // Names containing "._" are private modules and stay out of the listing.
        if (std::strstr(e->name, "._")) continue;
        doc += "    ";
        doc += e->name;
        // A table module without a line here appears by name alone; the loop does not stop at the
        // first match, so every matching line is appended.
        for (const auto& line : kModuleLines)
            if (std::strcmp(line[0], e->name) == 0) {
                doc += ": ";
                doc += line[1];
            }
        doc += "\n";
    }
    return doc;
}

// The package's data folder: quiltra/ beside the library that holds the bundle.
std::string data_dir() {
    // dladdr on a function inside this library reports the path of the shared object that holds
    // it; if it fails, a path relative to the working directory is returned instead.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&package_doc), &info) || !info.dli_fname) return "quiltra";
    std::string lib = info.dli_fname;
    // A bare file name with no slash resolves against "."; for example "/opt/env/site/quiltra.so"
    // gives "/opt/env/site/quiltra".
    const size_t slash = lib.rfind('/');
    return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/quiltra";
}

}  // namespace

PYBIND11_MODULE(quiltra, m) {
    // A module with __path__ is treated as a package, so imports of "quiltra.x" go on to consult
    // the sys.meta_path finders for the submodule.
    m.attr("__path__") = py::list();
    m.doc() = package_doc();
    m.attr("__version__") = quiltra::kVersion;
    const std::string data = data_dir();
    m.attr("FONTS_DIR") = data + "/fonts";
    m.attr("ASSETS_DIR") = data + "/assets";

    // Implements the finder and loader protocol of importlib. create_module returns None so the
    // import system makes the plain module object that exec_module then fills.
    py::class_<BundleImporter>(m, "_BundleImporter")
        .def(py::init<>())
        .def("find_spec",
             [](py::object self, const std::string& fullname, py::object, py::object) -> py::object {
                 if (!is_ours(fullname)) return py::none();
                 py::module_ machinery = py::module_::import("importlib.machinery");
                 // The spec names this importer as its loader; with is_package true, ModuleSpec
                 // gives the submodule an empty search-locations list, so its own children resolve
                 // through this finder as well.
                 return machinery.attr("ModuleSpec")(fullname, self,
                                                     py::arg("is_package") = is_package_name(fullname));
             },
             py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
        .def("create_module", [](py::object, py::object) { return py::none(); })
        .def("exec_module",
             [](py::object, py::object module) {
                 // Names in the table run their init function. Package-only names get just a
                 // docstring, so for example "quiltra.core" imports as an empty package.
                 const std::string name = py::str(module.attr("__name__"));
                 py::module_ mod = py::reinterpret_borrow<py::module_>(module);
                 if (const ModuleEntry* e = find_entry(name)) {
                     e->init(mod);
                     // Runs only after init has populated the module.
                     quiltra::common::finish_module(mod);
                 }
                 give_doc(mod, name);
             })
        .def("is_package", [](py::object, const std::string& name) { return is_package_name(name); })
        .def("get_source", [](py::object, py::object) { return py::none(); })
        .def("get_code", [](py::object, const std::string& name) -> py::object {
            // runpy calls get_code for `python -m`; import_module returns the module if it is
            // already loaded, or imports it through this same importer.
            py::object mod = py::module_::import("importlib").attr("import_module")(name);
            // Modules without `main` fail with ImportError, which is what runpy reports when it
            // cannot get code for a module.
            if (!py::hasattr(mod, "main")) {
                PyErr_Format(PyExc_ImportError, "No code object available for %s", name.c_str());
                throw py::error_already_set();
            }
            // main's return value reaches sys.exit, so it becomes the process exit status: None
            // exits 0, and an int is used as the code.
            std::string src = "import sys\nfrom " + name + " import main as _main\nsys.exit(_main())\n";
            py::object compile = py::module_::import("builtins").attr("compile");
            return compile(src, "<" + name + ">", "exec");
        });

    // The table may list "quiltra" itself; its init then fills the top-level module directly,
    // since find_spec never claims that name.
    if (const ModuleEntry* e = find_entry("quiltra")) e->init(m);
    // Called after the top-level init, so whatever native classes that init registered are already
    // in place.
    quiltra::common::seal_native_classes(m);

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    // Inserted at position 0 so this finder runs before the path-based finders; those would look
    // for submodule files under the empty __path__ and find nothing.
    meta_path.insert(0, m.attr("_BundleImporter")());
}
