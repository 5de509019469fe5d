// Which nodes the canvas hands to imnodes in a frame, and in what order (canvas_cull.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

struct ImVec2;

namespace quiltra::node_editor::editor {
namespace py = pybind11;

// A graph with more nodes than this is drawn culled: only what can show reaches imnodes.
constexpr Py_ssize_t kCullAbove = 1000;

// True when this frame draws only the nodes that can show (a large graph, no minimap).
bool cull_canvas(py::handle st, bool minimap);

// The tile state's set of node ids whose stored position imnodes has, made when missing.
py::object applied_set(py::handle self, py::handle ctx);

// Culled frames' stand-in for the saved-positions pass: stored positions not yet applied are
// pushed for the nodes imnodes holds now, and no other node is made known to imnodes.
void apply_saved_positions_held(py::handle self, py::handle ctx, py::handle st);

// The graph's nodes to submit in this frame, in imnodes' depth order (nodes imnodes does not
// hold come last, in the graph's order). Each of them that imnodes does not hold, or whose
// stored position is not applied yet, gets its stored position first; a node of the stored
// selection that comes back this way is selected again. With `cull` false every node is in.
// Call inside the node editor, after the handlers that run before the nodes are drawn.
std::vector<py::object> nodes_to_draw(py::handle self, py::handle ctx, py::handle st, bool cull);

// Where a node imnodes does not hold would be drawn: the screen position of its stored position
// and the size it had when the current imnodes context last drew it ((0, 0) if never). False
// when the graph has no such node.
bool stored_node_screen_rect(py::handle self, py::handle ctx, long long node_id, ImVec2& pos, ImVec2& size);

// Forgets what an imnodes context about to be destroyed drew (a new one may get its address).
void forget_sizes(const void* imnodes_ctx);

}  // namespace quiltra::node_editor::editor
