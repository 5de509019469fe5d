// quiltra.app: AppConfig and the App facade that owns the window, the contexts and the
// toolkit's services, runs the frame loop and shuts everything down.
//
// [SECTION] Names and dependencies
// [SECTION] Construction
// [SECTION] Settings
// [SECTION] Built-in tiles, key bindings, tab and pane commands
// [SECTION] Quitting: a shutdown asked for inside a frame or from another thread
// [SECTION] Window, contexts, fonts and icon, file drops
// [SECTION] Theme and blueprint
// [SECTION] Tile accessors
// [SECTION] Frame: update, redraw flag, FPS, chrome
// [SECTION] Main loop
// [SECTION] Shutdown
// [SECTION] Module init
//
// App is a plain Python class (instance dict: hosts read and replace its services by name)
// whose methods are the C++ functions below. Per-frame code reads attributes through names
// interned once at module init.
//
// Where the loop meets failures: an application callback, timer or frame step that raises is
// reported (sys.unraisablehook) and the next frame runs; only an interrupt or exit request,
// and the window system failing, end the loop. Shutdown drops the ordinary errors of its
// best-effort steps; the back ends and the ImGui context stop it where they fail.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/fontfile.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui_internal.h"
#include "quiltra/build.hpp"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/core/dispatcher.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/theme.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/fence.hpp"
#include "quiltra/widgets/base.hpp"
#include "standins/imgui/app_claims.hpp"
#include "standins/imgui/binding.hpp"
#include "standins/imgui/ui_thread.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <timeapi.h>
#endif

namespace py = pybind11;

namespace quiltra::app {
namespace {

using common::truth;

// ---- [SECTION] Names and dependencies -------------------------------------------------------

struct Names {
#define QUILTRA_NAMES(X)                                                                                           \
    X(config) X(_dispatcher) X(world) X(scheduler) X(registry) X(ui) X(keymap) X(settings_storage)                 \
    X(menu_provider) X(status_provider) X(_blueprint) X(_window) X(_last_t) X(_fps_ema) X(_redraw_requested)       \
    X(_settings) X(_theme_name) X(_base_theme) X(_theme_override) X(_drop_callback) X(_drop_handler) X(_active)    \
    X(_redraw_seq) X(_settings_file) X(_imgui_context) X(_implot_context) X(_glfw_started) X(theme) X(bg)         \
    X(tick) X(drain_ui) X(process) X(get_active_tile_id) X(get_hovered_tile_id) X(reset_layout) X(set_theme)       \
    X(render_content) X(height) X(render_bar) X(render) X(show_status_bar) X(request_redraw) X(update)             \
    X(create_window) X(shutdown) X(render_mode) X(idle_wait_s) X(target_fps) X(_render_with_chrome)                \
    X(_render_menu_bar) X(_render_status_bar) X(WindowShouldClose) X(WaitEventsTimeout) X(PollEvents)              \
    X(NewFrame) X(Render) X(SwapBuffers) X(Vec4) X(window_pos) X(window_size) X(theme_name) X(settings_path)       \
    X(active_tile_id) X(hovered_tile_id) X(w) X(h) X(path) X(SetCurrentContext) X(MakeContextCurrent)
#define QUILTRA_DECLARE(n) py::object n;
    QUILTRA_NAMES(QUILTRA_DECLARE)
#undef QUILTRA_DECLARE
};
Names* N = nullptr;

// What the App uses of the rest of the package and of the binding, looked up once.
struct Deps {
    py::object imgui, glfw, inspect, implot, perf_counter, sleep, warn, Path, os_path;
    py::object AppConfig, CoalescingDispatcher, World, Scheduler, KeyMap, KeyChord, ui_cb, SettingsStorage,
        AppSettings, DefaultMenuBar, DefaultStatusBar, ChromeContext, AppActions, DropEvent, theme_dark,
        theme_light, merge_theme;
    // Loaded with the first App: the tile kinds and the layout UI.
    bool tiles_loaded = false;
    py::object TileRegistry, TilesUI, TextTileCmp, ImageTileCmp, SceneTileCmp;
    py::object builtin[4][2];  // build, render of "text", "widget", "image", "scene"
};
Deps* D = nullptr;

const char* const kKinds[4] = {"text", "widget", "image", "scene"};

void load_tiles() {
    if (D->tiles_loaded) return;
    py::module_ app = py::module_::import("quiltra.app");
    D->TileRegistry = py::module_::import("quiltra.tiles.registry").attr("TileRegistry");
    D->TilesUI = py::module_::import("quiltra.ui.tiles_ui").attr("TilesUI");
    for (int i = 0; i < 4; ++i) {
        const std::string k = kKinds[i];
        py::module_ mod = py::module_::import(("quiltra.tiles." + k + "_tile").c_str());
        D->builtin[i][0] = mod.attr(("build_" + k + "_tile").c_str());
        D->builtin[i][1] = mod.attr(("render_" + k + "_tile").c_str());
        app.attr(("build_" + k + "_tile").c_str()) = D->builtin[i][0];
        app.attr(("render_" + k + "_tile").c_str()) = D->builtin[i][1];
    }
    D->TextTileCmp = py::module_::import("quiltra.tiles.text_tile").attr("TextTileCmp");
    D->ImageTileCmp = py::module_::import("quiltra.tiles.image_tile").attr("ImageTileCmp");
    D->SceneTileCmp = py::module_::import("quiltra.tiles.scene_tile").attr("SceneTileCmp");
    app.attr("TileRegistry") = D->TileRegistry;
    app.attr("TilesUI") = D->TilesUI;
    app.attr("TextTileCmp") = D->TextTileCmp;
    app.attr("ImageTileCmp") = D->ImageTileCmp;
    app.attr("SceneTileCmp") = D->SceneTileCmp;
    D->tiles_loaded = true;
}

py::object get(py::handle o, const py::object& name) { return py::reinterpret_borrow<py::object>(o).attr(name); }
void set(py::handle o, const py::object& name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) != 0) throw py::error_already_set();
}
double now() { return D->perf_counter().cast<double>(); }
double as_double(py::handle v) { return common::to_float(v).cast<double>(); }

// A std::string argument converts; a py::str keeps a path that is not UTF-8 as it is.
// warnings.showwarning may be the application's: it runs fenced.
void warn(const py::str& msg) {
    fence::call_on_ui_thread(
        [&] { D->warn(msg, py::module_::import("builtins").attr("RuntimeWarning"), py::arg("stacklevel") = 2); });
}

