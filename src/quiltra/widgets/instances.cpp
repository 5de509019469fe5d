// Per-tile ledger of drawn widget instances; see instances.hpp.
#include "quiltra/widgets/instances.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <implot.h>
#include <implot_internal.h>

#include <climits>
#include <memory>
#include <unordered_map>

#include "quiltra/core/callbacks.hpp"
#include "standins/imgui/app_claims.hpp"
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

unsigned long long g_removals = 0;  // records taken out by us (counts may stay while keys change)

void erase_key(ImGuiStorage& s, ImGuiID key) {
    ImGuiStoragePair* it = ImLowerBound(s.Data.Data, s.Data.Data + s.Data.Size, key);
    if (it != s.Data.Data + s.Data.Size && it->key == key) s.Data.erase(it);
}

// Takes a plot or subplot out of ImPlot's pool and its map (a removed key would stay in the map
// for good), with what ImPlot still points at in it. False when the pool has no such entry.
template <typename Pool>
bool forget_plot(ImPlotContext& gp, Pool& pool, ImGuiID id) {
    auto* p = pool.GetByKey(id);
    if (p) {
        if (gp.PreviousItem && p->Items.ItemPool.Contains(gp.PreviousItem)) gp.PreviousItem = nullptr;
        if (gp.SortItems == &p->Items) gp.SortItems = nullptr;
        pool.Remove(id, p);
    }
    erase_key(pool.Map, id);
    return p != nullptr;
}

