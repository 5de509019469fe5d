// Per-tile ledger of drawn widget instances; see instances.hpp.
#include "quiltra/widgets/instances.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <implot.h>
#include <implot_internal.h>

#include <climits>
#include <memory>
#include <unordered_map>

#include "standins/imgui/binding.hpp"

namespace quiltra::widgets::instances {
namespace {

struct Instance {
    const Family* family = nullptr;
    std::int64_t entity = 0;
    py::object name;    // str
    // The widget object that drew it last: a weak reference where its type allows one, else a
    // reference of ours that is the only one left once the widget is gone.
    py::object drawer;
    PyObject* drawer_at = nullptr;  // its address, compared only while it lives
    bool weak = false;
    bool moved_on = false;  // that widget has since drawn under another name
    long long last_draw = 0;
    unsigned plot_id = 0;
    void* plot_ctx = nullptr;  // the ImPlot context the plot lives in
    int slot = -1;  // its child windows' id, for a family that owns windows
};

struct Ledger {
    py::object state;  // keeps the dictionary's address ours while we track it
    long long draws = 0;
    int frame = INT_MIN;
    void* imgui_ctx = nullptr;
    std::unordered_map<std::string, Instance> items;  // family address + name
    std::unordered_map<PyObject*, std::string> last_of;  // drawer -> item it drew last
    std::vector<bool> slots;  // which window slots live instances hold
};

int take_slot(Ledger& l) {
    for (size_t i = 0; i < l.slots.size(); ++i)
        if (!l.slots[i]) {
            l.slots[i] = true;
            return static_cast<int>(i);
        }
    l.slots.push_back(true);
    return static_cast<int>(l.slots.size() - 1);
}

// The instance leaves the ledger: the windows of its slot go to the next new instance.
Instance take_out(Ledger& l, std::unordered_map<std::string, Instance>::iterator it) {
    Instance in = std::move(it->second);
    if (in.slot >= 0 && static_cast<size_t>(in.slot) < l.slots.size()) l.slots[static_cast<size_t>(in.slot)] = false;
    l.items.erase(it);
    return in;
}

// An instance the tile stopped drawing goes once the widget that drew it is gone (after one
// draw without it: a widget rebuilt every frame draws the same name again), or once that widget
// draws under another name (after kStaleDraws, so that a title switched back finds its state).
// A widget that is only not drawn for a while (a closed header) keeps its state.
bool drawer_gone(const Instance& in) {
    if (in.weak) return PyWeakref_GetObject(in.drawer.ptr()) == Py_None;
    return Py_REFCNT(in.drawer.ptr()) == 1;
}

void set_drawer(Instance& in, py::handle drawer) {
    in.drawer_at = drawer.ptr();
    in.weak = PyType_SUPPORTS_WEAKREFS(Py_TYPE(drawer.ptr()));
    if (in.weak) {
        in.drawer = py::reinterpret_steal<py::object>(PyWeakref_NewRef(drawer.ptr(), nullptr));
        if (in.drawer) return;
        PyErr_Clear();
        in.weak = false;
    }
    in.drawer = py::reinterpret_borrow<py::object>(drawer);
}

bool stale(const Instance& in, long long draws) {
    const long long missed = draws - in.last_draw;
    if (missed < 2) return false;
    if (drawer_gone(in)) return true;
    return in.moved_on && missed > kStaleDraws;
}

using Ledgers = std::unordered_map<PyObject*, std::unique_ptr<Ledger>>;
Ledgers& ledgers() {
    static auto* m = new Ledgers();  // outlives the interpreter's teardown on purpose
    return *m;
}

struct Compaction {
    bool pending = false;
    int after_frame = 0;
    int last_done = INT_MIN / 2;
    void* ctx = nullptr;
} g_compact;
// A title that changes every frame asks every frame; once a second at 60 fps is enough.
constexpr int kCompactEvery = 60;

int g_pruned_frame = INT_MIN;
void* g_pruned_ctx = nullptr;

// The ledger key of `name` in `f`, written into `out` (a buffer kept across frames, so that a
// widget drawn every frame allocates nothing for its lookup).
void item_key(const Family& f, py::handle name, std::string& out) {
    Py_ssize_t n = 0;
    char tag = '\0';
    py::object r;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) {
        // A title with a lone surrogate: its repr is as unique as the text itself.
        PyErr_Clear();
        r = py::repr(name);
        s = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
        if (!s) throw py::error_already_set();
        tag = '\1';
    }
    const Family* fp = &f;
    out.assign(reinterpret_cast<const char*>(&fp), sizeof(fp));
    out.push_back(tag);
    out.append(s, static_cast<size_t>(n));
}

// Whether `key` is prefix + name, or prefix + name + ":" + anything for a family with sub-keys.
bool key_of(const Family& f, PyObject* key, PyObject* name) {
    if (!PyUnicode_Check(key)) return false;
    const Py_ssize_t klen = PyUnicode_GET_LENGTH(key);
    const Py_ssize_t nlen = PyUnicode_GET_LENGTH(name);
    for (const std::string& p : f.prefixes) {
        const Py_ssize_t plen = static_cast<Py_ssize_t>(p.size());  // prefixes are ASCII
        if (klen < plen + nlen) continue;
        bool match = true;
        for (Py_ssize_t i = 0; i < plen && match; ++i)
            match = PyUnicode_READ_CHAR(key, i) == static_cast<Py_UCS4>(static_cast<unsigned char>(p[i]));
        if (!match) continue;
        py::object mid = py::reinterpret_steal<py::object>(PyUnicode_Substring(key, plen, plen + nlen));
        if (!mid) throw py::error_already_set();
        const int eq = PyUnicode_Compare(mid.ptr(), name);
        if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (eq != 0) continue;
        if (klen == plen + nlen) return true;
        if (f.subkeys && PyUnicode_READ_CHAR(key, plen + nlen) == ':') return true;
    }
    return false;
}

void remove_plot(const Instance& in) {
    if (!in.plot_id || !in.plot_ctx) return;
    ImPlotContext* gp = ImPlot::GetCurrentContext();
    // Another context (or a plot being drawn) is left alone: at worst the plot's view stays.
    if (!gp || gp != in.plot_ctx || gp->CurrentPlot) return;
    if (ImPlotPlot* p = gp->Plots.GetByKey(in.plot_id)) gp->Plots.Remove(in.plot_id, p);
}

// Takes the instances' entries out of `state`, then gives back what they held. Runs no
// host code before the dictionary is consistent again.
void release(py::handle state, std::vector<Instance> gone) {
    if (gone.empty()) return;
    std::vector<std::pair<py::object, py::object>> taken;  // key, value
    std::vector<const Family*> owners;
    if (PyDict_Check(state.ptr())) {
        PyObject *k = nullptr, *v = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(state.ptr(), &pos, &k, &v)) {
            for (const Instance& in : gone) {
                if (key_of(*in.family, k, in.name.ptr())) {
                    taken.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
                    owners.push_back(in.family);
                    break;
                }
            }
        }
        for (auto& kv : taken)
            if (PyDict_DelItem(state.ptr(), kv.first.ptr()) < 0) PyErr_Clear();
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        if (!owners[i]->release) continue;
        try {
            owners[i]->release(taken[i].first, taken[i].second);
        } catch (py::error_already_set& e) {
            // A value that cannot be given back is only dropped; nothing here may fail a frame.
            e.discard_as_unraisable(__func__);
        }
    }
    bool windows = false;
    for (const Instance& in : gone) {
        remove_plot(in);
        windows = windows || in.family->own_windows;
    }
    if (windows) compact_unused_windows();
}