// getattr(config, name, fallback)
py::object cfg(py::handle self, const char* name, py::object fallback) {
    return py::getattr(get(self, N->config), name, fallback);
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Reports an error that the loop survives, once per run of identical errors, so a frame that
// fails every time does not flood the console; a frame without any error ends the run, and the
// same error after it is reported again.
std::string* g_last_report = new std::string();
bool g_reported_in_frame = false;

// Lets go of `e` (fence::let_go) either way: reported, or folded into the report of its run.
void report(py::error_already_set& e, const char* where) {
    g_reported_in_frame = true;
    std::string key = std::string(where) + ":" + core::exception_key(e.value().ptr());
    if (key == *g_last_report) {
        fence::let_go(e);  // folded into its first report: what freeing it leaves goes back unsaid
        return;
    }
    *g_last_report = std::move(key);
    core::report_unhandled(e, py::str(std::string("quiltra App ") + where));
}

void report_cpp(const std::exception& ex, const char* where) {
    PyErr_SetString(PyExc_RuntimeError, ex.what());
    py::error_already_set e;
    report(e, where);
}

// ---- [SECTION] Construction ------------------------------------------------------------------

py::object request_redraw(py::object self) {
    set(self, N->_redraw_requested, Py_True);
    py::object seq = py::getattr(self, N->_redraw_seq, py::int_(0));
    set(self, N->_redraw_seq, seq + py::int_(1));
    return py::none();
}

py::object bound(py::handle self, const char* name) { return py::reinterpret_borrow<py::object>(self).attr(name); }

void init_quit_state(py::handle self);
int g_live_apps = 0;  // constructed and not yet shut down; while any is, the binding keeps to its UI thread

void refuse_while_another_runs(py::handle self, const char* call);

void construct(py::object self, py::object config) {
    refuse_while_another_runs(py::handle(), "App()");
#if defined(_WIN32)
    // Windows' default 15.6 ms timer tick would coarsen the frame sleep and the idle wait; the
    // 2 ms resolution stays for the life of the process.
    timeBeginPeriod(2);
#endif
    load_tiles();
    if (!truth(config)) config = D->AppConfig();
    set(self, N->config, config);
    py::object d = D->CoalescingDispatcher(py::arg("bg_thread_interval_s") = get(config, py::str("bg_thread_interval_s")));
    set(self, N->_dispatcher, d);
    d.attr("on_bg_activity") = bound(self, "request_redraw");
    d.attr("start")();
    try {
        py::object world = D->World();
        set(self, N->world, world);
        set(self, N->scheduler, D->Scheduler(py::arg("dispatcher") = d));
        set(self, N->registry, D->TileRegistry());
        bound(self, "_register_builtin_tiles")();
        py::object ui = D->TilesUI(py::arg("world") = world, py::arg("registry") = get(self, N->registry));
        set(self, N->ui, ui);
        set(self, N->keymap, D->KeyMap(py::arg("dispatcher") = d));
        set(self, N->settings_storage, D->SettingsStorage());
        set(self, N->menu_provider, D->DefaultMenuBar());
        set(self, N->status_provider, D->DefaultStatusBar());
        set(self, N->_blueprint, Py_None);
        set(self, N->_window, Py_None);
        set(self, N->_last_t, py::float_(now()));
        set(self, N->_fps_ema, py::float_(0.0));
        set(self, N->_redraw_requested, Py_True);
        set(self, N->_redraw_seq, py::int_(0));
        set(self, N->_settings_file, Py_None);
        set(self, N->_imgui_context, Py_None);
        set(self, N->_implot_context, Py_None);
        set(self, N->_glfw_started, Py_False);
        init_quit_state(self);
        set(self, N->_settings, bound(self, "_load_settings")());
        set(self, N->_theme_name, Py_None);
        set(self, N->_base_theme, D->theme_dark());
        set(self, N->_theme_override, Py_None);
        set(self, N->_drop_callback, Py_None);
        set(self, N->_drop_handler, Py_None);
        bound(self, "_apply_settings_initial")();
        bound(self, "_register_default_keybindings")();
        ui.attr("set_actions")(D->AppActions(py::arg("request_redraw") = bound(self, "request_redraw"),
                                             py::arg("reset_layout") = ui.attr("reset_layout"),
                                             py::arg("set_theme") = bound(self, "set_theme")));
    } catch (...) {
        // A half-built App must not leave its worker thread running.
        try {
            d.attr("stop")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    set(py::module_::import("quiltra.app").attr("App"), N->_active, self);
    ++g_live_apps;
    binding::g_ui_thread.store(std::this_thread::get_id());
}

py::object init(py::args args, py::kwargs kwargs) {
    if (args.size() < 1) throw py::type_error("__init__() needs self");
    std::vector<py::object> a = common::parse_args("__init__", args, kwargs, {}, {{"config", py::none()}}, 1);
    construct(py::reinterpret_borrow<py::object>(args[0]), a[0]);
    return py::none();
}

// A copy would draw into this App's window with this App's contexts and worker: refused, as
// copy.copy, copy.deepcopy and pickle all ask for __reduce_ex__ first.
py::object refuse_copy(py::object, py::object) {
    throw py::type_error("an App cannot be copied or pickled: it owns its window, contexts and worker thread");
}

py::object active(py::object cls) {
    py::object a = get(cls, N->_active);
    if (a.is_none()) throw std::runtime_error("No active App instance. Create App() first.");
    return a;
}

// ---- [SECTION] Settings ------------------------------------------------------------------------

py::object default_settings_path(py::object) {
    return D->Path.attr("home")().attr("__truediv__")(".quiltra").attr("__truediv__")("settings.json");
}

// One file for the App's life: the configured path is resolved against the working directory
// once, so a later chdir does not move where the settings are written.
py::object settings_path(py::object self) {
    py::object raw = cfg(self, "settings_path", py::none());
    py::object cached = get(self, N->_settings_file);
    if (!cached.is_none() && py::object(py::tuple(cached)[0]).equal(raw)) return py::tuple(cached)[1];
    py::object p;
    if (!raw.is_none() && truth(raw)) p = D->Path(raw).attr("absolute")();
    else p = bound(self, "_default_settings_path")();
    set(self, N->_settings_file, py::make_tuple(raw, p));
    return p;
}

py::object load_settings(py::object self) {
    try {
        return get(self, N->settings_storage).attr("load")(bound(self, "_settings_path")());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        // Content that is no settings file falls back quietly; a path that could not be read as
        // one (a FIFO, a device, a folder, too large, no permission) is worth a word.
        if (e.matches(PyExc_OSError)) {
            std::string where = "(unknown path)";
            try {
                where = py::str(bound(self, "_settings_path")()).cast<std::string>();
            } catch (py::error_already_set&) {
            }
            warn("quiltra: settings file " + where + " was not read (" + py::str(e.value()).cast<std::string>() +
                 "); using defaults");
        }
        return D->AppSettings();
    }
}

py::object save_settings(py::object self) {
    py::object p = bound(self, "_settings_path")();
    p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    get(self, N->settings_storage).attr("save")(p, get(self, N->_settings));
    return py::none();
}

py::object apply_settings_initial(py::object self) {
    py::object name = get(get(self, N->_settings), N->theme_name);
    const bool light = PyUnicode_Check(name.ptr()) && name.equal(py::str("light"));
    bound(self, "set_theme")(light ? D->theme_light() : D->theme_dark());
    return py::none();
}

// ---- [SECTION] Built-in tiles, key bindings, tab and pane commands ---------------------------

py::object register_builtin_tiles(py::object self) {
    py::object reg = get(self, N->registry);
    for (int i = 0; i < 4; ++i)
        reg.attr("register")(kKinds[i], py::arg("build") = D->builtin[i][0], py::arg("render") = D->builtin[i][1]);
    return py::none();
}

py::object register_default_keybindings(py::object self) {
    py::object key = D->imgui.attr("ImKey");
    py::int_ ctrl = common::to_int(key.attr("Mod_Ctrl"));
    py::int_ shift = common::to_int(key.attr("Mod_Shift"));
    py::object km = get(self, N->keymap);
    auto chord = [&](const char* k, py::object mods, bool exact) {
        return D->KeyChord(py::arg("key") = key.attr(k), py::arg("mods") = mods, py::arg("exact_mods") = exact);
    };
    auto with_delta = [&](const char* method, int delta) {
        py::object s = self;
        std::string m = method;
        return py::cpp_function([s, m, delta]() { return s.attr(m.c_str())(delta); }, py::name(method));
    };
    // Ctrl+Tab is exact so that Ctrl+Shift+Tab does not also count as it; the previous-tab chord
    // is not, so Ctrl+Shift+Alt+Tab moves back too.
    km.attr("bind")(chord("Tab", ctrl, true), D->ui_cb(with_delta("_cycle_active_tab", 1)));
    km.attr("bind")(chord("Tab", ctrl | shift, false), D->ui_cb(with_delta("_cycle_active_tab", -1)));
    km.attr("bind")(chord("W", ctrl, false), D->ui_cb(bound(self, "_close_active_tab")));
    km.attr("bind")(chord("F6", ctrl, false), D->ui_cb(with_delta("_focus_next_pane", 1)));
    return py::none();
}

py::object floor_mod(py::handle a, py::handle b) { return common::steal_or_throw(PyNumber_Remainder(a.ptr(), b.ptr())); }

py::object cycle_active_tab(py::object self, py::object delta) {
    common::require_exact(delta, &PyLong_Type, "delta");
    py::object ui = get(self, N->ui);
    py::object loc = ui.attr("get_active_tab_location")();
    if (loc.is_none()) return py::none();
    const Py_ssize_t n_items = PySequence_Size(loc.ptr());
    if (n_items < 0) throw py::error_already_set();
    if (n_items > 3) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)3);
        throw py::error_already_set();
    }
    if (n_items < 3) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n_items, n_items == 1 ? "" : "s");
        throw py::error_already_set();
    }
    py::object path = common::get_item(loc, 0);
    py::int_ idx = common::to_int(common::get_item(loc, 1));
    py::int_ n = common::to_int(common::get_item(loc, 2));
    if (n.cast<long long>() <= 0) return py::none();
    py::object j = floor_mod(idx + delta, n);
    ui.attr("set_active_tab")(path, py::arg("index") = j);
    ui.attr("request_focus_pane")(path, py::arg("index") = j);
    request_redraw(self);
    return py::none();
}

py::object close_active_tab(py::object self) {
    py::object ui = get(self, N->ui);
    py::object tid = ui.attr("get_active_tile_id")();
    if (tid.is_none() || (PyUnicode_Check(tid.ptr()) && PyUnicode_GET_LENGTH(tid.ptr()) == 0)) return py::none();
    ui.attr("close_tile")(common::to_str(tid));
    request_redraw(self);
    return py::none();
}

