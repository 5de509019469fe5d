// quiltra.node_editor.widget: the C++ side of NodeGraphEditor shared by every source file of the
// editor (state core, canvas, editing, side panels, run and preview tabs).
//
// The class is one dataclass built at module init; its methods are C++ functions attached to it.
// Each source file owns the methods of one area and attaches them from its attach_*() function,
// called by the module init in widget_module.cpp. Callers inside C++ use the functions below
// directly (same behaviour as the Python-visible methods, without a method look-up per call).
// This header and widget.cpp are the bottom layer of the editor's files: they use none of the
// others (the order of the files is in widget_support.hpp).
//
// Index
//  [SECTION] Interned names and bound module objects
//  [SECTION] Normalisers of binding results
//  [SECTION] Context access
//  [SECTION] State keys
//  [SECTION] Registry, graph, history and status line
//  [SECTION] Node allocation and the attribute index
//  [SECTION] Selection
//  [SECTION] Recent and favourite node types
//  [SECTION] Preview texture cache and view toggles
//  [SECTION] Class assembly
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quiltra::node_editor::editor {
namespace py = pybind11;

//-----------------------------------------------------------------------------
// [SECTION] Interned names and bound module objects
//-----------------------------------------------------------------------------

// Attribute and key names read on per-frame paths, interned once at module init.
struct Names {
    // editor fields
    py::object title, size, registry, state_key, show_toolbar, show_inspector;
    py::object param_buffers, hover_used_tex_keys, attr_in_idx, attr_out_idx;
    // render context fields
    py::object imgui, theme, entity, state, actions, request_redraw, imnodes, implot;
    // graph records
    py::object nodes, links, next_node_id, next_attr_id, next_link_id;
    py::object id, type, label, pos, in_attr, out_attr, params, start_attr, end_attr;
    // schemas and definitions
    py::object schema, on_create, inputs, outputs, name, dtype, default_, role, category;
    // history
    py::object current;
    // texture entries
    py::object tex, w, h, c, fp, src;
    // small texts
    py::object s_in, s_out, s_empty, s_hover_prefix;
};
const Names& names();

// What the module binds when it loads (Python objects of other modules).
struct Bound {
    py::object json, Path, ix, WidgetRenderContext;
    py::object compile_graph, NodeDefinition, NodeRegistry, NodeSchema, ParamSchema, PortSchema, UndoRedo;
    py::object GraphState, Link, NodeInstance, GraphRunner, GraphRunResult, NodeRunInfo, validate_graph;
    py::object dump_graph, load_graph, load_graph_from_file, save_graph_to_file;
    py::object discover_builtin_packs, load_pack;
    py::object render_value_inline, render_value_panel, cleanup_unused_textures;
    py::object deepcopy;
};
const Bound& bound();

// "quiltra.node_editor.clipboard.v1"
extern const char* const kClipboardKind;

//-----------------------------------------------------------------------------
// [SECTION] Normalisers of binding results
//-----------------------------------------------------------------------------

std::pair<double, double> vec2_xy(py::handle v);     // _vec2_xy
std::array<double, 4> vec4_rgba(py::handle v);       // _vec4_rgba
bool imgui_bool(py::handle v);                        // _imgui_bool

//-----------------------------------------------------------------------------
// [SECTION] Context access
//-----------------------------------------------------------------------------

py::object ctx_state(py::handle ctx);   // ctx.state
py::object ctx_imgui(py::handle ctx);   // ctx.imgui
// actions.request_redraw() unless ctx.actions is None.
void request_redraw(py::handle ctx);

// state.get(key, fallback) / state[key] = v / state.pop(key, None), for any mapping.
py::object sget(py::handle state, py::handle key, py::handle fallback);
void sset(py::handle state, py::handle key, py::handle value);
void sdiscard(py::handle state, py::handle key);

//-----------------------------------------------------------------------------
// [SECTION] State keys
//-----------------------------------------------------------------------------

// The thirteen fixed builders, in class order.
enum class Key {
    Graph, Imnodes, Selection, SelectionList, Status, Validation, ImnodesTheme, PosApplied, History,
    MenuFilter, MenuSpawnPos, LinkDrop, EditorCenter
};
enum class Family { Op, Nav, Palette };

// prefix + entity + ":" + title + ":" + state_key. A ":" or "\" inside title or state_key is
// written with a "\" before it, so that two editors' keys never meet by accident.
py::str key(py::handle self, py::handle ctx, Key k);
// The family key ending in ":" + name; `name` must be a str (TypeError otherwise).
py::str build_family_key(py::handle self, py::handle ctx, Family f, py::handle name);
// The same through the family builder of the editor's class (a subclass may override it).
py::str family_key(py::handle self, py::handle ctx, Family f, py::handle name);
py::str family_key(py::handle self, py::handle ctx, Family f, const char* name);

// Marks this editor's entries in the tile's state as drawn in this frame; entries of editors
// (titles, state keys, entities) the tile no longer draws are released in time. Returns the
// number that keeps this editor's child windows apart from other editors' in the tile.
int instance_drawn(py::handle self, py::handle ctx);

// Named members of the families.
inline py::str runner_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "runner"); }
inline py::str last_run_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "last_run"); }
inline py::str last_run_info_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "last_run_info"); }
inline py::str last_run_error_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "last_run_error"); }
inline py::str breakpoints_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "breakpoints"); }
inline py::str paused_at_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "paused_at"); }
inline py::str paused_reason_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "paused_reason"); }
inline py::str preview_textures_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "preview_textures"); }
inline py::str moved_nodes_key(py::handle s, py::handle c) { return family_key(s, c, Family::Op, "moved_nodes"); }
inline py::str hover_previews_key(py::handle s, py::handle c) { return family_key(s, c, Family::Nav, "hover_previews"); }
inline py::str run_overlay_key(py::handle s, py::handle c) { return family_key(s, c, Family::Nav, "run_overlay"); }