// Ledgers whose dictionary nobody else holds any more: everything they track goes.
void prune_dead() {
    std::vector<std::unique_ptr<Ledger>> dead;
    for (auto it = ledgers().begin(); it != ledgers().end();) {
        if (Py_REFCNT(it->first) == 1) {
            dead.push_back(std::move(it->second));
            it = ledgers().erase(it);
        } else {
            ++it;
        }
    }
    for (auto& l : dead) {
        std::vector<Instance> gone;
        for (auto& [k, in] : l->items) gone.push_back(std::move(in));
        l->items.clear();
        release(l->state, std::move(gone));
    }
}

void forget_drawer(Ledger& l, const std::string& key, const Instance& in) {
    auto it = l.last_of.find(in.drawer_at);
    if (it != l.last_of.end() && it->second == key) l.last_of.erase(it);
}

Ledger& ledger_of(py::handle state) {
    auto it = ledgers().find(state.ptr());
    if (it != ledgers().end()) return *it->second;
    auto l = std::make_unique<Ledger>();
    l->state = py::reinterpret_borrow<py::object>(state);
    Ledger& ref = *l;
    ledgers().emplace(state.ptr(), std::move(l));
    return ref;
}

}  // namespace

std::int64_t entity_of(py::handle entity) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(entity.ptr(), &overflow);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

