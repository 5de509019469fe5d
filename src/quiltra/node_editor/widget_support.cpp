// Support shared by the node editor's editing, canvas, side-panel and run sources (see
// widget_support.hpp for the layering of the editor's files): the out-of-line parts of
// widget_scopes.hpp, the imnodes canvas helpers and the side panels' names and helpers.
//
// Index
//  [SECTION] Names, context checks and argument errors
//  [SECTION] Canvas support
//  [SECTION] Side-panel support
#include "quiltra/node_editor/widget_support.hpp"

#include <imgui_internal.h>
#include <imnodes_internal.h>

#include <stdexcept>
#include <unordered_set>

#include "quiltra/fenced_call.hpp"
#include "quiltra/node_editor/canvas_cull.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_edit_core.hpp"

namespace quiltra::node_editor::editor {

namespace core = quiltra::node_editor::edit;
using H = py::handle;

//-----------------------------------------------------------------------------
// [SECTION] Names, context checks and argument errors
//-----------------------------------------------------------------------------

namespace {
CanvasNames* g_cnames = nullptr;
}

// Dereferences without a check, so init_cnames must have run before any caller reads a name.
const CanvasNames& cnames() { return *g_cnames; }

void init_cnames() {
    // A second call keeps the first set, so names already handed out stay the ones in use.
    if (g_cnames) return;
    auto in = [](const char* s) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(s)); };
    g_cnames = new CanvasNames{in("render_body"), in("can_link"), in("multiple"), in("status"), in("panel"),
                               in("color"), in("size"), in("text"), in("x"), in("y"), in("Context"),
                               in("CreateContext"), in("GetCurrentContext"), in("SetCurrentContext"), in("get")};
}

void require(int need) {
    // kFrame alone still checks for an ImGui context first, because the frame test reads its
    // fields through that context.
    if (need & (kContext | kFrame)) {
        ImGuiContext* g = ImGui::GetCurrentContext();
        if (!g) throw std::runtime_error("No current Dear ImGui context: call CreateContext() first");
        // Being between NewFrame and its end is not enough: a current window is needed too, since
        // widgets draw into it.
        if ((need & kFrame) && (!g->WithinFrameScope || !g->CurrentWindow))
            throw std::runtime_error("Not inside a frame: call NewFrame() first");
    }
    // The imnodes context is checked on its own, so kNodes alone needs no ImGui frame.
    if ((need & kNodes) && !ImNodes::GetCurrentContext())
        throw std::runtime_error("No current imnodes context: call imnodes.CreateContext() first");
}