py::object focus_next_pane(py::object self, py::object delta) {
    common::require_exact(delta, &PyLong_Type, "delta");
    py::object ui = get(self, N->ui);
    py::object paths = ui.attr("get_tabs_paths")();
    const Py_ssize_t n = py::len(paths);
    if (n == 0) return py::none();
    py::object cur = ui.attr("get_active_tabs_path")();
    py::object i = py::int_(0);
    if (!cur.is_none()) {
        try {
            i = paths.attr("index")(cur);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    py::object j = floor_mod(i + delta, py::int_(n));
    ui.attr("request_focus_pane")(paths[j], py::arg("index") = -1);
    request_redraw(self);
    return py::none();
}

// ---- [SECTION] Quitting: a shutdown asked for inside a frame or from another thread ---------------
//
// A Quit menu item or key binding calls shutdown() from inside a frame, a background callback
// from the worker thread: run there, it would pull the window and the contexts from under the
// frame still being drawn. Such a call only asks: it sets the window's close flag, and the
// shutdown runs on the UI thread once the frame has ended (run() after its loop; for a host
// that calls update() itself, at the end of that update(), which then returns False).
// The UI thread is the one that constructs the App, makes its window or runs its frames; the
// binding, and the App's calls that the frame uses, refuse every other thread.

struct QuitNames {
    py::object _ui_thread, _frame_depth, _quit_requested, _shut_down, _backends_started, _deferred_blueprint;
};
QuitNames* Q = nullptr;

bool shut_down(py::handle self);

void claim_ui_thread(py::handle self) {
    set(self, Q->_ui_thread, py::int_(PyThread_get_thread_ident()));
    if (g_live_apps > 0 && !shut_down(self)) binding::g_ui_thread.store(std::this_thread::get_id());
}

void init_quit_state(py::handle self) {
    claim_ui_thread(self);
    set(self, Q->_frame_depth, py::int_(0));
    set(self, Q->_quit_requested, Py_False);
    set(self, Q->_shut_down, Py_False);
    set(self, Q->_backends_started, Py_False);
    set(self, Q->_deferred_blueprint, Py_None);
}

bool on_ui_thread(py::handle self) {
    py::object t = py::getattr(self, Q->_ui_thread, py::none());
    return t.is_none() || t.equal(py::int_(PyThread_get_thread_ident()));
}

// The App's calls that change or read what the frame draws race it from another thread.
void need_ui_thread(py::handle self) {
    if (!on_ui_thread(self)) throw std::runtime_error(binding::kNotOnUiThread);
}

long long frame_depth(py::handle self) { return py::getattr(self, Q->_frame_depth, py::int_(0)).cast<long long>(); }
bool quit_requested(py::handle self) { return truth(py::getattr(self, Q->_quit_requested, py::bool_(false))); }
// An App runs its loop once: from its shutdown on, no frame is drawn and no window opened.
bool shut_down(py::handle self) { return truth(py::getattr(self, Q->_shut_down, py::bool_(false))); }

// Busy scopes of every App together (each App's own count is its frame depth).
long long g_busy_total = 0;

// Marks the App busy (a frame, run()'s loop, making its window or taking a blueprint) for the
// life of the scope: a shutdown asked for meanwhile waits for its end.
struct Busy {
    py::handle self;
    explicit Busy(py::handle s) : self(s) {
        set(self, Q->_frame_depth, py::int_(frame_depth(self) + 1));
        ++g_busy_total;
    }
    ~Busy() {
        --g_busy_total;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* depth = PyObject_GetAttr(self.ptr(), Q->_frame_depth.ptr());
        long long d = depth ? PyLong_AsLongLong(depth) : 1;
        Py_XDECREF(depth);
        PyErr_Clear();
        PyObject* now = PyLong_FromLongLong(d > 0 ? d - 1 : 0);
        if (!now || PyObject_SetAttr(self.ptr(), Q->_frame_depth.ptr(), now) != 0) PyErr_Clear();
        Py_XDECREF(now);
        PyErr_Restore(type, value, tb);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// Application code that a running App calls (a widget, a compute, a task, a handler) cannot
// make another App or open, draw or run one: the window, the contexts and the back ends are
// the running App's until its shutdown, and a second App made then would take its place as
// the active one and never draw.
void refuse_while_another_runs(py::handle self, const char* call) {
    const long long own = self ? frame_depth(self) : 0;
    if (g_busy_total <= own) return;
    throw std::runtime_error(std::string(call) +
                             " called while another App is running (from code it runs): one App runs at a time");
}

void request_quit(py::object self) {
    if (shut_down(self)) return;  // asked again (say by the worker) while or after it shuts down
    set(self, Q->_quit_requested, Py_True);
    py::object win = get(self, N->_window);
    if (win.is_none()) return;
    // GLFW lets any thread set the flag and post the event that ends an idle wait early.
    try {
        D->glfw.attr("SetWindowShouldClose")(win, true);
        if (!on_ui_thread(self)) D->glfw.attr("PostEmptyEvent")();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    }
}

// ---- [SECTION] Window, contexts, fonts and icon, file drops -------------------------------------

const ImWchar kBaseRanges[] = {0x0020, 0x00FF, 0x4E00, 0x9FFF, 0};
// The icon font's glyphs the toolkit itself shows (the theme items of the default menu).
const ImWchar kIconRanges[] = {0xF0594, 0xF0594, 0xF0599, 0xF0599, 0};

// Paths stay Python text from the config to the file system: a name that is not UTF-8 (held
// with surrogate escapes, as os.fsdecode gives it) is opened by its bytes and shown as given.
// The pieces joined into one text, e.g. a warning naming such a path.
template <class... T>
py::str text_of(const T&... parts) {
    py::list l;
    (l.append(py::str(parts)), ...);
    return py::str("").attr("join")(l);
}

bool blank(const py::str& s) { return PyUnicode_GET_LENGTH(s.ptr()) == 0; }

// The package root's folder constant, or "" (with a warning) when it cannot be had.
py::str kit_dir(const char* name) {
    try {
        return common::to_str(py::module_::import("quiltra").attr(name));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        warn(text_of("quiltra: the package root's ", name, " is unavailable (", py::str(e.value()),
                          "); using built-in defaults"));
        return py::str("");
    }
}

py::str join(const py::str& dir, const char* file) {
    if (blank(dir)) return py::str("");
    return common::to_str(D->os_path.attr("join")(dir, file));
}

py::str configured(py::handle self, const char* field) {
    py::object v = cfg(self, field, py::none());
    if (v.is_none() || !truth(v)) return py::str("");
    return common::to_str(v);
}

// A configured font file's bytes, or why it is not used (already warned about).
struct FontFile {
    std::string data;
    bool ok = false;
};

FontFile read_font(const py::str& path, const ImWchar* ranges, const char* what, const char* missing_what,
                   const char* fallback) {
    FontFile out;
    if (blank(path)) {
        warn(text_of("quiltra: ", missing_what, " not found: (none)", fallback));
        return out;
    }
    try {
        out.data = common::read_bytes_bounded(path, common::kMaxFontFileBytes);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        if (e.matches(PyExc_FileNotFoundError))
            warn(text_of("quiltra: ", missing_what, " not found: ", path, fallback));
        else
            warn(text_of("quiltra: ", what, " ", path, " could not be loaded (", py::str(e.value()), ")", fallback));
        return out;
    }
    const std::string why = common::font_data_problem(out.data.data(), out.data.size(), ranges);
    if (!why.empty()) {
        warn(text_of("quiltra: ", what, " ", path, " could not be loaded (", why, ")", fallback));
        out.data.clear();
        return out;
    }
    out.ok = true;
    return out;
}

// Adds a copy of `data` to the atlas, which owns (and frees) the copy from then on.
void add_font_data(ImFontAtlas* atlas, const std::string& data, float size, const ImFontConfig* cfg, const ImWchar* ranges) {
    std::unique_ptr<void, void (*)(void*)> owned(IM_ALLOC(data.size()), [](void* p) { IM_FREE(p); });
    std::memcpy(owned.get(), data.data(), data.size());
    atlas->AddFontFromMemoryTTF(owned.get(), int(data.size()), size, cfg, ranges);
    owned.release();
}

py::object apply_imgui_scale_and_font(py::object self) {
    if (!ImGui::GetCurrentContext()) throw std::runtime_error("No current Dear ImGui context: call CreateContext() first");
    ImGuiIO& io = ImGui::GetIO();
    const double scale = as_double(cfg(self, "dpi_scale", py::float_(1.0)));
    if (scale > 0.0 && scale != 1.0) io.FontGlobalScale = float(scale);
    const py::str fonts_dir = kit_dir("FONTS_DIR");
    py::str base = configured(self, "font_path");
    if (blank(base)) base = join(fonts_dir, "WenQuanWeiMiHei.ttf");
    py::str icon = configured(self, "icon_font_path");
    if (blank(icon)) icon = join(fonts_dir, "materialdesignicons-webfont.ttf");
    double size = as_double(cfg(self, "font_size_px", py::float_(18.0)));
    if (!(size > 0.0)) size = 18.0;

    // Each file is read once, bounded (a FIFO, a device or a giant is never read), and opened
    // as the atlas builder will open it; a file that fails either is left out with a warning.
    FontFile base_file = read_font(base, kBaseRanges, "font file", "base font file", "; using the built-in font");
    FontFile icon_file = read_font(icon, kIconRanges, "icon font file", "icon font file", "");
    bool base_ok = base_file.ok, icon_ok = icon_file.ok;

    ImFontAtlas* atlas = io.Fonts;
    auto add_fonts = [&](bool with_base, bool with_icon) {
        atlas->Clear();
        if (with_base) add_font_data(atlas, base_file.data, float(size), nullptr, kBaseRanges);
        else atlas->AddFontDefault();
        if (with_icon) {
            ImFontConfig merge;
            merge.MergeMode = true;
            merge.PixelSnapH = true;
            add_font_data(atlas, icon_file.data, float(size), &merge, kIconRanges);
        }
        if (!atlas->Build()) throw std::runtime_error("the font atlas could not be built from it");
    };
    // One build when all is well; on a failure, find the file at fault and go on without it.
    auto builds = [&](bool b, bool i, std::string* why) {
        try {
            add_fonts(b, i);
            return true;
        } catch (const std::exception& ex) {
            if (why) *why = ex.what();
            return false;
        }
    };
    std::string why;
    if (builds(base_ok, icon_ok, &why)) return py::none();
    if (icon_ok && base_ok && builds(true, false, nullptr)) {
        warn(text_of("quiltra: icon font file ", icon, " could not be loaded (", why, ")"));
        return py::none();
    }
    if (base_ok) {
        warn(text_of("quiltra: font file ", base, " could not be loaded (", why, "); using the built-in font"));
        if (icon_ok && builds(false, true, &why)) return py::none();
        if (icon_ok) warn(text_of("quiltra: icon font file ", icon, " could not be loaded (", why, ")"));
    } else if (icon_ok) {
        warn(text_of("quiltra: icon font file ", icon, " could not be loaded (", why, ")"));
    }
    add_fonts(false, false);
    return py::none();
}

py::object try_set_window_icon(py::object self) {
    py::str path = configured(self, "icon_path");
    if (blank(path)) path = join(kit_dir("ASSETS_DIR"), "logo.png");
    py::object win = get(self, N->_window);
    if (blank(path) || win.is_none()) return py::none();
    try {
        py::object img = D->glfw.attr("Image")(path);
        py::list imgs;
        imgs.append(img);
        D->glfw.attr("SetWindowIcon")(win, imgs);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        warn(text_of("quiltra: window icon ", path, " could not be set: ", py::str(e.value())));
    }
    return py::none();
}

// A callback the application set on the App's window (a size or framebuffer-size callback,
// say), run by the event poll between frames: fenced as the drop handler is, its ordinary
// errors reported once while they repeat, naming it, and the loop goes on. Interrupts and
// exit requests reach the poll's caller, and end the loop there.
core::ReportFold* g_window_callback_fold = new core::ReportFold();

int run_window_callback(void* callable, void* args) {
    py::handle cb(static_cast<PyObject*>(callable));
    const std::string source = std::to_string(reinterpret_cast<std::uintptr_t>(callable));
    try {
        fence::call_on_ui_thread(
            [&] { common::steal_or_throw(PyObject_Call(cb.ptr(), static_cast<PyObject*>(args), nullptr)); });
        g_window_callback_fold->clean(source);
        return 0;
    } catch (...) {  // nothing may escape into GLFW
        py::error_already_set e = common::as_python_error();
        if (core::is_exit_request(e)) {
            e.restore();
            return -1;
        }
        if (g_window_callback_fold->first(source, e.value().ptr())) core::report_unhandled(e, cb);
        else fence::let_go(e);
        return 0;
    }
}

// Called by GLFW inside event processing: nothing may escape into the binding.
py::cpp_function make_drop_callback(py::object self) {
    return py::cpp_function(
        [self](py::object window, py::object path_list) {
            py::list paths;
            for (py::handle item : path_list) {
                if (item.is_none()) continue;
                py::str s = common::to_str(item);
                if (PyUnicode_GET_LENGTH(s.ptr()) > 0) paths.append(s);
            }
            py::object handler = get(self, N->_drop_handler);
            if (!handler.is_none() && py::len(paths) > 0) {
                py::object event = D->DropEvent(py::arg("window") = window, py::arg("paths") = paths);
                try {
                    // Run by the event poll, between frames: what it pushes or sets is put back
                    // before the next frame, and is its failure.
                    fence::call_on_ui_thread([&] { handler(event); });
                } catch (py::error_already_set& e) {
                    if (!is_exception(e)) throw;
                    report(e, "drop handler");
                }
            }
            request_redraw(self);
        },
        py::name("_on_drop"), py::arg("window"), py::arg("path_list"));
}

// ---- stored geometry: what a stale or hand-edited settings file may hold must still open a
// window that fits a screen (a driver fails on a framebuffer larger than any monitor).

// Without a monitor to ask, a window is kept within this many pixels each way.
constexpr long long kMaxWindowExtent = 8192;

struct Area {
    long long x, y, w, h;
};

long long clamp_ll(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

// int(v), saturated to the long long range (a stored 10**30 is only very large).
long long as_ll(py::handle v) {
    py::int_ i = common::to_int(v);
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Exactly two values, each through int(); none when the value holds another number of items.
std::optional<std::pair<long long, long long>> two_values(py::handle v) {
    py::list items = common::new_list(v);
    if (py::len(items) != 2) return std::nullopt;
    return std::make_pair(as_ll(items[0]), as_ll(items[1]));
}

// The work area of the monitor that holds (x, y), else of the primary one; none when the
// binding names no monitor.
std::optional<Area> work_area(const std::optional<std::pair<long long, long long>>& at) {
    try {
        py::object monitors = py::getattr(D->glfw, "GetMonitors", py::none());
        py::object workarea = py::getattr(D->glfw, "GetMonitorWorkarea", py::none());
        if (!PyCallable_Check(monitors.ptr()) || !PyCallable_Check(workarea.ptr())) return std::nullopt;
        std::optional<Area> first;
        for (py::handle m : monitors()) {
            py::list r = common::new_list(workarea(m));
            if (py::len(r) != 4) continue;
            const Area a{as_ll(r[0]), as_ll(r[1]), as_ll(r[2]), as_ll(r[3])};
            if (a.w <= 0 || a.h <= 0) continue;
            if (!first) first = a;  // GLFW lists the primary monitor first
            if (at && at->first >= a.x && at->first < a.x + a.w && at->second >= a.y && at->second < a.y + a.h) return a;
        }
        return first;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return std::nullopt;
    }
}

// Size first, then position; a size that is unusable (not two values, not numbers, not
// positive) applies neither, a position that is unusable only itself. Both are fitted into the
// work area: the size no larger than it, the position so that the window lies inside it.
void restore_geometry(py::object self, py::handle win) {
    py::object st = get(self, N->_settings);
    py::object size = get(st, N->window_size), pos = get(st, N->window_pos);
    std::optional<std::pair<long long, long long>> sz, at;
    if (!size.is_none()) {
        sz = two_values(size);
        if (!sz) return;
    }
    if (!pos.is_none()) {
        try {
            at = two_values(pos);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
        }
    }
    const Area a = work_area(at).value_or(Area{0, 0, kMaxWindowExtent, kMaxWindowExtent});
    py::object glfw = D->glfw;
    long long w = 0, h = 0;
    if (sz) {
        w = std::min(sz->first, a.w);
        h = std::min(sz->second, a.h);
        if (w <= 0 || h <= 0) return;
        glfw.attr("SetWindowSize")(win, w, h);
    }
    if (!at) return;
    if (!sz) {
        auto now = two_values(glfw.attr("GetWindowSize")(win));
        if (!now) return;
        w = now->first;
        h = now->second;
    }
    const long long x = clamp_ll(at->first, a.x, a.x + std::max(0LL, a.w - w));
    const long long y = clamp_ll(at->second, a.y, a.y + std::max(0LL, a.h - h));
    glfw.attr("SetWindowPos")(win, x, y);
}

// A size field of the config as an int; a failure names the field.
py::object config_int(py::object self, const char* field, long def) {
    py::object v = cfg(self, field, py::int_(def));
    try {
        return common::to_int(v);
    } catch (py::error_already_set& e) {
        common::raise_conversion(e, std::string("AppConfig.") + field, "an int", v);
    }
}

void make_window(py::object self);

// Warnings given while the window is made (a bad font, icon) reach warnings.showwarning once it
// is made: a hook that shuts the App down or destroys its context must not do so under the
// steps that still use them.
class DeferredWarnings {
public:
    DeferredWarnings() {
        warnings_ = py::module_::import("warnings");
        cm_ = warnings_.attr("catch_warnings")(py::arg("record") = true);
        log_ = cm_.attr("__enter__")();
    }
    // Ends the recording and shows what was recorded, in order, as it would have been shown.
    void replay() {
        end();
        if (log_.is_none()) return;
        py::list log = py::reinterpret_borrow<py::list>(log_);
        log_ = py::none();
        // The application's own hook, if it set one, runs now that the window's contexts are
        // made: fenced, and its ordinary failure is reported, not the window's.
        for (py::handle w : log) {
            try {
                fence::call_on_ui_thread([&] {
                    warnings_.attr("showwarning")(w.attr("message"), w.attr("category"), w.attr("filename"),
                                                  w.attr("lineno"), w.attr("file"), w.attr("line"));
                });
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                report(e, "warnings hook");
            }
        }
    }
    ~DeferredWarnings() {
        try {
            end();
        } catch (py::error_already_set&) {
        }
    }
    DeferredWarnings(const DeferredWarnings&) = delete;
    DeferredWarnings& operator=(const DeferredWarnings&) = delete;

private:
    void end() {
        if (!cm_) return;
        py::object cm = std::move(cm_);
        cm.attr("__exit__")(py::none(), py::none(), py::none());
    }
    py::object warnings_, cm_, log_ = py::none();
};

// A shutdown asked for while the window is made (by a warning's hook, say) is carried out once
// it is made, as one asked for inside a frame is at the frame's end.
py::object create_window(py::object self) {
    if (!get(self, N->_window).is_none()) return py::none();
    refuse_while_another_runs(self, "create_window()");
    {
        Busy busy(self);
        DeferredWarnings deferred;
        try {
            make_window(self);
        } catch (...) {
            try {
                deferred.replay();
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
            }
            throw;
        }
        deferred.replay();
    }
    if (quit_requested(self) && frame_depth(self) == 0) get(self, N->shutdown)();
    return py::none();
}

// GLFW is one per process: it is terminated when the last App that started it lets it go, so
// that a second App's failure or shutdown leaves the first one's window alone.
int g_glfw_users = 0;

void hold_glfw(py::handle self) {
    if (truth(get(self, N->_glfw_started))) return;
    set(self, N->_glfw_started, Py_True);
    ++g_glfw_users;
}

// True when this App was the last one holding GLFW.
bool release_glfw(py::handle self) {
    if (!truth(get(self, N->_glfw_started))) return false;
    set(self, N->_glfw_started, Py_False);
    return --g_glfw_users <= 0;
}

void make_window(py::object self) {
    py::object glfw = D->glfw;
    if (!truth(glfw.attr("Init")())) throw std::runtime_error("GLFW init failed");
    hold_glfw(self);
    const int major = common::to_int(cfg(self, "gl_major", py::int_(4))).cast<int>();
    const int minor = common::to_int(cfg(self, "gl_minor", py::int_(6))).cast<int>();
    glfw.attr("WindowHint")(glfw.attr("CONTEXT_VERSION_MAJOR"), major);
    glfw.attr("WindowHint")(glfw.attr("CONTEXT_VERSION_MINOR"), minor);
    glfw.attr("WindowHint")(glfw.attr("VISIBLE"), true);
    py::object width = config_int(self, "width", 1280);
    py::object height = config_int(self, "height", 720);
    // A title made from a file name (os.fsdecode) may hold lone surrogates, which no window
    // system takes: they are shown as U+FFFD, as in tiles and tab titles.
    py::object title_text = common::to_str(cfg(self, "title", py::str("quiltra")));
    const std::string_view title_utf8 = widgets::utf8(title_text);
    py::object title = py::str(title_utf8.data(), title_utf8.size());
    py::object win = glfw.attr("CreateWindow")(width, height, title, py::none(), py::none());
    if (win.is_none() && (major > 3 || (major == 3 && minor > 3))) {
        // Drivers stop at different versions (Mesa's software renderer at 4.5): 3.3 core is
        // what the renderer's "#version 330 core" shaders need.
        glfw.attr("WindowHint")(glfw.attr("CONTEXT_VERSION_MAJOR"), 3);
        glfw.attr("WindowHint")(glfw.attr("CONTEXT_VERSION_MINOR"), 3);
        glfw.attr("WindowHint")(glfw.attr("OPENGL_PROFILE"), glfw.attr("OPENGL_CORE_PROFILE"));
        win = glfw.attr("CreateWindow")(width, height, title, py::none(), py::none());
    }
    if (win.is_none()) {
        if (release_glfw(self)) glfw.attr("Terminate")();
        throw std::runtime_error("GLFW window create failed");
    }
    set(self, N->_window, win);
    claim_ui_thread(self);
    py::object cb = make_drop_callback(self);
    set(self, N->_drop_callback, cb);
    glfw.attr("SetDropCallback")(win, cb);
    try {
        restore_geometry(self, win);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    }
    glfw.attr(N->MakeContextCurrent)(win);
    GLFWwindow* const native_window = glfwGetCurrentContext();
    set(self, N->_imgui_context, D->imgui.attr("CreateContext")());
    // Dear ImGui keeps another App's (or a host's) context current over a new one.
    D->imgui.attr(N->SetCurrentContext)(get(self, N->_imgui_context));
    ImGuiContext* const own_context = ImGui::GetCurrentContext();
    {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        // Ctrl+Tab belongs to the App's key bindings, not to ImGui's window switcher.
        g.ConfigNavWindowingKeyNext = 0;
        g.ConfigNavWindowingKeyPrev = 0;
        // No imgui.ini in the working directory: the root window and the layout keep nothing there.
        ImGui::GetIO().IniFilename = nullptr;
        // Misuse is reported by the App's fences, with its culprit; Dear ImGui's own error
        // tooltip would cover the window every frame, and its error log would print a line for
        // every frame of a repeated fault (its assertions still raise, and name the fault).
        ImGui::GetIO().ConfigErrorRecoveryEnableTooltip = false;
        ImGui::GetIO().ConfigErrorRecoveryEnableDebugLog = false;
    }
    try {
        py::object implot = py::getattr(D->imgui, "implot", py::none());
        if (!implot.is_none()) {
            py::object getc = py::getattr(implot, "GetCurrentContext", py::none());
            py::object current = PyCallable_Check(getc.ptr()) ? getc() : py::none();
            if (current.is_none()) {
                py::object make = py::getattr(implot, "CreateContext", py::none());
                if (PyCallable_Check(make.ptr())) set(self, N->_implot_context, make());
            }
        }
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    }
    bound(self, "_apply_imgui_scale_and_font")();
    // From here to its shutdown, application code cannot end the window, the back ends, the
    // font atlas or the contexts the App made through the binding: nothing could put them back.
    void* own_plot = nullptr;
    if (!get(self, N->_implot_context).is_none()) own_plot = get(self, N->_implot_context).cast<binding::ContextHandle>().ptr;
    binding::claim_for_app(self.ptr(), native_window, own_context, own_plot);
    D->imgui.attr("InitContextForGLFW")(win, common::to_str(cfg(self, "glsl_version", py::str("#version 330 core"))));
    set(self, Q->_backends_started, Py_True);
    glfw.attr("SwapInterval")(truth(cfg(self, "vsync", py::bool_(true))) ? 1 : 0);
    bound(self, "_try_set_window_icon")();
}

// ---- [SECTION] Theme and blueprint -------------------------------------------------------------

py::object set_theme(py::object self, py::object theme) {
    need_ui_thread(self);
    // Merged first: a theme the override does not fit is refused before anything changes.
    py::object merged = D->merge_theme(theme, get(self, N->_theme_override));
    set(self, N->_base_theme, theme);
    set(get(self, N->ui), N->theme, merged);
    py::object name = py::none();
    if (theme.equal(D->theme_dark())) name = py::str("dark");
    else if (theme.equal(D->theme_light())) name = py::str("light");
    set(self, N->_theme_name, name);
    py::object old = get(self, N->_settings);
    set(self, N->_settings, D->AppSettings(py::arg("window_pos") = get(old, N->window_pos),
                                           py::arg("window_size") = get(old, N->window_size),
                                           py::arg("theme_name") = name));
    request_redraw(self);
    return py::none();
}

void show_blueprint(py::object self, py::object bp);
std::pair<py::object, py::object> check_blueprint(py::object self, py::object bp);

// The App whose frame is being drawn (from NewFrame to Render): its tiles are walked then.
PyObject* g_drawing = nullptr;

// A shutdown asked for while the blueprint is taken (while the window is made, or by a tile's
// build) is carried out once it is taken. Asked for while a frame is drawn (by a widget, a menu),
// the rebuild would pull the tiles from under the frame: it is checked now and taken once the
// frame is over, the last one asked for winning.
py::object set_blueprint(py::object self, py::object bp) {
    need_ui_thread(self);
    if (g_drawing == self.ptr()) {
        check_blueprint(self, bp);
        set(self, Q->_deferred_blueprint, bp);
        request_redraw(self);
        return py::none();
    }
    {
        Busy busy(self);
        show_blueprint(self, bp);
    }
    if (quit_requested(self) && frame_depth(self) == 0) get(self, N->shutdown)();
    return py::none();
}

// The blueprint's theme override and the theme it makes; refuses what cannot be drawn.
std::pair<py::object, py::object> check_blueprint(py::object self, py::object bp) {
    py::object override_ = py::none();
    try {
        py::object t = py::getattr(bp, "theme", py::none());
        if (PyDict_Check(t.ptr()) && PyDict_Size(t.ptr()) > 0) override_ = py::dict(t.attr("copy")());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        override_ = py::none();
    }
    // A bad override is refused here, before the App takes the blueprint; so is a tile's own.
    py::object merged = D->merge_theme(get(self, N->_base_theme), override_);
    py::object tiles = py::getattr(bp, "tiles", py::none());
    if (PyList_Check(tiles.ptr()) || PyTuple_Check(tiles.ptr()))
        for (py::handle t : tiles) {
            py::object ov = py::getattr(t, "theme_override", py::none());
            if (!ov.is_none()) D->merge_theme(merged, ov);
        }
    // A layout too deep to draw is refused before the App takes the blueprint.
    build::check_layout_depth(py::getattr(bp, "layout", py::none()));
    return {override_, merged};
}

void show_blueprint(py::object self, py::object bp) {
    auto [override_, merged] = check_blueprint(self, bp);
    set(self, N->_blueprint, bp);
    set(self, N->_theme_override, override_);
    py::object ui = get(self, N->ui);
    set(ui, N->theme, merged);
    bound(self, "create_window")();
    if (get(self, N->_window).is_none()) throw std::runtime_error("App window missing after create_window");
    py::dict env;
    env["window"] = get(self, N->_window);
    env["dispatcher"] = get(self, N->_dispatcher);
    ui.attr("set_blueprint")(bp, py::arg("env") = env);
    request_redraw(self);
}

// ---- [SECTION] Tile accessors ------------------------------------------------------------------

void need_str(py::handle v, const char* arg) { common::require_exact(v, &PyUnicode_Type, arg); }

py::object get_tile_entity(py::object cls, py::object tile_id) {
    need_str(tile_id, "tile_id");
    py::object app = cls.attr("active")();
    need_ui_thread(app);
    py::object e = get(app, N->ui).attr("get_tile_entity")(tile_id);
    if (!e.is_none() && !PyLong_Check(e.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", common::type_name(e));
        throw py::error_already_set();
    }
    return e;
}

py::object component(py::object cls, py::object tile_id, py::handle type) {
    need_str(tile_id, "tile_id");
    py::object e = cls.attr("get_tile_entity")(tile_id);
    if (e.is_none()) return py::none();
    py::object app = cls.attr("active")();
    return get(app, N->world).attr("try_get")(common::to_int(e), type);
}

py::object text_tile(py::object cls, py::object tile_id) { return component(cls, tile_id, D->TextTileCmp); }
py::object image_tile(py::object cls, py::object tile_id) { return component(cls, tile_id, D->ImageTileCmp); }

py::object scene(py::object cls, py::object tile_id) {
    py::object v = component(cls, tile_id, D->SceneTileCmp);
    return v.is_none() ? v : v.attr("scene");
}

py::object set_text_tile(py::object cls, py::object tile_id, py::object content, py::object read_only) {
    need_str(tile_id, "tile_id");
    need_str(content, "content");
    py::object app = cls.attr("active")();
    py::object v = cls.attr("text_tile")(tile_id);
    if (v.is_none()) return py::none();
    v.attr("content") = content;
    if (!read_only.is_none()) v.attr("read_only") = py::bool_(truth(read_only));
    request_redraw(app);
    return py::none();
}

py::object set_image(py::object cls, py::object tile_id, py::object img) {
    need_str(tile_id, "tile_id");
    py::object app = cls.attr("active")();
    py::object v = cls.attr("image_tile")(tile_id);
    if (v.is_none()) return py::none();
    v.attr("pending_image") = img;
    request_redraw(app);
    return py::none();
}

py::object get_state(py::object cls, py::object tile_id) {
    need_str(tile_id, "tile_id");
    py::object app = cls.attr("active")();
    need_ui_thread(app);
    py::object s = get(app, N->ui).attr("get_tile_state")(tile_id);
    if (!s.is_none() && !PyDict_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", common::type_name(s));
        throw py::error_already_set();
    }
    return s;
}

py::object set_drop_handler(py::object self, py::object handler) {
    set(self, N->_drop_handler, handler);
    return py::none();
}

// ---- [SECTION] Frame: update, redraw flag, FPS, chrome --------------------------------------------

double compute_fps(py::object self) {
    const double t = now();
    const double dt = t - as_double(get(self, N->_last_t));
    set(self, N->_last_t, py::float_(t));
    const double inst = dt > 1e-9 ? 1.0 / dt : 0.0;
    double ema = as_double(get(self, N->_fps_ema));
    ema = ema <= 0.0 ? inst : 0.9 * ema + 0.1 * inst;
    set(self, N->_fps_ema, py::float_(ema));
    return ema;
}

// Theme records are immutable: the tokens read from one are kept while the same one is drawn.
const theme::ThemeTokens& tokens_of(py::handle theme) {
    static py::object* cached = new py::object();
    static theme::ThemeTokens* tokens = new theme::ThemeTokens();
    if (!cached->is(theme)) {
        *tokens = theme::read_theme(theme);
        *cached = py::reinterpret_borrow<py::object>(theme);
    }
    return *tokens;
}

// A provider's call, fenced as a tile's render is: what it leaves behind, or fails with, is put
// back and reported once while it repeats, naming the provider, and the frame goes on. False
// when it failed.
enum ProviderStep { kMenuRender, kStatusHeight, kStatusRender, kProviderSteps };
std::string* g_provider_error = new std::string[kProviderSteps];  // what each step reported last

template <class Call>
bool fenced(py::handle self, ProviderStep step, py::handle provider, Call&& call) {
    std::optional<py::error_already_set> err = fence::Fence().run(call);
    std::string& last = g_provider_error[step];
    if (!err) {
        last.clear();
        return true;
    }
    std::string key = core::exception_key(err->value().ptr());
    if (key == last) {
        fence::let_go(*err);  // folded into its first report: what freeing it leaves goes back unsaid
        return false;
    }
    last = std::move(key);
    static const char* const kWhat[kProviderSteps] = {"menu provider %s.render", "status provider %s.height",
                                                      "status provider %s.render_bar"};
    const std::string format = std::string("quiltra ") + kWhat[step];
    py::object where =
        py::reinterpret_steal<py::object>(PyUnicode_FromFormat(format.c_str(), Py_TYPE(provider.ptr())->tp_name));
    if (!where) throw py::error_already_set();
    tiles::hand_tile_error(*err, get(self, N->_dispatcher), where);
    return false;
}

py::object render_menu_bar(py::object self, py::object imgui, py::object ctx) {
    py::object menu = get(self, N->menu_provider);
    if (menu.is_none()) return py::none();
    imgui_ctx::MenuBarScope bar;
    if (!bar) return py::none();
    fenced(self, kMenuRender, menu, [&] { menu.attr(N->render)(imgui, ctx); });
    return py::none();
}

py::object render_status_bar(py::object self, py::object imgui, py::object ctx, double w, double h,
                             py::object status_provider) {
    // A NaN height is not 0.0 or less: the provider gets it as it is.
    if (status_provider.is_none() || h <= 0.0) return py::none();
    fenced(self, kStatusRender, status_provider,
           [&] { status_provider.attr(N->render_bar)(imgui, ctx, py::arg("w") = w, py::arg("h") = h); });
    return py::none();
}

// Stacks right after NewFrame, to put ImGui back to a frame it can end after a step failed
// part-way through it (windows left open, colours left pushed).
ImGuiErrorRecoveryState* g_frame_start = new ImGuiErrorRecoveryState();

void recover_to(ImGuiErrorRecoveryState* state) {
    imgui_ctx::QuietRecovery quiet;
    try {
        imgui_ctx::recovery::state(*state, nullptr);
    } catch (const std::exception&) {
    }
}

void recover_frame() { recover_to(g_frame_start); }

void chrome_body(py::object self, py::object imgui, py::object ui, py::object ctx, py::object menu);
void own_contexts_current(py::object self);
bool g_skip_bg = false;  // this frame's root and content need no background fill

py::object render_with_chrome(py::object self) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const double fps = compute_fps(self);
    py::object ui = get(self, N->ui);
    py::object imgui = D->imgui;
    get(self, N->keymap).attr(N->process)(imgui, py::arg("active_tile_id") = ui.attr(N->get_active_tile_id)(),
                                          py::arg("hovered_tile_id") = ui.attr(N->get_hovered_tile_id)());
    const ImGuiContext* own = ImGui::GetCurrentContext();
    get(self, N->_dispatcher).attr(N->drain_ui)();
    if (ImGui::GetCurrentContext() != own) own_contexts_current(self);  // a task switched (and was named)
    py::object theme = get(ui, N->theme);
    py::object ctx = D->ChromeContext(py::float_(fps), ui.attr(N->get_active_tile_id)(), theme,
                                      py::bool_(truth(get(self, N->_redraw_requested))), ui.attr(N->reset_layout),
                                      get(self, N->set_theme));
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(display);
    py::object menu = get(self, N->menu_provider);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                             ImGuiWindowFlags_NoScrollbar;
    if (!menu.is_none()) flags |= ImGuiWindowFlags_MenuBar;
    const theme::ThemeTokens& tokens = tokens_of(theme);
    // The root window and the content child paint `bg`, the colour the frame is cleared with:
    // while it is opaque that is the same picture, and a full-window fill saved is a large
    // part of a frame on a software renderer.
    g_skip_bg = tokens.bg.w >= 1.0f;
    if (g_skip_bg) flags |= ImGuiWindowFlags_NoBackground;
    theme::ThemeScope themed(tokens);
    imgui_ctx::WindowScope root("##quiltra_root", nullptr, flags);
    if (!root) return py::none();
    // A provider or tile that fails with something left pushed would make the root window's
    // End fail as well: unwind to this point first.
    ImGuiErrorRecoveryState inside;
    ImGui::ErrorRecoveryStoreState(&inside);
    try {
        chrome_body(self, imgui, ui, ctx, menu);
    } catch (...) {
        recover_to(&inside);
        throw;
    }
    return py::none();
}

void chrome_body(py::object self, py::object imgui, py::object ui, py::object ctx, py::object menu) {
    get(self, N->_render_menu_bar)(imgui, ctx);
    py::object sp = get(self, N->status_provider);
    if (!menu.is_none() && PyObject_IsInstance(menu.ptr(), D->DefaultMenuBar.ptr()) == 1 &&
        !truth(get(menu, N->show_status_bar)))
        sp = py::none();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    double sh = 0.0;
    if (!sp.is_none()) fenced(self, kStatusHeight, sp, [&] { sh = as_double(sp.attr(N->height)(imgui, ctx)); });
    // A bar that is drawn sits one item spacing below the content: reserve both, or it is
    // clipped. A height of 0 or less draws nothing and is taken off as it is (a negative one
    // adds to the content); a height that is not a number leaves the content 1 px.
    const double reserve = sh > 0.0 ? sh + ImGui::GetStyle().ItemSpacing.y : sh;
    double ch = double(avail.y) - reserve;
    if (!(ch > 1.0)) ch = 1.0;
    {
        imgui_ctx::ChildScope content("##quiltra_content", ImVec2(avail.x, float(ch)), 0,
                                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                          (g_skip_bg ? ImGuiWindowFlags_NoBackground : 0));
        ui.attr(N->render_content)(py::arg("w") = double(avail.x), py::arg("h") = ch, py::arg("path") = py::tuple());
    }
    get(self, N->_render_status_bar)(imgui, ctx, py::arg("w") = double(avail.x), py::arg("h") = sh,
                                     py::arg("status_provider") = sp);
}

// The App's loop and frames do not nest: a frame drawn from inside another would end the outer
// one's windows and stacks under it.
[[noreturn]] void refuse_nested(const char* call, const char* from) {
    throw std::runtime_error(std::string(call) + "() called while the App is already running (from its own " + from + ")");
}

// The Apps whose update() is under way, innermost last.
std::vector<PyObject*>* g_updating = new std::vector<PyObject*>();

struct Updating {
    explicit Updating(py::handle self) { g_updating->push_back(self.ptr()); }
    ~Updating() { g_updating->pop_back(); }
    Updating(const Updating&) = delete;
    Updating& operator=(const Updating&) = delete;
};

bool updating(py::handle self) { return std::find(g_updating->begin(), g_updating->end(), self.ptr()) != g_updating->end(); }

long long redraw_seq(py::handle self) { return py::getattr(self, N->_redraw_seq, py::int_(0)).cast<long long>(); }

// A frame that fails, or is begun by code that runs before NewFrame, is ended on the way out.
struct EndAbandonedFrame {
    ImGuiContext* g = ImGui::GetCurrentContext();
    ~EndAbandonedFrame() { imgui_ctx::end_frame_anyway(g); }
};

bool draw_frame(py::object self);

bool update(py::object self) {
    // From a widget, a provider, a task, a timer, a key binding or a drop handler of its frame.
    if (updating(self)) refuse_nested("update", "frame");
    if (shut_down(self)) return false;  // its loop has run: no new window, no frame
    refuse_while_another_runs(self, "update()");
    Updating in_update(self);
    claim_ui_thread(self);
    if (quit_requested(self)) {
        // Asked for between frames (from another thread): a host's loop shuts down here, run()
        // after its loop.
        if (frame_depth(self) == 0) get(self, N->shutdown)();
        return false;
    }
    bool drawn;
    {
        Busy busy(self);
        drawn = draw_frame(self);
    }
    if (quit_requested(self) && frame_depth(self) == 0) {
        get(self, N->shutdown)();
        return false;
    }
    return drawn;
}

// This App's Dear ImGui context and its window's OpenGL context, current for its frame and its
// shutdown: a host or a second App may have made its own current since (the back ends'
// callbacks, run by the event poll, and the renderer use whatever is current).
void own_contexts_current(py::object self) {
    py::object ctx = get(self, N->_imgui_context);
    if (!ctx.is_none()) {
        try {
            D->imgui.attr(N->SetCurrentContext)(ctx);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            throw std::runtime_error("the App's Dear ImGui context was destroyed outside the App");
        }
    }
    py::object win = get(self, N->_window);
    if (!win.is_none()) D->glfw.attr(N->MakeContextCurrent)(win);
    // Its ImPlot context as well. One that application code destroyed gives way to the one the
    // fence put in its place, or to a new one: every plot would fail for the App's life.
    py::object plot = get(self, N->_implot_context);
    py::object implot = plot.is_none() ? py::none() : py::getattr(D->imgui, "implot", py::none());
    if (implot.is_none()) return;
    try {
        implot.attr(N->SetCurrentContext)(plot);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object now = implot.attr("GetCurrentContext")();
        if (now.is_none()) now = implot.attr("CreateContext")();
        set(self, N->_implot_context, now);
        implot.attr(N->SetCurrentContext)(now);
    }
}

// What set_blueprint was asked for while the frame was drawn, once it is over; its build's
// failure has no caller left to reach and is reported.
void take_deferred_blueprint(py::object self) {
    py::object bp = py::getattr(self, Q->_deferred_blueprint, py::none());
    if (bp.is_none()) return;
    set(self, Q->_deferred_blueprint, Py_None);
    try {
        show_blueprint(self, bp);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report(e, "set_blueprint");
    } catch (const std::exception& ex) {
        report_cpp(ex, "set_blueprint");
    }
}

// Marks the App's frame as being drawn, for the life of the scope.
struct Drawing {
    PyObject* prev = g_drawing;
    explicit Drawing(py::handle self) { g_drawing = self.ptr(); }
    ~Drawing() { g_drawing = prev; }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
};

// The frame itself: window, close test, events, timers, tasks, chrome, render and swap.
bool draw_frame(py::object self) {
    get(self, N->create_window)();
    py::object win = get(self, N->_window);
    if (win.is_none() || truth(D->glfw.attr(N->WindowShouldClose)(win))) return false;
    // A window whose making failed part-way (another App's back ends run) has nothing to draw
    // with, and its events would reach the other App's back ends in this App's context.
    if (!truth(py::getattr(self, Q->_backends_started, py::bool_(false))))
        throw std::runtime_error("the App's window was not fully made (its Dear ImGui back ends did not start): "
                                 "it cannot draw; shut this App down");
    own_contexts_current(self);
    take_deferred_blueprint(self);  // one left by a frame that was interrupted
    // A request made from here on (by this frame's tasks, keys, menus, drops or the worker)
    // asks for the next frame too.
    const long long seq0 = redraw_seq(self);
    g_reported_in_frame = false;
    EndAbandonedFrame end_if_abandoned;
    D->glfw.attr(N->PollEvents)();
    try {
        get(self, N->scheduler).attr(N->tick)();
        get(self, N->_dispatcher).attr(N->drain_ui)();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report(e, "frame");
    }
    if (ImGui::GetCurrentContext() != end_if_abandoned.g) own_contexts_current(self);  // a task switched (and was named)
    if (end_if_abandoned.g && end_if_abandoned.g->WithinFrameScope) {  // begun before ours (a drop handler)
        imgui_ctx::end_frame_anyway(end_if_abandoned.g);
        report_cpp(std::runtime_error(imgui_ctx::describe_leftovers({"Missing EndFrame()"})), "frame");
    }
    D->imgui.attr(N->NewFrame)();
    ImGui::ErrorRecoveryStoreState(g_frame_start);
    std::optional<Drawing> drawing(std::in_place, self);
    try {
        get(self, N->_render_with_chrome)();
    } catch (py::error_already_set& e) {
        if (ImGui::GetCurrentContext() != end_if_abandoned.g) ImGui::SetCurrentContext(end_if_abandoned.g);
        recover_frame();
        if (!is_exception(e)) throw;  // the frame is ended on the way out
        report(e, "frame");
    } catch (const std::exception& ex) {
        if (ImGui::GetCurrentContext() != end_if_abandoned.g) ImGui::SetCurrentContext(end_if_abandoned.g);
        recover_frame();
        report_cpp(ex, "frame");
    }
    // A provider that returned with another context current: the frame is rendered in its own.
    if (ImGui::GetCurrentContext() != end_if_abandoned.g) ImGui::SetCurrentContext(end_if_abandoned.g);
    py::object bg = get(get(get(self, N->ui), N->theme), N->bg);
    py::object clear = D->imgui.attr(N->Vec4)(*py::tuple(common::new_list(bg)));
    D->imgui.attr(N->Render)(win, clear);
    drawing.reset();
    D->glfw.attr(N->SwapBuffers)(win);
    // Input that Dear ImGui spread over frames (a quick key tap arrives as press and release
    // in one poll) is still queued: on_demand mode must draw again to deliver it.
    const bool input_left = !GImGui->InputEventsQueue.empty();
    set(self, N->_redraw_requested, redraw_seq(self) == seq0 && !input_left ? Py_False : Py_True);
    take_deferred_blueprint(self);
    if (!g_reported_in_frame) g_last_report->clear();
    return true;
}

// ---- [SECTION] Main loop ---------------------------------------------------------------------------

// 0 asks for no wait at all (the loop ticks without pause); negative or NaN waits the default,
// and any other wait is at least 1 ms.
double idle_wait(double w) {
    if (w == 0.0) return 0.0;
    if (!(w > 0.0)) return 0.05;
    return w < 0.001 ? 0.001 : w;
}

// A signal's Python handler runs only when Python code does: an idle on_demand loop runs none,
// so Ctrl+C would wait for the next input. Checked once a turn, before a quit is taken.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void loop(py::object self) {
    py::str on_demand("on_demand"), continuous("continuous");
    for (;;) {
        check_signals();
        py::object win = get(self, N->_window);
        if (quit_requested(self)) return;
        if (!win.is_none() && truth(D->glfw.attr(N->WindowShouldClose)(win))) return;
        py::object config = get(self, N->config);
        py::object mode = get(config, N->render_mode);
        if (mode.equal(on_demand) && !truth(get(self, N->_redraw_requested))) {
            const double wait = idle_wait(as_double(get(config, N->idle_wait_s)));
            const double t0 = now();
            D->glfw.attr(N->WaitEventsTimeout)(wait);
            const double dt = now() - t0;
            try {
                get(self, N->scheduler).attr(N->tick)();
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                report(e, "timer");
            }
            if (dt < 0.9 * wait) set(self, N->_redraw_requested, Py_True);
            continue;
        }
        const double t0 = now();
        if (!truth(get(self, N->update)())) return;
        if (get(get(self, N->config), N->render_mode).equal(continuous)) {
            const double fps = as_double(py::getattr(get(self, N->config), N->target_fps, py::float_(60.0)));
            const double frame_dt = fps > 1e-6 ? 1.0 / fps : 0.0;
            const double remaining = t0 + frame_dt - now();
            if (remaining > 1e-6) D->sleep(remaining);  // time.sleep releases the GIL
        }
    }
}

py::object run(py::object self) {
    if (shut_down(self)) return py::none();  // an App runs its loop once
    // From a widget, a task or a timer of its own frame or loop: that loop goes on undisturbed.
    if (frame_depth(self) > 0) refuse_nested("run", "frame or loop");
    refuse_while_another_runs(self, "run()");
    claim_ui_thread(self);
    try {
        Busy busy(self);  // a shutdown asked for inside the loop waits for its end
        loop(self);
    } catch (py::error_already_set& e) {
        try {
            get(self, N->shutdown)();
        } catch (py::error_already_set& e2) {
            // Keep the loop's error as the context of the shutdown's.
            PyException_SetContext(e2.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
    get(self, N->shutdown)();
    return py::none();
}

// ---- [SECTION] Shutdown ----------------------------------------------------------------------------
//
// Two phases: the window (save the geometry, release it), then the teardown, which runs also
// when the window phase failed; that failure is raised at the end. Saving, removing the drop
// callback, stopping the worker, the imnodes and ImPlot contexts and terminating GLFW each
// discard their own ordinary errors; the back ends and the ImGui context do not, and stop the
// teardown where they fail.

// Runs a step whose ordinary errors (Exception, or a C++ error of the binding) are dropped.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    } catch (const std::exception&) {
    }
}

// Runs `f`, keeping what it raises as a Python error in `held` instead of letting it pass.
template <class F>
void hold(std::optional<py::error_already_set>& held, F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        held = std::move(e);
    } catch (const py::builtin_exception& ex) {
        ex.set_error();
        held = py::error_already_set();
    } catch (const std::exception& ex) {
        PyErr_SetString(PyExc_RuntimeError, ex.what());
        held = py::error_already_set();
    }
}

bool window_attrib(py::handle win, const char* name) {
    py::object glfw = D->glfw;
    if (!py::hasattr(glfw, name)) return false;
    return truth(glfw.attr("GetWindowAttrib")(win, glfw.attr(name)));
}

// (int(a), int(b)) of an answer of exactly two values; ValueError as unpacking gives otherwise.
py::tuple two_ints(py::object v) {
    py::tuple t = py::tuple(common::new_list(v));
    if (t.size() > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", 2);
        throw py::error_already_set();
    }
    if (t.size() < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %zd)", 2, (Py_ssize_t)t.size());
        throw py::error_already_set();
    }
    return py::make_tuple(common::to_int(t[0]), common::to_int(t[1]));
}

// A geometry that cannot be read saves nothing, quietly; a file that cannot be written is worth
// a warning (the new record is kept in _settings all the same).
void save_at_shutdown(py::object self, py::object win) {
    py::object record;
    try {
        py::object old = get(self, N->_settings);
        py::object pos = get(old, N->window_pos), size = get(old, N->window_size);
        // A minimised or maximised window reports no normal geometry: keep the last one.
        if (!window_attrib(win, "ICONIFIED") && !window_attrib(win, "MAXIMIZED")) {
            pos = two_ints(D->glfw.attr("GetWindowPos")(win));
            size = two_ints(D->glfw.attr("GetWindowSize")(win));
        }
        record = D->AppSettings(py::arg("window_pos") = pos, py::arg("window_size") = size,
                                py::arg("theme_name") = get(self, N->_theme_name));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return;
    } catch (const std::exception&) {
        return;
    }
    set(self, N->_settings, record);
    try {
        bound(self, "_save_settings")();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        std::string where = "(unknown path)";
        try {
            where = py::str(bound(self, "_settings_path")()).cast<std::string>();
        } catch (py::error_already_set&) {
        }
        warn("quiltra: settings could not be saved to " + where + ": " + py::str(e.value()).cast<std::string>());
    }
}

// The worker gets its join time-out; what it has not done by then goes with the process, which
// usually ends right after run() returns. That is said on standard error, whatever the warning
// filters are, with the keys that name the work. The dispatcher's stop may be the application's
// (it calls the real one): it is called all the same, only its warning gives way to this line.
void stop_worker(py::handle dispatcher) {
    if (!py::isinstance<core::CoalescingDispatcher>(dispatcher)) {
        dispatcher.attr("stop")();
        return;
    }
    auto& native = dispatcher.cast<core::CoalescingDispatcher&>();
    native.begin_quiet_stops();
    try {
        dispatcher.attr("stop")();
    } catch (...) {
        native.end_quiet_stops();
        throw;
    }
    const core::Undone undone = native.end_quiet_stops();
    if (!undone.any()) return;
    std::string line = "quiltra: shutdown left background work undone:";
    if (undone.running) {
        char after[32];
        std::snprintf(after, sizeof after, " still running after %.1f s", core::kJoinTimeoutS);
        line += " " + core::key_list({*undone.running}) + after;
    }
    if (!undone.not_run.empty())
        line += std::string(undone.running ? ";" : "") + " " + std::to_string(undone.not_run.size()) +
                " queued task(s) not yet run: " + core::key_list(undone.not_run);
    py::object err = py::module_::import("sys").attr("stderr");
    if (err.is_none()) return;
    // sys.stderr may be the application's own object.
    fence::call_on_ui_thread([&] { py::print(line, py::arg("file") = err, py::arg("flush") = true); });
}

py::object shutdown_now(py::object self) {
    // The last App gone, the binding serves any thread again (once the contexts are).
    struct LeaveUiThread {
        bool counted;  // its first shutdown
        ~LeaveUiThread() {
            if (counted && --g_live_apps <= 0) {
                g_live_apps = 0;
                binding::g_ui_thread.store(std::thread::id());
            }
        }
    } leave{!shut_down(self)};
    binding::release_app_claim(self.ptr());  // its own steps end what it owns
    const binding::ToolkitHoldsLifted lifted;  // also when code the App called asked for it
    set(self, Q->_quit_requested, Py_False);
    set(self, Q->_shut_down, Py_True);
    py::object glfw = D->glfw, imgui = D->imgui;
    // A signal that came in just before would raise from the first Python call below and cost the
    // settings: its handler runs now, and what it raises is raised once the shutdown is done.
    std::optional<py::error_already_set> interrupted;
    hold(interrupted, check_signals);
    guarded([&] { own_contexts_current(self); });
    std::optional<py::error_already_set> held;
    hold(held, [&] {
        py::object win = get(self, N->_window);
        if (!win.is_none()) save_at_shutdown(self, win);
        win = get(self, N->_window);
        if (win.is_none()) return;
        guarded([&] { glfw.attr("SetDropCallback")(win, py::none()); });
        set(self, N->_drop_callback, Py_None);
        // The binding stops the back ends first when they run on this window's GL context.
        glfw.attr("DestroyWindow")(win);
    });
    set(self, N->_window, Py_None);
    guarded([&] { stop_worker(get(self, N->_dispatcher)); });
    // A request made by the worker while it was joined is not left for a later frame.
    set(self, Q->_quit_requested, Py_False);
    // Only back ends this App started: a second App whose start was refused leaves the first
    // App's running.
    if (truth(py::getattr(self, Q->_backends_started, py::bool_(false)))) {
        imgui.attr("Shutdown")();
        set(self, Q->_backends_started, Py_False);
    }
    // Only the contexts this App made, each once: a second shutdown leaves a host's own alone.
    // The imnodes context current when they go (node widgets make their own) goes with them.
    py::object ctx = get(self, N->_imgui_context);
    if (!ctx.is_none()) {
        guarded([&] {
            py::object nodes = imgui.attr("imnodes");
            if (!nodes.attr("GetCurrentContext")().is_none()) nodes.attr("DestroyContext")();
        });
    }
    py::object plot = get(self, N->_implot_context);
    if (!plot.is_none()) {
        set(self, N->_implot_context, Py_None);
        guarded([&] { imgui.attr("implot").attr("DestroyContext")(plot); });
    }
    if (!ctx.is_none()) {
        set(self, N->_imgui_context, Py_None);
        imgui.attr("DestroyContext")(ctx);
    }
    if (release_glfw(self)) guarded([&] { glfw.attr("Terminate")(); });
    py::object app_cls = py::module_::import("quiltra.app").attr("App");
    if (get(app_cls, N->_active).is(self)) set(app_cls, N->_active, Py_None);
    if (interrupted) {
        if (held) PyException_SetContext(interrupted->value().ptr(), held->value().inc_ref().ptr());
        throw *interrupted;
    }
    if (held) throw *held;
    return py::none();
}

// On the UI thread between frames it runs at once; anywhere else it is only asked for.
py::object shutdown(py::object self) {
    if (frame_depth(self) > 0 || !on_ui_thread(self)) {
        request_quit(self);
        return py::none();
    }
    return shutdown_now(self);
}

}  // namespace
}  // namespace quiltra::app

// ---- [SECTION] Module init ---------------------------------------------------------------------------

QUILTRA_MODULE_INIT(app, m) {
    using namespace quiltra;
    using namespace quiltra::app;
    using common::Field;
    using common::method;
    if (!N) {
        N = new Names();
#define QUILTRA_INTERN(n) N->n = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(#n));
        QUILTRA_NAMES(QUILTRA_INTERN)
#undef QUILTRA_INTERN
        D = new Deps();
        Q = new QuitNames();
#define QUILTRA_INTERN_Q(n) Q->n = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(#n));
        QUILTRA_INTERN_Q(_ui_thread) QUILTRA_INTERN_Q(_frame_depth) QUILTRA_INTERN_Q(_quit_requested)
        QUILTRA_INTERN_Q(_shut_down) QUILTRA_INTERN_Q(_backends_started) QUILTRA_INTERN_Q(_deferred_blueprint)
#undef QUILTRA_INTERN_Q
    }
    common::export_typing_names(m);
    py::module_ imgui = py::module_::import("imgui");
    binding::set_window_callback_runner(&run_window_callback);
    D->imgui = imgui;
    D->glfw = py::module_::import("imgui.glfw");
    D->inspect = py::module_::import("imgui.inspect");
    D->perf_counter = py::module_::import("time").attr("perf_counter");
    D->sleep = py::module_::import("time").attr("sleep");
    D->warn = py::module_::import("warnings").attr("warn");
    D->Path = py::module_::import("pathlib").attr("Path");
    D->os_path = py::module_::import("os.path");
    m.attr("imgui") = imgui;
    m.attr("glfw") = D->glfw;
    m.attr("ix") = py::module_::import("quiltra.imgui_ctx");
    py::module_ th = py::module_::import("quiltra.theme");
    for (const char* n : {"Theme", "apply_imgui_theme", "merge_theme", "theme_dark", "theme_light"}) m.attr(n) = th.attr(n);
    D->merge_theme = th.attr("merge_theme");
    D->theme_dark = th.attr("theme_dark");
    D->theme_light = th.attr("theme_light");
    // Kept for the hot paths and exported from this module as well.
    auto keep = [&](py::object& slot, const char* name, py::object value) {
        slot = std::move(value);
        m.attr(name) = slot;
    };
    keep(D->ChromeContext, "ChromeContext", py::module_::import("quiltra.chrome.context").attr("ChromeContext"));
    py::module_ prov = py::module_::import("quiltra.chrome.providers");
    m.attr("MenuProvider") = prov.attr("MenuProvider");
    m.attr("StatusBarProvider") = prov.attr("StatusBarProvider");
    py::module_ defs = py::module_::import("quiltra.chrome.defaults");
    keep(D->DefaultMenuBar, "DefaultMenuBar", defs.attr("DefaultMenuBar"));
    keep(D->DefaultStatusBar, "DefaultStatusBar", defs.attr("DefaultStatusBar"));
    py::module_ st = py::module_::import("quiltra.storage.settings");
    keep(D->AppSettings, "AppSettings", st.attr("AppSettings"));
    keep(D->SettingsStorage, "SettingsStorage", st.attr("SettingsStorage"));
    keep(D->ui_cb, "ui_cb", py::module_::import("quiltra.core.callbacks").attr("ui"));
    keep(D->CoalescingDispatcher, "CoalescingDispatcher",
         py::module_::import("quiltra.core.dispatcher").attr("CoalescingDispatcher"));
    keep(D->Scheduler, "Scheduler", py::module_::import("quiltra.core.scheduler").attr("Scheduler"));
    py::module_ km = py::module_::import("quiltra.core.keymap");
    keep(D->KeyChord, "KeyChord", km.attr("KeyChord"));
    keep(D->KeyMap, "KeyMap", km.attr("KeyMap"));
    keep(D->AppActions, "AppActions", py::module_::import("quiltra.core.actions").attr("AppActions"));
    keep(D->World, "World", py::module_::import("quiltra.core.world").attr("World"));
    keep(D->DropEvent, "DropEvent", py::module_::import("quiltra.core.events").attr("DropEvent"));

    D->AppConfig = common::make_record(
        m, "AppConfig",
        {Field("width", "int").def(py::int_(1280)), Field("height", "int").def(py::int_(720)),
         Field("title", "str").def(py::str("quiltra")), Field("vsync", "bool").def(py::bool_(true)),
         Field("gl_major", "int").def(py::int_(4)), Field("gl_minor", "int").def(py::int_(6)),
         Field("glsl_version", "str").def(py::str("#version 330 core")),
         Field("render_mode", "RenderMode").def(py::str("continuous")),
         Field("target_fps", "float").def(py::float_(60.0)), Field("idle_wait_s", "float").def(py::float_(0.05)),
         Field("bg_thread_interval_s", "float").def(py::float_(0.005)),
         Field("settings_path", "Optional[str]").def(py::none()), Field("icon_path", "Optional[str]").def(py::none()),
         Field("font_path", "Optional[str]").def(py::none()), Field("icon_font_path", "Optional[str]").def(py::none()),
         Field("font_size_px", "float").def(py::float_(18.0)), Field("dpi_scale", "float").def(py::float_(1.0))},
        py::dict(), false, false, "Every setting of the application shell.");
    m.attr("RenderMode") = py::module_::import("typing").attr("Literal")[py::make_tuple("continuous", "on_demand")];

    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    auto cls_op = [&](py::cpp_function f) { return classmethod(f); };
    py::dict ns;
    ns["__doc__"] = py::str("`quiltra` runtime facade.");
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str("App");
    ns["_active"] = py::none();
    // The public instance attributes the constructor makes, for the stubs and for readers (and the
    // dispatcher, whose submit_ui threads of the application's own use).
    py::dict attrs;
    attrs["config"] = "AppConfig";
    attrs["_dispatcher"] = "quiltra.core.dispatcher.CoalescingDispatcher";
    attrs["world"] = "quiltra.core.world.World";
    attrs["scheduler"] = "quiltra.core.scheduler.Scheduler";
    attrs["registry"] = "quiltra.tiles.registry.TileRegistry";
    attrs["ui"] = "quiltra.ui.tiles_ui.TilesUI";
    attrs["keymap"] = "quiltra.core.keymap.KeyMap";
    attrs["settings_storage"] = "quiltra.storage.settings.SettingsStorage";
    attrs["menu_provider"] = "quiltra.chrome.providers.MenuProvider";
    attrs["status_provider"] = "quiltra.chrome.providers.StatusBarProvider";
    ns["__annotations__"] = attrs;
    ns["__init__"] = method(py::cpp_function(&init, py::name("App_init"), "__init__(self, *, config: AppConfig | None = None) -> None\n\nCreate the services (no window yet); this App becomes App.active()."));  // pybind11 treats "__init__" as its own constructor
    ns["__reduce_ex__"] = method(py::cpp_function(&refuse_copy, py::name("__reduce_ex__"), py::arg("self"), py::arg("protocol"), "__reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.NoReturn\n\nRefused: an App is neither copied nor pickled."));
    ns["active"] = cls_op(py::cpp_function(&active, py::name("active"), py::arg("cls"), "active(cls) -> App\n\nThe most recently constructed App; RuntimeError when there is none."));
#define SELF0(nm, fn, text) ns[nm] = method(py::cpp_function(&fn, py::name(nm), py::arg("self"), py::doc(text)));
    SELF0("_default_settings_path", default_settings_path, "_default_settings_path(self) -> str")
    SELF0("_settings_path", settings_path, "_settings_path(self) -> str")
    SELF0("_load_settings", load_settings, "_load_settings(self) -> quiltra.storage.settings.AppSettings")
    SELF0("_save_settings", save_settings, "_save_settings(self) -> None")
    SELF0("_apply_settings_initial", apply_settings_initial, "_apply_settings_initial(self) -> None")
    SELF0("_register_builtin_tiles", register_builtin_tiles, "_register_builtin_tiles(self) -> None")
    SELF0("_register_default_keybindings", register_default_keybindings, "_register_default_keybindings(self) -> None")
    SELF0("_close_active_tab", close_active_tab, "_close_active_tab(self) -> None")
    SELF0("create_window", create_window, "create_window(self) -> None\n\nOpen the window and make the ImGui contexts (set_blueprint and the first frame do it when needed).")
    SELF0("_apply_imgui_scale_and_font", apply_imgui_scale_and_font, "_apply_imgui_scale_and_font(self) -> None")
    SELF0("_try_set_window_icon", try_set_window_icon, "_try_set_window_icon(self) -> None")
    SELF0("request_redraw", request_redraw, "request_redraw(self) -> None\n\nAsk for a frame (in on_demand mode); safe from any thread.")
    SELF0("_compute_fps", compute_fps, "_compute_fps(self) -> float")
    SELF0("_render_with_chrome", render_with_chrome, "_render_with_chrome(self) -> None")
    SELF0("run", run, "run(self) -> None\n\nRun the frame loop until the window closes, then shut down. Call it on the main thread, not from the App's own frame.")
    SELF0("shutdown", shutdown, "shutdown(self) -> None\n\nSave the settings, close the window, stop the worker (waiting at most 1 s for it; the background tasks it has not done by then are named on standard error) and destroy the contexts. A task still running goes on: at the interpreter's exit the process waits up to 1 s more for it and then ends, cutting it off; an application whose work must end whole waits for that work itself after run() returns. Called inside a frame or from another thread, it closes the window and runs on the UI thread once the frame has ended.")
#undef SELF0
    ns["update"] = method(py::cpp_function(&update, py::name("update"), py::arg("self"),
                                           py::doc("update(self) -> bool\n\nRender exactly one frame.\n\nReturns False when the window should close.")));
    ns["_cycle_active_tab"] = method(py::cpp_function(&cycle_active_tab, py::name("_cycle_active_tab"),
                                                      py::arg("self"), py::arg("delta"), "_cycle_active_tab(self, delta: int) -> None"));
    ns["_focus_next_pane"] = method(py::cpp_function(&focus_next_pane, py::name("_focus_next_pane"),
                                                     py::arg("self"), py::arg("delta"), "_focus_next_pane(self, delta: int) -> None"));
    ns["set_theme"] = method(py::cpp_function(&set_theme, py::name("set_theme"), py::arg("self"), py::arg("theme"), "set_theme(self, theme: quiltra.theme.Theme) -> None\n\nMake `theme` the base theme (the blueprint's override still applies on top)."));
    ns["set_blueprint"] = method(
        py::cpp_function(&set_blueprint, py::name("set_blueprint"), py::arg("self"), py::arg("blueprint"), "set_blueprint(self, blueprint: quiltra.core.blueprint.Blueprint) -> None\n\nShow this screen: opens the window if needed and builds the tiles. Called while a frame is drawn, it takes effect once that frame is over. UI thread only."));
    ns["set_drop_handler"] = method(
        py::cpp_function(&set_drop_handler, py::name("set_drop_handler"), py::arg("self"), py::arg("handler"), "set_drop_handler(self, handler: typing.Callable[[quiltra.core.events.DropEvent], typing.Any] | None) -> None\n\nCalled on the UI thread with a DropEvent when files are dropped on the window."));
    ns["get_tile_entity"] = cls_op(py::cpp_function(&get_tile_entity, py::name("get_tile_entity"), py::arg("cls"), py::arg("tile_id"), "get_tile_entity(cls, tile_id: str) -> int | None\n\nThe entity of a tile of the active App's blueprint; None for an unknown id."));
    ns["text_tile"] = cls_op(py::cpp_function(&text_tile, py::name("text_tile"), py::arg("cls"), py::arg("tile_id"), "text_tile(cls, tile_id: str) -> quiltra.tiles.text_tile.TextTileCmp | None\n\n"
        "The text tile's component (its content and read-only flag) in the active App; None for an unknown id or a tile of another kind."));
    ns["set_text_tile"] = cls_op(py::cpp_function(&set_text_tile, py::name("set_text_tile"), py::arg("cls"),
                                                  py::arg("tile_id"), py::arg("content"), py::arg("read_only") = py::none(), "set_text_tile(cls, tile_id: str, content: str, read_only: bool | None = None) -> None\n\nReplace a text tile's text (and, when given, whether it is read-only). UI thread only."));
    ns["image_tile"] = cls_op(py::cpp_function(&image_tile, py::name("image_tile"), py::arg("cls"), py::arg("tile_id"), "image_tile(cls, tile_id: str) -> quiltra.tiles.image_tile.ImageTileCmp | None\n\n"
        "The image tile's component in the active App (set_image changes its picture); None for an unknown id or a tile of another kind."));
    ns["set_image"] = cls_op(
        py::cpp_function(&set_image, py::name("set_image"), py::arg("cls"), py::arg("tile_id"), py::arg("img"), "set_image(cls, tile_id: str, img: typing.Any) -> None\n\nShow an image (H x W, H x W x 3 or H x W x 4 array of uint8) in an image tile; uploaded at its next frame."));
    ns["scene"] = cls_op(py::cpp_function(&scene, py::name("scene"), py::arg("cls"), py::arg("tile_id"), "scene(cls, tile_id: str) -> typing.Any | None\n\nThe 3-D scene object of a scene tile; None for an unknown id or a tile of another kind."));
    ns["get_state"] = cls_op(py::cpp_function(&get_state, py::name("get_state"), py::arg("cls"), py::arg("tile_id"), "get_state(cls, tile_id: str) -> dict[str, typing.Any]\n\nThe state dictionary of a tile: widget values live here under their keys."));
    ns["_render_menu_bar"] = method(py::cpp_function(&render_menu_bar, py::name("_render_menu_bar"), py::arg("self"),
                                                     py::arg("imgui"), py::arg("ctx"), "_render_menu_bar(self, imgui: typing.Any, ctx: quiltra.chrome.context.ChromeContext) -> None"));
    ns["_render_status_bar"] = method(py::cpp_function(&render_status_bar, py::name("_render_status_bar"),
                                                       py::arg("self"), py::arg("imgui"), py::arg("ctx"), py::kw_only(),
                                                       py::arg("w"), py::arg("h"), py::arg("status_provider"), "_render_status_bar(self, imgui: typing.Any, ctx: quiltra.chrome.context.ChromeContext, *, w: float, h: float, status_provider: typing.Any) -> None"));
    py::object app = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(py::str("App"), py::tuple(), ns);
    m.attr("App") = app;
    // The tile kinds and the layout UI, when they are there already; the first App needs them.
    try {
        load_tiles();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("__all__") = py::make_tuple("AppConfig", "App");
}