void destroy_imnodes_context(py::handle value) {
    if (!py::isinstance<binding::ContextHandle>(value)) return;
    // The binding refuses a handle that is no live imnodes context (another kind, or destroyed).
    py::module_::import("imgui.imnodes").attr("DestroyContext")(value);
}

void compact_unused_windows() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g) return;
    if (g_compact.ctx != g) g_compact.last_done = INT_MIN / 2;
    g_compact.pending = true;
    g_compact.ctx = g;
    g_compact.after_frame = g->FrameCount;
}

void frame_tick() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g_compact.pending || g != g_compact.ctx) return;
    if (g->FrameCount <= g_compact.after_frame || g->FrameCount - g_compact.last_done < kCompactEvery) return;
    g_compact.pending = false;
    g_compact.last_done = g->FrameCount;
    // What Dear ImGui does by itself for windows unused for a minute, now, for the windows
    // neither drawn in the last frame nor so far in this one (Begin wakes a compacted window).
    for (ImGuiWindow* w : g->Windows)
        if (!w->Active && !w->WasActive && !w->MemoryCompacted) ImGui::GcCompactTransientWindowBuffers(w);
}

int drawn(py::handle state, py::handle drawer, const Family& family, std::int64_t entity, py::handle name,
          unsigned plot_id) {
    ImGuiContext* g = ImGui::GetCurrentContext();
    const int frame = g ? g->FrameCount : 0;
    if (frame != g_pruned_frame || g != g_pruned_ctx) {
        g_pruned_frame = frame;
        g_pruned_ctx = g;
        frame_tick();
        prune_dead();
    }
    std::vector<Instance> gone;
    Ledger* l = &ledger_of(state);
    if (frame != l->frame || g != l->imgui_ctx) {
        l->frame = frame;
        l->imgui_ctx = g;
        ++l->draws;
        for (auto it = l->items.begin(); it != l->items.end();) {
            if (stale(it->second, l->draws)) {
                forget_drawer(*l, it->first, it->second);
                gone.push_back(take_out(*l, it++));
            } else {
                ++it;
            }
        }
    }
    static std::string* key_buf = new std::string();  // outlives the interpreter's teardown
    item_key(family, name, *key_buf);
    auto found = l->items.find(*key_buf);
    if (found == l->items.end()) found = l->items.emplace(*key_buf, Instance{}).first;
    const std::string& key = found->first;
    Instance& in = found->second;
    if (!in.family) {
        in.family = &family;
        in.entity = entity;
        in.name = py::reinterpret_borrow<py::object>(name);
        if (family.own_windows) in.slot = take_slot(*l);
    }
    if (!in.drawer || in.drawer_at != drawer.ptr() || drawer_gone(in)) {
        if (in.drawer) forget_drawer(*l, key, in);
        set_drawer(in, drawer);
    }
    in.moved_on = false;
    in.last_draw = l->draws;
    std::string& last = l->last_of[drawer.ptr()];
    if (last != key) {
        auto prev = l->items.find(last);
        if (prev != l->items.end() && prev->second.drawer_at == drawer.ptr() && !drawer_gone(prev->second))
            prev->second.moved_on = true;
        last = key;
    }
    if (plot_id) {
        in.plot_id = plot_id;
        in.plot_ctx = ImPlot::GetCurrentContext();
    }
    const int slot = in.slot;
    release(state, std::move(gone));
    return slot;
}

void release_entity(py::handle state, std::int64_t entity) {
    auto it = ledgers().find(state.ptr());
    if (it == ledgers().end()) return;
    std::vector<Instance> gone;
    auto& items = it->second->items;
    for (auto j = items.begin(); j != items.end();) {
        if (j->second.entity == entity) {
            forget_drawer(*it->second, j->first, j->second);
            gone.push_back(take_out(*it->second, j++));
        } else {
            ++j;
        }
    }
    release(state, std::move(gone));
}

}  // namespace quiltra::widgets::instances