[[noreturn]] void raise_kind(const char* fn, const char* arg, const char* what, py::handle got) {
    // PyErr_Format sets the TypeError and error_already_set carries it, so pybind11 raises it in
    // Python unchanged; %.200s bounds the type name.
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", fn, arg, what,
                 Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

//-----------------------------------------------------------------------------
// [SECTION] Canvas support
//-----------------------------------------------------------------------------

namespace {
const Names& N() { return names(); }
}  // namespace

bool read_pos(H pos, double& x, double& y) {
    // Tuples and lists, subclasses included, are accepted; the PySequence_Fast macros then read
    // both items without new references.
    if (!PyTuple_Check(pos.ptr()) && !PyList_Check(pos.ptr())) return false;
    if (PySequence_Fast_GET_SIZE(pos.ptr()) != 2) return false;
    PyObject* a = PySequence_Fast_GET_ITEM(pos.ptr(), 0);
    PyObject* b = PySequence_Fast_GET_ITEM(pos.ptr(), 1);
    // Bools count as numbers in Python, so they are refused here: (1, True) is no position.
    if (!PyNumber_Check(a) || !PyNumber_Check(b) || PyBool_Check(a) || PyBool_Check(b)) return false;
    x = PyFloat_AsDouble(a);
    y = PyFloat_AsDouble(b);
    // A number whose conversion to float fails makes the position unreadable instead of raising;
    // the error is cleared so the caller sees only false.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

ImVec2 canvas_vec(double x, double y) {
    return ImVec2(static_cast<float>(core::finite_coord(x)), static_cast<float>(core::finite_coord(y)));
}

// Python floats even for whole values, so a stored position always reads back as two floats.
py::tuple pos_tuple(double x, double y) { return py::make_tuple(py::float_(x), py::float_(y)); }

bool imnodes_has_node(long long node_id) {
    // Ids outside a C int are answered false before the cast to ImGuiID could make them look like
    // another id.
    if (!ImNodes::GetCurrentContext() || !fits_int(node_id)) return false;
    ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    // IdMap gives the node's pool slot; -1, the default, means imnodes does not hold it.
    return ed.Nodes.IdMap.GetInt(static_cast<ImGuiID>(node_id), -1) >= 0;
}

void select_on_canvas(const py::list& ids) {
    // Starting from an empty selection makes the result exactly the usable ids in `ids`.
    ImNodes::ClearNodeSelection();
    ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    std::unordered_set<long long> done;
    for (H v : ids) {
        long long id = 0;
        // Skipped are bools, non-ints, ints past 64 bits, nodes imnodes does not hold and repeats:
        // [3, True, 3, 2**70] selects node 3 once.
        if (!is_int(v) || !ll_of(v, id) || !imnodes_has_node(id) || !done.insert(id).second) continue;
        // What SelectNode does, less its search of the selection for the node, which makes
        // selecting many nodes quadratic (a paste, Ctrl+A); `done` keeps each node once.
        ed.SelectedNodeIndices.push_back(ed.Nodes.IdMap.GetInt(static_cast<ImGuiID>(id), -1));
    }
}

void write_node_pos(H node, double x, double y) {
    // Clamped first so the stored tuple and the canvas position hold the same values.
    x = core::finite_coord(x), y = core::finite_coord(y);
    sa(node, N().pos, pos_tuple(x, y));
    // An id outside a C int still gets its stored position, but no canvas placement.
    long long id = int_of(ga(node, N().id));
    if (fits_int(id)) ImNodes::SetNodeGridSpacePos(static_cast<int>(id), canvas_vec(x, y));
}

py::list selected_link_ids() {
    py::list out;
    if (!ImNodes::GetCurrentContext()) return out;
    const ImNodesEditorContext& ed = ImNodes::EditorContextGet();
    // imnodes keeps the selection of links it has since freed: only live slots count.
    for (int idx : ed.SelectedLinkIndices) {
        // A slot may have been freed and reused; it is live only when the map sends its id back to
        // this same index.
        const int id = ed.Links.Pool[idx].Id;
        if (ed.Links.IdMap.GetInt(static_cast<ImGuiID>(id), -1) == idx) out.append(py::int_(id));
    }
    return out;
}

std::pair<double, double> editor_center(H self, H ctx) {
    // Anything but a two-item list, such as none before the first frame, falls back to the mouse
    // position.
    py::object v = sget(ctx_state(ctx), key(self, ctx, Key::EditorCenter), py::none());
    if (PyList_Check(v.ptr()) && PyList_Size(v.ptr()) == 2)
        return {float_of(PyList_GET_ITEM(v.ptr(), 0)), float_of(PyList_GET_ITEM(v.ptr(), 1))};
    ImVec2 m = ImGui::GetMousePos();
    return {m.x, m.y};
}

void focus_node_center(H self, H ctx, long long node_id) {
    if (!imnodes_has_node(node_id)) {
        // imnodes does not hold it (culled from a large graph, or not drawn yet), and asking it
        // for a position asserts: the canvas moves to where the node is going to be drawn.
        ImVec2 p, d;
        // With no stored rectangle there is nothing to aim at, so the panning stays as it was.
        if (!stored_node_screen_rect(self, ctx, node_id, p, d)) return;
        auto [cx, cy] = editor_center(self, ctx);
        ImVec2 pan = ImNodes::EditorContextGetPanning();
        // Adding (centre − node midpoint) to the panning moves the midpoint onto the centre:
        // centre (400, 300), node at (100, 50) sized (80, 40) gives midpoint (140, 70) and pans by
        // (260, 230).
        ImNodes::EditorContextResetPanning(canvas_vec(pan.x + cx - (p.x + d.x * 0.5), pan.y + cy - (p.y + d.y * 0.5)));
        return;
    }
    // If reading the stored centre raises, imnodes' own move-to-node does the panning instead.
    try {
        auto [cx, cy] = editor_center(self, ctx);
        ImVec2 p = ImNodes::GetNodeScreenSpacePos(static_cast<int>(node_id));
        ImVec2 d = ImNodes::GetNodeDimensions(static_cast<int>(node_id));
        double dx = cx - (p.x + d.x * 0.5), dy = cy - (p.y + d.y * 0.5);
        ImVec2 pan = ImNodes::EditorContextGetPanning();
        ImNodes::EditorContextResetPanning(canvas_vec(pan.x + dx, pan.y + dy));
    } catch (py::error_already_set& e) {
        // Only Exception subclasses fall back; KeyboardInterrupt and SystemExit keep propagating.
        if (!e.matches(PyExc_Exception)) throw;
        ImNodes::EditorContextMoveToNode(static_cast<int>(node_id));
    } catch (std::exception&) {
        ImNodes::EditorContextMoveToNode(static_cast<int>(node_id));
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Side-panel support
//-----------------------------------------------------------------------------

namespace {
PanelNames* g_pnames = nullptr;

py::object intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
}  // namespace

const PanelNames& pnames() { return *g_pnames; }

void init_pnames() {
    // g_pnames is set only after every name is interned, so a failure partway leaves it unset and
    // a later call starts again.
    if (g_pnames) return;
    auto* p = new PanelNames();
    p->kind = intern("kind"), p->min = intern("min"), p->max = intern("max"), p->step = intern("step");
    p->options = intern("options"), p->multiline = intern("multiline"), p->tooltip = intern("tooltip");
    p->readonly = intern("readonly"), p->group = intern("group"), p->visible_if = intern("visible_if");
    p->render_inspector = intern("render_inspector"), p->code = intern("code"), p->message = intern("message");
    p->node_id = intern("node_id"), p->link_id = intern("link_id"), p->items = intern("items"), p->get = intern("get");
    // register_ carries a trailing underscore because register is a C++ keyword; the interned text
    // is "register".
    p->register_ = intern("register"), p->to_dict = intern("to_dict"), p->undo_once = intern("undo_once");
    p->redo_once = intern("redo_once"), p->can_undo = intern("can_undo"), p->can_redo = intern("can_redo");
    p->reset = intern("reset"), p->clear_cache = intern("clear_cache"), p->run_traced = intern("run_traced");
    p->order = intern("order"), p->outputs = intern("outputs"), p->info = intern("info");
    p->stopped_at = intern("stopped_at"), p->stopped_reason = intern("stopped_reason"), p->status = intern("status");
    p->time_ms = intern("time_ms"), p->error = intern("error"), p->traceback = intern("traceback"), p->log = intern("log");
    p->plan = intern("plan"), p->strict = intern("strict"), p->targets = intern("targets");
    p->breakpoints = intern("breakpoints"), p->stop_on_error = intern("stop_on_error"), p->dumps = intern("dumps");
    p->indent = intern("indent"), p->ensure_ascii = intern("ensure_ascii"), p->loads = intern("loads");
    g_pnames = p;
}

std::string data_label(std::string_view text, std::string_view id) {
    std::string out;
    // Room for "###" plus one inserted space; more spaces only grow the string.
    out.reserve(text.size() + id.size() + 4);
    for (size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        // A space goes after each '#' that starts "##", so ImGui never sees "##" in the text:
        // "a##b" with id "7" becomes "a# #b###7".
        if (text[i] == '#' && i + 1 < text.size() && text[i + 1] == '#') out.push_back(' ');
    }
    // With "###" ImGui hashes only what follows, so the widget's id stays fixed whatever the text
    // says.
    out += "###";
    out.append(id.data(), id.size());
    return out;
}

FailureText failure_text(H exc) {
    FailureText out;
    auto text_of = [](auto&& make) {
        std::string t;
        // Each part runs in its own quiet fence; a Python error empties only that part, and the
        // other is still tried.
        fence::quietly([&] {
            try {
                t = std::string(Text(make()).v);
            } catch (py::error_already_set&) {
            }
        });
        return t;
    };
    out.type = text_of([&] { return py::type::handle_of(exc).attr("__name__"); });
    out.message = text_of([&] { return py::reinterpret_borrow<py::object>(exc); });
    return out;
}

std::string failure_line(H exc) {
    FailureText t = failure_text(exc);
    // Empty parts still keep the separator, so two failed parts give ": ".
    return t.type + ": " + t.message;
}

std::string failure_line_let_go(py::error_already_set& e) {
    std::string line = failure_line(e.value());
    // Whatever letting go of the failure raises is appended to the same line after "; ".
    if (std::optional<py::error_already_set> left = fence::let_go(e)) line += "; " + failure_line(left->value());
    return line;
}

void select_and_focus(H self, H ctx, long long node_id) {
    // A one-item list, so the canvas and the stored selection go through the same paths as a
    // selection of many nodes.
    py::list ids;
    ids.append(py::int_(node_id));
    select_on_canvas(ids);
    // The stored selection is set even when imnodes has not drawn the node, so the side panels
    // still see it selected.
    set_selected_node_ids(self, ctx, ids);
    focus_node_center(self, ctx, node_id);
    request_redraw(ctx);
}

}  // namespace quiltra::node_editor::editor