//-----------------------------------------------------------------------------
// [SECTION] Registry, graph, history and status line
//-----------------------------------------------------------------------------

py::object get_registry(py::handle self);              // _get_registry
void ensure_builtin_nodes(py::handle reg);             // _ensure_builtin_nodes
py::object get_state(py::handle self, py::handle ctx); // _get_state (also seeds the history)
py::object history(py::handle self, py::handle ctx, py::handle st);
void commit(py::handle self, py::handle ctx, py::handle st);
void restore_snapshot(py::handle self, py::handle ctx, py::handle snapshot);  // snapshot: exactly a dict
void set_status(py::handle self, py::handle ctx, py::handle msg);             // msg: exactly a str
void set_status(py::handle self, py::handle ctx, const std::string& msg);
py::str pop_status(py::handle self, py::handle ctx);

//-----------------------------------------------------------------------------
// [SECTION] Node allocation and the attribute index
//-----------------------------------------------------------------------------

// The editor's two indexes: attribute id -> (node id, port name).
py::dict attr_in_idx(py::handle self);
py::dict attr_out_idx(py::handle self);

// A new node of `node_def` stored in `st` and indexed. Ids are never taken that are in use
// already, whatever the graph's counters say.
py::object alloc_node(py::handle self, py::handle st, py::handle node_def);
// While one lives, allocations that follow each other on the same graph (a paste) read the ids
// in use once: only the allocator touches the graph between them. Outside a batch every
// allocation reads the graph as it is.
struct AllocBatch {
    AllocBatch();
    ~AllocBatch();
    AllocBatch(const AllocBatch&) = delete;
    AllocBatch& operator=(const AllocBatch&) = delete;
};
void remove_node(py::handle self, py::handle st, py::handle node_id);  // node_id: an int
// remove_node for each id in turn, `before(id)` first, with the link map walked once for all.
void remove_nodes(py::handle self, py::handle st, const std::vector<long long>& ids,
                  const std::function<void(long long)>& before);
