// kitroot: the kit's package root as the toolkit sees it: where its fonts and assets are.
//
// scripts/setup.sh installs the files under <deps>/kitroot/{fonts,assets}, <deps> being
// $QUILTRA_DEPS_DIR or ~/.cache/quiltra-deps; $QUILTRA_KITROOT names another root.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(kitroot, m) {
    py::module_ os = py::module_::import("os");
    py::object env = os.attr("environ");
    py::object join = os.attr("path").attr("join");
    py::object root = env.attr("get")("QUILTRA_KITROOT");
    if (root.is_none() || !py::bool_(root)) {
        py::object deps = env.attr("get")("QUILTRA_DEPS_DIR");
        if (deps.is_none() || !py::bool_(deps))
            deps = join(os.attr("path").attr("expanduser")("~"), ".cache", "quiltra-deps");
        root = join(deps, "kitroot");
    }
    m.attr("ROOT_DIR") = root;
    m.attr("FONTS_DIR") = join(root, "fonts");
    m.attr("ASSETS_DIR") = join(root, "assets");
}
