// The `imgui` extension module: our binding over the same Dear ImGui, ImPlot and imnodes that
// the toolkit draws with (one shared library, one set of contexts).
#include "common/natives.hpp"
#include "standins/imgui/binding.hpp"

namespace py = pybind11;

namespace {

// A submodule reachable both as an attribute and through `import imgui.X`.
py::module_ submodule(py::module_& m, const char* name, const char* doc) {
    py::module_ sub = m.def_submodule(name, doc);
    py::module_::import("sys").attr("modules")[py::str(std::string("imgui.") + name)] = sub;
    return sub;
}

}  // namespace

PYBIND11_MODULE(imgui, m) {
    using namespace quiltra::binding;
    m.doc() = "Dear ImGui binding (with glfw, implot, imnodes)";
    bind_types(m);
    bind_enums(m);
    bind_core(m);
    bind_widgets(m);
    py::module_ glfw = submodule(m, "glfw", "GLFW windows, events and OpenGL contexts");
    bind_glfw(glfw);
    bind_backend(m, glfw);
    py::module_ implot = submodule(m, "implot", "ImPlot");
    bind_implot(implot);
    py::module_ imnodes = submodule(m, "imnodes", "imnodes");
    bind_imnodes(imnodes);
    py::module_ inspect = submodule(m, "inspect", "What the last frame drew and left open, for tests");
    bind_inspect(inspect);
    quiltra::common::seal_native_classes(m);
}
