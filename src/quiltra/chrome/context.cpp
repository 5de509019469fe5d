// quiltra.chrome.context: what the menu and status bars are given each frame.
#include "common/args.hpp"
#include "common/module.hpp"
#include "common/record.hpp"

QUILTRA_MODULE_INIT(chrome_context, m) {
    using quiltra::common::Field;
    namespace py = pybind11;
    quiltra::common::export_typing_names(m);
    m.attr("Theme") = py::module_::import("quiltra.theme").attr("Theme");
    // Annotations stay texts: hosts that inspect the fields see them as written.
    quiltra::common::make_record(m, "ChromeContext",
                                 {Field("fps", "float"), Field("active_tile_id", "Optional[str]"),
                                  Field("theme", "Theme"), Field("redraw_requested", "bool"),
                                  Field("reset_layout", "Callable[[], None]"),
                                  Field("set_theme", "Callable[[Theme], None]")},
                                 py::dict(), /*frozen=*/true, /*slots=*/false,
                                 "What the menu and status bars are given each frame: the frame rate, the active tile, the\n"
                                 "theme, whether a redraw is pending, and the reset-layout and set-theme actions.");
    m.attr("__all__") = py::make_tuple("ChromeContext");
}