void remove_plot(const Instance& in) {
    if (!in.plot_id || !in.plot_ctx) return;
    ImPlotContext* gp = ImPlot::GetCurrentContext();
    // Another context (or a plot being drawn) is left alone: at worst the plot's view stays.
    if (!gp || gp != in.plot_ctx || gp->CurrentPlot) return;
    if (forget_plot(*gp, gp->Plots, in.plot_id)) ++g_removals;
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
            core::report_unhandled(e, py::str(__func__));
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

// ---- records of released tiles -------------------------------------------------------------
// Dear ImGui has no call that deletes a window, and ImPlot none that drops a plot: a tile
// rebuilt under a new entity draws under new ids, so everything it made would stay for good.
// What a tile made is found by the keys that appeared while it drew (sorted key lists,
// compared only when a count moved), and taken out at the start of a later frame, when no
// frame since the release has drawn it.

struct Keys {
    void* ctx = nullptr;
    unsigned long long removals = ~0ull;  // g_removals when taken
    int raw = -1;                         // entries of the storage when taken, present or not
    std::vector<ImGuiID> ids;
};


struct Owned {
    void* imgui_ctx = nullptr;
    void* plot_ctx = nullptr;
    std::vector<ImGuiID> windows, plots, subplots;
};

struct OwnerKey {
    const void* world;
    std::int64_t entity;
    bool operator==(const OwnerKey& o) const { return world == o.world && entity == o.entity; }
};
struct OwnerHash {
    size_t operator()(const OwnerKey& k) const {
        return std::hash<const void*>()(k.world) ^ (std::hash<std::int64_t>()(k.entity) * 1000003u);
    }
};

struct Pending {
    Owned owned;
    int mark = 0;  // the last frame the released tile may have drawn in
    int misses = 0;
    // Who takes over what something drew again after the release (a null owner: nobody, it is
    // left unfiled).
    OwnerKey heir{nullptr, 0};
};

struct Records {
    Keys windows, plots, subplots;
    std::unordered_map<OwnerKey, Owned, OwnerHash> owned;
    std::vector<Pending> pending;
    // The watches open now, innermost last: what appears is filed under the innermost one.
    std::vector<OwnerKey> watching;
};
Records& records() {
    static auto* r = new Records();  // outlives the interpreter's teardown on purpose
    return *r;
}

// Keys present in `s`: a window id whose pointer is set, a pool key whose index is not -1.
template <bool Ptr>
void keys_of(const ImGuiStorage& s, std::vector<ImGuiID>& out) {
    out.clear();
    out.reserve(static_cast<size_t>(s.Data.Size));
    for (const ImGuiStoragePair& p : s.Data)
        if (Ptr ? p.val_p != nullptr : p.val_i != -1) out.push_back(p.key);
}

bool unchanged(const Keys& k, void* ctx, const ImGuiStorage& s) {
    return k.ctx == ctx && k.removals == g_removals && k.raw == s.Data.Size;
}

template <bool Ptr>
void refresh(Keys& k, void* ctx, const ImGuiStorage& s) {
    if (unchanged(k, ctx, s)) return;
    keys_of<Ptr>(s, k.ids);
    k.ctx = ctx;
    k.removals = g_removals;
    k.raw = s.Data.Size;
}

// The keys of `s` that `k` does not hold go to `out`; `k` then holds them all.
template <bool Ptr>
void take_new(Keys& k, void* ctx, const ImGuiStorage& s, std::vector<ImGuiID>& out) {
    if (unchanged(k, ctx, s)) return;
    std::vector<ImGuiID> now;
    keys_of<Ptr>(s, now);
    if (k.ctx == ctx) {
        size_t j = 0;
        for (ImGuiID id : now) {
            while (j < k.ids.size() && k.ids[j] < id) ++j;
            if (j == k.ids.size() || k.ids[j] != id) out.push_back(id);
        }
    }
    k.ids = std::move(now);
    k.ctx = ctx;
    k.removals = g_removals;
    k.raw = s.Data.Size;
}

void snapshot() {
    Records& r = records();
    if (ImGuiContext* g = ImGui::GetCurrentContext()) refresh<true>(r.windows, g, g->WindowsById);
    if (ImPlotContext* gp = ImPlot::GetCurrentContext()) {
        refresh<false>(r.plots, gp, gp->Plots.Map);
        refresh<false>(r.subplots, gp, gp->Subplots.Map);
    }
}

void file_into(Owned& o, void* g, void* gp, const std::vector<ImGuiID>& win, const std::vector<ImGuiID>& plt,
               const std::vector<ImGuiID>& sub) {
    if (o.imgui_ctx != g) o.windows.clear();
    if (o.plot_ctx != gp) o.plots.clear(), o.subplots.clear();
    o.imgui_ctx = g;
    o.plot_ctx = gp;
    o.windows.insert(o.windows.end(), win.begin(), win.end());
    o.plots.insert(o.plots.end(), plt.begin(), plt.end());
    o.subplots.insert(o.subplots.end(), sub.begin(), sub.end());
}

void file_new(const void* world, std::int64_t entity) {
    Records& r = records();
    std::vector<ImGuiID> win, plt, sub;
    ImGuiContext* g = ImGui::GetCurrentContext();
    ImPlotContext* gp = ImPlot::GetCurrentContext();
    if (g) take_new<true>(r.windows, g, g->WindowsById, win);
    if (gp) {
        take_new<false>(r.plots, gp, gp->Plots.Map, plt);
        take_new<false>(r.subplots, gp, gp->Subplots.Map, sub);
    }
    if (win.empty() && plt.empty() && sub.empty()) return;
    file_into(r.owned[OwnerKey{world, entity}], g, gp, win, plt, sub);
}

bool points_into(const ImVector<ImGuiWindow*>& set, ImGuiWindow* w) { return w && set.contains(w); }

// Takes the windows `ids` out of `g` when none of them, and nothing that hangs on them, was
// drawn since `mark` or is being drawn. Returns false to try again in a later frame;
// `reused` gets those drawn since `mark`: they and what they hold stay.
bool drop_windows(ImGuiContext& g, std::vector<ImGuiID>& ids, int mark, std::vector<ImGuiID>& reused) {
    ImVector<ImGuiWindow*> gone;
    std::vector<ImGuiID> wait;
    const ImGuiWindowFlags ours = ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip;
    for (ImGuiID id : ids) {
        auto* w = static_cast<ImGuiWindow*>(g.WindowsById.GetVoidPtr(id));
        // Gone already, or a window of the application's own (top level, or with settings).
        if (!w || !(w->Flags & ours) || w->SettingsOffset != -1 || gone.contains(w)) continue;
        if (w->LastFrameActive > mark) {
            reused.push_back(id);  // somebody else's now
            continue;
        }
        if (w->Active || w->WasActive) wait.push_back(id);
        else gone.push_back(w);
    }
    // What hangs on those windows (a combo or popup opened from them) goes with them.
    for (bool grew = true; grew;) {
        grew = false;
        for (ImGuiWindow* w : g.Windows) {
            if (gone.contains(w) || !points_into(gone, w->ParentWindow)) continue;
            if (w->Active || w->WasActive) return false;
            if (w->SettingsOffset != -1) {
                w->ParentWindow = nullptr;  // set again by its next Begin
                continue;
            }
            gone.push_back(w);
            grew = true;
        }
    }
    auto roots_in_gone = [&](const ImGuiWindow* w) {
        return points_into(gone, w->RootWindow) || points_into(gone, w->RootWindowPopupTree) ||
               points_into(gone, w->RootWindowForTitleBarHighlight) || points_into(gone, w->RootWindowForNav);
    };
    for (ImGuiWindow* w : g.Windows)
        if (!gone.contains(w) && (w->Active || w->WasActive) && roots_in_gone(w)) return false;
    ids = std::move(wait);
    if (gone.empty()) return ids.empty();
    for (ImGuiWindow* w : g.Windows) {
        if (gone.contains(w)) continue;
        if (roots_in_gone(w))  // set again by its next Begin
            w->RootWindow = w->RootWindowPopupTree = w->RootWindowForTitleBarHighlight = w->RootWindowForNav = w;
        if (points_into(gone, w->ParentWindow)) w->ParentWindow = nullptr;
        if (points_into(gone, w->ParentWindowInBeginStack)) w->ParentWindowInBeginStack = nullptr;
        if (points_into(gone, w->ParentWindowForFocusRoute)) w->ParentWindowForFocusRoute = nullptr;
        if (points_into(gone, w->NavLastChildNavWindow)) w->NavLastChildNavWindow = nullptr;
        for (int i = w->DC.ChildWindows.Size - 1; i >= 0; --i)
            if (gone.contains(w->DC.ChildWindows[i])) w->DC.ChildWindows.erase(w->DC.ChildWindows.Data + i);
    }
    for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
        if (points_into(gone, g.OpenPopupStack[i].Window)) {
            g.OpenPopupStack.resize(i);  // a popup of a tile that is gone closes, with those above it
            break;
        }
        if (points_into(gone, g.OpenPopupStack[i].RestoreNavWindow)) g.OpenPopupStack[i].RestoreNavWindow = nullptr;
    }
    if (points_into(gone, g.NavWindow)) {
        ImGuiWindow* up = g.NavWindow->ParentWindow;
        while (up && gone.contains(up)) up = up->ParentWindow;
        ImGui::FocusWindow(up);
    }
    if (points_into(gone, g.ActiveIdWindow)) ImGui::ClearActiveID();
    ImGuiWindow** refs[] = {&g.HoveredWindow, &g.HoveredWindowUnderMovingWindow, &g.HoveredWindowBeforeClear,
                            &g.MovingWindow, &g.WheelingWindow, &g.ActiveIdWindow, &g.NavWindow,
                            &g.NavWindowingTarget, &g.NavWindowingTargetAnim, &g.NavWindowingListWindow,
                            &g.TooltipPreviousWindow, &g.LogWindow};
    for (ImGuiWindow** p : refs)
        if (points_into(gone, *p)) *p = nullptr;
    if (!g.WheelingWindow) g.WheelingWindowReleaseTimer = 0.0f;
    for (ImGuiNavItemData* d : {&g.NavInitResult, &g.NavMoveResultLocal, &g.NavMoveResultLocalVisible,
                                &g.NavMoveResultOther, &g.NavTabbingResultFirst})
        if (points_into(gone, d->Window)) d->Clear();
    if (points_into(gone, g.BoxSelectState.Window)) {
        g.BoxSelectState.ID = 0;
        g.BoxSelectState.IsActive = g.BoxSelectState.IsStarting = false;
        g.BoxSelectState.Window = nullptr;
    }
    // The tables, tab bars and multi-select states drawn in them.
    for (int n = g.Tables.GetMapSize() - 1; n >= 0; --n) {
        ImGuiTable* t = g.Tables.TryGetMapData(n);
        if (!t || !(points_into(gone, t->OuterWindow) || points_into(gone, t->InnerWindow))) continue;
        const ImGuiID id = t->ID;
        ImGui::TableRemove(t);
        erase_key(g.Tables.Map, id);
    }
    auto drop_drawn_in = [&](auto& pool) {
        for (int n = pool.GetMapSize() - 1; n >= 0; --n) {
            auto* item = pool.TryGetMapData(n);
            if (!item || !points_into(gone, item->Window)) continue;
            const ImGuiID id = pool.Map.Data[n].key;
            pool.Remove(id, item);
            erase_key(pool.Map, id);
        }
    };
    drop_drawn_in(g.TabBars);
    drop_drawn_in(g.MultiSelectStorage);
    for (ImGuiWindow* w : gone) {
        g.Windows.erase(g.Windows.Data + g.Windows.index_from_ptr(g.Windows.find(w)));
        if (!(w->Flags & ImGuiWindowFlags_ChildWindow) && w->FocusOrder >= 0 && w->FocusOrder < g.WindowsFocusOrder.Size &&
            g.WindowsFocusOrder[w->FocusOrder] == w) {
            g.WindowsFocusOrder.erase(g.WindowsFocusOrder.Data + w->FocusOrder);
            for (int i = w->FocusOrder; i < g.WindowsFocusOrder.Size; ++i) g.WindowsFocusOrder[i]->FocusOrder--;
        }
        erase_key(g.WindowsById, w->ID);
        IM_DELETE(w);
    }
    ++g_removals;
    return ids.empty();
}

