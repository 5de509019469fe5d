// The node editor's editing arithmetic over plain values: port types, node placement
// (snap, align, distribute, arrange), note shades and the canvas layout.
// Nothing here knows Python or Dear ImGui; the widget binds it to the graph.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::node_editor::edit {

// The dtype rule: "any" (or an empty dtype) on either side fits; otherwise the texts must be
// equal, case-sensitive. A missing port (nullopt) fits everything.
bool dtype_compatible(const std::optional<std::string>& out_dtype, const std::optional<std::string>& in_dtype);

struct NodePos {
    int64_t id;
    double x, y;
};

// Ids in first-seen order, repeats dropped: a node listed twice is one node.
std::vector<NodePos> distinct(const std::vector<NodePos>& nodes);

enum class AlignMode { Left, Right, Top, Bottom, CenterX, CenterY };
std::optional<AlignMode> align_mode(std::string_view text);             // "left" ... "center_y"
std::optional<AlignMode> arrange_align_mode(std::string_view text);     // "align_left" ... (no centres)

// New positions, in entry order; empty when fewer than 2 nodes.
std::vector<NodePos> align(const std::vector<NodePos>& nodes, AlignMode mode);

// New positions in sorted order (stable: equal coordinates keep their given order); empty when
// fewer than 3 nodes.
std::vector<NodePos> distribute(const std::vector<NodePos>& nodes, bool along_x);

// Nearest multiple of `step` (halves to even); a step of 0 or less counts as 24.
double snap(double v, double step);

// A position that imnodes can take: NaN becomes 0 and infinities the float limits.
double finite_coord(double v);

// Note shades from the "color" parameter: base, hover, selected, title; every component
// limited to 0..1 (NaN counts as 0).
struct Rgba {
    double r, g, b, a;
};
struct NoteShades {
    Rgba base, hover, selected, title;
};
NoteShades note_shades(Rgba c);
double clamp01(double x);

// The text colour for a note: `text` (the theme's) while it stands out from the note's colour
// laid over `ground` (the canvas), else a near-black or near-white that does: a note keeps the
// colour its user chose, and its text stays readable in either theme.
Rgba note_text(Rgba note, Rgba ground, Rgba text);

// Widths of the inspector and the canvas for the width left below the toolbar.
struct CanvasWidths {
    double inspector, editor;
};
CanvasWidths canvas_widths(double avail_w, bool show_inspector);

// The minimap's fraction of the canvas: 0.1 to 0.45; NaN counts as 0.45.
double minimap_fraction(double f);

// The rename field's width for a text `text_w` pixels wide.
double rename_field_width(double text_w);

}  // namespace quiltra::node_editor::edit