// The first port named `name` among the inputs (dir "in") or outputs (any other dir), or None.
py::object port_schema_by_name(py::handle schema, py::handle dir, py::handle name);
void rebuild_attr_index(py::handle self, py::handle st);
// (node, "in"/"out", port name, PortSchema) or four Nones. A node whose type is not
// registered resolves with None as its port schema.
py::tuple find_node_and_port(py::handle self, py::handle st, py::handle reg, py::handle attr_id);

//-----------------------------------------------------------------------------
// [SECTION] Selection
//-----------------------------------------------------------------------------

py::list selected_node_ids(py::handle self, py::handle ctx);
void set_selected_node_ids(py::handle self, py::handle ctx, py::handle ids);   // ids: a list
py::object selected_node_id(py::handle self, py::handle ctx, py::handle st);   // int or None
void set_selected_node_id(py::handle self, py::handle ctx, py::handle node_id); // int or None
// Copies the current imnodes editor's selection; call after EndNodeEditor with the editor's
// imnodes context current.
void sync_selection_from_imnodes(py::handle self, py::handle ctx, py::handle st);

//-----------------------------------------------------------------------------
// [SECTION] Recent and favourite node types
//-----------------------------------------------------------------------------

py::list recent_types(py::handle self, py::handle ctx);
py::set favorite_types(py::handle self, py::handle ctx);
void record_recent(py::handle self, py::handle ctx, py::handle type_name);  // type_name: a str

//-----------------------------------------------------------------------------
// [SECTION] Preview texture cache and view toggles
//-----------------------------------------------------------------------------

bool hover_previews_enabled(py::handle self, py::handle ctx);
bool run_overlay_enabled(py::handle self, py::handle ctx);
py::dict preview_tex_cache(py::handle self, py::handle ctx);
void mark_hover_tex_used(py::handle self, py::handle key);  // key: a str
void cleanup_preview_textures(py::handle self, py::handle ctx, py::handle key_prefix);  // str or None
// End of a render: releases the "hover:" textures the frame did not draw (through
// cleanup_unused_textures with the hover-use set, or all of them when the set is empty), then
// every other cached texture that no preview drew during this frame or the one before, also in
// the editor's caches of other tiles and of earlier titles or state keys.
// Call it once per render, after the canvas and the inspector.
void release_frame_previews(py::handle self, py::handle ctx);

//-----------------------------------------------------------------------------
// [SECTION] Class assembly
//-----------------------------------------------------------------------------

// Adds a C++ function as an instance method (first parameter `self`).
void add_method(py::handle cls, const char* name, py::cpp_function fn);

// The module's own part of its init: names, the bound modules and module attributes, and the
// class with the state core's methods, which it returns. Each area's header declares the
// attach_* function that adds that area's methods; widget_module.cpp calls them in turn.
py::object init_core(py::module_& m);

}  // namespace quiltra::node_editor::editor

namespace quiltra::node_editor::preview {
namespace py = pybind11;

// C++ entry points of quiltra.node_editor.preview, for the editor's own callers.
void render_value_inline(py::handle imgui, py::handle value, py::handle tex_cache, py::handle cache_key,
                         double max_w = 280.0, double max_h = 220.0);
void render_value_panel(py::handle imgui, py::handle value, py::handle tex_cache, py::handle cache_key,
                        double max_w = 820.0, double max_h = 520.0);
void cleanup_unused_textures(py::handle imgui, py::handle tex_cache, py::handle key_prefix, py::handle used_keys);
// Unloads and removes the textures of `tex_cache` whose string key does not start with
// `skip_prefix` (null: no key is skipped) and that no preview drew during the current ImGui
// frame or the one before.
void release_undrawn_textures(py::handle imgui, py::handle tex_cache, const char* skip_prefix);
// Unloads every texture of `tex_cache` and empties it; unload failures (no GL context left)
// are dropped. Used when the editor that owned the cache goes away.
void release_all_textures(py::handle imgui, py::handle tex_cache);

}  // namespace quiltra::node_editor::preview