void drop_plots(ImPlotContext& gp, const Owned& o) {
    for (ImGuiID id : o.plots) forget_plot(gp, gp.Plots, id);
    for (ImGuiID id : o.subplots) forget_plot(gp, gp.Subplots, id);
    ++g_removals;
}

// Sweeps a pending release may wait (its contexts not current, or something drawn still hangs on
// its windows): after this many the contexts are taken to be gone, or the windows left as they are.
constexpr int kMaxMisses = 600;

void sweep_records() {
    Records& r = records();
    if (r.pending.empty() || !r.watching.empty()) return;
    ImGuiContext* g = ImGui::GetCurrentContext();
    ImPlotContext* gp = ImPlot::GetCurrentContext();
    for (size_t i = 0; i < r.pending.size();) {
        Pending& p = r.pending[i];
        Owned& o = p.owned;
        bool windows_done = !o.imgui_ctx || o.windows.empty();
        std::vector<ImGuiID> reused;
        if (!windows_done && o.imgui_ctx == g) windows_done = drop_windows(*g, o.windows, p.mark, reused);
        if (!reused.empty()) {
            // Whoever draws the window draws its plots; the heir files both, to give them back
            // once it no longer draws them either.
            if (p.heir.world) file_into(r.owned[p.heir], o.imgui_ctx, o.plot_ctx, reused, o.plots, o.subplots);
            o.plots.clear(), o.subplots.clear();
        }
        bool plots_done = !o.plot_ctx || (o.plots.empty() && o.subplots.empty());
        // Plots go once their windows went (a plot drawn in a shared window is drawn again by the
        // tile that follows), from the context they were made in and outside any plot.
        if (windows_done && !plots_done && o.plot_ctx == gp && !gp->CurrentPlot && !gp->CurrentSubplot) {
            drop_plots(*gp, o);
            plots_done = true;
        }
        const bool done = windows_done && plots_done;
        if (!done) ++p.misses;
        if (done || p.misses > kMaxMisses) {
            r.pending.erase(r.pending.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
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
    // The widget that drew with it is gone: a fence that found it current stands in for it.
    const binding::ToolkitHoldsLifted lifted;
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
    sweep_records();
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

RecordWatch::RecordWatch(py::handle world, py::handle entity) : owner_(world.ptr()), key_(0) {
    int overflow = 0;
    key_ = PyLong_Check(entity.ptr()) ? PyLong_AsLongLongAndOverflow(entity.ptr(), &overflow) : 0;
    if (overflow || PyErr_Occurred()) {
        PyErr_Clear();
        owner_ = nullptr;  // an entity the ledger cannot file: what it makes goes to the watch around it
        return;
    }
    open();
}

RecordWatch::RecordWatch(const void* owner, std::int64_t key) : owner_(owner), key_(key) { open(); }

void RecordWatch::open() {
    Records& r = records();
    try {
        // What appeared so far under the watch around this one is that one's.
        if (r.watching.empty()) snapshot();
        else file_new(r.watching.back().world, r.watching.back().entity);
        r.watching.push_back(OwnerKey{owner_, key_});
    } catch (const std::exception&) {
        owner_ = nullptr;  // out of memory: nothing is watched, as before the watch
    }
}

RecordWatch::~RecordWatch() {
    if (!owner_) return;
    records().watching.pop_back();
    try {
        file_new(owner_, key_);
    } catch (const std::exception&) {
        // Out of memory while filing: the records stay, as they would have without the watch.
    }
}

void release_records(py::handle world, std::int64_t entity, const void* heir, std::int64_t heir_key) {
    release_records(static_cast<const void*>(world.ptr()), entity, heir, heir_key);
}

void release_records(const void* owner, std::int64_t key, const void* heir, std::int64_t heir_key) {
    Records& r = records();
    auto it = r.owned.find(OwnerKey{owner, key});
    if (it == r.owned.end()) return;
    Pending p;
    p.owned = std::move(it->second);
    r.owned.erase(it);
    p.heir = OwnerKey{heir, heir_key};
    auto* c = static_cast<ImGuiContext*>(p.owned.imgui_ctx);
    // A context that is not current may be gone: nothing of it is read before it is current.
    p.mark = c && c == ImGui::GetCurrentContext() ? (c->WithinFrameScope ? c->FrameCount - 1 : c->FrameCount) : INT_MAX;
    r.pending.push_back(std::move(p));
}

}  // namespace quiltra::widgets::instances
