// Which nodes the canvas hands to imnodes in a frame, and in what order (canvas_cull.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <imgui_internal.h>

#include <cfloat>
#include <climits>
#include <unordered_set>
#include <vector>


namespace quiltra::node_editor::editor {
namespace py = pybind11;

// A graph with more nodes than this is drawn culled: only what can show reaches imnodes.
constexpr Py_ssize_t kCullAbove = 1000;

// True when this frame draws only the nodes that can show (a large graph).
bool cull_canvas(py::handle st);

// The tile state's set of node ids whose stored position imnodes has, made when missing.
py::object applied_set(py::handle self, py::handle ctx);

// Culled frames' stand-in for the saved-positions pass: stored positions not yet applied are
// pushed for the nodes imnodes holds now, and no other node is made known to imnodes.
void apply_saved_positions_held(py::handle self, py::handle ctx, py::handle st);

// What a frame did with the stored selection (the tile state's list), which stays the truth for
// the nodes imnodes is not handed: a large selection is not kept on the canvas.
struct FrameSelection {
    std::unordered_set<long long> submitted;  // node ids handed to imnodes in this frame
    std::unordered_set<long long> unmarked;   // submitted and selected during a drag that imnodes could not take
                                              // them into: the render moves them beside it
    long long probe = LLONG_MIN;             // a selected node off the canvas, submitted selected: if imnodes
                                              // drops it, imnodes cleared its selection
    bool dragging = false;                    // imnodes was dragging nodes when they were submitted
};

// The minimap's share of a culled frame: every node's grid rectangle is in its bounds, and the
// nodes and links imnodes was not handed are drawn into imnodes' minimap from our positions.
struct MiniMapAside {
    bool on = false;
    ImRect bounds{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};  // grid space, every node
    std::vector<ImRect> nodes;                             // grid space, not submitted
    std::vector<bool> selected;                            // per entry of `nodes`
    std::vector<std::pair<ImVec2, ImVec2>> links;          // grid space, output end to input end
};

// The graph's nodes to submit in this frame, in imnodes' depth order (nodes imnodes does not
// hold come last, in the graph's order). Each of them that imnodes does not hold, or whose
// stored position is not applied yet, gets its stored position first; a node of the stored
// selection is selected on the canvas as it is submitted (during a node drag it joins the drag).
// With `cull` false every node is in.
// Call inside the node editor, after the handlers that run before the nodes are drawn.
std::vector<py::object> nodes_to_draw(py::handle self, py::handle ctx, py::handle st, bool cull, FrameSelection& sel,
                                      MiniMapAside& mini);

// Inside the node editor, after the nodes: the minimap's bounds take in every node.
void widen_minimap_bounds(const MiniMapAside& mini);

// After EndNodeEditor: the nodes and links imnodes was not handed, on its minimap.
void draw_minimap_aside(const MiniMapAside& mini);

// After EndNodeEditor, in the frame the minimap was turned off: the canvas' draw list gives back
// what the minimap made it grow to.
void release_minimap_memory();

// After EndNodeEditor: the stored selection takes what imnodes reports for the nodes it was
// handed and keeps the selected nodes it was not, unless imnodes cleared its selection.
void sync_selection_after_frame(py::handle self, py::handle ctx, py::handle st, const FrameSelection& sel);

// Where a node imnodes does not hold would be drawn: the screen position of its stored position
// and the size it had when the current imnodes context last drew it ((0, 0) if never). False
// when the graph has no such node.
bool stored_node_screen_rect(py::handle self, py::handle ctx, long long node_id, ImVec2& pos, ImVec2& size);

// Forgets what an imnodes context about to be destroyed drew (a new one may get its address).
void forget_sizes(const void* imnodes_ctx);

}  // namespace quiltra::node_editor::editor
